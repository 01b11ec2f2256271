#include "tarnveldo/rules/modernization/piops_upgrade.hpp"

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::modernization {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.modernization.piops_upgrade");
  return instance;
}

constexpr const char* kRuleId = "AWS-EBS-003";
constexpr const char* kBlastRadiusReason = "Online volume type modification — no detach or downtime required";

// A number of the volume record as the listing gives it, 0 when absent.
OrderedJson as_given(const json& volume, const char* key) {
  auto it = volume.find(key);
  if (it == volume.end() || it->is_null()) return 0;
  return *it;
}

}  // namespace

const core::RuleMetadata& Io1ToIo2Migration::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ec2:volume",
      .category = core::Category::MODERNIZATION,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1,
                                      "Paginated list of io1 volumes (filtered by volume-type=io1)"),
          },
  };
  return meta;
}

std::vector<core::Finding> Io1ToIo2Migration::scan(aws::Session& session, const std::string& region,
                                                   const std::string& tenant_id,
                                                   const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto ec2 = session.client("ec2", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  // The filter is the only type test: whatever the listing returns is io1.
  const json request = {{"Filters", json::array({{{"Name", "volume-type"}, {"Values", {"io1"}}}})}};
  paginate_listing(*ec2, "DescribeVolumes", request, findings, [&](const json& page) {
    for (const auto& volume : list_field(page, "Volumes")) {
      const std::string volume_id = required_text(volume, "VolumeId");
      guard.run(volume_id, [&] {
        const OrderedJson tags = extract_tags(list_field(volume, "Tags"));
        if (ctx.checker() && ctx.checker()->is_exempt(tags, ctx.scan_time())) return;
        const bool owned = has_owner_key(tags);
        const std::vector<core::ConfidenceSignal> signals{
            {.name = "io1_detected", .value = true, .weight = 1.0, .score = 1.0}};
        findings.push_back(build.finding({
            .resource_id = volume_id,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = core::BlastRadiusLevel::LOW,
            // Every key in this rule's order (the window last); the common tail keeps these places.
            .evidence =
                {
                    {"current_volume_type", "io1"},
                    {"recommended_volume_type", "io2"},
                    {"volume_size_gb", as_given(volume, "Size")},
                    {"provisioned_iops", as_given(volume, "Iops")},
                    {"blast_radius_reason", kBlastRadiusReason},
                    {"cost_estimate_quality", "exact"},
                    {"lookback_days", 0},
                },
            .tail = {.lookback_days = 0, .blast_radius_reason = kBlastRadiusReason, .cost_estimate_quality = "exact"},
            .monthly_waste = 0.0,
            .discount = Discount::kNone,
            .ownership = owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED,
            .note_expired_exemption = false,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation Io1ToIo2Migration::generate_remediation(const core::Finding& finding) const {
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& id = subject.id;
  const std::string& region = subject.region;
  const std::string& rule = subject.rule;
  std::string script = script_opening({short_title_line(rule, "Migrate " + id + " from io1 to io2")});
  script += join_lines({
      "",
      "aws ec2 modify-volume --volume-id " + id + " --volume-type io2 --region " + region,
      "echo \"Volume " + id + " migration to io2 initiated (online, no downtime)\"",
  });
  std::string rollback = "aws ec2 modify-volume --volume-id ";
  rollback.append(id).append(" --volume-type io1 --region ").append(region);
  return core::Remediation{
      .safe_to_automate = true,
      .requires_approval = false,
      .cli_script = std::move(script),
      .terraform =
          terraform_change_note(rule, id, {"# Change volume type from io1 to io2"}, "aws_ebs_volume", "type = \"io2\""),
      .duvovav = workflow_text({
          .name = "migrate-io1-to-io2-" + id,
          .notice = "io1 volume " + id + " — recommend io2 migration (same price, better durability)",
          .action_lines = {{"aws ec2 modify-volume --volume-id " + id + " --volume-type io2 --region " + region}},
      }),
      .preconditions = {"Verify no application-level io1 assumptions"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {std::move(rollback)},
      .reversible = true,
      .risk_summary = "Online migration with no downtime. io2 is a strict improvement over io1.",
  };
}

core::BlastRadiusLevel Io1ToIo2Migration::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                              const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::modernization

using tarnveldo::rules::modernization::Io1ToIo2Migration;
TARNVELDO_REGISTER_RULE(Io1ToIo2Migration);
