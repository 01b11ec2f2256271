// The scanner's rule runs side by side: the same results as one after another, the account id
// asked once per session, and throttling under many runs at once.

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "providers/scan_test_rules.hpp"
#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/scan_json.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"
#include "tarnveldo/rules/registry.hpp"

namespace tarnveldo::providers::aws::scanner_parallel_test {
namespace {

using testing::FakeAws;
using testing::FakeReply;
using testing::MotoServer;

// The order matters: account-level rules run in the first region, and merged results are expected
// in this order.
const std::vector<std::string> kRegions = {"us-east-1", "eu-west-1", "ap-southeast-2"};

// Every rule of the tool (the test rules of this binary left out).
core::RuleList tool_rules() {
  core::RuleList out;
  for (const auto& rule : rules::all_rules()) {
    // With start position 0, rfind can match at the very beginning only, so this is a prefix test.
    // The rules left out are registered by another test in this binary, and some of them fail on
    // purpose.
    if (rule->rule_id().rfind("AWS-TST-", 0) != 0) out.push_back(rule);
  }
  return out;
}

// The JSON output of a scan, with the finding ids and the checksum over them masked.
std::string masked_json(ScanResult result, core::datetime::TimePoint scan_time) {
  // These two fields may differ between scans that found the same things. The scan time comes from
  // the caller, so that both outputs under comparison carry the same one.
  return testing::masked_scan_json(std::move(result), "acme", kRegions, scan_time, {"finding_id", "integrity_checksum"});
}

// Each call builds a new session and a new scanner, so a second scan can't profit from anything
// the first one remembered. `progress` is optional, and a multiset because runs may end in any
// order while a run reported twice must still show.
ScanResult scan(core::RuleList rules, std::size_t parallel_runs, const core::ScanOptions& options,
                std::multiset<std::string>* progress = nullptr) {
  AWSScanner scanner(SafeAwsSession(testing::moto_session()), std::move(rules),
                     std::make_shared<const pricing::CostEstimator>(),
                     std::make_shared<const exemptions::ExemptionChecker>(), "acme", parallel_runs);
  // Guards the multiset in case reports come from several runs at once. The callback holds
  // references to this mutex and to `progress`, which is fine because it is used within
  // scan_with_status, before this function returns.
  std::mutex mutex;
  // Stays empty when no progress is wanted, and the scanner accepts an empty callback.
  ProgressCallback on_progress;
  if (progress) {
    on_progress = [&](const std::string& rule, const std::string& region) {
      std::lock_guard lock(mutex);
      progress->insert(rule + "|" + region);
    };
  }
  return scanner.scan_with_status(kRegions, on_progress, options);
}

class ParallelScanMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, since the next line already uses the server. The reset then drops what
    // earlier tests created, which would otherwise add findings.
    TARNVELDO_REQUIRE_MOTO();
    MotoServer::instance()->reset();
  }
};

// Scans the same resources twice, with one run and with eight, and compares the whole masked JSON.
// A change in order, a lost finding or one counted twice would all make the texts differ.
TEST_F(ParallelScanMotoTest, EightRunsAtOnceWriteTheSameJsonAsOneAtATime) {
  // Idle resources of every kind the rules look at, in three regions.
  MotoServer::instance()->seed(R"(
import io, zipfile
role = boto3.client('iam').create_role(RoleName='fn-role', AssumeRolePolicyDocument='{}')['Role']['Arn']
code = io.BytesIO()
with zipfile.ZipFile(code, 'w') as archive:
    archive.writestr('handler.py', 'def handler(event, context):\n    return {}\n')
for n, r in enumerate(('us-east-1', 'eu-west-1', 'ap-southeast-2')):
    ec2 = boto3.client('ec2', region_name=r)
    for i in range(2):
        instance = ec2.run_instances(ImageId='ami-12345678', MinCount=1, MaxCount=1, InstanceType='m5.large',
            TagSpecifications=[{'ResourceType': 'instance', 'Tags': [{'Key': 'Name', 'Value': 'batch-%d' % i}]}]
        )['Instances'][0]['InstanceId']
        ec2.stop_instances(InstanceIds=[instance])
    vpc = ec2.create_vpc(CidrBlock='10.%d.0.0/16' % n)['Vpc']['VpcId']
    subnets = [ec2.create_subnet(VpcId=vpc, CidrBlock='10.%d.%d.0/24' % (n, i), AvailabilityZone=r + z)['Subnet']['SubnetId']
               for i, z in ((1, 'a'), (2, 'b'))]
    ec2.create_nat_gateway(SubnetId=subnets[0], AllocationId=ec2.allocate_address(Domain='vpc')['AllocationId'])
    boto3.client('elbv2', region_name=r).create_load_balancer(Name='campaign-' + r, Subnets=subnets, Type='application')
    boto3.client('lambda', region_name=r).create_function(FunctionName='report-' + r, Runtime='python3.12', Role=role,
        Handler='handler.handler', Code={'ZipFile': code.getvalue()})
    boto3.client('redshift', region_name=r).create_cluster(ClusterIdentifier='poc-' + r, NodeType='dc2.large',
        MasterUsername='admin', MasterUserPassword='Passw0rdPoc', ClusterType='single-node')
)");
  core::ScanOptions options;
  options.account_id = "123456789012";
  // Sets the clock of the scan 45 days ahead, so that resources created a moment ago look long
  // unused. Both scans share this one value, because ages measured from two different times could
  // make the outputs differ.
  options.scan_time = core::datetime::now_utc() + std::chrono::hours(24 * 45);
  const core::RuleList rules = tool_rules();

  std::multiset<std::string> progress_one, progress_eight;
  ScanResult one = scan(rules, 1, options, &progress_one);
  ScanResult eight = scan(rules, 8, options, &progress_eight);

  // Findings of several rules in every region, so that the order has something to keep.
  std::set<std::string> rules_found, regions_found;
  // This reading has to happen before the comparison below, which moves `one` away.
  for (const auto& f : one.findings) {
    rules_found.insert(f.rule_id);
    regions_found.insert(f.region);
  }
  // Guards the test itself: with findings from one rule or one region, equal output would say
  // little about ordering.
  EXPECT_GE(rules_found.size(), 4u);
  EXPECT_EQ(regions_found.size(), kRegions.size());
  EXPECT_EQ(masked_json(std::move(one), *options.scan_time), masked_json(std::move(eight), *options.scan_time));
  // Every run reported once, whatever order they ended in: account-level rules run once.
  std::size_t runs = 0;
  // With three regions, ten regional and two account-level rules would give 10 * 3 + 2 = 32 runs.
  for (const auto& r : rules) runs += r->is_global() ? 1 : kRegions.size();
  EXPECT_EQ(progress_one.size(), runs);
  EXPECT_EQ(progress_one, progress_eight);
}

TEST_F(ParallelScanMotoTest, ARuleFailingInOneRegionFailsTheSameWayWithEightRunsAtOnce) {
  MotoServer::instance()->seed(R"(
for r in ('us-east-1', 'eu-west-1', 'ap-southeast-2'):
    ec2 = boto3.client('ec2', region_name=r)
    for size in (10, 20):
        ec2.create_volume(AvailabilityZone=r + 'a', Size=size)
)");
  using namespace test_rules;
  // The position in this list decides the order of failures and findings within a region, which
  // the indexes and keys below rely on.
  const core::RuleList rules = {std::make_shared<const VolumeTestRule>(),
                                std::make_shared<const RegionFailingTestRule>("eu-west-1"),
                                std::make_shared<const AccountTestRule>(), std::make_shared<const PartialTestRule>()};
  core::ScanOptions options;
  options.account_id = "123456789012";
  ScanResult one = scan(rules, 1, options);
  ScanResult eight = scan(rules, 8, options);

  // An ASSERT, because the next lines index into the list and must not run when it is shorter.
  ASSERT_EQ(one.failed_rules.size(), 4u);  // the failing rule once, the partial rule in each region
  // Runs are merged region by region, and by rule within a region. Entry 0 is the partial rule in
  // us-east-1. In eu-west-1 the failing rule stands before the partial one, so it is entry 1, and
  // entries 2 and 3 are the partial rule again.
  EXPECT_EQ(one.failed_rules[1].rule_id, "AWS-TST-006");
  EXPECT_EQ(one.failed_rules[1].region, "eu-west-1");
  EXPECT_NE(one.failed_rules[1].error.find("InvalidVolume.NotFound"), std::string::npos) << one.failed_rules[1].error;
  EXPECT_EQ(eight.failed_rules, one.failed_rules);
  // The partial scan (exit status 3) either way, with the same findings in the same order.
  EXPECT_EQ(eight.failed_rules.empty(), one.failed_rules.empty());
  std::vector<std::string> keys_one, keys_eight;
  // The finding id is left out of the key, and rule, region and resource are enough to tell these
  // findings apart.
  for (const auto& f : one.findings) keys_one.push_back(f.rule_id + "|" + f.region + "|" + f.resource_id);
  for (const auto& f : eight.findings) keys_eight.push_back(f.rule_id + "|" + f.region + "|" + f.resource_id);
  // Two volumes in three regions make 6, the rule that fails in one region adds 2 * 2 = 4, the
  // account rule 1, and the partial rule one in each region, so 3. The total is 14.
  EXPECT_EQ(keys_one.size(), 6u + 4u + 1u + 3u);
  // These are vectors, so the order is compared as well as the content.
  EXPECT_EQ(keys_eight, keys_one);
}

// Empty listings for every operation of the idle rules, and the caller identity.
void answer_empty_account(FakeAws& fake) {
  auto xml = [](const std::string& body) { return FakeReply{200, body, {{"Content-Type", "text/xml"}}}; };
  // A reply given with always() answers every matching request that has no queued reply left. The
  // tests below rely on that when they queue errors with on_xml for the first requests.
  fake.always("DescribeInstances", xml("<DescribeInstancesResponse><reservationSet/></DescribeInstancesResponse>"));
  fake.always("DescribeNatGateways", xml("<DescribeNatGatewaysResponse><natGatewaySet/></DescribeNatGatewaysResponse>"));
  fake.always("DescribeLoadBalancers",
              xml("<DescribeLoadBalancersResponse><DescribeLoadBalancersResult><LoadBalancers/>"
                  "</DescribeLoadBalancersResult></DescribeLoadBalancersResponse>"));
  fake.always("DescribeClusters",
              xml("<DescribeClustersResponse><DescribeClustersResult><Clusters/></DescribeClustersResult>"
                  "</DescribeClustersResponse>"));
  // Lambda's listing is a plain REST request with no operation name in it, so it is matched by
  // method and path, and it is answered in JSON where the others use XML.
  fake.always("GET /2015-03-31/functions", FakeReply{200, R"({"Functions": []})", {{"Content-Type", "application/json"}}});
  fake.always("GetCallerIdentity",
              xml("<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
                  "<Arn>arn:aws:iam::123456789012:user/scan</Arn><UserId>U</UserId></GetCallerIdentityResult>"
                  "</GetCallerIdentityResponse>"));
}

core::RuleList idle_rules() {
  // Five regional rules, so a scan of three regions makes 15 runs and one of six regions makes 30.
  return rules::select_rules({"AWS-EC2-001", "AWS-ELB-001", "AWS-NGW-001", "AWS-LAMBDA-001", "AWS-RS-002"}, {});
}

TEST(ParallelScanFakeTest, TheAccountIdIsAskedOncePerSession) {
  FakeAws fake;
  answer_empty_account(fake);
  const SafeAwsSession session(fake.session());
  // No account id is given in the options of this test, so the rules have to find it out through
  // the session. Eight runs at once may all want it before the first answer is in.
  AWSScanner scanner(session, idle_rules(), nullptr, nullptr, "acme", 8);
  ScanResult result = scanner.scan_with_status(kRegions);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(result.failed_rules.empty()) << result.failed_rules.front().error;
  EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
  EXPECT_EQ(fake.count("GetCallerIdentity"), 1u);
  // One listing per region: sharing the account id must not drop or repeat a rule's own requests.
  EXPECT_EQ(fake.count("DescribeInstances"), kRegions.size());

  // A second scan through the same session asks no more; a new session asks once.
  scanner.scan_with_status(kRegions);
  EXPECT_EQ(fake.count("GetCallerIdentity"), 1u);
  // The same fake endpoint but a new session, so the count going from 1 to 2 shows that the answer
  // belongs to the session and is not kept for the whole process.
  AWSScanner(SafeAwsSession(fake.session()), idle_rules(), nullptr, nullptr, "acme", 8).scan_with_status(kRegions);
  EXPECT_EQ(fake.count("GetCallerIdentity"), 2u);
}

// More runs than requests on the wire: 30 runs of the default scanner want their first answers at
// once, and at most MAX_REQUESTS_IN_FLIGHT of them are in flight.
TEST(ParallelScanFakeTest, TheScanKeepsToItsLimitOfRequestsInFlight) {
  // If the limits were changed so that runs no longer outnumber requests, the test could pass
  // without the limit ever being hit. This stops the build instead.
  static_assert(MAX_PARALLEL_RULE_RUNS > MAX_REQUESTS_IN_FLIGHT);
  FakeAws fake;
  answer_empty_account(fake);
  // Holds each request open long enough for the others to pile up. With instant answers the peak
  // could stay under the limit, and the equality at the end would fail.
  fake.set_latency(std::chrono::milliseconds(100));
  const std::vector<std::string> regions = {"us-east-1", "us-east-2", "us-west-1",
                                            "us-west-2", "eu-west-1", "eu-central-1"};
  AWSScanner scanner(SafeAwsSession(fake.session()), idle_rules());
  EXPECT_EQ(scanner.parallel_runs(), MAX_PARALLEL_RULE_RUNS);
  ScanResult result = scanner.scan_with_status(regions);
  EXPECT_TRUE(result.failed_rules.empty()) << result.failed_rules.front().error;
  EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
  // Equality checks both sides: the limit is not exceeded, and the scan does make full use of it.
  EXPECT_EQ(fake.max_in_flight(), MAX_REQUESTS_IN_FLIGHT);
}

TEST(ParallelScanFakeTest, AFailedAccountIdQuestionFailsThatRunAndTheNextRunAsksAgain) {
  FakeAws fake;
  // Queued once, so it meets the first identity request. Later ones get the standing answer that
  // is set up next.
  fake.on_xml("GetCallerIdentity",
              "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not now</Message></Error>"
              "</ErrorResponse>",
              403);
  answer_empty_account(fake);
  const core::RuleList rules = idle_rules();
  // One run at a time makes it certain whose question is refused: the first rule in the first
  // region.
  AWSScanner scanner(SafeAwsSession(fake.session()), rules, nullptr, nullptr, "acme", 1);
  ScanResult result = scanner.scan_with_status(kRegions);
  ASSERT_EQ(result.failed_rules.size(), 1u);
  EXPECT_EQ(result.failed_rules[0].rule_id, rules.front()->rule_id());
  EXPECT_EQ(result.failed_rules[0].region, kRegions.front());
  EXPECT_NE(result.failed_rules[0].error.find("AccessDenied"), std::string::npos);
  // One refused question and one that succeeded. The error was not remembered as the answer, or
  // the other runs would have failed too, and the good answer was, or the count would be higher.
  EXPECT_EQ(fake.count("GetCallerIdentity"), 2u);
}

TEST(ParallelScanFakeTest, AThrottlingBurstUnderEightRunsEndsCompleteOrListedWithoutExtraAttempts) {
  const std::vector<std::string> regions = {"us-east-1",      "us-east-2",      "us-west-1",    "us-west-2",
                                            "eu-west-1",      "eu-west-2",      "eu-west-3",    "eu-central-1",
                                            "eu-north-1",     "ap-south-1",     "ap-northeast-1", "ap-northeast-2",
                                            "ap-southeast-1", "ap-southeast-2", "ca-central-1", "sa-east-1"};
  constexpr std::size_t kThrottled = 20;
  FakeAws fake;
  // Twenty error replies for sixteen runs, so at least four of them meet a run that was already
  // throttled. Which run takes how many depends on timing, so the checks below are relations that
  // hold for any split.
  for (std::size_t i = 0; i < kThrottled; ++i) {
    fake.on_xml("DescribeVolumes",
                "<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>Request limit exceeded."
                "</Message></Error></Errors><RequestID>r</RequestID></Response>",
                503);
  }
  fake.always("DescribeVolumes",
              FakeReply{200,
                        "<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1</volumeId><size>10</size>"
                        "</item></volumeSet></DescribeVolumesResponse>",
                        {{"Content-Type", "text/xml"}}});
  // Collects the waits between attempts, which gives the number of retries.
  std::vector<std::chrono::milliseconds> sleeps;
  AWSScanner scanner(SafeAwsSession(fake.session("us-east-1", &sleeps)),
                     {std::make_shared<const test_rules::VolumeTestRule>()}, nullptr, nullptr, "acme", 8);
  ScanResult result = scanner.scan_with_status(regions);

  // Every run ends with its finding or in failed_rules, after at most three attempts.
  const std::size_t failed = result.failed_rules.size();
  // Each region holds one volume, so a run adds one finding or one failure, and the two must add
  // up to 16.
  EXPECT_EQ(result.findings.size() + failed, regions.size());
  for (const auto& failure : result.failed_rules) {
    EXPECT_NE(failure.error.find("RequestLimitExceeded"), std::string::npos) << failure.error;
  }
  // A run fails after three throttled replies, so 20 of them can fail at most six runs: 6 * 3 = 18
  // fits and 7 * 3 = 21 does not.
  EXPECT_LE(failed * 3, kThrottled);
  // Each throttled reply cost one retry (or, the third of a run, its failure), nothing more.
  EXPECT_EQ(fake.count("DescribeVolumes"), regions.size() - failed + kThrottled);
  // The last attempt of a failed run is not followed by a wait. With two failed runs, 20 throttled
  // replies lead to 18 waits.
  EXPECT_EQ(sleeps.size(), kThrottled - failed);
  // The merged order is the regions' order.
  std::set<std::string> failed_regions;
  for (const auto& failure : result.failed_rules) failed_regions.insert(failure.region);
  std::vector<std::string> expected_regions;
  // Built from the input list by leaving out the failed regions, so the comparison below checks
  // the order without knowing in advance which regions fail.
  for (const auto& region : regions) {
    if (!failed_regions.contains(region)) expected_regions.push_back(region);
  }
  std::vector<std::string> finding_regions;
  for (const auto& f : result.findings) finding_regions.push_back(f.region);
  EXPECT_EQ(finding_regions, expected_regions);
}

TEST(ParallelScanFakeTest, AProgressCallbackErrorStopsTheScanAndReachesTheCaller) {
  FakeAws fake;
  fake.always("DescribeVolumes",
              FakeReply{200, "<DescribeVolumesResponse><volumeSet/></DescribeVolumesResponse>", {{"Content-Type", "text/xml"}}});
  AWSScanner scanner(SafeAwsSession(fake.session()), {std::make_shared<const test_rules::VolumeTestRule>()}, nullptr,
                     nullptr, "acme", 8);
  // An error of the callback is the caller's own and not a rule's, so it must come out of the scan
  // instead of ending up in failed_rules.
  EXPECT_THROW(scanner.scan_with_status(kRegions, [](const std::string&, const std::string&) {
    throw std::runtime_error("display gone");
  }),
               std::runtime_error);
  // Zero parallel runs could never do any work, so the constructor refuses the number before a
  // scan starts.
  EXPECT_THROW(AWSScanner(SafeAwsSession(fake.session()), {}, nullptr, nullptr, "acme", 0), ValueError);
}

}  // namespace
}  // namespace tarnveldo::providers::aws::scanner_parallel_test
