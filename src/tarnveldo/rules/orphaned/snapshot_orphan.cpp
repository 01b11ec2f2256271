#include "tarnveldo/rules/orphaned/snapshot_orphan.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::orphaned {
namespace {

using nlohmann::json;
namespace dt = core::datetime;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.orphaned.snapshot_orphan");
  return instance;
}

constexpr const char* kRuleId = "AWS-SNAP-001";
constexpr double kMinAgeDays = 14.0;

core::BlastRadiusLevel references_blast_radius(bool referenced) {
  return referenced ? core::BlastRadiusLevel::HIGH : core::BlastRadiusLevel::LOW;
}

json whole_number(const json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return 0;
  if (!it->is_number()) throw TypeError("'" + std::string(key) + "' must be a number");
  return *it;
}

}  // namespace

bool volume_exists(aws::Client& ec2, const std::string& volume_id) {
  try {
    const json reply = ec2.call("DescribeVolumes", {{"VolumeIds", {volume_id}}});
    return !list_field(reply, "Volumes").empty();
  } catch (const std::exception& e) {
    if (is_absent_answer(e, {"InvalidVolume.NotFound"})) return false;
    throw;
  }
}

bool ami_references_snapshot(aws::Client& ec2, const std::string& snapshot_id) {
  try {
    const json reply = ec2.call(
        "DescribeImages",
        {{"Filters", json::array({{{"Name", "block-device-mapping.snapshot-id"}, {"Values", {snapshot_id}}}})},
         {"Owners", {"self"}}});
    return !list_field(reply, "Images").empty();
  } catch (const aws::ServiceError& e) {
    logger()->debug("Failed to check AMI references for {}: {}", snapshot_id, e.what());
    throw;
  }
}

const core::RuleMetadata& OrphanedEBSSnapshot::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ec2:snapshot",
      .category = core::Category::ORPHANED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
              core::ApiCallDescriptor("ec2", "describe_snapshots", "fixed", 1,
                                      "Paginated; filtered to self-owned snapshots"),
              core::ApiCallDescriptor("ec2", "describe_volumes", "per_resource", 1,
                                      "1 call per snapshot to check whether source volume still exists"),
              core::ApiCallDescriptor("ec2", "describe_images", "per_resource_conditional", 1,
                                      "1 call per orphaned snapshot candidate to check AMI references (blast radius)"),
          },
  };
  return meta;
}

std::vector<core::Finding> OrphanedEBSSnapshot::scan(aws::Session& session, const std::string& region,
                                                     const std::string& tenant_id,
                                                     const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto ec2 = session.client("ec2", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  paginate_listing(*ec2, "DescribeSnapshots", {{"OwnerIds", {"self"}}}, findings, [&](const json& page) {
    for (const auto& snapshot : list_field(page, "Snapshots")) {
      const std::string snapshot_id = required_text(snapshot, "SnapshotId");
      guard.run(snapshot_id, [&] {
        const std::string volume_id = text_field(snapshot, "VolumeId");
        const OrderedJson tags = extract_tags(list_field(snapshot, "Tags"));
        if (ctx.exempt_or_parked(tags)) return;

        // Any answer but "gone" throws: a snapshot whose volume cannot be checked is skipped.
        if (volume_exists(*ec2, volume_id)) return;

        const dt::TimePoint started = required_time(snapshot, "StartTime");
        const double age_days = age_in_days(ctx.scan_time(), started);
        if (age_days < kMinAgeDays) return;

        const std::string description = text_field(snapshot, "Description");
        const bool has_description = !description.empty();
        const std::vector<core::ConfidenceSignal> signals{
            {.name = "volume_deleted", .value = true, .weight = 0.5, .score = 1.0},
            {.name = "age_days", .value = age_days, .weight = 0.3, .score = std::min(age_days / 30.0, 1.0)},
            {.name = "has_description", .value = has_description, .weight = 0.2, .score = has_description ? 0.0 : 1.0},
        };

        // Whether an image maps the snapshot decides what the finding says and proposes: a failed
        // lookup throws, and the snapshot is skipped rather than reported as unreferenced.
        const bool referenced = ami_references_snapshot(*ec2, snapshot_id);
        const core::BlastRadiusLevel blast = references_blast_radius(referenced);

        // A snapshot that an image maps goes with the image: the image's finding carries its
        // storage, so the scan counts it once.
        const json size_gb = whole_number(snapshot, "VolumeSize");
        std::optional<double> monthly_waste;
        if (!referenced) {
          monthly_waste = size_gb.get<double>() * ebs_snapshot_price_per_gb(logger(), region, ctx.notices());
        }

        findings.push_back(build.finding({
            .resource_id = snapshot_id,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = blast,
            .evidence =
                {
                    {"snapshot_id", snapshot_id},
                    {"source_volume_id", volume_id},
                    {"volume_deleted", true},
                    {"size_gb", size_gb},
                    {"age_days", core::round_half_even(age_days, 1)},
                    {"start_time", dt::isoformat(started)},
                    {"description", description},
                },
            .tail = {.lookback_days = 30,
                     .blast_radius_reason = blast == core::BlastRadiusLevel::HIGH
                                                ? "Snapshot referenced by AMI(s)"
                                                : "Source volume deleted and no AMI references"},
            .monthly_waste = monthly_waste,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation OrphanedEBSSnapshot::generate_remediation(const core::Finding& finding) const {
  // AWS refuses to delete a snapshot that an image maps; the image's own proposal (AWS-AMI-001)
  // deregisters the image and deletes its snapshots. Nothing is proposed here but that.
  if (finding.blast_radius == core::BlastRadiusLevel::HIGH) {
    return core::Remediation{
        .safe_to_automate = false,
        .requires_approval = false,
        .estimated_effort_minutes = 0,
        .reversible = true,
        .risk_summary = "Snapshot referenced by AMI(s): it is deleted with the image by the image's remediation "
                        "(AWS-AMI-001), not on its own",
    };
  }
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& id = subject.id;
  const std::string& region = subject.region;

  std::string script =
      script_opening({finding_account_lines(subject), "# Confidence: " + finding.confidence.value(), "#"});
  script += join_lines({
      "",
      "SNAPSHOT_ID=\"" + id + "\"",
      "REGION=\"" + region + "\"",
      "",
      approval_gate_lines({"About to DELETE snapshot $SNAPSHOT_ID in $REGION"}),
      "",
      "aws ec2 delete-snapshot --snapshot-id $SNAPSHOT_ID --region $REGION",
      "echo \"Deleted snapshot $SNAPSHOT_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = terraform_removal(subject.rule, id, "aws_ebs_snapshot.orphaned_" + terraform_suffix(id)),
      .duvovav = workflow_text({
          .name = "remediate-" + id,
          .manual_trigger = true,
          .channel = "slack",
          .message = {"Orphaned EBS snapshot " + id + " in " + region,
                      "Source volume deleted. Monthly waste: $" + subject.waste},
          .approvers = "resource-owner",
          .action = "aws ec2 delete-snapshot --snapshot-id " + id + " --region " + region,
      }),
      .preconditions = {"Snapshot is not referenced by any AMI", "No pending volume restores from this snapshot"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Warning: snapshot deletion is irreversible", "No recovery path exists after deletion"},
      .reversible = false,
      .risk_summary = "Permanent data loss — snapshot cannot be recovered",
  };
}

core::BlastRadiusLevel OrphanedEBSSnapshot::assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                                                const std::string& region) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  // Asked on its own, a failed image lookup counts as no reference.
  auto ec2 = session.client("ec2", region);
  try {
    return references_blast_radius(ami_references_snapshot(*ec2, text_field(resource, "SnapshotId")));
  } catch (const aws::ServiceError&) {
    return core::BlastRadiusLevel::LOW;
  }
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::OrphanedEBSSnapshot;
TARNVELDO_REGISTER_RULE(OrphanedEBSSnapshot);
