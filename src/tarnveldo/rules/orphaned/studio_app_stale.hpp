#pragma once
// AWS-SM-003: SageMaker Studio apps in service, of a billable app type, running for at least the
// stale threshold (threshold "stale_hours", default 24). Priced at the app's instance type's
// hourly rate over 730 hours. The proposal deletes the app, naming its owner as a user profile
// or as a space.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::orphaned {

// USD per hour of a Studio app's instance type; 0.115 for a type not in the table.
double studio_hourly_price(const std::string& instance_type);

class StaleSageMakerStudioApp final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  const std::vector<core::ThresholdDeclaration>& threshold_declarations() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::orphaned
