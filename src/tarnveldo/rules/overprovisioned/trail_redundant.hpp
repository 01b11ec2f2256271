#pragma once
// AWS-CT-001: CloudTrail trails that duplicate a multi-region trail of the account (every
// multi-region trail but the retained one, and every single-region trail while a multi-region
// one exists). The retained trail is an organization trail when there is one, else the first by
// name. An organization trail is never reported, nor a trail logging data or Insights events
// that the retained one does not. Runs once per account; the proposal is advisory.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::overprovisioned {

class RedundantCloudTrail final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::overprovisioned
