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
  }
  return totals;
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

}  // namespace tarnveldo::output
