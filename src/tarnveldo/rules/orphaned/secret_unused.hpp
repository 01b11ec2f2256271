#pragma once
// AWS-SECRETS-001: Secrets Manager secrets nobody has read for 90 days or more, or never read,
// each billed at a flat 0.40 USD a month. Works from the listing's metadata only (no secret
// value is ever read); the remediation is guidance only.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::orphaned {

class UnusedSecret final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  // Advisory: no script, Terraform or workflow. ValueError when the secret name in the evidence
  // cannot be put on a command line unchanged.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::orphaned
