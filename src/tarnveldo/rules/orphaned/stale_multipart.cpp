#include "tarnveldo/rules/orphaned/stale_multipart.hpp"

#include <algorithm>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/s3_buckets.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::orphaned {
namespace {

using nlohmann::json;
namespace dt = core::datetime;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.orphaned.stale_multipart");
  return instance;
}

constexpr const char* kRuleId = "AWS-S3-003";
constexpr double kMinStaleDays = 7.0;
constexpr std::size_t kMaxUploadsToInspect = 10;
constexpr const char* kAbortRuleId = "tarnveldo-abort-incomplete";

dt::TimePoint parse_initiated(const json& value) {
  if (!value.is_string()) throw TypeError("'Initiated' must be an ISO-8601 text");
  const std::string text = value.get<std::string>();
  auto parsed = dt::parse_iso8601(text);
  if (!parsed) throw ValueError("Invalid isoformat string: '" + text + "'");
  return parsed->utc();
}

}  // namespace

bool has_abort_incomplete_rule(aws::Client& s3, const std::string& bucket) {
  std::string failure = "Lifecycle check error for ";
  failure.append(bucket);
  const std::optional<json> configuration = bucket_lifecycle(s3, bucket, logger(), failure);
  return configuration && has_enabled_lifecycle_action(*configuration, {"AbortIncompleteMultipartUpload"});
}

std::vector<StaleUpload> stale_uploads(aws::Client& s3, const std::string& bucket, dt::TimePoint scan_time,
                                       UploadListingExtent* extent) {
  json reply;
  try {
    reply = s3.call("ListMultipartUploads", {{"Bucket", bucket}});
  } catch (const std::exception& e) {
    logger()->debug("Cannot list multipart uploads for {}: {}", bucket, describe_exception(e));
    throw;
  }
  const json& uploads = list_field(reply, "Uploads");
  if (extent) {
    extent->examined = static_cast<long long>(uploads.size());
    auto truncated = reply.find("IsTruncated");
    extent->truncated = truncated != reply.end() && truthy(*truncated);
  }
  std::vector<StaleUpload> stale;
  for (const auto& upload : uploads) {
    auto initiated_value = upload.find("Initiated");
    if (initiated_value == upload.end() || initiated_value->is_null()) continue;
    const dt::TimePoint initiated = parse_initiated(*initiated_value);
    const double age_days = age_in_days(scan_time, initiated);
    if (age_days < kMinStaleDays) continue;
    stale.push_back(StaleUpload{
        .key = text_field(upload, "Key"),
        .upload_id = text_field(upload, "UploadId"),
        .initiated = dt::isoformat(initiated),
        .age_days = core::round_half_even(age_days, 1),
    });
  }
  return stale;
}

std::int64_t estimate_upload_size_bytes(aws::Client& s3, const std::string& bucket,
                                        const std::vector<StaleUpload>& uploads,
                                        const std::function<void(const std::exception&)>& on_failure) {
  std::int64_t total = 0;
  const std::size_t inspected = std::min(uploads.size(), kMaxUploadsToInspect);
  for (std::size_t i = 0; i < inspected; ++i) {
    const StaleUpload& upload = uploads[i];
    json reply;
    try {
      reply = s3.call("ListParts", {{"Bucket", bucket}, {"Key", upload.key}, {"UploadId", upload.upload_id}});
    } catch (const std::exception& e) {
      logger()->debug("Cannot list parts for {}/{}: {}", bucket, upload.key, describe_exception(e));
      if (on_failure) on_failure(e);
      continue;
    }
    for (const auto& part : list_field(reply, "Parts")) {
      auto size = part.find("Size");
      if (size == part.end() || size->is_null()) continue;
      if (!size->is_number_integer()) throw TypeError("'Size' must be a whole number");
      total += size->get<std::int64_t>();
    }
  }
  return total;
}

const core::RuleMetadata& IncompleteMultipartUploads::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "s3:bucket",
      .category = core::Category::ORPHANED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
              core::ApiCallDescriptor("s3", "list_buckets", "fixed", 1),
              core::ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1,
                                      "1 call per bucket to filter to target region"),
              core::ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource_conditional", 1,
                                      "1 call per in-region bucket for exemption/ownership check"),
              core::ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                                      "1 call per in-region bucket to check for AbortIncompleteMultipartUpload rule"),
              core::ApiCallDescriptor("s3", "list_multipart_uploads", "per_resource_conditional", 1,
                                      "1 call per bucket without abort-incomplete lifecycle rule"),
              core::ApiCallDescriptor("s3", "list_parts", "per_resource_conditional", 1,
                                      "1 call per stale incomplete upload (capped at 10) to estimate storage size"),
          },
  };
  return meta;
}

std::vector<core::Finding> IncompleteMultipartUploads::scan(aws::Session& session, const std::string& region,
                                                            const std::string& tenant_id,
                                                            const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto s3 = session.client("s3", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  for_each_bucket(*s3, guard, findings, [&](const json&, const std::string& bucket_name, BucketOutcome& out) {
    // The location, tags, lifecycle and upload listing decide whether the bucket is reported: a
    // failed read skips it.
    const std::optional<OrderedJson> in_scope = in_scope_bucket_tags(*s3, bucket_name, region, ctx, logger());
    if (!in_scope) return;
    const OrderedJson& tags = *in_scope;
    if (has_abort_incomplete_rule(*s3, bucket_name)) return;
    UploadListingExtent extent;
    const std::vector<StaleUpload> stale = stale_uploads(*s3, bucket_name, ctx.scan_time(), &extent);
    if (extent.truncated) {
      // Only the first page is read: stale uploads on later pages are neither counted nor sized.
      warn_once_per_scan(logger(), ctx.notices(),
                         "Multipart upload listing of " + bucket_name + " is truncated: only the first " +
                             std::to_string(extent.examined) +
                             " uploads were examined; stale uploads beyond them are not counted");
    }
    if (stale.empty()) return;

    // Unsized parts only lower the estimate: the finding stands and the failure is recorded.
    const std::int64_t total_bytes = estimate_upload_size_bytes(
        *s3, bucket_name, stale, [&](const std::exception& e) { out.guard.fallback(bucket_name, "upload parts", e); });
    const double total_gb = static_cast<double>(total_bytes) / kBytesPerGb;
    const double monthly_waste = core::round_half_even(total_gb * kS3StandardPricePerGb, 2);
    double max_age = stale.front().age_days;
    for (const auto& upload : stale) max_age = std::max(max_age, upload.age_days);
    const auto upload_count = static_cast<long long>(stale.size());
    OrderedJson evidence{
        {"stale_upload_count", upload_count},
        {"max_age_days", core::round_half_even(max_age, 1)},
        {"estimated_size_gb", core::round_half_even(total_gb, 2)},
        {"has_abort_lifecycle_rule", false},
    };
    if (extent.truncated) {
      evidence["uploads_examined"] = extent.examined;
      evidence["upload_listing_truncated"] = true;
    }

    const std::vector<core::ConfidenceSignal> signals{
        {.name = "stale_upload_count",
         .value = upload_count,
         .weight = 0.3,
         .score = std::min(static_cast<double>(upload_count) / 5.0, 1.0)},
        {.name = "max_age_days", .value = max_age, .weight = 0.4, .score = std::min(max_age / 30.0, 1.0)},
        {.name = "no_abort_rule", .value = true, .weight = 0.3, .score = 1.0},
    };

    out.findings.push_back(build.finding({
        .resource_id = bucket_name,
        .tags = tags,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = core::BlastRadiusLevel::LOW,
        .evidence = std::move(evidence),
        .tail = {.lookback_days = core::round_half_even(max_age, 0),
                 .blast_radius_reason = "Aborting stale incomplete uploads does not affect completed objects",
                 .cost_estimate_quality = "approximate"},
        .monthly_waste = monthly_waste,
        .ownership = determine_ownership(tags),
        .note_expired_exemption = false,
    }));
  });
  return guard.finish(std::move(findings));
}

core::Remediation IncompleteMultipartUploads::generate_remediation(const core::Finding& finding) const {
  const std::string bucket = remediation::sanitize_shell_arg(std::string_view(finding.resource_id));
  const std::string savings = waste_text(finding.estimated_monthly_waste_usd);
  auto count = finding.evidence.find("stale_upload_count");
  const std::string stale_count = count == finding.evidence.end() ? std::string("0") : plain_text(*count);
  ProposalTexts texts = lifecycle_rule_texts(
      {
          .rule_id = kAbortRuleId,
          .document_name = "lifecycle-abort.json",
          .purpose = {"# Adds an AbortIncompleteMultipartUpload lifecycle rule."},
          .document_action = {"      \"AbortIncompleteMultipartUpload\": {", "        \"DaysAfterInitiation\": 7",
                              "      }"},
          .change = "add abort-incomplete-multipart lifecycle rule",
          .applied = "Lifecycle rule",
          .terraform_name = "tarnveldo_abort_",
          .terraform_action = {"    abort_incomplete_multipart_upload {", "      days_after_initiation = 7", "    }"},
          .terraform_warning = false,
          .workflow = {
              .name = "abort-incomplete-" + bucket,
              .manual_trigger = true,
              .channel = "slack",
              .message = {"S3 bucket " + bucket + " has " + stale_count + " stale incomplete uploads",
                          "Est. savings: $" + savings + "/mo"},
              .action = "apply abort-incomplete lifecycle rule",
          },
      },
      rule_id(), bucket, savings);
  return with_texts(std::move(texts), {
      .safe_to_automate = true,
      .requires_approval = true,
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "No active multipart uploads that should complete"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Remove the abort-incomplete lifecycle rule from the bucket"},
      .reversible = true,
      .risk_summary = "None — only affects incomplete uploads, not completed objects",
  });
}

core::BlastRadiusLevel IncompleteMultipartUploads::assess_blast_radius(aws::Session&, const nlohmann::json& resource,
                                                                       const std::string&) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::IncompleteMultipartUploads;
TARNVELDO_REGISTER_RULE(IncompleteMultipartUploads);
