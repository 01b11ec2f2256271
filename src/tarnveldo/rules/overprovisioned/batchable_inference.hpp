#pragma once
// AWS-BEDROCK-004: Bedrock on-demand invocations of the account (every scanned region) that
// fall, over 14 days, into a window of at most 4 hours of the day holding at least 95 % of them:
// traffic that looks like scheduled bulk work, which Bedrock batch inference could serve. Run
// once per account; at most one advisory finding, which carries the account's Bedrock on-demand
// spend of the last 30 days and half of it as the potential savings, and states no monthly waste.

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>

#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::aws {
class Client;
}

namespace tarnveldo::rules::overprovisioned {

// The hour of day (0-23) of a datapoint's timestamp: the text (any other value in its plain text
// form) with every "Z" read as "+00:00", parsed as ISO-8601; the hour field as written, without
// conversion to another zone. A text that does not parse gives 0.
int timestamp_to_hour(const nlohmann::json& ts);

// The model ids with an "Invocations" metric in "AWS/Bedrock" (the non-empty "ModelId" dimension
// values), every ListMetrics page read. A failed page throws: a partial list is never used.
std::set<std::string> discover_active_models(aws::Client& cloudwatch);

// The shortest run of consecutive hours of the day (running on past midnight) holding at least
// 95 % of the profile's total, and the share it holds. An empty or non-positive profile gives
// (0.0, 24).
struct Concentration {
  double share = 0.0;
  int window_hours = 24;
};
Concentration compute_concentration(const std::map<int, double>& hourly_totals);

// The account's Bedrock on-demand spend in USD over the 30 days before the scan day, unrounded:
// every amount of the Cost Explorer answer (credits included) but those of usage types that name
// a commitment or provisioned throughput. Throws when Cost Explorer cannot be read.
double get_bedrock_on_demand_spend(aws::Session& session, core::datetime::TimePoint scan_time);

class BatchCompatibleBedrockTraffic final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::overprovisioned
