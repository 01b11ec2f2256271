#include "tarnveldo/rules/ecs_services.hpp"

#include <algorithm>
#include <cctype>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/rules/support.hpp"

namespace tarnveldo::rules {

using nlohmann::json;

bool is_fargate_service(const json& service) {
  if (text_field(service, "launchType") == "FARGATE") return true;
  for (const auto& entry : list_field(service, "capacityProviderStrategy")) {
    std::string provider = text_field(entry, "capacityProvider");
    std::transform(provider.begin(), provider.end(), provider.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (provider.rfind("FARGATE", 0) == 0) return true;
  }
  return false;
}

std::string ecs_cluster_name(std::string_view cluster_arn) {
  const auto slash = cluster_arn.rfind('/');
  return std::string(slash == std::string_view::npos ? cluster_arn : cluster_arn.substr(slash + 1));
}

void for_each_ecs_service(
    aws::Client& ecs, ResourceGuard& guard, const log::Logger& logger, std::vector<core::Finding>& findings,
    const std::function<void(const json& service, const std::string& cluster_arn, const std::string& cluster_name)>&
        on_service) {
  paginate_listing(ecs, "ListClusters", json::object(), findings, [&](const json& page) {
    for (const auto& arn : list_field(page, "clusterArns")) {
      if (!arn.is_string()) throw TypeError("clusterArns must hold text");
      const std::string cluster_arn = arn.get<std::string>();
      const std::string cluster_name = ecs_cluster_name(cluster_arn);

      std::vector<std::string> service_arns;
      paginate_listing(ecs, "ListServices", {{"cluster", cluster_arn}}, findings, [&](const json& services_page) {
        for (const auto& service_arn : list_field(services_page, "serviceArns")) {
          if (!service_arn.is_string()) throw TypeError("serviceArns must hold text");
          service_arns.push_back(service_arn.get<std::string>());
        }
      });

      for (std::size_t start = 0; start < service_arns.size(); start += ECS_DESCRIBE_BATCH_SIZE) {
        const std::size_t end = std::min(start + ECS_DESCRIBE_BATCH_SIZE, service_arns.size());
        const std::vector<std::string> batch(service_arns.begin() + static_cast<std::ptrdiff_t>(start),
                                             service_arns.begin() + static_cast<std::ptrdiff_t>(end));
        json described;
        bool read = false;
        // A failed batch skips only its services, and the warning says which.
        const std::string skipped = "services " + std::to_string(start + 1) + "-" + std::to_string(end) + " of " +
                                    std::to_string(service_arns.size()) + " in cluster " + cluster_arn;
        guard.run(skipped, [&] {
          try {
            described = ecs.call("DescribeServices", {{"cluster", cluster_arn}, {"services", batch}});
          } catch (const std::exception& e) {
            logger->debug("describe_services failed for cluster {}: {}", cluster_arn, describe_exception(e));
            throw;
          }
          read = true;
        });
        if (!read) continue;
        for (const auto& service : list_field(described, "services")) on_service(service, cluster_arn, cluster_name);
      }
    }
  });
}

}  // namespace tarnveldo::rules
