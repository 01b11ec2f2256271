#include "tarnveldo/rules/commitment_mismatch/pt_underuse.hpp"

#include <algorithm>
#include <cstddef>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/core/signalcheck.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/pricing/snapshot.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/bedrock_throughputs.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::commitment_mismatch {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.commitment_mismatch.pt_underuse");
  return instance;
}

constexpr const char* kRuleId = "AWS-BEDROCK-001";
constexpr double kHighConfidenceMax = 20.0;
constexpr double kMediumConfidenceMax = 50.0;
constexpr double kLowConfidenceMax = 80.0;
constexpr long long kLookbackDays = 14;
constexpr int kHoursPerMonth = 730;
constexpr long long kStaleSnapshotDays = 30;

pricing::SnapshotSlot& module_snapshot() {
  static pricing::SnapshotSlot slot;
  return slot;
}

// An evidence number as the proposal writes it; any other value must pass the sanitizer.
std::string number_text(const OrderedJson& value) {
  if (value.is_number()) return plain_text(value);
  return remediation::sanitize_shell_arg(value);
}

}  // namespace

std::string extract_pt_id_from_arn(const std::string& arn) {
  if (arn.empty()) return "unknown";
  const auto slash = arn.rfind('/');
  return slash == std::string::npos ? arn : arn.substr(slash + 1);
}

std::optional<double> compute_p95(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const auto index = std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.95), n - 1);
  return values[index];
}

UnderUtilisedBedrockPT::UnderUtilisedBedrockPT() : snapshot_(&module_snapshot()) {}
UnderUtilisedBedrockPT::UnderUtilisedBedrockPT(pricing::SnapshotSlot& snapshot) : snapshot_(&snapshot) {}

const core::RuleMetadata& UnderUtilisedBedrockPT::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "bedrock:provisioned-throughput",
      .category = core::Category::COMMITMENT_MISMATCH,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                                      "Enumerate PT reservations in the region"),
              // Per-resource calls carry no fixed count.
              core::ApiCallDescriptor("bedrock", "list_tags_for_resource", "per_resource", 0,
                                      "Fetch tags for each PT for ownership signal"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 0,
                                      "ProvisionedModelThroughputUtilization per PT (14-day window)"),
          },
  };
  return meta;
}

std::vector<core::Finding> UnderUtilisedBedrockPT::scan(aws::Session& session, const std::string& region,
                                                        const std::string& tenant_id,
                                                        const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  std::shared_ptr<aws::Client> bedrock;
  try {
    bedrock = session.client("bedrock", region);
  } catch (const std::exception& e) {
    logger()->warn("{}: Bedrock client not available in {} ({}). Bedrock may not be GA in this region.", kRuleId,
                   region, error_class_name(e));
    return {};
  }
  std::vector<json> throughputs;
  if (!list_provisioned_throughputs(*bedrock, logger(), kRuleId, region, throughputs)) return {};
  if (throughputs.empty()) return {};

  providers::aws::CloudWatchMetricsCollector cw(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, options.account_id_or_unknown(), region);
  ResourceGuard guard(logger(), rule_id());
  std::vector<core::Finding> findings;

  for (const auto& pt : throughputs) {
    const std::string pt_arn = text_field(pt, "provisionedModelArn");
    const std::string pt_id = extract_pt_id_from_arn(pt_arn);
    guard.run(pt_id, [&] {
      const std::string model_id = throughput_model_id(pt, "unknown");
      const long long model_units = throughput_model_units(pt);
      const std::string commitment = text_field(pt, "commitmentDuration", "NoCommitment");
      const std::string status = text_field(pt, "status", "unknown");
      if (status != "InService") return;

      // Without its tags a throughput's exemption cannot be checked: the read fails the throughput.
      OrderedJson tags;
      try {
        tags = bedrock_tags(*bedrock, pt_arn);
      } catch (const std::exception& e) {
        logger()->debug("Failed to fetch tags for PT {}: {}", pt_arn, describe_exception(e));
        throw;
      }
      if (ctx.checker() && ctx.checker()->is_exempt(tags, ctx.scan_time())) return;

      const json& points = cw.get_metric_statistics({
          .metric_namespace = "AWS/Bedrock",
          .metric_name = "ProvisionedModelThroughputUtilization",
          .dimensions = json::array({{{"Name", "ProvisionedModelId"}, {"Value", pt_id}}}),
          .statistics = std::vector<std::string>{"Average"},
          .period_seconds = 3600,
          .lookback_days = kLookbackDays,
          .scan_time = ctx.scan_time(),
      });
      if (points.empty()) {
        logger()->debug("{}: No CloudWatch data for PT {} — skipping", kRuleId, pt_id);
        return;
      }
      std::vector<double> averages;
      for (const auto& point : points) {
        auto average = point.find("Average");
        if (average == point.end() || average->is_null()) continue;
        if (!average->is_number()) throw TypeError("Average of a datapoint is not a number");
        averages.push_back(average->get<double>());
      }
      const auto p95 = compute_p95(averages);
      if (!p95) return;
      const double mean = core::neumaier_sum(averages) / static_cast<double>(averages.size());

      if (*p95 >= kLowConfidenceMax) return;
      core::Confidence confidence = *p95 < kHighConfidenceMax     ? core::Confidence::HIGH
                                    : *p95 < kMediumConfidenceMax ? core::Confidence::MEDIUM
                                                                  : core::Confidence::LOW;
      const core::SignalQualityResult density =
          core::assess_sample_density(static_cast<long long>(averages.size()), kLookbackDays, 24);

      // Stale prices lower HIGH like thin data does; together they lower it one step at most, so
      // the order of the two guards does not matter.
      const auto snapshot = snapshot_->get();
      const std::optional<long long> age = snapshot->bedrock_snapshot_age_days(ctx.scan_time());
      const bool stale = !age || *age > kStaleSnapshotDays;
      if (confidence == core::Confidence::HIGH && stale) confidence = core::Confidence::MEDIUM;
      const std::optional<double> hourly_price = snapshot->get_bedrock_pt_price(model_id, commitment, region);

      const double wasted_hours =
          model_units == 0
              ? 0.0
              : core::round_half_even((1.0 - *p95 / 100.0) * static_cast<double>(model_units) * kHoursPerMonth, 2);
      std::optional<double> monthly_waste;
      if (hourly_price && !stale && model_units != 0) {
        monthly_waste = core::round_half_even(wasted_hours * *hourly_price, 2);
      }

      findings.push_back(build.finding({
          .resource_id = pt_id,
          .tags = tags,
          .confidence = confidence,
          .blast_radius = core::BlastRadiusLevel::MEDIUM,
          .evidence =
              {
                  {"provisioned_model_arn", pt_arn},
                  {"provisioned_model_id", pt_id},
                  {"model_id", model_id},
                  {"model_units", model_units},
                  {"commitment_duration", commitment},
                  {"status", status},
                  {"p95_utilization_pct", core::round_half_even(*p95, 2)},
                  {"mean_utilization_pct", core::round_half_even(mean, 2)},
                  {"utilization_datapoints", averages.size()},
                  {"wasted_mu_hours_per_month", wasted_hours},
                  {"monthly_waste_usd", monthly_waste ? OrderedJson(*monthly_waste) : OrderedJson(nullptr)},
                  {"hourly_mu_price_usd", hourly_price ? OrderedJson(*hourly_price) : OrderedJson(nullptr)},
                  {"pricing_snapshot_stale", stale},
                  {"pricing_snapshot_age_days", age ? OrderedJson(*age) : OrderedJson(nullptr)},
              },
          .tail = {.lookback_days = kLookbackDays,
                   .thresholds = {{"threshold_high_pct", kHighConfidenceMax},
                                  {"threshold_medium_pct", kMediumConfidenceMax},
                                  {"threshold_low_pct", kLowConfidenceMax},
                                  {"sample_coverage_ratio", core::round_half_even(density.coverage_ratio, 3)},
                                  {"sample_density_sufficient", density.is_sufficient}},
                   .blast_radius_reason =
                       "Deleting an active Provisioned Throughput reservation before its commitment term ends may "
                       "incur AWS early-termination charges. Traffic currently routed to this PT will need on-demand "
                       "failover or will receive HTTP 429 errors. No customer data is destroyed.",
                   .cost_estimate_quality = monthly_waste ? "approximate" : "rough"},
          .quality = density,
          .monthly_waste = monthly_waste,
          .pricing_basis = "bedrock-pt-snapshot",
          .ownership = has_throughput_owner_key(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED,
          .attach_remediation = true,
          .note_expired_exemption = false,
      }));
    });
  }
  return guard.finish(std::move(findings));
}

core::Remediation UnderUtilisedBedrockPT::generate_remediation(const core::Finding& finding) const {
  const OrderedJson& evidence = finding.evidence;
  const auto value_or = [&](const char* key, OrderedJson fallback) {
    auto it = evidence.find(key);
    return it == evidence.end() ? fallback : *it;
  };
  const std::string pt_id = remediation::sanitize_shell_arg(value_or("provisioned_model_id", finding.resource_id));
  const std::string region = remediation::sanitize_shell_arg(std::string_view(finding.region));
  const std::string model_id = remediation::sanitize_shell_arg(value_or("model_id", "unknown"));
  const std::string units = number_text(value_or("model_units", 0));
  const std::string commitment = remediation::sanitize_shell_arg(value_or("commitment_duration", "unknown"));
  const std::string p95 = number_text(value_or("p95_utilization_pct", 0));
  const std::string rule = rule_id();

  std::string script = script_opening({
      short_title_line(rule, "Delete Provisioned Throughput " + pt_id),
      "# Model: " + model_id + " | Units: " + units + " | Commitment: " + commitment,
      "# p95 utilisation (14d): " + p95 + "%",
      "#",
      "# WARNING: If this PT is still inside its " + commitment + " commitment term,",
      "# AWS may charge early-termination fees. Verify commitment end-date",
      "# before running this script. When in doubt, let the term expire and",
      "# simply do not renew.",
  });
  script += join_lines({
      "",
      "PT_ID=\"" + pt_id + "\"",
      "REGION=\"" + region + "\"",
      "",
      "# Preflight: confirm PT is InService",
      "STATUS=$(aws bedrock get-provisioned-model-throughput \\",
      "    --provisioned-model-id \"$PT_ID\" --region \"$REGION\" \\",
      "    --query 'status' --output text)",
      "if [ \"$STATUS\" != \"InService\" ]; then",
      "  echo \"PT $PT_ID is in state '$STATUS', not InService. Aborting.\"",
      "  exit 1",
      "fi",
      "",
      yes_prompt_lines("Delete PT $PT_ID (irreversible; may incur term-end fees)?"),
      "",
      "aws bedrock delete-provisioned-model-throughput \\",
      "    --provisioned-model-id \"$PT_ID\" --region \"$REGION\"",
      "echo \"Deleted PT $PT_ID.\"",
  });
  std::string alert = join_lines({
      "# Bedrock PT Utilisation Alert",
      "# PT: " + pt_id + " (" + model_id + ", " + units + " MU, " + commitment + ")",
      "# p95 utilisation: " + p95 + "% over 14 days",
      "# Action: do not renew at term end; route traffic to on-demand.",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .duvovav = std::move(alert),
      .preconditions = {"Verify current commitment term end-date and any early-termination fees",
                        "Deploy on-demand failover logic BEFORE deletion (traffic routed to this PT will otherwise "
                        "receive HTTP 429 errors)",
                        "Confirm no dependent application relies on latency guarantees of this PT",
                        "Archive CloudWatch utilisation data for post-mortem"},
      .estimated_effort_minutes = 45,
      .rollback_steps = {"WARNING: Deletion is effectively irreversible. Re-purchase Provisioned Throughput for the "
                         "same model (subject to AWS availability and a new commitment term)."},
      .reversible = false,
      .risk_summary = "Medium risk: no customer data destroyed, but in-flight traffic may see 429 errors if "
                      "on-demand failover is not in place. Commitment-term fees may apply.",
  };
}

core::BlastRadiusLevel UnderUtilisedBedrockPT::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                   const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::commitment_mismatch

using tarnveldo::rules::commitment_mismatch::UnderUtilisedBedrockPT;
TARNVELDO_REGISTER_RULE(UnderUtilisedBedrockPT);
