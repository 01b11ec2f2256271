#include "tarnveldo/rules/orphaned/volume_orphan.hpp"

#include <algorithm>
#include <functional>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/blast_radius.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/pricing/decay.hpp"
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
  static const log::Logger instance = log::get("tarnveldo.rules.orphaned.volume_orphan");
  return instance;
}

constexpr const char* kRuleId = "AWS-EBS-001";

// The blast radius from the volume's own snapshots. The snapshot lookup only sets the context:
// when it fails, the debug line is written, `on_failure` hears of it and the context stays
// without snapshots.
core::BlastRadiusLevel volume_blast_radius(aws::Session& session, const json& volume, const std::string& region,
                                           const std::function<void(const std::exception&)>& on_failure) {
  const std::string volume_id = text_field(volume, "VolumeId");
  auto ec2 = session.client("ec2", region);
  core::DependencyContext context;
  try {
    const json reply = ec2->call("DescribeSnapshots",
                                 {{"Filters", json::array({{{"Name", "volume-id"}, {"Values", {volume_id}}}})},
                                  {"OwnerIds", {"self"}}});
    const json& snapshots = list_field(reply, "Snapshots");
    if (!snapshots.empty()) {
      context.has_snapshots = true;
      context.snapshot_count = static_cast<int>(snapshots.size());
    }
  } catch (const std::exception& e) {
    logger()->debug("Failed to check snapshots for {}: {}", volume_id, describe_exception(e));
    if (on_failure) on_failure(e);
  }
  return core::BlastRadiusAssessor().assess(context);
}

long long size_of(const json& volume) {
  auto it = volume.find("Size");
  if (it == volume.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw TypeError("'Size' must be a whole number");
  return it->get<long long>();
}

}  // namespace

const core::RuleMetadata& OrphanedEBSVolume::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ec2:volume",
      .category = core::Category::ORPHANED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
              core::ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1, "Paginated; filtered to available volumes"),
              core::ApiCallDescriptor("ec2", "describe_snapshots", "per_resource", 1,
                                      "1 call per available volume to check for backing snapshots (blast radius)"),
          },
  };
  return meta;
}

std::vector<core::Finding> OrphanedEBSVolume::scan(aws::Session& session, const std::string& region,
                                                   const std::string& tenant_id,
                                                   const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto ec2 = session.client("ec2", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  const json request = {{"Filters", json::array({{{"Name", "status"}, {"Values", {"available"}}}})}};
  paginate_listing(*ec2, "DescribeVolumes", request, findings, [&](const json& page) {
    for (const auto& volume : list_field(page, "Volumes")) {
      const std::string volume_id = required_text(volume, "VolumeId");
      guard.run(volume_id, [&] {
        const OrderedJson tags = extract_tags(list_field(volume, "Tags"));
        if (const auto* checker = ctx.checker()) {
          if (checker->is_exempt(tags, ctx.scan_time())) {
            logger()->debug("Skipping exempt volume {}", volume_id);
            return;
          }
          if (checker->is_parked(tags)) {
            logger()->debug("Skipping parked volume {}", volume_id);
            return;
          }
        }

        const dt::TimePoint created = required_time(volume, "CreateTime");
        const double age_days = age_in_days(ctx.scan_time(), created);
        const std::vector<core::ConfidenceSignal> signals{
            {.name = "unattached_duration_days",
             .value = age_days,
             .weight = 1.0,
             .score = std::min(age_days / 14.0, 1.0)},
        };
        const core::BlastRadiusLevel blast = volume_blast_radius(
            session, volume, region, [&](const std::exception& e) { guard.fallback(volume_id, "snapshots", e); });

        const std::string volume_type = text_field(volume, "VolumeType", "gp2");
        const long long size_gb = size_of(volume);
        std::optional<double> monthly;
        std::optional<double> cumulative;
        if (const auto* estimator = ctx.estimator()) {
          monthly = estimator->estimate_monthly_waste("ec2_volume", region, volume_type, static_cast<double>(size_gb));
          if (monthly) {
            cumulative = pricing::CostDecayCurveCalculator().calculate_cumulative_waste(*monthly, created,
                                                                                        ctx.scan_time());
          }
        }

        findings.push_back(build.finding({
            .resource_id = volume_id,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = blast,
            .evidence =
                {
                    {"volume_type", volume_type},
                    {"size_gb", size_gb},
                    {"status", "available"},
                    {"create_time", dt::isoformat(created)},
                    {"days_unattached", core::round_half_even(age_days, 1)},
                },
            .tail = {.lookback_days = 14,
                     .blast_radius_reason = blast == core::BlastRadiusLevel::HIGH
                                                ? "Has dependent snapshots that may be affected by deletion"
                                                : "No downstream dependencies detected"},
            .monthly_waste = monthly,
            .cumulative_waste = cumulative,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation OrphanedEBSVolume::generate_remediation(const core::Finding& finding) const {
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& id = subject.id;
  const std::string& region = subject.region;
  const std::string& confidence = finding.confidence.value();
  const std::string& blast = finding.blast_radius.value();

  // The script and the Terraform text open with the same account of the finding.
  const std::string account = join_lines_unterminated({
      finding_account_lines(subject),
      "# Confidence: " + confidence,
      "# Blast Radius: " + blast,
  });
  std::string script = script_opening({
      account,
      "#",
      "# PRECONDITIONS:",
      "#   1. Volume is still in 'available' state",
      "#   2. Volume is not the source of active snapshots in use",
      "#",
  });
  script += join_lines({
      "",
      "VOLUME_ID=\"" + id + "\"",
      "REGION=\"" + region + "\"",
      "",
      "# Precondition: verify volume still exists and is available",
      "STATUS=$(aws ec2 describe-volumes --volume-ids $VOLUME_ID --region $REGION --query 'Volumes[0].State' "
      "--output text 2>/dev/null)",
      "if [ \"$STATUS\" != \"available\" ]; then",
      "  echo \"Volume $VOLUME_ID is not in available state (current: $STATUS). Aborting.\"",
      "  exit 1",
      "fi",
      "",
      approval_gate_lines({"About to DELETE volume $VOLUME_ID in $REGION"}),
      "",
      "aws ec2 delete-volume --volume-id $VOLUME_ID --region $REGION",
      "echo \"Deleted volume $VOLUME_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
  });
  std::string terraform =
      join_lines({account, ""}) + terraform_removed_block("aws_ebs_volume.orphaned_" + terraform_suffix(id));
  std::string workflow = join_lines({remediation_title_line(subject.rule)});
  workflow += workflow_text({
      .name = "remediate-" + id,
      .manual_trigger = true,
      .channel = "slack",
      .message = {"Orphaned EBS volume " + id + " in " + region, "Monthly waste: $" + subject.waste,
                  "Confidence: " + confidence},
      .approvers = "resource-owner",
      .action = "aws ec2 delete-volume --volume-id " + id + " --region " + region,
  });
  workflow += join_lines({"  - log:", "      outcome: completed"});
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = std::move(terraform),
      .duvovav = std::move(workflow),
      .preconditions = {"Volume is in 'available' state", "Volume is not the source of active snapshots in use"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Restore volume from snapshot if one exists",
                         "Recreate volume with same configuration (type, size, AZ)"},
      .reversible = true,
      .risk_summary = "Permanent data loss if volume contains unsnapshotted data",
  };
}

core::BlastRadiusLevel OrphanedEBSVolume::assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                                              const std::string& region) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  return volume_blast_radius(session, resource, region, nullptr);
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::OrphanedEBSVolume;
TARNVELDO_REGISTER_RULE(OrphanedEBSVolume);
