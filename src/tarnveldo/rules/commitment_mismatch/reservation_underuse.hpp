#pragma once
// AWS-RI-001: reservations whose Cost Explorer utilisation over the window stays below a
// threshold (80 % unless the scan's thresholds say otherwise), priced from their unused hours.
// Account-level; advisory: the proposal is guidance only.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::commitment_mismatch {

class UnderutilizedReservedInstance final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  const std::vector<core::ThresholdDeclaration>& threshold_declarations() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::commitment_mismatch
