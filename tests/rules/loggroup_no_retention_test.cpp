/*
 * Checks the rule AWS-CWL-002, which reports log groups that hold data but have no retention, and
 * the retention change it proposes. The moto test seeds groups and compares the findings; two
 * tests queue FakeAws replies to reach exact byte counts and failed reads, with the replies for
 * one operation used in queueing order. The last test needs no scan and compares the remediation
 * texts generated for a hand-made finding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"

namespace loggroup_no_retention_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-CWL-002";
const char* kDenied = R"({"__type":"AccessDeniedException","message":"denied"})";
// The moto test's exemption dates 2029-01-01 and 2031-01-01 lie on either side of this instant, so
// one has lapsed and the other still holds, whatever the real date is.
const auto kScan = at("2030-01-15T00:00:00Z");

// Order is kept, so comparing this list also checks the order of the groups.
std::vector<std::string> ids(const std::vector<core::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

// Needed on each new FakeAws, since replies are queued on one instance and not shared between
// cases.
void answer_identity(FakeAws& fake) {
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
              "</GetCallerIdentityResponse>");
}
}  // namespace

// Five of the eight groups are reported. "kept" has retention, "silent" has a stream but no stored
// bytes, and "exempt" has an exemption still in force. A `do-not-delete` tag does not hide a group
// from this rule.
TEST(NoRetentionLogGroup, MotoRetentionEventsAndTags) {
  TARNVELDO_REQUIRE_MOTO();
  // Groups left by earlier tests would appear in the exact list below.
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(R"(
import time
logs = boto3.client("logs", region_name=region)
def group(name, tags=None, retention=None, event=True):
    logs.create_log_group(logGroupName=name, **({"tags": tags} if tags else {}))
    if retention:
        logs.put_retention_policy(logGroupName=name, retentionInDays=retention)
    logs.create_log_stream(logGroupName=name, logStreamName="s")
    if event:
        logs.put_log_events(logGroupName=name, logStreamName="s",
                            logEvents=[{"timestamp": int(time.time() * 1000), "message": "hello"}])
group("kept", retention=30)
group("silent", event=False)
group("forever")
group("owner-empty", tags={"owner": ""})
group("created-by", tags={"CreatedBy": "x", "OWNER": "y"})
group("exempt", tags={"tarnveldo:exempt": "2031-01-01"})
group("expired", tags={"tarnveldo:exempt": "2029-01-01"})
group("parked", tags={"do-not-delete": "true"})
)");
  auto session = moto_session();
  const RuleRun run = run_rule(kRule, session, scan_options(kScan));
  ASSERT_FALSE(run.failure) << *run.failure;
  // moto lists the groups by name.
  EXPECT_EQ(ids(run.findings),
            (std::vector<std::string>{"created-by", "expired", "forever", "owner-empty", "parked"}));
  // In name order, 0 is "created-by", 1 "expired", 2 "forever" and 3 "owner-empty"; a newly seeded
  // group can shift these indexes.
  const auto& f = run.findings[2];
  // Comparing ordered_json dumps checks the key order too. The 5 bytes of "hello" round to 0.0 GB,
  // but a byte count above zero is enough for a finding.
  EXPECT_EQ(f.evidence.dump(),
            nlohmann::ordered_json({
                {"log_group_name", "forever"},
                {"retention_days", nullptr},
                {"stored_bytes", 5},
                {"stored_gb", 0.0},
                {"lookback_days", 0},
                {"blast_radius_reason", "Setting retention deletes logs older than the period. Policy itself is "
                                        "removable, but deleted logs are unrecoverable."},
                {"cost_estimate_quality", "approximate"},
            }).dump());
  EXPECT_EQ(f.category, core::Category::OVERPROVISIONED);
  EXPECT_EQ(f.confidence, core::Confidence::HIGH);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNOWNED);
  // An `owner` key with an empty value still counts as an owner.
  EXPECT_EQ(run.findings[3].ownership_signal, core::OwnershipSignal::OWNED);
  // Neither `CreatedBy` nor the upper-case `OWNER` counts as an owner tag.
  EXPECT_EQ(run.findings[0].ownership_signal, core::OwnershipSignal::UNOWNED);
  // Unlike AWS-CWL-001, this rule leaves no mark of a lapsed exemption in the evidence.
  EXPECT_FALSE(run.findings[1].evidence.contains("exempt_expired"));
}

// A gigabyte is 2^30 bytes, and size and cost are both rounded to two decimals: 1000000000 bytes
// are 0.931 GB, shown as 0.93, and cost 0.0279, shown as 0.03. Seven bytes round to zero yet are
// reported, while a zero or absent count gives no finding. The estimate is set although these
// scans have no estimator.
TEST(NoRetentionLogGroup, StoredBytesCases) {
  struct Case {
    json bytes;  // null: absent
    // Empty when the group must not be reported.
    std::optional<double> gb;
    double waste;
  };
  const std::vector<Case> cases = {
      {1073741824LL, 1.0, 0.03},       {1073741825LL, 1.0, 0.03}, {5 * 1073741824LL, 5.0, 0.15},
      {1000000000LL, 0.93, 0.03},      {7, 0.0, 0.0},             {0, std::nullopt, 0.0},
      {nullptr, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.dump());
    FakeAws fake;
    answer_identity(fake);
    json group = {{"logGroupName", "g"}};
    if (!c.bytes.is_null()) group["storedBytes"] = c.bytes;
    // A group with retention is passed over without a tag request, however much it stores.
    fake.on_json("DescribeLogGroups",
                 json{{"logGroups", json::array({{{"logGroupName", "kept"}, {"storedBytes", 1LL << 40}, {"retentionInDays", 7}},
                                                 group})}}
                     .dump());
    // Groups without stored data are dropped before their tags are read, so only reported cases
    // get a tag reply.
    if (c.gb) fake.on_json("ListTagsLogGroup", R"({"tags":{"Team":"t"}})");
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(kScan));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    ASSERT_FALSE(run.failure);
    if (!c.gb) {
      EXPECT_TRUE(run.findings.empty());
      continue;
    }
    ASSERT_EQ(run.findings.size(), 1u);
    EXPECT_EQ(run.findings[0].evidence["stored_gb"], *c.gb);
    // The byte count stays exact: 1073741824 and 1073741825 both show as 1.0 GB and can be told
    // apart only here.
    EXPECT_EQ(run.findings[0].evidence["stored_bytes"], c.bytes);
    EXPECT_EQ(run.findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(run.findings[0].confidence, core::Confidence::HIGH);
    // `Team` with a capital letter also marks an owner.
    EXPECT_EQ(run.findings[0].ownership_signal, core::OwnershipSignal::OWNED);
  }
}

TEST(NoRetentionLogGroup, FailedReads) {
  // A denied tag read: skipped with a checker, reported UNOWNED with no tags without one; partial both ways.
  for (const bool with_checker : {true, false}) {
    SCOPED_TRACE(with_checker);
    FakeAws fake;
    answer_identity(fake);
    fake.on_json("DescribeLogGroups", R"({"logGroups":[{"logGroupName":"a","storedBytes":10}]})");
    fake.on_json("ListTagsLogGroup", kDenied, 400);
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(kScan, with_checker));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    ASSERT_TRUE(run.failure);
    // Without its tags nobody can tell whether the group is exempt, so a run with a checker leaves
    // it out.
    if (with_checker) {
      EXPECT_TRUE(run.findings.empty());
    } else {
      ASSERT_EQ(ids(run.findings), std::vector<std::string>{"a"});
      // AWS-CWL-001 gives UNKNOWN after a failed tag read; here the finding looks like that of an
      // untagged group, and run.failure is what signals the gap.
      EXPECT_EQ(run.findings[0].ownership_signal, core::OwnershipSignal::UNOWNED);
      EXPECT_TRUE(run.findings[0].tags.empty());
    }
  }
  // The listing failing on page 2 keeps the page-1 findings and fails the rule.
  FakeAws fake;
  answer_identity(fake);
  fake.on_json("DescribeLogGroups", R"({"logGroups":[{"logGroupName":"a","storedBytes":10}],"nextToken":"p2"})");
  // Answers the request for the page behind the token "p2".
  fake.on_json("DescribeLogGroups", kDenied, 400);
  fake.on_json("ListTagsLogGroup", R"({})");
  auto session = fake.session();
  const RuleRun run = run_rule(kRule, session, scan_options(kScan));
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(ids(run.findings), std::vector<std::string>{"a"});
  // The second listing being the last request shows that the tags of "a" were read before the next
  // page was asked for, so the findings of one page are complete when a later page fails.
  EXPECT_EQ(fake.requests().back().operation, "DescribeLogGroups");
  EXPECT_NE(fake.requests().back().body.find("p2"), std::string::npos);
}

TEST(NoRetentionLogGroup, RetentionProposal) {
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                        .resource_id = "/aws/lambda/api", .resource_type = "logs:log-group",
                                        .rule_id = "AWS-CWL-002"});
  const auto r = rule(kRule)->generate_remediation(finding);
  // The script stops before changing anything if a retention is already set. In text output the
  // AWS CLI prints None for an absent value, hence the test for that word.
  const std::string script =
      "#!/bin/bash\n"
      "# Tarnveldo — AWS-CWL-002: Set retention on /aws/lambda/api\n"
      "set -euo pipefail\n"
      "\n"
      "# Check current retention\n"
      "CURRENT=$(aws logs describe-log-groups --log-group-name-prefix /aws/lambda/api --region eu-west-1 "
      "--query 'logGroups[0].retentionInDays' --output text)\n"
      "if [ \"$CURRENT\" != \"None\" ] && [ \"$CURRENT\" != \"null\" ]; then\n"
      "  echo \"Log group /aws/lambda/api already has retention: $CURRENT days. Aborting.\"\n"
      "  exit 0\n"
      "fi\n"
      "\n"
      "aws logs put-retention-policy --log-group-name /aws/lambda/api --retention-in-days 90 --region eu-west-1\n"
      "echo \"Retention set to 90 days on /aws/lambda/api\"\n";
  // The Terraform text consists of comments alone, so applying it changes nothing; the setting has
  // to be added to the existing resource by hand.
  const std::string terraform =
      "# Tarnveldo — AWS-CWL-002: /aws/lambda/api\n"
      "# Set retention policy on log group\n"
      "# resource \"aws_cloudwatch_log_group\" \"...\" {\n"
      "#   retention_in_days = 90\n"
      "# }\n";
  const std::string workflow =
      "name: set-retention-/aws/lambda/api\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"Log group /aws/lambda/api has no retention policy — storage growing indefinitely\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n"
      "      action: |\n"
      "        aws logs put-retention-policy --log-group-name /aws/lambda/api --retention-in-days 90 --region eu-west-1\n";
  EXPECT_EQ(*r.cli_script, script);
  EXPECT_EQ(*r.terraform, terraform);
  EXPECT_EQ(*r.duvovav, workflow);
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  // Counts as irreversible because of the deleted log data, though the policy itself can be
  // removed.
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 5);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"aws logs delete-retention-policy --log-group-name /aws/lambda/api --region eu-west-1",
                                      "Note: Restores infinite retention but does NOT recover deleted logs"}));
  // A finding read back with another rule id, one holding a line break, gets the same texts.
  finding.rule_id = "AWS-CWL-002\nrm -rf /";
  // The texts use the rule's own id. Copying the finding's id would let its line break end the
  // comment line and turn the rest into a command.
  const auto altered = rule(kRule)->generate_remediation(finding);
  EXPECT_EQ(*altered.cli_script, script);
  EXPECT_EQ(*altered.terraform, terraform);
  // A "#" in the name is refused with an exception, so no partial set of texts comes back.
  finding.resource_id = "/app/#1";
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
}

}  // namespace loggroup_no_retention_test
