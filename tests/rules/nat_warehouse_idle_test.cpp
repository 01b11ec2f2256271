#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/rules/idle/nat_idle.hpp"
#include "tarnveldo/rules/idle/warehouse_idle.hpp"

namespace nat_warehouse_idle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

TEST(IdleNATGateway, MotoGatewaysOnBothSidesOfTheByteThreshold) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(R"(
import datetime
ec2 = boto3.client("ec2")
cw = boto3.client("cloudwatch")
vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.1.0/24")["Subnet"]["SubnetId"]
def ngw(name, tags=()):
    eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
    tag_spec = [{"ResourceType": "natgateway", "Tags": [{"Key": "Name", "Value": name}] + list(tags)}]
    return ec2.create_nat_gateway(SubnetId=subnet, AllocationId=eip, TagSpecifications=tag_spec)["NatGateway"]["NatGatewayId"]
def put(metric, gw, values):
    cw.put_metric_data(Namespace="AWS/NATGateway", MetricData=[
        {"MetricName": metric, "Timestamp": datetime.datetime(2030, 1, d, 12), "Value": v,
         "Dimensions": [{"Name": "NatGatewayId", "Value": gw}]} for d, v in values])
quiet = ngw("quiet", [{"Key": "Owner", "Value": "net"}])
put("BytesOutToDestination", quiet, [(3, 1000.0), (4, 1500.0)])
routed = ngw("routed")
put("BytesOutToDestination", routed, [(5, 1048575.0)])
put("ActiveConnectionCount", routed, [(5, 1.0)])
rt = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
ec2.create_route(RouteTableId=rt, DestinationCidrBlock="0.0.0.0/0", NatGatewayId=routed)
busy = ngw("busy")
put("BytesOutToDestination", busy, [(6, 1048576.0)])
ngw("exempt", [{"Key": "tarnveldo:exempt", "Value": "2030-02-01T00:00:00Z"}])
print(json.dumps({"quiet": quiet, "routed": routed}))
)");
  auto session = moto_session();
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.5);
  auto findings = rule("AWS-NGW-001")->scan(session, "us-east-1", "acme",
                                            scan_options(at("2030-01-15T00:00:00Z"), true, estimator));
  ASSERT_EQ(findings.size(), 2u);
  const auto& quiet = findings[0].evidence["total_bytes_out_14d"] == 2500.0 ? findings[0] : findings[1];
  const auto& routed = &quiet == &findings[0] ? findings[1] : findings[0];

  EXPECT_EQ(quiet.confidence, core::Confidence::HIGH);
  EXPECT_EQ(quiet.blast_radius, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(quiet.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(quiet.evidence["total_mb_out_14d"], 0.0);
  EXPECT_TRUE(quiet.evidence["max_active_connections"].is_null());
  EXPECT_EQ(quiet.evidence["route_tables_referencing"], 0);
  EXPECT_EQ(quiet.evidence["blast_radius_reason"], "Not referenced in any route tables");
  EXPECT_EQ(quiet.estimated_monthly_waste_usd, 32.85);
  EXPECT_EQ(quiet.adjusted_monthly_waste_usd, estimator->apply_discount(32.85));
  EXPECT_EQ(quiet.evidence["lookback_days"], 14);
  EXPECT_EQ(quiet.evidence["cost_estimate_quality"], "approximate");

  // 1048575 bytes with a connection: LOW; referenced by a route table: HIGH blast radius.
  EXPECT_EQ(routed.confidence, core::Confidence::LOW);
  EXPECT_EQ(routed.evidence["total_mb_out_14d"], 1.0);
  EXPECT_EQ(routed.evidence["max_active_connections"], 1.0);
  EXPECT_EQ(routed.blast_radius, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(routed.evidence["blast_radius_reason"], "Referenced by 1 route table(s)");
  EXPECT_EQ(routed.ownership_signal, core::OwnershipSignal::UNOWNED);

  auto& nat = *rule("AWS-NGW-001");
  EXPECT_EQ(nat.assess_blast_radius(session, {{"NatGatewayId", routed.resource_id}}, "us-east-1"),
            core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(nat.assess_blast_radius(session, json::object(), "us-east-1"), core::BlastRadiusLevel::MEDIUM);
}

TEST(IdleNATGateway, FailedMetricReadFailsTheRuleAndRemediationText) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
              "</GetCallerIdentityResponse>");
  fake.on_xml("DescribeNatGateways",
              "<DescribeNatGatewaysResponse><natGatewaySet><item><natGatewayId>nat-0a1b2c3d</natGatewayId>"
              "<state>available</state></item></natGatewaySet></DescribeNatGatewaysResponse>");
  fake.on_json("GetMetricStatistics", R"({"__type":"InternalFailure","message":"boom"})", 500);
  fake.on_json("GetMetricStatistics", R"({"__type":"InternalFailure","message":"boom"})", 500);
  fake.on_json("GetMetricStatistics", R"({"__type":"InternalFailure","message":"boom"})", 500);
  auto session = fake.session();
  const RuleRun run = run_rule("AWS-NGW-001", session, scan_options(at("2030-01-15T00:00:00Z")));
  EXPECT_TRUE(run.findings.empty());
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("nat-0a1b2c3d (skipped): Failed to fetch AWS/NATGateway"));
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests()[1].form_value("Filter.1.Name"), "state");

  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                        .resource_id = "nat-0a1b2c3d", .resource_type = "ec2:nat-gateway",
                                        .rule_id = "OTHER-1", .estimated_monthly_waste_usd = 32.85});
  const auto r = rule("AWS-NGW-001")->generate_remediation(finding);
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo Remediation — AWS-NGW-001\n"
            "# Resource: nat-0a1b2c3d\n"
            "# Est. Monthly Waste: $32.85\n"
            "#\n"
            "set -euo pipefail\n"
            "\n"
            "NGW_ID=\"nat-0a1b2c3d\"\n"
            "REGION=\"us-east-1\"\n"
            "\n"
            "# Abort if any route tables still reference this NAT Gateway\n"
            "RT_COUNT=$(aws ec2 describe-route-tables \\\n"
            "  --filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\\n"
            "  --region $REGION \\\n"
            "  --query 'length(RouteTables)' --output text)\n"
            "if [ \"$RT_COUNT\" != \"0\" ] && [ -n \"$RT_COUNT\" ]; then\n"
            "  echo \"ERROR: $RT_COUNT route table(s) still reference $NGW_ID.\"\n"
            "  echo \"Remove those routes before deleting this NAT Gateway.\"\n"
            "  aws ec2 describe-route-tables \\\n"
            "    --filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\\n"
            "    --region $REGION \\\n"
            "    --query 'RouteTables[].RouteTableId' --output text\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "# Approval gate\n"
            "echo \"About to DELETE NAT Gateway $NGW_ID in $REGION\"\n"
            "echo \"WARNING: This will break outbound internet for private subnets using this NGW\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws ec2 delete-nat-gateway --nat-gateway-id $NGW_ID --region $REGION\n"
            "echo \"Deleted NAT Gateway $NGW_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo Remediation — AWS-NGW-001\n# Resource: nat-0a1b2c3d\n\nremoved {\n"
            "  from = aws_nat_gateway.idle_nat_0a1b2c3d\n\n  lifecycle {\n    destroy = true\n  }\n}\n");
  EXPECT_EQ(*r.duvovav,
            "name: remediate-nat-0a1b2c3d\ntrigger: manual\nsteps:\n  - notify:\n      channel: slack\n"
            "      message: |\n        Idle NAT Gateway nat-0a1b2c3d in us-east-1\n        Monthly waste: $32.85\n"
            "        WARNING: Removing may break private subnet internet access\n  - approve:\n      timeout: 48h\n"
            "      approvers: [network-team]\n  - execute:\n"
            "      action: aws ec2 delete-nat-gateway --nat-gateway-id nat-0a1b2c3d --region us-east-1\n");
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  finding.region = "us-east-1\nrm -rf ~";
  EXPECT_THROW(rule("AWS-NGW-001")->generate_remediation(finding), ValueError);
}

TEST(IdleRedshiftCluster, MotoClustersOnBothSidesOfTheThresholds) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(R"(
import datetime
rs = boto3.client("redshift")
cw = boto3.client("cloudwatch")
def cluster(name, nodes, node_type="dc2.large", tags=()):
    extra = {"Tags": list(tags)} if tags else {}
    rs.create_cluster(ClusterIdentifier=name, NodeType=node_type, MasterUsername="admin", MasterUserPassword="Secret123",
                      ClusterType="multi-node" if nodes > 1 else "single-node", NumberOfNodes=nodes, **extra)
def put(metric, name, days, value):
    cw.put_metric_data(Namespace="AWS/Redshift", MetricData=[
        {"MetricName": metric, "Timestamp": datetime.datetime(2030, 1, d, 12), "Value": value,
         "Dimensions": [{"Name": "ClusterIdentifier", "Value": name}]} for d in days])
cluster("idle-wh", 2)
put("CPUUtilization", "idle-wh", range(1, 15), 1.5)
put("DatabaseConnections", "idle-wh", range(1, 15), 0.2)
cluster("thin-wh", 2, "ra3.4xlarge", [{"Key": "Owner", "Value": "bi"}])
put("CPUUtilization", "thin-wh", range(1, 15), 3.0)
cluster("busy-wh", 1)
put("CPUUtilization", "busy-wh", range(1, 15), 5.0)
cluster("chatty-wh", 1)
put("CPUUtilization", "chatty-wh", range(1, 15), 1.0)
put("DatabaseConnections", "chatty-wh", range(1, 15), 1.0)
cluster("parked-wh", 1, tags=[{"Key": "backup", "Value": "true"}])
put("CPUUtilization", "parked-wh", range(1, 15), 0.0)
)");
  auto session = moto_session();
  auto findings = rule("AWS-RS-002")->scan(session, "us-east-1", "acme", scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_EQ(findings.size(), 2u);
  const auto& idle = findings[0].resource_id == "idle-wh" ? findings[0] : findings[1];
  const auto& thin = &idle == &findings[0] ? findings[1] : findings[0];
  EXPECT_EQ(idle.confidence, core::Confidence::HIGH);
  EXPECT_EQ(idle.estimated_monthly_waste_usd, 365.0);
  EXPECT_EQ(idle.blast_radius, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(idle.evidence["avg_cpu_pct"], 1.5);
  EXPECT_EQ(idle.evidence["cpu_datapoints"], 14);
  EXPECT_EQ(idle.evidence["sample_coverage_ratio"], 1.0);
  EXPECT_FALSE(idle.evidence.contains("confidence_downgrade_reason"));
  ASSERT_TRUE(idle.remediation);
  EXPECT_FALSE(idle.remediation->cli_script);
  EXPECT_EQ(idle.remediation->risk_summary,
            "Cluster contains analytical data. Verify no active workloads before taking action.");
  EXPECT_EQ(idle.remediation->estimated_effort_minutes, 60);

  // No connection datapoints: connections count as none, but the density check fails.
  EXPECT_EQ(thin.estimated_monthly_waste_usd, 4759.6);
  EXPECT_EQ(thin.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(thin.evidence["connection_datapoints"], 0);
  EXPECT_EQ(thin.evidence["sample_density_sufficient"], false);
  EXPECT_EQ(thin.confidence, core::Confidence::MEDIUM);
  EXPECT_TRUE(thin.evidence.contains("confidence_downgrade_reason"));
}

// Three gateways, one read failing for the middle one: a metric read decides whether it is
// reported (skipped), the route-table read only sets the blast radius (kept with its fallback).
// Either way the other gateways are reported and the rule fails naming what it could not read.
TEST(IdleNATGateway, OneFailedReadAmongThreeGateways) {
  const std::string identity =
      "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
      "</GetCallerIdentityResponse>";
  std::string listing = "<DescribeNatGatewaysResponse><natGatewaySet>";
  for (const char* id : {"nat-1", "nat-2", "nat-3"}) {
    listing += std::string("<item><natGatewayId>") + id + "</natGatewayId><state>available</state></item>";
  }
  listing += "</natGatewaySet></DescribeNatGatewaysResponse>";
  const std::string no_points = R"({"Datapoints":[],"Label":"x"})";
  const std::string denied_metric = R"({"__type":"AccessDenied","message":"denied"})";
  const std::string no_routes = "<DescribeRouteTablesResponse><routeTableSet/></DescribeRouteTablesResponse>";
  const std::string denied_ec2 =
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>denied</Message></Error></Errors></Response>";

  struct Case {
    const char* name;
    bool metric_fails;  // else the route-table read fails
    std::vector<std::string> reported;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"metric read fails", true, {"nat-1", "nat-3"}, "1 resource(s) skipped because AWS could not be read; first error: nat-2 (skipped)"},
      {"route tables fail", false, {"nat-1", "nat-2", "nat-3"},
       "1 read(s) replaced by fallback values because AWS could not be read; first error: nat-2 (route tables)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", identity);
    fake.on_xml("DescribeNatGateways", listing);
    for (const char* id : {"nat-1", "nat-2", "nat-3"}) {
      const bool failing = std::string(id) == "nat-2";
      if (failing && c.metric_fails) {
        fake.on_json("GetMetricStatistics", denied_metric, 400);
        continue;
      }
      fake.on_json("GetMetricStatistics", no_points);
      fake.on_json("GetMetricStatistics", no_points);
      if (failing) {
        fake.on_xml("DescribeRouteTables", denied_ec2, 403);
      } else {
        fake.on_xml("DescribeRouteTables", no_routes);
      }
    }
    auto session = fake.session();
    const RuleRun run = run_rule("AWS-NGW-001", session, scan_options(at("2030-01-15T00:00:00Z")));
    std::vector<std::string> reported;
    for (const auto& f : run.findings) reported.push_back(f.resource_id);
    EXPECT_EQ(reported, c.reported) << ::testing::PrintToString(fake.problems());
    ASSERT_TRUE(run.failure);
    EXPECT_THAT(*run.failure, ::testing::HasSubstr(c.failure));
    for (const auto& f : run.findings) EXPECT_EQ(f.evidence["route_tables_referencing"], 0);
  }
}

TEST(RuleSupport, AbsentAnswersAreAnswersNotFailures) {
  const aws::ServiceError no_tags("NoSuchTagSet", "The TagSet does not exist", 404, "req", "GetBucketTagging");
  const aws::ServiceError denied("AccessDenied", "denied", 403, "req", "GetBucketTagging");
  EXPECT_TRUE(rules::is_absent_answer(no_tags, {"NoSuchTagSet"}));
  EXPECT_FALSE(rules::is_absent_answer(denied, {"NoSuchTagSet"}));
  EXPECT_FALSE(rules::is_absent_answer(std::runtime_error("NoSuchTagSet"), {"NoSuchTagSet"}));
}

}  // namespace nat_warehouse_idle_test
