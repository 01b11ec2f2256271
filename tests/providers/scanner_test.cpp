// The single-account scanner and the read-only session against moto and the fake endpoint.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "providers/scan_test_rules.hpp"
#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"
#include "tarnveldo/rules/registry.hpp"

// The test rules are registered in this test binary, like the real ones in the tool.
namespace tarnveldo::test_rules {
// Registration makes a rule available to find_rule by its id. RegionFailingTestRule is left out:
// it can't be built without a region, so the tests that need it create it themselves.
TARNVELDO_REGISTER_RULE(VolumeTestRule);
TARNVELDO_REGISTER_RULE(AccountTestRule);
TARNVELDO_REGISTER_RULE(ThrowingTestRule);
TARNVELDO_REGISTER_RULE(PartialTestRule);
TARNVELDO_REGISTER_RULE(WritingTestRule);
TARNVELDO_REGISTER_RULE(FiguresTestRule);
}  // namespace tarnveldo::test_rules

namespace tarnveldo::providers::aws::scanner_test {
namespace {

using testing::MotoServer;

core::RuleList rules_of(const std::vector<std::string>& ids) {
  core::RuleList out;
  for (const auto& id : ids) {
    auto rule = rules::find_rule(id);
    // An EXPECT, since gtest's ASSERT macros can't be used in a function that returns a value. The
    // message names the id that was not found.
    EXPECT_NE(rule, nullptr) << id;
    out.push_back(rule);
  }
  return out;
}

// A multiset, so comparisons ignore the order of findings but still notice a duplicate. The
// account is part of the key, which shows whose id each finding was given.
std::multiset<std::string> keys_of(const std::vector<core::Finding>& findings) {
  std::multiset<std::string> out;
  for (const auto& f : findings) out.insert(f.rule_id + "|" + f.region + "|" + f.account_id + "|" + f.resource_id);
  return out;
}

class ScannerMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNVELDO_REQUIRE_MOTO();
    // The tests below compare exact sets and counts, so volumes left by an earlier test would
    // break them.
    MotoServer::instance()->reset();
  }
};

TEST_F(ScannerMotoTest, RunsRegionalRulesPerRegionAndGlobalRulesOnceInTheFirstRegion) {
  // seed() returns what the script prints. Volume ids are made up by moto, so the script reports
  // them as pairs such as us-east-1=vol-1.
  std::string out = MotoServer::instance()->seed(R"(
ids = []
for r, n in (('us-east-1', 2), ('eu-west-1', 1)):
    ec2 = boto3.client('ec2', region_name=r)
    for i in range(n):
        ids.append(r + '=' + ec2.create_volume(AvailabilityZone=r + 'a', Size=10 * (i + 1))['VolumeId'])
print(' '.join(ids))
)");
  std::map<std::string, std::string> volume_region;
  std::istringstream in(out);
  // Splits each pair at the equals sign and stores it the other way round, with the id as key and
  // the region as value.
  for (std::string item; in >> item;) volume_region[item.substr(item.find('=') + 1)] = item.substr(0, item.find('='));
  ASSERT_EQ(volume_region.size(), 3u);

  // One run at a time: progress comes in the order of the runs.
  AWSScanner scanner(SafeAwsSession(testing::moto_session()), rules_of({"AWS-TST-001", "AWS-TST-002"}), nullptr,
                     nullptr, "acme", 1);
  std::vector<std::pair<std::string, std::string>> progress;
  core::ScanOptions options;
  options.account_id = "123456789012";
  ScanResult result = scanner.scan_with_status(
      std::vector<std::string>{"eu-west-1", "us-east-1"},
      [&](const std::string& rule, const std::string& region) { progress.emplace_back(rule, region); }, options);

  EXPECT_TRUE(result.failed_rules.empty());
  std::multiset<std::string> expected;
  for (const auto& [id, region] : volume_region) expected.insert("AWS-TST-001|" + region + "|123456789012|" + id);
  expected.insert("AWS-TST-002|eu-west-1|123456789012|account:123456789012");
  EXPECT_EQ(keys_of(result.findings), expected);
  for (const auto& f : result.findings) EXPECT_EQ(f.tenant_id, "acme");
  using P = std::pair<std::string, std::string>;
  // The regions form the outer loop and the rules the inner one. The account rule appears after
  // the volume rule in eu-west-1 and is left out in us-east-1.
  EXPECT_EQ(progress, (std::vector<P>{{"AWS-TST-001", "eu-west-1"}, {"AWS-TST-002", "eu-west-1"},
                                      {"AWS-TST-001", "us-east-1"}}));
  // One regional rule in two regions and one account-level rule make 1 * 2 + 1 = 3, the number of
  // progress reports above.
  EXPECT_EQ(scanner.run_count(2), 3u);
}

TEST_F(ScannerMotoTest, WithoutRegionsScansUsEast1) {
  MotoServer::instance()->seed(R"(
boto3.client('ec2', region_name='us-east-1').create_volume(AvailabilityZone='us-east-1a', Size=5)
boto3.client('ec2', region_name='us-west-2').create_volume(AvailabilityZone='us-west-2a', Size=5)
)");
  // The session's own region is us-west-2, and a volume waits there too. A scanner that fell back
  // to the session's region would return that one, and the region check below would fail.
  AWSScanner scanner(SafeAwsSession(testing::moto_session("us-west-2")), rules_of({"AWS-TST-001"}));
  // No list and an empty list have to mean the same thing.
  for (const auto& regions : {std::optional<std::vector<std::string>>{}, std::optional{std::vector<std::string>{}}}) {
    ScanResult result = scanner.scan_with_status(regions);
    ASSERT_EQ(result.findings.size(), 1u);
    EXPECT_EQ(result.findings[0].region, "us-east-1");
    // No options are passed here, so the rule has no account id and writes the placeholder.
    EXPECT_EQ(result.findings[0].account_id, "unknown");
  }
}

TEST_F(ScannerMotoTest, AFailingRuleBecomesARuleFailureAndTheOthersStillRun) {
  MotoServer::instance()->seed(
      "boto3.client('ec2', region_name='us-east-1').create_volume(AvailabilityZone='us-east-1a', Size=20)");
  // The failing rules stand on both sides of the volume rule, so its finding shows that the scan
  // went on after an exception.
  AWSScanner scanner(SafeAwsSession(testing::moto_session()),
                     rules_of({"AWS-TST-003", "AWS-TST-004", "AWS-TST-001", "AWS-TST-005"}));
  core::ScanOptions options;
  options.account_id = "123456789012";
  ScanResult result = scanner.scan_with_status(std::vector<std::string>{"us-east-1"}, {}, options);

  // The volume rule ran after the failing one, and the partial rule's finding was kept.
  std::multiset<std::string> rules_found;
  for (const auto& f : result.findings) rules_found.insert(f.rule_id);
  EXPECT_EQ(rules_found, (std::multiset<std::string>{"AWS-TST-001", "AWS-TST-004"}));

  ASSERT_EQ(result.failed_rules.size(), 3u);
  // Failures come in the order of the rule list, which the indexes rely on. The texts are those of
  // the exceptions, with nothing added.
  EXPECT_EQ(result.failed_rules[0], (RuleFailure{"AWS-TST-003", "us-east-1", "123456789012", "listing broke in [us-east-1]"}));
  EXPECT_EQ(result.failed_rules[1], (RuleFailure{"AWS-TST-004", "us-east-1", "123456789012", "second page failed"}));
  EXPECT_EQ(result.failed_rules[2].rule_id, "AWS-TST-005");
  // The refusal is reported like any other failure of a rule and does not end the scan.
  EXPECT_EQ(result.failed_rules[2].error,
            "Refused s3:PutObject: Tarnveldo's scanning session allows only read operations");
}

TEST_F(ScannerMotoTest, ReadOnlySessionRefusesWritesButLetsTheStoreWriteItsOwnBucket) {
  MotoServer::instance()->seed(R"(
s3 = boto3.client('s3', region_name='us-east-1')
s3.create_bucket(Bucket='scan-store')
s3.create_bucket(Bucket='customer-data')
)");
  // Naming a store bucket opens S3 writes for that one bucket.
  SafeAwsSession safe(testing::moto_session(), SafeSessionOptions{"scan-store"});
  nlohmann::json put = {{"Bucket", "scan-store"}, {"Key", "scans/t/latest.json"}, {"Body", "{}"}};
  EXPECT_NO_THROW(safe.client("s3", "us-east-1")->call("PutObject", put));
  // Nothing but the bucket changes in the request, so the refusal can have no other cause.
  put["Bucket"] = "customer-data";
  EXPECT_THROW(safe.client("s3", "us-east-1")->call("PutObject", put), PermissionError);
  EXPECT_THROW(safe.client("s3", "us-east-1")->call("DeleteObject", {{"Bucket", "customer-data"}, {"Key", "k"}}),
               PermissionError);
  // Reads pass; the raw session is not guarded.
  EXPECT_NO_THROW(safe.client("s3", "us-east-1")->call("ListObjectsV2", {{"Bucket", "customer-data"}}));
  // The very request that was just refused goes through here, which shows that the guard sits in
  // the wrapper and that the request itself was valid.
  EXPECT_NO_THROW(safe.raw_session().client("s3", "us-east-1")->call("PutObject", put));
  // Without a store bucket no S3 write passes.
  SafeAwsSession no_store(testing::moto_session());
  // Back to the bucket that was accepted above, so the missing option is the one difference left.
  put["Bucket"] = "scan-store";
  EXPECT_THROW(no_store.client("s3")->call("PutObject", put), PermissionError);
}

TEST(SafeAwsSessionTest, AllowListCoversReadsOnly) {
  struct Case {
    std::string service, operation;
    bool allowed;
  };
  // AssumeRole is allowed although its name is not that of a read. The S3 writes are refused here
  // because no store bucket is passed to the check.
  const std::vector<Case> cases = {
      {"ec2", "DescribeInstances", true},     {"sts", "AssumeRole", true},
      {"organizations", "ListAccounts", true}, {"cloudwatch", "GetMetricStatistics", true},
      {"s3", "GetObject", true},              {"s3", "PutObject", false},
      {"s3", "DeleteObject", false},          {"ec2", "TerminateInstances", false},
      {"ec2", "DeleteVolume", false},         {"redshift", "PauseCluster", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeAwsSession::allows(c.service, c.operation, {{"Bucket", "b"}}, std::nullopt), c.allowed)
        << c.service << ":" << c.operation;
  }
  EXPECT_TRUE(SafeAwsSession::allows("s3", "PutObject", {{"Bucket", "b"}}, "b"));
  // "bb" starts with "b", so this fails if the bucket names are compared by prefix instead of as a
  // whole.
  EXPECT_FALSE(SafeAwsSession::allows("s3", "PutObject", {{"Bucket", "bb"}}, "b"));
  // A write that names no bucket can't be matched to the store, so the answer is no and not an
  // exception.
  EXPECT_FALSE(SafeAwsSession::allows("s3", "PutObject", nlohmann::json::object(), "b"));
}

TEST(ScannerFakeTest, AServiceNotOfferedInTheRegionIsASkipNotAFailure) {
  testing::FakeAws fake;
  // EC2 gives this code when the account has not enabled the region or service. There is nothing
  // to scan there, so the run must leave neither a finding nor a failure.
  fake.on_xml("DescribeVolumes",
              "<Response><Errors><Error><Code>OptInRequired</Code><Message>You are not subscribed to this "
              "service.</Message></Error></Errors><RequestID>r1</RequestID></Response>",
              401);
  AWSScanner scanner(SafeAwsSession(fake.session("ap-east-1")), rules_of({"AWS-TST-001"}));
  ScanResult result = scanner.scan_with_status(std::vector<std::string>{"ap-east-1"});
  EXPECT_TRUE(result.findings.empty());
  EXPECT_TRUE(result.failed_rules.empty());
  // One request in all: the answer is final, and trying again would not change it.
  EXPECT_EQ(fake.requests().size(), 1u);
}

// A finding whose figures are no amount is an error of its rule run naming it, never a figure in
// the results: it is dropped, the sound finding stays, and the run is listed as failed.
TEST(ScannerFakeTest, AFindingWithoutAnAmountFailsItsRunNamingIt) {
  testing::FakeAws fake;
  AWSScanner scanner(SafeAwsSession(fake.session()), rules_of({"AWS-TST-007"}));
  core::ScanOptions options;
  options.account_id = "123456789012";
  ScanResult result = scanner.scan_with_status(std::vector<std::string>{"us-east-1"}, {}, options);
  // Three of the rule's four findings are dropped: the infinite waste, the NaN in the evidence and
  // the 2e15.
  EXPECT_EQ(keys_of(result.findings), (std::multiset<std::string>{"AWS-TST-007|us-east-1|123456789012|sound"}));
  ASSERT_EQ(result.failed_rules.size(), 1u);
  // A run gives one failure however many of its findings are bad, and the text names the first of
  // them in the rule's order.
  EXPECT_EQ(result.failed_rules[0],
            (RuleFailure{"AWS-TST-007", "us-east-1", "123456789012",
                         "endless: estimated_monthly_waste_usd is Infinity; an amount must be a finite number of USD "
                         "from -1e15 to 1e15"}));
  // The rule makes its findings without asking AWS and the account id is given, so any request
  // here would come from the scanner itself.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace tarnveldo::providers::aws::scanner_test
