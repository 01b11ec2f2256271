#include "tarnveldo/rules/commitment_mismatch/reservation_underuse.hpp"

#include <algorithm>

#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/providers/aws/spendapi.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"

namespace tarnveldo::rules::commitment_mismatch {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.commitment_mismatch.reservation_underuse");
  return instance;
}

constexpr const char* kRuleId = "AWS-RI-001";
// The default threshold, and the one the alert text always names.
constexpr double kUtilizationThreshold = 80.0;
// The warning of a failed query: with the permission it needs only when Cost Explorer denied it.
constexpr const char* kDeniedWarning =
    "AWS-RI-001: Skipping RI utilization check. Cost Explorer query failed ({}). Required IAM action: "
    "ce:GetReservationUtilization. Cost Explorer must be enabled in the AWS Billing console.";
constexpr const char* kFailedWarning = "AWS-RI-001: Skipping RI utilization check. Cost Explorer query failed ({}).";

}  // namespace

const core::RuleMetadata& UnderutilizedReservedInstance::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ce:reservation",
      .category = core::Category::COMMITMENT_MISMATCH,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls = {core::ApiCallDescriptor("ce", "get_reservation_utilization", "fixed", 1,
                                            "Billable: RI utilization report (30-day window)")},
      .is_global = true,
  };
  return meta;
}

const std::vector<core::ThresholdDeclaration>& UnderutilizedReservedInstance::threshold_declarations() const {
  static const std::vector<core::ThresholdDeclaration> declarations = {
      {.key = "utilization_threshold",
       .kind = core::ThresholdKind::Number,
       .range = core::ThresholdRange::between(0, 100),
       .default_value = kUtilizationThreshold,
       .description = "Utilisation in percent below which a reservation is reported; 0 reports none, which turns the "
                      "rule off."},
  };
  return declarations;
}

std::vector<core::Finding> UnderutilizedReservedInstance::scan(aws::Session& session, const std::string& region,
                                                               const std::string& tenant_id,
                                                               const core::ScanOptions& options) const {
  const long long lookback_days = options.lookback_days_or_default();
  // Kept as given for the evidence (60 stays 60); compared as a number.
  const json threshold_value = threshold(options, "utilization_threshold");
  const double threshold = threshold_value.get<double>();

  std::vector<providers::aws::ReservationUtilization> records;
  const auto window = query_cost_explorer(
      session, region, lookback_days, logger(), kRuleId, kDeniedWarning, kFailedWarning,
      [&](providers::aws::CostExplorerClient& client, const CostExplorerWindow& w) {
        records = client.get_reservation_utilization(w.start, w.end);
      });
  if (!window) return {};

  const ScanContext ctx(options);
  const FindingBuilder build(*this, ctx, tenant_id, options.account_id_or_unknown(), region);
  std::vector<core::Finding> findings;
  for (const auto& record : records) {
    const double util_pct = record.utilization_pct;
    // A threshold of 0 lets nothing through: no utilisation lies below it.
    if (util_pct >= threshold) continue;
    const double unused_hours = record.unused_hours;
    const double monthly_waste = record.monthly_waste_usd;

    const std::vector<core::ConfidenceSignal> signals{
        {"utilization_pct", util_pct, 0.5, std::max(1.0 - util_pct / threshold, 0.0)},
        {"unused_hours", unused_hours, 0.3, std::min(unused_hours / 500.0, 1.0)},
        {"observation_days", lookback_days, 0.2, std::min(static_cast<double>(lookback_days) / 30.0, 1.0)},
    };
    findings.push_back(build.finding({
        .resource_id = record.reservation_id,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = core::BlastRadiusLevel::MEDIUM,
        .evidence = record.to_dict(),
        .tail = {.lookback_days = lookback_days,
                 .thresholds = {{"threshold_pct", threshold_value}},
                 .blast_radius_reason = "Commitment changes affect account-wide pricing",
                 .cost_estimate_quality = "exact"},
        .monthly_waste = core::round_half_even(monthly_waste, 2),
        .discount = Discount::kNone,
        .ownership = core::OwnershipSignal::UNKNOWN,
        .attach_remediation = true,
        .note_expired_exemption = false,
        .scanned_now = true,
    }));
  }
  return findings;
}

core::Remediation UnderutilizedReservedInstance::generate_remediation(const core::Finding& finding) const {
  const auto& evidence = finding.evidence;
  const std::string reservation =
      remediation::sanitize_shell_arg(evidence.value("reservation_id", OrderedJson("unknown")));
  const std::string instance_type =
      remediation::sanitize_shell_arg(evidence.value("instance_type", OrderedJson("unknown")));
  std::string utilization_line = "# Utilization: ";
  utilization_line += plain_text(evidence.value("utilization_pct", OrderedJson(0)));
  utilization_line += "% (threshold: ";
  utilization_line += plain_number(kUtilizationThreshold);
  utilization_line += "%)";
  std::string alert = join_lines({
      "# Reserved Instance Utilization Alert",
      "# Reservation: " + reservation,
      "# Instance type: " + instance_type,
      utilization_line,
      "# Action: Consider selling on RI Marketplace or modifying RI",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .duvovav = std::move(alert),
      .preconditions = {"Check RI marketplace eligibility", "Verify workload won't scale up to use this capacity"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk \u2014 advisory only",
  };
}

core::BlastRadiusLevel UnderutilizedReservedInstance::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                          const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::commitment_mismatch

using tarnveldo::rules::commitment_mismatch::UnderutilizedReservedInstance;
TARNVELDO_REGISTER_RULE(UnderutilizedReservedInstance);
