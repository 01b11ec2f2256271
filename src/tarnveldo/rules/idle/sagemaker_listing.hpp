#pragma once
// The listing walk of the idle SageMaker rules: every resource of one List operation, each under
// the rule's guard, with the in-service test and the tag read that decide whether it is examined.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::aws {
class Client;
}

namespace tarnveldo::rules {
class ResourceGuard;
class ScanContext;
}  // namespace tarnveldo::rules

namespace tarnveldo::rules::idle {

// Where a listing keeps what the walk reads.
struct SageMakerListing {
  std::string_view operation;   // "ListEndpoints"
  std::string_view list_key;    // "Endpoints"
  std::string_view name_key;    // "EndpointName"
  std::string_view arn_key;     // "EndpointArn"
  std::string_view status_key;  // "EndpointStatus"
  std::string_view noun;        // "endpoint", in the log line of a failed tag read
};

// One listed resource: its record, its name, its ARN and its status ("" when absent).
struct ListedResource {
  const nlohmann::json& record;
  std::string name;
  std::string arn;
  std::string status;
};

// Walks every page of the listing (paginate_listing: a failed page fails the rule, keeping
// `findings`) and hands each resource to `examine` under `guard`: a read that fails inside, the
// ARN's included, skips that resource. A record without a name fails the rule.
void for_each_listed(aws::Client& sagemaker, const SageMakerListing& listing, ResourceGuard& guard,
                     std::vector<core::Finding>& findings, const std::function<void(const ListedResource&)>& examine);

// The tags of a resource worth examining: nothing when its status is not "InService" or its tags
// exempt or park it. A failed tag read is logged as "Failed to fetch tags for <noun> <name>" and
// passes to the caller.
std::optional<nlohmann::ordered_json> in_service_tags(aws::Client& sagemaker, const SageMakerListing& listing,
                                                      const ListedResource& resource, const ScanContext& ctx,
                                                      const log::Logger& logger);

}  // namespace tarnveldo::rules::idle
