#pragma once
// AWS-SP-002: an account whose spend Savings Plans covered below 60 % over the window with at
// least $100 uncovered; 30 % of the uncovered spend, per 30 days, is the saving a Compute
// Savings Plan would bring. Account-level, at most one finding; advisory.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::commitment_mismatch {

class LowSavingsPlanCoverage final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::commitment_mismatch
