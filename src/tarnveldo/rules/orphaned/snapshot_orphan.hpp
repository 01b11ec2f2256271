#pragma once
// AWS-SNAP-001: EBS snapshots the account owns whose source volume is gone, at least 14 days old,
// priced as the source volume's size at the snapshot storage price.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::aws {
class Client;
}

namespace tarnveldo::rules::orphaned {

// False when DescribeVolumes lists no such volume or answers "InvalidVolume.NotFound"; any
// other error passes to the caller.
bool volume_exists(aws::Client& ec2, const std::string& volume_id);

// True when an image of the account maps the snapshot. A service error is logged at debug level
// and rethrown.
bool ami_references_snapshot(aws::Client& ec2, const std::string& snapshot_id);

class OrphanedEBSSnapshot final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::orphaned
