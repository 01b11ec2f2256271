#pragma once
// AWS-EBS-001: EBS volumes in the "available" state, attached to no instance. Priced through the
// scan's cost estimator; the blast radius comes from the volume's own snapshots.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::orphaned {

class OrphanedEBSVolume final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::orphaned
