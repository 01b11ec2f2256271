#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sample_findings.hpp"
#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/output/narrative.hpp"

namespace core = tarnveldo::core;
namespace output = tarnveldo::output;
using core::Category;
using core::Confidence;
using core::DriftStatus;
using core::Finding;
using core::OwnershipSignal;
using output::ExecutiveNarrative;

namespace {

// The fixed texts of the narrative, as the reports print them.
const std::string CTX_ORPHANED =
    "Orphaned resources — unattached volumes, unused elastic IPs, stale snapshots, and abandoned AMIs — represent "
    "pure waste with zero business value. These are the lowest-risk, highest-certainty savings: deleting them carries "
    "no performance impact. In FinOps maturity terms, persistent orphaned resources indicate a gap in Resource "
    "Lifecycle Management, typically a Crawl-stage indicator.";
const std::string CTX_OVERPROVISIONED =
    "Overprovisioned resources are running larger than their workload demands — instances with single-digit CPU "
    "utilisation, volumes on expensive storage tiers with low IOPS, or databases far exceeding their throughput "
    "needs. Right-sizing is a core FinOps optimisation capability. Effective right-sizing requires CloudWatch metrics "
    "analysis over a representative period (typically 14-30 days) and should always precede commitment purchases.";
const std::string CTX_COMMITMENT =
    "Commitment mismatches occur when Savings Plans or Reserved Instances are either underutilised (paying for unused "
    "capacity) or have insufficient coverage (leaving on-demand spend unprotected). The FinOps Foundation recommends "
    "targeting >80% utilisation on existing commitments and 70-80% coverage of steady-state workloads. Important: "
    "always right-size first, then commit — committing to oversized resources locks in waste for 1-3 years.";
const std::string CTX_SCHEDULE =
    "Schedule-blind resources run 24/7 when their workload is only active during business hours. This is common in "
    "development, staging, and analytics environments where no one has implemented start/stop automation. "
    "Scheduling is one of the highest-ROI FinOps quick wins: shutting down a non-production instance outside "
    "business hours (12h/day, weekdays only) saves approximately 65% of its compute cost.";
const std::string CTX_MODERNIZATION =
    "Modernization opportunities arise when resources use older-generation instance families or node types that "
    "offer worse price-performance than current alternatives. AWS regularly releases new instance generations (e.g., "
    "m4 to m6i, r5 to r7g) that deliver 20-40% better price-performance. Graviton (ARM) instances offer an "
    "additional ~20% savings for compatible workloads. Upgrading is a Walk/Run-stage FinOps activity: the resource "
    "is correctly sized but the wrong vintage.";
const std::string CRAWL_OPENING =
    "Maturity Level: Crawl (Reactive)\n\nYour cloud environment shows a reactive cost management posture. Key "
    "indicators: ";
const std::string CRAWL_CLOSING =
    "At the Crawl stage, the priority is establishing visibility and accountability. The FinOps Foundation recommends "
    "focusing on cost allocation (target >50% of spend allocated to teams/projects), basic anomaly detection, and "
    "regular cost review cadences before pursuing optimization. Quick wins — orphaned resource cleanup and obvious "
    "right-sizing — can fund the governance investment.";
const std::string WALK_OPENING =
    "Maturity Level: Walk (Informed)\n\nYour organisation has foundational cost awareness but inconsistent "
    "execution. Key indicators: ";
const std::string WALK_CLOSING =
    "At the Walk stage, the priority is moving from ad-hoc optimization to repeatable processes. Implement tagging "
    "governance (target >80% of spend tagged), establish regular cost review cadences with engineering teams, and "
    "begin systematic commitment discount planning. Right-size first, then commit — purchasing Savings Plans or "
    "Reserved Instances on oversized workloads locks in waste.";
const std::string RUN_OPENING =
    "Maturity Level: Run (Optimised)\n\nYour cloud operations show mature cost practices. Key indicators: ";
const std::string RUN_CLOSING =
    "At the Run stage, findings represent refinement opportunities rather than fundamental gaps. Focus on automation "
    "— policy-driven guardrails, automated scheduling, and continuous right-sizing — to sustain efficiency as your "
    "environment evolves. Consider advancing to unit economics (cost per transaction, per user, per pipeline run) to "
    "connect cloud spend to business value.";
const std::string GOVERNANCE =
    "Governance — Establish foundational FinOps practices: implement a tagging policy (minimum: team, environment, "
    "cost-centre), set up weekly cost review cadences, and configure anomaly alerts. These do not reduce cost "
    "directly but are prerequisites for sustainable optimization.";
const std::string PROCESS =
    "Process — Move from ad-hoc to systematic: automate tagging compliance checks, implement showback dashboards per "
    "team, and schedule quarterly commitment reviews. Consider FinOps team formation or a designated FinOps "
    "practitioner.";
const std::string MONITORING =
    "Continue monitoring cloud resources with regular Tarnveldo scans to maintain visibility and catch waste early.";
const std::string GENERAL_CAVEAT =
    "Cost estimates use public on-demand pricing and do not reflect commitment discounts, negotiated rates, or "
    "Enterprise Discount Programs. Actual savings may be lower. We recommend validating the top findings against "
    "your billing data before acting.";

// A finding under construction: category, rule, resource type, waste and priority first,
// the rest adjusted by name.
class Make {
 public:
  Make(const std::string& id, const std::string& rule, Category category, const std::string& resource_type,
       std::optional<double> waste, std::optional<std::string> priority)
      : f_(tarnveldo::testing::sample_fields(id, rule, category, waste)) {
    f_.resource_type = resource_type;
    f_.priority_label = std::move(priority);
  }
  Make& confidence(Confidence c) { return f_.confidence = c, *this; }
  Make& owner(OwnershipSignal o) { return f_.ownership_signal = o, *this; }
  Make& drift(DriftStatus d) { return f_.drift_status = d, *this; }
  Make& basis(const std::string& b) { return f_.pricing_basis = b, *this; }
  Make& category_text(const std::string& c) { return f_.category = core::StrEnum<Category>(c), *this; }
  operator Finding() const { return Finding::create(f_); }  // NOLINT(google-explicit-constructor)

 private:
  core::FindingFields f_;
};

// Thirteen findings in seven categories over three accounts: commitments, schedules, a
// cost-report priced finding, an unpriced one, a category outside the tables, P1 and P2.
core::ScanEnvelope rich_envelope() {
  using C = Category;
  using O = OwnershipSignal;
  using D = DriftStatus;
  std::vector<Finding> findings = {
      Make("vol-a", "AWS-EBS-002", C::ORPHANED, "ec2:volume", 120.0, "P2").owner(O::OWNED).drift(D::NEW),
      Make("snap-b", "AWS-EBS-003", C::ORPHANED, "ec2:snapshot", 4.5, "P3").owner(O::UNOWNED).drift(D::RECURRING),
      Make("vol-c", "AWS-EBS-002", C::ORPHANED, "ec2:volume", 30.0, "P2").owner(O::OWNED),
      Make("i-idle", "AWS-EC2-001", C::IDLE, "ec2:instance", 40.0, "P2").owner(O::OWNED).drift(D::NEW),
      Make("db-over", "AWS-RDS-001", C::OVERPROVISIONED, "rds:db", 210.55, "P1").owner(O::OWNED).basis("cur-amortized"),
      Make("i-over", "AWS-EC2-004", C::OVERPROVISIONED, "ec2:instance", 60.0, "P2")
          .confidence(Confidence::MEDIUM)
          .owner(O::UNOWNED),
      Make("sp-util", "AWS-SP-001", C::COMMITMENT_MISMATCH, "savingsplans:plan", 500.0, "P1"),
      Make("sp-cov1", "AWS-SP-002", C::COMMITMENT_MISMATCH, "account", 250.0, "P3"),
      Make("sp-cov2", "AWS-SP-002", C::COMMITMENT_MISMATCH, "account", std::nullopt, std::nullopt),
      Make("sched-1", "AWS-EC2-010", C::SCHEDULE_BLINDNESS, "ec2:instance", 33.0, "P3").drift(D::RECURRING),
      Make("sched-2", "AWS-REDSHIFT-002", C::SCHEDULE_BLINDNESS, "redshift:cluster", 17.0, "P4"),
      Make("mod-1", "AWS-EC2-005", C::MODERNIZATION, "ec2:instance", 55.0, "P4"),
      Make("new-1", "AWS-X-001", C::IDLE, "x:thing", 1.0, std::nullopt)
          .confidence(Confidence::LOW)
          .category_text("some_new_kind"),
  };
  core::EnvelopeParts parts;
  parts.findings = std::move(findings);
  parts.tenant_id = "acme";
  parts.regions = {"us-east-1", "eu-west-1"};
  parts.scan_profile = "deep";
  parts.account_summaries = std::vector<core::AccountSummary>{
      {"111111111111", "prod", 6, 300.0},
      {"222222222222", "", 7, 1021.05},
      {"333333333333", "sandbox", 0, 0.0},
  };
  auto env = core::build_envelope(std::move(parts));
  env.spend_context_pct = 12.25;  // an exact tie at one decimal: written 12.2
  return env;
}

// A scan that found nothing, in one account, with no regions named and no spend figure.
core::ScanEnvelope empty_envelope() {
  core::EnvelopeParts parts;
  parts.scan_profile = "quick";
  parts.account_summaries = std::vector<core::AccountSummary>{{"111111111111", "solo", 0, 0.0}};
  return core::build_envelope(std::move(parts));
}

}  // namespace

TEST(Narrative, RichScanFullText) {
  auto env = rich_envelope();
  ASSERT_EQ(env.total_monthly_waste_usd, 1321.05);
  const std::string expected =
      "$15,852.60 Annual Savings Opportunity Identified Across 13 Findings\n\n"
      "Tarnveldo identified 13 cloud waste findings across 7 categories in us-east-1, eu-west-1, representing "
      "$1,321.05/month ($15,852.60/year) in recoverable spend. This represents approximately 12.2% of total cloud "
      "spend. Of these, 2 critical (P1) and 4 high-priority (P2) require near-term action. The scan covered AWS "
      "resources using the 'deep' profile.\n\n"
      "Account Breakdown\n"
      "Findings span 3 AWS accounts:\n"
      "  - Account 222222222222 (): 7 findings ($1,021.05/mo)\n"
      "  - Account 111111111111 (prod): 6 findings ($300.00/mo)\n"
      "  - Account 333333333333 (sandbox): 0 findings ($0.00/mo)\n\n"
      "Category Breakdown\n"
      "  - Orphaned Resources [Workload Optimization — Resource Lifecycle Management]: 3 findings ($154.50/mo)\n"
      "    " + CTX_ORPHANED + "\n"
      "  - Commitment Mismatches [Rate Optimization — Commitment Discounts]: 3 findings ($750.00/mo)\n"
      "    " + CTX_COMMITMENT + "\n"
      "  - Overprovisioned Resources [Rightsizing & Optimization]: 2 findings ($270.55/mo)\n"
      "    " + CTX_OVERPROVISIONED + "\n"
      "  - Schedule-Blind Resources [Workload Optimization — Scheduling & Automation]: 2 findings ($50.00/mo)\n"
      "    " + CTX_SCHEDULE + "\n"
      "  - Idle Resources [Workload Optimization — Utilization Management]: 1 finding ($40.00/mo)\n"
      "  - Modernization Opportunities [Rightsizing & Optimization — Generation Upgrades]: 1 finding ($55.00/mo)\n"
      "    " + CTX_MODERNIZATION + "\n"
      "  - Some New Kind: 1 finding ($1.00/mo)\n\n"
      "Top Finding\n"
      "The highest-impact finding is a commitment mismatches issue (AWS-SP-001), contributing $500.00/month "
      "($6,000.00/year) in estimated waste. Confidence: HIGH, P1.\n\n"
      "Maturity Assessment\n" + CRAWL_OPENING +
      "waste detected across 7 of 6 categories; 50% of drift findings are recurring; orphaned resources are 23% of "
      "findings.\n\n" + CRAWL_CLOSING + "\n\n"
      "Recommendations\n"
      "  1. Quick Win — Clean up 3 orphaned resources (2 ec2:volume, 1 ec2:snapshot) to recover $154.50/mo "
      "($1,854.00/yr). These carry zero performance risk and can be executed immediately.\n"
      "  2. Terminate or repurpose 1 idle resources (1 ec2:instance) wasting $40.00/mo. Validate with resource owners "
      "before action — idle does not always mean unused (disaster recovery, seasonal workloads).\n"
      "  3. Right-size 2 overprovisioned resources to save $270.55/mo. 1 of these are HIGH-confidence findings based "
      "on CloudWatch metrics analysis. Important: complete right-sizing before purchasing or modifying commitment "
      "discounts to avoid locking in oversized capacity.\n"
      "  4. Address 1 underutilised commitment (Savings Plans or Reserved Instances not fully consumed) and 2 "
      "coverage gaps (on-demand spend that could be covered by commitments), representing $750.00/mo in "
      "commitment-related waste. Target >80% utilisation on existing commitments and 70-80% coverage of "
      "steady-state workloads. Review commitment portfolios quarterly.\n"
      "  5. Implement scheduling for 2 always-on resources to save $50.00/mo. Apply start/stop automation for "
      "non-production workloads (dev, staging, analytics) — shutting down outside business hours saves ~65% of "
      "compute cost. Use tags (e.g., Schedule=business-hours) to manage at scale.\n\n"
      "Note\n"
      "Cost estimates for 12 of 13 findings use public on-demand pricing. The remaining 1 findings reflect actual "
      "amortized costs from your Cost and Usage Report. On-demand estimates do not reflect commitment discounts, "
      "negotiated rates, or Enterprise Discount Programs — actual savings may differ.";
  auto narrative = output::generate_narrative(env);
  EXPECT_EQ(narrative.full_text(), expected);
  // The sixth recommendation (governance, for the Crawl level) is cut at five.
  EXPECT_EQ(narrative.recommendations.size(), 5u);
  // The envelope is read only.
  EXPECT_EQ(env.findings.size(), 13u);
  EXPECT_EQ(output::generate_narrative(env), narrative);
}

TEST(Narrative, EmptyScanFullText) {
  auto narrative = output::generate_narrative(empty_envelope());
  const std::string expected =
      "$0.00 Annual Savings Opportunity Identified Across 0 Findings\n\n"
      "Tarnveldo identified 0 cloud waste findings across 0 categories in , representing $0.00/month ($0.00/year) in "
      "recoverable spend. The scan covered AWS resources using the 'quick' profile.\n\n"
      "Category Breakdown\n\n\n"
      "Top Finding\nNo findings detected in this scan.\n\n"
      "Maturity Assessment\nMaturity Level: Run (Optimised)\n\nNo waste findings detected. Your cloud environment "
      "shows strong governance and cost management practices.\n\n"
      "Recommendations\n  1. " + MONITORING + "\n\n"
      "Note\n" + GENERAL_CAVEAT;
  EXPECT_EQ(narrative.full_text(), expected);
  EXPECT_FALSE(narrative.account_breakdown.has_value());
  EXPECT_EQ(narrative.category_breakdown, "");
}
