#include "tarnveldo/rules/commitment_mismatch/sp_coverage_gap.hpp"

#include <algorithm>

#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/core/pyformat.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/providers/aws/spendapi.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"

namespace tarnveldo::rules::commitment_mismatch {
namespace {

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.commitment_mismatch.sp_coverage_gap");
  return instance;
}

constexpr const char* kRuleId = "AWS-SP-002";
constexpr double kCoverageThreshold = 60.0;
constexpr double kMinUncoveredSpend = 100.0;
constexpr double kEstimatedSavingsPct = 0.3;
// The warning of a failed query: with the permission it needs only when Cost Explorer denied it.
constexpr const char* kDeniedWarning =
    "AWS-SP-002: Skipping Savings Plans coverage check. Cost Explorer query failed ({}). Required IAM action: "
    "ce:GetSavingsPlansCoverage. Cost Explorer must be enabled in the AWS Billing console.";
constexpr const char* kFailedWarning =
    "AWS-SP-002: Skipping Savings Plans coverage check. Cost Explorer query failed ({}).";

}  // namespace

const core::RuleMetadata& LowSavingsPlanCoverage::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ce:savings-plan-coverage",
      .category = core::Category::COMMITMENT_MISMATCH,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls = {core::ApiCallDescriptor("ce", "get_savings_plans_coverage", "fixed", 1,
                                            "Billable: Savings Plans coverage report (30-day window)")},
      .is_global = true,
  };
  return meta;
}

std::vector<core::Finding> LowSavingsPlanCoverage::scan(aws::Session& session, const std::string& region,
                                                        const std::string& tenant_id,
                                                        const core::ScanOptions& options) const {
  const long long lookback_days = options.lookback_days_or_default();

  providers::aws::SavingsPlanCoverage coverage;
  const auto window = query_cost_explorer(
      session, region, lookback_days, logger(), kRuleId, kDeniedWarning, kFailedWarning,
      [&](providers::aws::CostExplorerClient& client, const CostExplorerWindow& w) {
        coverage = client.get_savings_plan_coverage(w.start, w.end);
      });
  if (!window) return {};

  // Both tests and the signals read the window's figures; the saving is per 30 days.
  const double coverage_pct = coverage.coverage_pct;
  const double uncovered = coverage.uncovered_spend_usd;
  if (coverage_pct >= kCoverageThreshold) return {};
  if (uncovered < kMinUncoveredSpend) return {};
  const double month = providers::aws::spendapi::monthly_factor(window->start, window->end);
  const double estimated_savings = core::round_half_even(uncovered * month * kEstimatedSavingsPct, 2);

  const std::vector<core::ConfidenceSignal> signals{
      {"coverage_pct", coverage_pct, 0.4, std::max(1.0 - coverage_pct / kCoverageThreshold, 0.0)},
      {"uncovered_spend", uncovered, 0.4, std::min(uncovered / 5000.0, 1.0)},
      {"observation_days", lookback_days, 0.2, std::min(static_cast<double>(lookback_days) / 30.0, 1.0)},
  };

  const std::string account_id = options.account_id_or_unknown();
  std::string resource_id = "arn:aws:ce:";
  resource_id += account_id;
  resource_id += ":savings-plan-coverage";

  const ScanContext ctx(options);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  std::vector<core::Finding> findings;
  findings.push_back(build.finding({
      .resource_id = std::move(resource_id),
      .confidence = core::ConfidenceEngine().evaluate(signals),
      .blast_radius = core::BlastRadiusLevel::LOW,
      .evidence =
          {
              {"total_spend_usd", coverage.total_spend_usd},
              {"covered_spend_usd", coverage.covered_spend_usd},
              {"uncovered_spend_usd", uncovered},
              {"coverage_pct", coverage_pct},
              {"estimated_savings_pct", static_cast<int>(kEstimatedSavingsPct * 100)},
              {"estimated_savings_usd", estimated_savings},
          },
      .tail = {.lookback_days = lookback_days,
               .thresholds = {{"threshold_pct", kCoverageThreshold}},
               .blast_radius_reason = "Coverage gap analysis; no infrastructure change required",
               .cost_estimate_quality = "exact"},
      .monthly_waste = estimated_savings,
      .discount = Discount::kNone,
      .ownership = core::OwnershipSignal::UNKNOWN,
      .attach_remediation = true,
      .note_expired_exemption = false,
      .scanned_now = true,
  }));
  return findings;
}

core::Remediation LowSavingsPlanCoverage::generate_remediation(const core::Finding& finding) const {
  const auto& evidence = finding.evidence;
  const OrderedJson uncovered_value = evidence.value("uncovered_spend_usd", OrderedJson(0));
  const double uncovered = uncovered_value.is_number() ? uncovered_value.get<double>() : 0.0;
  // The evidence holds the window's amount; the alert shows it per 30 days.
  const OrderedJson days = evidence.value("lookback_days", OrderedJson(nullptr));
  const double month = days.is_number() && days.get<double>() > 0 ? 30.0 / days.get<double>() : 1.0;
  const double monthly_uncovered = uncovered * month;

  std::string coverage_line = "# Current coverage: ";
  coverage_line += plain_text(evidence.value("coverage_pct", OrderedJson(0)));
  coverage_line += "%";
  std::string uncovered_line = "# Uncovered spend: $";
  uncovered_line += core::pyformat::fixed(monthly_uncovered, 2, true);
  uncovered_line += "/mo";
  std::string savings_line = "# Estimated savings from Compute SP: ~30% = $";
  savings_line += core::pyformat::fixed(monthly_uncovered * kEstimatedSavingsPct, 2, true);
  savings_line += "/mo";
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .duvovav = join_lines({"# Savings Plans Coverage Alert", coverage_line, uncovered_line, savings_line,
                             "# Action: Evaluate Compute Savings Plans for stable workloads"}),
      .preconditions = {"Workload is stable enough for commitment", "Review 3-month spend trend before committing"},
      .estimated_effort_minutes = 45,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk \u2014 advisory only",
  };
}

core::BlastRadiusLevel LowSavingsPlanCoverage::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                   const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::commitment_mismatch

using tarnveldo::rules::commitment_mismatch::LowSavingsPlanCoverage;
TARNVELDO_REGISTER_RULE(LowSavingsPlanCoverage);
