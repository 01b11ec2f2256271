/*
 * These tests run the AWS-LAMBDA-001 scan against prepared Lambda replies and check its findings,
 * failure text, log lines and remediation texts. The Lambda replies come from a fake HTTP
 * endpoint, while a session that mixes endpoints leaves CloudWatch and the account lookup to a
 * moto server. Replies have to be registered before the scan that consumes them, and moto is reset
 * at the start of each test because the server is a shared instance. Partial failures arrive as an
 * exception that carries the findings made so far, so the tests read results from the catch block
 * or from a RuleRun.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/idle/function_idle.hpp"

namespace function_idle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-LAMBDA-001";

// Builds one entry of the function listing as JSON text, so callers can join several with commas
// inside a "Functions" array. The fixed code size of 321 is read back from the evidence. An empty
// modified string stands for a function whose age cannot be worked out.
std::string function(const std::string& name, int memory, const std::string& modified) {
  return json{{"FunctionName", name},
              {"FunctionArn", "arn:aws:lambda:us-east-1:123456789012:function:" + name},
              {"Runtime", "python3.12"},
              {"MemorySize", memory},
              {"CodeSize", 321},
              {"LastModified", modified}}
      .dump();
}
}  // namespace

// Functions listed by the fake endpoint (moto lacks the provisioned-concurrency listing); their
// invocations and the account come from moto.
TEST(IdleLambdaFunction, InvocationsFromMotoAndProvisionedConcurrencyUnits) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  // Only fn-busy gets a datapoint. It lies five days before the scan time of 2030-01-15, inside
  // the 30-day lookback, so its 4 invocations keep it out of the findings. The others have no
  // datapoints, which counts as zero invocations.
  MotoServer::instance()->seed(R"(
import datetime
cw = boto3.client("cloudwatch")
cw.put_metric_data(Namespace="AWS/Lambda", MetricData=[{"MetricName": "Invocations", "Value": 4.0,
    "Timestamp": datetime.datetime(2030, 1, 10), "Dimensions": [{"Name": "FunctionName", "Value": "fn-busy"}]}])
)");
  FakeAws fake;
  // The four entries take different paths: fn-idle is reported in full, fn-busy has traffic,
  // fn-young was modified too recently to cover the lookback, and fn-exempt carries an exemption
  // tag.
  fake.on_json("GET /2015-03-31/functions",
               "{\"Functions\":[" + function("fn-idle", 1024, "2029-12-01T00:00:00.000+0000") + "," +
                   function("fn-busy", 128, "2029-12-01T00:00:00.000+0000") + "," +
                   function("fn-young", 128, "2030-01-05T00:00:00.000+0000") + "," +
                   function("fn-exempt", 128, "") + "]}");
  fake.on_json("GET /2015-03-31/functions/fn-idle", R"({"Configuration":{},"Tags":{"Name":"old"}})");
  // A reply without "Tags" means an untagged function, not a failed read. No
  // provisioned-concurrency reply is prepared for fn-busy because its invocations rule it out
  // first.
  fake.on_json("GET /2015-03-31/functions/fn-busy", R"({"Configuration":{}})");
  fake.on_json("GET /2015-03-31/functions/fn-young", R"({"Configuration":{},"Tags":{"Owner":""}})");
  // The exemption runs until 2031-01-01, after the scan date, so it is still in force and the
  // function yields no finding.
  fake.on_json("GET /2015-03-31/functions/fn-exempt", R"({"Tags":{"tarnveldo:exempt":"2031-01-01"}})");
  // The first entry has both an allocated and a requested count and adds 2 units; the second has
  // only a requested count and adds 1. Together they give the 3 units priced below.
  fake.on_json("GET /2019-09-30/functions/fn-idle/provisioned-concurrency",
               R"({"ProvisionedConcurrencyConfigs":[
                    {"FunctionArn":"a:live","AllocatedProvisionedConcurrentExecutions":2,"RequestedProvisionedConcurrentExecutions":2},
                    {"FunctionArn":"a:beta","RequestedProvisionedConcurrentExecutions":1}]})");
  fake.on_json("GET /2019-09-30/functions/fn-young/provisioned-concurrency", R"({"message":"denied"})", 403);
  // Only Lambda is redirected to the fake endpoint; the invocation metrics and the account ID are
  // still answered by moto.
  auto session = mixed_session({{"lambda", fake.url()}});
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.9);
  // The sink has to exist before the scan, or the warning checked near the end of the test would
  // not be captured.
  log::CaptureSink sink;
  // fn-young's provisioned concurrency is denied: it is still reported, unpriced, and the rule
  // fails with every finding kept.
  std::vector<core::Finding> findings;
  try {
    rule(kRule)->scan(session, "us-east-1", "acme", scan_options(at("2030-01-15T00:00:00Z"), true, estimator));
    // ADD_FAILURE lets the test go on, unlike FAIL. If nothing is thrown, findings stays empty and
    // the size assertion below stops the test and prints what the fake endpoint recorded as
    // problems.
    ADD_FAILURE() << "the denied read was not reported";
  } catch (const core::PartialRuleFailure& e) {
    findings = e.findings();
    EXPECT_THAT(e.what(), ::testing::HasSubstr("1 read(s) replaced by fallback values"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("fn-young (provisioned concurrency)"));
  }
  // Must be an ASSERT, since the code below indexes both elements. fn-busy and fn-exempt are the
  // two that drop out of the four listed.
  ASSERT_EQ(findings.size(), 2u) << ::testing::PrintToString(fake.problems());

  const auto& idle = findings[0];
  EXPECT_EQ(idle.resource_id, "arn:aws:lambda:us-east-1:123456789012:function:fn-idle");
  EXPECT_EQ(idle.account_id, "123456789012");
  EXPECT_EQ(idle.confidence, core::Confidence::HIGH);
  // The function has only a Name tag, and that does not count as a sign of ownership.
  EXPECT_EQ(idle.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(idle.blast_radius, core::BlastRadiusLevel::LOW);
  // Three units of provisioned concurrency at 1 GB: 3 x 1 x 4.646e-06 x 2592000.
  EXPECT_EQ(idle.estimated_monthly_waste_usd, 36.1273);
  // The expected value goes through the same estimator, so the check stays right if the factor
  // passed to it is changed.
  EXPECT_EQ(idle.adjusted_monthly_waste_usd, estimator->apply_discount(36.1273));
  EXPECT_EQ(idle.evidence["has_provisioned_concurrency"], true);
  EXPECT_EQ(idle.evidence["memory_mb"], 1024);
  EXPECT_EQ(idle.evidence["code_size_bytes"], 321);
  EXPECT_EQ(idle.evidence["total_invocations_30d"], 0);
  // 2029-12-01 to 2030-01-15 is 31 + 14 = 45 days, more than the 30-day lookback, so zero
  // invocations cover the whole window.
  EXPECT_EQ(idle.evidence["age_days_since_last_modified"], 45.0);
  EXPECT_EQ(idle.evidence["last_modified"], "2029-12-01T00:00:00.000+0000");
  EXPECT_EQ(idle.evidence["lookback_days"], 30);

  const auto& young = findings[1];
  EXPECT_EQ(young.evidence["function_name"], "fn-young");
  EXPECT_EQ(young.ownership_signal, core::OwnershipSignal::OWNED);  // an owner key, even empty
  // From 2030-01-05 to the scan is only 10 days, so the 30-day window reaches back before the last
  // change. The evidence records this as insufficient coverage together with a reason for the
  // downgrade.
  EXPECT_EQ(young.confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(young.evidence["age_coverage_sufficient"], false);
  EXPECT_TRUE(young.evidence.contains("confidence_downgrade_reason"));
  // After a denied read the key is left out instead of being set to false, so an unknown state is
  // not mistaken for having no provisioned concurrency.
  EXPECT_FALSE(young.evidence.contains("has_provisioned_concurrency"));
  EXPECT_EQ(young.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(young.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_TRUE(sink.contains("provisioned concurrency of fn-young could not be read"));
  // The exempt function cost no CloudWatch read and no provisioned-concurrency read.
  for (const auto& r : fake.requests()) EXPECT_EQ(r.path.find("fn-exempt/provisioned"), std::string::npos);
}

TEST(IdleLambdaFunction, ListingFailureKeepsFindingsAndRemediationText) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  FakeAws fake;
  // The NextMarker makes the scan ask for a second page. The two replies registered for this route
  // are used in order, so the first page succeeds and the second is refused.
  fake.on_json("GET /2015-03-31/functions",
               "{\"Functions\":[" + function("fn-1", 128, "") + "],\"NextMarker\":\"m2\"}");
  fake.on_json("GET /2015-03-31/functions", R"({"Type":"User","message":"Rate exceeded"})", 403);
  fake.on_json("GET /2015-03-31/functions/fn-1", R"({})");
  fake.on_json("GET /2019-09-30/functions/fn-1/provisioned-concurrency", R"({"ProvisionedConcurrencyConfigs":[]})");
  auto session = mixed_session({{"lambda", fake.url()}});
  try {
    rule(kRule)->scan(session, "us-east-1", "t", scan_options(at("2030-01-15T00:00:00Z")));
    FAIL() << "the failed listing was not reported";
  } catch (const core::PartialRuleFailure& e) {
    ASSERT_EQ(e.findings().size(), 1u);
    EXPECT_EQ(e.findings()[0].evidence["function_name"], "fn-1");
    // An empty LastModified gives no age to hold against the lookback, and coverage is then taken
    // as sufficient. Compare fn-young in the test above, whose known age of 10 days gives false.
    EXPECT_EQ(e.findings()[0].evidence["age_coverage_sufficient"], true);
  }

  // The finding is built by hand, so the remediation texts can be checked without a scan. The same
  // object is changed further down to try other evidence.
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                        .resource_id = "arn:aws:lambda:us-east-1:1:function:my-idle-fn",
                                        .resource_type = "lambda:function", .rule_id = kRule,
                                        .evidence = {{"function_name", "my-idle-fn"}}});
  const auto r = rule(kRule)->generate_remediation(finding);
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo — AWS-LAMBDA-001: my-idle-fn\n"
            "set -euo pipefail\n"
            "\n"
            "read -p \"Delete Lambda function my-idle-fn? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws lambda delete-function --function-name my-idle-fn --region us-east-1\n"
            "echo \"Deleted Lambda function my-idle-fn\"\n");
  // The dashes of the function name become underscores in the Terraform resource name, giving
  // idle_my_idle_fn, while the import command keeps the real name as the ID to look up.
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo — AWS-LAMBDA-001: my-idle-fn\n# Import the function into state before destroying:\n"
            "# terraform import aws_lambda_function.idle_my_idle_fn my-idle-fn\nremoved {\n"
            "  from = aws_lambda_function.idle_my_idle_fn\n  lifecycle { destroy = true }\n}\n");
  EXPECT_EQ(*r.duvovav,
            "name: remediate-my-idle-fn\ntrigger: manual\nsteps:\n  - notify:\n      channel: slack\n"
            "      message: |\n        Idle Lambda function my-idle-fn in us-east-1\n"
            "        Zero invocations in last 30 days\n  - approve:\n      timeout: 48h\n"
            "      approvers: [resource-owner]\n  - execute:\n"
            "      action: aws lambda delete-function --function-name my-idle-fn --region us-east-1\n");
  EXPECT_FALSE(r.reversible);
  // An empty string means that bash found no syntax problem in the script.
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  // Backticks would start a command substitution once the name is pasted into the script, so the
  // rule has to refuse the name instead of writing any text.
  finding.evidence = {{"function_name", "fn`id`"}};
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
  // Without a function_name in the evidence the resource ARN takes its place, and the AWS command
  // accepts an ARN for --function-name too.
  finding.evidence = nlohmann::ordered_json::object();
  EXPECT_NE(rule(kRule)->generate_remediation(finding).cli_script->find(
                "--function-name arn:aws:lambda:us-east-1:1:function:my-idle-fn --region"),
            std::string::npos);
}

// The tag read shared with the Graviton rule: a GetFunction reply that carries "TagsError" in
// place of the tags is a failed read, so that function is skipped and the rule fails with the
// others' findings.
TEST(IdleLambdaFunction, TagsErrorSkipsTheFunction) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  FakeAws fake;
  fake.on_json("GET /2015-03-31/functions",
               "{\"Functions\":[" + function("fn-hidden", 128, "") + "," + function("fn-open", 128, "") + "]}");
  fake.on_json("GET /2015-03-31/functions/fn-hidden",
               R"({"Configuration":{},"TagsError":{"ErrorCode":"AccessDeniedException","Message":"no lambda:ListTags"}})");
  // The team tag is enough to make this function OWNED, which also shows that its tags were read
  // although those of fn-hidden were not.
  fake.on_json("GET /2015-03-31/functions/fn-open", R"({"Configuration":{},"Tags":{"team":"a"}})");
  fake.on_json("GET /2019-09-30/functions/fn-open/provisioned-concurrency", R"({"ProvisionedConcurrencyConfigs":[]})");
  auto session = mixed_session({{"lambda", fake.url()}});
  log::CaptureSink sink;
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("fn-hidden"));
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_EQ(run.findings[0].evidence["function_name"], "fn-open");
  EXPECT_EQ(run.findings[0].ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_TRUE(sink.contains("Failed to fetch tags for Lambda fn-hidden: An error occurred (AccessDeniedException)"));
  // The skipped function must not go on to later reads: with its tags unknown, an exemption could
  // not be ruled out.
  EXPECT_EQ(fake.count("GET /2019-09-30/functions/fn-hidden/provisioned-concurrency"), 0u);
}

}  // namespace function_idle_test
