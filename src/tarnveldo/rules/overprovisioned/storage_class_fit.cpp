#include "tarnveldo/rules/overprovisioned/storage_class_fit.hpp"

#include <algorithm>
#include <optional>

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
  static const log::Logger instance = log::get("tarnveldo.rules.overprovisioned.storage_class_fit");
  return instance;
}

constexpr const char* kRuleId = "AWS-S3-002";
constexpr double kEstimatedSavingsRatio = 0.3;
constexpr double kMinBucketSizeBytes = 107374182400.0;  // 100 GiB
constexpr const char* kLifecycleRuleId = "tarnveldo-intelligent-tiering";

}  // namespace

bool has_lifecycle_rules(aws::Client& s3, const std::string& bucket) {
  std::string failure = "Failed to check lifecycle for ";
  failure.append(bucket);
  const std::optional<json> configuration = bucket_lifecycle(s3, bucket, logger(), failure);
  return configuration && !list_field(*configuration, "Rules").empty();
}

bool has_intelligent_tiering(aws::Client& s3, const std::string& bucket) {
  json reply;
  try {
    reply = s3.call("ListBucketIntelligentTieringConfigurations", {{"Bucket", bucket}});
  } catch (const std::exception& e) {
    logger()->debug("Failed to check IT config for {}: {}", bucket, describe_exception(e));
    throw;
  }
  return !list_field(reply, "IntelligentTieringConfigurationList").empty();
}

const core::RuleMetadata& S3StorageClassOptimization::metadata() const {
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
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "BucketSizeBytes per bucket (3-day window)"),
              core::ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                                      "Only for buckets >= 100 GB"),
              core::ApiCallDescriptor("s3", "list_bucket_intelligent_tiering_configurations",
                                      "per_resource_conditional", 1, "Only for buckets >= 100 GB without lifecycle"),
          },
  };
  return meta;
}

std::vector<core::Finding> S3StorageClassOptimization::scan(aws::Session& session, const std::string& region,
                                                            const std::string& tenant_id,
                                                            const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  // The S3 client keeps the session's default region: the listing is account-wide, and requests
  // for buckets elsewhere follow the region redirect S3 answers with.
  auto s3 = session.client("s3");
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  for_each_bucket(*s3, guard, findings, [&](const json&, const std::string& bucket_name, BucketOutcome& out) {
    // A metrics reader of this bucket's own: the buckets are examined side by side.
    providers::aws::CloudWatchMetricsCollector cw(session, region);
    // The location, the tags and the size decide whether the bucket is examined: a failed read
    // skips it.
    const std::optional<OrderedJson> in_scope = in_scope_bucket_tags(*s3, bucket_name, region, ctx, logger());
    if (!in_scope) return;
    const OrderedJson& tags = *in_scope;

    const double size_bytes = bucket_standard_bytes(cw, bucket_name, ctx.scan_time());
    if (size_bytes < kMinBucketSizeBytes) return;

    // An unread answer counts as the feature being there, so it never adds to the finding; the
    // failure is recorded, and the evidence leaves the value unstated (null).
    std::optional<bool> lifecycle_read;
    try {
      lifecycle_read = has_lifecycle_rules(*s3, bucket_name);
    } catch (const std::exception& e) {
      out.guard.fallback(bucket_name, "lifecycle configuration", e);
    }
    std::optional<bool> tiering_read;
    try {
      tiering_read = has_intelligent_tiering(*s3, bucket_name);
    } catch (const std::exception& e) {
      out.guard.fallback(bucket_name, "Intelligent-Tiering configurations", e);
    }
    const bool has_lifecycle = lifecycle_read.value_or(true);
    const bool has_tiering = tiering_read.value_or(true);
    if (has_lifecycle && has_tiering) return;
    auto as_read = [](const std::optional<bool>& value) { return value ? OrderedJson(*value) : OrderedJson(); };

    const double size_gb = size_bytes / kBytesPerGb;
    const std::vector<core::ConfidenceSignal> signals{
        {.name = "no_lifecycle", .value = !has_lifecycle, .weight = 0.4, .score = has_lifecycle ? 0.0 : 1.0},
        {.name = "large_bucket", .value = size_gb, .weight = 0.3, .score = std::min(size_gb / 500.0, 1.0)},
        {.name = "no_intelligent_tiering", .value = !has_tiering, .weight = 0.3, .score = has_tiering ? 0.0 : 1.0},
    };
    const double monthly_waste = core::round_half_even(size_gb * kS3StandardPricePerGb * kEstimatedSavingsRatio, 2);

    out.findings.push_back(build.finding({
        .resource_id = bucket_name,
        .tags = tags,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = core::BlastRadiusLevel::LOW,
        .evidence =
            {
                {"bucket_name", bucket_name},
                {"bucket_size_gb", core::round_half_even(size_gb, 1)},
                {"has_lifecycle", as_read(lifecycle_read)},
                {"has_intelligent_tiering", as_read(tiering_read)},
                {"estimated_savings_pct", static_cast<long long>(kEstimatedSavingsRatio * 100)},
                {"storage_class", "STANDARD"},
            },
        .tail = {.blast_radius_reason = "Lifecycle policy change does not affect bucket consumers",
                 .cost_estimate_quality = "rough"},
        .extra_evidence = {{"lookback_days", kBucketStorageLookbackDays}},
        .monthly_waste = monthly_waste,
        .note_expired_exemption = false,
        .write_lookback_days = false,
    }));
  });
  return guard.finish(std::move(findings));
}

core::Remediation S3StorageClassOptimization::generate_remediation(const core::Finding& finding) const {
  const std::string bucket = remediation::sanitize_shell_arg(std::string_view(finding.resource_id));
  const std::string savings = waste_text(finding.estimated_monthly_waste_usd);
  const std::string size_text = evidence_text(finding, "bucket_size_gb", "0");
  ProposalTexts texts = lifecycle_rule_texts(
      {
          .rule_id = kLifecycleRuleId,
          .document_name = "lifecycle-intelligent-tiering.json",
          .purpose = {"# Adds a lifecycle policy to transition objects to Intelligent-Tiering.",
                      "# Aborts if conflicting lifecycle rules already exist."},
          .document_action = {"      \"Transitions\": [", "        {", "          \"Days\": 30,",
                              "          \"StorageClass\": \"INTELLIGENT_TIERING\"", "        }", "      ]"},
          .change = "apply lifecycle policy",
          .applied = "Lifecycle policy",
          .terraform_name = "tarnveldo_",
          .terraform_action = {"    transition {", "      days          = 30",
                               "      storage_class = \"INTELLIGENT_TIERING\"", "    }"},
          .workflow = {
              .name = "optimise-" + bucket,
              .manual_trigger = true,
              .channel = "slack",
              .message = {"S3 bucket " + bucket + " (" + size_text + " GB)",
                          "No lifecycle policy. Est. savings: $" + savings + "/mo"},
              .approvers = "data-team",
              .action = "apply lifecycle configuration",
          },
      },
      rule_id(), bucket, savings);
  return with_texts(std::move(texts), {
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "Application tolerates objects moving to Intelligent-Tiering"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Remove the lifecycle rule from the bucket"},
      .reversible = true,
      .risk_summary = "None — lifecycle rules can be removed at any time",
  });
}

core::BlastRadiusLevel S3StorageClassOptimization::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                       const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::overprovisioned

using tarnveldo::rules::overprovisioned::S3StorageClassOptimization;
TARNVELDO_REGISTER_RULE(S3StorageClassOptimization);
