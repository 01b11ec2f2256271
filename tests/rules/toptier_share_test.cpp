// AWS-BEDROCK-005: Bedrock spend concentrated on top-tier models, read from Cost Explorer at the
// project's fake endpoint (exact requests, pages and failures).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/modernization/toptier_share.hpp"

namespace toptier_share_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using rules::modernization::aggregate_by_model;

namespace {

const char* kRule = "AWS-BEDROCK-005";
const char* kOpus = "anthropic.claude-3-opus-20240229-v1:0";

json group(const json& keys, const std::string& amount) {
  json g = {{"Metrics", {{"UnblendedCost", {{"Amount", amount}, {"Unit", "USD"}}}}}};
  if (!keys.is_null()) g["Keys"] = keys;
  return g;
}

std::string answer(const json& groups) { return json{{"ResultsByTime", {{{"Groups", groups}}}}}.dump(); }

core::ScanOptions options_for(const char* scan_time, std::optional<std::string> account) {
  auto options = scan_options(at(scan_time));
  options.account_id = std::move(account);
  return options;
}

std::vector<std::string> warnings(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.find(spdlog::level::warn, "tarnveldo.rules.modernization.toptier_share")) {
    out.push_back(r.message);
  }
  return out;
}

}  // namespace

// The request's fields and window, every page of the answer and both periods of a page; Cost
// Explorer is asked in us-east-1 whatever region the scan starts in.
TEST(TopTierShare, ReadsEveryPageAndReportsTheAccount) {
  FakeAws fake;
  fake.expect_signing("ce", "us-east-1");
  fake.on_json("GetCostAndUsage", json{{"ResultsByTime",
                                        {{{"Groups", {group({"USE1-claude-3-opus-20240229-v1:0-input-tokens"}, "900.5")}}},
                                         {{"Groups", {group({"USE1-NovaLite-output-tokens"}, "99.5")}}}}},
                                       {"NextPageToken", "page-2"}}
                                      .dump());
  fake.on_json("GetCostAndUsage", answer({group({"USE1-nova-pro-v1:0-input-tokens"}, "500"),
                                          group({"USE1-Claude3Haiku-input-tokens"}, "0.004")}));
  auto session = fake.session("eu-west-1");
  const auto findings = rule(kRule)->scan(session, "eu-west-1", "acme",
                                          options_for("2030-01-15T10:00:00Z", std::string("123456789012")));
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json first = json::parse(requests[0].body);
  EXPECT_EQ(first, json::parse(R"({"TimePeriod": {"Start": "2029-12-16", "End": "2030-01-15"},
      "Granularity": "MONTHLY", "Metrics": ["UnblendedCost"],
      "Filter": {"Dimensions": {"Key": "SERVICE", "Values": ["Amazon Bedrock"]}},
      "GroupBy": [{"Type": "DIMENSION", "Key": "USAGE_TYPE"}]})"));
  json second = json::parse(requests[1].body);
  EXPECT_EQ(second["NextPageToken"], "page-2");
  second.erase("NextPageToken");
  EXPECT_EQ(second, first);

  ASSERT_EQ(findings.size(), 1u);
  const auto& f = findings[0];
  EXPECT_EQ(f.resource_id, "bedrock-usage-123456789012");
  EXPECT_EQ(f.account_id, "123456789012");
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.tenant_id, "acme");
  EXPECT_EQ(f.resource_type, "bedrock:usage-profile");
  EXPECT_EQ(f.category, core::Category::MODERNIZATION);
  EXPECT_EQ(f.confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.pricing_basis, "ce-amortized");
  EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.finding_class, "hygiene");
  EXPECT_EQ(f.tags, core::OrderedJson::object());
  // 1400.5 of 1500.004 went to Opus and Nova Pro.
  EXPECT_EQ(f.evidence.dump(),
            R"({"top_tier_share_pct":93.4,"top_tier_cost_usd":1400.5,"total_bedrock_cost_usd":1500.0,)"
            R"("top_tier_models_observed":["amazon.nova-pro-v1:0","anthropic.claude-3-opus-20240229-v1:0"],)"
            R"("other_models_observed":["other"],"top_tier_catalog":["amazon.nova-pro-v1:0",)"
            R"("anthropic.claude-3-5-sonnet-20240620-v1:0","anthropic.claude-3-5-sonnet-20241022-v2:0",)"
            R"("anthropic.claude-3-opus-20240229-v1:0","anthropic.claude-3-sonnet-20240229-v1:0",)"
            R"("meta.llama3-70b-instruct-v1:0","mistral.mistral-large-2407-v1:0"],"threshold_medium_pct":60.0,)"
            R"("threshold_low_pct":40.0,"lookback_days":30,"blast_radius_reason":"This finding does not propose )"
            R"(any action. It flags an observation (cost concentration on top-tier models) for the customer to )"
            R"(discuss with their AI engineering team. No resource is modified.","cost_estimate_quality":"rough"})");

  ASSERT_TRUE(f.remediation.has_value());
  const core::Remediation& r = *f.remediation;
  EXPECT_EQ(r.cli_script, std::nullopt);
  EXPECT_EQ(r.terraform, std::nullopt);
  EXPECT_EQ(*r.duvovav,
            "# Bedrock Top-Tier Concentration Observation\n"
            "# Top-tier share: 93.4% of $1500.0/mo Bedrock spend\n"
            "# This is NOT a recommendation to switch models \u2014 that\n"
            "# decision requires task-quality benchmarks Tarnveldo cannot\n"
            "# produce. It is a conversation starter:\n"
            "#   1. Which use cases run on top-tier models today?\n"
            "#   2. Have lower-tier models been evaluated for any of them?\n"
            "#   3. Is prompt caching enabled where viable?\n"
            "#   4. Is batch inference viable for any of these flows?\n");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                 "Review list of active use cases and their model selection rationale",
                                 "Confirm whether eval harnesses exist for lower-tier comparison",
                                 "Identify which workloads are latency-sensitive vs batch-compatible"}));
  EXPECT_EQ(r.estimated_effort_minutes, 45);
  EXPECT_TRUE(r.rollback_steps.empty());
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary,
            "No execution risk \u2014 advisory only. This finding proposes no action; it surfaces a data point "
            "for the AI engineering team to consider.");

  const auto& rule_ref = *rule(kRule);
  EXPECT_TRUE(rule_ref.is_global());
  EXPECT_EQ(rule_ref.api_calls(),
            (std::vector<core::ApiCallDescriptor>{{"ce", "get_cost_and_usage", "fixed", 1,
                                                   "Billable: Bedrock cost grouped by USAGE_TYPE over 30 days"}}));
  EXPECT_EQ(rule_ref.assess_blast_radius(session, json::object(), "eu-west-1"), core::BlastRadiusLevel::LOW);
  EXPECT_THROW(rule_ref.assess_blast_radius(session, json("i-1"), "eu-west-1"), TypeError);
}

// The share of positive spend booked to top-tier models decides the finding and its confidence.
TEST(TopTierShare, SharesAndBookings) {
  struct Case {
    const char* name;
    json groups;
    std::optional<core::Confidence> confidence;  // none: no finding
    double share_pct;
    json top_tier_models;
    json other_models;
  };
  const std::string opus = "USE1-claude-3-opus-20240229-v1:0-output-tokens";
  const std::string other = "USE1-Claude3Haiku-input-tokens";
  const std::vector<Case> cases = {
      {"just under 40 %", {group({opus}, "39.99"), group({other}, "60.01")}, std::nullopt, 0.0, {}, {}},
      {"exactly 40 %", {group({opus}, "40"), group({other}, "60")}, core::Confidence::LOW, 40.0, {kOpus}, {"other"}},
      {"exactly 60 %", {group({opus}, "60"), group({other}, "40")}, core::Confidence::LOW, 60.0, {kOpus}, {"other"}},
      {"just above 60 %", {group({opus}, "60.01"), group({other}, "39.99")}, core::Confidence::MEDIUM, 60.0, {kOpus},
       {"other"}},
      {"all top-tier", {group({opus}, "12")}, core::Confidence::MEDIUM, 100.0, {kOpus}, json::array()},
      // Credits and zero rows count for nothing; a group without keys is "other".
      {"credits, zero rows, no keys",
       {group({opus}, "50"), group({opus}, "-100"), group({other}, "0"), group(nullptr, "50"), group({other}, "n/a")},
       core::Confidence::LOW, 50.0, {kOpus}, {"other"}},
      // The catalog tail in other letter case is no match.
      {"other letter case", {group({"USE1-CLAUDE-3-OPUS-20240229-V1:0-input"}, "70"), group({opus}, "30")},
       std::nullopt, 0.0, {}, {}},
      {"no spend", json::array(), std::nullopt, 0.0, {}, {}},
  };
  for (const auto& c : cases) {
    FakeAws fake;
    fake.on_json("GetCostAndUsage", answer(c.groups));
    auto session = fake.session();
    const auto findings = rule(kRule)->scan(session, "us-east-1", "t", options_for("2030-01-15T00:00:00Z", std::nullopt));
    EXPECT_EQ(fake.problems(), std::vector<std::string>{}) << c.name;
    if (!c.confidence) {
      EXPECT_TRUE(findings.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(findings.size(), 1u) << c.name;
    const auto& f = findings[0];
    EXPECT_EQ(f.confidence, *c.confidence) << c.name;
    EXPECT_EQ(f.evidence.at("top_tier_share_pct"), c.share_pct) << c.name;
    EXPECT_EQ(f.evidence.at("top_tier_models_observed"), c.top_tier_models) << c.name;
    EXPECT_EQ(f.evidence.at("other_models_observed"), c.other_models) << c.name;
    EXPECT_EQ(f.resource_id, "bedrock-usage-unknown") << c.name;
    EXPECT_EQ(f.account_id, "unknown") << c.name;
  }
}

// A usage type holding two catalog tails is booked to the first model in byte order of the ids.
TEST(TopTierShare, BookingOrderAndAnswerShape) {
  const auto spend = aggregate_by_model(json::parse(R"({"ResultsByTime": [
      {"Groups": [{"Keys": ["claude-3-opus-20240229-v1:0+nova-pro-v1:0"], "Metrics": {"UnblendedCost": {"Amount": "2"}}},
                  {"Keys": ["USE1-Llama3-8B-input-tokens"], "Metrics": {"UnblendedCost": {"Amount": "1.5"}}}]},
      {"TimePeriod": {}},
      {"Groups": [{"Keys": ["llama3-70b-instruct-v1:0"], "Metrics": {}}]}]})"));
  EXPECT_EQ(spend.per_model, (std::vector<std::pair<std::string, double>>{{"amazon.nova-pro-v1:0", 2.0},
                                                                           {"other", 1.5}}));
  EXPECT_EQ(spend.total, 3.5);
  EXPECT_EQ(aggregate_by_model(json::object()).total, 0.0);
  EXPECT_THROW(aggregate_by_model(json::array()), TypeError);
}

// Cost Explorer refused, throttled or failing past the retries: a warning naming the error (only a
// denial as a permission), no finding and a failed rule (never "no concentration").
TEST(TopTierShare, UnreadableSpendFailsTheRule) {
  struct Case {
    const char* code;
    int status;
    std::size_t requests;
    std::string warning;
  };
  for (const Case& c :
       {Case{"AccessDeniedException", 400, 1,
             "AWS-BEDROCK-005: CE get_cost_and_usage failed (AccessDeniedException). Required IAM: ce:GetCostAndUsage."},
        // A throttle names no permission: it says who throttled and how often it was tried.
        Case{"LimitExceededException", 400, 3,
             "AWS-BEDROCK-005: Cost Explorer throttled the scan: GetCostAndUsage was still throttled after 3 attempts "
             "(LimitExceededException); nothing was checked, scan again later"},
        // Nor does a server error: it says what happened and how often it was tried.
        Case{"InternalServerException", 500, 3,
             "AWS-BEDROCK-005: Cost Explorer could not be read: GetCostAndUsage still failed after 3 attempts (HTTP "
             "500 InternalServerException); nothing was checked, scan again later"},
        // A refusal that is no denial is not one of permissions either.
        Case{"ValidationException", 400, 1, "AWS-BEDROCK-005: CE get_cost_and_usage failed (ValidationException)."}}) {
    FakeAws fake;
    const std::string error = json{{"__type", c.code}, {"Message", "refused"}}.dump();
    for (std::size_t i = 0; i < c.requests; ++i) fake.on_json("GetCostAndUsage", error, c.status);
    auto session = fake.session();
    log::CaptureSink sink;
    EXPECT_THROW(rule(kRule)->scan(session, "us-east-1", "t", options_for("2030-01-15T00:00:00Z", std::nullopt)),
                 aws::ServiceError)
        << c.code;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.code;
    EXPECT_EQ(warnings(sink), std::vector<std::string>{c.warning}) << c.code;
  }
}

TEST(TopTierShare, ObservationTextFromTheEvidence) {
  struct Case {
    core::OrderedJson evidence;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{{"top_tier_share_pct", 72.4}, {"total_bedrock_cost_usd", 1234.56}},
       "# Top-tier share: 72.4% of $1234.56/mo Bedrock spend"},
      {{{"top_tier_share_pct", 100.0}, {"total_bedrock_cost_usd", 1500.0}},
       "# Top-tier share: 100.0% of $1500.0/mo Bedrock spend"},
      {core::OrderedJson::object(), "# Top-tier share: 0% of $0/mo Bedrock spend"},
  };
  for (const auto& c : cases) {
    const auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                                .resource_id = "bedrock-usage-1", .rule_id = kRule,
                                                .evidence = c.evidence});
    const core::Remediation r = rule(kRule)->generate_remediation(finding);
    const std::string& text = *r.duvovav;
    const auto start = text.find('\n') + 1;
    EXPECT_EQ(text.substr(start, text.find('\n', start) - start), c.line);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(core::BaseRule::stamp_proposal_headers(r), r);
  }
}

}  // namespace toptier_share_test
