/*
 * Runs the AWS-SECRETS-001 rule over lists of secrets and checks which are reported and with what
 * evidence, score and cost. One test scans a Moto server seeded through boto3; the access-date and
 * paging tests script replies on a FakeAws, whose session goes to run_rule, and then read the
 * findings and the failure text from the returned RuleRun. The last test skips scanning and passes
 * a hand-made finding to generate_remediation. Each scan is pinned to 2030-01-15T00:00:00Z, so the
 * dates in the fixtures only mean something relative to that moment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"

namespace secret_unused_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-SECRETS-001";
const char* kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";

// Takes fields by value, so a case's own JSON stays unchanged, and sets Name and ARN last, so they
// win over equal keys in fields. The account in the ARN is the 1 that kIdentity returns.
json secret(const std::string& name, json fields = json::object()) {
  fields["Name"] = name;
  fields["ARN"] = "arn:aws:secretsmanager:us-east-1:1:secret:" + name;
  return fields;
}
}  // namespace

// Moto never reports LastAccessedDate: every secret there counts as never read.
TEST(UnusedSecret, NeverReadSecretsFromMoto) {
  TARNVELDO_REQUIRE_MOTO();
  // The server is one shared instance, so secrets left by an earlier test would otherwise add to
  // the count checked below.
  MotoServer::instance()->reset();
  // Against the 2030-01-15 scan, the exemption of "kept" (2031-01-01) is still running, while that
  // of "lapsed" (2029-01-01) has ended, so "lapsed" is reported like the rest.
  MotoServer::instance()->seed(R"(
sm = boto3.client("secretsmanager", region_name=region)
sm.create_secret(Name="db/legacy", SecretString="x")
sm.create_secret(Name="api-key", SecretString="x", Tags=[{"Key": "Owner", "Value": ""}, {"Key": "env", "Value": "prod"}])
sm.create_secret(Name="kept", SecretString="x", Tags=[{"Key": "tarnveldo:exempt", "Value": "2031-01-01"}])
sm.create_secret(Name="lapsed", SecretString="x", Tags=[{"Key": "tarnveldo:exempt", "Value": "2029-01-01"},
                                                        {"Key": "backup", "Value": "true"}])
)");
  auto session = moto_session();
  // The factor 0.5 turns the 0.40 estimate into the adjusted 0.20 expected below.
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.5);
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z"), true, estimator));
  ASSERT_FALSE(run.failure) << *run.failure;
  std::map<std::string, const core::Finding*> found;
  // The map holds pointers into run.findings, so run must outlive it and its findings must not be
  // changed meanwhile.
  for (const auto& f : run.findings) found[f.evidence["secret_name"]] = &f;
  // The exempt secret is skipped; a parked marker does not count, and no expiry is written.
  ASSERT_EQ(found.size(), 3u);
  // Looking up a missing name with operator[] would insert a null pointer, and the dereference
  // below would crash the test instead of failing it.
  ASSERT_TRUE(found.count("db/legacy") && found.count("api-key") && found.count("lapsed"));

  const core::Finding& legacy = *found["db/legacy"];
  // Only the start is compared because Secrets Manager adds a random suffix to the name in an ARN.
  EXPECT_THAT(legacy.resource_id, ::testing::StartsWith("arn:aws:secretsmanager:us-east-1:123456789012:secret:db/legacy"));
  EXPECT_EQ(legacy.resource_type, "secretsmanager:secret");
  EXPECT_EQ(legacy.confidence, core::Confidence::HIGH);
  EXPECT_EQ(legacy.blast_radius, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(legacy.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(legacy.estimated_monthly_waste_usd, 0.40);
  EXPECT_EQ(legacy.adjusted_monthly_waste_usd, 0.20);
  EXPECT_EQ(legacy.finding_class, "hygiene");
  std::vector<std::string> keys;
  for (const auto& [key, value] : legacy.evidence.items()) keys.push_back(key);
  // Evidence is ordered JSON, so this list fixes the order of the keys as well as the set, and an
  // additional key fails it too.
  EXPECT_EQ(keys, (std::vector<std::string>{"secret_name", "secret_arn", "last_accessed_date", "days_since_access",
                                            "created_date", "rotation_enabled", "lookback_days",
                                            "blast_radius_reason", "cost_estimate_quality"}));
  EXPECT_EQ(legacy.evidence["secret_arn"], legacy.resource_id);
  EXPECT_TRUE(legacy.evidence["last_accessed_date"].is_null());
  EXPECT_TRUE(legacy.evidence["days_since_access"].is_null());
  EXPECT_THAT(legacy.evidence["created_date"].get<std::string>(), ::testing::EndsWith("+00:00"));
  EXPECT_EQ(legacy.evidence["rotation_enabled"], false);
  EXPECT_EQ(legacy.evidence["lookback_days"], 90);
  EXPECT_EQ(legacy.evidence["cost_estimate_quality"], "exact");

  // An owner key, even empty, makes the secret owned and lowers its score to 0.79: MEDIUM.
  EXPECT_EQ(found["api-key"]->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found["api-key"]->confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(found["api-key"]->tags.dump(), R"({"Owner":"","env":"prod"})");
  EXPECT_FALSE(found["lapsed"]->evidence.contains("exempt_expired"));
}

TEST(UnusedSecret, LastAccessLimitsAndConfidence) {
  struct Case {
    const char* name;
    json fields;
    bool reported;
    json days;      // expected days_since_access
    json accessed;  // expected last_accessed_date
    core::Confidence confidence;
  };
  // The third brace pair makes the element an object, [{"Key":"team"}]; with two pairs it would be
  // the nested array [["Key","team"]].
  const json owner_tag = json::array({{{"Key", "team"}}});  // a key without a value reads as ""
  // The scan time is 1894665600 in epoch seconds. Subtracting 90 * 86400 gives 1886889600, the
  // first age reported; 8640 seconds later is 89.9 days and is not. A date that cannot be read is
  // treated as never accessed, with null days and date.
  const std::vector<Case> cases = {
      {"89.9 days", {{"LastAccessedDate", 1886898240.0}}, false, nullptr, nullptr, core::Confidence::LOW},
      {"exactly 90 days", {{"LastAccessedDate", 1886889600.0}}, true, 90.0, "2029-10-17T00:00:00+00:00", core::Confidence::HIGH},
      {"180 days, rotation on, owner", {{"LastAccessedDate", 1879113600.0}, {"RotationEnabled", true}, {"Tags", owner_tag}},
       true, 180.0, "2029-07-19T00:00:00+00:00", core::Confidence::MEDIUM},
      {"180.1 days, rotation on", {{"LastAccessedDate", 1879104960.0}, {"RotationEnabled", true}}, true, 180.1,
       "2029-07-18T21:36:00+00:00", core::Confidence::HIGH},
      {"in the future", {{"LastAccessedDate", 1894752000.0}}, false, nullptr, nullptr, core::Confidence::LOW},
      {"scheduled for deletion", {{"DeletedDate", 1894665000.0}}, false, nullptr, nullptr, core::Confidence::LOW},
      {"unreadable", {{"LastAccessedDate", "last tuesday"}}, true, nullptr, nullptr, core::Confidence::HIGH},
      {"never, rotation on, owner", {{"RotationEnabled", true}, {"Tags", owner_tag}}, true, nullptr,
       nullptr, core::Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_json("ListSecrets", json{{"SecretList", {secret("s", c.fields)}}}.dump());
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
    ASSERT_FALSE(run.failure) << *run.failure << ::testing::PrintToString(fake.problems());
    ASSERT_EQ(run.findings.size(), c.reported ? 1u : 0u);
    // For an unreported case the remaining expectations in the row are fillers and are not
    // compared.
    if (!c.reported) continue;
    const auto& f = run.findings[0];
    EXPECT_EQ(f.evidence["days_since_access"], c.days);
    EXPECT_EQ(f.confidence, c.confidence);
    // The fixture carries no creation date, which has to come out as an empty string, not as null.
    EXPECT_EQ(f.evidence["created_date"], "");
    EXPECT_EQ(f.evidence["last_accessed_date"], c.accessed);
  }
}

TEST(UnusedSecret, ListingFailingOnPageTwoKeepsPageOne) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_json("ListSecrets", json{{"SecretList", {secret("first")}}, {"NextToken", "p2"}}.dump());
  // Registered second under the same operation, so it answers the request for the page after "p2".
  fake.on_json("ListSecrets", R"({"__type":"AccessDeniedException","message":"denied"})", 400);
  auto session = fake.session();
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_EQ(run.findings[0].evidence["secret_name"], "first");
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("ListSecrets failed part-way"));
  // Proves that the failing call was the second page: its body carries the token from the first.
  EXPECT_EQ(fake.requests().back().body.find("p2") != std::string::npos, true);
}

TEST(UnusedSecret, AdvisoryRemediation) {
  // The ARN ends in "-AbCdEf" but the evidence holds the plain name; the restore command expected
  // below uses the plain name.
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                        .resource_id = "arn:aws:secretsmanager:us-east-1:1:secret:db/pass-AbCdEf",
                                        .resource_type = "secretsmanager:secret", .rule_id = kRule,
                                        .evidence = {{"secret_name", "db/pass"}}});
  const auto r = rule(kRule)->generate_remediation(finding);
  EXPECT_FALSE(r.cli_script || r.terraform || r.duvovav);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval && r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_EQ(r.preconditions.size(), 3u);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"Restore the secret within the 7-30 day recovery window using: aws secretsmanager "
                                     "restore-secret --secret-id \"db/pass\""});
  // Without a secret_name the command falls back to "unknown".
  finding.evidence = nlohmann::ordered_json::object();
  EXPECT_THAT(rule(kRule)->generate_remediation(finding).rollback_steps[0], ::testing::EndsWith("\"unknown\""));
  // The double quote would close the quoted --secret-id argument, so the call throws ValueError
  // and returns no command text.
  finding.evidence = {{"secret_name", "x\"; rm -rf ~; \""}};
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
}

}  // namespace secret_unused_test
