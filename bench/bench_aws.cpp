// AWS client layer hot paths: parsing large EC2 pages and signing a request.

#include <benchmark/benchmark.h>

#include <string>

#include "tarnveldo/aws/model.hpp"
#include "tarnveldo/aws/protocols.hpp"
#include "tarnveldo/aws/sigv4.hpp"

namespace {

using namespace tarnveldo::aws;

std::string volumes_page(int count) {
  std::string body = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r</requestId><volumeSet>)";
  for (int i = 0; i < count; ++i) {
    std::string id = "vol-" + std::to_string(100000000 + i);
    body += "<item><volumeId>" + id + "</volumeId><size>" + std::to_string(8 + i % 500) +
            "</size><snapshotId>snap-0123456789abcdef0</snapshotId><availabilityZone>us-east-1a</availabilityZone>"
            "<status>available</status><createTime>2026-12-16T21:10:54.123Z</createTime><attachmentSet>";
    if (i % 2) {
      body += "<item><volumeId>" + id + "</volumeId><instanceId>i-0123456789abcdef0</instanceId><device>/dev/xvda</device>"
              "<status>attached</status><attachTime>2026-12-01T00:00:00.000Z</attachTime>"
              "<deleteOnTermination>true</deleteOnTermination></item>";
    }
    body += "</attachmentSet><volumeType>gp3</volumeType><iops>3000</iops><encrypted>false</encrypted>"
            "<throughput>125</throughput><multiAttachEnabled>false</multiAttachEnabled><tagSet>"
            "<item><key>team</key><value>data</value></item><item><key>env</key><value>prod</value></item></tagSet></item>";
  }
  return body + "</volumeSet><nextToken>abc</nextToken></DescribeVolumesResponse>";
}

std::string instances_page(int count) {
  std::string body = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r</requestId><reservationSet>)";
  for (int i = 0; i < count; ++i) {
    std::string id = "i-" + std::to_string(1000000000 + i);
    body += "<item><reservationId>r-" + std::to_string(i) + "</reservationId><ownerId>123456789012</ownerId><groupSet/>"
            "<instancesSet><item><instanceId>" + id + "</instanceId><imageId>ami-12345678</imageId>"
            "<instanceState><code>16</code><name>running</name></instanceState>"
            "<privateDnsName>ip-10-0-0-1.ec2.internal</privateDnsName><dnsName/><reason/><amiLaunchIndex>0</amiLaunchIndex>"
            "<productCodes/><instanceType>m5.large</instanceType><launchTime>2026-11-01T08:00:00.000Z</launchTime>"
            "<placement><availabilityZone>us-east-1a</availabilityZone><tenancy>default</tenancy></placement>"
            "<monitoring><state>disabled</state></monitoring><subnetId>subnet-1</subnetId><vpcId>vpc-1</vpcId>"
            "<privateIpAddress>10.0.0.1</privateIpAddress><groupSet><item><groupId>sg-1</groupId><groupName>web</groupName></item></groupSet>"
            "<architecture>x86_64</architecture><rootDeviceType>ebs</rootDeviceType><rootDeviceName>/dev/xvda</rootDeviceName>"
            "<blockDeviceMapping><item><deviceName>/dev/xvda</deviceName><ebs><volumeId>vol-1</volumeId><status>attached</status>"
            "<attachTime>2026-11-01T08:00:01.000Z</attachTime><deleteOnTermination>true</deleteOnTermination></ebs></item></blockDeviceMapping>"
            "<virtualizationType>hvm</virtualizationType><tagSet><item><key>Name</key><value>web-" + std::to_string(i) +
            "</value></item></tagSet><hypervisor>xen</hypervisor><networkInterfaceSet/><ebsOptimized>true</ebsOptimized>"
            "<cpuOptions><coreCount>1</coreCount><threadsPerCore>2</threadsPerCore></cpuOptions></item></instancesSet></item>";
  }
  return body + "</reservationSet></DescribeInstancesResponse>";
}

// A JSON-protocol page for comparison with the XML ones.
std::string log_groups_page(int count) {
  std::string body = R"({"logGroups":[)";
  for (int i = 0; i < count; ++i) {
    std::string name = "/aws/lambda/function-" + std::to_string(i);
    body += std::string(i ? "," : "") + R"({"logGroupName":")" + name + R"(","creationTime":1700000000123,"retentionInDays":30,)" +
            R"("metricFilterCount":0,"arn":"arn:aws:logs:us-east-1:123456789012:log-group:)" + name + R"(:*",)" +
            R"("storedBytes":)" + std::to_string(1000 * i) + R"(,"logGroupClass":"STANDARD","logGroupArn":"arn:aws:logs:us-east-1:123456789012:log-group:)" +
            name + R"(","deletionProtectionEnabled":false})";
  }
  return body + R"(],"nextToken":"abc"})";
}

void parse_page(benchmark::State& state, const char* client, const char* operation, const std::string& body) {
  const ServiceModel& model = service_model(client);
  const Operation& op = model.operation(operation);
  HttpResponse response;
  response.status = 200;
  response.body = body;
  for (auto _ : state) {
    auto out = parse_response(model, op, response);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_ParseDescribeVolumes1000(benchmark::State& state) { parse_page(state, "ec2", "DescribeVolumes", volumes_page(1000)); }
void BM_ParseDescribeInstances1000(benchmark::State& state) { parse_page(state, "ec2", "DescribeInstances", instances_page(1000)); }
void BM_ParseDescribeLogGroups1000(benchmark::State& state) { parse_page(state, "logs", "DescribeLogGroups", log_groups_page(1000)); }

void BM_SignRequest(benchmark::State& state) {
  const ServiceModel& ec2 = service_model("ec2");
  HttpRequest base;
  base.host = "ec2.us-east-1.amazonaws.com";
  serialize_request(ec2, ec2.operation("DescribeVolumes"), {{"MaxResults", 500}, {"Filters", {{{"Name", "status"}, {"Values", {"available"}}}}}}, "", base);
  Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "token", {}, "bench"};
  SigningParams params;
  params.service = "ec2";
  params.region = "us-east-1";
  params.time = tarnveldo::core::datetime::now_utc();
  for (auto _ : state) {
    HttpRequest request = base;
    auto result = sign_request(request, credentials, params);
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_ParseDescribeVolumes1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDescribeInstances1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDescribeLogGroups1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
