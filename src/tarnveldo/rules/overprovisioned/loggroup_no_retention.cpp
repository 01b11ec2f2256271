#include "tarnveldo/rules/overprovisioned/loggroup_no_retention.hpp"

#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/log_groups.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::overprovisioned {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.overprovisioned.loggroup_no_retention");
  return instance;
}

constexpr const char* kRuleId = "AWS-CWL-002";
constexpr double kStoragePricePerGb = 0.03;
constexpr double kBytesPerGb = 1073741824.0;

}  // namespace

const core::RuleMetadata& NoRetentionLogGroup::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "logs:log-group",
      .category = core::Category::OVERPROVISIONED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("logs", "describe_log_groups", "fixed", 1, "Paginated list of all log groups"),
              core::ApiCallDescriptor("logs", "list_tags_log_group", "per_resource", 1,
                                      "Tag fetch per log group (best-effort)"),
          },
  };
  return meta;
}

std::vector<core::Finding> NoRetentionLogGroup::scan(aws::Session& session, const std::string& region,
                                                     const std::string& tenant_id,
                                                     const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto logs = session.client("logs", region);
  const std::string account_id = caller_account_id(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  for_each_log_group(*logs, findings, [&](const json& group) {
    const std::string name = text_field(group, "logGroupName");
    guard.run(name, [&] {
      const LogGroupRecord lg = read_log_group(group);
      if (!lg.retention.is_null()) return;
      if (lg.stored_bytes == 0) return;

      const LogGroupTags read = read_log_group_tags(*logs, name, ctx, guard, logger(), "");
      if (ctx.checker() && ctx.checker()->is_exempt(read.tags, ctx.scan_time())) return;

      const double stored_gb = static_cast<double>(lg.stored_bytes) / kBytesPerGb;
      const std::vector<core::ConfidenceSignal> signals{
          {"no_retention", true, 0.5, 1.0},
          {"stored_bytes", stored_gb, 0.5, stored_gb > 1.0 ? 1.0 : 0.6},
      };
      findings.push_back(build.finding({
          .resource_id = name,
          .tags = read.tags,
          .confidence = core::ConfidenceEngine().evaluate(signals),
          .blast_radius = core::BlastRadiusLevel::LOW,
          .evidence =
              {
                  {"log_group_name", name},
                  {"retention_days", nullptr},
                  {"stored_bytes", lg.stored_bytes},
                  {"stored_gb", core::round_half_even(stored_gb, 2)},
              },
          .tail = {.lookback_days = 0,
                   .blast_radius_reason = "Setting retention deletes logs older than the period. Policy itself is "
                                          "removable, but deleted logs are unrecoverable."},
          .monthly_waste = core::round_half_even(stored_gb * kStoragePricePerGb, 2),
          .discount = Discount::kNone,
          .ownership = has_owner_key(read.tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED,
          .note_expired_exemption = false,
      }));
    });
  });
  return guard.finish(std::move(findings));
}

core::Remediation NoRetentionLogGroup::generate_remediation(const core::Finding& finding) const {
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& name = subject.id;
  const std::string& region = subject.region;

  const std::string put_retention =
      "aws logs put-retention-policy --log-group-name " + name + " --retention-in-days 90 --region " + region;
  std::string script = script_opening({short_title_line(subject.rule, "Set retention on " + name)}) + join_lines({
      "",
      "# Check current retention",
      "CURRENT=$(aws logs describe-log-groups --log-group-name-prefix " + name + " --region " + region +
          " --query 'logGroups[0].retentionInDays' --output text)",
      "if [ \"$CURRENT\" != \"None\" ] && [ \"$CURRENT\" != \"null\" ]; then",
      "  echo \"Log group " + name + " already has retention: $CURRENT days. Aborting.\"",
      "  exit 0",
      "fi",
      "",
      put_retention,
      "echo \"Retention set to 90 days on " + name + "\"",
  });
  std::string workflow = workflow_text({
      .name = "set-retention-" + name,
      .notice = "Log group " + name + " has no retention policy — storage growing indefinitely",
      .action_lines = {{put_retention}},
  });

  std::string rollback;
  rollback.append("aws logs delete-retention-policy --log-group-name ").append(name).append(" --region ").append(region);

  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = terraform_change_note(subject.rule, name, {"# Set retention policy on log group"},
                                         "aws_cloudwatch_log_group", "retention_in_days = 90"),
      .duvovav = std::move(workflow),
      .preconditions = {"Verify retention period meets compliance/audit requirements",
                        "Check if logs are shipped to a separate archive (e.g., S3, SIEM)",
                        "Confirm with security team if log group is in compliance scope"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {std::move(rollback), "Note: Restores infinite retention but does NOT recover deleted logs"},
      .reversible = false,
      .risk_summary =
          "Setting retention deletes logs older than the period. This is irreversible. Verify compliance "
          "requirements before applying.",
  };
}

core::BlastRadiusLevel NoRetentionLogGroup::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                               const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::overprovisioned

using tarnveldo::rules::overprovisioned::NoRetentionLogGroup;
TARNVELDO_REGISTER_RULE(NoRetentionLogGroup);
