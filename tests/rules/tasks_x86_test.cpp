#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/modernization/tasks_x86.hpp"

namespace tasks_x86_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr const char* kRule = "AWS-ECS-002";
const char* kScan = "2030-01-15T00:00:00Z";
const char* kReason = "Architecture change from X86_64 to ARM64. Container images must be rebuilt for ARM.";

OrderedJson evidence(const std::string& cluster, const std::string& service, const std::string& arn,
                     const std::string& label, const std::string& architecture, const OrderedJson& cpu,
                     const OrderedJson& memory) {
  return {
      {"cluster_name", cluster},
      {"service_name", service},
      {"task_definition_arn", arn},
      {"task_definition", label},
      {"current_architecture", architecture},
      {"recommended_architecture", "ARM64"},
      {"cpu", cpu},
      {"memory", memory},
      {"estimated_savings_pct", "~20%"},
      {"compatibility_unknown", true},
      {"blast_radius_reason", kReason},
      {"cost_estimate_quality", "approximate"},
      {"lookback_days", 0},
  };
}

}  // namespace

TEST(ECSTasksNotUsingGraviton, TaskDefinitionLabels) {
  const std::string arn = "arn:aws:ecs:us-east-1:1:task-definition/web:7";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"family": "web", "revision": 5})", "web:5"},
      {R"({"family": "web", "revision": 0})", "web"},
      {R"({"family": "web", "revision": ""})", "web"},
      {R"({"family": "web", "revision": "12"})", "web:12"},
      {R"({"family": "web"})", "web"},
      {R"({"revision": 3})", "web:7:3"},
      {R"({})", "web:7"},
  };
  for (const auto& [record, label] : cases) {
    EXPECT_EQ(rules::modernization::task_definition_label(json::parse(record), arn), label) << record;
  }
  EXPECT_EQ(rules::modernization::task_definition_label(json::object(), "no-slash"), "no-slash");
}

TEST(ECSTasksNotUsingGraviton, MotoTaskDefinitionsOfEveryKind) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(R"(
ecs = boto3.client("ecs")
for cluster in ("apps", "jobs"):
    ecs.create_cluster(clusterName=cluster)
def task(family, platform=None, **extra):
    settings = {"runtimePlatform": platform} if platform else {}
    ecs.register_task_definition(family=family, requiresCompatibilities=["FARGATE"], networkMode="awsvpc",
                                 containerDefinitions=[{"name": family, "image": "nginx", "memory": 512}],
                                 **settings, **extra)
task("web")
task("api", {"cpuArchitecture": "ARM64", "operatingSystemFamily": "LINUX"})
task("batch", {"cpuArchitecture": "arm64"})
task("win", {"cpuArchitecture": "X86_64", "operatingSystemFamily": "WINDOWS_SERVER_2019_CORE"})
task("worker", {"cpuArchitecture": "X86_64"}, cpu="256", memory="512")
task("worker", {"cpuArchitecture": "X86_64"})
def service(name, task_definition, cluster="apps", tags=(), **settings):
    extra = {"tags": list(tags)} if tags else {}
    ecs.create_service(cluster=cluster, serviceName=name, taskDefinition=task_definition, desiredCount=1,
                       **extra, **settings)
service("web-a", "web", tags=[{"key": "owner", "value": ""}], launchType="FARGATE")
service("web-b", "web", launchType="FARGATE")
service("api", "api", launchType="FARGATE")
service("batch", "batch", tags=[{"key": "CreatedBy", "value": "ci"}], launchType="FARGATE")
service("win", "win", launchType="FARGATE")
service("worker-ec2", "worker:1", launchType="EC2")
service("worker", "worker:1", launchType="FARGATE")
service("worker-next", "worker:2", launchType="FARGATE", tags=[{"key": "tarnveldo:exempt", "value": "2031-01-01"}])
service("web-jobs", "web", cluster="jobs", tags=[{"key": "Team", "value": "x"}], launchType="FARGATE")
)");
  auto session = moto_session();
  const RuleRun run = run_rule(kRule, session, scan_options(at(kScan)));
  ASSERT_FALSE(run.failure) << *run.failure;

  const std::string prefix = "arn:aws:ecs:us-east-1:123456789012:task-definition/";
  struct Expected {
    OrderedJson evidence;
    core::Confidence confidence;
    core::OwnershipSignal ownership;
    OrderedJson tags;
  };
  const std::map<std::string, Expected> expected = {
      {"web:1",
       {evidence("apps", "web-a", prefix + "web:1", "web:1", "X86_64", "", ""), core::Confidence::MEDIUM,
        core::OwnershipSignal::OWNED, {{"owner", ""}}}},
      {"batch:1",
       {evidence("apps", "batch", prefix + "batch:1", "batch:1", "arm64", "", ""), core::Confidence::HIGH,
        core::OwnershipSignal::UNOWNED, {{"CreatedBy", "ci"}}}},
      {"worker:1",
       {evidence("apps", "worker", prefix + "worker:1", "worker:1", "X86_64", "256", "512"), core::Confidence::HIGH,
        core::OwnershipSignal::UNOWNED, OrderedJson::object()}},
  };
  std::set<std::string> found;
  for (const auto& f : run.findings) found.insert(f.resource_id.substr(prefix.size()));
  ASSERT_EQ(run.findings.size(), 3u);
  ASSERT_EQ(found, (std::set<std::string>{"web:1", "batch:1", "worker:1"}));
  for (const auto& f : run.findings) {
    const Expected& e = expected.at(f.resource_id.substr(prefix.size()));
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.evidence.dump(), e.evidence.dump());
    EXPECT_EQ(f.confidence, e.confidence);
    EXPECT_EQ(f.ownership_signal, e.ownership);
    EXPECT_EQ(f.tags.dump(), e.tags.dump());
    EXPECT_EQ(f.resource_type, "ecs:task-definition");
    EXPECT_EQ(f.category, core::Category::MODERNIZATION);
    EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
    EXPECT_FALSE(f.adjusted_monthly_waste_usd);
    EXPECT_EQ(f.finding_class, "hygiene");
    EXPECT_EQ(f.scanned_at, "2030-01-15T00:00:00+00:00");
    EXPECT_FALSE(f.remediation);
  }
}

namespace {

const char* kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";
const char* kDenied = R"({"__type": "AccessDeniedException", "message": "not allowed"})";

std::string service_name(int n) {
  std::string name = "s";
  return name.append(std::to_string(n));
}
std::string service_arn(const std::string& cluster, int n) {
  std::string arn = "arn:aws:ecs:us-east-1:1:service/";
  return arn.append(cluster).append("/").append(service_name(n));
}
std::string task_arn(const std::string& name) { return "arn:aws:ecs:us-east-1:1:task-definition/" + name; }

// A service description: `settings` holds its launch type or capacity-provider strategy.
json described(const std::string& cluster, int n, const std::string& task, const json& settings, bool with_arn = true) {
  json service = {{"serviceName", service_name(n)}, {"taskDefinition", task_arn(task)}};
  if (with_arn) service["serviceArn"] = service_arn(cluster, n);
  service.update(settings);
  return service;
}

json arns(const std::string& cluster, int first, int last) {
  json list = json::array();
  for (int n = first; n <= last; ++n) list.push_back(service_arn(cluster, n));
  return list;
}

}  // namespace

// Two cluster pages; the first cluster's 25 services come in two listing pages and are described
// 10, 10 and 5 at a time, the second batch failing. Every kind of service description is met:
// capacity-provider strategies, a lower-case launch type, a repeated task definition whose first
// description fails, a failing tag read, an ARM64 and a Windows task definition, a service
// without an ARN.
TEST(ECSTasksNotUsingGraviton, FakeEndpointBatchesFailuresAndCallCounts) {
  FakeAws fake;
  const std::string c1 = "arn:aws:ecs:us-east-1:1:cluster/apps";
  const std::string c2 = "arn:aws:ecs:us-east-1:1:cluster/jobs";
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_json("ListClusters", json({{"clusterArns", {c1}}, {"nextToken", "clusters-2"}}).dump());
  fake.on_json("ListClusters", json({{"clusterArns", {c2}}}).dump());
  fake.on_json("ListServices", json({{"serviceArns", arns("apps", 1, 12)}, {"nextToken", "services-2"}}).dump());
  fake.on_json("ListServices", json({{"serviceArns", arns("apps", 13, 25)}}).dump());
  const json fargate = {{"launchType", "FARGATE"}};
  json batch1 = json::array({described("apps", 1, "a:1", fargate), described("apps", 2, "a:1", fargate),
                             described("apps", 3, "g:1", fargate)});
  for (int n = 4; n <= 10; ++n) batch1.push_back(described("apps", n, "h:1", {{"launchType", "EC2"}}));
  fake.on_json("DescribeServices", json({{"services", batch1}}).dump());
  fake.on_json("DescribeServices", kDenied, 400);
  const json batch3 = json::array({
      described("apps", 21, "b:5", {{"capacityProviderStrategy", {{{"capacityProvider", "FARGATE_SPOT"}}}}}),
      described("apps", 22, "c:1", {{"capacityProviderStrategy", {{{"capacityProvider", "Fargate-anything"}}}}}),
      described("apps", 23, "d:1", {{"capacityProviderStrategy", {{{"capacityProvider", "ec2-pool"}}}}}),
      described("apps", 24, "e:1", {{"launchType", "fargate"}}),
      described("apps", 25, "a:1", fargate),
  });
  fake.on_json("DescribeServices", json({{"services", batch3}}).dump());
  fake.on_json("ListServices", json({{"serviceArns", arns("jobs", 1, 2)}}).dump());
  fake.on_json("DescribeServices",
               json({{"services", {described("jobs", 1, "w:1", fargate), described("jobs", 2, "f:1", fargate, false)}}})
                   .dump());
  // Task definitions in the order they are first met: a (fails), g, b, c, w, f.
  fake.on_json("DescribeTaskDefinition", kDenied, 400);
  fake.on_json("DescribeTaskDefinition", R"({"taskDefinition": {"family": "g", "revision": 1}})");
  fake.on_json("DescribeTaskDefinition",
               R"({"taskDefinition": {"family": "web", "revision": 5, "cpu": "1024", "memory": "2048"}})");
  fake.on_json("DescribeTaskDefinition", R"({"taskDefinition": {"runtimePlatform": {"cpuArchitecture": "ARM64"}}})");
  fake.on_json("DescribeTaskDefinition", R"({"taskDefinition": {"family": "w", "runtimePlatform":
      {"cpuArchitecture": "X86_64", "operatingSystemFamily": "windows_server_2022_full"}}})");
  fake.on_json("DescribeTaskDefinition", R"({"taskDefinition": {"family": "f", "revision": 0, "runtimePlatform": {}}})");
  fake.on_json("ListTagsForResource", kDenied, 400);
  fake.on_json("ListTagsForResource", R"({"tags": [{"key": "Team"}]})");

  auto session = fake.session();
  log::CaptureSink sink;
  const RuleRun run = run_rule(kRule, session, scan_options(at(kScan)));
  EXPECT_TRUE(fake.problems().empty()) << fake.problems()[0];
  ASSERT_TRUE(run.failure);
  ASSERT_EQ(run.findings.size(), 2u);
  const auto& web = run.findings[0];
  EXPECT_EQ(web.resource_id, task_arn("b:5"));
  EXPECT_EQ(web.evidence.dump(), evidence("apps", "s21", task_arn("b:5"), "web:5", "X86_64", "1024", "2048").dump());
  EXPECT_EQ(web.tags.dump(), R"({"Team":""})");
  EXPECT_EQ(web.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(web.confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(web.account_id, "111122223333");
  const auto& bare = run.findings[1];
  EXPECT_EQ(bare.evidence.dump(), evidence("jobs", "s2", task_arn("f:1"), "f", "X86_64", "", "").dump());
  EXPECT_EQ(bare.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(bare.confidence, core::Confidence::HIGH);

  EXPECT_TRUE(sink.contains("describe_services failed for cluster " + c1 + ": An error occurred (AccessDeniedException)"));
  // The denied batch's warning names its services, not the whole cluster.
  EXPECT_TRUE(sink.contains("AWS-ECS-002: skipped services 11-20 of 25 in cluster " + c1 + ": "));
  EXPECT_FALSE(sink.contains("AWS-ECS-002: skipped " + c1 + ":"));
  EXPECT_TRUE(sink.contains("describe_task_definition failed for " + task_arn("a:1") + ": "));
  EXPECT_TRUE(sink.contains("list_tags_for_resource failed for " + service_arn("apps", 3) + ": "));

  std::map<std::string, std::vector<json>> bodies;
  for (const auto& r : fake.requests()) {
    if (r.operation != "GetCallerIdentity") bodies[r.operation].push_back(json::parse(r.body));
  }
  EXPECT_EQ(bodies["ListClusters"].size(), 2u);
  EXPECT_EQ(bodies["ListClusters"][1]["nextToken"], "clusters-2");
  ASSERT_EQ(bodies["ListServices"].size(), 3u);
  EXPECT_EQ(bodies["ListServices"][1], json({{"cluster", c1}, {"nextToken", "services-2"}}));
  ASSERT_EQ(bodies["DescribeServices"].size(), 4u);
  EXPECT_EQ(bodies["DescribeServices"][0], json({{"cluster", c1}, {"services", arns("apps", 1, 10)}}));
  EXPECT_EQ(bodies["DescribeServices"][1]["services"], arns("apps", 11, 20));
  EXPECT_EQ(bodies["DescribeServices"][2]["services"], arns("apps", 21, 25));
  std::vector<std::string> described_tasks, tagged;
  for (const auto& b : bodies["DescribeTaskDefinition"]) described_tasks.push_back(b["taskDefinition"]);
  for (const auto& b : bodies["ListTagsForResource"]) tagged.push_back(b["resourceArn"]);
  EXPECT_EQ(described_tasks, (std::vector<std::string>{task_arn("a:1"), task_arn("g:1"), task_arn("b:5"),
                                                        task_arn("c:1"), task_arn("w:1"), task_arn("f:1")}));
  EXPECT_EQ(tagged, (std::vector<std::string>{service_arn("apps", 3), service_arn("apps", 21)}));
}

TEST(ECSTasksNotUsingGraviton, FailedServiceListingPageKeepsEarlierFindings) {
  FakeAws fake;
  const std::string c1 = "arn:aws:ecs:us-east-1:1:cluster/apps";
  const std::string c2 = "arn:aws:ecs:us-east-1:1:cluster/jobs";
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_json("ListClusters", json({{"clusterArns", {c1, c2}}}).dump());
  fake.on_json("ListServices", json({{"serviceArns", arns("apps", 1, 1)}}).dump());
  fake.on_json("DescribeServices", json({{"services", {described("apps", 1, "a:1", {{"launchType", "FARGATE"}})}}}).dump());
  fake.on_json("DescribeTaskDefinition", R"({"taskDefinition": {"family": "a", "revision": 1}})");
  fake.on_json("ListTagsForResource", R"({"tags": []})");
  fake.on_json("ListServices", json({{"serviceArns", arns("jobs", 1, 1)}, {"nextToken", "more"}}).dump());
  fake.on_json("ListServices", kDenied, 400);
  auto session = fake.session();
  const RuleRun run = run_rule(kRule, session, scan_options(at(kScan)));
  ASSERT_TRUE(run.failure);
  EXPECT_NE(run.failure->find("AccessDeniedException"), std::string::npos) << *run.failure;
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_EQ(run.findings[0].resource_id, task_arn("a:1"));
  EXPECT_EQ(fake.count("DescribeServices"), 1u);
}

TEST(ECSTasksNotUsingGraviton, AdvisoryRemediation) {
  const auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                        .resource_id = task_arn("web:5"), .resource_type = "ecs:task-definition",
                                        .rule_id = kRule,
                                        .evidence = {{"task_definition", "web:5"}, {"service_name", "api"},
                                                     {"cluster_name", "apps"}}});
  struct Case {
    core::Finding finding;
    std::string rollback, risk;
  };
  const std::vector<Case> cases = {
      {finding,
       "Update the ECS service to use the previous X86_64 task definition revision: aws ecs update-service "
       "--cluster apps --service api --task-definition <previous-revision>",
       "Architecture change on web:5. Container images must support ARM64. AWS reports ~20% cost reduction for "
       "equivalent Fargate Graviton tasks."},
      {core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1", .resource_id = "x",
                              .resource_type = "ecs:task-definition", .rule_id = kRule}),
       "Update the ECS service to use the previous X86_64 task definition revision: aws ecs update-service "
       "--cluster unknown --service unknown --task-definition <previous-revision>",
       "Architecture change on unknown. Container images must support ARM64. AWS reports ~20% cost reduction for "
       "equivalent Fargate Graviton tasks."},
  };
  for (const auto& c : cases) {
    const auto r = rule(kRule)->generate_remediation(c.finding);
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_TRUE(r.requires_approval);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    EXPECT_FALSE(r.duvovav);
    EXPECT_EQ(r.preconditions,
              (std::vector<std::string>{
                  "Verify all container images used by this task definition have ARM64 variants",
                  "Test service with an ARM64 task definition revision in a non-production environment",
                  "Rebuild any native compiled dependencies (e.g., C extensions, shared libraries) for ARM"}));
    EXPECT_EQ(r.estimated_effort_minutes, 60);
    EXPECT_EQ(r.rollback_steps, std::vector<std::string>{c.rollback});
    EXPECT_TRUE(r.reversible);
    EXPECT_EQ(r.risk_summary, c.risk);
  }
}

}  // namespace tasks_x86_test
