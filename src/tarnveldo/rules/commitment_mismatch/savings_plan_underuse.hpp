#pragma once
// AWS-SP-001: Savings Plans whose Cost Explorer utilisation over the window stays below 80 %,
// with their unused commitment, scaled to a 30-day month, as waste. Account-level; advisory.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::commitment_mismatch {

class UnderutilizedSavingsPlan final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::commitment_mismatch
