#pragma once
// AWS-EIP-001: Elastic IP addresses associated with nothing. Confidence is always HIGH and the
// blast radius always LOW (an address has no downstream dependencies); the money comes only from
// the scan's cost estimator ("eip", one address), so a scan without one gives unpriced findings.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::orphaned {

class OrphanedElasticIP final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::orphaned
