#include "tarnveldo/rules/s3_buckets.hpp"

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules {

std::vector<nlohmann::json> list_all_buckets(aws::Client& s3, std::vector<core::Finding>& findings) {
  std::vector<nlohmann::json> buckets;
  paginate_listing(s3, "ListBuckets", {{"MaxBuckets", 10000}}, findings, [&](const nlohmann::json& page) {
    for (const auto& bucket : list_field(page, "Buckets")) buckets.push_back(bucket);
  });
  return buckets;
}

std::string region_of_location(const nlohmann::json& location_answer) {
  const std::string constraint = text_field(location_answer, "LocationConstraint");
  if (constraint.empty()) return "us-east-1";
  // The legacy constraint of buckets made in Ireland before region names were used.
  if (constraint == "EU") return "eu-west-1";
  return constraint;
}

std::string bucket_region(aws::Client& s3, const std::string& bucket) {
  return region_of_location(s3.call("GetBucketLocation", {{"Bucket", bucket}}));
}

nlohmann::ordered_json extract_bucket_tags(aws::Client& s3, const std::string& bucket, const log::Logger& logger,
                                           std::string_view failure_text) {
  nlohmann::json reply;
  try {
    reply = s3.call("GetBucketTagging", {{"Bucket", bucket}});
  } catch (const aws::ServiceError& e) {
    if (is_absent_answer(e, {"NoSuchTagSet"})) return nlohmann::ordered_json::object();
    logger->debug("{}: {}", failure_text, e.what());
    throw;
  }
  return extract_tags(list_field(reply, "TagSet"));
}

core::DependencyContext bucket_notification_context(aws::Client& s3, const std::string& bucket) {
  core::DependencyContext context;
  const nlohmann::json reply = s3.call("GetBucketNotificationConfiguration", {{"Bucket", bucket}});
  for (const char* key : {"TopicConfigurations", "QueueConfigurations", "LambdaFunctionConfigurations"}) {
    if (!list_field(reply, key).empty()) {
      context.has_event_notifications = true;
      break;
    }
  }
  return context;
}

std::string bucket_blast_radius_reason(core::BlastRadiusLevel level) {
  return level == core::BlastRadiusLevel::MEDIUM ? "Bucket has event notifications configured (SNS/SQS/Lambda)"
                                                 : "No downstream dependencies detected";
}

}  // namespace tarnveldo::rules
