#pragma once
// AWS-RI-002: active EC2 reserved instances whose term ends within the warning window (60 days
// unless the scan's thresholds say otherwise), with their monthly commitment (upfront share,
// usage price and hourly recurring charges) as waste. Account-level: run once per account, it
// lists the reservations of every scanned region, each finding in its reservation's region.
// Advisory: the proposal is guidance only.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::commitment_mismatch {

// USD per 30-day month that one reservation record (as DescribeReservedInstances lists it)
// commits to: FixedPrice spread over its term in 30-day months (at least one), plus the usage
// price and every hourly recurring charge, per instance, over 730 hours. Unrounded.
double reservation_monthly_commitment(const nlohmann::json& reservation);

class RIExpirationLookahead final : public core::BaseRule {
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
