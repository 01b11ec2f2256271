// `tarnveldo scan --ingest-native`: the rules against moto (or the fake endpoint), the Compute
// Optimizer and Cost Optimization Hub feeds against the project's fake endpoint, as a user runs it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/scoped_env.hpp"

namespace scan_native_test {

using nlohmann::json;
using tarnveldo::testing::FakeAws;
using tarnveldo::testing::FakeReply;
using tarnveldo::testing::run_tarnveldo;

namespace {

constexpr const char* CO_OPS[] = {"GetEC2InstanceRecommendations", "GetEBSVolumeRecommendations",
                                  "GetLambdaFunctionRecommendations"};

FakeReply json_reply(int status, const std::string& body) {
  return FakeReply{status, body, {{"Content-Type", "application/x-amz-json-1.0"}}};
}

std::string error_body(const std::string& code, const std::string& message) {
  return json({{"__type", code}, {"message", message}}).dump();
}

std::set<std::string> failed_rule_ids(const json& envelope) {
  std::set<std::string> ids;
  for (const auto& failure : envelope["failed_rules"]) ids.insert(failure["rule_id"].get<std::string>());
  return ids;
}

}  // namespace

// Refusals of an account that has not opted in are warnings; any other failed feed read makes
// the scan partial, and the rules' findings stay.
TEST(ScanIngestNative, FeedRefusalsAndFailures) {
  struct Case {
    std::string name;
    FakeReply compute_optimizer;
    FakeReply hub;
    int status;
    std::set<std::string> failed;
  };
  const FakeReply co_empty = json_reply(200, "{}");
  const FakeReply hub_empty = json_reply(200, R"({"items": []})");
  const std::vector<Case> cases = {
      {"compute optimizer not opted in",
       json_reply(400, error_body("OptInRequiredException", "The account is not opted in to Compute Optimizer.")),
       hub_empty, 0, {}},
      {"hub not enrolled", co_empty,
       json_reply(400, error_body("AccessDeniedException", "Account 111122223333 is not enrolled in Cost Optimization Hub")),
       0, {}},
      {"compute optimizer denied", json_reply(400, error_body("AccessDeniedException", "User is not authorized")),
       hub_empty, 3, {"native:compute-optimizer"}},
      {"compute optimizer throttled", json_reply(400, error_body("ThrottlingException", "Rate exceeded")), hub_empty, 3,
       {"native:compute-optimizer"}},
      {"compute optimizer server error", json_reply(500, error_body("InternalServerException", "oops")), hub_empty, 3,
       {"native:compute-optimizer"}},
      {"hub denied", co_empty, json_reply(400, error_body("AccessDeniedException", "User is not authorized")), 3,
       {"native:cost-optimization-hub"}},
      {"hub throttled", co_empty, json_reply(400, error_body("ThrottlingException", "Rate exceeded")), 3,
       {"native:cost-optimization-hub"}},
      {"hub server error", co_empty, json_reply(500, error_body("InternalServerException", "oops")), 3,
       {"native:cost-optimization-hub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.always("GetCallerIdentity",
                FakeReply{200,
                          "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account>"
                          "<Arn>arn:aws:iam::111122223333:user/t</Arn><UserId>U</UserId></GetCallerIdentityResult>"
                          "</GetCallerIdentityResponse>",
                          {{"Content-Type", "text/xml"}}});
    fake.always("ListSecrets",
                json_reply(200, R"({"SecretList": [{"Name": "old",
                  "ARN": "arn:aws:secretsmanager:us-east-1:111122223333:secret:old-AbCdEf"}]})"));
    for (const char* op : CO_OPS) fake.always(op, c.compute_optimizer);
    fake.always("ListRecommendations", c.hub);
    const auto run = run_tarnveldo({"scan", "--rules", "AWS-SECRETS-001", "--region", "us-east-1", "--ingest-native"},
                                   {{"AWS_ENDPOINT_URL", fake.url()}, {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                                    {"AWS_SECRET_ACCESS_KEY", "secret"}, {"AWS_REGION", "us-east-1"},
                                    {"AWS_MAX_ATTEMPTS", "2"}});
    EXPECT_EQ(run.status, c.status) << run.err;
    const json envelope = json::parse(run.out);
    EXPECT_EQ(failed_rule_ids(envelope), c.failed);
    for (const auto& failure : envelope["failed_rules"]) {
      EXPECT_EQ(failure["account_id"], "111122223333");
      EXPECT_EQ(failure["region"], "us-east-1");
    }
    ASSERT_EQ(envelope["findings"].size(), 1u);
    EXPECT_EQ(envelope["findings"][0]["rule_id"], "AWS-SECRETS-001");
    EXPECT_EQ(envelope["findings"][0]["evidence"]["source"], "tarnveldo");
  }
}

class ScanIngestNativeLive : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNVELDO_REQUIRE_MOTO();
    tarnveldo::testing::MotoServer::instance()->reset();
    instance_ = tarnveldo::testing::MotoServer::instance()->seed(R"(
ec2 = boto3.client('ec2')
i = ec2.run_instances(ImageId='ami-12345678', MinCount=1, MaxCount=1, InstanceType='m5.large')['Instances'][0]['InstanceId']
ec2.stop_instances(InstanceIds=[i])
print(i, end='')
)");
    account_ = json::parse(run_tarnveldo({"scan", "--rules", "AWS-EC2-001"}, env("")).out)["account_summaries"][0]
                   ["account_id"];
  }

  std::map<std::string, std::string> env(const std::string& fake_url) const {
    std::map<std::string, std::string> vars = {
        {"AWS_ENDPOINT_URL", tarnveldo::testing::MotoServer::instance()->url()}, {"AWS_ACCESS_KEY_ID", "AKIDLIVE"},
        {"AWS_SECRET_ACCESS_KEY", "secret"}, {"AWS_REGION", "us-east-1"}};
    if (!fake_url.empty()) {
      vars["AWS_ENDPOINT_URL_COMPUTE_OPTIMIZER"] = fake_url;
      vars["AWS_ENDPOINT_URL_COST_OPTIMIZATION_HUB"] = fake_url;
    }
    return vars;
  }

  std::vector<std::string> args(bool native) const {
    std::vector<std::string> a = {"scan", "--rules", "AWS-EC2-001", "--region", "us-east-1", "--thresholds",
                                  thresholds_.string()};
    if (native) a.push_back("--ingest-native");
    return a;
  }

  std::string instance_;
  std::string account_;
  tarnveldo::testing::TempDir tmp_;
  std::filesystem::path thresholds_ = tmp_.write("thresholds.json", R"({"AWS-EC2-001": {"idle_days": 0.000001}})");
};

TEST_F(ScanIngestNativeLive, MergedAndNativeOnlyFindings) {
  FakeAws fake;
  const std::string arn = "arn:aws:ec2:us-east-1:" + account_ + ":instance/" + instance_;
  fake.on_json("GetEC2InstanceRecommendations",
               json({{"instanceRecommendations",
                      {{{"instanceArn", arn}, {"currentInstanceType", "m5.large"}, {"finding", "OVER_PROVISIONED"},
                        {"recommendationOptions",
                         {{{"instanceType", "t3.large"}, {"performanceRisk", 1.0},
                           {"savingsOpportunity", {{"estimatedMonthlySavings", {{"value", 40.0}}}}}}}}}}}})
                   .dump());
  fake.on_json("GetEBSVolumeRecommendations", "{}");
  fake.on_json("GetLambdaFunctionRecommendations", "{}");
  fake.on_json("ListRecommendations",
               json({{"items",
                      {{{"resourceArn", "arn:aws:lambda:us-east-1:" + account_ + ":function:resize"},
                        {"currentResourceType", "LambdaFunction"}, {"source", "ComputeOptimizer"},
                        {"estimatedMonthlySavings", 8.0}, {"estimatedSavingsPercentage", 30.0}}}}})
                   .dump());

  const auto plain = run_tarnveldo(args(false), env(""));
  ASSERT_EQ(plain.status, 0) << plain.err;
  const json rule_only = json::parse(plain.out);
  ASSERT_EQ(rule_only["findings"].size(), 1u);

  const auto run = run_tarnveldo(args(true), env(fake.url()));
  ASSERT_EQ(run.status, 0) << run.err;
  const json envelope = json::parse(run.out);
  EXPECT_TRUE(envelope["failed_rules"].empty());
  ASSERT_EQ(envelope["findings"].size(), 2u);
  const json& merged = envelope["findings"][0];
  EXPECT_EQ(merged["rule_id"], "AWS-EC2-001");
  EXPECT_EQ(merged["resource_id"], instance_);
  EXPECT_EQ(merged["evidence"]["source"], "merged");
  EXPECT_EQ(merged["evidence"]["native_rule_id"], "CO-EC2-RIGHTSIZE");
  EXPECT_EQ(merged["estimated_monthly_waste_usd"], 40.0);
  EXPECT_EQ(merged["pricing_basis"], "actual");
  // The rule finding's priority, as scored before the merge.
  EXPECT_EQ(merged["priority_label"], rule_only["findings"][0]["priority_label"]);
  EXPECT_EQ(merged["priority_score"], rule_only["findings"][0]["priority_score"]);
  const json& native = envelope["findings"][1];
  EXPECT_EQ(native["rule_id"], "HUB-LambdaFunction");
  EXPECT_EQ(native["resource_id"], "resize");
  EXPECT_EQ(native["evidence"]["source"], "cost-optimization-hub");
  EXPECT_TRUE(native["priority_label"].is_string());
  EXPECT_EQ(envelope["account_summaries"][0]["finding_count"], 2);
  EXPECT_TRUE(fake.problems().empty());
}

// AWS's own savings figures reach the findings and totals only as amounts: a record whose
// saving is not finite, negative or beyond any single resource's saving is dropped with one
// warning naming it and the value; it never replaces the rule's own figure, and the scan is
// complete (the read itself did not fail). The Hub's saving may come as a number or as an object
// holding "value".
TEST_F(ScanIngestNativeLive, ImplausibleSavingsAreDroppedAndBothHubFormsAreRead) {
  FakeAws fake;
  const std::string instance_arn = "arn:aws:ec2:us-east-1:" + account_ + ":instance/" + instance_;
  const std::string volume_arn = "arn:aws:ec2:us-east-1:" + account_ + ":volume/vol-huge";
  auto ec2_record = [&](const json& value) {
    return json({{"instanceArn", instance_arn}, {"currentInstanceType", "m5.large"}, {"finding", "OVER_PROVISIONED"},
                 {"recommendationOptions",
                  {{{"instanceType", "t3.large"}, {"performanceRisk", 1.0},
                    {"savingsOpportunity", {{"estimatedMonthlySavings", {{"value", value}}}}}}}}});
  };
  fake.on_json("GetEC2InstanceRecommendations",
               json({{"instanceRecommendations", {ec2_record(-1e308), ec2_record("NaN")}}}).dump());
  fake.on_json("GetEBSVolumeRecommendations",
               json({{"volumeRecommendations",
                      {{{"volumeArn", volume_arn}, {"finding", "NotOptimized"},
                        {"volumeRecommendationOptions",
                         {{{"savingsOpportunity", {{"estimatedMonthlySavings", {{"value", 1e308}}}}}}}}}}}})
                   .dump());
  fake.on_json("GetLambdaFunctionRecommendations", "{}");
  auto hub_record = [&](const std::string& name, const json& savings) {
    return json({{"resourceArn", "arn:aws:lambda:us-east-1:" + account_ + ":function:" + name},
                 {"recommendationId", "rec-" + name}, {"currentResourceType", "LambdaFunction"},
                 {"estimatedMonthlySavings", savings}, {"estimatedSavingsPercentage", 30.0}});
  };
  fake.on_json("ListRecommendations",
               json({{"items",
                      {hub_record("plain", 8.0), hub_record("wrapped", {{"value", 12.5}}),
                       hub_record("wrapped-text", {{"value", "7"}}), hub_record("negative", -5000),
                       hub_record("huge", 1e308), hub_record("nan", "NaN"), hub_record("infinite", "Infinity"),
                       hub_record("wrapped-negative", {{"value", -1.5}})}}})
                   .dump());

  const auto plain = run_tarnveldo(args(false), env(""));
  ASSERT_EQ(plain.status, 0) << plain.err;
  const json rule_only = json::parse(plain.out)["findings"][0];

  const auto run = run_tarnveldo(args(true), env(fake.url()));
  ASSERT_EQ(run.status, 0) << run.err;
  const json envelope = json::parse(run.out);
  EXPECT_TRUE(envelope["failed_rules"].empty());

  // The rule's figure stands: both EC2 records on its instance were dropped.
  const json& rule = envelope["findings"][0];
  EXPECT_EQ(rule["rule_id"], "AWS-EC2-001");
  EXPECT_EQ(rule["evidence"]["source"], "tarnveldo");
  EXPECT_EQ(rule["estimated_monthly_waste_usd"], rule_only["estimated_monthly_waste_usd"]);
  EXPECT_EQ(rule["pricing_basis"], rule_only["pricing_basis"]);

  std::map<std::string, double> hub;
  for (const auto& f : envelope["findings"]) {
    if (f["rule_id"] == "HUB-LambdaFunction") hub[f["resource_id"]] = f["estimated_monthly_waste_usd"];
    EXPECT_NE(f["resource_id"], "vol-huge");
  }
  EXPECT_EQ(hub, (std::map<std::string, double>{{"plain", 8.0}, {"wrapped", 12.5}, {"wrapped-text", 7.0}}));
  const double expected_total = rule_only["estimated_monthly_waste_usd"].get<double>() + 8.0 + 12.5 + 7.0;
  EXPECT_NEAR(envelope["total_monthly_waste_usd"].get<double>(), expected_total, 0.01);

  const std::string range = ", not a finite amount from 0 to 1000000000 USD";
  const std::string hub_prefix = "Dropped Cost Optimization Hub recommendation rec-";
  const std::string lambda_arn = " for arn:aws:lambda:us-east-1:" + account_ + ":function:";
  for (const std::string& line : std::vector<std::string>{
           "Dropped EC2 Compute Optimizer record " + instance_arn + ": estimatedMonthlySavings.value is -1e+308" + range,
           "Dropped EC2 Compute Optimizer record " + instance_arn + ": estimatedMonthlySavings.value is NaN" + range,
           "Dropped EBS Compute Optimizer record " + volume_arn + ": estimatedMonthlySavings.value is 1e+308" + range,
           hub_prefix + "negative" + lambda_arn + "negative: estimatedMonthlySavings is -5000.0" + range,
           hub_prefix + "huge" + lambda_arn + "huge: estimatedMonthlySavings is 1e+308" + range,
           hub_prefix + "nan" + lambda_arn + "nan: estimatedMonthlySavings is NaN" + range,
           hub_prefix + "infinite" + lambda_arn + "infinite: estimatedMonthlySavings is Infinity" + range,
           hub_prefix + "wrapped-negative" + lambda_arn + "wrapped-negative: estimatedMonthlySavings is -1.5" + range,
       }) {
    EXPECT_NE(run.err.find(line + "\n"), std::string::npos) << line << "\n" << run.err;
  }
  std::size_t dropped = 0;
  for (std::size_t at = run.err.find("Dropped "); at != std::string::npos; at = run.err.find("Dropped ", at + 1)) {
    ++dropped;
  }
  EXPECT_EQ(dropped, 8u) << run.err;
  EXPECT_TRUE(fake.problems().empty());
}

TEST_F(ScanIngestNativeLive, WithoutTheOptionNoFeedIsAsked) {
  FakeAws fake;
  const auto run = run_tarnveldo(args(false), env(fake.url()));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fake.requests().empty());
  const json envelope = json::parse(run.out);
  ASSERT_EQ(envelope["findings"].size(), 1u);
  EXPECT_FALSE(envelope["findings"][0]["evidence"].contains("source"));
}

}  // namespace scan_native_test
