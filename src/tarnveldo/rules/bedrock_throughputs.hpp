#pragma once
// What the Bedrock provisioned-throughput rules read the same way: the region's throughput
// listing, the fields of one throughput record, and the owner test of a throughput's tags.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/log.hpp"

namespace tarnveldo::aws {
class Client;
}

namespace tarnveldo::rules {

// Every throughput record of the region, in listing order: ListProvisionedModelThroughputs with
// maxResults 100, page after page while a non-empty nextToken comes back; no status filter.
// Returns false, after the debug line "RULE: Skipping REGION: Bedrock unavailable", when the
// failure means Bedrock is not offered in the region. Any other failure, also part-way, is
// logged, when AWS refused or could not be reached, as failed_read_warning of "Bedrock in REGION":
// a denial as "RULE: list_provisioned_model_throughputs failed in REGION. Required IAM:
// bedrock:ListProvisionedModelThroughputs. (KIND)", a throttle or another failure that may pass
// as the warning of the last attempt, anything else as "RULE: list_provisioned_model_throughputs
// failed in REGION. (KIND)"; and then thrown, so the rule fails rather than report "no throughput".
bool list_provisioned_throughputs(aws::Client& bedrock, const log::Logger& logger, std::string_view rule_id,
                                  const std::string& region, std::vector<nlohmann::json>& throughputs);

// The model a throughput serves: the text after the last "/" of "modelArn", or of
// "foundationModelArn" when "modelArn" is empty or absent; when that gives nothing, "modelId"
// (`fallback` when absent). TypeError when a field is there but not text.
std::string throughput_model_id(const nlohmann::json& throughput, std::string_view fallback);

// The model units of a throughput: the first of "modelUnits" and "desiredModelUnits" that is
// present and neither 0 nor empty, else 0. A fraction is cut toward zero; a text must spell a
// whole number (ValueError); any other kind is a TypeError.
long long throughput_model_units(const nlohmann::json& throughput);

// True when the tags hold one of "Owner", "owner", "Team", "team", "CostCentre", "cost-centre",
// whatever its value (exact keys, case included). TypeError when `tags` is not a mapping.
bool has_throughput_owner_key(const nlohmann::ordered_json& tags);

}  // namespace tarnveldo::rules
