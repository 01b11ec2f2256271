/*
 * These tests cover the AWS-EC2-001 rule from parsing the stop time to writing the remediation
 * texts. One scan runs against instances created in moto, which shows the effect of tags and
 * pricing. The others use hand-written EC2 XML, where exact stop times, denied reads and a broken
 * listing can be arranged. The fake endpoint gives out replies registered for the same action in
 * order, so each scan needs its replies set up beforehand, in the order in which the rule will ask
 * for them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/rules/idle/instance_idle.hpp"

namespace instance_idle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {

const char* kRule = "AWS-EC2-001";

// Builds one stopped instance with two block-device mappings, whose volume IDs are the instance ID
// with "a" and "b" added. The two mappings matter when volume details cannot be read, since the
// fallback price is counted per mapping. The fixed launch time of 2023-06-01 is what shows up when
// the reason text yields no stop time.
std::string instance_xml(const std::string& id, const std::string& reason, const std::string& extra = "") {
  return "<item><instanceId>" + id + "</instanceId><instanceType>t3.micro</instanceType><reason>" + reason +
         "</reason><launchTime>2023-06-01T00:00:00.000Z</launchTime><instanceState><code>80</code><name>stopped</name>"
         "</instanceState><blockDeviceMapping><item><deviceName>/dev/xvda</deviceName><ebs><volumeId>vol-" +
         id + "a</volumeId></ebs></item><item><deviceName>/dev/xvdb</deviceName><ebs><volumeId>vol-" + id +
         "b</volumeId></ebs></item></blockDeviceMapping>" + extra + "</item>";
}

// Wraps the items in a single reservation. The nextToken element is written only for a non-empty
// token, because its presence is what makes the scan request another page.
std::string instances_page(const std::string& items, const std::string& next = "") {
  return "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId>"
         "<reservationSet><item><reservationId>r-1</reservationId><instancesSet>" + items +
         "</instancesSet></item></reservationSet>" + (next.empty() ? "" : "<nextToken>" + next + "</nextToken>") +
         "</DescribeInstancesResponse>";
}

// An EC2 error body, registered with status 403 wherever a test needs a denied read.
const char* kEc2Error =
    "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this "
    "operation.</Message></Error></Errors><RequestID>r</RequestID></Response>";

}  // namespace

TEST(IdleEC2Instance, ParseStopTime) {
  using rules::idle::parse_stop_time;
  EXPECT_EQ(parse_stop_time({{"StateTransitionReason", "User initiated (2024-01-15 10:30:00 GMT)"}}),
            at("2024-01-15T10:30:00Z"));
  // The gap between date and time may be several spaces wide, and with two times in the text the
  // first one counts.
  EXPECT_EQ(parse_stop_time({{"StateTransitionReason", "x (2024-01-15   10:30:00 GMT) y (2024-02-01 00:00:00 GMT)"}}),
            at("2024-01-15T10:30:00Z"));
  // Text that has the right shape but names no real time gives no value instead of rolling over:
  // 30 February does not become 1 March. The next lines do the same for hour 25, second 60 and
  // year 0.
  EXPECT_EQ(parse_stop_time({{"StateTransitionReason", "User initiated (2024-02-30 10:00:00 GMT)"}}), std::nullopt);
  EXPECT_EQ(parse_stop_time({{"StateTransitionReason", "User initiated (2024-01-15 25:00:00 GMT)"}}), std::nullopt);
  EXPECT_EQ(parse_stop_time({{"StateTransitionReason", "User initiated (2024-01-15 10:00:60 GMT)"}}), std::nullopt);
  EXPECT_EQ(parse_stop_time({{"StateTransitionReason", "User initiated (0000-01-15 10:00:00 GMT)"}}), std::nullopt);
  // Only GMT is accepted as the zone, so the same time marked UTC is not recognised.
  EXPECT_EQ(parse_stop_time({{"StateTransitionReason", "User initiated (2024-01-15 10:00:00 UTC)"}}), std::nullopt);
  // A missing reason is an ordinary case and gives no value, whereas input that is not a JSON
  // object is a caller's mistake and throws.
  EXPECT_EQ(parse_stop_time(json::object()), std::nullopt);
  EXPECT_THROW(parse_stop_time(json::array()), TypeError);
}

// Stopped instances seeded in moto: owned, unowned, exempt, expired exemption and parked.
TEST(IdleEC2Instance, ReportsStoppedInstancesSeededInMoto) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  // Six instances are launched and five of them stopped. The exemption dates lie on either side of
  // the 2030 scan date, so one is in force and one has expired. The parked value has spaces and a
  // capital letter to show that such spelling is still accepted, and the empty Owner value tests
  // that the key alone is enough.
  MotoServer::instance()->seed(R"(
ec2 = boto3.client("ec2")
def launch(tags, stop=True):
    tag_spec = [{"ResourceType": "instance", "Tags": tags}] if tags else []
    i = ec2.run_instances(ImageId="ami-12345678", MinCount=1, MaxCount=1, InstanceType="t3.micro",
                          TagSpecifications=tag_spec)["Instances"][0]["InstanceId"]
    if stop:
        ec2.stop_instances(InstanceIds=[i])
    return i
ids = {
  "running": launch([{"Key": "Name", "Value": "web"}], stop=False),
  "unowned": launch([{"Key": "Name", "Value": "old"}]),
  "owned": launch([{"Key": "Owner", "Value": ""}]),
  "exempt": launch([{"Key": "tarnveldo:exempt", "Value": "2031-01-01"}]),
  "expired": launch([{"Key": "tarnveldo:exempt", "Value": "2029-01-01"}]),
  "parked": launch([{"Key": "tarnveldo:parked", "Value": " Yes "}]),
}
print(json.dumps(ids))
)");
  auto session = moto_session();
  // The scan time is fixed well after the launch times that moto stamps from the running clock, so
  // the stopped instances are past the 7-day threshold.
  const auto scan_time = at("2030-01-15T00:00:00Z");
  auto findings = rule(kRule)->scan(session, "us-east-1", "acme", scan_options(scan_time));
  // Of the five stopped instances, the exempt and the parked one are skipped, which leaves the
  // unowned, the owned and the expired one.
  ASSERT_EQ(findings.size(), 3u);

  // Findings are looked up by ownership because the checks should not depend on the order of the
  // listing. The map holds pointers into findings, so that vector must not be changed while the
  // map is in use.
  std::map<std::string, const core::Finding*> by_owner;
  for (const auto& f : findings) {
    EXPECT_EQ(f.rule_id, kRule);
    EXPECT_EQ(f.account_id, "123456789012");
    EXPECT_EQ(f.tenant_id, "acme");
    EXPECT_EQ(f.resource_type, "ec2:instance");
    EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::LOW);
    EXPECT_EQ(f.scanned_at, "2030-01-15T00:00:00+00:00");
    const auto& e = f.evidence;
    EXPECT_EQ(e["state"], "stopped");
    EXPECT_EQ(e["instance_type"], "t3.micro");
    EXPECT_EQ(e["attached_volumes"], 1);
    EXPECT_EQ(e["volume_types"].size(), 1u);
    EXPECT_TRUE(e["total_volume_gb"].is_number_integer());
    // The volume was read, so the estimate counts as approximate; when the fallback volumes are
    // used the value is "rough".
    EXPECT_EQ(e["cost_estimate_quality"], "approximate");
    EXPECT_EQ(e["idle_days_threshold"], 7);
    // The lookback is twice the idle threshold: 7 gives 14 here, and a threshold of 10 gives 20 in
    // a later test.
    EXPECT_EQ(e["lookback_days"], 14);
    // moto's reason text has no GMT time, so the launch time stands in for the stop time.
    const auto since = at(e["stopped_since"].get<std::string>());
    // The day count is worked out again from the reported stop time, so the check holds whenever
    // the test runs. Rounding must be the same half-to-even to one decimal that the rule uses.
    const double days = std::chrono::duration<double>(scan_time - since).count() / 86400.0;
    EXPECT_EQ(e["days_stopped"].get<double>(), core::round_half_even(days, 1));
    // Without a cost estimator: 20 GB of gp2 at $0.10 per block-device mapping.
    EXPECT_EQ(f.estimated_monthly_waste_usd, 2.0);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.cumulative_waste_usd, std::nullopt);
    // Both the untagged instance and the one with the expired exemption are UNOWNED, so the suffix
    // keeps the second from overwriting the first.
    by_owner[f.ownership_signal.value() + (e.contains("exempt_expired") ? "+expired" : "")] = &f;
  }
  // Each key is asserted before it is used, because operator[] on a missing key would insert a
  // null pointer that the next line then dereferences.
  ASSERT_TRUE(by_owner.count("OWNED"));
  EXPECT_EQ(by_owner["OWNED"]->confidence, core::Confidence::MEDIUM);  // an owner key, even empty
  ASSERT_TRUE(by_owner.count("UNOWNED"));
  EXPECT_EQ(by_owner["UNOWNED"]->confidence, core::Confidence::HIGH);
  ASSERT_TRUE(by_owner.count("UNOWNED+expired"));
  EXPECT_EQ(by_owner["UNOWNED+expired"]->evidence["exempt_expired"], true);

  // With a cost estimator the volumes are priced through it, with the waste since the stop.
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.8);
  auto priced = rule(kRule)->scan(session, "us-east-1", "acme", scan_options(scan_time, true, estimator));
  ASSERT_EQ(priced.size(), 3u);
  const auto& f = priced[0];
  // Size and type are taken from the evidence, so the expected price does not depend on the volume
  // moto creates by default.
  const auto gb = f.evidence["total_volume_gb"].get<double>();
  const auto type = f.evidence["volume_types"][0].get<std::string>();
  const auto expected = estimator->estimate_monthly_waste("ec2_volume", "us-east-1", type, gb);
  ASSERT_TRUE(expected);
  EXPECT_EQ(f.estimated_monthly_waste_usd, core::round_half_even(*expected, 4));
  EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator->apply_discount(*f.estimated_monthly_waste_usd));
  ASSERT_TRUE(f.cumulative_waste_usd);
  // The waste since the stop exceeds one month's waste only if the instance has been stopped for
  // more than a month at the scan time, which the late scan date provides.
  EXPECT_GT(*f.cumulative_waste_usd, *f.estimated_monthly_waste_usd);

  // Without an exemption checker nothing is skipped for its tags.
  EXPECT_EQ(rule(kRule)->scan(session, "us-east-1", "acme", scan_options(scan_time, false)).size(), 5u);
}

TEST(IdleEC2Instance, ThresholdBoundaryAndVolumeFallback) {
  FakeAws fake;
  // With the scan at 2024-01-22 10:30:00, the first instance has been stopped for exactly 7 days
  // and the second for one second less. The third has a date that does not exist.
  fake.on_xml("DescribeInstances",
              instances_page(instance_xml("i-0abc12", "User initiated (2024-01-15 10:30:00 GMT)") +
                             instance_xml("i-0late", "User initiated (2024-01-15 10:30:01 GMT)") +
                             instance_xml("i-0bad", "User initiated (2024-02-30 10:00:00 GMT)")));
  // Two denials are registered, one for each instance that passes the threshold. i-0late is
  // dropped before its volumes matter.
  fake.on_xml("DescribeVolumes", kEc2Error, 403);
  fake.on_xml("DescribeVolumes", kEc2Error, 403);
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account>"
              "</GetCallerIdentityResult></GetCallerIdentityResponse>");
  auto session = fake.session();
  log::CaptureSink sink;
  auto estimator = std::make_shared<const pricing::CostEstimator>(1.0);
  // The volume details are denied: both findings keep the fallback volumes, and the rule fails.
  const RuleRun run = run_rule(kRule, session, scan_options(at("2024-01-22T10:30:00Z"), true, estimator));
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("2 read(s) replaced by fallback values"));
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("i-0abc12 (volume details)"));
  const auto& findings = run.findings;
  // Exactly 7 days: reported; a second later: not; the invalid date falls back to the launch time.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "i-0abc12");
  EXPECT_EQ(findings[0].account_id, "111122223333");
  const auto& e = findings[0].evidence;
  // The threshold is inclusive, so exactly 7.0 days is enough to be reported.
  EXPECT_EQ(e["days_stopped"], 7.0);
  EXPECT_EQ(e["stopped_since"], "2024-01-15T10:30:00+00:00");
  EXPECT_EQ(findings[0].confidence, core::Confidence::MEDIUM);  // untagged, 7 of 14 days: 0.7
  // Unknown volume details are given as null instead of the assumed size and type, so the evidence
  // does not present the fallback as something that was read.
  EXPECT_TRUE(e["total_volume_gb"].is_null());
  EXPECT_TRUE(e["volume_types"].is_null());
  EXPECT_EQ(e["cost_estimate_quality"], "rough");
  // The fallback assumes 20 GB of gp2 for each mapping. The two mappings are multiplied first and
  // rounded to four decimals afterwards, since rounding each one could give a different total.
  const double per_volume = *estimator->estimate_monthly_waste("ec2_volume", "us-east-1", "gp2", 20);
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, core::round_half_even(2 * per_volume, 4));
  EXPECT_EQ(findings[1].resource_id, "i-0bad");
  // 30 February cannot be parsed, so the launch time is used and the instance counts as stopped
  // for far more than 7 days.
  EXPECT_EQ(findings[1].evidence["stopped_since"], "2023-06-01T00:00:00+00:00");
  // One warning for each of the two denied reads, logged under the rule's own logger name.
  EXPECT_EQ(sink.find(spdlog::level::warn, "tarnveldo.rules.idle.instance_idle").size(), 2u);
  EXPECT_TRUE(sink.contains("volume details of i-0abc12 could not be read, using the fallback"));

  // A volume gone since the listing is an answer: the fallback is used and the rule succeeds.
  fake.on_xml("DescribeInstances", instances_page(instance_xml("i-0abc12", "User initiated (2024-01-15 10:30:00 GMT)")));
  fake.on_xml("DescribeVolumes",
              "<Response><Errors><Error><Code>InvalidVolume.NotFound</Code><Message>gone</Message></Error></Errors>"
              "</Response>",
              400);
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account>"
              "</GetCallerIdentityResult></GetCallerIdentityResponse>");
  const RuleRun gone = run_rule(kRule, session, scan_options(at("2024-01-22T10:30:00Z")));
  // The failure text is dereferenced only when the expectation fails, because the streamed part is
  // evaluated only then; on success the optional is empty.
  EXPECT_FALSE(gone.failure) << *gone.failure;
  ASSERT_EQ(gone.findings.size(), 1u);
  EXPECT_EQ(gone.findings[0].evidence["cost_estimate_quality"], "rough");

  // A threshold from the scan options; a non-positive one fails the rule with a clear message.
  fake.on_xml("DescribeInstances", instances_page(instance_xml("i-0abc12", "User initiated (2024-01-15 10:30:00 GMT)")));
  fake.on_xml("DescribeVolumes", kEc2Error, 403);
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account>"
              "</GetCallerIdentityResult></GetCallerIdentityResponse>");
  // At this scan time the instance has been stopped for 15 days, enough for the raised threshold
  // of 10.
  auto options = scan_options(at("2024-01-30T10:30:00Z"));
  // Thresholds are keyed by rule ID first and then by setting name, so the override applies to
  // this rule.
  options.thresholds = json{{kRule, {{"idle_days", 10}}}};
  const auto tuned = run_rule(kRule, session, options).findings;
  ASSERT_EQ(tuned.size(), 1u);
  EXPECT_EQ(tuned[0].evidence["idle_days_threshold"], 10);
  EXPECT_EQ(tuned[0].evidence["lookback_days"], 20);
  // The fallback without an estimator is 2 mappings x 20 GB x $0.10 = 4.0.
  EXPECT_EQ(tuned[0].estimated_monthly_waste_usd, 4.0);  // two mappings, no estimator
  options.thresholds = json{{kRule, {{"idle_days", 0}}}};
  // The error is a plain ValueError instead of a partial failure, as a bad setting leaves no
  // findings worth keeping.
  EXPECT_THROW(rule(kRule)->scan(session, "us-east-1", "t", options), ValueError);
}

TEST(IdleEC2Instance, ListingFailurePartWayKeepsTheFindingsAndFailsTheRule) {
  FakeAws fake;
  // The token leads the scan to a second page, which is answered by the denial registered next.
  // The instance from the first page has to survive that.
  fake.on_xml("DescribeInstances",
              instances_page(instance_xml("i-0abc12", "User initiated (2024-01-15 10:30:00 GMT)"), "page-2"));
  fake.on_xml("DescribeInstances", kEc2Error, 403);
  fake.on_xml("DescribeVolumes", kEc2Error, 403);
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account>"
              "</GetCallerIdentityResult></GetCallerIdentityResponse>");
  auto session = fake.session();
  try {
    rule(kRule)->scan(session, "us-east-1", "t", scan_options(at("2024-03-01T00:00:00Z")));
    FAIL() << "the failed listing was not reported";
  } catch (const core::PartialRuleFailure& e) {
    // Checked before the element is read, as an empty list would make the index below invalid.
    ASSERT_EQ(e.findings().size(), 1u);
    EXPECT_EQ(e.findings()[0].resource_id, "i-0abc12");
    EXPECT_NE(std::string(e.what()).find("UnauthorizedOperation"), std::string::npos) << e.what();
  }
  // A listing that fails before any finding fails the rule with the AWS error itself.
  fake.on_xml("DescribeInstances", kEc2Error, 403);
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account>"
              "</GetCallerIdentityResult></GetCallerIdentityResponse>");
  EXPECT_THROW(rule(kRule)->scan(session, "us-east-1", "t", scan_options(at("2024-03-01T00:00:00Z"))), aws::ServiceError);
}

TEST(IdleEC2Instance, RemediationText) {
  // The finding carries a different rule ID on purpose: the headers below still show AWS-EC2-001,
  // so the texts take the ID from the rule and not from the finding.
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                        .resource_id = "i-0abc12", .resource_type = "ec2:instance",
                                        .rule_id = "OTHER-001", .evidence = {{"days_stopped", 12.5}}});
  const auto r = rule(kRule)->generate_remediation(finding);
  // The script looks up the state again before it asks for confirmation, since the instance may
  // have been started after the scan. That case exits with 1, while a declined prompt is a normal
  // end and exits with 0.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo — AWS-EC2-001: i-0abc12\n"
            "set -euo pipefail\n"
            "\n"
            "STATE=$(aws ec2 describe-instances --instance-ids i-0abc12 --region eu-west-1 --query "
            "'Reservations[0].Instances[0].State.Name' --output text)\n"
            "if [ \"$STATE\" != \"stopped\" ]; then\n"
            "  echo \"Instance i-0abc12 is $STATE, not stopped. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Terminate instance i-0abc12? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws ec2 terminate-instances --instance-ids i-0abc12 --region eu-west-1\n"
            "echo \"Terminated i-0abc12\"\n");
  // A Terraform resource name is built by putting idle_ in front and turning the dash of i-0abc12
  // into an underscore.
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo — AWS-EC2-001: i-0abc12\nremoved {\n  from = aws_instance.idle_i_0abc12\n"
            "  lifecycle { destroy = true }\n}\n");
  EXPECT_EQ(*r.duvovav,
            "name: remediate-i-0abc12\nsteps:\n  - notify:\n      message: \"Idle EC2 i-0abc12 stopped 12.5 days\"\n"
            "  - approve:\n      timeout: 48h\n  - execute:\n"
            "      action: aws ec2 terminate-instances --instance-ids i-0abc12 --region eu-west-1\n");
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"Instance is still in stopped state",
                                                      "No attached volumes contain irreplaceable data"}));
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_EQ(r.risk_summary, "Application downtime; create AMI before termination");
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  // The stamped headers are added to the script text, so the result is checked again to show that
  // they do not break its syntax.
  EXPECT_EQ(bash_syntax_problem(*core::BaseRule::stamp_proposal_headers(r).cli_script), "");

  // Without days_stopped in the evidence the text shows a question mark in place of the number,
  // and the proposal is still made.
  finding.evidence.erase("days_stopped");
  EXPECT_NE(rule(kRule)->generate_remediation(finding).duvovav->find("stopped ? days"), std::string::npos);
  // The semicolon would end the AWS command and start a second one in the script, so such an ID is
  // refused before any text is written.
  finding.resource_id = "i-1; rm -rf /";
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);

  // A default session is enough because no reply is prepared for this call: an empty object
  // already gives LOW. Input that is not an object throws a TypeError, as it does in
  // parse_stop_time.
  aws::Session unused;
  EXPECT_EQ(rule(kRule)->assess_blast_radius(unused, json::object(), "us-east-1"), core::BlastRadiusLevel::LOW);
  EXPECT_THROW(rule(kRule)->assess_blast_radius(unused, json::array(), "us-east-1"), TypeError);
}

}  // namespace instance_idle_test
