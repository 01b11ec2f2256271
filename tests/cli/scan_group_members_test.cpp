// `tarnveldo scan` over instances that an Auto Scaling group owns: the group replaces an instance
// stopped or terminated outside it and launches its template's type again, so no proposal stops,
// resizes or terminates such an instance; it names the group and says what to change in it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "support/cli_run.hpp"
#include "support/files.hpp"
#include "support/moto.hpp"
#include "support/scoped_env.hpp"

namespace scan_group_members_test {

namespace {

using nlohmann::json;
using tarnveldo::testing::MotoServer;
using ::testing::HasSubstr;

}  // namespace

// On moto: a launch-template group of one m5.xlarge with low CPU (oversized, and x86 with a
// Graviton counterpart), a launch-configuration group of two m4.xlarge (an older generation), one
// of them stopped, and a plain m5.xlarge with low CPU that no group owns.
TEST(ScanGroupMembers, ProposalsChangeTheGroupNotTheInstance) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  const json ids = json::parse(MotoServer::instance()->seed(R"(
import datetime
ec2 = boto3.client("ec2")
asg = boto3.client("autoscaling")
cw = boto3.client("cloudwatch")
ec2.create_launch_template(LaunchTemplateName="web", LaunchTemplateData={"ImageId": "ami-12345678", "InstanceType": "m5.xlarge"})
asg.create_auto_scaling_group(AutoScalingGroupName="web-asg", LaunchTemplate={"LaunchTemplateName": "web", "Version": "$Default"},
                              MinSize=1, MaxSize=2, DesiredCapacity=1, AvailabilityZones=["us-east-1a"])
asg.create_launch_configuration(LaunchConfigurationName="legacy-lc", ImageId="ami-12345678", InstanceType="m4.xlarge")
asg.create_auto_scaling_group(AutoScalingGroupName="legacy-asg", LaunchConfigurationName="legacy-lc", MinSize=0,
                              MaxSize=3, DesiredCapacity=2, AvailabilityZones=["us-east-1a"])
def members(name):
    group = asg.describe_auto_scaling_groups(AutoScalingGroupNames=[name])["AutoScalingGroups"][0]
    return sorted(i["InstanceId"] for i in group["Instances"])
web = members("web-asg")[0]
legacy, stopped = members("legacy-asg")
ec2.stop_instances(InstanceIds=[stopped])
plain = ec2.run_instances(ImageId="ami-12345678", InstanceType="m5.xlarge", MinCount=1, MaxCount=1)["Instances"][0]["InstanceId"]
at = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)
for iid in (web, plain):
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=[{"MetricName": "CPUUtilization", "Value": 1.0, "Timestamp": at,
                                                         "Dimensions": [{"Name": "InstanceId", "Value": iid}]}])
print(json.dumps({"web": web, "legacy": legacy, "stopped": stopped, "plain": plain}))
)"));
  tarnveldo::testing::TempDir tmp;
  const auto out = tmp.path() / "scan.json";
  // moto's stop reason carries no GMT time, so the launch time stands for it: any stop counts.
  const auto thresholds = tmp.write("thresholds.json", R"({"AWS-EC2-001": {"idle_days": 1e-9}})");
  const auto run = tarnveldo::testing::run_tarnveldo(
      {"scan", "--rules", "AWS-EC2-001,AWS-EC2-002,AWS-EC2-004,AWS-EC2-005", "--thresholds", thresholds.string(),
       "-o", out.string()},
      tarnveldo::testing::endpoint_env(MotoServer::instance()->url()));
  ASSERT_EQ(run.status, 0) << run.err;
  const json scan = json::parse(tarnveldo::testing::read_file(out));
  EXPECT_EQ(scan["failed_rules"], json::array());
  std::map<std::pair<std::string, std::string>, json> found;
  for (const auto& f : scan["findings"]) found[{f["rule_id"], f["resource_id"]}] = f;

  struct Case {
    const char* rule;
    const char* instance;
    const char* group;
    const char* step;      // in the guidance
    const char* rollback;  // in the rollback step
  };
  const std::string stopped = ids["stopped"];
  const std::vector<Case> cases = {
      {"AWS-EC2-001", "stopped", "legacy-asg",
       "aws autoscaling terminate-instance-in-auto-scaling-group --instance-id STOPPED "
       "--should-decrement-desired-capacity --region us-east-1",
       "Raise the desired capacity of Auto Scaling group \"legacy-asg\" back by one; the group launches a new "
       "instance from its launch template"},
      {"AWS-EC2-002", "web", "web-asg", "Put instance type m5.large in a new version of the group's launch template",
       "Change the launch template (or launch configuration) of Auto Scaling group \"web-asg\" back to instance type "
       "m5.xlarge"},
      {"AWS-EC2-004", "legacy", "legacy-asg", "Put instance type m6i.xlarge in a new version",
       "Change the launch template (or launch configuration) of Auto Scaling group \"legacy-asg\" back to instance "
       "type m4.xlarge"},
      {"AWS-EC2-005", "web", "web-asg", "Put instance type m7g.xlarge with an arm64 image (AMI) in a new version",
       "Change the launch template (or launch configuration) of Auto Scaling group \"web-asg\" back to instance type "
       "m5.xlarge with its x86_64 image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.instance);
    const std::string id = ids[c.instance];
    const auto it = found.find({c.rule, id});
    ASSERT_NE(it, found.end());
    const json& f = it->second;
    const std::string label = std::string("Auto Scaling group \"") + c.group + "\"";
    EXPECT_THAT(f["evidence"]["blast_radius_reason"].get<std::string>(), HasSubstr(label));
    const json& r = f["remediation"];
    ASSERT_TRUE(r.is_object()) << f.dump();
    EXPECT_TRUE(r["cli_script"].is_null()) << r["cli_script"];
    EXPECT_TRUE(r["terraform"].is_null()) << r["terraform"];
    for (const char* command : {"stop-instances", "terminate-instances", "modify-instance-attribute"}) {
      EXPECT_THAT(r.dump(), ::testing::Not(HasSubstr(command)));
    }
    std::string step = c.step;
    if (const auto at = step.find("STOPPED"); at != std::string::npos) step.replace(at, 7, stopped);
    const std::string guidance = r["duvovav"];
    EXPECT_THAT(guidance, ::testing::StartsWith("# Tarnveldo — " + std::string(c.rule) + ": " + id + " in " + label));
    EXPECT_THAT(guidance, HasSubstr(step));
    EXPECT_THAT(r["risk_summary"].get<std::string>(), HasSubstr(id + " belongs to " + label));
    ASSERT_EQ(r["rollback_steps"].size(), 1u);
    EXPECT_THAT(r["rollback_steps"][0].get<std::string>(), HasSubstr(c.rollback));
  }
  // The instance no group owns keeps its resize script.
  const auto plain = found.find({"AWS-EC2-002", ids["plain"].get<std::string>()});
  ASSERT_NE(plain, found.end());
  EXPECT_THAT(plain->second["remediation"]["cli_script"].get<std::string>(), HasSubstr("aws ec2 stop-instances"));
  EXPECT_EQ(plain->second["evidence"]["blast_radius_reason"], "Instance resize requires a stop/start cycle");
}

}  // namespace scan_group_members_test
