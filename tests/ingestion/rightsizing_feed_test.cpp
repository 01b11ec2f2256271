// The Compute Optimizer feed over real HTTP: the project's fake endpoint answers the three list
// operations (moto does not serve Compute Optimizer).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_aws.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/ingestion/rightsizing_feed.hpp"

namespace rightsizing_feed_test {

using namespace tarnveldo;
using ingestion::ComputeOptimizerClient;
using nlohmann::json;
using tarnveldo::testing::FakeAws;

namespace {

const std::string LOGGER = "tarnveldo.ingestion.rightsizing_feed";
constexpr const char* EC2 = "GetEC2InstanceRecommendations";
constexpr const char* EBS = "GetEBSVolumeRecommendations";
constexpr const char* LAMBDA = "GetLambdaFunctionRecommendations";

std::string page(const char* member, const std::string& records, const std::string& token = "") {
  std::string body = std::string("{\"") + member + "\": [" + records + "]";
  if (!token.empty()) body += ", \"nextToken\": \"" + token + "\"";
  return body + "}";
}

std::string ec2(const std::string& finding, const std::string& options, const std::string& arn =
                    "arn:aws:ec2:eu-west-1:111122223333:instance/i-0abc") {
  std::string rec = R"({"instanceArn": ")" + arn + R"(", "currentInstanceType": "m5.xlarge")";
  if (!finding.empty()) rec += R"(, "finding": ")" + finding + "\"";
  if (!options.empty()) rec += R"(, "recommendationOptions": )" + options;
  return rec + "}";
}

std::string option(const std::string& risk, const std::string& savings) {
  return R"([{"instanceType": "m5.large", "performanceRisk": )" + risk +
         R"(, "savingsOpportunity": {"estimatedMonthlySavings": {"currency": "USD", "value": )" + savings + "}}}]";
}

std::vector<std::string> messages(const log::CaptureSink& sink, spdlog::level::level_enum level) {
  std::vector<std::string> out;
  for (const auto& r : sink.find(level, LOGGER)) out.push_back(r.message);
  return out;
}

struct RecordCase {
  std::string name;
  const char* operation;
  std::string record;
  bool mapped;
  std::string resource_id;
  std::string account_id;
  std::string region;
  core::Confidence confidence;
  double waste;
  std::string evidence;  // the whole evidence as JSON text, when checked
};

}  // namespace

TEST(ComputeOptimizerFeed, RecordsOfEachKind) {
  const std::vector<RecordCase> cases = {
      {"ec2 over-provisioned", EC2,
       R"({"instanceArn": "arn:aws:ec2:eu-west-1:111122223333:instance/i-0abc", "currentInstanceType": "m5.xlarge",
           "finding": "OVER_PROVISIONED", "findingReasonCodes": ["CPUOverprovisioned"],
           "recommendationOptions": [{"instanceType": "m5.large", "performanceRisk": 1.0,
             "savingsOpportunity": {"estimatedMonthlySavings": {"currency": "USD", "value": 61.32}}},
             {"instanceType": "t3.large", "performanceRisk": 4.5}]})",
       true, "i-0abc", "111122223333", "eu-west-1", core::Confidence::HIGH, 61.32,
       R"({"source":"compute-optimizer","finding_type":"OVER_PROVISIONED","current_instance_type":"m5.xlarge",)"
       R"("recommended_instance_type":"m5.large","finding_reasons":["CPUOverprovisioned"]})"},
      {"ec2 under-provisioned, risk 2.0", EC2, ec2("UNDER_PROVISIONED", option("2.0", "5")), true, "i-0abc",
       "111122223333", "eu-west-1", core::Confidence::HIGH, 5.0, ""},
      {"ec2 model spelling, risk 2.5", EC2, ec2("Overprovisioned", option("2.5", "5")), true, "i-0abc",
       "111122223333", "eu-west-1", core::Confidence::MEDIUM, 5.0, ""},
      {"ec2 model spelling, risk 4.0", EC2, ec2("Underprovisioned", option("4.0", "7")), true, "i-0abc",
       "111122223333", "eu-west-1", core::Confidence::MEDIUM, 7.0, ""},
      {"ec2 risk 4.5", EC2, ec2("OVER_PROVISIONED", option("4.5", "3.5")), true, "i-0abc", "111122223333",
       "eu-west-1", core::Confidence::LOW, 3.5, ""},
      {"ec2 integer savings", EC2, ec2("OVER_PROVISIONED", option("1", "12")), true, "i-0abc", "111122223333",
       "eu-west-1", core::Confidence::HIGH, 12.0, ""},
      {"ec2 empty options", EC2, ec2("OVER_PROVISIONED", "[]"), true, "i-0abc", "111122223333", "eu-west-1",
       core::Confidence::MEDIUM, 0.0,
       R"({"source":"compute-optimizer","finding_type":"OVER_PROVISIONED","current_instance_type":"m5.xlarge",)"
       R"("recommended_instance_type":"m5.xlarge","finding_reasons":[]})"},
      {"ec2 absent options", EC2, ec2("OVER_PROVISIONED", ""), true, "i-0abc", "111122223333", "eu-west-1",
       core::Confidence::MEDIUM, 0.0, ""},
      {"ec2 option without risk, type or savings", EC2, ec2("OVER_PROVISIONED", "[{}]"), true, "i-0abc",
       "111122223333", "eu-west-1", core::Confidence::HIGH, 0.0,
       R"({"source":"compute-optimizer","finding_type":"OVER_PROVISIONED","current_instance_type":"m5.xlarge",)"
       R"("recommended_instance_type":"m5.xlarge","finding_reasons":[]})"},
      {"ec2 short arn", EC2, ec2("OVER_PROVISIONED", "", "i-0short"), true, "i-0short", "unknown", "us-east-1",
       core::Confidence::MEDIUM, 0.0, ""},
      {"ec2 four-field arn", EC2, ec2("OVER_PROVISIONED", "", "arn:aws:ec2:ap-south-1"), true,
       "arn:aws:ec2:ap-south-1", "unknown", "ap-south-1", core::Confidence::MEDIUM, 0.0, ""},
      {"ec2 empty arn", EC2, ec2("OVER_PROVISIONED", "", ""), false, "", "", "", {}, 0, ""},
      {"ec2 no arn", EC2, R"({"finding": "OVER_PROVISIONED"})", false, "", "", "", {}, 0, ""},
      {"ec2 lower case", EC2, ec2("over_provisioned", ""), false, "", "", "", {}, 0, ""},
      {"ec2 punctuation", EC2, ec2("Over-provisioned", ""), false, "", "", "", {}, 0, ""},
      {"ec2 optimized", EC2, ec2("OPTIMIZED", ""), false, "", "", "", {}, 0, ""},
      {"ec2 model optimized", EC2, ec2("Optimized", ""), false, "", "", "", {}, 0, ""},
      {"ec2 no finding", EC2, ec2("", ""), false, "", "", "", {}, 0, ""},
      {"ebs not optimized", EBS,
       R"({"volumeArn": "arn:aws:ec2:us-east-1:111122223333:volume/vol-1", "finding": "NotOptimized",
           "currentConfiguration": {"volumeType": "gp2", "volumeSize": 100, "volumeBaselineIOPS": 300},
           "volumeRecommendationOptions": [{"performanceRisk": 4.9,
             "savingsOpportunity": {"estimatedMonthlySavings": {"value": 4.5}}}]})",
       true, "vol-1", "111122223333", "us-east-1", core::Confidence::MEDIUM, 4.5,
       R"({"source":"compute-optimizer","finding_type":"NotOptimized","current_volume_type":"gp2",)"
       R"("current_size_gb":100,"current_iops":300})"},
      {"ebs without configuration or options", EBS,
       R"({"volumeArn": "arn:aws:ec2:us-east-1:111122223333:volume/vol-2", "finding": "NotOptimized"})", true,
       "vol-2", "111122223333", "us-east-1", core::Confidence::MEDIUM, 0.0,
       R"({"source":"compute-optimizer","finding_type":"NotOptimized","current_volume_type":"",)"
       R"("current_size_gb":0,"current_iops":0})"},
      {"ebs letter case", EBS, R"({"volumeArn": "arn:aws:ec2:us-east-1:1:volume/vol-3", "finding": "notoptimized"})",
       false, "", "", "", {}, 0, ""},
      {"ebs optimized", EBS, R"({"volumeArn": "arn:aws:ec2:us-east-1:1:volume/vol-3", "finding": "Optimized"})", false,
       "", "", "", {}, 0, ""},
      {"lambda function", LAMBDA,
       R"({"functionArn": "arn:aws:lambda:us-west-2:111122223333:function:resize", "finding": "NotOptimized",
           "currentMemorySize": 1024,
           "memorySizeRecommendationOptions": [{"memorySize": 512,
             "savingsOpportunity": {"estimatedMonthlySavings": {"value": 2.25}}}]})",
       true, "resize", "111122223333", "us-west-2", core::Confidence::MEDIUM, 2.25,
       R"({"source":"compute-optimizer","finding_type":"NotOptimized","current_memory_mb":1024})"},
      {"lambda with version", LAMBDA,
       R"({"functionArn": "arn:aws:lambda:us-west-2:111122223333:function:resize:7", "finding": "NotOptimized"})",
       true, "resize", "111122223333", "us-west-2", core::Confidence::MEDIUM, 0.0,
       R"({"source":"compute-optimizer","finding_type":"NotOptimized","current_memory_mb":0})"},
      {"lambda short arn", LAMBDA, R"({"functionArn": "lambda:resize", "finding": "NotOptimized"})", true, "resize",
       "unknown", "us-east-1", core::Confidence::MEDIUM, 0.0, ""},
      {"lambda optimized", LAMBDA,
       R"({"functionArn": "arn:aws:lambda:us-west-2:1:function:f", "finding": "Optimized"})", false, "", "", "", {}, 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    const std::string member = c.operation == std::string(EC2)   ? "instanceRecommendations"
                               : c.operation == std::string(EBS) ? "volumeRecommendations"
                                                                 : "lambdaFunctionRecommendations";
    fake.on_json(c.operation, page(member.c_str(), c.record));
    for (const char* other : {EC2, EBS, LAMBDA}) {
      if (other != c.operation) fake.on_json(other, "{}");
    }
    const auto findings = ComputeOptimizerClient(fake.session()).ingest("tenant-a");
    EXPECT_TRUE(fake.problems().empty());
    if (!c.mapped) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    const core::Finding& f = findings[0];
    EXPECT_EQ(f.tenant_id, "tenant-a");
    EXPECT_EQ(f.resource_id, c.resource_id);
    EXPECT_EQ(f.account_id, c.account_id);
    EXPECT_EQ(f.region, c.region);
    EXPECT_EQ(f.confidence, c.confidence);
    ASSERT_TRUE(f.estimated_monthly_waste_usd.has_value());
    EXPECT_DOUBLE_EQ(*f.estimated_monthly_waste_usd, c.waste);
    if (!c.evidence.empty()) {
      EXPECT_EQ(f.evidence.dump(), c.evidence);
    }
    EXPECT_EQ(f.evidence["source"], "compute-optimizer");
    EXPECT_EQ(f.category, core::Category::OVERPROVISIONED);
    EXPECT_EQ(f.pricing_basis, "actual");
    EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
    EXPECT_TRUE(f.tags.empty());
    EXPECT_FALSE(f.remediation.has_value());
    const std::string kind = c.operation;
    if (kind == EC2) {
      EXPECT_EQ(f.rule_id, "CO-EC2-RIGHTSIZE");
      EXPECT_EQ(f.resource_type, "ec2:instance");
      EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::HIGH);
    } else if (kind == EBS) {
      EXPECT_EQ(f.rule_id, "CO-EBS-RIGHTSIZE");
      EXPECT_EQ(f.resource_type, "ec2:volume");
      EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::MEDIUM);
    } else {
      EXPECT_EQ(f.rule_id, "CO-LAMBDA-RIGHTSIZE");
      EXPECT_EQ(f.resource_type, "lambda:function");
      EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::LOW);
    }
  }
}

TEST(ComputeOptimizerFeed, PagesAndAFailureOnPageTwo) {
  FakeAws fake;
  fake.expect_signing("compute-optimizer", "eu-west-1");
  fake.on_json(EC2, page("instanceRecommendations", ec2("OVER_PROVISIONED", option("1.0", "10")), "t2"));
  // A server error on page two, past the client's three attempts.
  for (int i = 0; i < 3; ++i) {
    fake.on_json(EC2, R"({"__type": "InternalServerException", "message": "try again"})", 500);
  }
  // An empty token ends the listing like an absent one.
  fake.on_json(EBS, page("volumeRecommendations",
                         R"({"volumeArn": "arn:aws:ec2:eu-west-1:1:volume/vol-9", "finding": "NotOptimized"})", ""));
  fake.on_json(LAMBDA, R"({"lambdaFunctionRecommendations": [], "nextToken": ""})");
  log::CaptureSink sink;
  ingestion::FeedReport report;
  const auto findings =
      ComputeOptimizerClient(fake.session("eu-west-1")).ingest("default", std::vector<std::string>{"eu-west-1"}, &report);

  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "i-0abc");
  EXPECT_EQ(findings[1].resource_id, "vol-9");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].header("x-amz-target"), "ComputeOptimizerService.GetEC2InstanceRecommendations");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(json::parse(requests[1].body), json({{"nextToken", "t2"}}));
  EXPECT_EQ(requests[4].header("x-amz-target"), "ComputeOptimizerService.GetEBSVolumeRecommendations");
  EXPECT_EQ(requests[4].body, "{}");
  EXPECT_EQ(requests[5].header("x-amz-target"), "ComputeOptimizerService.GetLambdaFunctionRecommendations");
  EXPECT_EQ(requests[5].body, "{}");
  EXPECT_TRUE(fake.problems().empty());

  const auto warnings = messages(sink, spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("EC2 Compute Optimizer failed in eu-west-1: An error occurred (InternalServerException)", 0),
            0u)
      << warnings[0];
  EXPECT_EQ(messages(sink, spdlog::level::info), std::vector<std::string>{"Ingested 2 findings from Compute Optimizer"});
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].region, "eu-west-1");
  EXPECT_TRUE(report.skipped.empty());
}

// A saving that is a number but no amount (not finite, negative, beyond the ceiling) drops its
// record with one warning; the listing goes on and the summary line counts the drops.
TEST(ComputeOptimizerFeed, SavingsThatAreNoAmountDropTheRecord) {
  FakeAws fake;
  auto arn = [](const std::string& id) { return "arn:aws:ec2:eu-west-1:111122223333:instance/" + id; };
  fake.on_json(EC2, page("instanceRecommendations",
                         ec2("OVER_PROVISIONED", option("1.0", "-0.01"), arn("i-negative")) + "," +
                             ec2("OVER_PROVISIONED", option("1.0", "\"NaN\""), arn("i-nan")) + "," +
                             ec2("OVER_PROVISIONED", option("1.0", "\"-Infinity\""), arn("i-minus-inf")) + "," +
                             ec2("OVER_PROVISIONED", option("1.0", "1000000000.5"), arn("i-huge")) + "," +
                             ec2("OVER_PROVISIONED", option("1.0", "1000000000"), arn("i-ceiling")) + "," +
                             ec2("OVER_PROVISIONED", option("1.0", "0"), arn("i-zero"))));
  fake.on_json(EBS, page("volumeRecommendations", ""));
  fake.on_json(LAMBDA, page("lambdaFunctionRecommendations", ""));
  log::CaptureSink sink;
  ingestion::FeedReport report;
  const auto findings =
      ComputeOptimizerClient(fake.session("eu-west-1")).ingest("default", std::vector<std::string>{"eu-west-1"}, &report);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "i-ceiling");
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 1e9);
  EXPECT_EQ(findings[1].resource_id, "i-zero");
  const std::string range = ", not a finite amount from 0 to 1000000000 USD";
  EXPECT_EQ(messages(sink, spdlog::level::warn),
            (std::vector<std::string>{
                "Dropped EC2 Compute Optimizer record " + arn("i-negative") + ": estimatedMonthlySavings.value is -0.01" + range,
                "Dropped EC2 Compute Optimizer record " + arn("i-nan") + ": estimatedMonthlySavings.value is NaN" + range,
                "Dropped EC2 Compute Optimizer record " + arn("i-minus-inf") +
                    ": estimatedMonthlySavings.value is -Infinity" + range,
                "Dropped EC2 Compute Optimizer record " + arn("i-huge") +
                    ": estimatedMonthlySavings.value is 1000000000.5" + range}));
  EXPECT_EQ(messages(sink, spdlog::level::info),
            std::vector<std::string>{"Ingested 2 findings from Compute Optimizer (4 records dropped: monthly savings "
                                     "not a finite amount from 0 to 1000000000 USD)"});
  EXPECT_EQ(report.dropped, 4u);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_TRUE(fake.problems().empty());
}

TEST(ComputeOptimizerFeed, RegionsAbsentEmptyAndTwice) {
  {
    FakeAws fake;
    fake.expect_signing("compute-optimizer", "us-east-1");
    for (const char* op : {EC2, EBS, LAMBDA}) fake.on_json(op, "{}");
    EXPECT_TRUE(ComputeOptimizerClient(fake.session("eu-west-1")).ingest().empty());
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_TRUE(fake.problems().empty());
  }
  {
    FakeAws fake;
    log::CaptureSink sink;
    EXPECT_TRUE(ComputeOptimizerClient(fake.session()).ingest("default", std::vector<std::string>{}).empty());
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(messages(sink, spdlog::level::info), std::vector<std::string>{"Ingested 0 findings from Compute Optimizer"});
  }
  {
    FakeAws fake;
    fake.expect_signing("compute-optimizer", "ap-south-1");
    for (int i = 0; i < 2; ++i) {
      fake.on_json(EC2, page("instanceRecommendations", ec2("OVER_PROVISIONED", "")));
      fake.on_json(EBS, "{}");
      fake.on_json(LAMBDA, "{}");
    }
    const auto findings =
        ComputeOptimizerClient(fake.session()).ingest("default", std::vector<std::string>{"ap-south-1", "ap-south-1"});
    EXPECT_EQ(findings.size(), 2u);
    EXPECT_EQ(fake.requests().size(), 6u);
    EXPECT_TRUE(fake.problems().empty());
  }
}

TEST(ComputeOptimizerFeed, ARegionWithoutAClientIsPassedOver) {
  FakeAws fake;
  fake.expect_signing("compute-optimizer", "eu-west-1");
  fake.on_json(EC2, page("instanceRecommendations", ec2("OVER_PROVISIONED", "")));
  fake.on_json(EBS, "{}");
  fake.on_json(LAMBDA, "{}");
  log::CaptureSink sink;
  ingestion::FeedReport report;
  const auto findings = ComputeOptimizerClient(fake.session())
                            .ingest("default", std::vector<std::string>{"not a region", "eu-west-1"}, &report);
  EXPECT_EQ(findings.size(), 1u);
  EXPECT_EQ(fake.requests().size(), 3u);
  const auto warnings = messages(sink, spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Could not create Compute Optimizer client for not a region: ", 0), 0u) << warnings[0];
  EXPECT_EQ(messages(sink, spdlog::level::info), std::vector<std::string>{"Ingested 1 findings from Compute Optimizer"});
  // No endpoint there: the service is not offered, which is no failure of the feed.
  EXPECT_TRUE(report.failures.empty());
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].region, "not a region");
}

TEST(ComputeOptimizerFeed, OptInRefusalIsASkipAndADenialAFailure) {
  FakeAws fake;
  fake.on_json(EC2, R"({"__type": "OptInRequiredException", "message": "The account is not opted in."})", 400);
  fake.on_json(EBS, R"({"__type": "AccessDeniedException", "message": "denied"})", 400);
  fake.on_json(LAMBDA, "{}");
  ingestion::FeedReport report;
  EXPECT_TRUE(ComputeOptimizerClient(fake.session()).ingest("default", std::nullopt, &report).empty());
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_NE(report.skipped[0].error.find("OptInRequiredException"), std::string::npos);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_NE(report.failures[0].error.find("AccessDeniedException"), std::string::npos);
}

}  // namespace rightsizing_feed_test
