// One account's scan with its rule runs side by side: the real scanner and the tool's rules over
// three regions, against the project's fake AWS endpoint answering every request after a fixed
// latency. Prints the wall time against the sequential bound (requests x latency) and against
// the parallel bound (that over the runs in flight), the GetCallerIdentity requests of one scan
// (one per session) and the TCP connections it opened.
//
// Goal: with 8 runs in flight, wall time at most 1.3 x the parallel bound (no (rule, region) run
// ends before its own chain of requests); with 1, within 1.1 x the sequential bound.
//
//   make bench   (or build/bench/bench_scan_parallel)

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_aws.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"
#include "tarnveldo/rules/registry.hpp"

namespace {

using namespace std::chrono_literals;
namespace paws = tarnveldo::providers::aws;
using tarnveldo::testing::FakeAws;
using tarnveldo::testing::FakeReply;

constexpr auto kLatency = 20ms;
const std::vector<std::string> kRegions = {"us-east-1", "eu-west-1", "ap-southeast-2"};
// Resources per region: each rule's run makes a listing plus a few requests per resource.
constexpr int kInstances = 12;
constexpr int kNatGateways = 4;
constexpr int kLoadBalancers = 4;
constexpr int kFunctions = 4;
constexpr int kClusters = 12;

FakeReply xml(std::string body) { return FakeReply{200, std::move(body), {{"Content-Type", "text/xml"}}}; }
FakeReply json_reply(std::string body, const char* type = "application/x-amz-json-1.0") {
  return FakeReply{200, std::move(body), {{"Content-Type", type}}};
}

// Every region holds the same idle resources; metrics are empty (the resources look idle).
void script_account(FakeAws& fake) {
  fake.set_latency(kLatency);
  fake.always("GetCallerIdentity",
              xml("<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
                  "<Arn>arn:aws:iam::123456789012:user/bench</Arn><UserId>U</UserId></GetCallerIdentityResult>"
                  "</GetCallerIdentityResponse>"));
  fake.always("GetMetricStatistics", json_reply(R"({"Label": "m", "Datapoints": []})"));

  std::string instances;
  for (int i = 0; i < kInstances; ++i) {
    instances += "<item><instanceId>i-" + std::to_string(1000 + i) +
                 "</instanceId><instanceType>m5.large</instanceType><instanceState><code>80</code><name>stopped"
                 "</name></instanceState><reason>User initiated (2020-01-01 00:00:00 GMT)</reason>"
                 "<blockDeviceMapping><item><deviceName>/dev/xvda</deviceName><ebs><volumeId>vol-" +
                 std::to_string(1000 + i) + "</volumeId></ebs></item></blockDeviceMapping></item>";
  }
  fake.always("DescribeInstances", xml("<DescribeInstancesResponse><reservationSet><item><instancesSet>" + instances +
                                       "</instancesSet></item></reservationSet></DescribeInstancesResponse>"));
  fake.always("DescribeVolumes",
              xml("<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1000</volumeId><size>100</size>"
                  "<volumeType>gp3</volumeType></item></volumeSet></DescribeVolumesResponse>"));

  std::string gateways;
  for (int i = 0; i < kNatGateways; ++i) {
    gateways += "<item><natGatewayId>nat-" + std::to_string(1000 + i) + "</natGatewayId><state>available</state></item>";
  }
  fake.always("DescribeNatGateways", xml("<DescribeNatGatewaysResponse><natGatewaySet>" + gateways +
                                         "</natGatewaySet></DescribeNatGatewaysResponse>"));
  fake.always("DescribeRouteTables", xml("<DescribeRouteTablesResponse><routeTableSet/></DescribeRouteTablesResponse>"));

  std::string balancers;
  for (int i = 0; i < kLoadBalancers; ++i) {
    balancers += "<member><LoadBalancerArn>arn:aws:elasticloadbalancing:us-east-1:123456789012:loadbalancer/app/lb" +
                 std::to_string(i) + "/0123456789abcdef</LoadBalancerArn><LoadBalancerName>lb" + std::to_string(i) +
                 "</LoadBalancerName><Type>application</Type><CreatedTime>2020-01-01T00:00:00Z</CreatedTime></member>";
  }
  fake.always("DescribeLoadBalancers",
              xml("<DescribeLoadBalancersResponse><DescribeLoadBalancersResult><LoadBalancers>" + balancers +
                  "</LoadBalancers></DescribeLoadBalancersResult></DescribeLoadBalancersResponse>"));
  fake.always("DescribeTags", xml("<DescribeTagsResponse><DescribeTagsResult><TagDescriptions/></DescribeTagsResult>"
                                  "</DescribeTagsResponse>"));
  fake.always("DescribeTargetGroups",
              xml("<DescribeTargetGroupsResponse><DescribeTargetGroupsResult><TargetGroups/></DescribeTargetGroupsResult>"
                  "</DescribeTargetGroupsResponse>"));

  std::string functions;
  for (int i = 0; i < kFunctions; ++i) {
    const std::string name = "fn" + std::to_string(i);
    functions += std::string(functions.empty() ? "" : ",") + R"({"FunctionName": ")" + name +
                 R"(", "FunctionArn": "arn:aws:lambda:us-east-1:123456789012:function:)" + name +
                 R"(", "Runtime": "python3.12", "MemorySize": 128, "LastModified": "2020-01-01T00:00:00.000+0000"})";
    fake.always("GET /2015-03-31/functions/" + name, json_reply(R"({"Tags": {}})", "application/json"));
    fake.always("GET /2019-09-30/functions/" + name + "/provisioned-concurrency",
                json_reply(R"({"ProvisionedConcurrencyConfigs": []})", "application/json"));
  }
  fake.always("GET /2015-03-31/functions", json_reply(R"({"Functions": [)" + functions + "]}", "application/json"));

  std::string clusters;
  for (int i = 0; i < kClusters; ++i) {
    clusters += "<Cluster><ClusterIdentifier>dw" + std::to_string(i) +
                "</ClusterIdentifier><NodeType>dc2.large</NodeType><NumberOfNodes>2</NumberOfNodes>"
                "<ClusterStatus>available</ClusterStatus><ClusterCreateTime>2020-01-01T00:00:00Z</ClusterCreateTime>"
                "</Cluster>";
  }
  fake.always("DescribeClusters", xml("<DescribeClustersResponse><DescribeClustersResult><Clusters>" + clusters +
                                      "</Clusters></DescribeClustersResult></DescribeClustersResponse>"));
  fake.always("DescribeScheduledActions",
              xml("<DescribeScheduledActionsResponse><DescribeScheduledActionsResult><ScheduledActions/>"
                  "</DescribeScheduledActionsResult></DescribeScheduledActionsResponse>"));
}

tarnveldo::core::RuleList idle_rules() {
  return tarnveldo::rules::select_rules({"AWS-EC2-001", "AWS-ELB-001", "AWS-NGW-001", "AWS-LAMBDA-001", "AWS-RS-002"},
                                        {});
}

void BM_ScanThreeRegions(benchmark::State& state) {
  const auto parallel_runs = static_cast<std::size_t>(state.range(0));
  double requests = 0, identity = 0, connections = 0, failed = 0, findings = 0, max_in_flight = 0, wall_ms = 0;
  for (auto _ : state) {
    FakeAws fake;  // fresh per scan: its counts are the scan's
    script_account(fake);
    paws::AWSScanner scanner(paws::SafeAwsSession(fake.session()), idle_rules(), nullptr, nullptr, "bench",
                             parallel_runs);
    tarnveldo::core::ScanOptions options;
    options.scan_time = tarnveldo::core::datetime::now_utc();
    const auto start = std::chrono::steady_clock::now();
    paws::ScanResult result = scanner.scan_with_status(kRegions, {}, options);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(wall.count());
    wall_ms += wall.count() * 1000.0;
    requests = static_cast<double>(fake.requests().size());
    identity = static_cast<double>(fake.count("GetCallerIdentity"));
    connections = static_cast<double>(fake.connection_count());
    max_in_flight = static_cast<double>(fake.max_in_flight());
    failed = static_cast<double>(result.failed_rules.size() + fake.problems().size());
    findings = static_cast<double>(result.findings.size());
  }
  const double latency_ms = std::chrono::duration<double, std::milli>(kLatency).count();
  const double sequential_ms = requests * latency_ms;
  const double parallel_ms = sequential_ms / static_cast<double>(parallel_runs);
  state.counters["requests"] = requests;
  state.counters["seq_bound_ms"] = sequential_ms;
  state.counters["par_bound_ms"] = parallel_ms;
  // Wall time over the bound of this many runs in flight: goal <= 1.3 at 8, <= 1.1 at 1.
  const double mean_wall_ms = wall_ms / static_cast<double>(state.iterations());
  state.counters["x_bound"] = mean_wall_ms / parallel_ms;
  state.counters["x_seq_bound"] = mean_wall_ms / sequential_ms;
  state.counters["caller_identity"] = identity;
  state.counters["connections"] = connections;
  state.counters["max_in_flight"] = max_in_flight;
  state.counters["findings"] = findings;
  state.counters["failed"] = failed;  // failed rule runs and unanswered requests: 0 expected
}
BENCHMARK(BM_ScanThreeRegions)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
