/*
 * Covers two rules that report capacity without autoscaling, AWS-ECS-001 for Fargate services and
 * AWS-DDB-002 for provisioned DynamoDB tables, together with helpers for tags, bounds and text. A
 * scan lists the resources, reads their tags, asks Application Auto Scaling for registered targets
 * and turns a gap into a finding. Ordinary cases run against a seeded moto server, refused calls
 * against canned replies. The remediation tests start from hand-made findings, whose evidence and
 * region supply the values in the texts. Scaling bounds use divisor 2 and factor 3 for ECS, and 4
 * and 4 for DynamoDB.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/ecs_services.hpp"
#include "tarnveldo/rules/overprovisioned/table_fixed_capacity.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace autoscaling_gaps_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

TEST(AutoscalingGapHelpers, TagsBoundsAndLineJoining) {
  const json ecs_tags = json::parse(R"([{"key": "Owner"}, {"value": "x"}, {"key": "env", "value": "a"},
                                        {"key": "env", "value": "b"}])");
  // A tag that lacks its key or its value is kept, with empty text for the missing part. For a
  // repeated key the last value wins, so env ends as b.
  EXPECT_EQ(rules::extract_tags_lenient(ecs_tags, "key", "value").dump(), R"({"Owner":"","":"x","env":"b"})");
  // The leniency covers single entries only; tags that are not an array are a TypeError.
  EXPECT_THROW(rules::extract_tags_lenient(json::object(), "key", "value"), TypeError);
  // The minimum is the capacity divided by the divisor, rounded down but at least 1; the maximum
  // is the capacity times the factor. With 2 and 3, capacity 5 gives 2 and 15. With 4 and 4,
  // capacity 50 gives 12 and 200, and for capacity 3 the quotient 0 is lifted to 1. The lower
  // limit applies to the minimum alone, so capacity 0 gives 1 and 0.
  const std::vector<std::tuple<long long, long long, long long, long long, long long>> bounds = {
      // capacity, divisor, factor, minimum, maximum
      {1, 2, 3, 1, 3}, {2, 2, 3, 1, 6}, {3, 2, 3, 1, 9}, {4, 2, 3, 2, 12}, {5, 2, 3, 2, 15},
      {0, 4, 4, 1, 0}, {3, 4, 4, 1, 12}, {5, 4, 4, 1, 20}, {8, 4, 4, 2, 32}, {100, 4, 4, 25, 400}, {50, 4, 4, 12, 200},
  };
  for (const auto& [c, d, f, lo, hi] : bounds) {
    const auto b = rules::scaling_bounds(c, d, f);
    EXPECT_EQ(b.min_capacity, lo) << c;
    EXPECT_EQ(b.max_capacity, hi) << c;
  }
  // Built-in C++ division truncates toward zero and would give -3.
  EXPECT_EQ(rules::floor_div(-7, 2), -4);
  EXPECT_EQ(rules::join_lines_unterminated({"a", "", "b"}), "a\n\nb");
  // Newlines go only between elements, so a text that must end in one needs an empty last element.
  EXPECT_EQ(rules::join_lines_unterminated({"a", ""}), "a\n");
}

// moto keeps no capacity-provider strategy, so the Fargate test is checked on records here.
TEST(ECSFargateServiceWithoutAutoscaling, FargateByLaunchTypeOrCapacityProvider) {
  // The launch type has to match FARGATE in exact case, while a provider is matched by the start
  // of its name in either case: FARGATE_SPOT and fargate count, my-FARGATE does not. A matching
  // provider counts even beside a launch type of EC2, and a strategy entry without a provider name
  // is tolerated.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"launchType": "FARGATE"})", true},
      {R"({"launchType": "fargate"})", false},
      {R"({"launchType": "EC2"})", false},
      {R"({})", false},
      {R"({"capacityProviderStrategy": [{"capacityProvider": "FARGATE_SPOT"}]})", true},
      {R"({"launchType": "EC2", "capacityProviderStrategy": [{"capacityProvider": "fargate"}]})", true},
      {R"({"capacityProviderStrategy": [{"capacityProvider": "my-FARGATE"}, {}]})", false},
  };
  for (const auto& [record, fargate] : cases) {
    EXPECT_EQ(rules::is_fargate_service(json::parse(record)), fargate) << record;
  }
}

TEST(ECSFargateServiceWithoutAutoscaling, MotoServicesOfEveryKind) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  // Ten services are created and six must stay out of the findings: one already scaled, one on
  // EC2, one with no launch type, one with no desired tasks, one exempt until after the scan date
  // and one deleted. The untagged service two and the tagged two-owned differ only in ownership,
  // which isolates its effect on confidence.
  MotoServer::instance()->seed(R"(
ecs = boto3.client("ecs")
scaling = boto3.client("application-autoscaling")
ecs.create_cluster(clusterName="apps")
ecs.register_task_definition(family="web", containerDefinitions=[{"name": "web", "image": "nginx", "memory": 512}])
def service(name, desired, scaled=False, tags=(), **settings):
    extra = {"tags": list(tags)} if tags else {}
    ecs.create_service(cluster="apps", serviceName=name, taskDefinition="web", desiredCount=desired, **extra, **settings)
    if scaled:
        scaling.register_scalable_target(ServiceNamespace="ecs", ResourceId=f"service/apps/{name}",
                                         ScalableDimension="ecs:service:DesiredCount", MinCapacity=1, MaxCapacity=4)
service("two-owned", 2, launchType="FARGATE", tags=[{"key": "Owner", "value": ""}])
service("two", 2, launchType="FARGATE")
service("three-owned", 3, launchType="FARGATE", tags=[{"key": "team", "value": "x"}])
service("one", 1, launchType="FARGATE")
service("scaled", 2, scaled=True, launchType="FARGATE")
service("on-ec2", 2, launchType="EC2")
service("no-type", 2)
service("zero", 0, launchType="FARGATE")
service("exempt", 2, launchType="FARGATE", tags=[{"key": "tarnveldo:exempt", "value": "2031-01-01"}])
ecs.create_service(cluster="apps", serviceName="gone", taskDefinition="web", desiredCount=2, launchType="FARGATE")
ecs.delete_service(cluster="apps", service="gone", force=True)
)");
  auto session = moto_session();
  // The 0.5 must leave the estimated waste alone and show only in the adjusted figure.
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.5);
  const RuleRun run = run_rule("AWS-ECS-001", session, scan_options(at("2030-01-15T00:00:00Z"), true, estimator));
  EXPECT_FALSE(run.failure) << *run.failure;
  struct Expected {
    long long desired;
    core::Confidence confidence;
    core::OwnershipSignal ownership;
    double waste;
  };
  // Waste is 10.8 USD a month for each desired task, so 2 tasks give 21.6 and 3 give 32.4. With an
  // owner, confidence is MEDIUM at two tasks and HIGH at three; without one it is HIGH at one task
  // as well as at two.
  const std::map<std::string, Expected> expected = {
      {"two-owned", {2, core::Confidence::MEDIUM, core::OwnershipSignal::OWNED, 21.6}},
      {"two", {2, core::Confidence::HIGH, core::OwnershipSignal::UNOWNED, 21.6}},
      {"three-owned", {3, core::Confidence::HIGH, core::OwnershipSignal::OWNED, 32.4}},
      {"one", {1, core::Confidence::HIGH, core::OwnershipSignal::UNOWNED, 10.8}},
  };
  // Collected before the count is checked, so that a mismatch shows which services were reported.
  std::string names;
  for (const auto& f : run.findings) names.append(f.evidence.value("service_name", "")).append(" ");
  ASSERT_EQ(run.findings.size(), expected.size()) << names;
  for (const auto& f : run.findings) {
    const std::string name = f.evidence.value("service_name", "");
    SCOPED_TRACE(name);
    ASSERT_TRUE(expected.count(name));
    const Expected& e = expected.at(name);
    const std::string arn = "arn:aws:ecs:us-east-1:123456789012:service/apps/" + name;
    EXPECT_EQ(f.resource_id, arn);
    // The running count is whatever the server reports, so it is copied from the finding.
    // OrderedJson keeps insertion order, which makes the dumped comparison cover the order of the
    // keys too.
    const OrderedJson evidence = {
        {"cluster_name", "apps"}, {"service_name", name}, {"service_arn", arn}, {"launch_type", "FARGATE"},
        {"desired_count", e.desired}, {"running_count", f.evidence["running_count"]}, {"has_autoscaling", false},
        {"blast_radius_reason", "Enabling autoscaling is non-disruptive and allows task count to scale with demand"},
        {"cost_estimate_quality", "rough"}, {"lookback_days", 0},
    };
    EXPECT_EQ(f.evidence.dump(), evidence.dump());
    EXPECT_EQ(f.confidence, e.confidence);
    EXPECT_EQ(f.ownership_signal, e.ownership);
    EXPECT_EQ(f.estimated_monthly_waste_usd, e.waste);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator->apply_discount(e.waste));
    EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::MEDIUM);
  }
}

TEST(DynamoDBWithoutAutoscaling, MotoTablesOfEveryKind) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  // Ten tables are created and seven must be reported. The table with targets for both reads and
  // writes, the on-demand one and the exempt one drop out. A target on an index does not cover the
  // table itself, and a target for one direction still leaves the other as a gap. The braces in a
  // target's resource pattern are filled with the table name.
  MotoServer::instance()->seed(R"(
ddb = boto3.client("dynamodb")
scaling = boto3.client("application-autoscaling")
def table(name, rcu=5, wcu=5, targets=(), tags=(), on_demand=False):
    settings = {"BillingMode": "PAY_PER_REQUEST"} if on_demand else {
        "ProvisionedThroughput": {"ReadCapacityUnits": rcu, "WriteCapacityUnits": wcu}}
    if tags:
        settings["Tags"] = list(tags)
    ddb.create_table(TableName=name, KeySchema=[{"AttributeName": "id", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "id", "AttributeType": "S"}], **settings)
    for resource, unit in targets:
        scaling.register_scalable_target(ServiceNamespace="dynamodb", ResourceId=resource.format(name),
                                         ScalableDimension=f"dynamodb:{unit}", MinCapacity=1, MaxCapacity=10)
table("small", 5, 5)
table("at-100", 50, 50, tags=[{"Key": "Owner", "Value": ""}])
table("over-100", 51, 50)
table("at-10-owned", 5, 5, tags=[{"Key": "Team", "Value": "t"}], targets=[("table/{}", "table:ReadCapacityUnits")])
table("over-10", 6, 5, tags=[{"Key": "OWNER", "Value": "t"}])
table("write-only", 100, 50, targets=[("table/{}", "table:WriteCapacityUnits")])
table("index-only", 100, 100, targets=[("table/{}/index/gsi", "index:ReadCapacityUnits")])
table("both", 100, 100, targets=[("table/{}", "table:ReadCapacityUnits"), ("table/{}", "table:WriteCapacityUnits")])
table("on-demand", on_demand=True)
table("exempt", tags=[{"Key": "tarnveldo:exempt", "Value": "2031-01-01"}])
)");
  auto session = moto_session();
  const RuleRun run = run_rule("AWS-DDB-002", session, scan_options(at("2030-01-15T00:00:00Z")));
  EXPECT_FALSE(run.failure) << *run.failure;
  struct Expected {
    long long rcu, wcu;
    bool has_read, has_write;
    core::Confidence confidence;
    core::OwnershipSignal ownership;
    double waste;
  };
  using C = core::Confidence;
  using O = core::OwnershipSignal;
  // Waste is 0.14235 USD per provisioned unit, reads and writes alike, kept to four decimals: 11
  // units give 1.5658. A direction that already scales is not deducted, so write-only is charged
  // for all 150 units. Confidence rises with the total units and is lower for owned tables: 10
  // unowned units are MEDIUM and 11 are HIGH, while 100 owned units are still MEDIUM. The keys
  // Owner and Team mark a table as owned, OWNER in capitals does not.
  const std::map<std::string, Expected> expected = {
      {"small", {5, 5, false, false, C::MEDIUM, O::UNOWNED, 1.4235}},
      {"at-100", {50, 50, false, false, C::MEDIUM, O::OWNED, 14.235}},
      {"over-100", {51, 50, false, false, C::HIGH, O::UNOWNED, 14.3773}},
      {"at-10-owned", {5, 5, true, false, C::LOW, O::OWNED, 1.4235}},
      {"over-10", {6, 5, false, false, C::HIGH, O::UNOWNED, 1.5658}},
      {"write-only", {100, 50, false, true, C::HIGH, O::UNOWNED, 21.3525}},
      {"index-only", {100, 100, false, false, C::HIGH, O::UNOWNED, 28.47}},
  };
  ASSERT_EQ(run.findings.size(), expected.size());
  for (const auto& f : run.findings) {
    SCOPED_TRACE(f.resource_id);
    ASSERT_TRUE(expected.count(f.resource_id));
    const Expected& e = expected.at(f.resource_id);
    const OrderedJson evidence = {
        {"table_name", f.resource_id},
        {"table_arn", "arn:aws:dynamodb:us-east-1:123456789012:table/" + f.resource_id},
        {"billing_mode", "PROVISIONED"},
        {"read_capacity_units", e.rcu},
        {"write_capacity_units", e.wcu},
        {"has_read_autoscaling", e.has_read},
        {"has_write_autoscaling", e.has_write},
        {"item_count", 0},
        {"lookback_days", 0},
        {"blast_radius_reason", "Enabling autoscaling is non-disruptive and allows capacity to scale with demand"},
        {"cost_estimate_quality", "rough"},
    };
    EXPECT_EQ(f.evidence.dump(), evidence.dump());
    EXPECT_EQ(f.confidence, e.confidence);
    EXPECT_EQ(f.ownership_signal, e.ownership);
    EXPECT_EQ(f.estimated_monthly_waste_usd, e.waste);
    // No estimator was passed, so there is no adjusted figure, although the estimate itself is
    // filled in.
    EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  }
}

namespace {

const char* kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";
const char* kDenied = R"({"__type": "AccessDeniedException", "message": "not allowed"})";

}  // namespace

// A refused lookup says nothing about whether targets exist. Taken as an empty answer, it would
// report a scaled resource as a gap. So the resource is left out, the run carries a failure and a
// log line names the resource, while the remaining resources are still processed.
TEST(AutoscalingGaps, DeniedScalableTargetLookupIsNeverNoAutoscaling) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_json("ListClusters", R"({"clusterArns": ["arn:aws:ecs:us-east-1:1:cluster/apps"]})");
  fake.on_json("ListServices", R"({"serviceArns": ["arn:aws:ecs:us-east-1:1:service/apps/a",
                                                   "arn:aws:ecs:us-east-1:1:service/apps/b"]})");
  fake.on_json("DescribeServices", R"({"services": [
      {"serviceName": "a", "serviceArn": "arn:aws:ecs:us-east-1:1:service/apps/a", "status": "ACTIVE",
       "desiredCount": 2, "launchType": "FARGATE"},
      {"serviceName": "b", "serviceArn": "arn:aws:ecs:us-east-1:1:service/apps/b", "status": "ACTIVE",
       "desiredCount": 2, "launchType": "FARGATE"}]})");
  fake.on_json("ListTagsForResource", R"({"tags": []})");
  fake.on_json("ListTagsForResource", R"({"tags": []})");
  // Replies to one operation are used in the order they are queued, so the refusal meets service a
  // and the empty list meets service b, which has to be the only finding.
  fake.on_json("DescribeScalableTargets", kDenied, 400);
  fake.on_json("DescribeScalableTargets", R"({"ScalableTargets": []})");
  auto session = fake.session();
  // The sink has to exist before a scan to catch its messages, and it stays in place for the
  // second scan.
  log::CaptureSink sink;
  const RuleRun ecs = run_rule("AWS-ECS-001", session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_TRUE(ecs.failure);
  ASSERT_EQ(ecs.findings.size(), 1u);
  EXPECT_EQ(ecs.findings[0].resource_id, "arn:aws:ecs:us-east-1:1:service/apps/b");
  EXPECT_TRUE(sink.contains("describe_scalable_targets failed for service/apps/a"));

  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_json("ListTables", R"({"TableNames": ["t1", "t2"]})");
  for (const char* name : {"t1", "t2"}) {
    fake.on_json("DescribeTable", std::string(R"({"Table": {"TableName": ")") + name +
                                      R"(", "TableArn": "arn:aws:dynamodb:us-east-1:1:table/)" + name +
                                      R"(", "TableStatus": "ACTIVE", "ProvisionedThroughput":
                                      {"ReadCapacityUnits": 5, "WriteCapacityUnits": 5}}})");
  }
  // t1's tags come in two pages, the exemption on the second.
  fake.on_json("ListTagsOfResource", R"({"Tags": [{"Key": "Name", "Value": "t1"}], "NextToken": "more"})");
  fake.on_json("ListTagsOfResource", R"({"Tags": [{"Key": "tarnveldo:exempt", "Value": "2031-01-01"}]})");
  fake.on_json("ListTagsOfResource", R"({"Tags": []})");
  // One reply is enough: tags are read before the lookup and t1 is exempt, so only t2 gets this
  // far.
  fake.on_json("DescribeScalableTargets", kDenied, 400);
  const RuleRun ddb = run_rule("AWS-DDB-002", session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_TRUE(ddb.failure);
  EXPECT_TRUE(ddb.findings.empty());
  EXPECT_TRUE(sink.contains("describe_scalable_targets failed for table/t2"));

  std::vector<json> scaling, tag_pages;
  // The fake keeps the requests of both scans in order, so the DynamoDB lookup follows the ECS
  // ones.
  for (const auto& r : fake.requests()) {
    if (r.operation == "DescribeScalableTargets") scaling.push_back(json::parse(r.body));
    if (r.operation == "ListTagsOfResource") tag_pages.push_back(json::parse(r.body));
  }
  // Two lookups for the ECS services and one for t2. A fourth would mean that t1 was looked up as
  // well, its exemption on the second tag page having been missed.
  ASSERT_EQ(scaling.size(), 3u);
  EXPECT_EQ(scaling[0], json::parse(R"({"ServiceNamespace": "ecs", "ResourceIds": ["service/apps/a"]})"));
  EXPECT_EQ(scaling[2], json::parse(R"({"ServiceNamespace": "dynamodb", "ResourceIds": ["table/t2"]})"));
  ASSERT_EQ(tag_pages.size(), 3u);
  // The token from the first page must be sent back, or the second page is never reached.
  EXPECT_EQ(tag_pages[1]["NextToken"], "more");
}

TEST(ECSFargateServiceWithoutAutoscaling, RemediationTexts) {
  // The finding carries another rule id and the resource id x, yet the texts say AWS-ECS-001 and
  // web: the heading comes from the rule, and the names come from the evidence.
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                        .resource_id = "x", .resource_type = "ecs:service", .rule_id = "OTHER-1",
                                        .evidence = {{"cluster_name", "apps"}, {"service_name", "web"},
                                                     {"desired_count", 4}}});
  const auto r = rule("AWS-ECS-001")->generate_remediation(finding);
  // Four desired tasks give bounds of 2 and 12. The target is registered before the policy,
  // because Application Auto Scaling needs a registered target to attach a policy to. The policy
  // JSON stands in single quotes so that bash passes its double quotes through unchanged.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n# Tarnveldo — AWS-ECS-001: Enable autoscaling for web\n# Cluster: apps  Region: eu-west-1\n"
            "set -euo pipefail\n\nCLUSTER=\"apps\"\nSERVICE=\"web\"\nREGION=\"eu-west-1\"\n"
            "ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region $REGION)\n\n"
            "# Register the ECS service task count as a scalable target\n"
            "aws application-autoscaling register-scalable-target \\\n  --service-namespace ecs \\\n"
            "  --resource-id \"service/$CLUSTER/$SERVICE\" \\\n  --scalable-dimension ecs:service:DesiredCount \\\n"
            "  --min-capacity 2 \\\n  --max-capacity 12 \\\n  --region $REGION\n\n"
            "# Attach a target-tracking policy (target 70% CPU utilization)\n"
            "aws application-autoscaling put-scaling-policy \\\n  --service-namespace ecs \\\n"
            "  --resource-id \"service/$CLUSTER/$SERVICE\" \\\n  --scalable-dimension ecs:service:DesiredCount \\\n"
            "  --policy-name \"$SERVICE-cpu-autoscaling\" \\\n  --policy-type TargetTrackingScaling \\\n"
            "  --target-tracking-scaling-policy-configuration '{\"TargetValue\":70.0,\"PredefinedMetricSpecification\":"
            "{\"PredefinedMetricType\":\"ECSServiceAverageCPUUtilization\"}}' \\\n  --region $REGION\n\n"
            "echo \"Autoscaling enabled for $SERVICE in $CLUSTER\"\n");
  // The whole text is commented out, so adding it to a configuration changes nothing until the
  // lines are uncommented. The policy refers to the target resource for its ids, which makes
  // Terraform create the target first.
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo — AWS-ECS-001: Enable autoscaling for web\n"
            "# Add the following resources to your Terraform configuration:\n\n"
            "# resource \"aws_appautoscaling_target\" \"ecs_web\" {\n#   max_capacity       = 12\n"
            "#   min_capacity       = 2\n#   resource_id        = \"service/apps/web\"\n"
            "#   scalable_dimension = \"ecs:service:DesiredCount\"\n#   service_namespace  = \"ecs\"\n# }\n\n"
            "# resource \"aws_appautoscaling_policy\" \"ecs_web_cpu\" {\n#   name               = \"web-cpu-autoscaling\"\n"
            "#   policy_type        = \"TargetTrackingScaling\"\n"
            "#   resource_id        = aws_appautoscaling_target.ecs_web.resource_id\n"
            "#   scalable_dimension = aws_appautoscaling_target.ecs_web.scalable_dimension\n"
            "#   service_namespace  = aws_appautoscaling_target.ecs_web.service_namespace\n"
            "#   target_tracking_scaling_policy_configuration {\n#     predefined_metric_specification {\n"
            "#       predefined_metric_type = \"ECSServiceAverageCPUUtilization\"\n#     }\n#     target_value = 70\n"
            "#   }\n# }\n");
  // The workflow has no shell variables, so names, region and bounds are written out. It only
  // registers the target; the policy appears in the script and the Terraform text.
  EXPECT_EQ(*r.duvovav,
            "name: enable-ecs-autoscaling-web\nsteps:\n  - notify:\n      message: |\n"
            "        ECS Fargate service web (cluster: apps)\n        has no autoscaling. Desired tasks: 4.\n"
            "  - approve:\n      timeout: 48h\n  - execute:\n      action: |\n"
            "        aws application-autoscaling register-scalable-target \\\n          --service-namespace ecs \\\n"
            "          --resource-id service/apps/web \\\n          --scalable-dimension ecs:service:DesiredCount \\\n"
            "          --min-capacity 2 \\\n          --max-capacity 12 \\\n          --region eu-west-1\n");
  // The count to go back to is the one recorded in the evidence, since autoscaling may have moved
  // it.
  EXPECT_EQ(r.rollback_steps[1], "Reset desired count if needed: aws ecs update-service --cluster apps --service web "
                                 "--desired-count 4");
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  // Desired counts 1 to 5: the bounds in every text.
  for (long long d = 1; d <= 5; ++d) {
    // The finding is reused with only the count changed. The maximum is compared with three times
    // the count worked out here, not with the helper's own result, so a wrong factor in the helper
    // would show.
    finding.evidence["desired_count"] = d;
    const auto bounds = rules::scaling_bounds(d, 2, 3);
    const auto text = rule("AWS-ECS-001")->generate_remediation(finding);
    EXPECT_THAT(*text.cli_script, ::testing::HasSubstr("--min-capacity " + std::to_string(bounds.min_capacity) +
                                                       " \\\n  --max-capacity " + std::to_string(3 * d)));
    EXPECT_THAT(*text.duvovav, ::testing::HasSubstr("Desired tasks: " + std::to_string(d) + "."));
  }
  EXPECT_EQ(rules::scaling_bounds(5, 2, 3).min_capacity, 2);
}

TEST(DynamoDBWithoutAutoscaling, RemediationRegistersEachMissingDimension) {
  // The two capacities differ so that a mix-up of the directions shows: 100 reads give 25 and 400,
  // 50 writes give 12 and 200.
  auto finding_with = [](bool has_read, bool has_write) {
    return core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                  .resource_id = "orders", .resource_type = "dynamodb:table", .rule_id = "OTHER-1",
                                  .evidence = {{"table_name", "orders"}, {"read_capacity_units", 100},
                                               {"write_capacity_units", 50}, {"has_read_autoscaling", has_read},
                                               {"has_write_autoscaling", has_write}}});
  };
  // Builds the script section for one direction, registration first and then the policy on it. The
  // lowercase word goes into comments and the policy name, the capitalised unit into the dimension
  // and metric names.
  auto block = [](const std::string& word, const std::string& unit, const std::string& lo, const std::string& hi) {
    return "# Register " + word + " capacity as a scalable target\n"
           "aws application-autoscaling register-scalable-target \\\n  --service-namespace dynamodb \\\n"
           "  --resource-id \"table/$TABLE_NAME\" \\\n  --scalable-dimension dynamodb:table:" + unit + "CapacityUnits \\\n"
           "  --min-capacity " + lo + " \\\n  --max-capacity " + hi + " \\\n  --region $REGION\n\n"
           "# Attach target-tracking scaling policy for " + word + " capacity\n"
           "aws application-autoscaling put-scaling-policy \\\n  --service-namespace dynamodb \\\n"
           "  --resource-id \"table/$TABLE_NAME\" \\\n  --scalable-dimension dynamodb:table:" + unit + "CapacityUnits \\\n"
           "  --policy-name \"orders-" + word + "-autoscaling\" \\\n  --policy-type TargetTrackingScaling \\\n"
           "  --target-tracking-scaling-policy-configuration '{\"TargetValue\":70.0,\"PredefinedMetricSpecification\":"
           "{\"PredefinedMetricType\":\"DynamoDB" + unit + "CapacityUtilization\"}}' \\\n  --region $REGION\n\n";
  };
  // The workflow counterpart of block: it registers the target without a policy, and it spells out
  // table and region in place of variables.
  auto registration = [](const std::string& unit, const std::string& lo, const std::string& hi) {
    return "        aws application-autoscaling register-scalable-target \\\n"
           "          --service-namespace dynamodb \\\n          --resource-id table/orders \\\n"
           "          --scalable-dimension dynamodb:table:" + unit + "CapacityUnits \\\n          --min-capacity " +
           lo + " \\\n          --max-capacity " + hi + " \\\n          --region us-east-1\n";
  };
  const std::string preamble =
      "#!/bin/bash\n# Tarnveldo — AWS-DDB-002: Enable autoscaling for orders\n# Region: us-east-1\n"
      "set -euo pipefail\n\nTABLE_NAME=\"orders\"\nREGION=\"us-east-1\"\n"
      "ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region $REGION)\n\n";
  // No newline follows, so the expected script ends right after the closing quote.
  const std::string echo = "echo \"Autoscaling enabled for orders\"";
  const std::string read_block = block("read", "Read", "25", "400");
  const std::string write_block = block("write", "Write", "12", "200");
  auto notify = [](const std::string& read_flag, const std::string& write_flag) {
    return "name: enable-autoscaling-orders\nsteps:\n  - notify:\n      message: |\n"
           "        DynamoDB table orders has no autoscaling.\n        Read: 100 RCU (autoscaling: " + read_flag +
           ")\n        Write: 50 WCU (autoscaling: " + write_flag + ")\n  - approve:\n      timeout: 48h\n"
           "  - execute:\n      action: |\n";
  };
  struct Case {
    bool has_read, has_write;
    std::string script, workflow, terraform_end;
  };
  // Reads come before writes when both are missing. The Terraform text ends in a newline only if
  // the read section is its last; with writes last it stops at the closing brace.
  const std::vector<Case> cases = {
      {false, true, preamble + read_block + echo, notify("False", "True") + registration("Read", "25", "400"),
       "#   }\n# }\n"},
      {true, false, preamble + write_block + echo, notify("True", "False") + registration("Write", "12", "200"),
       "#   }\n# }"},
      {false, false, preamble + read_block + write_block + echo,
       notify("False", "False") + registration("Read", "25", "400") + registration("Write", "12", "200"), "#   }\n# }"},
  };
  for (const auto& c : cases) {
    const auto r = rule("AWS-DDB-002")->generate_remediation(finding_with(c.has_read, c.has_write));
    EXPECT_EQ(*r.cli_script, c.script);
    EXPECT_EQ(*r.duvovav, c.workflow);
    EXPECT_THAT(*r.terraform, ::testing::EndsWith(c.terraform_end));
    // A section must be present exactly when its flag is off, so a block for a direction that
    // already scales fails the test too.
    EXPECT_EQ(r.terraform->find("ddb_read") != std::string::npos, !c.has_read);
    EXPECT_EQ(r.terraform->find("ddb_write") != std::string::npos, !c.has_write);
    EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  }
  // Missing capacities and flags: capacity 5 and both dimensions unset.
  const auto bare = rule("AWS-DDB-002")->generate_remediation(core::Finding::create(
      {.tenant_id = "t", .account_id = "1", .region = "us-east-1", .resource_id = "orders",
       .resource_type = "dynamodb:table", .rule_id = "OTHER-1"}));
  EXPECT_THAT(*bare.duvovav, ::testing::HasSubstr("Read: 5 RCU (autoscaling: False)\n"));
  EXPECT_THAT(*bare.cli_script, ::testing::HasSubstr("--min-capacity 1 \\\n  --max-capacity 20 \\\n"));
  EXPECT_THAT(*bare.terraform,
              ::testing::StartsWith("# Tarnveldo — AWS-DDB-002: Enable autoscaling for orders\n"));
}

}  // namespace autoscaling_gaps_test
