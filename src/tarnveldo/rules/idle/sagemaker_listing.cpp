#include "tarnveldo/rules/idle/sagemaker_listing.hpp"

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::idle {

void for_each_listed(aws::Client& sagemaker, const SageMakerListing& listing, ResourceGuard& guard,
                     std::vector<core::Finding>& findings, const std::function<void(const ListedResource&)>& examine) {
  paginate_listing(sagemaker, std::string(listing.operation), nlohmann::json::object(), findings,
                   [&](const nlohmann::json& page) {
                     for (const auto& record : list_field(page, listing.list_key)) {
                       const std::string name = required_text(record, listing.name_key);
                       guard.run(name, [&] {
                         const ListedResource resource{
                             .record = record,
                             .name = name,
                             .arn = required_text(record, listing.arn_key),
                             .status = text_field(record, listing.status_key),
                         };
                         examine(resource);
                       });
                     }
                   });
}

std::optional<nlohmann::ordered_json> in_service_tags(aws::Client& sagemaker, const SageMakerListing& listing,
                                                      const ListedResource& resource, const ScanContext& ctx,
                                                      const log::Logger& logger) {
  if (resource.status != "InService") return std::nullopt;
  std::string failure = "Failed to fetch tags for ";
  failure.append(listing.noun).append(" ").append(resource.name);
  nlohmann::ordered_json tags = sagemaker_tags(sagemaker, resource.arn, logger, failure);
  if (ctx.exempt_or_parked(tags)) return std::nullopt;
  return tags;
}

}  // namespace tarnveldo::rules::idle
