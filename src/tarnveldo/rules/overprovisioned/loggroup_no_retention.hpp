#pragma once
// AWS-CWL-002: CloudWatch Logs log groups that hold stored data and have no retention policy, so
// their storage only grows. Priced at a flat USD 0.03 per GiB-month; the proposal sets a 90-day
// retention.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::overprovisioned {

class NoRetentionLogGroup final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::overprovisioned
