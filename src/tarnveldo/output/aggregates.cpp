#include "tarnveldo/output/aggregates.hpp"

#include <algorithm>
#include <set>

#include "tarnveldo/core/pyformat.hpp"
#include "tarnveldo/output/boardpdf.hpp"

namespace tarnveldo::output {

std::vector<CategoryTotal> category_totals(const std::vector<core::Finding>& findings) {
  std::vector<CategoryTotal> totals;
  for (const auto& f : findings) {
    const std::string& category = f.category.value();
    auto it = std::find_if(totals.begin(), totals.end(), [&](const CategoryTotal& t) { return t.category == category; });
    if (it == totals.end()) it = totals.insert(totals.end(), CategoryTotal{category});
    it->count += 1;
    it->waste += core::finding_waste(f);
    it->priced = it->priced || f.estimated_monthly_waste_usd.has_value();
  }
  return totals;
}

bool account_unpriced(const core::AccountSummary& summary, const std::vector<core::Finding>& findings) {
  if (summary.monthly_waste_usd != 0.0) return false;
  bool any = false;
  for (const auto& f : findings) {
    if (f.account_id != summary.account_id) continue;
    if (f.estimated_monthly_waste_usd.has_value()) return false;
    any = true;
  }
  return any;
}

std::vector<std::pair<std::string, long long>> priority_label_counts(const std::vector<core::Finding>& findings) {
  std::vector<std::pair<std::string, long long>> counts;
  for (const auto& f : findings) {
    if (!f.priority_label || f.priority_label->empty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == *f.priority_label; });
    if (it == counts.end()) {
      counts.emplace_back(*f.priority_label, 1);
    } else {
      ++it->second;
    }
  }
  return counts;
}

long long quick_win_count(const std::vector<core::Finding>& findings) {
  return static_cast<long long>(std::count_if(findings.begin(), findings.end(), core::is_quick_win));
}

std::vector<const core::Finding*> by_priority_score(const std::vector<core::Finding>& findings) {
  std::vector<const core::Finding*> sorted;
  sorted.reserve(findings.size());
  for (const auto& f : findings) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const core::Finding* l, const core::Finding* r) {
    return l->priority_score.value_or(0.0) > r->priority_score.value_or(0.0);
  });
  return sorted;
}

std::vector<std::string> report_accounts(const core::ScanEnvelope& envelope) {
  std::vector<std::string> accounts;
  for (const auto& summary : envelope.account_summaries) {
    if (!summary.account_id.empty()) accounts.push_back(summary.account_id);
  }
  if (!accounts.empty()) return accounts;
  std::set<std::string, std::less<>> seen;
  for (const auto& finding : envelope.findings) {
    if (!finding.account_id.empty() && seen.insert(finding.account_id).second) accounts.push_back(finding.account_id);
  }
  return accounts;
}

std::string category_label(std::string_view category) {
  if (auto known = boardpdf::detail::find_entry(boardpdf::detail::CATEGORY_LABELS, category)) return std::string(*known);
  std::string spaced(category);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  return core::pyformat::title(spaced);
}

std::string partial_scan_notice(std::size_t failures) {
  if (failures == 0) return "";
  std::string text = "Partial scan: ";
  text += std::to_string(failures);
  text += failures == 1 ? " failure" : " failures";
  text += " recorded; figures cover only what was scanned.";
  return text;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace tarnveldo::output
