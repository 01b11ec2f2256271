#pragma once
// AWS-CWL-001: CloudWatch Logs log groups without any stream, or whose newest stream received its
// last event more than 30 days before the scan. Priced from the stored bytes through the scan's
// cost estimator; the proposal deletes the group (a one-day retention offered as the milder
// alternative).

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::idle {

// The Terraform resource name of a log group: "/" and "-" turned into "_", leading "_" removed.
std::string log_group_address(std::string_view safe_name);

class IdleCloudWatchLogGroup final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::idle
