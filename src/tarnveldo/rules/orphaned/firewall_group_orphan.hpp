#pragma once
// AWS-SG-001: security groups that nothing uses: not the default group of their VPC, carried by
// no network interface and named as peer by no security group rule of the region. Every finding
// is HIGH confidence with a known waste of 0.0 (always "hygiene").

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::orphaned {

class OrphanedSecurityGroup final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // From the resource's "is_referenced" flag (false when absent) through the blast-radius assessor.
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::orphaned
