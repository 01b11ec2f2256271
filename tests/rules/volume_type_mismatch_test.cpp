#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/pricing/snapshot.hpp"
#include "tarnveldo/remediation/sanitize.hpp"

namespace volume_type_mismatch_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const std::string kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";

std::string volume_item(const std::string& id, const std::string& type, int size, const std::string& tags = "") {
  std::string item = "<item><volumeId>" + id + "</volumeId><size>" + std::to_string(size) + "</size><volumeType>";
  item.append(type).append("</volumeType><status>in-use</status>");
  if (!tags.empty()) item.append("<tagSet>").append(tags).append("</tagSet>");
  item.append("</item>");
  return item;
}

std::string volumes_page(const std::string& items, const std::string& next_token = "") {
  std::string page = "<DescribeVolumesResponse><volumeSet>" + items + "</volumeSet>";
  if (!next_token.empty()) page.append("<nextToken>").append(next_token).append("</nextToken>");
  page.append("</DescribeVolumesResponse>");
  return page;
}

// The start of a moto seed: the clients and a running instance `inst` to attach volumes to.
const char* kVolumeHost = R"(
import datetime
ec2 = boto3.client("ec2")
cw = boto3.client("cloudwatch")
inst = ec2.run_instances(ImageId="ami-12345678", InstanceType="m5.large", MinCount=1, MaxCount=1,
    BlockDeviceMappings=[{"DeviceName": "/dev/sda1", "Ebs": {"VolumeType": "gp3", "VolumeSize": 8}}])["Instances"][0]["InstanceId"]
)";

// One hour's datapoint of `per_second` operations a second: its Sum over 3600 s.
std::string points(double per_second) {
  return R"({"Datapoints":[{"Timestamp":1893456000,"Sum":)" + std::to_string(per_second * 3600) + "}]}";
}

std::shared_ptr<const pricing::CostEstimator> estimator_with(const json& volume_prices, double discount = 1.0) {
  auto snapshot = std::make_shared<const pricing::SnapshotLoader>(pricing::SnapshotLoader::from_json(
      {{"version", 1}, {"prices", {{"ec2_volume", {{"us-east-1", volume_prices}}}}}}));
  return std::make_shared<const pricing::CostEstimator>(discount, snapshot);
}

}  // namespace

// Volumes of every type in use, io figures on both sides of the threshold and at the 2/7 and 5/7
// confidence limits, priced by the built-in estimator.
TEST(WrongTypeEBSVolume, MotoVolumesOfEveryType) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(std::string(kVolumeHost) + R"(
devices = iter("fghijklmnopqrstuvwxyz")
def vol(name, vtype, size, read=None, write=None, tags=(), attach=True):
    extra = {"Iops": 1000} if vtype in ("io1", "io2") else {}
    v = ec2.create_volume(AvailabilityZone="us-east-1a", Size=size, VolumeType=vtype, **extra,
        TagSpecifications=[{"ResourceType": "volume", "Tags": [{"Key": "Name", "Value": name}] + list(tags)}])["VolumeId"]
    if attach:
        ec2.attach_volume(VolumeId=v, InstanceId=inst, Device="/dev/sd" + next(devices))
    # `read` and `write` are operations per second: one datapoint holds the hour's operations.
    for metric, value in (("VolumeReadOps", read), ("VolumeWriteOps", write)):
        if value is not None:
            cw.put_metric_data(Namespace="AWS/EBS", MetricData=[{"MetricName": metric, "Value": round(value * 3600),
                "Timestamp": datetime.datetime(2030, 1, 5, 12), "Dimensions": [{"Name": "VolumeId", "Value": v}]}])
vol("gp2-data", "gp2", 100, tags=[{"Key": "Owner", "Value": ""}])
vol("gp2-loose", "gp2", 50, attach=False)
vol("gp3-data", "gp3", 100)
vol("st1-data", "st1", 125)
vol("io1-zero", "io1", 10, read=0.0)
vol("io2-high", "io2", 10, read=20.0, write=8.5)
vol("io1-mid-low", "io1", 10, read=28.6)
vol("io1-mid-high", "io1", 10, write=71.4)
vol("io2-low", "io2", 10, read=71.5)
vol("io1-edge", "io1", 10, read=99.9)
vol("io1-busy", "io1", 10, read=60.0, write=40.0)
vol("io1-silent", "io1", 10)
vol("io1-exempt", "io1", 10, read=1.0, tags=[{"Key": "tarnveldo:exempt", "Value": "2031-01-01"}])
)");
  auto session = moto_session();
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.5);
  const auto findings = rule("AWS-EBS-002")->scan(session, "us-east-1", "acme",
                                                  scan_options(at("2030-01-15T00:00:00Z"), true, estimator));
  std::map<std::string, const core::Finding*> by_name;
  for (const auto& f : findings) by_name[f.tags["Name"].get<std::string>()] = &f;
  EXPECT_THAT(by_name, ::testing::SizeIs(7));
  for (const char* absent : {"gp2-loose", "gp3-data", "st1-data", "io1-busy", "io1-silent", "io1-exempt"}) {
    EXPECT_FALSE(by_name.count(absent)) << absent;
  }

  ASSERT_TRUE(by_name.count("gp2-data"));
  const core::Finding& gp2 = *by_name["gp2-data"];
  EXPECT_EQ(gp2.confidence, core::Confidence::HIGH);
  EXPECT_EQ(gp2.evidence.dump(),
            R"({"volume_type":"gp2","size_gb":100,"recommended_type":"gp3","reason":"gp3 is always cheaper than gp2 at same size and provides better baseline performance","blast_radius_reason":"Volume type change has no downstream dependencies","cost_estimate_quality":"approximate"})");
  EXPECT_EQ(gp2.estimated_monthly_waste_usd, 2.0);
  EXPECT_EQ(gp2.adjusted_monthly_waste_usd, 1.0);
  EXPECT_EQ(gp2.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(gp2.resource_type, "ec2:volume");
  EXPECT_EQ(gp2.blast_radius, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(gp2.account_id, "123456789012");

  struct Case {
    const char* name;
    const char* type;
    ordered_json read, write, total;
    core::Confidence confidence;
  };
  const std::vector<Case> cases = {
      {"io1-zero", "io1", 0.0, nullptr, 0, core::Confidence::HIGH},
      {"io2-high", "io2", 20.0, 8.5, 28.5, core::Confidence::HIGH},
      {"io1-mid-low", "io1", 28.6, nullptr, 28.6, core::Confidence::MEDIUM},
      {"io1-mid-high", "io1", nullptr, 71.4, 71.4, core::Confidence::MEDIUM},
      {"io2-low", "io2", 71.5, nullptr, 71.5, core::Confidence::LOW},
      {"io1-edge", "io1", 99.9, nullptr, 99.9, core::Confidence::LOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(by_name.count(c.name));
    const core::Finding& f = *by_name[c.name];
    EXPECT_EQ(f.confidence, c.confidence);
    const ordered_json& e = f.evidence;
    std::vector<std::string> keys;
    for (const auto& [key, value] : e.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("volume_type", "size_gb", "avg_read_ops", "avg_write_ops", "total_avg_iops",
                                             "iops_unit", "recommended_type", "reason", "lookback_days",
                                             "io_threshold", "blast_radius_reason", "cost_estimate_quality"));
    EXPECT_EQ(e["iops_unit"], "operations per second (hourly Sum / 3600)");
    EXPECT_EQ(e["volume_type"], c.type);
    EXPECT_EQ(e["avg_read_ops"].dump(), c.read.dump());
    EXPECT_EQ(e["avg_write_ops"].dump(), c.write.dump());
    EXPECT_EQ(e["total_avg_iops"].dump(), c.total.dump());
    EXPECT_EQ(e["lookback_days"], 14);
    EXPECT_EQ(e["io_threshold"], 100);
    // io1 and io2 at 0.125 against gp3 at 0.08 per GiB-month, 10 GiB.
    EXPECT_EQ(f.estimated_monthly_waste_usd, 0.45);
    EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNOWNED);
  }
  EXPECT_EQ(by_name["io1-zero"]->evidence["reason"],
            "Provisioned IOPS volume averaging 0 IOPS (threshold: 100) — gp3 provides 3000 baseline free");
  EXPECT_EQ(by_name["io2-high"]->evidence["reason"],
            "Provisioned IOPS volume averaging 28 IOPS (threshold: 100) — gp3 provides 3000 baseline free");
}

// EBS publishes a volume's operation counts per sample period, every minute or every five
// minutes: the rate is each hour's Sum over 3600 s, whatever the sample period, and the decision
// is taken on that rate.
TEST(WrongTypeEBSVolume, OperationsPerSecondAtEitherSamplePeriod) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(std::string(kVolumeHost) + R"(
devices = iter("fghijklmnop")
def vol(name, vtype, sample_seconds, hourly_reads, hourly_writes=()):
    """`hourly_reads` and `hourly_writes`: operations per second in consecutive hours, published
    as one count per sample period."""
    v = ec2.create_volume(AvailabilityZone="us-east-1a", Size=10, VolumeType=vtype, Iops=1000,
        TagSpecifications=[{"ResourceType": "volume", "Tags": [{"Key": "Name", "Value": name}]}])["VolumeId"]
    ec2.attach_volume(VolumeId=v, InstanceId=inst, Device="/dev/sd" + next(devices))
    for metric, hours in (("VolumeReadOps", hourly_reads), ("VolumeWriteOps", hourly_writes)):
        data = []
        for hour, rate in enumerate(hours):
            start = datetime.datetime(2030, 1, 5, 12) + datetime.timedelta(hours=hour)
            data += [{"MetricName": metric, "Value": rate * sample_seconds,
                      "Timestamp": start + datetime.timedelta(seconds=s),
                      "Dimensions": [{"Name": "VolumeId", "Value": v}]} for s in range(0, 3600, sample_seconds)]
        for i in range(0, len(data), 500):
            cw.put_metric_data(Namespace="AWS/EBS", MetricData=data[i:i + 500])
vol("five-minute-quiet", "io1", 300, [50, 70])
vol("five-minute-busy", "io1", 300, [120])
vol("one-minute-quiet", "io2", 60, [30], [10])
vol("one-minute-busy", "io2", 60, [90], [20])
)");
  auto session = moto_session();
  const RuleRun run = run_rule("AWS-EBS-002", session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_FALSE(run.failure);
  std::map<std::string, const core::Finding*> by_name;
  for (const auto& f : run.findings) by_name[f.tags["Name"].get<std::string>()] = &f;

  struct Case {
    const char* name;
    bool reported;
    ordered_json read, write, total;
    std::string shown;  // the total as the reason shows it
  };
  const std::vector<Case> cases = {
      // Hours of 50 and 70 per second: 60. Read per datapoint, 15000 would have hidden it.
      {"five-minute-quiet", true, 60.0, nullptr, 60.0, "60"},
      {"five-minute-busy", false},
      {"one-minute-quiet", true, 30.0, 10.0, 40.0, "40"},
      {"one-minute-busy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(by_name.count(c.name), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const ordered_json& e = by_name[c.name]->evidence;
    EXPECT_EQ(e["avg_read_ops"].dump(), c.read.dump());
    EXPECT_EQ(e["avg_write_ops"].dump(), c.write.dump());
    EXPECT_EQ(e["total_avg_iops"].dump(), c.total.dump());
    EXPECT_EQ(e["iops_unit"], "operations per second (hourly Sum / 3600)");
    EXPECT_EQ(e["reason"], "Provisioned IOPS volume averaging " + c.shown +
                               " IOPS (threshold: 100) — gp3 provides 3000 baseline free");
  }
  EXPECT_EQ(run.findings.size(), 2u);
}

// Money through a cost estimator whose prices are chosen: a gp2 price above and below gp3 (a move
// that would cost more saves nothing: no money, and the reason), an io price not above gp3 (no
// money, and the reason), a missing gp3 price.
TEST(WrongTypeEBSVolume, MoneyFromTheCostEstimator) {
  struct Case {
    const char* name;
    json prices;
    std::string type;
    std::optional<double> waste;
    std::optional<std::string> unpriced_reason = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"gp2 dearer", {{"gp2", 0.10}, {"gp3", 0.08}}, "gp2", 2.0},
      {"gp2 cheaper", {{"gp2", 0.07}, {"gp3", 0.08}}, "gp2", std::nullopt,
       "At these prices gp3 would cost 8.00 USD a month against 7.00 as gp2: moving saves nothing"},
      {"gp2 as dear", {{"gp2", 0.08}, {"gp3", 0.08}}, "gp2", 0.0},
      {"io1 not dearer", {{"io1", 0.08}, {"gp3", 0.08}}, "io1", std::nullopt,
       "At these prices gp3 would cost 8.00 USD a month against 8.00 as io1: moving saves nothing"},
      {"io2 dearer", {{"io2", 0.125}, {"gp3", 0.08}}, "io2", 4.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("DescribeVolumes", volumes_page(volume_item("vol-1", c.type, 100)));
    fake.on_json("GetMetricStatistics", points(5.0));
    fake.on_json("GetMetricStatistics", points(5.0));
    auto session = fake.session();
    auto estimator = estimator_with(c.prices, 0.8);
    const RuleRun run = run_rule("AWS-EBS-002", session, scan_options(at("2030-01-15T00:00:00Z"), false, estimator));
    ASSERT_FALSE(run.failure);
    ASSERT_EQ(run.findings.size(), 1u);
    EXPECT_EQ(run.findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(run.findings[0].adjusted_monthly_waste_usd,
              c.waste ? std::optional<double>(estimator->apply_discount(*c.waste)) : std::nullopt);
    const ordered_json& evidence = run.findings[0].evidence;
    if (c.unpriced_reason) {
      EXPECT_EQ(evidence.value("unpriced_reason", ""), *c.unpriced_reason);
      EXPECT_EQ(evidence.back(), *c.unpriced_reason);  // after the common tail
    } else {
      EXPECT_FALSE(evidence.contains("unpriced_reason"));
    }
  }
  // Without an estimator the finding is made unpriced.
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_xml("DescribeVolumes", volumes_page(volume_item("vol-1", "gp2", 100)));
  auto session = fake.session();
  const RuleRun run = run_rule("AWS-EBS-002", session, scan_options(at("2030-01-15T00:00:00Z"), false));
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_FALSE(run.findings[0].estimated_monthly_waste_usd);
  EXPECT_FALSE(run.findings[0].adjusted_monthly_waste_usd);
  EXPECT_EQ(run.findings[0].evidence["cost_estimate_quality"], "approximate");
}

// The io threshold override: this rule's own (a whole number, written 150 or 150.0, zero), another
// rule's (ignored), and a text, a boolean or a fraction, which fails the rule before anything is
// listed.
TEST(WrongTypeEBSVolume, ThresholdOverrides) {
  struct Case {
    const char* name;
    json thresholds;
    bool reported;
    long long threshold;
  };
  const std::vector<Case> cases = {
      {"own override", {{"AWS-EBS-002", {{"io_threshold", 500}}}}, true, 500},
      {"whole number written with a zero fraction", {{"AWS-EBS-002", {{"io_threshold", 150.0}}}}, true, 150},
      {"other rule ignored", {{"AWS-EC2-001", {{"io_threshold", 500}}}}, false, 100},
      {"zero reports no io volume", {{"AWS-EBS-002", {{"io_threshold", 0}}}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("DescribeVolumes", volumes_page(volume_item("vol-io", "io2", 10)));
    fake.on_json("GetMetricStatistics", points(100.0));
    fake.on_json("GetMetricStatistics", points(20.0));
    auto session = fake.session();
    auto options = scan_options(at("2030-01-15T00:00:00Z"));
    options.thresholds = c.thresholds;
    const RuleRun run = run_rule("AWS-EBS-002", session, options);
    ASSERT_FALSE(run.failure);
    ASSERT_EQ(run.findings.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(run.findings[0].evidence["io_threshold"], c.threshold);
      EXPECT_EQ(run.findings[0].evidence["reason"],
                "Provisioned IOPS volume averaging 120 IOPS (threshold: " + std::to_string(c.threshold) +
                    ") — gp3 provides 3000 baseline free");
    }
  }
  for (const json& bad : {json("150"), json(true), json(150.9)}) {
    FakeAws fake;
    auto session = fake.session();
    auto options = scan_options(at("2030-01-15T00:00:00Z"));
    options.thresholds = json{{"AWS-EBS-002", {{"io_threshold", bad}}}};
    EXPECT_THROW(run_rule("AWS-EBS-002", session, options), ValueError) << bad.dump();
    EXPECT_TRUE(fake.requests().empty());
  }
}

// The listing over two pages, the second failing; one metric read failing among three volumes;
// an exempt io volume costing no metric read; a total of 12.5 rounding to even in the reason.
TEST(WrongTypeEBSVolume, FailedReadsKeepWhatWasFound) {
  {
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("DescribeVolumes", volumes_page(volume_item("vol-page1", "gp2", 8), "tok-2"));
    fake.on_xml("DescribeVolumes",
                "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>denied</Message></Error>"
                "</Errors></Response>",
                403);
    auto session = fake.session();
    const RuleRun run = run_rule("AWS-EBS-002", session, scan_options(at("2030-01-15T00:00:00Z")));
    ASSERT_EQ(run.findings.size(), 1u);
    EXPECT_EQ(run.findings[0].resource_id, "vol-page1");
    ASSERT_TRUE(run.failure);
    EXPECT_THAT(*run.failure, ::testing::HasSubstr("DescribeVolumes failed part-way"));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].form_value("Filter.1.Name"), "status");
    EXPECT_EQ(requests[1].form_value("Filter.1.Value.1"), "in-use");
    EXPECT_EQ(requests[2].form_value("NextToken"), "tok-2");
  }
  {
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("DescribeVolumes",
                volumes_page(volume_item("vol-a", "io1", 10) +
                             volume_item("vol-x", "io1", 10, "<item><key>tarnveldo:exempt</key><value>2031-01-01</value></item>") +
                             volume_item("vol-b", "io2", 10) + volume_item("vol-c", "io1", 10)));
    fake.on_json("GetMetricStatistics", points(12.5));
    fake.on_json("GetMetricStatistics", R"({"Datapoints":[]})");
    fake.on_json("GetMetricStatistics", R"({"__type":"AccessDenied","message":"denied"})", 400);
    fake.on_json("GetMetricStatistics", points(1.0));
    fake.on_json("GetMetricStatistics", points(2.0));
    auto session = fake.session();
    const RuleRun run = run_rule("AWS-EBS-002", session, scan_options(at("2030-01-15T00:00:00Z")));
    ASSERT_EQ(run.findings.size(), 2u) << ::testing::PrintToString(fake.problems());
    EXPECT_EQ(run.findings[0].resource_id, "vol-a");
    EXPECT_EQ(run.findings[0].evidence["reason"],
              "Provisioned IOPS volume averaging 12 IOPS (threshold: 100) — gp3 provides 3000 baseline free");
    EXPECT_EQ(run.findings[0].evidence["total_avg_iops"], 12.5);
    EXPECT_TRUE(run.findings[0].evidence["avg_write_ops"].is_null());
    EXPECT_EQ(run.findings[1].resource_id, "vol-c");
    ASSERT_TRUE(run.failure);
    EXPECT_THAT(*run.failure, ::testing::HasSubstr("1 resource(s) skipped"));
    EXPECT_THAT(*run.failure, ::testing::HasSubstr("vol-b (skipped)"));
    std::size_t metric_reads = 0;
    for (const auto& r : fake.requests()) {
      if (r.operation == "GetMetricStatistics") {
        ++metric_reads;
        EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("vol-x")));
      }
    }
    EXPECT_EQ(metric_reads, 5u);
  }
}

TEST(WrongTypeEBSVolume, MigrationProposal) {
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                        .resource_id = "vol-0abc", .resource_type = "ec2:volume",
                                        .rule_id = "AWS-EBS-002",
                                        .evidence = {{"volume_type", "gp2"}, {"recommended_type", "gp3"}}});
  const auto r = rule("AWS-EBS-002")->generate_remediation(finding);
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo — AWS-EBS-002: Migrate vol-0abc\n"
            "# Current: gp2 -> Recommended: gp3\n"
            "set -euo pipefail\n"
            "\n"
            "STATUS=$(aws ec2 describe-volumes --volume-ids vol-0abc --region eu-west-1 --query 'Volumes[0].State' "
            "--output text)\n"
            "if [ \"$STATUS\" != \"in-use\" ]; then\n"
            "  echo \"Volume vol-0abc is $STATUS, not in-use. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Migrate vol-0abc from gp2 to gp3? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws ec2 modify-volume --volume-id vol-0abc --volume-type gp3 --region eu-west-1\n"
            "echo \"Migration initiated for vol-0abc to gp3\"\n");
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo — AWS-EBS-002: vol-0abc\n# Migrate from gp2 to gp3\n"
            "# Update the type attribute in your Terraform config:\n# resource \"aws_ebs_volume\" \"...\" {\n"
            "#   type = \"gp3\"\n# }\n");
  EXPECT_EQ(*r.duvovav,
            "name: migrate-volume-vol-0abc\nsteps:\n  - notify:\n      message: \"gp2 volume vol-0abc — recommend gp3\"\n"
            "  - approve:\n      timeout: 48h\n  - execute:\n"
            "      action: aws ec2 modify-volume --volume-id vol-0abc --volume-type gp3 --region eu-west-1\n");
  EXPECT_THAT(r.preconditions, ::testing::ElementsAre("Volume is in in-use state",
                                                      "No pending volume modification for vol-0abc",
                                                      "Volume type migration is non-disruptive (online operation)"));
  EXPECT_THAT(r.rollback_steps, ::testing::ElementsAre("Modify volume back to original type and IOPS settings"));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "No downtime — online volume modification");
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");

  // Evidence without the types: "unknown" and "gp3".
  finding.evidence = ordered_json::object();
  EXPECT_THAT(*rule("AWS-EBS-002")->generate_remediation(finding).terraform,
              ::testing::HasSubstr("# Migrate from unknown to gp3\n"));
  finding.resource_id = "vol-1;reboot";
  EXPECT_THROW(rule("AWS-EBS-002")->generate_remediation(finding), ValueError);
}

}  // namespace volume_type_mismatch_test
