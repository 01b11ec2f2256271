#include "tarnveldo/rules/s3_buckets.hpp"

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/side_by_side.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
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

void for_each_bucket(
    aws::Client& s3, ResourceGuard& guard, std::vector<core::Finding>& findings,
    const std::function<void(const nlohmann::json& bucket, const std::string& name, BucketOutcome& out)>& examine) {
  const std::vector<nlohmann::json> buckets = list_all_buckets(s3, findings);
  std::vector<std::string> names;
  names.reserve(buckets.size());
  for (const auto& bucket : buckets) names.push_back(required_text(bucket, "Name"));

  std::vector<BucketOutcome> outcomes(buckets.size(), BucketOutcome{{}, guard.sibling()});
  core::run_side_by_side(buckets.size(), kBucketsInFlight, [&](std::size_t i) {
    outcomes[i].guard.run(names[i], [&] { examine(buckets[i], names[i], outcomes[i]); });
  });

  for (auto& outcome : outcomes) {
    guard.absorb(outcome.guard);
    for (auto& finding : outcome.findings) findings.push_back(std::move(finding));
  }
}

std::optional<nlohmann::ordered_json> in_scope_bucket_tags(aws::Client& s3, const std::string& bucket,
                                                           const std::string& region, const ScanContext& ctx,
                                                           const log::Logger& logger) {
  if (bucket_region(s3, bucket) != region) return std::nullopt;
  std::string tag_failure = "Failed to fetch tags for ";
  tag_failure.append(bucket);
  nlohmann::ordered_json tags = extract_bucket_tags(s3, bucket, logger, tag_failure);
  if (ctx.exempt_or_parked(tags)) return std::nullopt;
  return tags;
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

std::optional<nlohmann::json> bucket_lifecycle(aws::Client& s3, const std::string& bucket, const log::Logger& logger,
                                               std::string_view failure_text) {
  try {
    return s3.call("GetBucketLifecycleConfiguration", {{"Bucket", bucket}});
  } catch (const std::exception& e) {
    if (is_absent_answer(e, {"NoSuchLifecycleConfiguration"})) return std::nullopt;
    logger->debug("{}: {}", failure_text, describe_exception(e));
    throw;
  }
}

bool has_enabled_lifecycle_action(const nlohmann::json& configuration, std::initializer_list<const char*> actions) {
  for (const auto& rule : list_field(configuration, "Rules")) {
    if (!rule.is_object() || text_field(rule, "Status") != "Enabled") continue;
    for (const char* action : actions) {
      auto found = rule.find(action);
      if (found != rule.end() && truthy(*found)) return true;
    }
  }
  return false;
}

double bucket_standard_bytes(providers::aws::CloudWatchMetricsCollector& cw, const std::string& bucket,
                             core::datetime::TimePoint scan_time) {
  const auto stored = cw.get_average_and_max({
      .metric_namespace = "AWS/S3",
      .metric_name = "BucketSizeBytes",
      .dimensions = nlohmann::json::array({{{"Name", "BucketName"}, {"Value", bucket}},
                                           {{"Name", "StorageType"}, {"Value", "StandardStorage"}}}),
      .lookback_days = kBucketStorageLookbackDays,
      .scan_time = scan_time,
  });
  return stored.maximum.value_or(0.0);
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

core::BlastRadiusLevel scanned_bucket_blast_radius(aws::Session& session, const std::string& region,
                                                   const std::string& bucket, ResourceGuard& guard) {
  core::DependencyContext context;
  try {
    auto s3 = session.client("s3", region);
    context = bucket_notification_context(*s3, bucket);
  } catch (const std::exception& e) {
    guard.fallback(bucket, "notification configuration", e);
  }
  return core::BlastRadiusAssessor().assess(context);
}

core::BlastRadiusLevel assess_bucket_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                                  const std::string& region) {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  const std::string bucket_name = text_field(resource, "Name");
  auto s3 = session.client("s3", region);
  core::DependencyContext context;
  try {
    context = bucket_notification_context(*s3, bucket_name);
  } catch (const aws::ServiceError&) {
    // No notification facts: the assessor judges an empty context.
  }
  return core::BlastRadiusAssessor().assess(context);
}

std::string bucket_blast_radius_reason(core::BlastRadiusLevel level) {
  return level == core::BlastRadiusLevel::MEDIUM ? "Bucket has event notifications configured (SNS/SQS/Lambda)"
                                                 : "No downstream dependencies detected";
}

}  // namespace tarnveldo::rules
