#include "tarnveldo/rules/orphaned/firewall_group_orphan.hpp"

#include <exception>
#include <optional>
#include <set>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/blast_radius.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::orphaned {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.orphaned.firewall_group_orphan");
  return instance;
}

constexpr const char* kRuleId = "AWS-SG-001";

// The ids of every group that some rule (ingress or egress) of a listed group names as its peer.
std::set<std::string> referenced_group_ids(const std::vector<json>& groups) {
  std::set<std::string> ids;
  for (const auto& group : groups) {
    for (const char* direction : {"IpPermissions", "IpPermissionsEgress"}) {
      for (const auto& permission : list_field(group, direction)) {
        for (const auto& pair : list_field(permission, "UserIdGroupPairs")) {
          std::string peer = text_field(pair, "GroupId");
          if (!peer.empty()) ids.insert(std::move(peer));
        }
      }
    }
  }
  return ids;
}

// The security groups that the region's launch settings name: the latest and the default version
// of every launch template and the version each Auto Scaling group launches from
// ("SecurityGroupIds", the names under "SecurityGroups" and the groups of its network interfaces),
// and every launch configuration ("SecurityGroups", ids or names). A
// group named there is in use, whatever carries it now. When a read fails, `failure` holds the
// first error: no group can then be said to be named by none.
struct LaunchNamedGroups {
  std::set<std::string> names;
  std::exception_ptr failure;

  bool names_group(const std::string& id, const std::string& name) const {
    return names.count(id) > 0 || (!name.empty() && names.count(name) > 0);
  }
};

LaunchNamedGroups launch_named_groups(aws::Session& session, const std::string& region) {
  LaunchNamedGroups named;
  auto note_failure = [&](std::exception_ptr error) {
    if (!named.failure) named.failure = std::move(error);
  };
  auto add_texts = [&](const json& list) {
    for (const auto& entry : list) {
      if (entry.is_string() && !entry.get<std::string>().empty()) named.names.insert(entry.get<std::string>());
    }
  };
  auto add_template_data = [&](const json& data) {
    add_texts(list_field(data, "SecurityGroupIds"));
    add_texts(list_field(data, "SecurityGroups"));
    for (const auto& interface : list_field(data, "NetworkInterfaces")) add_texts(list_field(interface, "Groups"));
    return false;
  };
  auto ec2 = session.client("ec2", region);
  any_launch_template_data(*ec2, add_template_data, [&](const char* what, const std::exception& e) {
    logger()->debug("Failed to read {}: {}", what, e.what());
    note_failure(std::current_exception());
  });
  auto autoscaling = session.client("autoscaling", region);
  try {
    any_group_launch_template_data(*autoscaling, *ec2, add_template_data);
  } catch (const std::exception& e) {
    logger()->debug("Failed to read the launch templates of Auto Scaling groups: {}", e.what());
    note_failure(std::current_exception());
  }
  try {
    any_launch_configuration(*autoscaling, [&](const json& configuration) {
      add_texts(list_field(configuration, "SecurityGroups"));
      return false;
    });
  } catch (const std::exception& e) {
    logger()->debug("Failed to read launch configurations: {}", e.what());
    note_failure(std::current_exception());
  }
  return named;
}

}  // namespace

const core::RuleMetadata& OrphanedSecurityGroup::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ec2:security-group",
      .category = core::Category::ORPHANED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
              core::ApiCallDescriptor("ec2", "describe_security_groups", "fixed", 1,
                                      "Paginated; returns all SGs in the region"),
              core::ApiCallDescriptor("ec2", "describe_network_interfaces", "per_resource", 1,
                                      "1 call per non-default SG to check ENI attachment"),
              core::ApiCallDescriptor("ec2", "describe_launch_templates", "fixed", 1,
                                      "Paginated; once per region when some SG is unused, to check launch templates"),
              core::ApiCallDescriptor("ec2", "describe_launch_template_versions", "per_resource_conditional", 1,
                                      "1 call per launch template (latest and default versions)"),
              core::ApiCallDescriptor("autoscaling", "describe_auto_scaling_groups", "fixed", 1,
                                      "Paginated; once per region when some SG is unused, for the launch template "
                                      "version each group launches from"),
              core::ApiCallDescriptor("autoscaling", "describe_launch_configurations", "fixed", 1,
                                      "Paginated; once per region when some SG is unused, to check launch configurations"),
          },
  };
  return meta;
}

std::vector<core::Finding> OrphanedSecurityGroup::scan(aws::Session& session, const std::string& region,
                                                       const std::string& tenant_id,
                                                       const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto ec2 = session.client("ec2", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  // The whole listing comes first: a reference may come from any group of the region.
  std::vector<core::Finding> findings;
  std::vector<json> groups;
  paginate_listing(*ec2, "DescribeSecurityGroups", json::object(), findings, [&](const json& page) {
    for (const auto& group : list_field(page, "SecurityGroups")) groups.push_back(group);
  });
  const std::set<std::string> referenced = referenced_group_ids(groups);
  // Read when the first group that nothing carries or references is met.
  std::optional<LaunchNamedGroups> launch_named;

  for (const auto& group : groups) {
    const std::string group_name = text_field(group, "GroupName");
    // The name is the only mark of a VPC's default group.
    if (group_name == "default") continue;
    const std::string listed_id = text_field(group, "GroupId", "unknown");
    guard.run(listed_id, [&] {
      const std::string group_id = required_text(group, "GroupId");
      const OrderedJson tags = extract_tags(list_field(group, "Tags"));
      if (ctx.exempt_or_parked(tags)) return;

      // Every group that gets this far costs one lookup, referenced or not; a failed lookup
      // skips the group (the guard records it).
      const json reply = ec2->call(
          "DescribeNetworkInterfaces", {{"Filters", json::array({{{"Name", "group-id"}, {"Values", {group_id}}}})}});
      if (!list_field(reply, "NetworkInterfaces").empty()) return;
      if (referenced.count(group_id) > 0) return;
      // A group that a launch would attach is in use; when the launch settings cannot be read,
      // the group is skipped (the guard records it) rather than called unused.
      if (!launch_named) launch_named = launch_named_groups(session, region);
      if (launch_named->failure) std::rethrow_exception(launch_named->failure);
      if (launch_named->names_group(group_id, group_name)) return;

      const json resource = {{"GroupId", group_id}, {"is_referenced", false}};
      findings.push_back(build.finding({
          .resource_id = group_id,
          .tags = tags,
          .confidence = core::Confidence::HIGH,
          .blast_radius = assess_blast_radius(session, resource, region),
          .evidence =
              {
                  {"group_name", group_name},
                  {"vpc_id", text_field(group, "VpcId")},
                  {"is_attached", false},
                  {"is_referenced_by_other_sgs", false},
                  {"inbound_rules", list_field(group, "IpPermissions").size()},
                  {"outbound_rules", list_field(group, "IpPermissionsEgress").size()},
              },
          .tail = {.blast_radius_reason = "Not referenced by other security groups or attached to resources",
                   .cost_estimate_quality = "exact"},
          .monthly_waste = 0.0,
          // The cost estimator is not asked: a known zero has no adjusted figure.
          .discount = Discount::kPositiveWaste,
          .write_lookback_days = false,
      }));
    });
  }
  return guard.finish(std::move(findings));
}

core::Remediation OrphanedSecurityGroup::generate_remediation(const core::Finding& finding) const {
  const ProposalSubject subject = proposal_subject(finding.rule_id, finding);
  const std::string& id = subject.id;
  const std::string& region = subject.region;

  std::string script = short_script_banner(subject, id) + join_lines({
      "",
      "ENI_COUNT=$(aws ec2 describe-network-interfaces --filters Name=group-id,Values=" + id + " --region " + region +
          " --query 'length(NetworkInterfaces)' --output text)",
      "if [ \"$ENI_COUNT\" != \"0\" ]; then",
      "  echo \"SG " + id + " is now in use. Aborting.\"",
      "  exit 1",
      "fi",
      "",
      yes_prompt_lines("Delete security group " + id + "?"),
      "",
      "aws ec2 delete-security-group --group-id " + id + " --region " + region,
      "echo \"Deleted SG " + id + "\"",
  });
  return core::Remediation{
      .safe_to_automate = true,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = terraform_compact_removal(subject.rule, id, "aws_security_group.orphaned_" + terraform_suffix(id)),
      .duvovav = workflow_text({
          .name = "remediate-" + id,
          .notice = "Orphaned SG " + id,
          .action = "aws ec2 delete-security-group --group-id " + id + " --region " + region,
      }),
      .preconditions = {"Security group is not attached to any ENI",
                        "Security group is not referenced by other security groups"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"Recreate security group with the same inbound and outbound rules"},
      .reversible = true,
      .risk_summary = "None — security group is already unused",
  };
}

core::BlastRadiusLevel OrphanedSecurityGroup::assess_blast_radius(aws::Session&, const nlohmann::json& resource,
                                                                  const std::string&) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  auto flag = resource.find("is_referenced");
  const bool referenced = flag != resource.end() && flag->is_boolean() && flag->get<bool>();
  core::DependencyContext context;
  context.is_referenced_by_other_sgs = referenced;
  return core::BlastRadiusAssessor().assess(context);
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::OrphanedSecurityGroup;
TARNVELDO_REGISTER_RULE(OrphanedSecurityGroup);
