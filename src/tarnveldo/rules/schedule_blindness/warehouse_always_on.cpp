#include "tarnveldo/rules/schedule_blindness/warehouse_always_on.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/idle/warehouse_idle.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::schedule_blindness {
namespace {

using nlohmann::json;
namespace dt = core::datetime;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.schedule_blindness.warehouse_always_on");
  return instance;
}

constexpr const char* kRuleId = "AWS-RS-001";
constexpr double kHoursPerMonth = 730.0;
// The share of the month's hours that a pause schedule saves.
constexpr double kPausableFraction = 0.5;

// A time of a scheduled action: an AWS timestamp, or the date-time of an "at(...)" expression
// (UTC). Text that reads as neither is a ValueError: when the action runs is unknown.
dt::TimePoint action_time(const std::string& text, const std::string& cluster_id) {
  if (auto when = dt::parse_timestamp(text)) return *when;
  throw ValueError("unreadable time '" + text + "' in a scheduled action of " + cluster_id);
}

// Whether a scheduled action will still run after `now`: not when its end time has passed, nor
// when it is a one-time "at(...)" schedule whose moment has passed. A recurring schedule without
// an end time, or ending later, runs again.
bool runs_again(const json& action, dt::TimePoint now, const std::string& cluster_id) {
  if (auto end = action.find("EndTime"); end != action.end() && !end->is_null()) {
    if (action_time(text_field(action, "EndTime"), cluster_id) <= now) return false;
  }
  const std::string schedule = text_field(action, "Schedule");
  if (schedule.starts_with("at(") && schedule.ends_with(")")) {
    return action_time(schedule.substr(3, schedule.size() - 4), cluster_id) > now;
  }
  return true;
}

// Whether the cluster has an enabled scheduled pause action that will still run after `now`.
// Only a pause stops the cluster: a schedule that only resumes it (nothing ever pauses it) leaves
// it running around the clock. A DISABLED action runs nothing, so it is no schedule; an action
// without a state counts (actions are created enabled). An action past its end time, or a
// one-time pause already run, never pauses the cluster again. Only the first page of the answer
// is read. A lookup that fails is logged at debug level and thrown, as is an action time that
// cannot be read: the schedule is unknown, so the cluster is skipped rather than reported as
// unscheduled.
bool has_pause_schedule(aws::Client& redshift, const std::string& cluster_id, dt::TimePoint now) {
  try {
    const json answer = redshift.call(
        "DescribeScheduledActions",
        {{"TargetActionType", "PauseCluster"},
         {"Filters", json::array({{{"Name", "cluster-identifier"}, {"Values", json::array({cluster_id})}}})}});
    for (const json& action : list_field(answer, "ScheduledActions")) {
      if (text_field(action, "State", "ACTIVE") == "ACTIVE" && runs_again(action, now, cluster_id)) return true;
    }
  } catch (const std::exception& e) {
    logger()->debug("Failed to check scheduled actions (PauseCluster) for {}: {}", cluster_id, describe_exception(e));
    throw;
  }
  return false;
}

std::optional<core::Finding> evaluate_cluster(const json& cluster, const std::string& cluster_id,
                                              aws::Client& redshift, const FindingBuilder& build,
                                              const ScanContext& ctx) {
  const std::string status = text_field(cluster, "ClusterStatus");
  if (status != "available") return std::nullopt;
  const OrderedJson tags = extract_tags(list_field(cluster, "Tags"));
  if (ctx.exempt_or_parked(tags)) return std::nullopt;
  if (has_pause_schedule(redshift, cluster_id, ctx.scan_time())) return std::nullopt;

  const std::string node_type = text_field(cluster, "NodeType", "unknown");
  auto nodes_it = cluster.find("NumberOfNodes");
  const json nodes = nodes_it == cluster.end() || nodes_it->is_null() ? json(1) : *nodes_it;
  if (!nodes.is_number()) throw TypeError("NumberOfNodes is not a number");
  const double node_count = nodes.get<double>();
  const std::optional<std::string> created = evidence_time(cluster, "ClusterCreateTime");

  const double monthly_waste = core::round_half_even(
      node_count * idle::get_redshift_hourly_price(node_type) * kHoursPerMonth * kPausableFraction, 2);
  const core::OwnershipSignal ownership = determine_ownership(tags);
  const std::vector<core::ConfidenceSignal> signals{
      {.name = "no_schedule", .value = true, .weight = 0.5, .score = 1.0},
      // One or two nodes score lower, not higher.
      {.name = "node_count", .value = nodes, .weight = 0.3, .score = node_count > 2 ? 1.0 : 0.6},
      {.name = "ownership",
       .value = ownership == core::OwnershipSignal::UNOWNED,
       .weight = 0.2,
       .score = ownership == core::OwnershipSignal::OWNED ? 0.5 : 1.0},
  };

  return build.finding({
      .resource_id = cluster_id,
      .tags = tags,
      .confidence = core::ConfidenceEngine().evaluate(signals),
      .blast_radius = core::BlastRadiusLevel::MEDIUM,
      .evidence =
          {
              {"cluster_identifier", cluster_id},
              {"node_type", node_type},
              {"number_of_nodes", nodes},
              {"cluster_status", status},
              {"has_scheduled_pause", false},
              {"cluster_create_time", created ? OrderedJson(*created) : OrderedJson(nullptr)},
          },
      .tail = {.blast_radius_reason =
                   "Pausing a Redshift cluster stops all queries. Schedule during known idle windows only."},
      // No time window is observed; the key closes the evidence.
      .extra_evidence = {{"lookback_days", 0}},
      .monthly_waste = monthly_waste,
      .discount = Discount::kNone,
      .ownership = ownership,
      .attach_remediation = true,
      .note_expired_exemption = false,
      .write_lookback_days = false,
  });
}

}  // namespace

const core::RuleMetadata& ScheduleBlindRedshiftCluster::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "redshift:cluster",
      .category = core::Category::SCHEDULE_BLINDNESS,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.get(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("redshift", "describe_clusters", "fixed", 1,
                                      "Paginated list of Redshift clusters"),
              core::ApiCallDescriptor("redshift", "describe_scheduled_actions", "per_resource", 1,
                                      "One call per available cluster (PauseCluster action type)"),
          },
  };
  return meta;
}

std::vector<core::Finding> ScheduleBlindRedshiftCluster::scan(aws::Session& session, const std::string& region,
                                                              const std::string& tenant_id,
                                                              const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto redshift = session.client("redshift", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  paginate_listing(*redshift, "DescribeClusters", json::object(), findings, [&](const json& page) {
    for (const auto& cluster : list_field(page, "Clusters")) {
      const std::string cluster_id = required_text(cluster, "ClusterIdentifier");
      guard.run(cluster_id, [&] {
        if (auto finding = evaluate_cluster(cluster, cluster_id, *redshift, build, ctx)) {
          findings.push_back(std::move(*finding));
        }
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation ScheduleBlindRedshiftCluster::generate_remediation(const core::Finding&) const {
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Identify idle periods (nights, weekends)",
                        "Verify no scheduled queries run during proposed pause windows",
                        "Check for Redshift Serverless as alternative"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Remove the scheduled action to revert to 24/7 availability"},
      .reversible = true,
      .risk_summary = "Pausing Redshift stops all queries. Only pause during confirmed idle windows.",
  };
}

core::BlastRadiusLevel ScheduleBlindRedshiftCluster::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                         const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::schedule_blindness

using tarnveldo::rules::schedule_blindness::ScheduleBlindRedshiftCluster;
TARNVELDO_REGISTER_RULE(ScheduleBlindRedshiftCluster);
