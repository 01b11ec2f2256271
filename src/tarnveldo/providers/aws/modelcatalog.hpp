#pragma once
// Built-in catalog of Amazon Bedrock foundation models: families with their versions newest
// first, the top-tier models, and the test that tells a region without Bedrock from other
// failures of a Bedrock call. Constant tables only; safe to read from any thread.

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnveldo::providers::aws {

// Family key -> model ids, newest first; the order of families is the search order.
using FamilyTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

extern const FamilyTable CLAUDE_FAMILIES;
extern const FamilyTable NOVA_FAMILIES;
extern const FamilyTable LLAMA_FAMILIES;
extern const FamilyTable MISTRAL_FAMILIES;

// Vendor key -> vendor table, in search order ("claude", "nova", "llama", "mistral").
extern const std::vector<std::pair<std::string, const FamilyTable*>> ALL_FAMILIES;

extern const std::set<std::string, std::less<>> TOP_TIER_MODELS;

// Error kind names (and service error codes) meaning Bedrock is not offered in the region.
extern const std::set<std::string, std::less<>> REGIONAL_UNAVAILABLE_CODES;

// The model id of an ARN (everything after its last "/"); a bare id comes back unchanged.
std::string strip_arn(std::string_view model_arn);

// The family key of a model id or ARN, or nullopt when the catalog does not know it.
std::optional<std::string> classify_family(std::string_view model_arn_or_id);

// The newer versions of the model's family that are in `available_models`, newest first.
std::vector<std::string> newer_versions(std::string_view model_arn_or_id,
                                        const std::set<std::string, std::less<>>& available_models);

bool is_top_tier(std::string_view model_arn_or_id);

// What the unavailability test reads from a failed AWS call: the name of the error's kind and
// the service response it carries, if any ({"Error": {"Code", "Message"}}).
struct ErrorFacts {
  std::string kind;
  std::optional<nlohmann::json> response;
};

// True when the failure means Bedrock is not offered in the region: an endpoint that is unknown
// or unreachable, a service the client layer does not know, or a ValidationException saying the
// model or service is not available / the region is not supported or enabled.
bool is_bedrock_unavailable_error(const ErrorFacts& error);

// The same test on an error raised by an AWS call: a client-side error is read by its kind name,
// a service error by its response; any other error answers false.
bool is_bedrock_unavailable_error(const std::exception& error);

}  // namespace tarnveldo::providers::aws
