#pragma once
// AWS-EBS-002: attached EBS volumes on a costlier type than their use needs: every gp2 volume
// (gp3 costs less at the same size with a better baseline), and io1/io2 volumes whose read plus
// write operations over 14 days stay below a threshold (default 100). gp3 is proposed; the
// money comes from the scan's cost estimator.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::overprovisioned {

class WrongTypeEBSVolume final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  const std::vector<core::ThresholdDeclaration>& threshold_declarations() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::overprovisioned
