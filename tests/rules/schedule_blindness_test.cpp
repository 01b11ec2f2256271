#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/schedule_blindness/instance_always_on.hpp"

namespace schedule_blindness_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using rules::schedule_blindness::ScheduleBlindEC2Instance;

namespace {

// The always-on rule's "now" in these tests: a Tuesday, at midnight UTC.
const char* kNow = "2030-01-15T00:00:00Z";

// The timestamp is parsed once and captured by value, so the clock gives the same instant on every
// call and does not depend on the lifetime of the caller's string.
ScheduleBlindEC2Instance rule_at(const char* now) {
  const auto t = at(now);
  return ScheduleBlindEC2Instance([t] { return t; });
}

}  // namespace

// Instances seeded with a week of hourly CPU that is `business` on weekdays 08:00-20:00 UTC and
// `off` at every other hour. The scan's own scan time lies after the future exemption and outside
// the metric window: the rule must go by its clock.
TEST(ScheduleBlindEC2Instance, MotoInstancesAroundTheThresholds) {
  // This test needs a running moto server; the others in the file get by with FakeAws.
  TARNVELDO_REQUIRE_MOTO();
  using C = core::Confidence;
  // One instance to seed and the result it must give. Rows that expect no finding stop after the
  // stop flag, so confidence stays empty and the figures after it are not looked at.
  struct Planted {
    std::string name, type, tags;  // tags: a Python list of extra tag dicts
    double business, off;
    bool stop;
    std::optional<C> confidence;  // nothing: no finding
    // The averages are the figures as reported, rounded to one decimal, and so can differ from the
    // seeded values: 15.01 is expected as 15.0 and 4.99 as 5.0.
    double price = 0, waste = 0, avg_business = 0, avg_off = 0;
  };
  // Both limits for a finding are strict: business CPU of exactly 15 or off-hours CPU of exactly 5
  // gives none, while 15.01 with 4.99 does. Off-hours CPU up to and including 2 is HIGH. The
  // comparison must use unrounded means, since 2.01 is reported as 2.0 yet is MEDIUM. Tag keys
  // match in any letter case, and a schedule tag with an empty value still counts. The expected
  // waste keeps one ratio to the hourly price, about 500.57: 0.192 gives 96.11 and 0.1 gives
  // 50.06.
  const std::vector<Planted> planted = {
      {"office-app", "m5.xlarge", "[]", 40.0, 1.0, false, C::HIGH, 0.192, 96.11, 40.0, 1.0},
      {"off-at-2", "t3.micro", "[]", 30.0, 2.0, false, C::HIGH, 0.0104, 5.21, 30.0, 2.0},
      {"off-above-2", "t3.micro", "[]", 30.0, 2.01, false, C::MEDIUM, 0.0104, 5.21, 30.0, 2.0},
      {"just-inside", "t3.micro", "[]", 15.01, 4.99, false, C::MEDIUM, 0.0104, 5.21, 15.0, 5.0},
      {"off-at-5", "t3.micro", "[]", 30.0, 5.0, false},
      {"business-at-15", "t3.micro", "[]", 15.0, 1.0, false},
      {"schedule-tag", "t3.micro", R"([{"Key": "SCHEDULE", "Value": ""}])", 40.0, 1.0, false},
      {"auto-stop-tag", "t3.micro", R"([{"Key": "auto:STOP", "Value": "19:00"}])", 40.0, 1.0, false},
      {"asg-member", "t3.micro", R"([{"Key": "aws:autoscaling:groupname", "Value": "web"}])", 40.0, 1.0, false},
      {"exempt", "t3.micro", R"([{"Key": "tarnveldo:exempt", "Value": "2030-06-01"}])", 40.0, 1.0, false},
      {"exemption-ran-out", "t3.micro", R"([{"Key": "tarnveldo:exempt", "Value": "2029-12-01"}])", 40.0, 1.0, false,
       C::HIGH, 0.0104, 5.21, 40.0, 1.0},
      {"parked", "t3.micro", R"([{"Key": "tarnveldo:parked", "Value": "yes"}])", 40.0, 1.0, false, C::HIGH, 0.0104,
       5.21, 40.0, 1.0},
      {"stopped", "t3.micro", "[]", 40.0, 1.0, true},
      {"unpriced", "m5.metal", "[]", 40.0, 1.0, false, C::HIGH, 0.1, 50.06, 40.0, 1.0},
  };
  // Python run against moto. It uses boto3 without importing it, so the name has to be in place
  // before the script starts. Request compression is turned off because botocore may gzip a large
  // put_metric_data body, and each call here carries 168 datapoints. The week starts on 2030-01-08
  // and its last point is 2030-01-14 23:00, inside the 14 days before kNow; weekday() counts
  // Monday as 0, so below 5 means Monday to Friday.
  std::string seed = R"(
import datetime
from botocore.config import Config
ec2 = boto3.client("ec2")
cw = boto3.client("cloudwatch", config=Config(disable_request_compression=True))
START = datetime.datetime(2030, 1, 8, tzinfo=datetime.timezone.utc)
def plant(name, itype, tags, business, off, stop):
    iid = ec2.run_instances(ImageId="ami-12345678", InstanceType=itype, MinCount=1, MaxCount=1, TagSpecifications=[
        {"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}] + tags}])["Instances"][0]["InstanceId"]
    points = []
    for h in range(7 * 24):
        t = START + datetime.timedelta(hours=h)
        points.append({"MetricName": "CPUUtilization", "Timestamp": t, "Value": business if t.weekday() < 5 and 8 <= t.hour < 20 else off,
                       "Dimensions": [{"Name": "InstanceId", "Value": iid}]})
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=points)
    if stop:
        ec2.stop_instances(InstanceIds=[iid])
)";
  // Adds one plant call per row. Names and types are put between quotes without escaping, so they
  // must not contain quotes or backslashes. The tag lists are written so that they read as Python
  // literals, and the flag needs Python's capitalised True or False.
  for (const auto& p : planted) {
    seed.append("plant(\"").append(p.name).append("\", \"").append(p.type).append("\", ").append(p.tags);
    seed.append(", ").append(std::to_string(p.business)).append(", ").append(std::to_string(p.off));
    seed.append(p.stop ? ", True)\n" : ", False)\n");
  }
  // The reset has to come before the seeding: instances left by another test would add findings
  // and break the total count below.
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(seed);
  auto session = moto_session();
  // Had the rule used this scan time, the exemption until 2030-06-01 would have run out and the
  // metric window would hold no seeded points.
  core::ScanOptions options = scan_options(at("2031-06-01T00:00:00Z"));
  options.account_id = "123456789012";
  // Taken on both sides of the run, so that the finding's own timestamp can be checked against a
  // range without knowing its exact value.
  const auto before = core::datetime::now_utc();
  const RuleRun run = run_rule(rule_at(kNow), session, options, "us-east-1", "acme");
  const auto after = core::datetime::now_utc();
  ASSERT_FALSE(run.failure) << *run.failure;

  std::map<std::string, const core::Finding*> by_name;
  // The map holds pointers into run.findings, so run must stay alive and unchanged while they are
  // used. Two findings with the same name would collapse into one entry, which only the count
  // after the loop reveals.
  for (const auto& f : run.findings) by_name[f.tags.value("Name", "")] = &f;
  std::size_t reported = 0;
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    // A row without a confidence must be absent from the findings, whether it was stopped, tagged,
    // exempt or outside the thresholds.
    if (!p.confidence) {
      EXPECT_FALSE(by_name.count(p.name));
      continue;
    }
    ++reported;
    ASSERT_TRUE(by_name.count(p.name));
    const core::Finding& f = *by_name[p.name];
    // Ordered JSON compared as dumped text also pins the order of the keys and the spelling of
    // numbers, so 40.0 and 40 would differ. Code that adds, moves or retypes an evidence field has
    // to change this list too.
    const OrderedJson evidence = {
        {"instance_type", p.type},
        {"avg_business_cpu_pct", p.avg_business},
        {"avg_offhours_cpu_pct", p.avg_off},
        {"business_hours_definition", "Mon-Fri 08:00-20:00 UTC"},
        {"off_hours_pct", 76.2},
        {"lookback_days", 14},
        {"has_schedule_tags", false},
        {"current_hourly_price_usd", p.price},
        {"blast_radius_reason", "Scheduling change requires coordination with workload owners"},
        {"cost_estimate_quality", "approximate"},
    };
    EXPECT_EQ(f.evidence.dump(), evidence.dump());
    EXPECT_EQ(f.confidence, *p.confidence);
    EXPECT_EQ(f.estimated_monthly_waste_usd, p.waste);
  }
  // Catches findings that the lookups by name cannot see, such as a second finding for the same
  // instance or one without a planted name.
  EXPECT_EQ(run.findings.size(), reported);

  // The whole finding of one instance, and its stamped proposal.
  ASSERT_TRUE(by_name.count("office-app"));
  const core::Finding& f = *by_name["office-app"];
  EXPECT_EQ(f.tenant_id, "acme");
  EXPECT_EQ(f.account_id, "123456789012");
  EXPECT_EQ(f.region, "us-east-1");
  // Moto makes up the instance id, so only its prefix can be fixed here; the proposal texts below
  // are built from the id that came back.
  EXPECT_THAT(f.resource_id, ::testing::StartsWith("i-"));
  EXPECT_EQ(f.resource_type, "ec2:instance");
  EXPECT_EQ(f.rule_id, "AWS-EC2-003");
  EXPECT_EQ(f.category, core::Category::SCHEDULE_BLINDNESS);
  EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  // The whole tag set is compared, so the finding must carry the instance's own tags and nothing
  // added by the rule.
  EXPECT_EQ(f.tags, OrderedJson({{"Name", "office-app"}}));
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_FALSE(f.cumulative_waste_usd);
  EXPECT_EQ(f.pricing_basis, "on-demand");
  // Stamped when the finding was made, not with the options' scan time.
  const auto scanned = core::datetime::parse_timestamp(f.scanned_at);
  ASSERT_TRUE(scanned);
  EXPECT_GE(*scanned, before);
  EXPECT_LE(*scanned, after);

  ASSERT_TRUE(f.remediation);
  const core::Remediation& r = *f.remediation;
  const std::string id = f.resource_id;
  // The stamped texts open with the shared proposal header, which is added during the scan; a
  // direct call to generate_remediation returns them without it, as a later test shows.
  std::string script(core::PROPOSAL_HEADER_BASH);
  script.append("aws ec2 create-tags --resources ").append(id).append(" --tags Key=Schedule,Value=office-hours");
  EXPECT_EQ(*r.cli_script, script);
  std::string terraform(core::PROPOSAL_HEADER_TF);
  terraform.append("# Add schedule tag to instance ").append(id).append("\n");
  terraform.append("resource \"aws_ec2_tag\" \"schedule\" {\n  resource_id = \"").append(id).append("\"\n");
  terraform.append("  key         = \"Schedule\"\n  value       = \"office-hours\"\n}\n");
  EXPECT_EQ(*r.terraform, terraform);
  // The alert text is expected with no header in front, unlike the script and the Terraform. The
  // CPU figures come from the evidence and keep their decimal, as in 40.0%.
  std::string alert = "# Schedule-Blind Instance Alert\n# Instance: ";
  alert.append(id).append("\n# Off-hours CPU: 1.0%\n# Business CPU: 40.0%\n");
  alert.append("# Action: Configure Instance Scheduler or add schedule tags\n");
  EXPECT_EQ(*r.duvovav, alert);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"Verify application can tolerate nightly stops",
                                                       "Confirm business hours alignment with team timezone"}));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_EQ(r.rollback_steps, std::vector<std::string>{"Remove the Schedule tag from the instance"});
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "None — tagging is non-destructive");
}

namespace {

// Builds one running instance in the EC2 XML form. Without tags the tagSet element is left out
// altogether, so the rule also has to cope with its absence. Nothing is escaped, so ids and tags
// must be plain text.
std::string instance_item(const std::string& id, const std::string& tags = "") {
  std::string item = "<item><instanceId>" + id + "</instanceId><instanceType>m5.large</instanceType>";
  item.append("<instanceState><code>16</code><name>running</name></instanceState>");
  if (!tags.empty()) item.append("<tagSet>").append(tags).append("</tagSet>");
  return item + "</item>";
}

// Puts all items into one reservation and gives no continuation token, so a single
// DescribeInstances call reads the whole listing.
std::string instances_page(const std::string& items) {
  return "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId>"
         "<reservationSet><item><reservationId>r-1</reservationId><instancesSet>" +
         items + "</instancesSet></item></reservationSet></DescribeInstancesResponse>";
}

// The EC2 spelling with lower-case key and value inside an item; Redshift answers need the
// capitalised form that redshift_tag builds.
std::string tag(const std::string& key, const std::string& value) {
  return "<item><key>" + key + "</key><value>" + value + "</value></item>";
}

}  // namespace

// Where moto cannot go: datapoints at the edges of office hours, one without "Average", the exact
// requests, and no metric read for scheduled or exempt instances.
TEST(ScheduleBlindEC2Instance, OfficeHourEdgesAndTheRequests) {
  // Besides the datapoint under test, each instance has a business-hours 30.0 (Wednesday noon)
  // and an off-hours 1.0 (Sunday 03:00). A 2.0 at a business hour makes the business mean 16.0;
  // at an off-hours one, the off-hours mean 1.5.
  struct Edge {
    std::string id, timestamp;
    bool business;
  };
  // The start of the range belongs to business hours and the end does not: 08:00 is in, 20:00 is
  // out. The last entry checks that the offset is applied before the hour is read: 21:30+02:00 is
  // 19:30 UTC on a Friday, so it is a business hour, though its written hour is past 20:00.
  const std::vector<Edge> edges = {
      {"i-0fri1959", "2030-01-11T19:59:00Z", true},       {"i-0mon0800", "2030-01-14T08:00:00Z", true},
      {"i-0fri2000", "2030-01-11T20:00:00Z", false},      {"i-0mon0759", "2030-01-14T07:59:00Z", false},
      {"i-0sat1000", "2030-01-12T10:00:00Z", false},      {"i-0offset", "2030-01-11T21:30:00+02:00", true},
  };
  FakeAws fake;
  // The listing order matters, because the metric answers queued below are handed out in the order
  // of the requests. The scheduled and exempt instances get no answer, as no metric read is
  // expected for them.
  std::string items;
  for (const auto& e : edges) items += instance_item(e.id);
  items += instance_item("i-0noaverage");
  items += instance_item("i-0scheduled", tag("Schedule", "office-hours"));
  items += instance_item("i-0exempt", tag("tarnveldo:exempt", "2030-02-01"));
  fake.on_xml("DescribeInstances", instances_page(items));
  // One answer per edge instance. With means of 30.0 and 1.5 or of 16.0 and 1.0 each instance is
  // reported on either side, so a wrongly sorted datapoint shows up in the figures and not as a
  // missing finding.
  for (const auto& e : edges) {
    fake.on_json("GetMetricStatistics", json({{"Datapoints", json::array({
                                                                 {{"Timestamp", "2030-01-09T12:00:00Z"}, {"Average", 30.0}},
                                                                 {{"Timestamp", e.timestamp}, {"Average", 2.0}},
                                                                 {{"Timestamp", "2030-01-13T03:00:00Z"}, {"Average", 1.0}},
                                                             })}})
                                            .dump());
  }
  // No "Average" counts as 0.0.
  fake.on_json("GetMetricStatistics", R"({"Datapoints": [
      {"Timestamp": "2030-01-09T12:00:00Z", "Average": 30.0}, {"Timestamp": "2030-01-13T03:00:00Z"},
      {"Timestamp": "2030-01-13T04:00:00Z", "Average": 2.0}]})");
  auto session = fake.session();
  // The rule's clock is at kNow while the scan time is almost a year later, so the request window
  // checked below shows which of the two was used.
  const RuleRun run = run_rule(rule_at(kNow), session, scan_options(at("2031-01-01T00:00:00Z")));
  ASSERT_FALSE(run.failure) << *run.failure;
  // A fatal check, because the loop below indexes findings by edge number and would read past the
  // end if one were missing. The one extra finding is the instance with the incomplete datapoint.
  ASSERT_EQ(run.findings.size(), edges.size() + 1) << ::testing::PrintToString(fake.problems());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& f = run.findings[i];
    SCOPED_TRACE(edges[i].id);
    EXPECT_EQ(f.resource_id, edges[i].id);
    EXPECT_EQ(f.evidence["avg_business_cpu_pct"], edges[i].business ? 16.0 : 30.0);
    EXPECT_EQ(f.evidence["avg_offhours_cpu_pct"], edges[i].business ? 1.0 : 1.5);
    // These options set no account id, and the finding then carries the word unknown in its place.
    EXPECT_EQ(f.account_id, "unknown");
  }
  EXPECT_EQ(run.findings.back().resource_id, "i-0noaverage");
  EXPECT_EQ(run.findings.back().evidence["avg_business_cpu_pct"], 30.0);
  // The mean of 0.0 and 2.0 over two points; dropping the incomplete datapoint would have given
  // 2.0.
  EXPECT_EQ(run.findings.back().evidence["avg_offhours_cpu_pct"], 1.0);

  // One listing with the one filter; one metric read per instance neither scheduled nor exempt,
  // over the 14 days up to the rule's clock.
  std::vector<json> reads;
  for (const auto& r : fake.requests()) {
    if (r.operation == "DescribeInstances") {
      // The empty strings expected below stand for form fields that were not sent, so a second
      // state or a second filter would fail the test.
      EXPECT_EQ(r.form_value("Filter.1.Name"), "instance-state-name");
      EXPECT_EQ(r.form_value("Filter.1.Value.1"), "running");
      EXPECT_EQ(r.form_value("Filter.1.Value.2"), "");
      EXPECT_EQ(r.form_value("Filter.2.Name"), "");
    }
    if (r.operation == "GetMetricStatistics") reads.push_back(json::parse(r.body));
  }
  EXPECT_EQ(fake.count("DescribeInstances"), 1u);
  ASSERT_EQ(reads.size(), edges.size() + 1);
  for (const auto& body : reads) EXPECT_EQ(body["Dimensions"].size(), 1u);
  // The times are copied from the request itself, so this comparison covers all the other fields
  // and would fail on an extra one. The two times are then checked as instants, where their
  // numeric form does not matter.
  const json expected_read = {
      {"Namespace", "AWS/EC2"},
      {"MetricName", "CPUUtilization"},
      {"Dimensions", json::array({{{"Name", "InstanceId"}, {"Value", "i-0fri1959"}}})},
      {"StartTime", reads[0]["StartTime"]},
      {"EndTime", reads[0]["EndTime"]},
      {"Period", 3600},
      {"Statistics", json::array({"Average"})},
  };
  EXPECT_EQ(reads[0], expected_read);
  EXPECT_EQ(core::datetime::from_unix_seconds(reads[0]["EndTime"].get<double>()), at(kNow));
  // 14 days before the clock: from 15 January back to 1 January.
  EXPECT_EQ(core::datetime::from_unix_seconds(reads[0]["StartTime"].get<double>()), at("2030-01-01T00:00:00Z"));
  EXPECT_EQ(reads.back()["Dimensions"][0]["Value"], "i-0noaverage");
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
}

// A denied metric read is never an off-hours idle instance: that instance is skipped, the other
// reported, and the rule fails naming what it could not read.
TEST(ScheduleBlindEC2Instance, FailedMetricReadSkipsThatInstanceAndFailsTheRule) {
  FakeAws fake;
  fake.on_xml("DescribeInstances", instances_page(instance_item("i-0denied") + instance_item("i-0office")));
  // Answers are used in request order, so the refusal goes to i-0denied, which is listed first. A
  // repeated request for it would use up the answer meant for i-0office.
  fake.on_json("GetMetricStatistics", R"({"__type": "AccessDenied", "message": "not allowed"})", 400);
  fake.on_json("GetMetricStatistics", R"({"Datapoints": [{"Timestamp": "2030-01-09T12:00:00Z", "Average": 30.0},
      {"Timestamp": "2030-01-13T03:00:00Z", "Average": 1.0}]})");
  auto session = fake.session();
  // Created before the run so that the message about the skipped instance is captured.
  log::CaptureSink sink;
  const RuleRun run = run_rule(rule_at(kNow), session, scan_options(at(kNow)));
  // The failure and the findings come back together: a skipped instance marks the run as failed
  // without discarding what was found for the others.
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("1 resource(s) skipped"));
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("i-0denied (skipped)"));
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_EQ(run.findings[0].resource_id, "i-0office");
  EXPECT_TRUE(sink.contains("AWS-EC2-003: skipped i-0denied"));
}

TEST(ScheduleBlindEC2Instance, ProposalReadsOnlyTheIdAndTheCpuFigures) {
  // The qualified name is needed because the new variable is also called rule and hides the
  // function from its own initialiser.
  const auto& rule = *tarnveldo::testing::rule("AWS-EC2-003");
  // The finding has another rule's id and lacks the off-hours figure, so the proposal must depend
  // on neither being right.
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                        .resource_id = "i-0abc", .resource_type = "ec2:instance",
                                        .rule_id = "OTHER-1", .evidence = {{"avg_business_cpu_pct", 16}}});
  const auto r = rule.generate_remediation(finding);
  EXPECT_EQ(*r.cli_script, "aws ec2 create-tags --resources i-0abc --tags Key=Schedule,Value=office-hours");
  // The absent figure is printed as 0, and the integer 16 stays 16%, whereas the double 40.0 in
  // the first test is printed as 40.0%.
  EXPECT_THAT(*r.duvovav, ::testing::HasSubstr("# Off-hours CPU: 0%\n# Business CPU: 16%\n"));
  // Unstamped: the headers are added inside the scan.
  EXPECT_EQ(r.terraform->rfind("# Add schedule tag to instance i-0abc\n", 0), 0u);
  // The id is pasted into a shell command, so one that contains shell syntax must raise an error
  // and produce no proposal.
  finding.resource_id = "i-0abc; rm -rf ~";
  EXPECT_THROW(rule.generate_remediation(finding), ValueError);
  // No answers are queued and the resource is an empty object, so MEDIUM has to come without
  // reading anything from AWS or from the resource.
  FakeAws fake;
  auto session = fake.session();
  EXPECT_EQ(rule.assess_blast_radius(session, json::object(), "us-east-1"), core::BlastRadiusLevel::MEDIUM);
}

namespace {

// Shared by the Redshift tests, which fetch the rule by id from the registry; with no clock
// injected, its time comes from the scan options or, on the command line, from the command itself.
const char* kRedshiftRule = "AWS-RS-001";
const char* kRedshiftLogger = "tarnveldo.rules.schedule_blindness.warehouse_always_on";
const char* kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";
const char* kDeniedQuery =
    "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed</Message></Error>"
    "</ErrorResponse>";

// One DescribeClusters record; an empty field is left out.
struct ClusterRecord {
  // The defaults describe an available single-node dc2.large, so a row that gives only an id is
  // expected to cost 91.25 a month when reported.
  std::string id, status = "available", node_type = "dc2.large", nodes = "1", created, tags;
};

// Leaving an element out, instead of writing it empty, is how the tests present a record without a
// node type, node count or creation time. The identifier and the status are written in every case.
std::string cluster_xml(const ClusterRecord& c) {
  std::string xml = "<Cluster><ClusterIdentifier>" + c.id + "</ClusterIdentifier>";
  xml.append("<ClusterStatus>").append(c.status).append("</ClusterStatus>");
  if (!c.node_type.empty()) xml.append("<NodeType>").append(c.node_type).append("</NodeType>");
  if (!c.nodes.empty()) xml.append("<NumberOfNodes>").append(c.nodes).append("</NumberOfNodes>");
  if (!c.created.empty()) xml.append("<ClusterCreateTime>").append(c.created).append("</ClusterCreateTime>");
  if (!c.tags.empty()) xml.append("<Tags>").append(c.tags).append("</Tags>");
  return xml + "</Cluster>";
}

// A marker tells the rule that another page follows, and it must send that marker back with its
// next request. Without one the listing ends here.
std::string clusters_page(const std::string& clusters, const std::string& marker = "") {
  std::string page = "<DescribeClustersResponse><DescribeClustersResult><Clusters>" + clusters + "</Clusters>";
  if (!marker.empty()) page.append("<Marker>").append(marker).append("</Marker>");
  return page + "</DescribeClustersResult></DescribeClustersResponse>";
}

std::string redshift_tag(const std::string& key, const std::string& value) {
  return "<Tag><Key>" + key + "</Key><Value>" + value + "</Value></Tag>";
}

// A scheduled-action lookup's answer: "none" lists nothing, "listed" one action, "disabled" one
// disabled action, "fail" is denied; a kind starting with "<" lists one enabled action with these
// fields ("<Schedule>at(...)</Schedule>", "<EndTime>...</EndTime>").
void answer_lookup(FakeAws& fake, const std::string& kind) {
  // The refusal is an error answer with status 403 and has no action list, so it must not be
  // confused with an empty list.
  if (kind == "fail") {
    fake.on_xml("DescribeScheduledActions", kDeniedQuery, 403);
    return;
  }
  std::string actions;
  if (kind != "none") {
    // An action of kind "listed" is active and has neither a schedule nor an end time, and the
    // rule must still take it as a pause that will happen.
    actions = "<ScheduledAction><ScheduledActionName>nightly</ScheduledActionName><State>";
    actions.append(kind == "disabled" ? "DISABLED" : "ACTIVE").append("</State>");
    if (kind.starts_with("<")) actions.append(kind);
    actions.append("</ScheduledAction>");
  }
  fake.on_xml("DescribeScheduledActions",
              "<DescribeScheduledActionsResponse><DescribeScheduledActionsResult><ScheduledActions>" + actions +
                  "</ScheduledActions></DescribeScheduledActionsResult></DescribeScheduledActionsResponse>");
}

}  // namespace

// Clusters over two pages, each with the scheduled-action answers it gets and what it must cost
// and yield. Only an enabled pause is a schedule: a cluster is reported when its PauseCluster
// lookup answered and listed no enabled action (a DISABLED one is no schedule); resume actions
// are never asked for, since a cluster that is only ever resumed runs around the clock.
TEST(ScheduleBlindRedshiftCluster, ClustersLookupsAndWhatTheyCost) {
  using C = core::Confidence;
  // One cluster, the lookup answers queued for it and the expected outcome. An empty lookups list
  // also asserts that the rule asks nothing about that cluster.
  struct Row {
    ClusterRecord cluster;
    std::vector<std::string> lookups;  // the answers, in request order
    std::optional<C> confidence;       // nothing: no finding
    double waste = 0;
    std::string created;  // evidence "cluster_create_time", "" for none
    bool skipped = false;
  };
  // Also compared with each row's tags below to choose the expected ownership; a tag with a blank
  // owner differs from it and must come out as UNOWNED.
  const std::string owner = redshift_tag("Owner", "bi");
  // The only MEDIUM row has an owner tag and no creation time. A missing node type still has a
  // cost, 730.0 for two nodes, and a missing node count is taken as one node, 91.25 as for
  // dc2-large-1. Against a clock at midnight on 15 January, a one-time pause at 20:00 the day
  // before has run and one at 20:00 that day is still ahead. Clusters that are not available, or
  // that an exemption or backup tag spares, get no lookup.
  const std::vector<Row> rows = {
      {{"dc2-large-1", "available", "dc2.large", "1", "2024-01-01T00:00:00Z"}, {"none"}, C::HIGH, 91.25,
       "2024-01-01T00:00:00+00:00"},
      {{"ra3-xlplus-3-owned", "available", "ra3.xlplus", "3", "2024-03-05T10:20:30.123456Z", owner},
       {"none"}, C::HIGH, 1189.17, "2024-03-05T10:20:30.123456+00:00"},
      {{"dc2-8xl-2-owned", "available", "dc2.8xlarge", "2", "", owner}, {"none"}, C::MEDIUM, 3504.0},
      {{"ra3-4xl-2-blank-owner", "available", "ra3.4xlarge", "2", "", redshift_tag("Owner", "  ")},
       {"none"}, C::HIGH, 2379.8},
      {{"ra3-16xl-3", "available", "ra3.16xlarge", "3"}, {"none"}, C::HIGH, 14278.8},
      {{"no-node-type", "available", "", "2"}, {"none"}, C::HIGH, 730.0},
      {{"no-node-count", "available", "dc2.large", ""}, {"none"}, C::HIGH, 91.25},
      {{"pause-scheduled"}, {"listed"}},
      // No pause listed: whatever resumes the cluster, nothing pauses it.
      {{"resume-only"}, {"none"}, C::HIGH, 91.25},
      {{"disabled-pause"}, {"disabled"}, C::HIGH, 91.25},
      {{"disabled-pause-resume-listed"}, {"disabled"}, C::HIGH, 91.25},
      // Against the scan's clock (2030-01-15), not the machine's: an action past its end time or
      // a one-time pause already run never pauses the cluster again; a one-time pause still
      // ahead, or a recurring one ending later, does.
      {{"pause-ended"}, {"<Schedule>cron(0 20 * * ? *)</Schedule><EndTime>2030-01-14T23:59:59Z</EndTime>"}, C::HIGH,
       91.25},
      {{"one-time-pause-run"}, {"<Schedule>at(2030-01-14T20:00:00)</Schedule>"}, C::HIGH, 91.25},
      {{"one-time-pause-ahead"}, {"<Schedule>at(2030-01-15T20:00:00)</Schedule>"}},
      {{"pause-ending-later"}, {"<Schedule>cron(0 20 * * ? *)</Schedule><EndTime>2030-02-01T00:00:00Z</EndTime>"}},
      {{"paused", "paused"}, {}},
      {{"resizing", "resizing"}, {}},
      {{"exempt", "available", "dc2.large", "1", "", redshift_tag("tarnveldo:exempt", "2030-06-01")}, {}},
      {{"parked", "available", "dc2.large", "1", "", redshift_tag("backup", "true")}, {}},
      {{"exemption-ran-out", "available", "dc2.large", "1", "", redshift_tag("tarnveldo:exempt", "2029-06-01")},
       {"none"}, C::HIGH, 91.25},
      {{"pause-fails"}, {"fail"}, std::nullopt, 0, "", true},
  };
  // Puts the rows up to and including pause-scheduled on the first page and the rest on the
  // second, so findings must be collected across both.
  const std::size_t first_page = 8;
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  std::string page_one, page_two;
  // The conditional yields a reference to one of the two strings, so the record is appended to the
  // chosen page.
  for (std::size_t i = 0; i < rows.size(); ++i) (i < first_page ? page_one : page_two) += cluster_xml(rows[i].cluster);
  fake.on_xml("DescribeClusters", clusters_page(page_one, "page-2"));
  fake.on_xml("DescribeClusters", clusters_page(page_two));
  // Queued in row order across both pages. An unexpected lookup for a row without answers would
  // take the answer of the next row, and the outcomes after it would shift.
  for (const auto& row : rows) {
    for (const auto& kind : row.lookups) answer_lookup(fake, kind);
  }
  auto session = fake.session();
  log::CaptureSink sink;
  const RuleRun run = run_rule(kRedshiftRule, session, scan_options(at("2030-01-15T00:00:00Z")), "us-east-1", "acme");

  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("1 resource(s) skipped"));
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("pause-fails (skipped)"));
  // Pointers into run.findings again; Redshift findings can be keyed by resource id, since the
  // test chooses the cluster names itself.
  std::map<std::string, const core::Finding*> found;
  for (const auto& f : run.findings) found[f.resource_id] = &f;
  std::map<std::string, int> lookups;
  for (const auto& r : fake.requests()) {
    if (r.operation != "DescribeScheduledActions") continue;
    const std::string id = r.form_value("Filters.ScheduledActionFilter.1.Values.item.1");
    ++lookups[id];
    // Action and Version belong to the query protocol and are removed from a copy. The remaining
    // parameters are compared as a whole, so any further filter or a different target action fails
    // the test.
    std::map<std::string, std::string> parameters = r.form;
    parameters.erase("Action");
    parameters.erase("Version");
    EXPECT_EQ(parameters, (std::map<std::string, std::string>{
                              {"TargetActionType", "PauseCluster"},
                              {"Filters.ScheduledActionFilter.1.Name", "cluster-identifier"},
                              {"Filters.ScheduledActionFilter.1.Values.item.1", id},
                          }));
  }
  std::size_t reported = 0;
  for (const auto& row : rows) {
    const std::string& id = row.cluster.id;
    SCOPED_TRACE(id);
    // Indexing with a cluster that was never asked about adds a zero, which is the count expected
    // for rows without lookups.
    EXPECT_EQ(lookups[id], static_cast<int>(row.lookups.size()));
    // Checked in both directions: the failing cluster must be logged as skipped, and no other row
    // may be.
    EXPECT_EQ(sink.contains("AWS-RS-001: skipped " + id + ":"), row.skipped);
    if (!row.confidence) {
      EXPECT_FALSE(found.count(id));
      continue;
    }
    ++reported;
    ASSERT_TRUE(found.count(id));
    const core::Finding& f = *found[id];
    // Compared as text, as in the EC2 test, so key order counts. Missing fields appear as
    // "unknown", 1 and null, and a creation time is written with +00:00 in place of Z while its
    // microseconds are kept.
    const OrderedJson evidence = {
        {"cluster_identifier", id},
        {"node_type", row.cluster.node_type.empty() ? "unknown" : row.cluster.node_type},
        {"number_of_nodes", row.cluster.nodes.empty() ? 1 : std::stoi(row.cluster.nodes)},
        {"cluster_status", "available"},
        {"has_scheduled_pause", false},
        {"cluster_create_time", row.created.empty() ? OrderedJson(nullptr) : OrderedJson(row.created)},
        {"blast_radius_reason", "Pausing a Redshift cluster stops all queries. Schedule during known idle windows only."},
        {"cost_estimate_quality", "approximate"},
        {"lookback_days", 0},
    };
    EXPECT_EQ(f.evidence.dump(), evidence.dump());
    EXPECT_EQ(f.confidence, *row.confidence);
    EXPECT_EQ(f.estimated_monthly_waste_usd, row.waste);
    EXPECT_EQ(f.ownership_signal, row.cluster.tags == owner ? core::OwnershipSignal::OWNED
                                                            : core::OwnershipSignal::UNOWNED);
    // This rule stamps its findings with the scan's time, whereas the EC2 rule stamps them with
    // the real time at which they were made.
    EXPECT_EQ(f.scanned_at, "2030-01-15T00:00:00+00:00");
    EXPECT_EQ(f.account_id, "111122223333");
    EXPECT_EQ(f.tenant_id, "acme");
    EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.category, core::Category::SCHEDULE_BLINDNESS);
    EXPECT_EQ(f.resource_type, "redshift:cluster");
    EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  }
  EXPECT_EQ(run.findings.size(), reported);
  // Listing order is kept.
  EXPECT_EQ(run.findings.front().resource_id, "dc2-large-1");
  // The row after it in the listing is the one whose lookup fails, so it leaves no finding and
  // this one comes last.
  EXPECT_EQ(run.findings.back().resource_id, "exemption-ran-out");

  // One debug line per failed lookup.
  std::vector<std::string> debug;
  for (const auto& record : sink.find(spdlog::level::debug, kRedshiftLogger)) debug.push_back(record.message);
  const std::vector<std::pair<std::string, std::string>> failed = {{"PauseCluster", "pause-fails"}};
  ASSERT_EQ(debug.size(), failed.size());
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_THAT(debug[i], ::testing::StartsWith("Failed to check scheduled actions (" + failed[i].first + ") for " +
                                                failed[i].second + ": "));
    EXPECT_THAT(debug[i], ::testing::HasSubstr("not allowed"));
  }
  // One identity call serves the whole run, however many clusters are reported.
  EXPECT_EQ(fake.count("GetCallerIdentity"), 1u);
  std::vector<std::string> markers;
  for (const auto& r : fake.requests()) {
    if (r.operation == "DescribeClusters") markers.push_back(r.form_value("Marker"));
  }
  // The first request carries no marker and the second repeats the one from the first page; the
  // listing stops there because the second page has none.
  EXPECT_EQ(markers, (std::vector<std::string>{"", "page-2"}));
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());

  // The advisory guidance, the same on every finding.
  const auto& r = found.begin()->second->remediation;
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->safe_to_automate);
  EXPECT_TRUE(r->requires_approval);
  // This rule offers advice only, so all three generated texts must be absent and not merely
  // empty.
  EXPECT_FALSE(r->cli_script);
  EXPECT_FALSE(r->terraform);
  EXPECT_FALSE(r->duvovav);
  EXPECT_EQ(r->preconditions, (std::vector<std::string>{"Identify idle periods (nights, weekends)",
                                                        "Verify no scheduled queries run during proposed pause windows",
                                                        "Check for Redshift Serverless as alternative"}));
  EXPECT_EQ(r->estimated_effort_minutes, 30);
  EXPECT_EQ(r->rollback_steps, std::vector<std::string>{"Remove the scheduled action to revert to 24/7 availability"});
  EXPECT_TRUE(r->reversible);
  EXPECT_EQ(r->risk_summary, "Pausing Redshift stops all queries. Only pause during confirmed idle windows.");
  EXPECT_EQ(rule(kRedshiftRule)->assess_blast_radius(session, json::object(), "us-east-1"),
            core::BlastRadiusLevel::MEDIUM);
}

// What fails the whole rule: a listing page that cannot be read (the first page's findings are
// kept), the account id, and a cluster record without its identifier.
TEST(ScheduleBlindRedshiftCluster, ListingAccountAndRecordFailures) {
  // The partial flag separates two ways of failing. If true, the run returns a failure along with
  // the findings made so far; if false, the rule throws and there are no findings to look at.
  struct Case {
    std::string name;
    bool identity_fails;
    std::string second_page;  // "" for a denied page
    std::string message;
    bool partial;
  };
  const std::vector<Case> cases = {
      {"second page denied", false, "", "DescribeClusters failed part-way", true},
      {"caller identity denied", true, "", "not allowed", false},
      {"record without identifier", false, clusters_page("<Cluster><ClusterStatus>available</ClusterStatus></Cluster>"),
       "ClusterIdentifier", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", c.identity_fails ? kDeniedQuery : kIdentity, c.identity_fails ? 403 : 200);
    fake.on_xml("DescribeClusters", clusters_page(cluster_xml({"first"}), "page-2"));
    // An empty string selects the refusal for the second page, so a case cannot ask for an empty
    // body this way.
    if (c.second_page.empty()) {
      fake.on_xml("DescribeClusters", kDeniedQuery, 403);
    } else {
      fake.on_xml("DescribeClusters", c.second_page);
    }
    answer_lookup(fake, "none");
    answer_lookup(fake, "none");
    auto session = fake.session();
    if (c.partial) {
      const RuleRun run = run_rule(kRedshiftRule, session, scan_options(at("2030-01-15T00:00:00Z")));
      ASSERT_TRUE(run.failure);
      EXPECT_THAT(*run.failure, ::testing::HasSubstr(c.message));
      ASSERT_EQ(run.findings.size(), 1u);
      EXPECT_EQ(run.findings[0].resource_id, "first");
    } else {
      // The exception is caught here because run_rule lets it through in these cases. The line
      // after the call is reached only when nothing was thrown, and it then records the failure
      // itself.
      try {
        run_rule(kRedshiftRule, session, scan_options(at("2030-01-15T00:00:00Z")));
        ADD_FAILURE() << "the rule did not fail";
      } catch (const std::exception& e) {
        EXPECT_THAT(describe_exception(e), ::testing::HasSubstr(c.message));
      }
    }
  }
}

// Through `tarnveldo scan`: a schedule must pause the cluster. A cluster with only a resume action
// (the PauseCluster lookup lists nothing) runs around the clock and is reported, as is one whose
// pause action is disabled, has ended, or was a one-time pause that has run; an enabled pause,
// with or without a resume, is a schedule, as is a one-time pause still ahead. Only the pause
// lookup is made.
TEST(ScheduleBlindRedshiftCluster, OnlyAnEnabledPauseIsAScheduleThroughTheCli) {
  struct Case {
    std::string cluster;
    std::string pause_actions;  // the PauseCluster lookup's answer: "none", "listed" or "disabled"
    bool reported;
    std::string fields = "";  // more fields of the listed action
  };
  // No clock is passed to the command, so the times are put in 2001 and 2099, far to either side
  // of the current date. Unlike the fixed dates in the other tests, they are compared with the
  // time at which the test runs.
  const std::vector<Case> cases = {
      {"resume-only", "none", true},
      {"pause-and-resume", "listed", false},
      {"pause-only", "listed", false},
      {"disabled-pause-and-resume", "disabled", true},
      {"pause-ended", "listed", true, "<Schedule>cron(0 20 * * ? *)</Schedule><EndTime>2001-01-01T00:00:00Z</EndTime>"},
      {"one-time-pause-run", "listed", true, "<Schedule>at(2001-01-01T20:00:00)</Schedule>"},
      {"one-time-pause-ahead", "listed", false, "<Schedule>at(2099-01-01T20:00:00)</Schedule>"},
  };
  FakeAws fake;
  // A standing answer, so the test does not depend on how often the command asks for its identity.
  fake.always("GetCallerIdentity", {.body = kIdentity, .headers = {{"Content-Type", "text/xml"}}});
  std::string page;
  for (const auto& c : cases) page += cluster_xml({c.cluster});
  fake.on_xml("DescribeClusters", clusters_page(page));
  for (const auto& c : cases) {
    std::string actions;
    if (c.pause_actions != "none") {
      actions = "<ScheduledAction><ScheduledActionName>nightly-pause</ScheduledActionName><TargetAction><PauseCluster>"
                "<ClusterIdentifier>" + c.cluster + "</ClusterIdentifier></PauseCluster></TargetAction><State>" +
                (c.pause_actions == "disabled" ? "DISABLED" : "ACTIVE") + "</State>" + c.fields + "</ScheduledAction>";
    }
    // Answers are tied to the cluster named in the request, not to request order. The matched text
    // starts at item.1=, which keeps pause-and-resume apart from disabled-pause-and-resume; a new
    // cluster name should not be the beginning of another.
    fake.on_matching("DescribeScheduledActions", "item.1=" + c.cluster,
                     {.body = "<DescribeScheduledActionsResponse><DescribeScheduledActionsResult><ScheduledActions>" +
                              actions + "</ScheduledActions></DescribeScheduledActionsResult></DescribeScheduledActionsResponse>",
                      .headers = {{"Content-Type", "text/xml"}}});
  }
  // The environment points the command at the fake's address, so its requests can be inspected
  // afterwards like those of a run within the test.
  const CliRun r = run_tarnveldo({"scan", "--rules", kRedshiftRule, "--region", "us-east-1"}, endpoint_env(fake.url()));
  ASSERT_EQ(r.status, 0) << r.err;
  const json envelope = json::parse(r.out);
  std::vector<std::string> reported, expected;
  for (const auto& f : envelope.at("findings")) {
    reported.push_back(f.at("resource_id"));
    // All these clusters use the record defaults, hence the same cost for each one reported.
    EXPECT_EQ(f.at("estimated_monthly_waste_usd"), 91.25);
    EXPECT_EQ(f.at("evidence").at("has_scheduled_pause"), false);
  }
  // The expected names are gathered in listing order, so the comparison below also checks the
  // order of the output.
  for (const auto& c : cases) {
    if (c.reported) expected.push_back(c.cluster);
  }
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(envelope.at("failed_rules"), json::array());
  std::size_t lookups = 0;
  for (const auto& request : fake.requests()) {
    if (request.operation != "DescribeScheduledActions") continue;
    ++lookups;
    EXPECT_EQ(request.form_value("TargetActionType"), "PauseCluster");
  }
  // One lookup per cluster; a further query for resume actions would raise the count.
  EXPECT_EQ(lookups, cases.size());
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
}

// A pause action whose time does not read: when it runs is unknown, so the cluster is skipped and
// the rule fails rather than calling it unscheduled or scheduled.
TEST(ScheduleBlindRedshiftCluster, UnreadableActionTimeSkipsTheCluster) {
  // Both texts begin with "<", so answer_lookup lists them as fields of an active action. One has
  // an unreadable one-time schedule, the other an unreadable end time and no schedule at all.
  for (const std::string fields : {"<Schedule>at(next tuesday)</Schedule>", "<EndTime>soon</EndTime>"}) {
    SCOPED_TRACE(fields);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("DescribeClusters", clusters_page(cluster_xml({"unclear"})));
    answer_lookup(fake, fields);
    auto session = fake.session();
    const RuleRun run = run_rule(kRedshiftRule, session, scan_options(at("2030-01-15T00:00:00Z")));
    // A finding here would mean that the unreadable time was taken for no schedule; the failure
    // checked next rules out that it was silently taken for a valid one.
    EXPECT_THAT(run.findings, ::testing::IsEmpty());
    ASSERT_TRUE(run.failure);
    EXPECT_THAT(*run.failure, ::testing::HasSubstr("unclear (skipped)"));
  }
}

}  // namespace schedule_blindness_test
