// `tarnveldo scan` against an endpoint that throttles: the scan's reads are shared between its
// rules, yet a retry reaches AWS. A throttle or a server error reaches only the asks that waited
// for that request; the next ask sends the read again, up to three asks, after which the failure
// stands for the read. A denial is still asked once. Only a denial's warning names IAM actions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"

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
// A reply whose connection drops before its body comes.
FakeReply dropped() { return FakeReply{.status = 200, .body = "{}", .reset = true}; }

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

// Each operation's first request fails in a way that may pass (throttled, with both of Cost
// Explorer's throttling codes; a server error; a dropped connection): the commitment rules retry,
// their retries reach the endpoint, and the scan reports what an endpoint that never fails gives.
TEST(ScanThrottled, CommitmentRulesRetryToTheSameFindings) {
  const std::vector<std::pair<std::string, FakeReply>> answers = {
      {"GetCallerIdentity", xml(kIdentity)},
      {"GetReservationUtilization", json_reply(kReservations)},
      {"GetSavingsPlansUtilizationDetails", json_reply(kPlans)},
      {"GetSavingsPlansCoverage", json_reply(kCoverage)},
  };
  struct Case {
    std::string name;
    std::map<std::string, FakeReply> first;  // an operation's first reply
  };
  const std::vector<Case> cases = {
      {"never failing", {}},
      {"throttled",
       {{"GetCallerIdentity", xml(kStsThrottled, 400)},
        {"GetReservationUtilization", json_reply(ce_error("LimitExceededException"), 400)},
        {"GetSavingsPlansUtilizationDetails", json_reply(ce_error("ThrottlingException"), 400)},
        {"GetSavingsPlansCoverage", json_reply(ce_error("LimitExceededException"), 400)}}},
      {"server errors",
       {{"GetReservationUtilization", json_reply(ce_error("InternalServerException"), 500)},
        {"GetSavingsPlansUtilizationDetails", json_reply("", 502)},
        {"GetSavingsPlansCoverage", json_reply(ce_error("ServiceUnavailableException"), 503)}}},
      {"a gateway timeout and dropped connections",
       {{"GetReservationUtilization", json_reply("", 504)},
        {"GetSavingsPlansUtilizationDetails", dropped()},
        {"GetSavingsPlansCoverage", dropped()}}},
  };
  std::map<std::string, std::set<std::string>> found;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    for (const auto& [operation, reply] : c.first) fake.on(operation, reply);
    for (const auto& [operation, answer] : answers) fake.always(operation, answer);
    const auto run = run_tarnveldo({"scan", "--rules", "AWS-RI-001,AWS-SP-001,AWS-SP-002"}, env_for(fake));
    EXPECT_EQ(run.status, 0) << run.err;
    const json envelope = json::parse(run.out);
    EXPECT_EQ(envelope["failed_rules"], json::array());
    for (const auto& finding : envelope["findings"]) {
      found[c.name].insert(finding["rule_id"].get<std::string>() + " " + finding["resource_id"].get<std::string>());
    }
    EXPECT_EQ(found[c.name].size(), 6u);
    EXPECT_EQ(found[c.name], found["never failing"]);
    // One request per operation, and after a failure one more: the retry.
    for (const auto& [operation, answer] : answers) {
      EXPECT_EQ(fake.count(operation), c.first.contains(operation) ? 2u : 1u) << operation;
    }
    EXPECT_EQ(run.err.find("Required IAM"), std::string::npos) << run.err;
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  }
}

// Cost Explorer failing on every try with a server error or a dropped connection: each rule fails
// after the reader's three tries, and says what happened and how often, naming no permission.
TEST(ScanThrottled, CommitmentRulesSayWhatFailedOnTheLastTry) {
  FakeAws fake;
  fake.always("GetCallerIdentity", xml(kIdentity));
  fake.always("GetReservationUtilization", json_reply(ce_error("ServiceUnavailableException"), 503));
  fake.always("GetSavingsPlansUtilizationDetails", dropped());
  fake.always("GetSavingsPlansCoverage", json_reply("", 504));
  const auto run = run_tarnveldo({"scan", "--rules", "AWS-RI-001,AWS-SP-001,AWS-SP-002"}, env_for(fake));
  EXPECT_EQ(run.status, 3) << run.err;
  const json envelope = json::parse(run.out);
  EXPECT_EQ(failed_rule_ids(envelope), (std::set<std::string>{"AWS-RI-001", "AWS-SP-001", "AWS-SP-002"}));
  EXPECT_EQ(envelope["findings"], json::array());
  for (const char* operation :
       {"GetReservationUtilization", "GetSavingsPlansUtilizationDetails", "GetSavingsPlansCoverage"}) {
    EXPECT_EQ(fake.count(operation), 3u) << operation;
  }
  for (const char* warning :
       {"AWS-RI-001: Cost Explorer could not be read: GetReservationUtilization still failed after 3 attempts "
        "(HTTP 503 ServiceUnavailableException); nothing was checked, scan again later",
        "AWS-SP-001: Cost Explorer could not be read: a request still failed after 3 attempts "
        "(ConnectionClosedError); nothing was checked, scan again later",
        "AWS-SP-002: Cost Explorer could not be read: GetSavingsPlansCoverage still failed after 3 attempts (HTTP "
        "504); nothing was checked, scan again later"}) {
    EXPECT_NE(run.err.find(warning), std::string::npos) << warning << "\n" << run.err;
  }
  EXPECT_EQ(run.err.find("Required IAM"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("must be enabled"), std::string::npos) << run.err;
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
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

// AWS-AMI-001 reads the region's Auto Scaling groups and launch configurations for each unused
// image. Throttled throughout, each read is sent for three asks and its failure then answers the
// other images without a request: 60 images cost the same six asks as three would, each image
// still MEDIUM with the rule partial. A throttle that passes on the second attempt gives the clean
// result. (Two attempts per ask keep the backoff short; the bound is three asks of any number.)
TEST(ScanThrottled, AReadThatKeepsFailingIsSentForThreeAsksOnly) {
  constexpr std::size_t kImages = 60;
  constexpr std::size_t kAttempts = 2;
  std::string images = "<DescribeImagesResponse><imagesSet>";
  for (std::size_t i = 0; i < kImages; ++i) {
    images += "<item><imageId>ami-" + std::to_string(1000 + i) +
              "</imageId><creationDate>2020-01-01T00:00:00.000Z</creationDate></item>";
  }
  images += "</imagesSet></DescribeImagesResponse>";
  const std::vector<std::pair<std::string, FakeReply>> auto_scaling = {
      {"DescribeAutoScalingGroups",
       xml("<DescribeAutoScalingGroupsResponse><DescribeAutoScalingGroupsResult><AutoScalingGroups/>"
           "</DescribeAutoScalingGroupsResult></DescribeAutoScalingGroupsResponse>")},
      {"DescribeLaunchConfigurations",
       xml("<DescribeLaunchConfigurationsResponse><DescribeLaunchConfigurationsResult><LaunchConfigurations/>"
           "</DescribeLaunchConfigurationsResult></DescribeLaunchConfigurationsResponse>")},
  };
  struct Case {
    std::string name;
    bool throughout;
    std::size_t requests;  // of each Auto Scaling read
    std::string blast;     // of every image
    int status;
  };
  const std::vector<Case> cases = {
      {"throttled on the first attempt", false, 2, "LOW", 0},
      {"throttled throughout", true, static_cast<std::size_t>(tarnveldo::aws::SharedReads::MAX_FAILED_ASKS) * kAttempts,
       "MEDIUM", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.always("GetCallerIdentity", xml(kIdentity));
    fake.always("DescribeImages", xml(images));
    fake.always("DescribeInstances", xml("<DescribeInstancesResponse><reservationSet/></DescribeInstancesResponse>"));
    fake.always("DescribeLaunchTemplates",
                xml("<DescribeLaunchTemplatesResponse><launchTemplates/></DescribeLaunchTemplatesResponse>"));
    for (const auto& [operation, answer] : auto_scaling) {
      if (c.throughout) {
        fake.always(operation, xml(kStsThrottled, 400));
      } else {
        fake.on(operation, xml(kStsThrottled, 400));
        fake.always(operation, answer);
      }
    }
    auto env = env_for(fake);
    env["AWS_MAX_ATTEMPTS"] = std::to_string(kAttempts);
    const auto run = run_tarnveldo({"scan", "--rules", "AWS-AMI-001"}, env);
    EXPECT_EQ(run.status, c.status) << run.err;
    const json envelope = json::parse(run.out);
    ASSERT_EQ(envelope["findings"].size(), kImages);
    for (const auto& finding : envelope["findings"]) EXPECT_EQ(finding["blast_radius"], c.blast);
    for (const auto& [operation, answer] : auto_scaling) {
      EXPECT_EQ(fake.count(operation), c.requests) << operation;
      EXPECT_LE(fake.count(operation), 9u) << operation;
    }
    EXPECT_EQ(failed_rule_ids(envelope), c.status == 0 ? std::set<std::string>{} : std::set<std::string>{"AWS-AMI-001"});
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  }
}

// Which warning a rule gives for a read that was denied, throttled, answered with a server error
// or timed out: only a denial names IAM actions. The rules that name them, each scan with all of
// them reading an endpoint that fails their read every time. The scan runs in the test, on the real
// scanner, because only there can a read time out in well under the tool's 60 s (and without
// pauses between the attempts).
TEST(ScanThrottled, OnlyADenialNamesIamActions) {
  const std::vector<std::string> rules = {"AWS-BEDROCK-001", "AWS-BEDROCK-002", "AWS-BEDROCK-003", "AWS-BEDROCK-005",
                                          "AWS-RI-001",      "AWS-SP-001",      "AWS-SP-002"};
  const std::vector<std::string> failing = {"GET /provisioned-model-throughputs", "GetCostAndUsage",
                                            "GetReservationUtilization", "GetSavingsPlansUtilizationDetails",
                                            "GetSavingsPlansCoverage"};
  const auto error = [](const char* code, int status) {
    return json_reply(json{{"__type", code}, {"message", "no"}}.dump(), status);
  };
  // Every rule's warning for a read still failing on its last attempt: throttled, or another
  // failure that may pass; `seen` is what it met. A timeout names no operation.
  const auto last_try = [](bool throttled, const std::string& seen, bool names_operation) {
    const auto line = [&](const std::string& rule, const std::string& service, const std::string& operation) {
      return rule + ": " + service + (throttled ? " throttled the scan: " : " could not be read: ") +
             (names_operation ? operation : "a request") +
             (throttled ? " was still throttled after 3 attempts (" : " still failed after 3 attempts (") + seen +
             "); nothing was checked, scan again later";
    };
    std::vector<std::string> texts;
    for (const char* rule : {"AWS-BEDROCK-001", "AWS-BEDROCK-002", "AWS-BEDROCK-003"}) {
      texts.push_back(line(rule, "Bedrock in us-east-1", "ListProvisionedModelThroughputs"));
    }
    texts.push_back(line("AWS-BEDROCK-005", "Cost Explorer", "GetCostAndUsage"));
    texts.push_back(line("AWS-RI-001", "Cost Explorer", "GetReservationUtilization"));
    texts.push_back(line("AWS-SP-001", "Cost Explorer", "GetSavingsPlansUtilizationDetails"));
    texts.push_back(line("AWS-SP-002", "Cost Explorer", "GetSavingsPlansCoverage"));
    return texts;
  };
  struct Case {
    std::string name;
    FakeReply failure;
    std::vector<std::string> warnings;  // among the scan's warnings
    std::size_t naming_iam;             // warnings with "Required IAM"
  };
  const std::vector<Case> cases = {
      {"denied",
       error("AccessDeniedException", 403),
       {"AWS-BEDROCK-001: list_provisioned_model_throughputs failed in us-east-1. Required IAM: "
        "bedrock:ListProvisionedModelThroughputs. (AccessDeniedException)",
        "AWS-BEDROCK-002: list_provisioned_model_throughputs failed in us-east-1. Required IAM: "
        "bedrock:ListProvisionedModelThroughputs. (AccessDeniedException)",
        "AWS-BEDROCK-003: list_provisioned_model_throughputs failed in us-east-1. Required IAM: "
        "bedrock:ListProvisionedModelThroughputs. (AccessDeniedException)",
        "AWS-BEDROCK-005: CE get_cost_and_usage failed (AccessDeniedException). Required IAM: ce:GetCostAndUsage.",
        "CE access denied for get_reservation_utilization \u2014 commitment rules require ce:Get* permissions.",
        "CE access denied for get_savings_plans_utilization_details \u2014 commitment rules require ce:Get* "
        "permissions.",
        "CE access denied for get_savings_plans_coverage \u2014 commitment rules require ce:Get* permissions."},
       4},
      {"throttled", error("ThrottlingException", 400),
       last_try(true, "ThrottlingException", true), 0},
      {"server error", error("InternalServerException", 500),
       last_try(false, "HTTP 500 InternalServerException", true), 0},
      {"timeout", FakeReply{.never = true},
       last_try(false, "ReadTimeoutError", false), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    // A custom model of the day before the scan: AWS-BEDROCK-003 reads the throughputs for it.
    fake.always("GET /custom-models",
                json_reply(R"({"modelSummaries": [{"modelArn": "arn:aws:bedrock:us-east-1:123456789012:custom-model/m-1",)"
                           R"( "modelName": "m-1", "creationTime": "2030-01-14T00:00:00Z"}]})"));
    fake.always("GET /imported-models", json_reply(R"({"modelSummaries": []})"));
    for (const auto& operation : failing) fake.always(operation, c.failure);

    tarnveldo::aws::SessionOptions options;
    options.credentials = std::make_shared<tarnveldo::aws::StaticCredentialsProvider>("AKIDTEST", "secret");
    options.region = "us-east-1";
    options.endpoints.endpoint_url = fake.url();
    options.endpoints.read_environment = false;
    options.retry = tarnveldo::aws::RetryConfig{"standard", 3};
    options.transport = tarnveldo::aws::TransportOptions{.read_timeout = std::chrono::milliseconds(300)};
    options.sleeper = [](std::chrono::milliseconds) {};
    tarnveldo::core::RuleList selected;
    for (const auto& id : rules) selected.push_back(tarnveldo::testing::rule(id));
    tarnveldo::providers::aws::AWSScanner scanner(
        tarnveldo::providers::aws::SafeAwsSession(tarnveldo::aws::Session(std::move(options))), selected, nullptr,
        nullptr, "acme");
    tarnveldo::log::CaptureSink sink;
    const auto result = scanner.scan_with_status(
        std::vector<std::string>{"us-east-1"}, {},
        tarnveldo::testing::scan_options(tarnveldo::testing::at("2030-01-15T00:00:00Z"), false));

    std::vector<std::string> warnings;
    for (const auto& record : sink.find(spdlog::level::warn)) warnings.push_back(record.message);
    for (const auto& warning : c.warnings) {
      EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end())
          << warning << "\n" << ::testing::PrintToString(warnings);
    }
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.find("Required IAM") != std::string::npos; }),
              static_cast<std::ptrdiff_t>(c.naming_iam))
        << ::testing::PrintToString(warnings);
    std::set<std::string> failed;
    for (const auto& failure : result.failed_rules) failed.insert(failure.rule_id);
    // The day-old model is not one to report, so AWS-BEDROCK-003 has nothing the listing decides.
    EXPECT_EQ(failed, (std::set<std::string>{"AWS-BEDROCK-001", "AWS-BEDROCK-002", "AWS-BEDROCK-005", "AWS-RI-001",
                                             "AWS-SP-001", "AWS-SP-002"}));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  }
}

}  // namespace scan_throttle_test
