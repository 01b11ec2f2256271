#include "tarnveldo/rules/schedule_blindness/instance_always_on.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/core/pyformat.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/overprovisioned/instance_oversize.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::schedule_blindness {
namespace {

using nlohmann::json;
using providers::aws::CloudWatchMetricsCollector;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.schedule_blindness.instance_always_on");
  return instance;
}

constexpr const char* kRuleId = "AWS-EC2-003";
// The share of the week priced as stoppable: 128 of its 168 hours (not the 108 hours outside the
// weekday 08:00-20:00 window that classifies the datapoints).
constexpr double kOffHoursFraction = 128.0 / 168.0;
constexpr double kOffHoursPerMonth = 730.0 * kOffHoursFraction;
constexpr double kOffHoursCpuThreshold = 5.0;   // percent; the off-hours mean must stay below
constexpr double kBusinessCpuThreshold = 15.0;  // percent; the business-hours mean must exceed
constexpr long long kLookbackDays = 14;
// Price of an instance type with no known price, USD per hour.
constexpr double kUnknownHourlyPrice = 0.1;
// Share of the off-hours cost counted as saving.
constexpr double kSavingShare = 0.9;

constexpr std::array<std::string_view, 5> kScheduleTagKeys = {"schedule", "auto:start", "auto:stop",
                                                                "tarnveldo:schedule", "aws:autoscaling:groupname"};

double mean(const std::vector<double>& values) {
  return core::neumaier_sum(values) / static_cast<double>(values.size());
}

// The moment of one datapoint, or nothing for a datapoint without one.
std::optional<core::datetime::TimePoint> datapoint_time(const json& point) {
  auto it = point.find("Timestamp");
  if (it == point.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError("datapoint Timestamp is not text");
  const auto& text = it->get_ref<const std::string&>();
  auto parsed = core::datetime::parse_timestamp(text);
  if (!parsed) {
    std::string message = "Invalid isoformat string: '";
    message.append(text).append("'");
    throw ValueError(message);
  }
  return *parsed;
}

// The evidence value as the alert text writes it: its plain form, 0 when the key is absent.
std::string cpu_text(const core::Finding& finding, std::string_view key) {
  auto it = finding.evidence.find(key);
  return it == finding.evidence.end() ? std::string("0") : plain_text(*it);
}

}  // namespace

bool is_business_hours(core::datetime::TimePoint t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const weekday wd{day};
  if (wd == Saturday || wd == Sunday) return false;
  const auto hour = duration_cast<hours>(t - day).count();
  return hour >= 8 && hour < 20;
}

bool has_schedule_tags(const nlohmann::ordered_json& tags) {
  if (!tags.is_object()) throw TypeError("tags must be a mapping");
  for (const auto& [key, value] : tags.items()) {
    const std::string lowered = core::pyformat::lower(key);
    if (std::find(kScheduleTagKeys.begin(), kScheduleTagKeys.end(), lowered) != kScheduleTagKeys.end()) return true;
  }
  return false;
}

ScheduleBlindEC2Instance::ScheduleBlindEC2Instance() : ScheduleBlindEC2Instance(core::datetime::now_utc) {}

ScheduleBlindEC2Instance::ScheduleBlindEC2Instance(Clock clock) : clock_(std::move(clock)) {}

const core::RuleMetadata& ScheduleBlindEC2Instance::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ec2:instance",
      .category = core::Category::SCHEDULE_BLINDNESS,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.get(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("ec2", "describe_instances", "fixed", 1, "Paginated list of running instances"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "Hourly CPU datapoints per instance (14-day window, 1-hour period)"),
          },
  };
  return meta;
}

std::vector<core::Finding> ScheduleBlindEC2Instance::scan(aws::Session& session, const std::string& region,
                                                          const std::string& tenant_id,
                                                          const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto ec2 = session.client("ec2", region);
  CloudWatchMetricsCollector cw(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, options.account_id_or_unknown(), region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  for_each_running_instance(*ec2, guard, findings, [&](const json& instance, const std::string& instance_id) {
    const std::string instance_type = text_field(instance, "InstanceType", "unknown");
    const OrderedJson tags = extract_tags(list_field(instance, "Tags"));
    // Scheduled and exempt instances cost no metric read. Parked markers are not consulted.
    if (has_schedule_tags(tags)) return;
    const core::datetime::TimePoint now = clock_();
    if (ctx.checker() && ctx.checker()->is_exempt(tags, now)) return;

    // A failed read throws MetricReadError: the instance is skipped, never judged off-hours idle.
    const json& datapoints = cw.get_metric_statistics({
        .metric_namespace = "AWS/EC2",
        .metric_name = "CPUUtilization",
        .dimensions = json::array({{{"Name", "InstanceId"}, {"Value", instance_id}}}),
        .statistics = std::vector<std::string>{"Average"},
        .period_seconds = 3600,
        .lookback_days = kLookbackDays,
        .scan_time = now,
    });
    if (datapoints.empty()) return;

    std::vector<double> business_cpus;
    std::vector<double> offhours_cpus;
    for (const auto& point : datapoints) {
      const auto when = datapoint_time(point);
      if (!when) continue;
      auto average = point.find("Average");
      const double value = average == point.end() || average->is_null() ? 0.0 : average->get<double>();
      (is_business_hours(*when) ? business_cpus : offhours_cpus).push_back(value);
    }
    if (business_cpus.empty() || offhours_cpus.empty()) return;
    const double avg_business = mean(business_cpus);
    const double avg_offhours = mean(offhours_cpus);
    if (avg_offhours >= kOffHoursCpuThreshold || avg_business <= kBusinessCpuThreshold) return;

    const double hourly_price =
        overprovisioned::get_hourly_price(instance_type, region, ctx.notices()).value_or(kUnknownHourlyPrice);
    const double savings = core::round_half_even(hourly_price * kOffHoursPerMonth * kSavingShare, 2);

    const double idle_score = 1.0 - avg_offhours / kOffHoursCpuThreshold;
    const double ratio = avg_business / std::max(avg_offhours, 0.1);
    const std::vector<core::ConfidenceSignal> signals{
        {.name = "off_hours_idle", .value = avg_offhours, .weight = 0.5, .score = std::max(idle_score, 0.0)},
        {.name = "business_vs_off_ratio", .value = ratio, .weight = 0.3, .score = std::min(ratio, 1.0)},
        {.name = "no_schedule_tags", .value = true, .weight = 0.2, .score = 1.0},
    };

    findings.push_back(build.finding({
        .resource_id = instance_id,
        .tags = tags,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = core::BlastRadiusLevel::MEDIUM,
        .evidence =
            {
                {"instance_type", instance_type},
                {"avg_business_cpu_pct", core::round_half_even(avg_business, 1)},
                {"avg_offhours_cpu_pct", core::round_half_even(avg_offhours, 1)},
                {"business_hours_definition", "Mon-Fri 08:00-20:00 UTC"},
                {"off_hours_pct", core::round_half_even(kOffHoursFraction * 100.0, 1)},
            },
        .tail = {.lookback_days = kLookbackDays,
                 .thresholds = {{"has_schedule_tags", false}, {"current_hourly_price_usd", hourly_price}},
                 .blast_radius_reason = "Scheduling change requires coordination with workload owners"},
        .monthly_waste = savings,
        .discount = Discount::kNone,
        .ownership = core::OwnershipSignal::UNKNOWN,
        .attach_remediation = true,
        .note_expired_exemption = false,
        .scanned_now = true,
    }));
  });
  return guard.finish(std::move(findings));
}

core::Remediation ScheduleBlindEC2Instance::generate_remediation(const core::Finding& finding) const {
  const std::string iid = remediation::sanitize_shell_arg(std::string_view(finding.resource_id));
  std::string script = "aws ec2 create-tags --resources ";
  script.append(iid).append(" --tags Key=Schedule,Value=office-hours");
  std::string terraform = join_lines({
      "# Add schedule tag to instance " + iid,
      "resource \"aws_ec2_tag\" \"schedule\" {",
      "  resource_id = \"" + iid + "\"",
      "  key         = \"Schedule\"",
      "  value       = \"office-hours\"",
      "}",
  });
  std::string alert = join_lines({
      "# Schedule-Blind Instance Alert",
      "# Instance: " + iid,
      "# Off-hours CPU: " + cpu_text(finding, "avg_offhours_cpu_pct") + "%",
      "# Business CPU: " + cpu_text(finding, "avg_business_cpu_pct") + "%",
      "# Action: Configure Instance Scheduler or add schedule tags",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = std::move(terraform),
      .duvovav = std::move(alert),
      .preconditions = {"Verify application can tolerate nightly stops",
                        "Confirm business hours alignment with team timezone"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Remove the Schedule tag from the instance"},
      .reversible = true,
      .risk_summary = "None — tagging is non-destructive",
  };
}

core::BlastRadiusLevel ScheduleBlindEC2Instance::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                     const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::schedule_blindness

using tarnveldo::rules::schedule_blindness::ScheduleBlindEC2Instance;
TARNVELDO_REGISTER_RULE(ScheduleBlindEC2Instance);
