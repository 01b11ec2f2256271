// `tarnveldo scan` against an endpoint that throttles: the scan's reads are shared between its
// rules, yet a retry reaches AWS. A throttle or a server error reaches only the asks that waited
// for that request; the next ask sends the read again. A denial is still asked once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"

namespace scan_throttle_test {

using nlohmann::json;
using tarnveldo::testing::FakeAws;
using tarnveldo::testing::FakeReply;
using tarnveldo::testing::run_tarnveldo;

namespace {

FakeReply xml(std::string body, int status = 200) {
  return FakeReply{status, std::move(body), {{"Content-Type", "text/xml"}}};
}
FakeReply json_reply(std::string body, int status = 200) {
  return FakeReply{status, std::move(body), {{"Content-Type", "application/x-amz-json-1.1"}}};
}

const char* kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account>"
    "<Arn>arn:aws:iam::111122223333:user/t</Arn><UserId>U</UserId></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";
const char* kStsThrottled =
    "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
    "<RequestId>r-1</RequestId></ErrorResponse>";

std::string ec2_error(const std::string& code) {
  return "<Response><Errors><Error><Code>" + code + "</Code><Message>not now</Message></Error></Errors>"
         "<RequestID>r-1</RequestID></Response>";
}
std::string ce_error(const std::string& code) { return json{{"__type", code}, {"message", "Rate exceeded"}}.dump(); }

std::map<std::string, std::string> env_for(const FakeAws& fake) {
  return {{"AWS_ENDPOINT_URL", fake.url()},
          {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
          {"AWS_SECRET_ACCESS_KEY", "secret"},
          {"AWS_REGION", "us-east-1"}};
}

std::set<std::string> failed_rule_ids(const json& envelope) {
  std::set<std::string> ids;
  for (const auto& failure : envelope["failed_rules"]) ids.insert(failure["rule_id"].get<std::string>());
  return ids;
}

// Three reservations and two Savings Plans under 80 % used, and a quarter of the spend covered.
const char* kReservations = R"({"UtilizationsByTime": [{"Groups": [
  {"Attributes": {"reservationId": "ri-1"}, "Utilization": {"PurchasedHours": "720", "UnusedHours": "360",
   "UtilizationPercentage": "50", "TotalAmortizedFee": "72"}},
  {"Attributes": {"reservationId": "ri-2"}, "Utilization": {"PurchasedHours": "720", "UnusedHours": "216",
   "UtilizationPercentage": "70", "TotalAmortizedFee": "72"}},
  {"Attributes": {"reservationId": "ri-3"}, "Utilization": {"PurchasedHours": "720", "UnusedHours": "720",
   "UtilizationPercentage": "0", "TotalAmortizedFee": "72"}}]}]})";
const char* kPlans = R"({"SavingsPlansUtilizationDetails": [
  {"SavingsPlanArn": "arn:aws:savingsplans::111122223333:savingsplan/sp-1",
   "Utilization": {"TotalCommitment": "1000", "UtilizationPercentage": "40"},
   "AmortizedCommitment": {"TotalAmortizedCommitment": "1000"}},
  {"SavingsPlanArn": "arn:aws:savingsplans::111122223333:savingsplan/sp-2",
   "Utilization": {"TotalCommitment": "500", "UtilizationPercentage": "60"},
   "AmortizedCommitment": {"TotalAmortizedCommitment": "500"}}]})";
const char* kCoverage =
    R"({"SavingsPlansCoverages": [{"Coverage": {"TotalCost": "4000", "SpendCoveredBySavingsPlans": "1000"}}]})";

}  // namespace

// Each operation's first request is throttled (Cost Explorer with both of its throttling codes):
// the commitment rules retry, their retries reach the endpoint, and the scan reports what an
// endpoint that never throttles gives.
TEST(ScanThrottled, CommitmentRulesRetryToTheSameFindings) {
  struct Operation {
    std::string name;
    FakeReply throttled;
    FakeReply answer;
  };
  const std::vector<Operation> operations = {
      {"GetCallerIdentity", xml(kStsThrottled, 400), xml(kIdentity)},
      {"GetReservationUtilization", json_reply(ce_error("LimitExceededException"), 400), json_reply(kReservations)},
      {"GetSavingsPlansUtilizationDetails", json_reply(ce_error("ThrottlingException"), 400), json_reply(kPlans)},
      {"GetSavingsPlansCoverage", json_reply(ce_error("LimitExceededException"), 400), json_reply(kCoverage)},
  };
  std::map<bool, std::set<std::string>> found;
  for (const bool throttle : {false, true}) {
    SCOPED_TRACE(throttle ? "throttled first" : "never throttled");
    FakeAws fake;
    for (const auto& op : operations) {
      if (throttle) fake.on(op.name, op.throttled);
      fake.always(op.name, op.answer);
    }
    const auto run = run_tarnveldo({"scan", "--rules", "AWS-RI-001,AWS-SP-001,AWS-SP-002"}, env_for(fake));
    EXPECT_EQ(run.status, 0) << run.err;
    const json envelope = json::parse(run.out);
    EXPECT_EQ(envelope["failed_rules"], json::array());
    for (const auto& finding : envelope["findings"]) {
      found[throttle].insert(finding["rule_id"].get<std::string>() + " " + finding["resource_id"].get<std::string>());
    }
    EXPECT_EQ(found[throttle].size(), 6u);
    // One request per operation, and with the throttle one more: the retry.
    for (const auto& op : operations) EXPECT_EQ(fake.count(op.name), throttle ? 2u : 1u) << op.name;
    EXPECT_EQ(run.err.find("Required IAM"), std::string::npos) << run.err;
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  }
  EXPECT_EQ(found[true], found[false]);
}

// AWS-AMI-001 lists the launch templates once for each unused image. A listing that failed on
// all its attempts (throttled, then server errors) leaves that image's blast radius unknown, and
// the next image's ask reaches AWS; a denied listing is asked once and stands for every image.
TEST(ScanThrottled, EachImageAsksForTheLaunchTemplatesUntilAnAnswerOrADenial) {
  struct Case {
    std::string name;
    std::vector<FakeReply> failures;  // the listing's first replies; then templates naming no image
    std::size_t listings;             // DescribeLaunchTemplates requests
    std::vector<std::string> blast;   // of ami-1, ami-2
    int status;
  };
  const std::vector<Case> cases = {
      {"answered", {}, 1, {"LOW", "LOW"}, 0},
      {"throttled, then server errors, for the first image",
       {xml(ec2_error("RequestLimitExceeded"), 503), xml(ec2_error("InternalError"), 500),
        xml(ec2_error("InternalError"), 500)},
       4, {"MEDIUM", "LOW"}, 3},
      {"denied", {xml(ec2_error("UnauthorizedOperation"), 403)}, 1, {"MEDIUM", "MEDIUM"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.always("GetCallerIdentity", xml(kIdentity));
    fake.always("DescribeImages",
                xml("<DescribeImagesResponse><imagesSet>"
                    "<item><imageId>ami-1</imageId><creationDate>2020-01-01T00:00:00.000Z</creationDate></item>"
                    "<item><imageId>ami-2</imageId><creationDate>2020-01-01T00:00:00.000Z</creationDate></item>"
                    "</imagesSet></DescribeImagesResponse>"));
    fake.always("DescribeInstances", xml("<DescribeInstancesResponse><reservationSet/></DescribeInstancesResponse>"));
    for (const FakeReply& failure : c.failures) fake.on("DescribeLaunchTemplates", failure);
    fake.always("DescribeLaunchTemplates",
                xml("<DescribeLaunchTemplatesResponse><launchTemplates/></DescribeLaunchTemplatesResponse>"));
    fake.always("DescribeAutoScalingGroups",
                xml("<DescribeAutoScalingGroupsResponse><DescribeAutoScalingGroupsResult><AutoScalingGroups/>"
                    "</DescribeAutoScalingGroupsResult></DescribeAutoScalingGroupsResponse>"));
    fake.always("DescribeLaunchConfigurations",
                xml("<DescribeLaunchConfigurationsResponse><DescribeLaunchConfigurationsResult>"
                    "<LaunchConfigurations/></DescribeLaunchConfigurationsResult></DescribeLaunchConfigurationsResponse>"));
    const auto run = run_tarnveldo({"scan", "--rules", "AWS-AMI-001"}, env_for(fake));
    EXPECT_EQ(run.status, c.status) << run.err;
    const json envelope = json::parse(run.out);
    std::vector<std::string> blast;
    for (const auto& finding : envelope["findings"]) blast.push_back(finding["blast_radius"].get<std::string>());
    EXPECT_EQ(blast, c.blast);
    EXPECT_EQ(fake.count("DescribeLaunchTemplates"), c.listings);
    EXPECT_EQ(failed_rule_ids(envelope), c.status == 0 ? std::set<std::string>{} : std::set<std::string>{"AWS-AMI-001"});
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  }
}

}  // namespace scan_throttle_test
