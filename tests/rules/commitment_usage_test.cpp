// The Cost Explorer commitment rules (under-used reservations and Savings Plans, low Savings Plan
// coverage) against the project's fake endpoint, reached through AWS_ENDPOINT_URL_COST_EXPLORER.

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_aws.hpp"
#include "support/rule_scan.hpp"
#include "support/scoped_env.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/providers/aws/spendapi.hpp"

namespace commitment_usage_test {

using namespace tarnveldo;
using nlohmann::json;
using std::chrono::milliseconds;
using tarnveldo::testing::FakeAws;

namespace {

const std::string THROTTLED = R"({"__type": "LimitExceededException", "message": "Rate exceeded"})";
const std::string DENIED = R"({"__type": "AccessDeniedException", "Message": "User is not authorized"})";
const std::string NO_DATA = R"({"__type": "DataUnavailableException", "Message": "The requested data is unavailable."})";

// The fake behind AWS_ENDPOINT_URL_COST_EXPLORER, read by a session as a user's would be; scans run in
// eu-west-1 while Cost Explorer is signed for us-east-1. The pauses between attempts are kept.
struct CostExplorerFake {
  FakeAws fake;
  tarnveldo::testing::ScopedEnv env;
  std::vector<milliseconds> pauses;
  aws::Session session;

  CostExplorerFake() : session(make_session()) { fake.expect_signing("ce", "us-east-1"); }

  aws::Session make_session() {
    env.unset_prefix("AWS_ENDPOINT_URL");
    env.set("AWS_ENDPOINT_URL_COST_EXPLORER", fake.url());
    aws::SessionOptions options;
    options.credentials = std::make_shared<aws::StaticCredentialsProvider>("testing", "testing");
    options.region = "eu-west-1";
    options.endpoints.read_environment = true;
    options.retry = aws::RetryConfig{"standard", 3};
    options.sleeper = [this](milliseconds d) { pauses.push_back(d); };
    return aws::Session(std::move(options));
  }

  std::vector<core::Finding> scan(const std::string& rule_id, const core::ScanOptions& options = {}) {
    return tarnveldo::testing::rule(rule_id)->scan(session, "eu-west-1", "t", options);
  }
  json body(std::size_t i) const { return json::parse(fake.requests().at(i).body); }
};

core::ScanOptions with(std::optional<long long> lookback, json thresholds = nullptr,
                       std::optional<std::string> account = std::string("123456789012")) {
  core::ScanOptions options;
  options.lookback_days = lookback;
  if (!thresholds.is_null()) options.thresholds = std::move(thresholds);
  options.account_id = std::move(account);
  return options;
}

// One reservation group of a GetReservationUtilization reply.
json reservation(const std::string& id, json utilization) {
  return {{"Key", "SUBSCRIPTION_ID"},
          {"Value", id},
          {"Attributes",
           {{"reservationId", id},
            {"service", "Amazon Elastic Compute Cloud - Compute"},
            {"instanceType", "m5.large"},
            {"region", "us-west-2"}}},
          {"Utilization", std::move(utilization)}};
}

json hours(const std::string& purchased, const std::string& unused, const std::string& percent,
           const std::string& total_fee) {
  return {{"PurchasedHours", purchased},
          {"TotalActualHours", "0"},
          {"UnusedHours", unused},
          {"UtilizationPercentage", percent},
          {"TotalAmortizedFee", total_fee}};
}

std::string reservations(const json& groups) {
  return json{{"UtilizationsByTime", json::array({{{"Groups", groups}}})}}.dump();
}

json plan(const std::string& arn, const std::string& commitment, const std::string& percent) {
  return {{"SavingsPlanArn", arn},
          {"Attributes", {{"SavingsPlansType", "ComputeSavingsPlans"}}},
          {"Utilization", {{"TotalCommitment", commitment}, {"UtilizationPercentage", percent}}},
          {"AmortizedCommitment", {{"TotalAmortizedCommitment", commitment}}}};
}

std::string coverage(std::initializer_list<std::pair<const char*, const char*>> entries) {
  json list = json::array();
  for (const auto& [total, covered] : entries) {
    list.push_back({{"Coverage", {{"TotalCost", total}, {"SpendCoveredBySavingsPlans", covered}}}});
  }
  return json{{"SavingsPlansCoverages", list}}.dump();
}

std::vector<std::string> ids(const std::vector<core::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

std::vector<std::string> warnings(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.find(spdlog::level::warn)) out.push_back(r.message);
  return out;
}

// Only a refusal names the permission the rule needs (an opt-in here: a denial proper empties the
// reader's answer, see below).
const char* const RI_WARNING =
    "AWS-RI-001: Skipping RI utilization check. Cost Explorer query failed (OptInRequiredException). Required IAM "
    "action: ce:GetReservationUtilization. Cost Explorer must be enabled in the AWS Billing console.";
const char* const RI_INVALID_WARNING =
    "AWS-RI-001: Skipping RI utilization check. Cost Explorer query failed (ValidationException).";
// A server error is no missing permission either: the warning says what happened and how often.
const char* const RI_UNAVAILABLE_WARNING =
    "AWS-RI-001: Cost Explorer could not be read: GetReservationUtilization still failed after 3 attempts (HTTP 503 "
    "ServiceUnavailableException); nothing was checked, scan again later";
// A throttle is no missing permission: the warning says who throttled and how often it was tried.
const char* const RI_THROTTLED_WARNING =
    "AWS-RI-001: Cost Explorer throttled the scan: GetReservationUtilization was still throttled after 3 attempts "
    "(LimitExceededException); nothing was checked, scan again later";

}  // namespace

TEST(UnderutilizedReservedInstance, ReportsReservationsBelowTheThreshold) {
  const json groups = json::array({
      reservation("ri-79", hours("720", "151.2", "79.9", "72")),
      reservation("ri-80", hours("720", "144", "80", "72")),
      reservation("ri-70", hours("720", "216", "70", "72")),
      reservation("ri-50", hours("720", "360", "50", "72")),
      // All Upfront: no recurring fee, priced at its amortized upfront share.
      reservation("ri-upfront", {{"PurchasedHours", "720"}, {"UnusedHours", "360"}, {"UtilizationPercentage", "50"},
                                 {"AmortizedUpfrontFee", "72"}, {"AmortizedRecurringFee", "0"},
                                 {"TotalAmortizedFee", "72"}}),
      // No purchased hours: nothing to price, still reported.
      reservation("ri-nohours", {{"UnusedHours", "5"}, {"UtilizationPercentage", "10"}}),
      // Without a percentage the reader counts 0 %.
      reservation("ri-nopct", {{"PurchasedHours", "720"}, {"UnusedHours", "720"}, {"TotalAmortizedFee", "72"}}),
  });
  struct Case {
    json thresholds;
    std::vector<std::string> expected;
    json threshold_pct;
  };
  const std::vector<Case> cases{
      {nullptr, {"ri-79", "ri-70", "ri-50", "ri-upfront", "ri-nohours", "ri-nopct"}, 80.0},
      {{{"AWS-RI-001", {{"utilization_threshold", 60}}}}, {"ri-50", "ri-upfront", "ri-nohours", "ri-nopct"}, 60},
      {{{"AWS-RI-001", {{"utilization_threshold", 0}}}}, {}, nullptr},
  };
  for (const auto& c : cases) {
    CostExplorerFake ce;
    ce.fake.on_json("GetReservationUtilization", reservations(groups));
    const auto findings = ce.scan("AWS-RI-001", with(std::nullopt, c.thresholds));
    EXPECT_EQ(ids(findings), c.expected) << c.thresholds;
    EXPECT_TRUE(ce.fake.problems().empty());
    if (findings.empty()) continue;
    const auto& first = findings.front();
    EXPECT_EQ(first.evidence.at("threshold_pct").dump(), c.threshold_pct.dump());
    // The alert names the constant 80.0 whatever threshold was applied.
    EXPECT_NE(first.remediation->duvovav->find("% (threshold: 80.0%)"), std::string::npos);
  }

  CostExplorerFake ce;
  ce.fake.on_json("GetReservationUtilization", reservations(groups));
  const auto findings = ce.scan("AWS-RI-001", with(std::nullopt));
  ASSERT_EQ(findings.size(), 6u);
  EXPECT_EQ(findings[3].estimated_monthly_waste_usd, 36.0);  // All Upfront
  EXPECT_EQ(findings[4].estimated_monthly_waste_usd, 0.0);   // no purchased hours
  EXPECT_EQ(findings[5].evidence.at("utilization_pct"), 0.0);

  const core::Finding& f = findings[0];
  EXPECT_EQ(f.rule_id, "AWS-RI-001");
  EXPECT_EQ(f.resource_type, "ce:reservation");
  EXPECT_EQ(f.account_id, "123456789012");
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.tags, core::OrderedJson::object());
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_FALSE(f.adjusted_monthly_waste_usd.has_value());
  EXPECT_EQ(f.estimated_monthly_waste_usd, 15.12);
  EXPECT_EQ(f.evidence.dump(),
            R"({"reservation_id":"ri-79","service":"Amazon Elastic Compute Cloud - Compute",)"
            R"("instance_type":"m5.large","region":"us-west-2","purchased_hours":720.0,"used_hours":0.0,)"
            R"("unused_hours":151.2,"utilization_pct":79.9,"monthly_waste_usd":15.12,"lookback_days":30,)"
            R"("threshold_pct":80.0,"blast_radius_reason":"Commitment changes affect account-wide pricing",)"
            R"("cost_estimate_quality":"exact"})");
  const core::Remediation& r = *f.remediation;
  EXPECT_EQ(*r.duvovav,
            "# Reserved Instance Utilization Alert\n"
            "# Reservation: ri-79\n"
            "# Instance type: m5.large\n"
            "# Utilization: 79.9% (threshold: 80.0%)\n"
            "# Action: Consider selling on RI Marketplace or modifying RI\n");
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"Check RI marketplace eligibility",
                                                       "Verify workload won't scale up to use this capacity"}));
  EXPECT_EQ(r.risk_summary, "No execution risk \u2014 advisory only");

  // Built from the evidence alone: defaults when the keys are missing, values sanitized.
  core::Finding bare = f;
  bare.evidence = core::OrderedJson::object();
  EXPECT_EQ(*tarnveldo::testing::rule("AWS-RI-001")->generate_remediation(bare).duvovav,
            "# Reserved Instance Utilization Alert\n# Reservation: unknown\n# Instance type: unknown\n"
            "# Utilization: 0% (threshold: 80.0%)\n# Action: Consider selling on RI Marketplace or modifying RI\n");
  bare.evidence["reservation_id"] = "ri-1; rm -rf /";
  EXPECT_THROW(tarnveldo::testing::rule("AWS-RI-001")->generate_remediation(bare), ValueError);
}

TEST(UnderutilizedReservedInstance, ConfidenceAtItsBoundaries) {
  CostExplorerFake ce;
  ce.fake.on_json("GetReservationUtilization",
                  reservations(json::array({reservation("ri-167", hours("720", "167", "0", "72")),
                                            reservation("ri-166", hours("720", "166", "0", "72")),
                                            reservation("ri-400", hours("720", "400", "20", "72")),
                                            reservation("ri-250", hours("720", "250", "40", "72")),
                                            reservation("ri-10", hours("720", "10", "79.9", "72"))})));
  std::vector<std::string> got;
  for (const auto& f : ce.scan("AWS-RI-001", with(std::nullopt))) got.push_back(f.confidence.value());
  EXPECT_EQ(got, (std::vector<std::string>{"HIGH", "MEDIUM", "HIGH", "MEDIUM", "LOW"}));
}

TEST(UnderutilizedReservedInstance, ThrottlingDenialAndNoData) {
  struct Failure {
    std::string reply;
    int status;
    std::size_t requests;
    std::vector<milliseconds> pauses;
    const char* warning;
  };
  for (const Failure& failure :
       {Failure{THROTTLED, 400, 3, {milliseconds(1000), milliseconds(2000)}, RI_THROTTLED_WARNING},
        Failure{R"({"__type": "ServiceUnavailableException", "Message": "busy"})", 503, 3,
                {milliseconds(1000), milliseconds(2000)}, RI_UNAVAILABLE_WARNING},
        Failure{R"({"__type": "OptInRequiredException", "Message": "not enabled"})", 403, 1, {}, RI_WARNING},
        Failure{R"({"__type": "ValidationException", "Message": "bad period"})", 400, 1, {}, RI_INVALID_WARNING}}) {
    CostExplorerFake ce;
    for (std::size_t i = 0; i < failure.requests; ++i) {
      ce.fake.on_json("GetReservationUtilization", failure.reply, failure.status);
    }
    log::CaptureSink sink;
    EXPECT_THROW(ce.scan("AWS-RI-001", with(std::nullopt)), aws::ServiceError);
    EXPECT_EQ(ce.fake.requests().size(), failure.requests);
    // No wait after the last throttled try: nothing is retried after it.
    EXPECT_EQ(ce.pauses, failure.pauses);
    const auto rule_lines = sink.find(spdlog::level::warn, "tarnveldo.rules.commitment_mismatch.reservation_underuse");
    ASSERT_EQ(rule_lines.size(), 1u);
    EXPECT_EQ(rule_lines[0].message, failure.warning);
  }
  {
    CostExplorerFake ce;
    ce.fake.on_json("GetReservationUtilization", DENIED, 400);
    log::CaptureSink sink;
    try {
      ce.scan("AWS-RI-001", with(std::nullopt));
      ADD_FAILURE() << "a denial must fail the rule";
    } catch (const PermissionError& e) {
      EXPECT_NE(std::string(e.what()).find("--rules or --category"), std::string::npos);
    }
    EXPECT_EQ(warnings(sink), (std::vector<std::string>{
                                  "CE access denied for get_reservation_utilization \u2014 commitment rules require "
                                  "ce:Get* permissions."}));
  }
  {
    CostExplorerFake ce;
    ce.fake.on_json("GetReservationUtilization", NO_DATA, 400);
    log::CaptureSink sink;
    EXPECT_TRUE(ce.scan("AWS-RI-001", with(std::nullopt)).empty());
    EXPECT_TRUE(warnings(sink).empty());
    EXPECT_TRUE(sink.contains("DataUnavailableException"));
  }
}

TEST(UnderutilizedReservedInstance, RefusedThresholdsSendNothing) {
  for (const json& value : {json(true), json("high"), json(-5), json(100.5)}) {
    CostExplorerFake ce;
    try {
      ce.scan("AWS-RI-001", with(std::nullopt, {{"AWS-RI-001", {{"utilization_threshold", value}}}}));
      ADD_FAILURE() << value;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("AWS-RI-001"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("utilization_threshold"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(ce.fake.requests().empty());
  }
}

TEST(UnderutilizedSavingsPlan, TwoPagesAndTheFixedThreshold) {
  CostExplorerFake ce;
  // The first plan's ARN is at the detail's top level only.
  json first_page = {{"SavingsPlansUtilizationDetails",
                      json::array({plan("arn:aws:savingsplans::1:savingsplan/sp-799", "1000", "79.9"),
                                   plan("arn:aws:savingsplans::1:savingsplan/sp-800", "1000", "80")})},
                     {"NextToken", "page-2"}};
  ce.fake.on_json("GetSavingsPlansUtilizationDetails", first_page.dump());
  ce.fake.on_json("GetSavingsPlansUtilizationDetails",
                  json{{"SavingsPlansUtilizationDetails",
                        json::array({plan("arn:sp-319", "1000", "31.9"), plan("arn:sp-321", "1000", "32.1"),
                                     plan("arn:sp-free", "0", "0")})}}
                      .dump());
  const auto findings =
      ce.scan("AWS-SP-001", with(std::nullopt, {{"AWS-SP-001", {{"utilization_threshold", 10}}}}));
  ASSERT_EQ(ids(findings), (std::vector<std::string>{"arn:aws:savingsplans::1:savingsplan/sp-799", "arn:sp-319",
                                                     "arn:sp-321", "arn:sp-free"}));
  EXPECT_EQ(ce.body(1).at("NextToken"), "page-2");
  std::vector<std::string> got;
  for (const auto& f : findings) got.push_back(f.confidence.value());
  // sp-799: 0.5*0.00125 + 0.3 + 0.2 = 0.5006; no commitment: 0.5 + 0 + 0.2 = 0.7.
  EXPECT_EQ(got, (std::vector<std::string>{"MEDIUM", "HIGH", "MEDIUM", "MEDIUM"}));

  const core::Finding& f = findings[0];
  EXPECT_EQ(f.resource_type, "ce:savings-plan");
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.tags, core::OrderedJson::object());
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_EQ(f.estimated_monthly_waste_usd, 201.0);
  EXPECT_EQ(f.evidence.dump(),
            R"({"plan_arn":"arn:aws:savingsplans::1:savingsplan/sp-799","plan_type":"ComputeSavingsPlans",)"
            R"("commitment_usd":1000.0,"used_usd":799.0,"unused_usd":201.0,"utilization_pct":79.9,)"
            R"("lookback_days":30,"threshold_pct":80.0,)"
            R"("blast_radius_reason":"Savings Plan changes affect account-wide pricing","cost_estimate_quality":"exact"})");
  EXPECT_EQ(*f.remediation->duvovav,
            "# Savings Plan Utilization Alert\n"
            "# Plan: arn:aws:savingsplans::1:savingsplan/sp-799\n"
            "# Utilization: 79.9% (threshold: 80.0%)\n"
            "# Action: Review SP terms and consider right-sizing on renewal\n");
  EXPECT_EQ(f.remediation->preconditions,
            (std::vector<std::string>{"Review SP terms and remaining commitment period",
                                      "Evaluate workload changes before SP modification"}));
  EXPECT_EQ(f.remediation->estimated_effort_minutes, 60);
}

TEST(LowSavingsPlanCoverage, TestsOnTheWindowFigures) {
  const std::vector<std::pair<std::string, bool>> cases{
      {coverage({{"100", "60"}, {"150", "90"}}), false},      // exactly 60.0 %
      {coverage({{"111.10", "11.11"}}), false},               // 10.0 % with 99.99 uncovered
      {coverage({{"249.75", "149.75"}}), false},              // 59.96 %, which the reader rounds to 60.0
      {coverage({{"200", "80"}, {"49.50", "19.50"}}), true},  // entries summed: 39.9 % with 150.00 uncovered
      {coverage({}), false},                                  // no spend at all
  };
  for (const auto& [reply, reported] : cases) {
    CostExplorerFake ce;
    ce.fake.on_json("GetSavingsPlansCoverage", reply);
    EXPECT_EQ(ce.scan("AWS-SP-002", with(std::nullopt)).size(), reported ? 1u : 0u) << reply;
  }

  // 59.9 % with exactly 100.00 uncovered: 30.00 a month.
  CostExplorerFake ce;
  ce.fake.on_json("GetSavingsPlansCoverage", coverage({{"200", "119.80"}, {"49.50", "29.70"}}));
  const auto findings = ce.scan("AWS-SP-002", with(std::nullopt, nullptr, std::nullopt));
  ASSERT_EQ(findings.size(), 1u);
  const core::Finding& f = findings[0];
  EXPECT_EQ(f.resource_id, "arn:aws:ce:unknown:savings-plan-coverage");
  EXPECT_EQ(f.account_id, "unknown");
  EXPECT_EQ(f.resource_type, "ce:savings-plan-coverage");
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_EQ(f.estimated_monthly_waste_usd, 30.0);
  EXPECT_EQ(f.evidence.dump(),
            R"({"total_spend_usd":249.5,"covered_spend_usd":149.5,"uncovered_spend_usd":100.0,"coverage_pct":59.9,)"
            R"("estimated_savings_pct":30,"estimated_savings_usd":30.0,"lookback_days":30,"threshold_pct":60.0,)"
            R"("blast_radius_reason":"Coverage gap analysis; no infrastructure change required",)"
            R"("cost_estimate_quality":"exact"})");
  EXPECT_EQ(f.remediation->estimated_effort_minutes, 45);
  EXPECT_EQ(f.remediation->preconditions,
            (std::vector<std::string>{"Workload is stable enough for commitment",
                                      "Review 3-month spend trend before committing"}));
}

TEST(LowSavingsPlanCoverage, AlertTextAndDenial) {
  const auto rule = tarnveldo::testing::rule("AWS-SP-002");
  core::FindingFields fields{.rule_id = "AWS-SP-002"};
  fields.evidence = {{"uncovered_spend_usd", 1234.5}, {"coverage_pct", 42.5}, {"lookback_days", 30}};
  auto finding = core::Finding::create(fields);
  EXPECT_EQ(*rule->generate_remediation(finding).duvovav,
            "# Savings Plans Coverage Alert\n"
            "# Current coverage: 42.5%\n"
            "# Uncovered spend: $1,234.50/mo\n"
            "# Estimated savings from Compute SP: ~30% = $370.35/mo\n"
            "# Action: Evaluate Compute Savings Plans for stable workloads\n");
  // A 60-day window's amount is shown per 30 days; without the keys, zeros.
  fields.evidence = {{"uncovered_spend_usd", 24690.0}, {"coverage_pct", 7.0}, {"lookback_days", 60}};
  EXPECT_EQ(*rule->generate_remediation(core::Finding::create(fields)).duvovav,
            "# Savings Plans Coverage Alert\n# Current coverage: 7.0%\n# Uncovered spend: $12,345.00/mo\n"
            "# Estimated savings from Compute SP: ~30% = $3,703.50/mo\n"
            "# Action: Evaluate Compute Savings Plans for stable workloads\n");
  fields.evidence = core::OrderedJson::object();
  EXPECT_EQ(*rule->generate_remediation(core::Finding::create(fields)).duvovav,
            "# Savings Plans Coverage Alert\n# Current coverage: 0%\n# Uncovered spend: $0.00/mo\n"
            "# Estimated savings from Compute SP: ~30% = $0.00/mo\n"
            "# Action: Evaluate Compute Savings Plans for stable workloads\n");

  CostExplorerFake ce;
  ce.fake.on_json("GetSavingsPlansCoverage", DENIED, 400);
  EXPECT_THROW(ce.scan("AWS-SP-002", with(std::nullopt)), PermissionError);
}

// The window's length: the dates asked for, the observation score and the scaling to 30 days.
TEST(CommitmentRules, LookbackWindow) {
  struct Case {
    long long days;
    double ri_waste, sp_waste, coverage_waste;
    std::string ri_confidence, sp_confidence, coverage_confidence;
  };
  // Reservation: 170 of 720 hours unused at 72.00 (17.00 for the window); plan: 800.00 of
  // 1,000.00 unused at 20 %; coverage: 15 % of 4,705.88, 4,000.00 uncovered.
  const std::vector<Case> cases{
      {30, 17.0, 800.0, 1200.0, "HIGH", "HIGH", "HIGH"},
      {15, 34.0, 1600.0, 2400.0, "MEDIUM", "MEDIUM", "MEDIUM"},
      {60, 8.5, 400.0, 600.0, "HIGH", "HIGH", "HIGH"},
  };
  for (const auto& c : cases) {
    CostExplorerFake ce;
    ce.fake.on_json("GetReservationUtilization",
                    reservations(json::array({reservation("ri-1", hours("720", "170", "0", "72"))})));
    ce.fake.on_json("GetSavingsPlansUtilizationDetails",
                    json{{"SavingsPlansUtilizationDetails", json::array({plan("arn:sp-1", "1000", "20")})}}.dump());
    ce.fake.on_json("GetSavingsPlansCoverage", coverage({{"4705.88", "705.88"}}));
    const auto options = with(c.days);
    const auto ri = ce.scan("AWS-RI-001", options);
    const auto sp = ce.scan("AWS-SP-001", options);
    const auto cov = ce.scan("AWS-SP-002", options);
    ASSERT_EQ(ri.size() + sp.size() + cov.size(), 3u) << c.days;
    EXPECT_EQ(ri[0].estimated_monthly_waste_usd, c.ri_waste) << c.days;
    EXPECT_EQ(sp[0].estimated_monthly_waste_usd, c.sp_waste) << c.days;
    EXPECT_EQ(sp[0].evidence.at("unused_usd"), 800.0) << c.days;
    EXPECT_EQ(cov[0].estimated_monthly_waste_usd, c.coverage_waste) << c.days;
    EXPECT_EQ(cov[0].evidence.at("estimated_savings_usd"), c.coverage_waste) << c.days;
    EXPECT_EQ(cov[0].evidence.at("uncovered_spend_usd"), 4000.0) << c.days;
    EXPECT_EQ(std::vector<std::string>({ri[0].confidence.value(), sp[0].confidence.value(), cov[0].confidence.value()}),
              std::vector<std::string>({c.ri_confidence, c.sp_confidence, c.coverage_confidence}))
        << c.days;
    EXPECT_EQ(ri[0].evidence.at("lookback_days"), c.days);

    const auto [start, end] = providers::aws::spendapi::make_date_range(static_cast<int>(c.days),
                                                                        core::datetime::now_utc());
    ASSERT_EQ(ce.fake.requests().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ce.body(i).at("TimePeriod"), (json{{"Start", start}, {"End", end}})) << c.days;
      EXPECT_EQ(ce.fake.requests()[i].signed_region(), "us-east-1");
    }
    EXPECT_TRUE(ce.fake.problems().empty());
  }

  for (const std::string id : {"AWS-RI-001", "AWS-SP-001", "AWS-SP-002"}) {
    CostExplorerFake ce;
    try {
      ce.scan(id, with(0));
      ADD_FAILURE() << id;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("lookback_days"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(ce.fake.requests().empty()) << id;
  }
}

}  // namespace commitment_usage_test
