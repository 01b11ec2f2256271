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
constexpr const char* kReferencedReason = "AMI referenced by launch templates";
constexpr const char* kUnusedReason = "No active instances or launch templates use this AMI";
constexpr const char* kUncheckedReason =
    "No active instances use this AMI; its launch-template references could not be read";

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
  // Set when a version of a template that can launch names the image; the walk then stops.
  struct Found {};
  try {
    ec2.paginate("DescribeLaunchTemplates", json::object(), [&](const json& page) {
      for (const auto& tmpl : list_field(page, "LaunchTemplates")) {
        const std::string template_id = required_text(tmpl, "LaunchTemplateId");
        json versions;
        try {
          // The default version is what a launch without a version number uses (RunInstances,
          // Auto Scaling); the latest is what a launch asking for "$Latest" uses.
          versions = ec2.call("DescribeLaunchTemplateVersions",
                              {{"LaunchTemplateId", template_id}, {"Versions", {"$Latest", "$Default"}}});
        } catch (const aws::ServiceError& e) {
          if (on_failure) on_failure("launch template versions", e);
          continue;
        }
        for (const auto& version : list_field(versions, "LaunchTemplateVersions")) {
          auto data = version.find("LaunchTemplateData");
          if (data == version.end() || !data->is_object()) continue;
          auto image = data->find("ImageId");
          if (image != data->end() && image->is_string() && image->get<std::string>() == ami_id) throw Found{};
        }
      }
    });
  } catch (const Found&) {
    return true;
  } catch (const aws::ServiceError& e) {
    logger()->debug("Failed to check launch templates for AMI {}: {}", ami_id, e.what());
    if (on_failure) on_failure("launch templates", e);
  }
  return false;
}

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

        // The launch templates only set the blast radius. When some cannot be read and none of
        // the rest names the image, it is not said to be unused by templates: MEDIUM, and the
        // reason says what is unknown.
        auto blast_ec2 = session.client("ec2", region);
        bool templates_unread = false;
        const bool referenced =
            launch_template_references_ami(*blast_ec2, ami_id, [&](const char* what, const std::exception& e) {
              templates_unread = true;
              guard.fallback(ami_id, what, e);
            });
        const core::BlastRadiusLevel blast = referenced         ? core::BlastRadiusLevel::HIGH
                                             : templates_unread ? core::BlastRadiusLevel::MEDIUM
                                                                : core::BlastRadiusLevel::LOW;
        const char* blast_reason = referenced ? kReferencedReason : templates_unread ? kUncheckedReason : kUnusedReason;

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
  const std::string ami_id = text_field(resource, "ImageId");
  auto ec2 = session.client("ec2", region);
  return launch_template_references_ami(*ec2, ami_id) ? core::BlastRadiusLevel::HIGH : core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::OrphanedAMI;
TARNVELDO_REGISTER_RULE(OrphanedAMI);
