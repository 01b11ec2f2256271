#pragma once
// AWS-ECR-001: ECR repositories without a lifecycle policy, so that old and untagged images pile
// up. Priced at 0.10 USD per GB-month of stored images; the proposal adds a policy expiring
// untagged images 14 days after their push.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::orphaned {

class ECRNoLifecyclePolicy final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::orphaned
