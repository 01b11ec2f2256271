#include "tarnveldo/core/envelope.hpp"

#include <cmath>
#include <utility>

#include "tarnveldo/core/crypto.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::core {

OrderedJson RuleFailure::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["rule_id"] = rule_id;
  d["region"] = region;
  d["account_id"] = account_id;
  d["error"] = error;
  return d;
}

OrderedJson AccountSummary::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["account_id"] = account_id;
  d["account_name"] = account_name;
  d["finding_count"] = finding_count;
  d["monthly_waste_usd"] = monthly_waste_usd;
  return d;
}

double finding_waste(const Finding& finding) {
  const auto& w = finding.estimated_monthly_waste_usd;
  return (w && *w != 0.0) ? *w : 0.0;
}

OrderedJson ScanEnvelope::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["tenant_id"] = tenant_id;
  d["provider"] = provider;
  d["regions"] = regions;
  d["scan_profile"] = scan_profile;
  d["scanned_at"] = scanned_at;
  d["integrity_checksum"] = integrity_checksum;
  d["finding_count"] = finding_count;
  d["total_monthly_waste_usd"] = total_monthly_waste_usd;
  d["total_annual_waste_usd"] = total_annual_waste_usd;
  d["spend_context_pct"] = spend_context_pct ? OrderedJson(*spend_context_pct) : OrderedJson(nullptr);
  d["pricing_basis"] = pricing_basis;
  d["discount_factor"] = discount_factor;
  OrderedJson failures = OrderedJson::array();
  for (const auto& f : failed_rules) failures.push_back(f.to_dict());
  d["failed_rules"] = std::move(failures);
  OrderedJson summaries = OrderedJson::array();
  for (const auto& s : account_summaries) summaries.push_back(s.to_dict());
  d["account_summaries"] = std::move(summaries);
  OrderedJson items = OrderedJson::array();
  for (const auto& f : findings) items.push_back(f.to_dict());
  d["findings"] = std::move(items);
  return d;
}

namespace {

std::vector<AccountSummary> summarise_accounts(const std::vector<Finding>& findings) {
  std::vector<AccountSummary> summaries;
  std::vector<std::vector<double>> wastes;
  for (const auto& f : findings) {
    size_t i = 0;
    while (i < summaries.size() && summaries[i].account_id != f.account_id) ++i;
    if (i == summaries.size()) {
      summaries.push_back(AccountSummary{f.account_id, "", 0, 0.0});
      wastes.emplace_back();
    }
    if (summaries[i].account_name.empty()) summaries[i].account_name = f.account_name;
    ++summaries[i].finding_count;
    wastes[i].push_back(finding_waste(f));
  }
  for (size_t i = 0; i < summaries.size(); ++i) summaries[i].monthly_waste_usd = neumaier_sum(wastes[i]);
  return summaries;
}

}  // namespace

ScanEnvelope build_envelope(EnvelopeParts parts) {
  ScanEnvelope env;
  std::vector<double> wastes;
  OrderedJson items = OrderedJson::array();
  wastes.reserve(parts.findings.size());
  for (const auto& f : parts.findings) {
    wastes.push_back(finding_waste(f));
    items.push_back(f.to_dict());
  }
  env.integrity_checksum = sha256_hex(json_text::canonical(items));
  env.finding_count = static_cast<long long>(parts.findings.size());
  env.total_monthly_waste_usd = neumaier_sum(wastes);
  env.total_annual_waste_usd = env.total_monthly_waste_usd * 12;
  if (parts.monthly_cloud_spend_usd && std::isfinite(*parts.monthly_cloud_spend_usd) &&
      *parts.monthly_cloud_spend_usd > 0.0) {
    env.spend_context_pct = env.total_monthly_waste_usd / *parts.monthly_cloud_spend_usd * 100.0;
  }
  env.account_summaries = parts.account_summaries ? std::move(*parts.account_summaries)
                                                  : summarise_accounts(parts.findings);
  env.tenant_id = std::move(parts.tenant_id);
  env.provider = std::move(parts.provider);
  env.regions = std::move(parts.regions);
  env.scan_profile = std::move(parts.scan_profile);
  env.scanned_at = datetime::isoformat(parts.scanned_at);
  env.pricing_basis = std::move(parts.pricing_basis);
  env.discount_factor = parts.discount_factor;
  env.failed_rules = std::move(parts.failed_rules);
  env.findings = std::move(parts.findings);
  return env;
}

}  // namespace tarnveldo::core
