#include "tarnveldo/rules/overprovisioned/versions_unexpired.hpp"

#include <algorithm>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/s3_buckets.hpp"
#include "tarnveldo/rules/support.hpp"

namespace tarnveldo::rules::overprovisioned {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.overprovisioned.versions_unexpired");
  return instance;
}

constexpr const char* kRuleId = "AWS-S3-004";
constexpr double kNoncurrentOverheadRatio = 0.2;
constexpr double kMinBucketSizeBytes = 10737418240.0;  // 10 GiB
constexpr const char* kLifecycleRuleId = "tarnveldo-noncurrent-expiration";

}  // namespace

bool is_versioning_enabled(aws::Client& s3, const std::string& bucket) {
  json reply;
  try {
    reply = s3.call("GetBucketVersioning", {{"Bucket", bucket}});
  } catch (const std::exception&) {
    logger()->debug("Cannot check versioning for {}", bucket);
    throw;
  }
  return text_field(reply, "Status") == "Enabled";
}

bool has_noncurrent_expiration(aws::Client& s3, const std::string& bucket) {
  std::string failure = "Lifecycle check error for ";
  failure.append(bucket);
  const std::optional<json> configuration = bucket_lifecycle(s3, bucket, logger(), failure);
  return configuration &&
         has_enabled_lifecycle_action(*configuration, {"NoncurrentVersionExpiration", "NoncurrentVersionTransitions"});
}

const core::RuleMetadata& VersioningWithoutLifecycle::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "s3:bucket",
      .category = core::Category::OVERPROVISIONED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all buckets (global)"),
              core::ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1, "Region filter per bucket"),
              core::ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource", 1, "Tag fetch per bucket"),
              core::ApiCallDescriptor("s3", "get_bucket_versioning", "per_resource", 1,
                                      "Check versioning status per bucket"),
              core::ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                                      "Only for versioned buckets"),
              core::ApiCallDescriptor(
                  "cloudwatch", "get_metric_statistics", "per_resource_conditional", 1,
                  "BucketSizeBytes for versioned buckets without noncurrent expiration (3-day window)"),
          },
  };
  return meta;
}

std::vector<core::Finding> VersioningWithoutLifecycle::scan(aws::Session& session, const std::string& region,
                                                            const std::string& tenant_id,
                                                            const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto s3 = session.client("s3", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  for_each_bucket(*s3, guard, findings, [&](const json&, const std::string& bucket_name, BucketOutcome& out) {
    // A metrics reader of this bucket's own: the buckets are examined side by side.
    providers::aws::CloudWatchMetricsCollector cw(session, region);
    // Every read here decides whether the bucket is reported: a failed one skips it.
    const std::optional<OrderedJson> in_scope = in_scope_bucket_tags(*s3, bucket_name, region, ctx, logger());
    if (!in_scope) return;
    const OrderedJson& tags = *in_scope;
    if (!is_versioning_enabled(*s3, bucket_name)) return;
    if (has_noncurrent_expiration(*s3, bucket_name)) return;

    const double size_bytes = bucket_standard_bytes(cw, bucket_name, ctx.scan_time());
    if (size_bytes < kMinBucketSizeBytes) return;

    const double size_gb = size_bytes / kBytesPerGb;
    const std::vector<core::ConfidenceSignal> signals{
        {.name = "versioning_enabled", .value = true, .weight = 0.3, .score = 1.0},
        {.name = "no_noncurrent_expiration", .value = true, .weight = 0.4, .score = 1.0},
        {.name = "large_bucket", .value = size_gb, .weight = 0.3, .score = std::min(size_gb / 100.0, 1.0)},
    };
    const double monthly_waste =
        core::round_half_even(size_gb * kS3StandardPricePerGb * kNoncurrentOverheadRatio, 2);

    out.findings.push_back(build.finding({
        .resource_id = bucket_name,
        .tags = tags,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = core::BlastRadiusLevel::LOW,
        .evidence =
            {
                {"bucket_name", bucket_name},
                {"bucket_size_gb", core::round_half_even(size_gb, 1)},
                {"versioning_status", "Enabled"},
                {"has_noncurrent_expiration", false},
                {"estimated_noncurrent_overhead_pct", static_cast<long long>(kNoncurrentOverheadRatio * 100)},
            },
        .tail = {.blast_radius_reason = "Adding noncurrent version expiration does not affect current objects",
                 .cost_estimate_quality = "rough"},
        .extra_evidence = {{"lookback_days", kBucketStorageLookbackDays}},
        .monthly_waste = monthly_waste,
        .note_expired_exemption = false,
        .write_lookback_days = false,
    }));
  });
  return guard.finish(std::move(findings));
}

core::Remediation VersioningWithoutLifecycle::generate_remediation(const core::Finding& finding) const {
  const std::string bucket = remediation::sanitize_shell_arg(std::string_view(finding.resource_id));
  const std::string savings = waste_text(finding.estimated_monthly_waste_usd);
  const std::string size_text = evidence_text(finding, "bucket_size_gb", "0");
  ProposalTexts texts = lifecycle_rule_texts(
      {
          .rule_id = kLifecycleRuleId,
          .document_name = "lifecycle-noncurrent.json",
          .purpose = {"# Adds a NoncurrentVersionExpiration lifecycle rule (30 days)."},
          .document_action = {"      \"NoncurrentVersionExpiration\": {", "        \"NoncurrentDays\": 30", "      }"},
          .change = "add noncurrent-version-expiration lifecycle rule",
          .applied = "Lifecycle rule",
          .terraform_name = "tarnveldo_noncurrent_",
          .terraform_action = {"    noncurrent_version_expiration {", "      noncurrent_days = 30", "    }"},
          .workflow = {
              .name = "noncurrent-expiry-" + bucket,
              .manual_trigger = true,
              .channel = "slack",
              .message = {"S3 bucket " + bucket + " (" + size_text + " GB) has versioning",
                          "enabled without noncurrent version expiration.", "Est. savings: $" + savings + "/mo"},
              .approvers = "data-team",
              .action = "apply noncurrent-version-expiration lifecycle rule",
          },
      },
      rule_id(), bucket, savings);
  return with_texts(std::move(texts), {
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "Team accepts 30-day noncurrent version retention period"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Remove the noncurrent-version-expiration lifecycle rule"},
      .reversible = true,
      .risk_summary = "Noncurrent object versions older than 30 days will be permanently deleted",
  });
}

core::BlastRadiusLevel VersioningWithoutLifecycle::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                       const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::overprovisioned

using tarnveldo::rules::overprovisioned::VersioningWithoutLifecycle;
TARNVELDO_REGISTER_RULE(VersioningWithoutLifecycle);
