#include "tarnveldo/rules/overprovisioned/batchable_inference.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"

namespace tarnveldo::rules::overprovisioned {
namespace {

using nlohmann::json;
namespace dt = core::datetime;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.overprovisioned.batchable_inference");
  return instance;
}

constexpr const char* kRuleId = "AWS-BEDROCK-004";
// Days of hourly invocation history read per model.
constexpr long long kLookbackDays = 14;
// Share of the counted invocations the window must hold (a fraction).
constexpr double kConcentrationThreshold = 0.95;
// Longest window, in hours, that still counts as concentrated.
constexpr int kWindowHours = 4;
// 30-day on-demand spend in USD from which the confidence is MEDIUM.
constexpr double kMinMediumSpendUsd = 100.0;
// Fraction of the on-demand spend that batch inference is taken to save.
constexpr double kBatchSavingsRatio = 0.5;

constexpr const char* kBlastRadiusReason =
    "Moving a workload from on-demand invoke to Batch Inference introduces asynchronous processing and "
    "latency-tolerance requirements the application may not currently handle. No data is destroyed. Cutover "
    "requires application-level changes, not infrastructure changes \u2014 hence MEDIUM rather than HIGH.";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A datapoint's "Sum" as a count: a missing or null sum counts 0.
double datapoint_sum(const json& point) {
  auto sum = point.find("Sum");
  if (sum == point.end() || sum->is_null()) return 0.0;
  if (!sum->is_number()) throw TypeError(std::string("an Invocations Sum must be a number, not ") + sum->type_name());
  return sum->get<double>();
}


}  // namespace

int timestamp_to_hour(const json& ts) {
  std::string text = plain_text(ts);
  for (std::size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos + 6)) {
    text.replace(pos, 1, "+00:00");
  }
  const auto parsed = dt::parse_iso8601(text);
  if (!parsed) return 0;
  const auto since_midnight = parsed->wall - std::chrono::floor<std::chrono::days>(parsed->wall);
  return static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(since_midnight).count());
}

std::set<std::string> discover_active_models(aws::Client& cloudwatch) {
  std::set<std::string> models;
  std::vector<core::Finding> none;
  const json request = {{"Namespace", "AWS/Bedrock"}, {"MetricName", "Invocations"}};
  try {
    paginate_listing(cloudwatch, "ListMetrics", request, none, [&](const json& page) {
      for (const auto& metric : list_field(page, "Metrics")) {
        for (const auto& dimension : list_field(metric, "Dimensions")) {
          auto name = dimension.find("Name");
          auto value = dimension.find("Value");
          if (name == dimension.end() || *name != "ModelId" || value == dimension.end()) continue;
          if (value->is_string() && !value->get<std::string>().empty()) models.insert(value->get<std::string>());
        }
      }
    });
  } catch (const std::exception& e) {
    logger()->debug("{}: list_metrics failed ({}): {}", kRuleId, error_class_name(e), describe_exception(e));
    throw;
  }
  return models;
}

Concentration compute_concentration(const std::map<int, double>& hourly_totals) {
  if (hourly_totals.empty()) return {};
  double total = 0.0;
  for (const auto& [hour, count] : hourly_totals) total += count;
  if (!(total > 0.0)) return {};

  double buckets[24] = {};
  for (const auto& [hour, count] : hourly_totals) {
    if (hour >= 0 && hour < 24) buckets[hour] = count;
  }
  double share = 0.0;
  for (int width = 1; width <= 24; ++width) {
    double best = 0.0;
    for (int start = 0; start < 24; ++start) {
      double sum = 0.0;
      for (int i = 0; i < width; ++i) sum += buckets[(start + i) % 24];
      if (sum > best) best = sum;
    }
    share = best / total;
    if (share >= kConcentrationThreshold) return {share, width};
  }
  return {share, 24};
}

double get_bedrock_on_demand_spend(aws::Session& session, dt::TimePoint scan_time) {
  auto ce = session.client("ce", "us-east-1");
  json response;
  try {
    response = bedrock_cost_by_usage_type(*ce, scan_time);
  } catch (const std::exception& e) {
    logger()->debug("{}: CE get_cost_and_usage failed ({}): {}", kRuleId, error_class_name(e), describe_exception(e));
    throw;
  }
  double spend = 0.0;
  for (const auto& entry : list_field(response, "ResultsByTime")) {
    for (const auto& group : list_field(entry, "Groups")) {
      const CostGroup cost = read_cost_group(group);
      const std::string usage_type = lower(cost.key);
      if (usage_type.find("commit") != std::string::npos ||
          usage_type.find("provisionedthroughput") != std::string::npos) {
        continue;
      }
      if (cost.amount) spend += *cost.amount;
    }
  }
  return spend;
}

const core::RuleMetadata& BatchCompatibleBedrockTraffic::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "bedrock:on-demand-usage",
      .category = core::Category::OVERPROVISIONED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("cloudwatch", "list_metrics", "fixed", 1,
                                      "Discover Bedrock Invocations metric dimensions"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "Invocations (Sum) at hourly granularity over 14 days"),
              core::ApiCallDescriptor("ce", "get_cost_and_usage", "fixed", 1,
                                      "Billable: Bedrock on-demand spend over 14-day window"),
          },
      .is_global = true,
  };
  return meta;
}

std::vector<core::Finding> BatchCompatibleBedrockTraffic::scan(aws::Session& session, const std::string& region,
                                                               const std::string& tenant_id,
                                                               const core::ScanOptions& options) const {
  // The spend that sizes a finding is the whole account's, so the traffic it is set against is the
  // account's too: the invocations of every scanned region, summed by UTC hour of the day, make
  // one profile and at most one finding per account, however many regions are scanned.
  const ScanContext ctx(options);
  const std::string account_id = options.account_id_or_unknown();
  const std::string resource_id = "bedrock-ondemand-" + account_id;
  ResourceGuard guard(logger(), rule_id());
  std::vector<core::Finding> findings;

  // Each region's model list, whole or none: a profile missing some models could show a
  // concentration that the account's traffic does not have.
  struct RegionModels {
    std::string region;
    std::set<std::string> models;
  };
  std::vector<RegionModels> observed;
  std::set<std::string> models;
  for (const std::string& scanned : options.regions_or(region)) {
    std::shared_ptr<aws::Client> cloudwatch;
    try {
      cloudwatch = session.client("cloudwatch", scanned);
    } catch (const std::exception& e) {
      logger()->warn("{}: CloudWatch client not available in {} ({})", kRuleId, scanned, error_class_name(e));
      continue;
    }
    std::set<std::string> region_models = discover_active_models(*cloudwatch);
    if (region_models.empty()) continue;
    models.insert(region_models.begin(), region_models.end());
    observed.push_back({scanned, std::move(region_models)});
  }
  if (observed.empty()) return {};

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  // Every model's reads decide the account's finding: one that cannot be read leaves the account
  // without a finding and fails the rule.
  guard.run(resource_id, [&] {
    std::map<int, double> hourly_totals;
    double total = 0.0;
    OrderedJson regions_observed = OrderedJson::array();
    for (const auto& [scanned, region_models] : observed) {
      regions_observed.push_back(scanned);
      providers::aws::CloudWatchMetricsCollector collector(session, scanned);
      for (const auto& model : region_models) {
        const json& points = collector.get_metric_statistics({
            .metric_namespace = "AWS/Bedrock",
            .metric_name = "Invocations",
            .dimensions = json::array({{{"Name", "ModelId"}, {"Value", model}}}),
            .statistics = std::vector<std::string>{"Sum"},
            .period_seconds = 3600,
            .lookback_days = kLookbackDays,
            .scan_time = ctx.scan_time(),
        });
        for (const auto& point : points) {
          auto ts = point.find("Timestamp");
          const double count = datapoint_sum(point);
          if (ts == point.end() || ts->is_null() || !(count > 0.0)) continue;
          hourly_totals[timestamp_to_hour(*ts)] += count;
          total += count;
        }
      }
    }
    if (!(total > 0.0)) return;

    const Concentration concentration = compute_concentration(hourly_totals);
    if (concentration.share < kConcentrationThreshold || concentration.window_hours > kWindowHours) return;

    // The spend only sizes a finding the metrics established: when Cost Explorer cannot be read,
    // the finding is made with a spend of 0.0 and the failed read is recorded.
    double spend = 0.0;
    try {
      spend = get_bedrock_on_demand_spend(session, ctx.scan_time());
    } catch (const std::exception& e) {
      guard.fallback(resource_id, "Bedrock on-demand spend", e);
    }
    const double savings = core::round_half_even(spend * kBatchSavingsRatio, 2);

    const OrderedJson tags = OrderedJson::object();
    if (ctx.checker() && ctx.checker()->is_exempt(tags, ctx.scan_time())) return;

    findings.push_back(build.finding({
        .resource_id = resource_id,
        .tags = tags,
        .confidence = spend >= kMinMediumSpendUsd ? core::Confidence::MEDIUM : core::Confidence::LOW,
        .blast_radius = core::BlastRadiusLevel::MEDIUM,
        .evidence =
            {
                {"models_observed", models},
                {"regions_observed", std::move(regions_observed)},
                {"total_invocations_14d", static_cast<long long>(total)},
                {"concentration_pct", core::round_half_even(concentration.share * 100.0, 1)},
                {"window_hours", concentration.window_hours},
                {"concentration_threshold_pct", core::round_half_even(kConcentrationThreshold * 100.0, 1)},
                {"window_threshold_hours", kWindowHours},
                {"on_demand_monthly_spend_usd", core::round_half_even(spend, 2)},
                {"potential_batch_savings_usd", savings},
                {"batch_savings_ratio", kBatchSavingsRatio},
            },
        .tail = {.lookback_days = kLookbackDays,
                 .blast_radius_reason = kBlastRadiusReason,
                 .cost_estimate_quality = "rough"},
        .discount = Discount::kNone,
        .pricing_basis = "ce-amortized",
        .ownership = core::OwnershipSignal::UNKNOWN,
        .attach_remediation = true,
        .note_expired_exemption = false,
    }));
  });
  return guard.finish(std::move(findings));
}

core::Remediation BatchCompatibleBedrockTraffic::generate_remediation(const core::Finding& finding) const {
  std::string concentration = "# Observed concentration: ";
  concentration.append(evidence_text(finding, "concentration_pct", "0"))
      .append("% of invocations in ")
      .append(evidence_text(finding, "window_hours", "0"))
      .append("h window");
  std::string savings = "# Estimated savings (up to 50% of on-demand): ~$";
  savings.append(evidence_text(finding, "potential_batch_savings_usd", "0")).append("/mo");
  std::string advisory = join_lines({
      "# Bedrock Batch Inference Opportunity",
      concentration,
      savings,
      "# Actions to evaluate:",
      "#   1. Identify which workloads can tolerate batch latency",
      "#   2. Review Bedrock Batch Inference prerequisites and limits",
      "#   3. Pilot batch mode on one workload, compare results + cost",
      "#   4. Migrate approved workloads; keep on-demand for interactive",
      "# Docs: https://docs.aws.amazon.com/bedrock/latest/userguide/batch-inference.html",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .duvovav = std::move(advisory),
      .preconditions = {"Confirm batch-compatible workloads exist (identify via app-level logs)",
                        "Validate latency tolerance with product stakeholders",
                        "Review Bedrock Batch Inference quotas and supported models",
                        "Plan input/output S3 bucket structure for batch jobs"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk \u2014 advisory only. Cutover requires application-level changes and "
                      "latency-tolerance validation.",
  };
}

core::BlastRadiusLevel BatchCompatibleBedrockTraffic::assess_blast_radius(aws::Session&, const json& resource,
                                                                          const std::string&) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::overprovisioned

using tarnveldo::rules::overprovisioned::BatchCompatibleBedrockTraffic;
TARNVELDO_REGISTER_RULE(BatchCompatibleBedrockTraffic);
