/*
 * Exercises the log group rule AWS-CWL-001 from scan to finding to remediation text. One test
 * seeds groups on a moto server and compares the findings; three more queue canned replies in a
 * FakeAws, run the rule through run_rule at a fixed scan time, then check findings, requests or
 * logged messages. Replies for one operation are used in the order they were queued, so the
 * queueing order must follow the order in which groups are read. The last test runs no scan: it
 * hands a hand-made finding to generate_remediation and compares the texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"

namespace loggroup_idle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-CWL-001";
const char* kDenied = R"({"__type":"AccessDeniedException","message":"denied"})";
// Every FakeAws scan here runs at this instant, so stream ages depend on the canned timestamps
// alone and not on the real clock.
const auto kScan = at("2030-01-15T00:00:00Z");

// Keeps the order of the findings, so a direct comparison also checks the order of the groups; the
// moto test sorts both sides first.
std::vector<std::string> ids(const std::vector<core::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

// Called on each FakeAws before its scan, so that the identity lookup is answered with account 1.
void answer_identity(FakeAws& fake) {
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
              "</GetCallerIdentityResponse>");
}

// Milliseconds since the epoch of the scan time minus `days`.
long long millis_before_scan(double days) {
  // The epoch value is about 1.9e12 ms, well below 2^53, so the double holds it exactly; a
  // fractional day count such as 45.26 loses at most a millisecond to the cast. A negative `days`
  // gives a time after the scan.
  const double scan_ms = core::datetime::to_unix_seconds(kScan) * 1000.0;
  return static_cast<long long>(scan_ms - days * 86400000.0);
}

// The pointer refers into `findings` and is valid only while that vector lives unchanged. An id
// that is not there gives nullptr, which callers test before use.
const core::Finding* by_id(const std::vector<core::Finding>& findings, const std::string& id) {
  for (const auto& f : findings) {
    if (f.resource_id == id) return &f;
  }
  return nullptr;
}
}  // namespace

// Seeds six groups and scans them twice. Two are expected in neither scan:
// "stream-without-events", because a stream without an event time is not taken as idle, and
// "exempt", because its exemption date lies ahead. "written-once" is expected only in the second
// scan.
TEST(IdleCloudWatchLogGroup, MotoGroupsStreamsTagsAndAge) {
  TARNVELDO_REQUIRE_MOTO();
  // The server is shared through instance() and the findings are compared as a whole list, so a
  // group left by another test would break the comparison.
  MotoServer::instance()->reset();
  // moto refuses events older than 14 days: the event is written now and the scan time follows it.
  const std::string out = MotoServer::instance()->seed(R"(
import time
logs = boto3.client("logs", region_name=region)
def group(name, tags=None, retention=None, stream=False, event=None):
    logs.create_log_group(logGroupName=name, **({"tags": tags} if tags else {}))
    if retention:
        logs.put_retention_policy(logGroupName=name, retentionInDays=retention)
    if stream:
        logs.create_log_stream(logGroupName=name, logStreamName="s")
    if event:
        logs.put_log_events(logGroupName=name, logStreamName="s", logEvents=[{"timestamp": event, "message": "hello"}])
stamp = int(time.time() * 1000) - 60000
group("/aws/lambda/order-sync")
group("owned-kept", tags={"Owner": ""}, retention=7)
group("written-once", stream=True, event=stamp)
group("stream-without-events", stream=True)
group("exempt", tags={"tarnveldo:exempt": "2100-01-01"})
group("expired-exemption", tags={"tarnveldo:exempt": "2020-01-01", "team": "x"})
print(stamp)
)");
  // The script prints the event time in milliseconds, the unit of the log API, while the scan
  // times below are built from seconds.
  const double event_seconds = std::stod(out) / 1000.0;
  auto session = moto_session();
  // The factor 0.8 multiplies the raw estimate, which the adjusted figure of "written-once" checks
  // below.
  const auto estimator = std::make_shared<const pricing::CostEstimator>(0.8);
  struct Case {
    const char* name;
    double seconds_after_event;
    bool written_once_reported;
  };
  // The age limit is exclusive: 30 * 86400 = 2592000 seconds after the event is not idle yet,
  // 2592001 seconds is.
  for (const Case& c : {Case{"exactly 30 days", 30 * 86400.0, false}, Case{"one second more", 30 * 86400.0 + 1, true}}) {
    SCOPED_TRACE(c.name);
    const auto scan_time = core::datetime::from_unix_seconds(event_seconds + c.seconds_after_event);
    const RuleRun run = run_rule(kRule, session, scan_options(scan_time, true, estimator));
    ASSERT_FALSE(run.failure) << *run.failure;
    std::vector<std::string> expected{"/aws/lambda/order-sync", "owned-kept", "expired-exemption"};
    if (c.written_once_reported) expected.push_back("written-once");
    std::vector<std::string> got = ids(run.findings);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);

    // This group has no stream, no retention and no tags, so all three confidence signals are at
    // full score: 0.4 + 0.3 + 0.3 = 1.0.
    const auto* plain = by_id(run.findings, "/aws/lambda/order-sync");
    // ASSERT leaves the test here; going on would dereference a null pointer.
    ASSERT_NE(plain, nullptr);
    // ordered_json keeps insertion order, so comparing the dumps pins the order of the evidence
    // keys as well as their values.
    EXPECT_EQ(plain->evidence.dump(), nlohmann::ordered_json({
                                          {"has_streams", false},
                                          {"tag_fetch_failed", false},
                                          {"last_event_age_days", nullptr},
                                          {"retention_days", nullptr},
                                          {"stored_bytes", 0},
                                          {"lookback_days", 30},
                                          {"blast_radius_reason", "Log groups have no downstream resource dependencies"},
                                          {"cost_estimate_quality", "approximate"},
                                      }).dump());
    EXPECT_EQ(plain->confidence, core::Confidence::HIGH);
    EXPECT_EQ(plain->ownership_signal, core::OwnershipSignal::UNOWNED);
    EXPECT_EQ(plain->blast_radius, core::BlastRadiusLevel::LOW);
    // No stored bytes: 0.0 and no discounted figure, whatever the estimator.
    EXPECT_EQ(plain->estimated_monthly_waste_usd, 0.0);
    EXPECT_EQ(plain->adjusted_monthly_waste_usd, std::nullopt);

    const auto* owned = by_id(run.findings, "owned-kept");
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(owned->confidence, core::Confidence::MEDIUM);  // 0.4 + 0.06 + 0.06
    // The tag value is empty: the presence of the key `Owner` is enough.
    EXPECT_EQ(owned->ownership_signal, core::OwnershipSignal::OWNED);
    EXPECT_EQ(owned->evidence["retention_days"], 7);

    const auto* expired = by_id(run.findings, "expired-exemption");
    ASSERT_NE(expired, nullptr);
    // Evidence keeps insertion order, so this checks that the note on a lapsed exemption is added
    // after the regular fields.
    EXPECT_EQ(std::prev(expired->evidence.end()).key(), "exempt_expired");

    // Skipped in the 30-day case, where the list comparison above already requires this group to
    // be absent.
    if (const auto* written = by_id(run.findings, "written-once")) {
      EXPECT_EQ(written->evidence["has_streams"], true);
      // One second is about 0.0000116 days, which rounding to one decimal removes; the score below
      // still uses the full age.
      EXPECT_EQ(written->evidence["last_event_age_days"], 30.0);
      // The five bytes of the message "hello".
      EXPECT_EQ(written->evidence["stored_bytes"], 5);
      // The price is 0.03 per 2^30 bytes, and the result is not rounded to cents: about 1.4e-10
      // here.
      const double gb = 5.0 / 1073741824.0;
      EXPECT_DOUBLE_EQ(*written->estimated_monthly_waste_usd, 0.03 * gb);
      EXPECT_DOUBLE_EQ(*written->adjusted_monthly_waste_usd, 0.03 * gb * 0.8);
      // Just over 30 days, no retention, untagged: 0.4 x 0.50000... + 0.3 + 0.3, just HIGH.
      EXPECT_EQ(written->confidence, core::Confidence::HIGH);
    }
  }
}

// The newest stream decides; ages at the 30-day edge, missing or future timestamps, a failed query.
TEST(IdleCloudWatchLogGroup, StreamAgeCases) {
  // In `age`, null and "-" differ: null means a finding whose evidence holds null, as with no
  // streams at all, while "-" means no finding.
  struct Case {
    const char* name;
    std::optional<std::string> streams;  // DescribeLogStreams reply; nullopt: denied
    json age;                           // evidence value; "-" when not reported
    std::optional<double> score;        // the age signal's score
  };
  // A null argument leaves the timestamp field out of the reply, which is a separate case from a
  // timestamp of 0.
  const auto stream = [](json last) {
    json s = {{"logStreamName", "s"}};
    if (!last.is_null()) s["lastEventTimestamp"] = last;
    return json{{"logStreams", json::array({s})}}.dump();
  };
  // The score is age / 60, capped at 1: 45.26 days give 0.754, and 90 days give 1.0 instead of
  // 1.5. It uses the unrounded age, while the evidence shows 45.3. A timestamp that is missing,
  // zero or later than the scan does not prove idleness, so the group is left out.
  const std::vector<Case> cases = {
      {"no streams", R"({"logStreams":[]})", nullptr, std::nullopt},
      {"exactly 30 days", stream(millis_before_scan(30)), "-", std::nullopt},
      {"one second more", stream(millis_before_scan(30) - 1000), 30.0, (30.0 + 1.0 / 86400) / 60.0},
      {"90 days", stream(millis_before_scan(90)), 90.0, 1.0},
      {"45.26 days", stream(millis_before_scan(45.26)), 45.3, 45.26 / 60.0},
      {"no lastEventTimestamp", stream(nullptr), "-", std::nullopt},
      {"zero lastEventTimestamp", stream(0), "-", std::nullopt},
      {"after the scan time", stream(millis_before_scan(-2)), "-", std::nullopt},
      {"query denied", std::nullopt, "-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    answer_identity(fake);
    fake.on_json("DescribeLogGroups", R"({"logGroups":[{"logGroupName":"g","storedBytes":10,"retentionInDays":14}]})");
    if (c.streams) {
      fake.on_json("DescribeLogStreams", *c.streams);
    } else {
      fake.on_json("DescribeLogStreams", kDenied, 400);
    }
    const bool reported = c.age != "-";
    // Tags are read only after the age check, so a group that drops out there must not cause a tag
    // request. That is why only reported cases get a tag reply.
    if (reported) fake.on_json("ListTagsLogGroup", R"({"tags":{"team":"core"}})");
    auto session = fake.session();
    // The sink must exist before the run to catch what is logged during it.
    log::CaptureSink sink;
    const RuleRun run = run_rule(kRule, session, scan_options(kScan));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    // A denied stream query fails the run and yields no finding for the group; the other eight
    // cases must end without a failure.
    EXPECT_EQ(run.failure.has_value(), !c.streams.has_value());
    if (!c.streams) {
      EXPECT_TRUE(sink.contains("Failed to describe streams for g"));
    }
    // Asking for one stream, newest event first, is enough to decide the age and avoids paging
    // through all streams. The bodies are compared as parsed JSON, so key order does not matter.
    for (const auto& r : fake.requests()) {
      if (r.operation == "DescribeLogStreams") {
        EXPECT_EQ(json::parse(r.body),
                  (json{{"logGroupName", "g"}, {"orderBy", "LastEventTime"}, {"descending", true}, {"limit", 1}}));
      }
    }
    if (!reported) {
      EXPECT_TRUE(run.findings.empty());
      continue;
    }
    ASSERT_EQ(run.findings.size(), 1u);
    const auto& f = run.findings[0];
    // For "no streams" both sides are JSON null.
    EXPECT_EQ(f.evidence["last_event_age_days"], c.age);
    EXPECT_EQ(f.evidence["retention_days"], 14);
    // Without an estimator a positive byte count stays unpriced.
    EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
    // No stream at all counts as full inactivity, like an age of 60 days or more.
    const double activity = c.score ? *c.score : 1.0;
    // Age weighs 0.4, retention and ownership 0.3 each; a set retention and an owner tag score 0.2
    // each. 90 days give 0.4 + 0.06 + 0.06 = 0.52, MEDIUM; one second past 30 days gives 0.2 +
    // 0.12 = 0.32, LOW.
    const double weighted = 0.4 * activity + 0.3 * 0.2 + 0.3 * 0.2;
    EXPECT_EQ(f.confidence, weighted >= 0.8 ? core::Confidence::HIGH
                            : weighted >= 0.5 ? core::Confidence::MEDIUM
                                              : core::Confidence::LOW);
  }
}

// A denied tag read: with a checker the group is skipped (its exemption unseen); without one it is
// reported with the failed-read signal and ownership UNKNOWN. The rule ends partial either way.
TEST(IdleCloudWatchLogGroup, FailedTagRead) {
  for (const bool with_checker : {true, false}) {
    SCOPED_TRACE(with_checker ? "with checker" : "without checker");
    FakeAws fake;
    answer_identity(fake);
    fake.on_json("DescribeLogGroups", R"({"logGroups":[{"logGroupName":"a"},{"logGroupName":"b","storedBytes":0}]})");
    // One reply per group, since both "a" and "b" are asked for their streams.
    fake.on_json("DescribeLogStreams", R"({"logStreams":[]})");
    fake.on_json("DescribeLogStreams", R"({"logStreams":[]})");
    // The denial answers "a" and the empty tag set answers "b", as the groups are read in listing
    // order.
    fake.on_json("ListTagsLogGroup", kDenied, 400);
    fake.on_json("ListTagsLogGroup", R"({"tags":{}})");
    auto session = fake.session();
    log::CaptureSink sink;
    const RuleRun run = run_rule(kRule, session, scan_options(kScan, with_checker));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    // One failed tag read is enough to mark the run as failed, though the scan still goes on to
    // "b".
    ASSERT_TRUE(run.failure);
    EXPECT_TRUE(sink.contains("Failed to fetch tags for a"));
    if (with_checker) {
      EXPECT_EQ(ids(run.findings), std::vector<std::string>{"b"});
      continue;
    }
    EXPECT_EQ(ids(run.findings), (std::vector<std::string>{"a", "b"}));
    const auto& a = run.findings[0];
    // UNKNOWN adds half the ownership weight, 0.15, which lies between an owner tag (0.06) and no
    // owner (0.3).
    EXPECT_EQ(a.ownership_signal, core::OwnershipSignal::UNKNOWN);
    EXPECT_EQ(a.evidence["tag_fetch_failed"], true);
    EXPECT_TRUE(a.tags.empty());
    EXPECT_EQ(a.confidence, core::Confidence::HIGH);  // 0.4 + 0.3 + 0.15
    // A read that succeeds with no tags is a known answer, so "b" is UNOWNED and not UNKNOWN.
    EXPECT_EQ(run.findings[1].ownership_signal, core::OwnershipSignal::UNOWNED);
    EXPECT_FALSE(run.findings[1].evidence.contains("exempt_expired"));
  }
}

// Two listing pages with one group each go through an estimator of factor 0.5. 5368709120 bytes
// are 5 x 2^30, so the raw figure is 5 x 0.03 = 0.15 and the adjusted one 0.15 x 0.5 = 0.075.
TEST(IdleCloudWatchLogGroup, PricedThroughTheEstimator) {
  FakeAws fake;
  answer_identity(fake);
  fake.on_json("DescribeLogGroups",
               R"({"logGroups":[{"logGroupName":"big","storedBytes":5368709120}],"nextToken":"n"})");
  fake.on_json("DescribeLogGroups", R"({"logGroups":[{"logGroupName":"none"}]})");
  fake.on_json("DescribeLogStreams", R"({"logStreams":[]})");
  fake.on_json("DescribeLogStreams", R"({"logStreams":[]})");
  // A reply without a `tags` member is read as no tags, not as a failed read.
  fake.on_json("ListTagsLogGroup", R"({})");
  fake.on_json("ListTagsLogGroup", R"({})");
  auto session = fake.session();
  const RuleRun run =
      run_rule(kRule, session, scan_options(kScan, true, std::make_shared<const pricing::CostEstimator>(0.5)));
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  ASSERT_FALSE(run.failure);
  ASSERT_EQ(ids(run.findings), (std::vector<std::string>{"big", "none"}));
  EXPECT_DOUBLE_EQ(*run.findings[0].estimated_monthly_waste_usd, 0.15);
  EXPECT_DOUBLE_EQ(*run.findings[0].adjusted_monthly_waste_usd, 0.075);
  // An absent storedBytes is treated like zero: the estimate is 0.0 and there is nothing to
  // adjust.
  EXPECT_EQ(run.findings[1].estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(run.findings[1].adjusted_monthly_waste_usd, std::nullopt);
}

TEST(IdleCloudWatchLogGroup, DeleteProposal) {
  // The finding's rule id is "whatever", yet the texts below name AWS-CWL-001: the rule writes its
  // own id, not the one stored in the finding.
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                        .resource_id = "/aws/lambda/order-sync", .resource_type = "logs:log-group",
                                        .rule_id = "whatever"});
  const auto r = rule(kRule)->generate_remediation(finding);
  // The retention command stays commented out, so the script's one change is the deletion, reached
  // only after a typed YES; another answer exits with status 0. Inside the commands the group name
  // is in single quotes.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo — AWS-CWL-001: /aws/lambda/order-sync\n"
            "set -euo pipefail\n"
            "\n"
            "# Option 1: Set retention (less destructive)\n"
            "# aws logs put-retention-policy --log-group-name '/aws/lambda/order-sync' --retention-in-days 1 "
            "--region eu-west-1\n"
            "\n"
            "# Option 2: Delete log group\n"
            "read -p \"Delete log group /aws/lambda/order-sync? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws logs delete-log-group --log-group-name '/aws/lambda/order-sync' --region eu-west-1\n"
            "echo \"Deleted log group /aws/lambda/order-sync\"\n");
  // A Terraform resource name cannot hold slashes, so the group name becomes
  // aws_lambda_order_sync.
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo — AWS-CWL-001: /aws/lambda/order-sync\n"
            "removed {\n"
            "  from = aws_cloudwatch_log_group.idle_aws_lambda_order_sync\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  EXPECT_EQ(*r.duvovav,
            "name: remediate-loggroup\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Idle log group /aws/lambda/order-sync\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws logs delete-log-group --log-group-name '/aws/lambda/order-sync' --region eu-west-1\n");
  // An empty string means that no syntax problem was found.
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 10);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"Log group has no active log streams",
                                                       "No application is configured to write to this log group"}));
  EXPECT_EQ(r.rollback_steps, (std::vector<std::string>{"Warning: log group deletion is irreversible",
                                                        "Export logs to S3 before deletion if needed for compliance"}));
  EXPECT_EQ(r.risk_summary, "Permanent log data loss if not exported before deletion");

  // Leading separators vanish together, dots, slashes and dashes inside become underscores, and a
  // name made of separators alone leaves nothing after `idle_`. The newline in the match marks the
  // end of the label, so an extra trailing character would fail.
  for (const auto& [name, address] : std::vector<std::pair<std::string, std::string>>{
           {"//-_app.v2/x-y", "app_v2_x_y"}, {"plain", "plain"}, {"___", ""}}) {
    finding.resource_id = name;
    EXPECT_THAT(*rule(kRule)->generate_remediation(finding).terraform,
                ::testing::HasSubstr("aws_cloudwatch_log_group.idle_" + address + "\n"));
    EXPECT_EQ(bash_syntax_problem(*rule(kRule)->generate_remediation(finding).cli_script), "");
  }
  // A "#" would turn the rest of a command into a comment: the sanitizer refuses the name.
  finding.resource_id = "/app/#1";
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
}

}  // namespace loggroup_idle_test
