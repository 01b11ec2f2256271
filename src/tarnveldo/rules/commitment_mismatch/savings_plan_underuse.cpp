#include "tarnveldo/rules/commitment_mismatch/savings_plan_underuse.hpp"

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

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.commitment_mismatch.savings_plan_underuse");
  return instance;
}

constexpr const char* kRuleId = "AWS-SP-001";
// Fixed: the scan's thresholds do not change it.
constexpr double kUtilizationThreshold = 80.0;
// The warning of a failed query: with the permissions it needs only when Cost Explorer denied it.
constexpr const char* kDeniedWarning =
    "AWS-SP-001: Skipping Savings Plans utilization check. Cost Explorer query failed ({}). Required IAM actions: "
    "ce:GetSavingsPlansUtilization, ce:GetSavingsPlansUtilizationDetails. Cost Explorer must be enabled in the AWS "
    "Billing console.";
constexpr const char* kFailedWarning =
    "AWS-SP-001: Skipping Savings Plans utilization check. Cost Explorer query failed ({}).";

}  // namespace

const core::RuleMetadata& UnderutilizedSavingsPlan::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ce:savings-plan",
      .category = core::Category::COMMITMENT_MISMATCH,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls = {core::ApiCallDescriptor("ce", "get_savings_plans_utilization_details", "fixed", 1,
                                            "Billable: Savings Plans utilization report (30-day window)")},
      .is_global = true,
  };
  return meta;
}

std::vector<core::Finding> UnderutilizedSavingsPlan::scan(aws::Session& session, const std::string& region,
                                                          const std::string& tenant_id,
                                                          const core::ScanOptions& options) const {
  const long long lookback_days = options.lookback_days_or_default();

  std::vector<providers::aws::SavingsPlanUtilization> records;
  const auto window = query_cost_explorer(
      session, region, lookback_days, logger(), kRuleId, kDeniedWarning, kFailedWarning,
      [&](providers::aws::CostExplorerClient& client, const CostExplorerWindow& w) {
        records = client.get_savings_plan_utilization(w.start, w.end);
      });
  if (!window) return {};
  // The reader's amounts cover the window; the waste is per 30 days.
  const double month = providers::aws::spendapi::monthly_factor(window->start, window->end);

  const ScanContext ctx(options);
  const FindingBuilder build(*this, ctx, tenant_id, options.account_id_or_unknown(), region);
  std::vector<core::Finding> findings;
  for (const auto& record : records) {
    const double util_pct = record.utilization_pct;
    if (util_pct >= kUtilizationThreshold) continue;
    const double commitment = record.commitment_usd;
    const double unused = record.unused_usd;

    const std::vector<core::ConfidenceSignal> signals{
        {"utilization_pct", util_pct, 0.5, std::max(1.0 - util_pct / kUtilizationThreshold, 0.0)},
        {"commitment_size", commitment, 0.3, std::min(commitment / 1000.0, 1.0)},
        {"observation_days", lookback_days, 0.2, std::min(static_cast<double>(lookback_days) / 30.0, 1.0)},
    };
    findings.push_back(build.finding({
        .resource_id = record.plan_arn,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = core::BlastRadiusLevel::MEDIUM,
        .evidence = record.to_dict(),
        .tail = {.lookback_days = lookback_days,
                 .thresholds = {{"threshold_pct", kUtilizationThreshold}},
                 .blast_radius_reason = "Savings Plan changes affect account-wide pricing",
                 .cost_estimate_quality = "exact"},
        .monthly_waste = core::round_half_even(unused * month, 2),
        .discount = Discount::kNone,
        .ownership = core::OwnershipSignal::UNKNOWN,
        .attach_remediation = true,
        .note_expired_exemption = false,
        .scanned_now = true,
    }));
  }
  return findings;
}

core::Remediation UnderutilizedSavingsPlan::generate_remediation(const core::Finding& finding) const {
  const auto& evidence = finding.evidence;
  std::string plan_line = "# Plan: ";
  plan_line += remediation::sanitize_shell_arg(evidence.value("plan_arn", OrderedJson("unknown")));
  std::string utilization_line = "# Utilization: ";
  utilization_line += plain_text(evidence.value("utilization_pct", OrderedJson(0)));
  utilization_line += "% (threshold: ";
  utilization_line += plain_number(kUtilizationThreshold);
  utilization_line += "%)";
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .duvovav = join_lines({"# Savings Plan Utilization Alert", plan_line, utilization_line,
                             "# Action: Review SP terms and consider right-sizing on renewal"}),
      .preconditions = {"Review SP terms and remaining commitment period",
                        "Evaluate workload changes before SP modification"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk \u2014 advisory only",
  };
}

core::BlastRadiusLevel UnderutilizedSavingsPlan::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                     const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::commitment_mismatch

using tarnveldo::rules::commitment_mismatch::UnderutilizedSavingsPlan;
TARNVELDO_REGISTER_RULE(UnderutilizedSavingsPlan);
