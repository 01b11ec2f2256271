#include "tarnveldo/rules/orphaned/orphan_images.hpp"

#include <algorithm>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::orphaned {
namespace {

using nlohmann::json;
namespace dt = core::datetime;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.orphaned.orphan_images");
  return instance;
}

constexpr const char* kRuleId = "AWS-AMI-001";
constexpr double kMinAgeDays = 30.0;
constexpr long long kLookbackDays = 90;
constexpr const char* kUnusedReason = "No active instances or launch templates use this AMI";

// The snapshot-backed mappings of an image: those whose "Ebs" holds a "SnapshotId".
template <class Visit>
void for_each_snapshot_mapping(const json& image, Visit&& visit) {
  for (const auto& mapping : list_field(image, "BlockDeviceMappings")) {
    auto ebs = mapping.find("Ebs");
    if (ebs == mapping.end() || !ebs->is_object() || !ebs->contains("SnapshotId")) continue;
    visit(*ebs);
  }
}

// The creation time of an image, or nothing when it carries no creation date.
std::optional<dt::TimePoint> creation_time(const json& image) {
  const std::string text = text_field(image, "CreationDate");
  if (text.empty()) return std::nullopt;
  auto parsed = dt::parse_iso8601(text);
  if (!parsed) throw ValueError("Invalid isoformat string: '" + text + "'");
  return parsed->utc();
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

}  // namespace

std::vector<std::string> get_snapshot_ids(const json& image) {
  std::vector<std::string> ids;
  for_each_snapshot_mapping(image, [&](const json& ebs) { ids.push_back(required_text(ebs, "SnapshotId")); });
  return ids;
}

double get_snapshot_total_size(const json& image) {
  double total = 0.0;
  for_each_snapshot_mapping(image, [&](const json& ebs) {
    auto size = ebs.find("VolumeSize");
    if (size != ebs.end() && size->is_number()) total += size->get<double>();
  });
  return total;
}

long long instances_using_ami(aws::Client& ec2, const std::string& ami_id) {
  long long count = 0;
  try {
    ec2.paginate("DescribeInstances", {{"Filters", json::array({{{"Name", "image-id"}, {"Values", {ami_id}}}})}},
                 [&](const json& page) {
                   for (const auto& reservation : list_field(page, "Reservations")) {
                     count += static_cast<long long>(list_field(reservation, "Instances").size());
                   }
                 });
  } catch (const aws::ServiceError& e) {
    logger()->debug("Failed to check instances for AMI {}: {}", ami_id, e.what());
    throw;
  }
  return count;
}

bool launch_template_references_ami(aws::Client& ec2, const std::string& ami_id, const LookupFailure& on_failure) {
  return any_launch_template_data(
      ec2, [&](const json& data) { return text_field(data, "ImageId") == ami_id; },
      [&](const char* what, const std::exception& e) {
        if (std::string_view(what) == "launch templates") {
          logger()->debug("Failed to check launch templates for AMI {}: {}", ami_id, e.what());
        }
        if (on_failure) on_failure(what, e);
      });
}

bool auto_scaling_group_references_ami(aws::Client& autoscaling, aws::Client& ec2, const std::string& ami_id) {
  try {
    return any_group_launch_template_data(autoscaling, ec2,
                                          [&](const json& data) { return text_field(data, "ImageId") == ami_id; });
  } catch (const std::exception& e) {
    logger()->debug("Failed to check Auto Scaling groups for AMI {}: {}", ami_id, e.what());
    throw;
  }
}

bool launch_configuration_references_ami(aws::Client& autoscaling, const std::string& ami_id) {
  try {
    return any_launch_configuration(autoscaling,
                                    [&](const json& configuration) { return text_field(configuration, "ImageId") == ami_id; });
  } catch (const std::exception& e) {
    logger()->debug("Failed to check launch configurations for AMI {}: {}", ami_id, e.what());
    throw;
  }
}

namespace {

// What names an image for a launch ("launch templates", "launch configurations"), and which of
// those reads failed ("launch-template", "Auto Scaling group", "launch-configuration").
struct LaunchUse {
  std::vector<std::string> users;
  std::vector<std::string> unread;
};

// Reads every launcher of the region for one image; each failed read is recorded on `guard` as
// a fallback of the image.
LaunchUse launch_use(aws::Session& session, const std::string& region, const std::string& ami_id,
                     ResourceGuard& guard) {
  LaunchUse use;
  auto unread = [&](const std::string& kind, const char* what, const std::exception& e) {
    if (std::find(use.unread.begin(), use.unread.end(), kind) == use.unread.end()) use.unread.push_back(kind);
    guard.fallback(ami_id, what, e);
  };
  auto ec2 = session.client("ec2", region);
  bool templates = launch_template_references_ami(
      *ec2, ami_id, [&](const char* what, const std::exception& e) { unread("launch-template", what, e); });
  auto autoscaling = session.client("autoscaling", region);
  if (!templates) {
    // A group may launch from a version that is neither the default nor the latest.
    try {
      templates = auto_scaling_group_references_ami(*autoscaling, *ec2, ami_id);
    } catch (const aws::ServiceError& e) {
      unread("Auto Scaling group", "Auto Scaling groups", e);
    }
  }
  if (templates) use.users.emplace_back("launch templates");
  try {
    if (launch_configuration_references_ami(*autoscaling, ami_id)) use.users.emplace_back("launch configurations");
  } catch (const aws::ServiceError& e) {
    unread("launch-configuration", "launch configurations", e);
  }
  return use;
}

}  // namespace

const core::RuleMetadata& OrphanedAMI::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ec2:image",
      .category = core::Category::ORPHANED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
              core::ApiCallDescriptor("ec2", "describe_images", "fixed", 1, "Filtered to self-owned AMIs"),
              core::ApiCallDescriptor("ec2", "describe_instances", "per_resource", 1,
                                      "1 paginated call per AMI older than 30 days to count using instances"),
              core::ApiCallDescriptor(
                  "ec2", "describe_launch_templates", "per_resource", 1,
                  "1 paginated call per AMI candidate to check launch template references (blast radius)"),
              core::ApiCallDescriptor("ec2", "describe_launch_template_versions", "per_resource_conditional", 1,
                                      "1 call per launch template when checking AMI reference"),
              core::ApiCallDescriptor(
                  "autoscaling", "describe_auto_scaling_groups", "per_resource", 1,
                  "1 paginated call per AMI candidate to check the launch template versions Auto Scaling groups use"),
              core::ApiCallDescriptor(
                  "autoscaling", "describe_launch_configurations", "per_resource", 1,
                  "1 paginated call per AMI candidate to check launch configuration references (blast radius)"),
          },
  };
  return meta;
}

std::vector<core::Finding> OrphanedAMI::scan(aws::Session& session, const std::string& region,
                                             const std::string& tenant_id, const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto ec2 = session.client("ec2", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  paginate_listing(*ec2, "DescribeImages", {{"Owners", {"self"}}}, findings, [&](const json& page) {
    for (const auto& image : list_field(page, "Images")) {
      const std::string ami_id = required_text(image, "ImageId");
      guard.run(ami_id, [&] {
        const OrderedJson tags = extract_tags(list_field(image, "Tags"));
        if (ctx.exempt_or_parked(tags)) return;

        const std::optional<dt::TimePoint> created = creation_time(image);
        const double age_days = age_in_days(ctx.scan_time(), created.value_or(ctx.scan_time()));
        if (age_days < kMinAgeDays) return;

        // A failed lookup throws: an image whose use cannot be checked is never reported.
        if (instances_using_ami(*ec2, ami_id) > 0) return;

        const std::vector<std::string> snapshot_ids = get_snapshot_ids(image);
        const auto n = static_cast<long long>(snapshot_ids.size());
        const std::vector<core::ConfidenceSignal> signals{
            {.name = "no_instances", .value = true, .weight = 0.5, .score = 1.0},
            {.name = "age_days", .value = age_days, .weight = 0.3, .score = std::min(age_days / 90.0, 1.0)},
            {.name = "snapshot_count",
             .value = n,
             .weight = 0.2,
             .score = std::min(static_cast<double>(n) / 3.0, 1.0)},
        };

        // What could still launch the image sets the blast radius. When a read fails and none of
        // the rest names the image, it is not said to be unused: MEDIUM, and the reason says what
        // is unknown.
        const LaunchUse use = launch_use(session, region, ami_id, guard);
        const core::BlastRadiusLevel blast = !use.users.empty()   ? core::BlastRadiusLevel::HIGH
                                             : !use.unread.empty() ? core::BlastRadiusLevel::MEDIUM
                                                                   : core::BlastRadiusLevel::LOW;
        const std::string blast_reason = !use.users.empty()    ? "AMI referenced by " + listed(use.users)
                                         : !use.unread.empty() ? "No active instances use this AMI; its " +
                                                                     listed(use.unread) + " references could not be read"
                                                               : std::string(kUnusedReason);

        const double total_gb = get_snapshot_total_size(image);
        const double monthly_waste = total_gb * ebs_snapshot_price_per_gb(logger(), region, ctx.notices());

        json ids = json::array();
        for (const auto& id : snapshot_ids) ids.push_back(id);
        findings.push_back(build.finding({
            .resource_id = ami_id,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = blast,
            .evidence =
                {
                    {"ami_id", ami_id},
                    {"name", text_field(image, "Name")},
                    {"creation_date", text_field(image, "CreationDate")},
                    {"age_days", core::round_half_even(age_days, 1)},
                    {"instance_count", 0},
                    {"snapshot_count", n},
                    {"total_snapshot_gb", total_gb},
                    {"snapshot_ids", ids},
                },
            .tail = {.lookback_days = kLookbackDays,
                     .blast_radius_reason = blast_reason},
            .monthly_waste = monthly_waste,
            .note_expired_exemption = false,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation OrphanedAMI::generate_remediation(const core::Finding& finding) const {
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& id = subject.id;
  const std::string& region = subject.region;

  std::vector<std::string> snapshot_ids;
  if (auto it = finding.evidence.find("snapshot_ids"); it != finding.evidence.end()) {
    if (!it->is_array()) throw TypeError("'snapshot_ids' must be a list, not " + std::string(it->type_name()));
    for (const auto& snapshot : *it) {
      if (!snapshot.is_string()) throw TypeError("snapshot ids must be text");
      snapshot_ids.push_back(remediation::sanitize_shell_arg(snapshot.get<std::string>()));
    }
  }
  std::string deletions;
  for (const auto& snapshot : snapshot_ids) {
    if (!deletions.empty()) deletions += '\n';
    deletions.append("aws ec2 delete-snapshot --snapshot-id ").append(snapshot).append(" --region $REGION");
  }
  std::string workflow_count = "0";
  if (auto it = finding.evidence.find("snapshot_count"); it != finding.evidence.end()) {
    workflow_count = plain_text(*it);
  }

  std::string script = script_banner(subject);
  script += join_lines({
      "",
      "AMI_ID=\"" + id + "\"",
      "REGION=\"" + region + "\"",
      "",
      approval_gate_lines({"About to DEREGISTER AMI $AMI_ID and delete " + std::to_string(snapshot_ids.size()) +
                           " backing snapshots"}),
      "",
      "aws ec2 deregister-image --image-id $AMI_ID --region $REGION",
      "echo \"Deregistered AMI $AMI_ID\"",
      "",
      "# Delete backing snapshots",
      deletions,
      "echo \"Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = terraform_removal(subject.rule, id, "aws_ami.orphaned_" + terraform_suffix(id)),
      .duvovav = workflow_text({
          .name = "remediate-" + id,
          .manual_trigger = true,
          .channel = "slack",
          .message = {"Orphaned AMI " + id + " in " + region, workflow_count + " backing snapshots",
                      "Monthly waste: $" + subject.waste},
          .approvers = "resource-owner",
          .action = "aws ec2 deregister-image --image-id " + id + " --region " + region,
      }),
      .preconditions = {"AMI is not referenced by any launch template or ASG", "No instances currently using this AMI"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Warning: AMI deregistration is irreversible",
                         "Re-create AMI from a running instance if source still exists"},
      .reversible = false,
      .risk_summary = "Cannot launch instances from this AMI after deregistration",
  };
}

core::BlastRadiusLevel OrphanedAMI::assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                                        const std::string& region) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  // Asked on its own, a launcher that cannot be read counts as naming nothing.
  const std::string ami_id = text_field(resource, "ImageId");
  auto ec2 = session.client("ec2", region);
  if (launch_template_references_ami(*ec2, ami_id)) return core::BlastRadiusLevel::HIGH;
  auto autoscaling = session.client("autoscaling", region);
  auto names_image = [](const auto& referenced) {
    try {
      return referenced();
    } catch (const aws::ServiceError&) {
      return false;
    }
  };
  const bool referenced =
      names_image([&] { return auto_scaling_group_references_ami(*autoscaling, *ec2, ami_id); }) ||
      names_image([&] { return launch_configuration_references_ami(*autoscaling, ami_id); });
  return referenced ? core::BlastRadiusLevel::HIGH : core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::OrphanedAMI;
TARNVELDO_REGISTER_RULE(OrphanedAMI);
