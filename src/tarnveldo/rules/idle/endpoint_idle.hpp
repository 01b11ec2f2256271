#pragma once
// AWS-SM-002: SageMaker real-time endpoints in service that received no invocations over the
// look-back window (threshold "lookback_days", default 7). Invocations are read per production
// variant, since CloudWatch keeps them under the endpoint and variant names together. Priced from
// the production variants' instance types and initial counts over 730 hours.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::idle {

// USD per hour of an endpoint instance type; 0.128 for a type not in the table.
double endpoint_hourly_price(const std::string& instance_type);

class IdleSageMakerEndpoint final : public core::BaseRule {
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
