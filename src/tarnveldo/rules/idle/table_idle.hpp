#pragma once
// AWS-DDB-001: active DynamoDB tables that consumed no read and no write capacity over 30 days.
// Priced by their provisioned units, or by their stored data when billed on demand. Advisory:
// the proposal is guidance only.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::idle {

// USD per month of an idle table, rounded to 4 decimals; nothing when the figure is not above
// zero before the rounding. A "PROVISIONED" table is priced by its units (negative counts as 0),
// any other billing mode by its stored bytes.
std::optional<double> estimate_table_monthly_waste(const std::string& billing_mode, long long read_capacity_units,
                                                   long long write_capacity_units, long long table_size_bytes);

class IdleDynamoDBTable final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::idle
