#pragma once
// AWS-RS-002: available Redshift clusters whose CPU averaged under 5 % and whose connections
// averaged under one over 14 days. Priced by node type; the proposal is advisory.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::providers::aws {
class CloudWatchMetricsCollector;
}

namespace tarnveldo::rules::idle {

// USD per node-hour of a Redshift node type (exact match, any region); 1.0 for a type not known.
double get_redshift_hourly_price(const std::string& node_type);

class IdleRedshiftCluster final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::idle
