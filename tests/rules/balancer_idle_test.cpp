#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/pricing/snapshot.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/rules/idle/balancer_idle.hpp"

namespace balancer_idle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {

const char* kRule = "AWS-ELB-001";
const char* kArn = "arn:aws:elasticloadbalancing:us-east-1:111122223333:loadbalancer/net/edge/9c8d7e";

const char* kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account>"
    "</GetCallerIdentityResult></GetCallerIdentityResponse>";

std::string lb_page(const std::string& type) {
  return std::string("<DescribeLoadBalancersResponse><DescribeLoadBalancersResult><LoadBalancers><member>"
                     "<LoadBalancerArn>") + kArn + "</LoadBalancerArn><LoadBalancerName>edge</LoadBalancerName><Type>" +
         type + "</Type><CreatedTime>2024-01-01T00:00:00Z</CreatedTime></member></LoadBalancers>"
                "</DescribeLoadBalancersResult></DescribeLoadBalancersResponse>";
}

std::string tg_page(const std::vector<std::string>& arns, const std::string& next = "") {
  std::string members;
  for (const auto& a : arns) members += "<member><TargetGroupArn>" + a + "</TargetGroupArn></member>";
  return "<DescribeTargetGroupsResponse><DescribeTargetGroupsResult><TargetGroups>" + members + "</TargetGroups>" +
         (next.empty() ? "" : "<NextMarker>" + next + "</NextMarker>") +
         "</DescribeTargetGroupsResult></DescribeTargetGroupsResponse>";
}

std::string health(const std::vector<std::string>& states) {
  std::string members;
  for (const auto& s : states) members += "<member><Target><Id>i-1</Id></Target><TargetHealth><State>" + s + "</State></TargetHealth></member>";
  return "<DescribeTargetHealthResponse><DescribeTargetHealthResult><TargetHealthDescriptions>" + members +
         "</TargetHealthDescriptions></DescribeTargetHealthResult></DescribeTargetHealthResponse>";
}

const char* kTags = "<DescribeTagsResponse><DescribeTagsResult><TagDescriptions/></DescribeTagsResult></DescribeTagsResponse>";
const char* kDenied =
    "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>denied</Message></Error>"
    "<RequestId>r</RequestId></ErrorResponse>";

// The fake answering one load balancer of `type` whose target groups come in `tg_pages`.
void queue_lb(FakeAws& fake, const std::string& type, const std::vector<std::string>& tg_pages) {
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_xml("DescribeLoadBalancers", lb_page(type));
  fake.on_xml("DescribeTags", kTags);
  for (const auto& page : tg_pages) fake.on_xml("DescribeTargetGroups", page);
}

}  // namespace

TEST(IdleLoadBalancer, NameFromArnAndFallbackPrices) {
  EXPECT_EQ(rules::idle::get_lb_name_from_arn(kArn), "net/edge/9c8d7e");
  EXPECT_EQ(rules::idle::get_lb_name_from_arn("no-marker"), "no-marker");

  log::CaptureSink sink;
  pricing::SnapshotSlot empty([] { return std::make_shared<const pricing::SnapshotLoader>(); });
  EXPECT_EQ(rules::idle::get_lb_hourly_price(empty, "gateway", "eu-west-1"), 0.0125);
  EXPECT_TRUE(sink.contains("No price snapshot given: using the built-in load balancer prices"));
  EXPECT_EQ(rules::idle::get_lb_hourly_price(empty, "classic", "eu-west-1"), 0.0225);

  auto snapshot = std::make_shared<const pricing::SnapshotLoader>(pricing::SnapshotLoader::from_json(
      json::parse(R"({"version":1,"prices":{"elb":{"eu-west-1":{"nlb":0.0,"alb":0.03}}}})")));
  pricing::SnapshotSlot priced([snapshot] { return snapshot; });
  sink.clear();
  EXPECT_EQ(rules::idle::get_lb_hourly_price(priced, "network", "eu-west-1"), 0.0);  // a price of zero is a price
  EXPECT_EQ(rules::idle::get_lb_hourly_price(priced, "application", "eu-west-1"), 0.03);
  EXPECT_FALSE(sink.contains("fallback"));

  // A snapshot that cannot be created counts as no price, and is tried again next time.
  int attempts = 0;
  pricing::SnapshotSlot failing([&]() -> std::shared_ptr<const pricing::SnapshotLoader> {
    if (++attempts == 1) throw ValueError("bad snapshot file");
    return snapshot;
  });
  sink.clear();
  EXPECT_EQ(rules::idle::get_lb_hourly_price(failing, "application", "eu-west-1"), 0.0225);
  EXPECT_TRUE(sink.contains("Failed to load pricing snapshot for ELB lookup"));
  EXPECT_EQ(rules::idle::get_lb_hourly_price(failing, "application", "eu-west-1"), 0.03);
}

TEST(IdleLoadBalancer, MotoLoadBalancersWithAndWithoutTraffic) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(R"(
import datetime
ec2 = boto3.client("ec2")
elb = boto3.client("elbv2")
cw = boto3.client("cloudwatch")
vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
subnets = [ec2.create_subnet(VpcId=vpc, CidrBlock=f"10.0.{i}.0/24", AvailabilityZone=f"us-east-1{z}")["Subnet"]["SubnetId"]
           for i, z in ((1, "a"), (2, "b"))]
def lb(name, kind, tags=()):
    extra = {"Tags": list(tags)} if tags else {}
    return elb.create_load_balancer(Name=name, Subnets=subnets, Type=kind, **extra)["LoadBalancers"][0]["LoadBalancerArn"]
def traffic(ns, metric, arn, value):
    cw.put_metric_data(Namespace=ns, MetricData=[{"MetricName": metric, "Timestamp": datetime.datetime(2030, 1, 10, 12),
        "Dimensions": [{"Name": "LoadBalancer", "Value": arn.split("loadbalancer/", 1)[1]}], "Value": value}])
empty = lb("empty-alb", "application", [{"Key": "Team", "Value": "web"}])
redirect = lb("redirect-alb", "application")
traffic("AWS/ApplicationELB", "RequestCount", redirect, 5.0)
gw_busy = lb("busy-gwlb", "gateway")
traffic("AWS/GatewayELB", "ActiveFlowCount", gw_busy, 3.0)
gw_idle = lb("idle-gwlb", "gateway")
traffic("AWS/ApplicationELB", "RequestCount", gw_idle, 7.0)
lb("exempt-alb", "application", [{"Key": "tarnveldo:exempt", "Value": "2031-06-01"}])
lb("parked-nlb", "network", [{"Key": "do-not-delete", "Value": "manual"}])
)");
  auto session = moto_session();
  log::CaptureSink sink;
  auto findings = rule(kRule)->scan(session, "us-east-1", "acme", scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_EQ(findings.size(), 2u);

  const auto& alb = findings[0];
  EXPECT_EQ(alb.evidence["lb_name"], "empty-alb");
  EXPECT_EQ(alb.rule_id, kRule);
  EXPECT_EQ(alb.account_id, "123456789012");
  EXPECT_EQ(alb.resource_type, "elbv2:loadbalancer");
  EXPECT_EQ(alb.confidence, core::Confidence::HIGH);
  EXPECT_EQ(alb.blast_radius, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(alb.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(alb.tags, (nlohmann::ordered_json{{"Team", "web"}}));
  EXPECT_EQ(alb.estimated_monthly_waste_usd, 16.425);
  EXPECT_EQ(alb.adjusted_monthly_waste_usd, std::nullopt);
  const auto& e = alb.evidence;
  EXPECT_EQ(e["lb_type"], "application");
  EXPECT_EQ(e["target_group_count"], 0);
  EXPECT_EQ(e["healthy_target_count"], 0);
  EXPECT_EQ(e["total_target_count"], 0);
  EXPECT_EQ(e["no_requests_14d"], true);
  EXPECT_EQ(e["age_coverage_sufficient"], true);
  EXPECT_EQ(e["lookback_days"], 14);
  EXPECT_EQ(e["cost_estimate_quality"], "approximate");
  EXPECT_EQ(e["blast_radius_reason"], "Load balancer may have DNS records or client integrations");
  EXPECT_FALSE(e.contains("confidence_downgrade_reason"));

  // The redirect load balancer served requests and the busy gateway load balancer carried flows
  // in its own namespace: neither is idle. The idle gateway load balancer is priced as such.
  const auto& gw = findings[1];
  EXPECT_EQ(gw.evidence["lb_name"], "idle-gwlb");
  EXPECT_EQ(gw.evidence["lb_type"], "gateway");
  EXPECT_EQ(gw.estimated_monthly_waste_usd, 9.125);
  EXPECT_EQ(gw.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_TRUE(sink.contains("No price snapshot given: using the built-in load balancer prices"));
}

TEST(IdleLoadBalancer, TargetGroupsWithoutHealthyTargetsAndNoTraffic) {
  FakeAws fake;
  queue_lb(fake, "network", {tg_page({"tg-1"}, "m2"), tg_page({"tg-2"})});
  fake.on_xml("DescribeTargetHealth", health({"unhealthy", "draining"}));
  fake.on_xml("DescribeTargetHealth", health({"Healthy"}));  // not "healthy"
  fake.on_json("GetMetricStatistics", R"({"Datapoints":[{"Timestamp":1705536000,"Average":0.0,"Maximum":0.0}]})");
  auto session = fake.session();
  auto findings = rule(kRule)->scan(session, "us-east-1", "t", scan_options(at("2024-01-20T00:00:00Z")));
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
  ASSERT_EQ(findings.size(), 1u);
  const auto& e = findings[0].evidence;
  EXPECT_EQ(findings[0].confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(e["target_group_count"], 2);
  EXPECT_EQ(e["healthy_target_count"], 0);
  EXPECT_EQ(e["total_target_count"], 3);
  EXPECT_EQ(e["age_days"], 19.0);
  EXPECT_EQ(e["age_coverage_ratio"], 1.357);
  // The second page of target groups was asked for with the marker of the first.
  int tg_calls = 0;
  for (const auto& r : fake.requests()) {
    if (r.operation == "DescribeTargetGroups" && ++tg_calls == 2) {
      EXPECT_EQ(r.form_value("Marker"), "m2");
    }
    if (r.operation == "GetMetricStatistics") {
      EXPECT_NE(r.body.find("\"AWS/NetworkELB\""), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("\"net/edge/9c8d7e\""), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(tg_calls, 2);
}

TEST(IdleLoadBalancer, YoungLoadBalancerIsDowngradedWithItsReason) {
  FakeAws fake;
  queue_lb(fake, "application", {tg_page({})});
  fake.on_json("GetMetricStatistics", R"({"Datapoints":[]})");
  auto session = fake.session();
  auto findings = rule(kRule)->scan(session, "us-east-1", "t", scan_options(at("2024-01-04T00:00:00Z")));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(findings[0].evidence["age_coverage_sufficient"], false);
  EXPECT_EQ(findings[0].evidence["age_days"], 3.0);
  ASSERT_TRUE(findings[0].evidence.contains("confidence_downgrade_reason"));
  EXPECT_EQ(findings[0].evidence.back(), findings[0].evidence["confidence_downgrade_reason"]);
}

// A read that decides whether the load balancer is reported (its tags, its target groups, their
// health, its traffic) skips it when it fails, and the rule fails naming the skip.
TEST(IdleLoadBalancer, FailedDecidingReadsSkipTheLoadBalancerAndFailTheRule) {
  struct Case {
    const char* name;
    std::function<void(FakeAws&)> queue;
    const char* first_error;
    const char* never_asked;  // an operation the skip must spare, or ""
  };
  const std::vector<Case> cases = {
      {"tags denied",
       [](FakeAws& fake) {
         fake.on_xml("GetCallerIdentity", kIdentity);
         fake.on_xml("DescribeLoadBalancers", lb_page("application"));
         fake.on_xml("DescribeTags", kDenied, 403);
       },
       "DescribeTags", "DescribeTargetGroups"},
      {"target groups denied",
       [](FakeAws& fake) {
         fake.on_xml("GetCallerIdentity", kIdentity);
         fake.on_xml("DescribeLoadBalancers", lb_page("application"));
         fake.on_xml("DescribeTags", "<DescribeTagsResponse><DescribeTagsResult><TagDescriptions/>"
                                     "</DescribeTagsResult></DescribeTagsResponse>");
         fake.on_xml("DescribeTargetGroups", kDenied, 403);
       },
       "DescribeTargetGroups", "GetMetricStatistics"},
      {"one target health denied",
       [](FakeAws& fake) {
         queue_lb(fake, "application", {tg_page({"tg-1", "tg-2"})});
         fake.on_xml("DescribeTargetHealth", "<DescribeTargetHealthResponse><DescribeTargetHealthResult>"
                                             "<TargetHealthDescriptions/></DescribeTargetHealthResult>"
                                             "</DescribeTargetHealthResponse>");
         fake.on_xml("DescribeTargetHealth", kDenied, 403);
       },
       "DescribeTargetHealth", "GetMetricStatistics"},
      {"metric denied",
       [](FakeAws& fake) {
         queue_lb(fake, "application", {tg_page({})});
         fake.on_json("GetMetricStatistics", R"({"__type":"AccessDenied","message":"no metrics for you"})", 400);
       },
       "GetMetricStatistics", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    c.queue(fake);
    auto session = fake.session();
    log::CaptureSink sink;
    const RuleRun run = run_rule(kRule, session, scan_options(at("2024-01-20T00:00:00Z")));
    EXPECT_TRUE(run.findings.empty());
    ASSERT_TRUE(run.failure);
    EXPECT_THAT(*run.failure, ::testing::HasSubstr("1 resource(s) skipped"));
    EXPECT_THAT(*run.failure, ::testing::HasSubstr(c.first_error));
    EXPECT_TRUE(sink.contains("skipped " + std::string(kArn)));
    if (*c.never_asked) {
      for (const auto& r : fake.requests()) EXPECT_NE(r.operation, c.never_asked);
    }
  }
}

TEST(IdleLoadBalancer, RemediationText) {
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                        .resource_id = kArn, .resource_type = "elbv2:loadbalancer",
                                        .rule_id = kRule, .evidence = {{"lb_name", "web-prod-alb"}},
                                        .estimated_monthly_waste_usd = 16.425});
  const auto r = rule(kRule)->generate_remediation(finding);
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo Remediation — AWS-ELB-001\n"
            "# Resource: " + std::string(kArn) + "\n"
            "# Est. Monthly Waste: $16.425\n"
            "#\n"
            "set -euo pipefail\n"
            "\n"
            "LB_ARN=\"" + std::string(kArn) + "\"\n"
            "REGION=\"us-east-1\"\n"
            "\n"
            "# Approval gate\n"
            "echo \"About to DELETE load balancer $LB_ARN\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws elbv2 delete-load-balancer --load-balancer-arn $LB_ARN --region $REGION\n"
            "echo \"Deleted load balancer at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo Remediation — AWS-ELB-001\n# Resource: web-prod-alb\n\nremoved {\n"
            "  from = aws_lb.idle_web_prod_alb\n\n  lifecycle {\n    destroy = true\n  }\n}\n");
  EXPECT_EQ(*r.duvovav,
            "name: remediate-web-prod-alb\ntrigger: manual\nsteps:\n  - notify:\n      channel: slack\n"
            "      message: |\n        Idle load balancer web-prod-alb in us-east-1\n        Monthly waste: $16.425\n"
            "  - approve:\n      timeout: 48h\n      approvers: [resource-owner]\n  - execute:\n"
            "      action: aws elbv2 delete-load-balancer --load-balancer-arn " + std::string(kArn) +
                " --region us-east-1\n");
  EXPECT_EQ(r.risk_summary, "None — load balancer has no active targets");
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");

  // Without a name or a waste figure.
  finding.evidence = nlohmann::ordered_json::object();
  finding.estimated_monthly_waste_usd = 0.0;
  const auto bare = rule(kRule)->generate_remediation(finding);
  EXPECT_NE(bare.cli_script->find("# Est. Monthly Waste: $N/A\n"), std::string::npos);
  EXPECT_NE(bare.terraform->find("# Resource: \n\nremoved {\n  from = aws_lb.idle_unknown\n"), std::string::npos);
  EXPECT_EQ(bare.duvovav->rfind("name: remediate-lb\n", 0), 0u);
  EXPECT_NE(bare.duvovav->find("Idle load balancer  in us-east-1"), std::string::npos);

  finding.evidence = {{"lb_name", "web$(reboot)"}};
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
}

}  // namespace balancer_idle_test
