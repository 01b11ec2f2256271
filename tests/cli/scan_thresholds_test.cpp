// `scan --thresholds FILE` through the real binary: every key a rule declares is taken with a
// good value, and a bad value or an unknown key is refused with exit status 2 before any request
// reaches AWS (the fake endpoint records every request it gets).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/scoped_env.hpp"
#include "tarnveldo/rules/registry.hpp"

namespace scan_thresholds_test {

namespace {

using nlohmann::json;
using tarnveldo::testing::CliRun;
using tarnveldo::testing::FakeAws;
using tarnveldo::testing::run_tarnveldo;
using tarnveldo::testing::TempDir;

struct Refused {
  json value;
  std::string message;  // what the refusal says after the key and the rule
};

// One declared key: a value the rule takes and values it refuses.
struct KeyCase {
  std::string rule;
  std::string key;
  json good;
  std::vector<Refused> bad;
};

const std::vector<KeyCase>& key_cases() {
  static const std::vector<KeyCase> cases = {
      {"AWS-EC2-001", "idle_days", 14, {{0, "must be greater than 0, got 0"}, {"7", "must be a number, got \"7\""}}},
      {"AWS-SM-001",
       "lookback_days",
       14,
       {{0, "must be at least 1, got 0"},
        {61, "must be at most 60, got 61"},
        {true, "must be a whole number, got true"},
        {7.5, "must be a whole number, got 7.5"}}},
      {"AWS-SM-001",
       "cpu_threshold_pct",
       10.0,
       {{-1, "must be at least 0, got -1"}, {101, "must be at most 100, got 101"}, {"5", "must be a number, got \"5\""}}},
      {"AWS-SM-002",
       "lookback_days",
       14,
       {{0, "must be at least 1, got 0"}, {456, "must be at most 455, got 456"}, {13.9, "must be a whole number, got 13.9"}}},
      {"AWS-SM-003",
       "stale_hours",
       48,
       {{0, "must be greater than 0, got 0"}, {-1.5, "must be greater than 0, got -1.5"}, {json::array(), "must be a number, got []"}}},
      {"AWS-SM-004",
       "lookback_days",
       7,
       {{-1, "must be at least 0, got -1"},
        {"30", "must be a number, got \"30\""},
        {3650.5, "must be at most 3650, got 3650.5"},
        {1000000, "must be at most 3650, got 1000000"}}},
      {"AWS-EBS-002",
       "io_threshold",
       500,
       {{-1, "must be at least 0, got -1"},
        {"150", "must be a whole number, got \"150\""},
        {99.5, "must be a whole number, got 99.5"}}},
      {"AWS-EC2-004",
       "min_generation_gap",
       2,
       {{-3, "must be at least 1, got -3"},
        {0, "must be at least 1, got 0"},
        {false, "must be a whole number, got false"},
        {2.9, "must be a whole number, got 2.9"}}},
      {"AWS-RI-001",
       "utilization_threshold",
       60,
       {{-5, "must be at least 0, got -5"}, {100.5, "must be at most 100, got 100.5"}, {"high", "must be a number, got \"high\""}}},
      {"AWS-RI-002", "warning_days", 90, {{-1, "must be at least 0, got -1"}, {"soon", "must be a number, got \"soon\""}}},
  };
  return cases;
}

const char* const kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
    "</GetCallerIdentityResult></GetCallerIdentityResponse>";

// Credentials and retries for the fake endpoint; one attempt per request.
std::map<std::string, std::string> aws_env(const FakeAws& fake) {
  return {{"AWS_ENDPOINT_URL", fake.url()},  {"AWS_ACCESS_KEY_ID", "AKIDTEST"}, {"AWS_SECRET_ACCESS_KEY", "secret"},
          {"AWS_REGION", "us-east-1"},       {"AWS_MAX_ATTEMPTS", "1"}};
}

CliRun scan_with(const FakeAws& fake, const std::string& rule, const std::string& thresholds_file) {
  return run_tarnveldo({"scan", "--rules", rule, "--thresholds", thresholds_file}, aws_env(fake));
}

}  // namespace

// The table covers every key of every registered rule, so a new declaration needs its row.
TEST(ScanThresholds, TheTableCoversEveryDeclaredKey) {
  std::set<std::pair<std::string, std::string>> declared, tabled;
  for (const auto& rule : tarnveldo::rules::all_rules()) {
    for (const auto& declaration : rule->threshold_declarations()) declared.emplace(rule->rule_id(), declaration.key);
  }
  for (const auto& c : key_cases()) tabled.emplace(c.rule, c.key);
  EXPECT_EQ(tabled, declared);
}

// A good value passes the check and the rule runs: the fake answers the account lookup and
// nothing the rule itself asks, so the rule is listed as failed (exit status 3) after its first
// request.
TEST(ScanThresholds, EveryKeyTakesAGoodValue) {
  TempDir tmp;
  for (const auto& c : key_cases()) {
    SCOPED_TRACE(c.rule + " " + c.key + " " + c.good.dump());
    FakeAws fake;
    fake.always("GetCallerIdentity", {.body = kIdentity});
    const std::string file = tmp.write("good.json", json{{c.rule, {{c.key, c.good}}}}.dump()).string();
    const CliRun r = scan_with(fake, c.rule, file);
    ASSERT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err.find("--thresholds"), std::string::npos) << r.err;
    const json envelope = json::parse(r.out);
    ASSERT_EQ(envelope.at("failed_rules").size(), 1u);
    EXPECT_EQ(envelope["failed_rules"][0].at("rule_id"), c.rule);
    EXPECT_FALSE(fake.problems().empty());  // the rule's own request, which found no reply
  }
}

// A value of the wrong kind or out of range is refused naming the rule, the key and the value,
// before any request.
TEST(ScanThresholds, BadValuesAreRefusedBeforeAnyRequest) {
  TempDir tmp;
  for (const auto& c : key_cases()) {
    for (const auto& bad : c.bad) {
      SCOPED_TRACE(c.rule + " " + c.key + " " + bad.value.dump());
      FakeAws fake;
      const std::string file = tmp.write("bad.json", json{{c.rule, {{c.key, bad.value}}}}.dump()).string();
      const CliRun r = scan_with(fake, c.rule, file);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("--thresholds: " + file + ": Threshold '" + c.key + "' for rule " + c.rule + " " +
                           bad.message + " (see docs/thresholds.md)"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(fake.requests().empty());
    }
  }
}

// A key the rule does not declare is refused, listing the keys it has, before any request; also
// for the rules that used to take any key, and for rules with no thresholds at all.
TEST(ScanThresholds, UnknownKeysAreRefusedBeforeAnyRequest) {
  struct Case {
    json thresholds;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{"AWS-RI-001", {{"lookback_days", 5}}}},
       "Unknown threshold 'lookback_days' for rule AWS-RI-001; its thresholds: utilization_threshold"},
      {{{"AWS-SM-001", {{"lookback_days", 14}, {"cpu_pct", 10}}}},
       "Unknown threshold 'cpu_pct' for rule AWS-SM-001; its thresholds: lookback_days, cpu_threshold_pct"},
      {{{"AWS-SM-003", {{"stale_days", 2}}}}, "Unknown threshold 'stale_days' for rule AWS-SM-003; its thresholds: stale_hours"},
      {{{"AWS-SP-001", {{"utilization_threshold", 10}}}},
       "Unknown threshold 'utilization_threshold' for rule AWS-SP-001; it has no thresholds to set"},
      {{{"AWS-SP-002", {{"coverage_threshold", 10}}}},
       "Unknown threshold 'coverage_threshold' for rule AWS-SP-002; it has no thresholds to set"},
      {{{"AWS-EC2-002", {{"cpu_threshold_pct", 10}}}},
       "Unknown threshold 'cpu_threshold_pct' for rule AWS-EC2-002; it has no thresholds to set"},
      {{{"AWS-RDS-001", {{"lookback_days", 7}}}}, "Unknown threshold 'lookback_days' for rule AWS-RDS-001; it has no thresholds to set"},
  };
  for (const auto& c : key_cases()) {
    cases.push_back({{{c.rule, {{"no_such_key", 1}}}}, "Unknown threshold 'no_such_key' for rule " + c.rule + "; its thresholds: "});
  }
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thresholds.dump());
    FakeAws fake;
    const std::string file = tmp.write("unknown.json", c.thresholds.dump()).string();
    const CliRun r = scan_with(fake, c.thresholds.begin().key(), file);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--thresholds: " + file + ": " + c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fake.requests().empty());
  }
}

// The Studio app threshold set on the command line reaches the rule: an app running 47 hours is
// passed over at 48 and reported at the default 24; one running 50 hours is reported at both.
TEST(ScanThresholds, StaleHoursFromTheCommandLineReachTheRule) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto app = [&](const std::string& name, double hours) {
    return json{{"DomainId", "d-1"},   {"AppType", "JupyterLab"},      {"AppName", name},
                {"Status", "InService"}, {"UserProfileName", "alice"}, {"CreationTime", now - hours * 3600.0}};
  };
  TempDir tmp;
  const std::string tuned = tmp.write("tuned.json", R"({"AWS-SM-003":{"stale_hours":48}})").string();
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> reported;
    json threshold;
  };
  for (const Case& c : {Case{{"--thresholds", tuned}, {"50h"}, 48}, Case{{}, {"47h", "50h"}, 24}}) {
    SCOPED_TRACE(c.threshold.dump());
    FakeAws fake;
    fake.always("GetCallerIdentity", {.body = kIdentity});
    fake.on_json("ListApps", json{{"Apps", {app("47h", 47), app("50h", 50)}}}.dump());
    fake.always("DescribeApp", {.body = json{{"ResourceSpec", {{"InstanceType", "ml.t3.medium"}}}}.dump()});
    std::vector<std::string> args = {"scan", "--rules", "AWS-SM-003"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun r = run_tarnveldo(args, aws_env(fake));
    ASSERT_EQ(r.status, 0) << r.err;
    const json envelope = json::parse(r.out);
    std::vector<std::string> reported;
    for (const auto& finding : envelope.at("findings")) {
      reported.push_back(finding.at("evidence").at("app_name").get<std::string>());
      EXPECT_EQ(finding.at("evidence").at("stale_hours_threshold"), c.threshold);
    }
    EXPECT_EQ(reported, c.reported);
  }
}

}  // namespace scan_thresholds_test
