#include "tarnveldo/rules/idle/loggroup_idle.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/log_groups.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::idle {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.idle.loggroup_idle");
  return instance;
}

constexpr const char* kRuleId = "AWS-CWL-001";
// An age counts as idle only when strictly greater.
constexpr int kIdleDays = 30;
constexpr double kAgeScoreCapDays = 60.0;
constexpr double kBytesPerGb = 1073741824.0;

}  // namespace

std::string log_group_address(std::string_view safe_name) {
  // "/" and "-" (and anything else a Terraform name cannot hold) become "_"; leading ones go.
  std::string address = terraform_suffix(safe_name);
  const auto first_kept = address.find_first_not_of('_');
  address.erase(0, first_kept == std::string::npos ? address.size() : first_kept);
  return address;
}

const core::RuleMetadata& IdleCloudWatchLogGroup::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "logs:log-group",
      .category = core::Category::IDLE,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("logs", "describe_log_groups", "fixed", 1, "Paginated list of all log groups"),
              core::ApiCallDescriptor("logs", "describe_log_streams", "per_resource", 1,
                                      "Check last event timestamp per log group"),
              core::ApiCallDescriptor("logs", "list_tags_log_group", "per_resource_conditional", 1,
                                      "Fetch tags only for log groups identified as idle"),
          },
  };
  return meta;
}

std::vector<core::Finding> IdleCloudWatchLogGroup::scan(aws::Session& session, const std::string& region,
                                                        const std::string& tenant_id,
                                                        const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto logs = session.client("logs", region);
  const std::string account_id = caller_account_id(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  for_each_log_group(*logs, findings, [&](const json& group) {
    const std::string name = required_text(group, "logGroupName");
    guard.run(name, [&] {
      const LogGroupRecord lg = read_log_group(group);

      // The newest stream. A query that fails is no evidence of idleness: the group is skipped.
      bool has_streams = false;
      std::optional<double> last_event_age_days;
      try {
        const json reply = logs->call("DescribeLogStreams", {{"logGroupName", name},
                                                             {"orderBy", "LastEventTime"},
                                                             {"descending", true},
                                                             {"limit", 1}});
        const json& streams = list_field(reply, "logStreams");
        has_streams = !streams.empty();
        if (has_streams) {
          auto last = streams[0].find("lastEventTimestamp");
          if (last != streams[0].end() && !last->is_null()) {
            if (!last->is_number()) throw TypeError("lastEventTimestamp is not a number");
            const double millis = last->get<double>();
            if (millis != 0.0) {
              last_event_age_days =
                  age_in_days(ctx.scan_time(), core::datetime::from_unix_seconds(millis / 1000.0));
            }
          }
        }
      } catch (const std::exception& e) {
        logger()->debug("Failed to describe streams for {}: {}", name, describe_exception(e));
        throw;
      }
      const bool is_idle = !has_streams || (last_event_age_days && *last_event_age_days > kIdleDays);
      if (!is_idle) return;

      const LogGroupTags read = read_log_group_tags(*logs, name, ctx, guard, logger(), "Failed to fetch tags for");
      if (ctx.checker() && ctx.checker()->is_exempt(read.tags, ctx.scan_time())) return;

      const bool is_untagged = !has_owner_key(read.tags);
      const bool has_no_retention = lg.retention.is_null();
      std::vector<core::ConfidenceSignal> signals;
      if (!has_streams) {
        signals.push_back({"no_streams", true, 0.4, 1.0});
      } else {
        signals.push_back({"last_event_age", *last_event_age_days, 0.4,
                           std::min(*last_event_age_days / kAgeScoreCapDays, 1.0)});
      }
      if (has_no_retention) {
        signals.push_back({"no_retention", true, 0.3, 1.0});
      } else {
        signals.push_back({"has_retention", false, 0.3, 0.2});
      }
      if (read.failed) {
        signals.push_back({"tag_fetch_failed", true, 0.3, 0.5});
      } else if (is_untagged) {
        signals.push_back({"untagged", true, 0.3, 1.0});
      } else {
        signals.push_back({"tagged", false, 0.3, 0.2});
      }

      std::optional<double> monthly_waste;
      Discount discount = Discount::kAnyWaste;
      if (ctx.estimator() && lg.stored_bytes > 0) {
        monthly_waste = ctx.estimator()->estimate_monthly_waste(
            "cloudwatch_log_group", region, "storage_per_gb_month", static_cast<double>(lg.stored_bytes) / kBytesPerGb);
      } else if (lg.stored_bytes == 0) {
        monthly_waste = 0.0;
        discount = Discount::kNone;
      }

      const core::OwnershipSignal ownership = read.failed  ? core::OwnershipSignal::UNKNOWN
                                              : is_untagged ? core::OwnershipSignal::UNOWNED
                                                            : core::OwnershipSignal::OWNED;
      findings.push_back(build.finding({
          .resource_id = name,
          .tags = read.tags,
          .confidence = core::ConfidenceEngine().evaluate(signals),
          .blast_radius = core::BlastRadiusLevel::LOW,
          .evidence =
              {
                  {"has_streams", has_streams},
                  {"tag_fetch_failed", read.failed},
                  {"last_event_age_days", last_event_age_days && *last_event_age_days != 0.0
                                              ? OrderedJson(core::round_half_even(*last_event_age_days, 1))
                                              : OrderedJson(nullptr)},
                  {"retention_days", lg.retention},
                  {"stored_bytes", lg.stored_bytes},
              },
          .tail = {.lookback_days = kIdleDays,
                   .blast_radius_reason = "Log groups have no downstream resource dependencies"},
          .monthly_waste = monthly_waste,
          .discount = discount,
          .ownership = ownership,
      }));
    });
  });
  return guard.finish(std::move(findings));
}

core::Remediation IdleCloudWatchLogGroup::generate_remediation(const core::Finding& finding) const {
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& name = subject.id;
  const std::string& region = subject.region;

  const std::string delete_command = "aws logs delete-log-group --log-group-name '" + name + "' --region " + region;
  std::string script = short_script_banner(subject, name) + join_lines({
      "",
      "# Option 1: Set retention (less destructive)",
      "# aws logs put-retention-policy --log-group-name '" + name + "' --retention-in-days 1 --region " + region,
      "",
      "# Option 2: Delete log group",
      yes_prompt_lines("Delete log group " + name + "?"),
      "",
      delete_command,
      "echo \"Deleted log group " + name + "\"",
  });
  std::string workflow = workflow_text({
      .name = "remediate-loggroup",
      .notice = "Idle log group " + name,
      .action = delete_command,
  });

  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform =
          terraform_compact_removal(subject.rule, name, "aws_cloudwatch_log_group.idle_" + log_group_address(name)),
      .duvovav = std::move(workflow),
      .preconditions = {"Log group has no active log streams",
                        "No application is configured to write to this log group"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Warning: log group deletion is irreversible",
                         "Export logs to S3 before deletion if needed for compliance"},
      .reversible = false,
      .risk_summary = "Permanent log data loss if not exported before deletion",
  };
}

core::BlastRadiusLevel IdleCloudWatchLogGroup::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                   const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::idle

using tarnveldo::rules::idle::IdleCloudWatchLogGroup;
TARNVELDO_REGISTER_RULE(IdleCloudWatchLogGroup);
