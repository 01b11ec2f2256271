// Reads shared between the rules of one scan: each distinct read is sent once, its reply or its
// failure reaches every rule that asks (also one that asks while the read is in flight), a failed
// read is never handed out as a success, and nothing is kept from one scan to the next.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <set>
#include <string>
#include <vector>

#include "providers/scan_test_rules.hpp"
#include "support/fake_aws.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"

namespace tarnveldo::providers::aws::shared_reads_test {
namespace {

using ::testing::HasSubstr;
using testing::FakeAws;
using testing::FakeReply;
using json = nlohmann::json;

// A rule that makes one read in one region and reports the reply (its response metadata left
// out) as the id of a single finding; a failed read fails the rule.
class ReadingRule : public test_rules::TestRuleBase {
 public:
  ReadingRule(std::string rule_id, std::string service, std::string operation, json request, std::string region)
      : metadata_{std::move(rule_id), "test:read", core::Category::IDLE, core::Cloud::AWS, {}, {}, false},
        service_(std::move(service)),
        operation_(std::move(operation)),
        request_(std::move(request)),
        region_(std::move(region)) {}

  const core::RuleMetadata& metadata() const override { return metadata_; }
  std::vector<core::Finding> scan(tarnveldo::aws::Session& session, const std::string& region,
                                  const std::string& tenant_id, const core::ScanOptions& options) const override {
    // When a case lists several regions the scan asks a rule in regions other than its own, where
    // it stays silent. The tests can therefore expect one finding or one failure per asker, not
    // one per asker and region.
    if (region != region_) return {};
    // A failed call throws from here before a finding is built; the tests then look for the error
    // text in failed_rules.
    json reply = session.client(service_, region)->call(operation_, request_);
    // The metadata belongs to the single request, not to the data read, so two equal reads could
    // differ in it. With it gone, equal data gives equal dumps, which the comparison of
    // resource_id in the tests relies on.
    reply.erase("ResponseMetadata");
    return {test_rules::test_finding(rule_id(), tenant_id, options.account_id_or_unknown(), region, reply.dump(),
                                     std::nullopt)};
  }

 private:
  core::RuleMetadata metadata_;
  std::string service_;
  std::string operation_;
  json request_;
  std::string region_;
};

struct Asker {
  std::string service;
  std::string operation;
  json request;
  std::string region;
};

struct SharedReadCase {
  std::string name;
  std::string fake_operation;  // as the fake endpoint names the request
  FakeReply reply;             // every request's reply
  std::vector<Asker> askers;   // one rule each
  // Retries count too: a read throttled on its first try and on both retries is 3 here, although
  // it is one read.
  std::size_t requests;        // the requests the scan sends
  std::string failure;         // empty: every asker gets the reply; else every asker fails with this
};

FakeReply xml(std::string body, int status = 200) {
  return FakeReply{status, std::move(body), {{"Content-Type", "text/xml"}}};
}
FakeReply json_reply(std::string body, int status = 200) {
  return FakeReply{status, std::move(body), {{"Content-Type", "application/x-amz-json-1.0"}}};
}

const char* kTags =
    "<ListTagsForResourceResponse><ListTagsForResourceResult><TagList><Tag><Key>team</Key><Value>data</Value></Tag>"
    "</TagList></ListTagsForResourceResult></ListTagsForResourceResponse>";
const std::string kQueryError = "<ErrorResponse><Error><Type>Sender</Type><Code>{code}</Code><Message>not now"
                                "</Message></Error><RequestId>r-1</RequestId></ErrorResponse>";
// Works on a copy, as the template is shared by all codes. The 6 is the length of "{code}". The
// placeholder has to stay in the template: without it find gives npos and replace throws
// std::out_of_range.
std::string query_error(const std::string& code) {
  std::string out = kQueryError;
  return out.replace(out.find("{code}"), 6, code);
}
// A braced list whose one element is a string and a value becomes a JSON object, not an array. The
// two ARNs differ only in the database name, which is enough to make them two reads.
const json kDbArn = {{"ResourceName", "arn:aws:rds:us-east-1:123456789012:db:orders"}};
const json kOtherDbArn = {{"ResourceName", "arn:aws:rds:us-east-1:123456789012:db:billing"}};
const char* kBucketTags = "<Tagging><TagSet><Tag><Key>team</Key><Value>data</Value></Tag></TagSet></Tagging>";

const std::vector<SharedReadCase>& cases() {
  // The counts follow from which askers share a read. DescribeTable asked twice in us-east-1 and
  // once in eu-west-1 gives 2, while GetBucketTagging from three regions gives 1, because the
  // region does not tell bucket reads apart. GetQueryExecution with equal arguments still gives 2:
  // a query changes state while it runs, and a shared reply would keep a poller at RUNNING. The
  // throttled read gives 3, one try and two retries, and then fails both askers.
  static const std::vector<SharedReadCase> all = {
      {"three rules asking the same tags send one request", "ListTagsForResource", xml(kTags),
       {{"rds", "ListTagsForResource", kDbArn, "us-east-1"},
        {"rds", "ListTagsForResource", kDbArn, "us-east-1"},
        {"rds", "ListTagsForResource", kDbArn, "us-east-1"}},
       1, ""},
      {"a failed read fails every rule that asks, sent once", "ListTagsForResource",
       xml(query_error("AccessDenied"), 403),
       {{"rds", "ListTagsForResource", kDbArn, "us-east-1"},
        {"rds", "ListTagsForResource", kDbArn, "us-east-1"},
        {"rds", "ListTagsForResource", kDbArn, "us-east-1"}},
       1, "AccessDenied"},
      {"a read throttled through its retries fails the rules that waited for it", "ListTagsForResource",
       xml(query_error("Throttling"), 400),
       {{"rds", "ListTagsForResource", kDbArn, "us-east-1"}, {"rds", "ListTagsForResource", kDbArn, "us-east-1"}},
       3, "Throttling"},
      {"other parameters are another read", "ListTagsForResource", xml(kTags),
       {{"rds", "ListTagsForResource", kDbArn, "us-east-1"}, {"rds", "ListTagsForResource", kOtherDbArn, "us-east-1"}},
       2, ""},
      {"a regional read is one per region", "DescribeTable",
       json_reply(R"({"Table": {"TableName": "orders", "TableStatus": "ACTIVE"}})"),
       {{"dynamodb", "DescribeTable", {{"TableName", "orders"}}, "us-east-1"},
        {"dynamodb", "DescribeTable", {{"TableName", "orders"}}, "us-east-1"},
        {"dynamodb", "DescribeTable", {{"TableName", "orders"}}, "eu-west-1"}},
       2, ""},
      {"a bucket's tags are read once for every region", "GET /ledger", xml(kBucketTags),
       {{"s3", "GetBucketTagging", {{"Bucket", "ledger"}}, "us-east-1"},
        {"s3", "GetBucketTagging", {{"Bucket", "ledger"}}, "eu-west-1"},
        {"s3", "GetBucketTagging", {{"Bucket", "ledger"}}, "us-west-2"}},
       1, ""},
      {"a bucket read that failed fails the rules of every region", "GET /ledger",
       xml("<Error><Code>AccessDenied</Code><Message>no</Message></Error>", 403),
       {{"s3", "GetBucketTagging", {{"Bucket", "ledger"}}, "us-east-1"},
        {"s3", "GetBucketTagging", {{"Bucket", "ledger"}}, "eu-west-1"}},
       1, "AccessDenied"},
      {"a polled query state is asked each time", "GetQueryExecution",
       json_reply(R"({"QueryExecution": {"QueryExecutionId": "q-1", "Status": {"State": "RUNNING"}}})"),
       {{"athena", "GetQueryExecution", {{"QueryExecutionId", "q-1"}}, "us-east-1"},
        {"athena", "GetQueryExecution", {{"QueryExecutionId", "q-1"}}, "us-east-1"}},
       2, ""},
  };
  return all;
}

core::RuleList rules_for(const SharedReadCase& c) {
  core::RuleList rules;
  for (std::size_t i = 0; i < c.askers.size(); ++i) {
    const Asker& a = c.askers[i];
    // Ids run upward from AWS-TST-R10, so they differ within a case and a failure can be traced to
    // one asker.
    rules.push_back(std::make_shared<ReadingRule>("AWS-TST-R" + std::to_string(10 + i), a.service, a.operation,
                                                  a.request, a.region));
  }
  return rules;
}

std::vector<std::string> regions_of(const SharedReadCase& c) {
  std::vector<std::string> regions;
  for (const auto& a : c.askers) {
    // Keeps the first mention of a region and drops the rest: us-east-1, us-east-1 and eu-west-1
    // give two regions. With repeats in the list a rule could run twice for one region and upset
    // the counts.
    if (std::find(regions.begin(), regions.end(), a.region) == regions.end()) regions.push_back(a.region);
  }
  return regions;
}

class SharedReads : public ::testing::TestWithParam<SharedReadCase> {};

TEST_P(SharedReads, EachDistinctReadIsSentOnceAndEveryAskerGetsItsOutcome) {
  const SharedReadCase& c = GetParam();
  // Declared before the scanner, so it is destroyed after it and the endpoint outlives what sends
  // to it.
  FakeAws fake;
  // Long enough that the rules, all started at once, ask while the first request is in flight.
  fake.set_latency(std::chrono::milliseconds(100));
  fake.always(c.fake_operation, c.reply);
  // The closing 8, against the 1 in the sequential tests below, goes with rules that overlap in
  // time.
  AWSScanner scanner(SafeAwsSession(fake.session("us-east-1")), rules_for(c), nullptr, nullptr, "acme", 8);
  ScanResult result = scanner.scan_with_status(regions_of(c));

  EXPECT_EQ(fake.count(c.fake_operation), c.requests);
  // The total is compared as well, so a request under another operation name fails the test too.
  EXPECT_EQ(fake.requests().size(), c.requests);
  if (c.failure.empty()) {
    EXPECT_TRUE(result.failed_rules.empty());
    ASSERT_EQ(result.findings.size(), c.askers.size());
    // Holds also in the cases with two requests, because the endpoint gives both the same body:
    // the tags of kDbArn and of kOtherDbArn are kTags alike.
    for (const auto& finding : result.findings) EXPECT_EQ(finding.resource_id, result.findings.front().resource_id);
  } else {
    EXPECT_TRUE(result.findings.empty()) << "a failed read was handed out as a reply";
    ASSERT_EQ(result.failed_rules.size(), c.askers.size());
    // The list length alone would let one rule recorded twice stand in for another that was not
    // recorded. Such a repeat collapses in the set, so for three askers both sizes have to be 3.
    std::set<std::string> failed;
    for (const auto& failure : result.failed_rules) {
      EXPECT_THAT(failure.error, HasSubstr(c.failure));
      failed.insert(failure.rule_id + " " + failure.region);
    }
    EXPECT_EQ(failed.size(), c.askers.size()) << "every asking rule is in failed_rules once";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedReads, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SharedReadCase>& info) {
                           std::string name;
                           // GoogleTest takes only letters, digits and underscores in these names
                           // and refuses duplicates, so case names have to stay distinct after the
                           // change: "a bucket's tags" becomes "a_bucket_s_tags". The cast is
                           // needed because std::isalnum is undefined for a negative char.
                           for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// Rules that ask one after another: a failure that would come again is kept and handed to the
// later asker without a request; one that may pass (throttling, a server error) reached only the
// rule whose request it was, and the later asker sends the read again, until three asks have
// failed so: the third failure is then kept too.
TEST(SharedReadsKept, OnlyFailuresThatWouldComeAgainAreKept) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;  // in order; then the tags
    std::size_t requests;
    std::size_t failed;  // of the rules, the first ones
    std::string failure;
    // Last and with a default, so that only the row with four rules has to name it.
    std::size_t rules = 2;
  };
  // Twelve is three tries for each of four rules, so no ask could succeed even if all were sent.
  // Only nine replies are used, by three asks of three tries; the fourth rule gets the kept
  // failure without a request.
  const std::vector<FakeReply> throttled_throughout(12, xml(query_error("Throttling"), 400));
  // In the mixed row the first rule uses up 400, 500 and 503 and fails with the last error,
  // InternalFailure; the second rule's request is the fourth and gets the tags. In "throttled
  // once" the retry inside the first ask succeeds, so no rule fails and the second shares the
  // reply: 2 requests in all. The denied, not found and validation failures are not retried, so 1
  // request fails both rules.
  const std::vector<Case> cases = {
      {"denied", {xml(query_error("AccessDenied"), 403)}, 1, 2, "AccessDenied"},
      {"not found", {xml(query_error("DBInstanceNotFound"), 404)}, 1, 2, "DBInstanceNotFound"},
      {"validation", {xml(query_error("InvalidParameterValue"), 400)}, 1, 2, "InvalidParameterValue"},
      {"throttled, then server errors", {xml(query_error("Throttling"), 400), xml(query_error("InternalFailure"), 500),
                                         xml(query_error("InternalFailure"), 503)},
       4, 1, "InternalFailure"},
      {"throttled through the retries", {xml(query_error("Throttling"), 400), xml(query_error("Throttling"), 400),
                                         xml(query_error("Throttling"), 400)},
       4, 1, "Throttling"},
      {"throttled once", {xml(query_error("Throttling"), 400)}, 2, 0, ""},
      {"throttled through three asks, then not sent", throttled_throughout, 9, 4, "Throttling", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    // Queued replies are used up first, in order; the standing tags reply answers what comes after
    // them.
    for (const FakeReply& reply : c.replies) fake.on("ListTagsForResource", reply);
    fake.always("ListTagsForResource", xml(kTags));
    core::RuleList rules;
    for (std::size_t i = 1; i <= c.rules; ++i) {
      rules.push_back(std::make_shared<ReadingRule>("AWS-TST-R0" + std::to_string(i), "rds", "ListTagsForResource",
                                                    kDbArn, "us-east-1"));
    }
    // With 1 as the last argument the rules run in list order, which the checks of failed_rules by
    // index below depend on.
    AWSScanner scanner(SafeAwsSession(fake.session("us-east-1")), rules, nullptr, nullptr, "acme", 1);
    ScanResult result = scanner.scan_with_status();

    EXPECT_EQ(fake.count("ListTagsForResource"), c.requests);
    ASSERT_EQ(result.failed_rules.size(), c.failed);
    for (std::size_t i = 0; i < c.failed; ++i) {
      EXPECT_EQ(result.failed_rules[i].rule_id, "AWS-TST-R0" + std::to_string(i + 1));
      EXPECT_THAT(result.failed_rules[i].error, HasSubstr(c.failure));
    }
    EXPECT_EQ(result.findings.size(), c.rules - c.failed);
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  }
}

// Each scan reads afresh: a reply is not kept for the next scan, nor is a failure.
TEST(SharedReadsScope, NothingIsKeptFromOneScanToTheNext) {
  FakeAws fake;
  // One reply per scan, though two rules ask in each. Were this failure kept, the second scan
  // would fail as well.
  fake.on("ListTagsForResource", xml(query_error("AccessDenied"), 403));
  fake.on("ListTagsForResource", xml(kTags));
  fake.on("ListTagsForResource", xml(kTags));
  core::RuleList rules = {std::make_shared<ReadingRule>("AWS-TST-R01", "rds", "ListTagsForResource", kDbArn, "us-east-1"),
                          std::make_shared<ReadingRule>("AWS-TST-R02", "rds", "ListTagsForResource", kDbArn, "us-east-1")};
  AWSScanner scanner(SafeAwsSession(fake.session("us-east-1")), rules, nullptr, nullptr, "acme", 1);

  ScanResult first = scanner.scan_with_status();
  EXPECT_EQ(first.failed_rules.size(), 2u);
  EXPECT_TRUE(first.findings.empty());
  ScanResult second = scanner.scan_with_status();
  EXPECT_TRUE(second.failed_rules.empty());
  EXPECT_EQ(second.findings.size(), 2u);
  // The third scan tells whether a success is kept: if the second scan's reply were, the findings
  // would look the same, but the request count would stay at 2 instead of 3.
  ScanResult third = scanner.scan_with_status();
  EXPECT_EQ(third.findings.size(), 2u);
  EXPECT_EQ(fake.count("ListTagsForResource"), 3u);
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
}

// The reads belong to one set of credentials: another set starts with none, and a session
// without them sends every call.
TEST(SharedReadsScope, OtherCredentialsShareNothing) {
  FakeAws fake;
  fake.always("ListTagsForResource", xml(kTags));
  const tarnveldo::aws::Session plain = fake.session("us-east-1");
  EXPECT_EQ(plain.shared_reads(), nullptr);
  const tarnveldo::aws::Session sharing = plain.with_shared_reads(&SafeAwsSession::shares_read);
  ASSERT_NE(sharing.shared_reads(), nullptr);
  // The same pointer, not merely another pool: a session derived with a guard goes on sharing what
  // was read before.
  EXPECT_EQ(sharing.with_guard({}).shared_reads(), sharing.shared_reads());
  const tarnveldo::aws::Session other = sharing.with_credentials(
      std::make_shared<tarnveldo::aws::StaticCredentialsProvider>("AKIDOTHER", "other-secret"), "us-east-1");
  EXPECT_EQ(other.shared_reads(), nullptr);

  // The client is asked for anew before each call, so the test does not depend on callers holding
  // on to one client object.
  sharing.client("rds")->call("ListTagsForResource", kDbArn);
  sharing.client("rds")->call("ListTagsForResource", kDbArn);
  other.client("rds")->call("ListTagsForResource", kDbArn);
  plain.client("rds")->call("ListTagsForResource", kDbArn);
  plain.client("rds")->call("ListTagsForResource", kDbArn);
  // One request for the two sharing calls, one for the other credentials and two for plain.
  EXPECT_EQ(fake.count("ListTagsForResource"), 4u);
  EXPECT_EQ(sharing.shared_reads()->distinct_reads(), 1u);
}

}  // namespace
}  // namespace tarnveldo::providers::aws::shared_reads_test
