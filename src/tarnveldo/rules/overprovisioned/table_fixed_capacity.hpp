#pragma once
// AWS-DDB-002: active DynamoDB tables on provisioned capacity whose read capacity, write capacity
// or both have no Application Auto Scaling target. A rough estimate: 30% of the table's monthly
// provisioned-capacity cost.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::overprovisioned {

class DynamoDBWithoutAutoscaling final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  // Registers, with its own bounds, each dimension that lacks autoscaling.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::overprovisioned
