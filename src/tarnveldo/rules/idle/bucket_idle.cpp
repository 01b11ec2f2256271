#include "tarnveldo/rules/idle/bucket_idle.hpp"

#include <algorithm>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/s3_buckets.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::idle {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.idle.bucket_idle");
  return instance;
}

constexpr const char* kRuleId = "AWS-S3-005";
constexpr long long kLookbackDays = 60;

bool filters_nothing(const json& configuration) {
  auto filter = configuration.find("Filter");
  if (filter == configuration.end() || filter->is_null()) return true;
  if (filter->is_object() || filter->is_array() || filter->is_string()) return filter->empty();
  return false;
}

}  // namespace

std::pair<bool, std::optional<std::string>> has_request_metrics(aws::Client& s3, const std::string& bucket_name) {
  const json reply = s3.call("ListBucketMetricsConfigurations", {{"Bucket", bucket_name}});
  for (const auto& configuration : list_field(reply, "MetricsConfigurationList")) {
    if (!configuration.is_object()) throw TypeError("a metrics configuration must be a mapping");
    if (!filters_nothing(configuration)) continue;
    auto id = configuration.find("Id");
    if (id == configuration.end() || id->is_null()) return {true, std::nullopt};
    if (!id->is_string()) throw TypeError("'Id' must be text");
    return {true, id->get<std::string>()};
  }
  return {false, std::nullopt};
}

const core::RuleMetadata& IdleS3Bucket::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "s3:bucket",
      .category = core::Category::IDLE,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all S3 buckets in account"),
              core::ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1,
                                      "Determine bucket region for filtering"),
              core::ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource", 1,
                                      "Fetch tags per bucket in target region"),
              core::ApiCallDescriptor("s3", "list_bucket_metrics_configurations", "per_resource", 1,
                                      "Check if request metrics are enabled"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "NumberOfObjects, AllRequests, and BucketSizeBytes metrics per bucket"),
              core::ApiCallDescriptor("s3", "get_bucket_notification_configuration", "per_resource_conditional", 1,
                                      "Check downstream event notification dependencies (blast radius assessment)"),
          },
  };
  return meta;
}

std::vector<core::Finding> IdleS3Bucket::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto s3 = session.client("s3", region);
  const std::string account_id = caller_account_id(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  for_each_bucket(*s3, guard, findings, [&](const json&, const std::string& bucket_name, BucketOutcome& out) {
    // A metrics reader of this bucket's own: the buckets are examined side by side.
    providers::aws::CloudWatchMetricsCollector cw(session, region);
    const std::optional<OrderedJson> in_scope = in_scope_bucket_tags(*s3, bucket_name, region, ctx, logger());
    if (!in_scope) return;
    const OrderedJson& tags = *in_scope;

    std::pair<bool, std::optional<std::string>> metrics;
    try {
      metrics = has_request_metrics(*s3, bucket_name);
    } catch (const std::exception& e) {
      logger()->debug("Cannot check metrics config for {}: {}", bucket_name, describe_exception(e));
      throw;
    }
    const auto& [has_metrics, filter_id] = metrics;
    if (!has_metrics) return;

    // The billable reads follow, cheapest test first. A failed object or request count throws
    // and skips the bucket: an unread count is never idleness.
    const auto objects = cw.get_average_and_max({
        .metric_namespace = "AWS/S3",
        .metric_name = "NumberOfObjects",
        .dimensions = json::array({{{"Name", "BucketName"}, {"Value", bucket_name}},
                                   {{"Name", "StorageType"}, {"Value", "AllStorageTypes"}}}),
        .lookback_days = kBucketStorageLookbackDays,
        .scan_time = ctx.scan_time(),
    });
    const double object_count = objects.maximum.value_or(0.0);
    if (object_count == 0.0) return;

    json request_dimensions = json::array({{{"Name", "BucketName"}, {"Value", bucket_name}}});
    if (filter_id && !filter_id->empty()) request_dimensions.push_back({{"Name", "FilterId"}, {"Value", *filter_id}});
    const json& request_points = cw.get_metric_statistics({
        .metric_namespace = "AWS/S3",
        .metric_name = "AllRequests",
        .dimensions = request_dimensions,
        .statistics = std::vector<std::string>{"Sum"},
        .period_seconds = 86400,
        .lookback_days = kLookbackDays,
        .scan_time = ctx.scan_time(),
    });
    std::vector<double> sums;
    for (const auto& point : request_points) {
      auto sum = point.find("Sum");
      if (sum != point.end() && sum->is_number()) sums.push_back(sum->get<double>());
    }
    if (core::neumaier_sum(sums) > 0.0) return;

    // The stored bytes only price the finding: an unread size is priced 0.0 and recorded.
    double bucket_size_bytes = 0.0;
    try {
      bucket_size_bytes = bucket_standard_bytes(cw, bucket_name, ctx.scan_time());
    } catch (const providers::aws::MetricReadError& e) {
      out.guard.fallback(bucket_name, "stored bytes", e);
    }
    const double size_gb = bucket_size_bytes / kBytesPerGb;
    const double monthly_waste = core::round_half_even(size_gb * kS3StandardPricePerGb, 2);

    const std::vector<core::ConfidenceSignal> signals{
        {"days_idle", kLookbackDays, 0.4, std::min(1.0, static_cast<double>(kLookbackDays) / 60.0)},
        {"has_objects", object_count, 0.3, 1.0},
        {"no_recent_requests", true, 0.3, 1.0},
    };

    const core::BlastRadiusLevel blast_radius = scanned_bucket_blast_radius(session, region, bucket_name, out.guard);

    out.findings.push_back(build.finding({
        .resource_id = bucket_name,
        .tags = tags,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = blast_radius,
        .evidence =
            {
                {"bucket_name", bucket_name},
                {"bucket_size_gb", core::round_half_even(size_gb, 1)},
                {"object_count", static_cast<long long>(object_count)},
                {"total_requests_60d", 0},
                {"has_request_metrics", true},
                {"metrics_filter_id", filter_id ? OrderedJson(*filter_id) : OrderedJson(nullptr)},
            },
        .tail = {.lookback_days = kLookbackDays, .blast_radius_reason = bucket_blast_radius_reason(blast_radius)},
        .monthly_waste = monthly_waste,
        .note_expired_exemption = false,
    }));
  });
  return guard.finish(std::move(findings));
}

core::Remediation IdleS3Bucket::generate_remediation(const core::Finding& finding) const {
  const std::string& bucket = finding.resource_id;
  const std::string size_text = evidence_text(finding, "bucket_size_gb", "0");
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .duvovav = workflow_text({
          .name = "review-idle-" + bucket,
          .manual_trigger = true,
          .channel = "slack",
          .message = {"S3 bucket " + bucket + " (" + size_text + " GB) has had zero requests",
                      "for 60+ days. Review for archival or deletion."},
      }),
      .preconditions = {"Confirm no external systems access this bucket",
                        "Verify bucket is not used for disaster recovery or compliance archives"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"No action taken — advisory only"},
      .reversible = true,
      .risk_summary = "Advisory — review bucket contents before taking action",
  };
}

core::BlastRadiusLevel IdleS3Bucket::assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                                         const std::string& region) const {
  return assess_bucket_blast_radius(session, resource, region);
}

}  // namespace tarnveldo::rules::idle

using tarnveldo::rules::idle::IdleS3Bucket;
TARNVELDO_REGISTER_RULE(IdleS3Bucket);
