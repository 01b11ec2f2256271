// The language-model narrative: the prompts sent (anonymised), the request, and how every kind
// of answer and failure of the Messages API comes back, against a fake API on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_messages.hpp"
#include "support/sample_findings.hpp"
#include "support/scoped_env.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/output/llm_story.hpp"

namespace llm_story_test {

using namespace tarnveldo;
using namespace tarnveldo::output;
using tarnveldo::testing::FakeMessagesApi;
using tarnveldo::testing::MessagesReply;
using ::testing::HasSubstr;

namespace {

constexpr const char* kKey = "sk-ant-test-DO-NOT-LEAK-0123456789";

// The payload texts below were written by python3's json.dumps(indent=2) from the same inputs.
constexpr const char* kPayloadSeveralAccounts = R"JSON({
  "total_findings": 9,
  "total_monthly_waste_usd": 1234.57,
  "total_annual_waste_usd": 14814.81,
  "spend_context_pct": 12.5,
  "provider": "aws",
  "regions": [
    "us-east-1",
    "eu-west-1"
  ],
  "scan_profile": "deep",
  "categories": {
    "orphaned": {
      "count": 2,
      "monthly_waste_usd": 60.0
    },
    "idle": {
      "count": 3,
      "monthly_waste_usd": 12.68
    },
    "custom_cat": {
      "count": 1,
      "monthly_waste_usd": 30.0
    },
    "overprovisioned": {
      "count": 1,
      "monthly_waste_usd": 20.0
    },
    "commitment_mismatch": {
      "count": 1,
      "monthly_waste_usd": 0.0
    }
  },
  "priority_distribution": {
    "P1": 3,
    "P4": 3,
    "P3": 1,
    "P2": 1
  },
  "top_findings": [
    {
      "label": "Resource-1",
      "rule_id": "AWS-EBS-001",
      "category": "orphaned",
      "monthly_waste_usd": 50.0,
      "confidence": "HIGH"
    },
    {
      "label": "Resource-2",
      "rule_id": "AWS-X-001",
      "category": "custom_cat",
      "monthly_waste_usd": 30.0,
      "confidence": "SOMEWHAT"
    },
    {
      "label": "Resource-3",
      "rule_id": "AWS-EC2-002",
      "category": "overprovisioned",
      "monthly_waste_usd": 20.0,
      "confidence": "HIGH"
    },
    {
      "label": "Resource-4",
      "rule_id": "AWS-EIP-001",
      "category": "orphaned",
      "monthly_waste_usd": 10.0,
      "confidence": "HIGH"
    },
    {
      "label": "Resource-5",
      "rule_id": "AWS-EC2-001",
      "category": "idle",
      "monthly_waste_usd": 5.0,
      "confidence": "MEDIUM"
    }
  ],
  "maturity_signals": {
    "categories_affected": 5,
    "has_orphaned_resources": true,
    "has_commitment_issues": true,
    "has_scheduling_gaps": false,
    "top_3_waste_concentration_pct": 81.5,
    "orphaned_ratio_pct": 25.0,
    "p1_ratio_pct": 37.5,
    "ownership_coverage_pct": 80.0,
    "recurring_drift_pct": 50.0
  },
  "account_count": 3,
  "accounts": [
    {
      "label": "Account-1",
      "finding_count": 5,
      "monthly_waste_usd": 100.12
    },
    {
      "label": "Account-2",
      "finding_count": 0,
      "monthly_waste_usd": 0.0
    },
    {
      "label": "Account-3",
      "finding_count": 3,
      "monthly_waste_usd": 2.67
    }
  ]
})JSON";
constexpr const char* kPayloadEmpty = R"JSON({
  "total_findings": 0,
  "total_monthly_waste_usd": 0.0,
  "total_annual_waste_usd": 0.0,
  "spend_context_pct": null,
  "provider": "aws",
  "regions": [],
  "scan_profile": "quick",
  "categories": {},
  "priority_distribution": {},
  "top_findings": [],
  "maturity_signals": {
    "categories_affected": 0,
    "has_orphaned_resources": false,
    "has_commitment_issues": false,
    "has_scheduling_gaps": false,
    "top_3_waste_concentration_pct": 0.0,
    "orphaned_ratio_pct": 0.0,
    "p1_ratio_pct": 0.0,
    "ownership_coverage_pct": 0.0,
    "recurring_drift_pct": null
  }
})JSON";

const std::string kPieceA = "Generate an executive audit narrative for the following Tarnveldo scan results.\n\n";
const std::string kPieceB =
    "\n\nReturn valid JSON with exactly these keys:\n{\n"
    "  \"headline\": \"string -- one-line executive headline with dollar figure\",\n"
    "  \"opening\": \"string -- 2-3 sentence opening paragraph with key stats\",\n";
const std::string kAccountLine =
    "  \"account_breakdown\": \"string -- per-account waste distribution (use Account-N labels)\",\n";
const std::string kPieceC =
    "  \"category_breakdown\": \"string -- multi-line breakdown by category\",\n"
    "  \"top_finding\": \"string -- description of highest-impact finding (anonymized)\",\n"
    "  \"maturity_assessment\": \"string -- FinOps maturity assessment paragraph using Crawl/Walk/Run\",\n"
    "  \"recommendations\": [\"string -- actionable recommendation 1\", \"...up to 5\"],\n"
    "  \"pricing_caveat\": \"string -- pricing methodology caveat\"\n}";

struct Shape {
  const char* category;
  std::optional<double> waste;
  std::optional<std::string> priority;
  const char* ownership;
  std::optional<std::string> drift;
  const char* confidence;
  const char* rule_id;
};

core::Finding make_finding(const Shape& s, int i) {
  core::Finding f = tarnveldo::testing::sample_finding("i-" + std::to_string(i), s.rule_id, core::Category::IDLE, s.waste);
  f.category = core::StrEnum<core::Category>(std::string(s.category));
  f.confidence = core::StrEnum<core::Confidence>(std::string(s.confidence));
  f.priority_label = s.priority;
  f.ownership_signal = core::StrEnum<core::OwnershipSignal>(std::string(s.ownership));
  if (s.drift) f.drift_status = core::StrEnum<core::DriftStatus>(*s.drift);
  return f;
}

core::ScanEnvelope envelope_of(const std::vector<Shape>& shapes) {
  core::ScanEnvelope e;
  int i = 0;
  for (const auto& s : shapes) e.findings.push_back(make_finding(s, ++i));
  e.finding_count = static_cast<long long>(e.findings.size());
  e.scan_profile = "quick";
  return e;
}

// Eight findings over five categories (one a plain text), ties, absent and empty priorities,
// three accounts, and a finding count that differs from the list.
core::ScanEnvelope several_accounts() {
  core::ScanEnvelope e = envelope_of({
      {"orphaned", 50.0, "P1", "OWNED", "RECURRING", "HIGH", "AWS-EBS-001"},
      {"idle", 5.0, std::nullopt, "UNKNOWN", std::nullopt, "MEDIUM", "AWS-EC2-001"},
      {"custom_cat", 30.0, "P1", "UNOWNED", std::nullopt, "SOMEWHAT", "AWS-X-001"},
      {"idle", 2.675, "P3", "UNKNOWN", "NEW", "LOW", "AWS-NGW-001"},
      {"overprovisioned", 20.0, "P1", "OWNED", "RECURRING", "HIGH", "AWS-EC2-002"},
      {"commitment_mismatch", std::nullopt, "", "OWNED", "RESOLVED", "MEDIUM", "AWS-RI-001"},
      {"orphaned", 10.0, "P2", "UNKNOWN", std::nullopt, "HIGH", "AWS-EIP-001"},
      {"idle", 5.0, "P4", "OWNED", std::nullopt, "LOW", "AWS-ELB-001"},
  });
  e.finding_count = 9;
  e.total_monthly_waste_usd = 1234.5678;
  e.total_annual_waste_usd = 14814.8136;
  e.spend_context_pct = 12.5;
  e.regions = {"us-east-1", "eu-west-1"};
  e.scan_profile = "deep";
  e.account_summaries = {{"111111111111", "prod", 5, 100.125}, {"222222222222", "dev", 0, 0.0},
                         {"333333333333", "sandbox", 3, 2.675}};
  return e;
}

nlohmann::json payload_of(const std::string& user_prompt) {
  const auto end = user_prompt.find(kPieceB);
  return nlohmann::json::parse(user_prompt.substr(kPieceA.size(), end - kPieceA.size()));
}

std::string answer_json(const std::string& recommendations = R"(["Delete the orphaned volumes"])") {
  return R"({"headline": "H", "opening": "O", "category_breakdown": "C", "top_finding": "T",
             "maturity_assessment": "M", "recommendations": )" +
         recommendations + R"(, "pricing_caveat": "P"})";
}

}  // namespace

TEST(LlmPrompt, SystemPromptIsTheFixedText) {
  // 3,111 characters; the one em dash takes three bytes.
  EXPECT_EQ(std::count_if(SYSTEM_PROMPT.begin(), SYSTEM_PROMPT.end(), [](char c) { return (c & 0xC0) != 0x80; }), 3111);
  EXPECT_EQ(SYSTEM_PROMPT.size(), 3113u);
  EXPECT_EQ(std::count(SYSTEM_PROMPT.begin(), SYSTEM_PROMPT.end(), '\n'), 40);
  EXPECT_NE(SYSTEM_PROMPT.back(), '\n');
  EXPECT_EQ(SYSTEM_PROMPT.rfind("You are a senior cloud FinOps consultant", 0), 0u);
  EXPECT_THAT(SYSTEM_PROMPT, HasSubstr("\n- modernization findings -> Rightsizing & Optimization \u2014 Generation Upgrades"));
  EXPECT_THAT(SYSTEM_PROMPT, HasSubstr("\n\n### Pellucor Methodology\n"));
  EXPECT_THAT(SYSTEM_PROMPT, ::testing::EndsWith("code fences, or any text outside the JSON object."));
}

TEST(LlmPrompt, WholeUserPromptForSeveralAccountsAndForNone) {
  EXPECT_EQ(kPieceA.size(), 81u);
  EXPECT_EQ(kPieceB.size(), 193u);
  EXPECT_EQ(kAccountLine.size(), 90u);
  EXPECT_EQ(kPieceC.size(), 385u);
  const auto [system, several] = detail::build_prompt(several_accounts());
  EXPECT_EQ(system, SYSTEM_PROMPT);
  EXPECT_EQ(several, kPieceA + kPayloadSeveralAccounts + kPieceB + kAccountLine + kPieceC);

  core::ScanEnvelope empty;
  empty.scan_profile = "quick";
  EXPECT_EQ(detail::build_prompt(empty).second, kPieceA + kPayloadEmpty + kPieceB + kPieceC);
}

TEST(LlmPrompt, PayloadEdgeCases) {
  struct Case {
    std::string name;
    std::vector<Shape> findings;
    std::string pointer;
    nlohmann::json expected;
  };
  const Shape unknown{"idle", 1.0, "P2", "UNKNOWN", std::nullopt, "LOW", "AWS-EC2-001"};
  const Shape orphan_p1{"orphaned", 1.0, "P1", "OWNED", std::nullopt, "LOW", "AWS-EBS-001"};
  const Shape idle_p1{"idle", 1.0, "P1", "OWNED", std::nullopt, "LOW", "AWS-EC2-001"};
  const Shape idle_p3{"idle", 1.0, "P3", "OWNED", std::nullopt, "LOW", "AWS-EC2-001"};
  auto waste = [](double w, const char* rule) { return Shape{"idle", w, "P2", "OWNED", std::nullopt, "LOW", rule}; };
  auto drift = [](const char* status) { return Shape{"idle", 1.0, "P2", "OWNED", std::string(status), "LOW", "R"}; };
  const std::vector<Case> cases = {
      {"all unknown ownership", {unknown, unknown}, "/maturity_signals/ownership_coverage_pct", nullptr},
      {"no drift status", {idle_p1}, "/maturity_signals/recurring_drift_pct", nullptr},
      {"NEW and RESOLVED lower the recurring share",
       {drift("RECURRING"), drift("NEW"), drift("RESOLVED")},
       "/maturity_signals/recurring_drift_pct",
       33.3},
      {"one of three orphaned", {orphan_p1, idle_p1, idle_p3}, "/maturity_signals/orphaned_ratio_pct", 33.3},
      {"two of three P1", {orphan_p1, idle_p1, idle_p3}, "/maturity_signals/p1_ratio_pct", 66.7},
      {"two wastes hold everything", {waste(30, "A"), waste(10, "B")}, "/maturity_signals/top_3_waste_concentration_pct", 100.0},
      {"seven wastes",
       {waste(50, "A"), waste(40, "B"), waste(30, "C"), waste(20, "D"), waste(10, "E"), waste(5, "F"), waste(5, "G")},
       "/maturity_signals/top_3_waste_concentration_pct",
       75.0},
      {"the fifth costliest is the last sent",
       {waste(50, "A"), waste(40, "B"), waste(30, "C"), waste(20, "D"), waste(10, "E"), waste(5, "F"), waste(5, "G")},
       "/top_findings/4",
       {{"label", "Resource-5"}, {"rule_id", "E"}, {"category", "idle"}, {"monthly_waste_usd", 10.0}, {"confidence", "LOW"}}},
      {"nothing priced keeps list order", {waste(0, "A"), waste(0, "B")}, "/top_findings/1/rule_id", "B"},
      {"nothing priced", {waste(0, "A"), waste(0, "B")}, "/maturity_signals/top_3_waste_concentration_pct", 0.0},
      {"equal wastes keep list order", {waste(7, "first"), waste(7, "second")}, "/top_findings/0/rule_id", "first"},
      {"a waste just below 2.675", {waste(2.675, "A")}, "/top_findings/0/monthly_waste_usd", 2.67},
      {"an absent priority is P4, never P1",
       {Shape{"idle", 1.0, std::nullopt, "OWNED", std::nullopt, "LOW", "A"}},
       "/priority_distribution",
       {{"P4", 1}}},
  };
  for (const auto& c : cases) {
    const auto payload = payload_of(detail::build_prompt(envelope_of(c.findings)).second);
    EXPECT_EQ(payload.at(nlohmann::json::json_pointer(c.pointer)), c.expected) << c.name;
  }
  // One account (or none): no account members, no account key line.
  auto one = envelope_of({idle_p1});
  one.account_summaries = {{"111111111111", "prod", 1, 1.0}};
  const auto prompt = detail::build_prompt(one).second;
  EXPECT_FALSE(payload_of(prompt).contains("account_count"));
  EXPECT_FALSE(payload_of(prompt).contains("accounts"));
  EXPECT_THAT(prompt, ::testing::EndsWith(kPieceB + kPieceC));
}

TEST(LlmPrompt, APartialScanSaysWhatFailed) {
  const Shape idle{"idle", 1.0, "P2", "OWNED", std::nullopt, "LOW", "AWS-EC2-001"};
  const std::vector<core::RuleFailure> failures = {{"AWS-CE-001", "us-east-1", "111111111111", "AccessDenied"},
                                                   {"AWS-RI-001", "us-east-1", "111111111111", "AccessDenied"},
                                                   {"account", "", "222222222222", "could not assume role"}};
  struct Case {
    std::string name;
    std::vector<Shape> findings;
    std::vector<core::RuleFailure> failed;
    nlohmann::json expected;  // null: no key
  };
  const std::vector<Case> cases = {
      {"complete", {idle}, {}, nullptr},
      {"complete and empty", {}, {}, nullptr},
      {"partial with findings", {idle}, failures, {{"failed_rule_runs", 2}, {"failed_accounts", 1}}},
      {"partial and empty",
       {},
       failures,
       {{"failed_rule_runs", 2},
        {"failed_accounts", 1},
        {"note",
         "The scan is partial and found nothing: nothing could be assessed for the failed rule runs and accounts. "
         "Say so, give no maturity level and do not praise the environment's governance or cost management."}}},
  };
  for (const auto& c : cases) {
    auto env = envelope_of(c.findings);
    const auto complete = detail::build_prompt(env);
    env.failed_rules = c.failed;
    const auto payload = payload_of(detail::build_prompt(env).second);
    if (c.expected.is_null()) {
      EXPECT_FALSE(payload.contains("scan_failures")) << c.name;
    } else {
      EXPECT_EQ(payload.at("scan_failures"), c.expected) << c.name;
      // Only the failures are added: the rest of the prompt is the complete scan's.
      auto rest = payload;
      rest.erase("scan_failures");
      EXPECT_EQ(rest, payload_of(complete.second)) << c.name;
    }
  }
}

TEST(LlmPrompt, NoIdentifierReachesThePrompts) {
  const auto before = detail::build_prompt(several_accounts());
  core::ScanEnvelope changed = several_accounts();
  changed.tenant_id = "other-tenant";
  changed.scanned_at = "2030-01-01T00:00:00+00:00";
  changed.integrity_checksum = "abc";
  for (auto& f : changed.findings) {
    f.resource_id = "arn:aws:ec2:eu-west-3:999999999999:instance/i-secret";
    f.resource_type = "other:type";
    f.region = "ap-south-1";
    f.account_id = "999999999999";
    f.tags = {{"Owner", "alice@example.com"}};
    f.evidence = nlohmann::ordered_json{{"secret", "value"}};
  }
  for (auto& a : changed.account_summaries) {
    a.account_id = "999999999999";
    a.account_name = "Secret Project";
  }
  EXPECT_EQ(detail::build_prompt(changed), before);
  for (const std::string identifier : {"111111111111", "prod", "acme", "i-1", "us-east-1a"}) {
    EXPECT_EQ(before.second.find("\"" + identifier + "\""), std::string::npos) << identifier;
  }
}

TEST(LlmAnswer, ParseResponseCases) {
  const std::string valid = answer_json();
  // Fenced, with blanks around the fence.
  auto fenced = detail::parse_response("  \n```json\n" + valid + "\n```\n  ");
  EXPECT_EQ(fenced.headline, "H");
  EXPECT_EQ(fenced.recommendations, std::vector<std::string>{"Delete the orphaned volumes"});
  EXPECT_FALSE(fenced.account_breakdown);

  EXPECT_THROW(detail::parse_response("Here it is:\n```json\n" + valid + "\n```"), nlohmann::json::parse_error);
  EXPECT_THROW(detail::parse_response("[1, 2]"), TypeError);
  try {
    detail::parse_response(R"({"headline": "H", "category_breakdown": "C", "top_finding": "T",
                               "maturity_assessment": "M", "recommendations": []})");
    ADD_FAILURE() << "missing keys accepted";
  } catch (const LlmStoryError& e) {
    EXPECT_STREQ(e.what(), "AI response missing required fields: {'opening', 'pricing_caveat'}");
  }
  try {
    detail::parse_response(answer_json(R"("one")"));
    ADD_FAILURE() << "a string taken as the recommendations";
  } catch (const LlmStoryError& e) {
    EXPECT_STREQ(e.what(), "'recommendations' must be a list");
  }
  EXPECT_EQ(detail::parse_response(answer_json(R"(["1","2","3","4","5","6","7"])")).recommendations.size(), 7u);
  EXPECT_TRUE(detail::parse_response(answer_json("[]")).recommendations.empty());

  struct Case {
    std::string account_breakdown;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{{R"("")", std::nullopt}, {"null", std::nullopt}, {"0", std::nullopt},
                                         {"[]", std::nullopt}, {R"("A: $5")", "A: $5"}}) {
    auto text = answer_json();
    text.insert(1, R"("account_breakdown": )" + c.account_breakdown + ", ");
    EXPECT_EQ(detail::parse_response(text).account_breakdown, c.expected) << c.account_breakdown;
  }
  // Values that are not strings: null, a number, a boolean, an array.
  const auto other = detail::parse_response(
      R"({"headline": 42, "opening": null, "category_breakdown": true, "top_finding": [1, "a"],
          "maturity_assessment": 1.5, "recommendations": [3, null], "pricing_caveat": {"a": 1}})");
  EXPECT_EQ(other.headline, "42");
  EXPECT_EQ(other.opening, "");
  EXPECT_EQ(other.category_breakdown, "true");
  EXPECT_EQ(other.top_finding, R"([1,"a"])");
  EXPECT_EQ(other.maturity_assessment, "1.5");
  EXPECT_EQ(other.recommendations, (std::vector<std::string>{"3", ""}));
  EXPECT_EQ(other.pricing_caveat, R"({"a":1})");
}

TEST(LlmRequest, OnePostWithTheKeyVersionAndFieldsInOrder) {
  FakeMessagesApi api;
  api.reply_text(answer_json());
  detail::LlmClientSeam seam;
  seam.base_url = api.url();
  const auto narrative = detail::generate_llm_story(several_accounts(), kKey, {}, seam);
  EXPECT_EQ(narrative.headline, "H");
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].headers.at("x-api-key"), kKey);
  EXPECT_EQ(requests[0].headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  const auto body = nlohmann::ordered_json::parse(requests[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "temperature", "system", "messages"}));
  EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["system"], SYSTEM_PROMPT);
  const auto prompts = detail::build_prompt(several_accounts());
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"], prompts.second);
}

TEST(LlmRequest, FailuresAndAnswersOfTheApi) {
  const std::string error_429 = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  const std::string error_401 = R"({"type":"error","error":{"type":"authentication_error","message":"bad key )" +
                                std::string(kKey) + R"("}})";
  struct Case {
    std::string name;
    std::vector<MessagesReply> replies;
    std::optional<std::string> error;  // nothing: the narrative comes back
    std::size_t posts;
    double timeout = 30.0;
  };
  const std::vector<Case> cases = {
      {"valid", {{200, tarnveldo::testing::messages_answer(answer_json())}}, std::nullopt, 1},
      {"fenced", {{200, tarnveldo::testing::messages_answer("```json\n" + answer_json() + "\n```")}}, std::nullopt, 1},
      {"empty content", {{200, R"({"content": []})"}}, "Empty response from Anthropic API", 1},
      {"empty text", {{200, tarnveldo::testing::messages_answer("")}}, "Empty response from Anthropic API", 1},
      {"sentence before a fence",
       {{200, tarnveldo::testing::messages_answer("Sure:\n```json\n" + answer_json() + "\n```")}},
       "Malformed JSON in API response: ",
       1},
      {"missing keys",
       {{200, tarnveldo::testing::messages_answer(R"({"headline": "H", "opening": "O", "category_breakdown": "C",
           "top_finding": "T", "maturity_assessment": "M", "recommendations": []})")}},
       "AI response missing required fields: {'pricing_caveat'}",
       1},
      {"recommendations not a list",
       {{200, tarnveldo::testing::messages_answer(answer_json(R"({"a": 1})"))}},
       "'recommendations' must be a list",
       1},
      {"top-level array", {{200, tarnveldo::testing::messages_answer("[1, 2]")}}, "Failed to parse API response: ", 1},
      {"seven recommendations",
       {{200, tarnveldo::testing::messages_answer(answer_json(R"(["1","2","3","4","5","6","7"])"))}},
       std::nullopt,
       1},
      {"401", {{401, error_401}}, "Invalid Anthropic API key", 1},
      {"429 then 200", {{429, error_429}, {200, tarnveldo::testing::messages_answer(answer_json())}}, std::nullopt, 2},
      {"429 twice", {{429, error_429}, {429, error_429}}, "Rate limit retry failed: HTTP 429: rate_limit_error: slow down", 2},
      {"429 then 401",
       {{429, error_429}, {401, error_401}},
       "Rate limit retry failed: HTTP 401: authentication_error: bad key ***",
       2},
      {"time-out", {{200, tarnveldo::testing::messages_answer(answer_json()), std::chrono::milliseconds(3000)}},
       "Anthropic API request timed out", 1, 0.5},
      {"500", {{500, R"({"type":"error","error":{"type":"api_error","message":"Internal"}})"}},
       "Anthropic API error: HTTP 500: api_error: Internal", 1},
      {"unreadable reply", {{200, "<html>"}}, "Anthropic API error: unreadable reply: ", 1},
  };
  for (const auto& c : cases) {
    FakeMessagesApi api;
    for (const auto& r : c.replies) api.reply(r);
    log::CaptureSink logs;
    std::vector<double> sleeps;
    detail::LlmClientSeam seam;
    seam.base_url = api.url();
    seam.sleeper = [&](std::chrono::duration<double> d) { sleeps.push_back(d.count()); };
    LlmStoryOptions options;
    options.timeout = c.timeout;
    std::string error_text;
    try {
      const auto narrative = detail::generate_llm_story(several_accounts(), kKey, options, seam);
      EXPECT_FALSE(c.error) << c.name << ": no error";
      EXPECT_EQ(narrative.pricing_caveat, "P") << c.name;
    } catch (const LlmStoryError& e) {
      error_text = e.what();
      ASSERT_TRUE(c.error) << c.name << ": " << error_text;
      EXPECT_EQ(error_text.rfind(*c.error, 0), 0u) << c.name << ": " << error_text;
    }
    const auto requests = api.requests();
    EXPECT_EQ(requests.size(), c.posts) << c.name;
    if (requests.size() == 2) {
      EXPECT_EQ(requests[0].body, requests[1].body) << c.name;
    }
    const bool rate_limited = c.replies.front().status == 429;
    EXPECT_EQ(sleeps, rate_limited ? std::vector<double>{2.0} : std::vector<double>{}) << c.name;
    EXPECT_EQ(logs.find(spdlog::level::warn).size(), rate_limited ? 1u : 0u) << c.name;
    if (rate_limited) {
      EXPECT_TRUE(logs.contains("Rate limited by Anthropic API, retrying in 2s...")) << c.name;
    }
    EXPECT_EQ(error_text.find(kKey), std::string::npos) << c.name;
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(kKey), std::string::npos) << c.name;
  }
}

TEST(LlmRequest, ClosedPortMissingClientAndBaseUrls) {
  detail::LlmClientSeam seam;
  {
    FakeMessagesApi api;
    seam.base_url = api.url();
  }  // the fake is gone: nothing listens on its port any more
  try {
    detail::generate_llm_story(several_accounts(), kKey, {}, seam);
    ADD_FAILURE() << "a closed port answered";
  } catch (const LlmStoryError& e) {
    EXPECT_STREQ(e.what(), "Network unreachable \u2014 cannot connect to Anthropic API");
  }

  FakeMessagesApi api;
  seam.base_url = api.url();
  seam.client_missing = true;
  try {
    detail::generate_llm_story(several_accounts(), kKey, {}, seam);
    ADD_FAILURE() << "ran without the client";
  } catch (const LlmStoryError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("The --ai-narrative feature requires the 'anthropic' package. "
                                                "Install it with: "));
  }
  EXPECT_TRUE(api.requests().empty());

  // ANTHROPIC_BASE_URL reaches the fake over http on the loopback address; elsewhere http and
  // malformed addresses are refused before anything is sent.
  tarnveldo::testing::ScopedEnv env;
  env.set("ANTHROPIC_BASE_URL", api.url() + "/");
  api.reply_text(answer_json());
  EXPECT_EQ(generate_llm_story(several_accounts(), kKey).headline, "H");
  EXPECT_EQ(api.requests().size(), 1u);
  for (const std::string url : {"http://example.com", "http://127.0.0.1.example.com:80", "ftp://127.0.0.1/",
                                "127.0.0.1:8080", "https://user:pw@host/", "https://host/v1?x=1"}) {
    env.set("ANTHROPIC_BASE_URL", url);
    try {
      generate_llm_story(several_accounts(), kKey);
      ADD_FAILURE() << url << " accepted";
    } catch (const LlmStoryError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Anthropic API error: ANTHROPIC_BASE_URL ")) << url;
    }
  }
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST(LlmAnswer, LongTextsAreCutAtAWordBoundary) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::optional<std::string> expected;  // nothing: the text fits
  };
  const std::vector<Case> cases = {
      {"fits", "one two three", 13, std::nullopt},
      {"empty", "", 5, std::nullopt},
      {"back to the blank", "abcdefghijklmnopqrst uvwxyz", 22, "abcdefghijklmnopqrst\u2026"},
      {"a blank more than a tenth back is not used", "one two three", 12, "one two thr\u2026"},
      {"blanks before the cut go", "abcdefghij   klm", 14, "abcdefghij\u2026"},
      {"one long word is cut inside", "abcdefghijklmnop", 8, "abcdefg\u2026"},
      {"a blank too far back is not used", "a bcdefghijklmnopqrstuvwxyz", 20, "a bcdefghijklmnopqr\u2026"},
      {"code points, not bytes", "\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9", 6, "\u00e9\u00e9\u00e9 \u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::cut_at_word(c.text, c.limit), c.expected) << c.name;
}

TEST(LlmRequest, TheNarrativeIsBoundedAndNeverCarriesTheKey) {
  std::string huge;
  while (huge.size() < (2u << 20)) huge += "waste ";
  nlohmann::json answer = {{"headline", "Echo " + std::string(kKey)},
                           {"opening", huge},
                           {"category_breakdown", "Fine."},
                           {"top_finding", "The key " + std::string(kKey) + " again"},
                           {"maturity_assessment", "Crawl."},
                           {"recommendations", nlohmann::json::array()},
                           {"pricing_caveat", "P"}};
  for (int i = 0; i < 12; ++i) answer["recommendations"].push_back("Do " + std::to_string(i) + " " + huge.substr(0, 1500));
  FakeMessagesApi api;
  api.reply_text(answer.dump());
  log::CaptureSink logs;
  detail::LlmClientSeam seam;
  seam.base_url = api.url();
  const ExecutiveNarrative n = detail::generate_llm_story(several_accounts(), kKey, {}, seam);

  EXPECT_EQ(n.headline, "Echo ***");
  EXPECT_EQ(n.top_finding, "The key *** again");
  EXPECT_EQ(n.category_breakdown, "Fine.");
  // 4,000 code points with the mark: back to the last blank (dropped), then the mark.
  EXPECT_EQ(n.opening, huge.substr(0, 3995) + "\u2026");
  ASSERT_EQ(n.recommendations.size(), NARRATIVE_RECOMMENDATIONS_LIMIT);
  for (const auto& r : n.recommendations) {
    EXPECT_LE(r.size(), NARRATIVE_RECOMMENDATION_LIMIT + 2);
    EXPECT_THAT(r, ::testing::EndsWith("waste\u2026"));
  }
  const auto warnings = logs.find(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0].message, HasSubstr("cut at a word boundary"));
  EXPECT_THAT(warnings[0].message, HasSubstr("opening, recommendations (only the first 10 kept), recommendation 1,"));
  EXPECT_EQ(warnings[0].message.find("headline"), std::string::npos);

  // A narrative that fits comes back as the model wrote it, with no warning.
  FakeMessagesApi plain;
  plain.reply_text(answer_json());
  seam.base_url = plain.url();
  logs.clear();
  const ExecutiveNarrative fits = detail::generate_llm_story(several_accounts(), kKey, {}, seam);
  EXPECT_EQ(fits, detail::parse_response(answer_json()));
  EXPECT_TRUE(logs.find(spdlog::level::warn).empty());
}

}  // namespace llm_story_test
