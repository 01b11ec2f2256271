#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"

namespace notebook_idle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-SM-001";

std::vector<std::string> ids(const std::vector<core::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

core::ScanOptions with_thresholds(json thresholds) {
  core::ScanOptions options = scan_options(at("2030-01-15T00:00:00Z"));
  options.thresholds = std::move(thresholds);
  return options;
}
}  // namespace

TEST(IdleSageMakerNotebook, MotoNotebooksCpuTagsAndThresholds) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(R"(
import datetime
SCAN = datetime.datetime(2030, 1, 15, tzinfo=datetime.timezone.utc)
sm = boto3.client("sagemaker", region_name=region)
cw = boto3.client("cloudwatch", region_name=region)
role = "arn:aws:iam::123456789012:role/sm"
def notebook(name, itype, tags=(), cpu=None, days_back=2):
    sm.create_notebook_instance(NotebookInstanceName=name, InstanceType=itype, RoleArn=role,
                                Tags=[{"Key": k, "Value": v} for k, v in tags])
    if cpu is not None:
        cw.put_metric_data(Namespace="AWS/SageMaker", MetricData=[{"MetricName": "CPUUtilization", "Value": cpu,
            "Timestamp": SCAN - datetime.timedelta(days=days_back),
            "Dimensions": [{"Name": "NotebookInstanceName", "Value": name}]}])
notebook("nb-idle", "ml.p3.8xlarge", cpu=1.0)
notebook("nb-owned", "ml.t3.medium", tags=[("Owner", "")], cpu=0.0)
notebook("nb-busy", "ml.t3.medium", cpu=40.0)
notebook("nb-quiet-long-ago", "ml.t2.medium", cpu=8.0, days_back=10)
notebook("nb-nodata", "ml.t3.medium")
notebook("nb-exempt", "ml.t3.medium", tags=[("tarnveldo:exempt", "2031-01-01")], cpu=0.0)
notebook("nb-stopped", "ml.t3.medium", cpu=0.0)
sm.stop_notebook_instance(NotebookInstanceName="nb-stopped")
)");
  auto session = moto_session();
  log::CaptureSink sink;
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_FALSE(run.failure) << *run.failure;
  // nb-quiet-long-ago's only datapoint lies outside the 7-day window: no data, not reported.
  EXPECT_EQ(ids(run.findings), (std::vector<std::string>{"nb-idle", "nb-owned"}));
  EXPECT_TRUE(sink.contains("CloudWatch unavailable for notebook nb-nodata"));
  const auto& idle = run.findings[0];
  EXPECT_EQ(idle.confidence, core::Confidence::HIGH);  // 0.6 x 0.8 + 0.4
  EXPECT_EQ(idle.estimated_monthly_waste_usd, 11169.0);
  EXPECT_EQ(idle.evidence["avg_cpu_pct"], 1.0);
  EXPECT_EQ(idle.evidence["cpu_threshold_pct"], 5.0);
  EXPECT_EQ(idle.evidence["lookback_days"], 7);
  EXPECT_EQ(idle.evidence["instance_type"], "ml.p3.8xlarge");
  EXPECT_EQ(idle.evidence["status"], "InService");
  const auto& owned = run.findings[1];
  EXPECT_EQ(owned.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(owned.confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(owned.estimated_monthly_waste_usd, 36.5);

  // A wider window and threshold: the older datapoint now counts, and 8.0 is below 10.
  const RuleRun wide = run_rule(kRule, session, [] {
    auto o = with_thresholds({{"AWS-SM-001", {{"lookback_days", 14}, {"cpu_threshold_pct", 10}}},
                              {"AWS-SM-002", {{"lookback_days", 1}}}});
    return o;
  }());
  ASSERT_FALSE(wide.failure) << *wide.failure;
  EXPECT_EQ(ids(wide.findings), (std::vector<std::string>{"nb-idle", "nb-owned", "nb-quiet-long-ago"}));
  EXPECT_EQ(wide.findings[2].evidence["cpu_threshold_pct"], 10);
  EXPECT_EQ(wide.findings[2].evidence["lookback_days"], 14);
  EXPECT_EQ(wide.findings[2].estimated_monthly_waste_usd, 83.95);
}

TEST(IdleSageMakerNotebook, RefusedThresholdsFailTheRule) {
  const std::vector<json> refused = {
      {{"AWS-SM-001", {{"lookback_days", 61}}}},
      {{"AWS-SM-001", {{"lookback_days", 0}}}},
      {{"AWS-SM-001", {{"lookback_days", "7"}}}},
      {{"AWS-SM-001", {{"cpu_threshold_pct", "five"}}}},
  };
  FakeAws fake;
  auto session = fake.session();
  for (const auto& thresholds : refused) {
    SCOPED_TRACE(thresholds.dump());
    try {
      rule(kRule)->scan(session, "us-east-1", "t", with_thresholds(thresholds));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("AWS-SM-001"));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(thresholds["AWS-SM-001"].begin().key()));
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Confidence bands and failed reads, with the listing, tags and CPU from the fake endpoint.
TEST(IdleSageMakerNotebook, ConfidenceBandsAndFailedReads) {
  struct Case {
    const char* name;
    json cpu_points;  // null: the CPU read is denied
    json tags;        // null: the tag read is denied
    std::optional<core::Confidence> expected;
  };
  const auto point = [](json average) {
    json p = {{"Timestamp", 1894500000}};
    if (!average.is_null()) p["Average"] = average;
    return p;
  };
  const std::vector<Case> cases = {
      {"untagged 1.0", json::array({point(1.0)}), json::array(), core::Confidence::HIGH},
      {"untagged 3.0", json::array({point(3.0)}), json::array(), core::Confidence::MEDIUM},
      {"untagged 4.5", json::array({point(4.5)}), json::array(), core::Confidence::LOW},
      {"at the threshold", json::array({point(5.0)}), json::array(), std::nullopt},
      {"owner 0.0", json::array({point(0.0)}), json::array({{{"Key", "Owner"}, {"Value", "a"}}}), core::Confidence::MEDIUM},
      {"owner 2.5", json::array({point(2.5)}), json::array({{{"Key", "team"}, {"Value", ""}}}), core::Confidence::LOW},
      {"OWNER is no owner key", json::array({point(1.0)}), json::array({{{"Key", "OWNER"}, {"Value", "a"}}}),
       core::Confidence::HIGH},
      // (9.0 + 0.0) / 2 = 4.5: a datapoint without Average counts as 0.0 and in the divisor.
      {"missing Average", json::array({point(9.0), point(nullptr)}), json::array(), core::Confidence::LOW},
      {"cpu denied", nullptr, json::array(), std::nullopt},
      {"tags denied", json::array({point(1.0)}), nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity",
                "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
                "</GetCallerIdentityResponse>");
    fake.on_json("ListNotebookInstances",
                 R"({"NotebookInstances":[{"NotebookInstanceName":"nb","NotebookInstanceArn":"arn:nb",
                     "NotebookInstanceStatus":"InService"},
                    {"NotebookInstanceName":"nb-pending","NotebookInstanceArn":"arn:p","NotebookInstanceStatus":"Pending"}]})");
    const std::string denied = R"({"__type":"AccessDeniedException","message":"denied"})";
    if (c.tags.is_null()) {
      fake.on_json("ListTags", denied, 400);
    } else {
      fake.on_json("ListTags", json{{"Tags", c.tags}}.dump());
      if (c.cpu_points.is_null()) {
        fake.on_json("GetMetricStatistics", denied, 400);
      } else {
        fake.on_json("GetMetricStatistics", json{{"Datapoints", c.cpu_points}}.dump());
      }
    }
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    const bool denied_read = c.cpu_points.is_null() || c.tags.is_null();
    EXPECT_EQ(run.failure.has_value(), denied_read);
    if (c.expected) {
      ASSERT_EQ(run.findings.size(), 1u);
      EXPECT_EQ(run.findings[0].confidence, *c.expected);
      EXPECT_EQ(run.findings[0].evidence["instance_type"], "ml.t3.medium");
    } else {
      EXPECT_TRUE(run.findings.empty());
    }
  }
}

TEST(IdleSageMakerNotebook, StopProposal) {
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                        .resource_id = "nb-data-01", .resource_type = "sagemaker:notebook-instance",
                                        .rule_id = "whatever",
                                        .evidence = {{"avg_cpu_pct", 2.5}, {"lookback_days", 7}}});
  const auto r = rule(kRule)->generate_remediation(finding);
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo — AWS-SM-001: nb-data-01\n"
            "set -euo pipefail\n"
            "\n"
            "STATUS=$(aws sagemaker describe-notebook-instance --notebook-instance-name nb-data-01 --region eu-west-1 "
            "--query 'NotebookInstanceStatus' --output text)\n"
            "if [ \"$STATUS\" != \"InService\" ]; then\n"
            "  echo \"Notebook nb-data-01 is $STATUS, not InService. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Stop notebook instance nb-data-01? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws sagemaker stop-notebook-instance --notebook-instance-name nb-data-01 --region eu-west-1\n"
            "echo \"Stop requested for nb-data-01. Poll describe-notebook-instance for Status=Stopped.\"\n");
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo — AWS-SM-001: nb-data-01\n"
            "# Consider removing the notebook from Terraform or adding an\n"
            "# idle-shutdown lifecycle configuration instead of destroying.\n"
            "removed {\n"
            "  from = aws_sagemaker_notebook_instance.idle_nb_data_01\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  EXPECT_EQ(*r.duvovav,
            "name: remediate-nb-data-01\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Idle SageMaker notebook nb-data-01 in eu-west-1\n"
            "        Avg CPU 2.5% over last 7 days\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws sagemaker stop-notebook-instance --notebook-instance-name nb-data-01 --region eu-west-1\n");
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  EXPECT_EQ(r.estimated_effort_minutes, 10);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.rollback_steps[1], "EBS volume and files persist while stopped — no data loss");
  finding.evidence = nlohmann::ordered_json::object();
  EXPECT_THAT(*rule(kRule)->generate_remediation(finding).duvovav,
              ::testing::HasSubstr("\n        Avg CPU ?% over last ? days\n"));
  finding.resource_id = "nb;rm";
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
}

}  // namespace notebook_idle_test
