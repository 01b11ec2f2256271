#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/overprovisioned/fargate_fixed_count.hpp"
#include "tarnveldo/rules/overprovisioned/table_fixed_capacity.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/tags.hpp"

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

TEST(ECSFargateServiceWithoutAutoscaling, MotoServices) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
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
service("fixed", 2, launchType="FARGATE")
)");
  auto session = moto_session();
  const RuleRun run = run_rule("AWS-ECS-001", session, scan_options(at("2030-01-15T00:00:00Z")));
  EXPECT_FALSE(run.failure) << *run.failure;
  ASSERT_EQ(run.findings.size(), 1u);
}

TEST(DynamoDBWithoutAutoscaling, MotoTablesSmoke) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(R"(
ddb = boto3.client("dynamodb")
ddb.create_table(TableName="t1", KeySchema=[{"AttributeName": "id", "KeyType": "HASH"}],
                 AttributeDefinitions=[{"AttributeName": "id", "AttributeType": "S"}],
                 ProvisionedThroughput={"ReadCapacityUnits": 100, "WriteCapacityUnits": 50})
)");
  auto session = moto_session();
  const RuleRun run = run_rule("AWS-DDB-002", session, scan_options(at("2030-01-15T00:00:00Z")));
  EXPECT_FALSE(run.failure) << *run.failure;
  ASSERT_EQ(run.findings.size(), 1u);
}
