#pragma once
// What the ECS rules read the same way: the Fargate test of a service description, a cluster's
// name, and the walk over every service of the region (clusters, then each cluster's services
// gathered over all pages, then described ten at a time).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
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

// How many service ARNs one DescribeServices request takes.
inline constexpr std::size_t ECS_DESCRIBE_BATCH_SIZE = 10;

// True when the service's launch type is exactly "FARGATE", or one entry of its capacity-provider
// strategy names a provider that begins with "FARGATE" in any letter case.
bool is_fargate_service(const nlohmann::json& service);

// The part of a cluster ARN after its last "/" (the whole ARN when it has none).
std::string ecs_cluster_name(std::string_view cluster_arn);

// Hands every described service of the region to `on_service` with its cluster's ARN and name, in
// listing order: ListClusters and each cluster's ListServices go through paginate_listing (a failed
// page fails the rule and keeps `findings`); a cluster's service ARNs are gathered over all pages
// before they are described in batches of ECS_DESCRIBE_BATCH_SIZE. A failed DescribeServices batch
// is logged at debug level on `logger` as "describe_services failed for cluster ARN: ERROR" and
// skips that batch's services through `guard`, named "services FIRST-LAST of COUNT in cluster ARN"
// (the next batch follows). A cluster without services costs no DescribeServices call. Errors
// thrown by `on_service` pass unchanged.
void for_each_ecs_service(
    aws::Client& ecs, ResourceGuard& guard, const log::Logger& logger, std::vector<core::Finding>& findings,
    const std::function<void(const nlohmann::json& service, const std::string& cluster_arn,
                             const std::string& cluster_name)>& on_service);

}  // namespace tarnveldo::rules
