#include "tarnveldo/rules/overprovisioned/volume_type_mismatch.hpp"

#include <fmt/format.h>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::overprovisioned {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.overprovisioned.volume_type_mismatch");
  return instance;
}

constexpr const char* kRuleId = "AWS-EBS-002";
constexpr long long kLookbackDays = 14;
constexpr long long kDefaultIoThreshold = 100;
constexpr const char* kRecommendedType = "gp3";
// The unit of the read, write and total figures of a provisioned-IOPS finding.
constexpr const char* kIopsUnit = "operations per second (hourly Sum / 3600)";
constexpr const char* kBlastRadiusReason = "Volume type change has no downstream dependencies";

// What moving a volume to gp3 saves a month, as the rule reports it.
struct Gp3Saving {
  std::optional<double> monthly;  // nothing when unpriced or when the move would not save
  // Why a move priced at both ends gives no figure: gp3 would cost as much or more.
  std::optional<std::string> unpriced_reason;
};

// The monthly saving of moving `size_gb` GiB from `from_type` to gp3, both priced by the
// estimator; nothing without an estimator or when either type has no price. A move that would
// cost more (or, with `only_if_dearer`, as much) is no saving: nothing, with the reason.
Gp3Saving gp3_saving(const ScanContext& ctx, const std::string& region, const std::string& from_type,
                     long long size_gb, bool only_if_dearer) {
  const pricing::CostEstimator* estimator = ctx.estimator();
  if (!estimator) return {};
  const auto size = static_cast<double>(size_gb);
  const auto from_cost = estimator->estimate_monthly_waste("ec2_volume", region, from_type, size);
  const auto gp3_cost = estimator->estimate_monthly_waste("ec2_volume", region, kRecommendedType, size);
  if (!from_cost || !gp3_cost) return {};
  if (*from_cost > *gp3_cost || (!only_if_dearer && *from_cost == *gp3_cost)) {
    return {.monthly = core::round_half_even(*from_cost - *gp3_cost, 2)};
  }
  return {.unpriced_reason = fmt::format("At these prices {} would cost {:.2f} USD a month against {:.2f} as {}: "
                                         "moving saves nothing",
                                         kRecommendedType, *gp3_cost, *from_cost, from_type)};
}

// The reason a priced move gives no figure, written after the common evidence.
OrderedJson unpriced_evidence(const Gp3Saving& saving) {
  OrderedJson extra = OrderedJson::object();
  if (saving.unpriced_reason) extra["unpriced_reason"] = *saving.unpriced_reason;
  return extra;
}

OrderedJson rounded_or_null(const std::optional<double>& value) {
  return value ? OrderedJson(core::round_half_even(*value, 1)) : OrderedJson(nullptr);
}

}  // namespace

const core::RuleMetadata& WrongTypeEBSVolume::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ec2:volume",
      .category = core::Category::OVERPROVISIONED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1, "Paginated list of in-use volumes"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource_conditional", 1,
                                      "IOPS read+write per io1/io2 volume (14-day window); skipped for gp2"),
          },
  };
  return meta;
}

const std::vector<core::ThresholdDeclaration>& WrongTypeEBSVolume::threshold_declarations() const {
  static const std::vector<core::ThresholdDeclaration> declarations = {
      {.key = "io_threshold",
       .kind = core::ThresholdKind::Whole,
       .range = core::ThresholdRange::at_least(0),
       .default_value = kDefaultIoThreshold,
       .description = "IOPS (reads plus writes) below which an io1 or io2 volume is reported; 0 reports no io1 or io2 "
                      "volume (gp2 volumes are still reported)."},
  };
  return declarations;
}

std::vector<core::Finding> WrongTypeEBSVolume::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id,
                                                    const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  const long long io_threshold = threshold(options, "io_threshold").get<long long>();
  auto ec2 = session.client("ec2", region);
  const std::string account_id = caller_account_id(session, region);
  providers::aws::CloudWatchMetricsCollector cw(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  const json request = {{"Filters", json::array({{{"Name", "status"}, {"Values", {"in-use"}}}})}};
  paginate_listing(*ec2, "DescribeVolumes", request, findings, [&](const json& page) {
    for (const auto& volume : list_field(page, "Volumes")) {
      const std::string vol_id = required_text(volume, "VolumeId");
      guard.run(vol_id, [&] {
        const std::string vol_type = text_field(volume, "VolumeType", "unknown");
        long long size_gb = 0;
        if (auto size = volume.find("Size"); size != volume.end() && !size->is_null()) size_gb = size->get<long long>();
        const OrderedJson tags = extract_tags(list_field(volume, "Tags"));
        if (ctx.checker() && ctx.checker()->is_exempt(tags, ctx.scan_time())) return;
        const core::OwnershipSignal ownership =
            has_owner_key(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;

        if (vol_type == "gp2") {
          const Gp3Saving saving = gp3_saving(ctx, region, vol_type, size_gb, false);
          const std::vector<core::ConfidenceSignal> signals{
              {.name = "gp2_to_gp3_savings", .value = true, .weight = 1.0, .score = 1.0}};
          findings.push_back(build.finding({
              .resource_id = vol_id,
              .tags = tags,
              .confidence = core::ConfidenceEngine().evaluate(signals),
              .blast_radius = core::BlastRadiusLevel::LOW,
              .evidence =
                  {
                      {"volume_type", "gp2"},
                      {"size_gb", size_gb},
                      {"recommended_type", kRecommendedType},
                      {"reason",
                       "gp3 is always cheaper than gp2 at same size and provides better baseline performance"},
                  },
              .tail = {.blast_radius_reason = kBlastRadiusReason},
              .extra_evidence = unpriced_evidence(saving),
              .monthly_waste = saving.monthly,
              .ownership = ownership,
              .note_expired_exemption = false,
              .write_lookback_days = false,
          }));
          return;
        }
        if (vol_type != "io1" && vol_type != "io2") return;

        // Operations per second, averaged over the window's hours.
        const auto [avg_read, avg_write] = cw.get_total_io_ops(vol_id, kLookbackDays, ctx.scan_time());
        if (!avg_read && !avg_write) return;
        // An average that is absent or zero counts as the integer 0, so two of them give 0, not 0.0.
        json total = 0;
        if (avg_read && *avg_read != 0.0) total = *avg_read;
        if (avg_write && *avg_write != 0.0) total = total.get<double>() + *avg_write;
        const double total_iops = total.get<double>();
        if (total_iops >= static_cast<double>(io_threshold)) return;

        double iops_score = 1.0 - total_iops / static_cast<double>(io_threshold);
        if (!(iops_score > 0.0)) iops_score = 0.0;
        const std::vector<core::ConfidenceSignal> signals{
            {.name = "low_iops", .value = total, .weight = 0.7, .score = iops_score},
            {.name = "provisioned_type", .value = vol_type, .weight = 0.3, .score = 1.0},
        };
        std::string reason = fmt::format("Provisioned IOPS volume averaging {:.0f} IOPS (threshold: {}) — ",
                                         total_iops, io_threshold);
        reason.append("gp3 provides 3000 baseline free");
        const Gp3Saving saving = gp3_saving(ctx, region, vol_type, size_gb, true);
        findings.push_back(build.finding({
            .resource_id = vol_id,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = core::BlastRadiusLevel::LOW,
            .evidence =
                {
                    {"volume_type", vol_type},
                    {"size_gb", size_gb},
                    {"avg_read_ops", rounded_or_null(avg_read)},
                    {"avg_write_ops", rounded_or_null(avg_write)},
                    {"total_avg_iops", total.is_number_integer() ? OrderedJson(0)
                                                                 : OrderedJson(core::round_half_even(total_iops, 1))},
                    {"iops_unit", kIopsUnit},
                    {"recommended_type", kRecommendedType},
                    {"reason", reason},
                },
            .tail = {.lookback_days = kLookbackDays,
                     .thresholds = {{"io_threshold", io_threshold}},
                     .blast_radius_reason = kBlastRadiusReason},
            .extra_evidence = unpriced_evidence(saving),
            .monthly_waste = saving.monthly,
            .ownership = ownership,
            .note_expired_exemption = false,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation WrongTypeEBSVolume::generate_remediation(const core::Finding& finding) const {
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& id = subject.id;
  const std::string& region = subject.region;
  const auto evidence_value = [&](const char* key, const char* fallback) {
    auto it = finding.evidence.find(key);
    return it == finding.evidence.end() ? std::string(fallback) : remediation::sanitize_shell_arg(*it);
  };
  const std::string current = evidence_value("volume_type", "unknown");
  const std::string target = evidence_value("recommended_type", kRecommendedType);

  std::string modify = "aws ec2 modify-volume --volume-id ";
  modify.append(id).append(" --volume-type ").append(target).append(" --region ").append(region);

  std::string script = script_opening({
      short_title_line(subject.rule, "Migrate " + id),
      "# Current: " + current + " -> Recommended: " + target,
  });
  script += join_lines({
      "",
      "STATUS=$(aws ec2 describe-volumes --volume-ids " + id + " --region " + region +
          " --query 'Volumes[0].State' --output text)",
      "if [ \"$STATUS\" != \"in-use\" ]; then",
      "  echo \"Volume " + id + " is $STATUS, not in-use. Aborting.\"",
      "  exit 1",
      "fi",
      "",
      yes_prompt_lines("Migrate " + id + " from " + current + " to " + target + "?"),
      "",
      modify,
      "echo \"Migration initiated for " + id + " to " + target + "\"",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = terraform_attribute_change(subject.rule, id, "Migrate", current, target, "aws_ebs_volume", "type"),
      .duvovav = workflow_text({
          .name = "migrate-volume-" + id,
          .notice = current + " volume " + id + " — recommend " + target,
          .action = modify,
      }),
      .preconditions = {"Volume is in in-use state", "No pending volume modification for " + id,
                        "Volume type migration is non-disruptive (online operation)"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Modify volume back to original type and IOPS settings"},
      .reversible = true,
      .risk_summary = "No downtime — online volume modification",
  };
}

core::BlastRadiusLevel WrongTypeEBSVolume::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                               const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::overprovisioned

using tarnveldo::rules::overprovisioned::WrongTypeEBSVolume;
TARNVELDO_REGISTER_RULE(WrongTypeEBSVolume);
