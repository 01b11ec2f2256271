#pragma once
// AWS-SM-001: SageMaker notebook instances in service whose mean hourly CPU over the look-back
// window (thresholds "lookback_days", default 7, and "cpu_threshold_pct", default 5.0) stays below
// the threshold. Priced at the instance type's hourly rate over 730 hours.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::idle {

// USD per hour of a notebook instance type; the "ml.m5.large" rate for a type not in the table.
double notebook_hourly_price(const std::string& instance_type);

class IdleSageMakerNotebook final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  const std::vector<core::ThresholdDeclaration>& threshold_declarations() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::idle
