// `tarnveldo scan --rules ID` against moto: every type, class or runtime a rule names as a target
// is one AWS offers. A step down goes to the next smaller size the family has, a move to another
// generation or architecture keeps the size only where the target family has it, and a saving is
// priced only when the proposed type costs less.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_run.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/moto.hpp"

namespace scan_targets_test {

namespace {

using nlohmann::json;
using tarnveldo::testing::CliRun;
using tarnveldo::testing::MotoServer;
using tarnveldo::testing::run_tarnveldo;
using tarnveldo::testing::TempDir;

// One seeded resource: its name, its type (or class, or runtime) and the target the rule names
// for it; no target: no finding, unless the rule reports without one (`reported`).
struct Row {
  std::string name;
  std::string type;
  std::optional<std::string> target;
  std::optional<double> waste = std::nullopt;
  bool reported = false;
};

std::map<std::string, std::string> moto_env() {
  return {{"AWS_ENDPOINT_URL", MotoServer::instance()->url()},
          {"AWS_ACCESS_KEY_ID", "AKIDTARGETS"},
          {"AWS_SECRET_ACCESS_KEY", "secret"},
          {"AWS_REGION", "us-east-1"}};
}

// The scan of one rule in us-east-1 (with more arguments when given); the envelope, and the
// standard error in `err`.
json scan(const std::string& rule, std::string& err, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"scan", "--rules", rule, "--region", "us-east-1"};
  args.insert(args.end(), more.begin(), more.end());
  const CliRun r = run_tarnveldo(args, moto_env());
  err = r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const json envelope = json::parse(r.out);
  EXPECT_EQ(envelope.at("failed_rules"), json::array()) << r.err;
  return envelope;
}

// The findings by the resource's name: the "Name" tag where there is one, else `id_key`'s
// evidence value, else the resource id.
std::map<std::string, json> by_name(const json& envelope, const std::string& id_key = "") {
  std::map<std::string, json> found;
  for (const auto& f : envelope.at("findings")) {
    std::string name = f.at("resource_id").get<std::string>();
    if (f.at("tags").contains("Name")) name = f["tags"]["Name"].get<std::string>();
    if (!id_key.empty()) name = f.at("evidence").at(id_key).get<std::string>();
    EXPECT_TRUE(found.emplace(name, f).second) << name;
  }
  return found;
}

// Checks each row against the findings: the target under `key`, the money, and that the
// proposal's script (when the rule writes one) names the target.
void check(const std::vector<Row>& rows, const std::map<std::string, json>& found, const std::string& key,
           const std::string& script_names = "") {
  std::size_t expected = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " (" + row.type + ")");
    if (!row.target && !row.reported) {
      EXPECT_FALSE(found.count(row.name)) << found.at(row.name).at("evidence").dump();
      continue;
    }
    ++expected;
    ASSERT_TRUE(found.count(row.name));
    const json& f = found.at(row.name);
    EXPECT_EQ(f["evidence"][key], row.target ? json(*row.target) : json(nullptr));
    if (row.waste) {
      EXPECT_EQ(f["estimated_monthly_waste_usd"], *row.waste);
    } else {
      EXPECT_TRUE(f["estimated_monthly_waste_usd"].is_null() || f["estimated_monthly_waste_usd"] == 0.0)
          << f["estimated_monthly_waste_usd"];
    }
    if (!script_names.empty() && row.target) {
      ASSERT_TRUE(f["remediation"].is_object());
      EXPECT_THAT(f["remediation"]["cli_script"].get<std::string>(),
                  ::testing::HasSubstr(script_names + *row.target));
    }
  }
  EXPECT_EQ(found.size(), expected);
}

// Running instances named by the rows, each with low CPU over the last hours.
void seed_instances(const std::vector<Row>& rows) {
  std::string seed = R"(
import datetime
ec2 = boto3.client("ec2")
cw = boto3.client("cloudwatch")
now = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
def idle(name, itype):
    iid = ec2.run_instances(ImageId="ami-12345678", InstanceType=itype, MinCount=1, MaxCount=1, TagSpecifications=[
        {"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}]}])["Instances"][0]["InstanceId"]
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=[
        {"MetricName": "CPUUtilization", "Timestamp": now - datetime.timedelta(hours=h),
         "Dimensions": [{"Name": "InstanceId", "Value": iid}], "Value": 1.0} for h in range(2, 5)])
)";
  for (const auto& row : rows) seed += "idle(\"" + row.name + "\", \"" + row.type + "\")\n";
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(seed);
}

// Available PostgreSQL DB instances named by the rows, each with low CPU over the last hours.
void seed_databases(const std::vector<Row>& rows) {
  std::string seed = R"(
import datetime
rds = boto3.client("rds")
cw = boto3.client("cloudwatch")
now = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
def idle(name, cls):
    rds.create_db_instance(DBInstanceIdentifier=name, DBInstanceClass=cls, Engine="postgres", MasterUsername="admin",
                           MasterUserPassword="Secret1234", AllocatedStorage=20)
    cw.put_metric_data(Namespace="AWS/RDS", MetricData=[
        {"MetricName": "CPUUtilization", "Timestamp": now - datetime.timedelta(hours=h),
         "Dimensions": [{"Name": "DBInstanceIdentifier", "Value": name}], "Value": 1.0} for h in range(2, 5)])
)";
  for (const auto& row : rows) seed += "idle(\"" + row.name + "\", \"" + row.type + "\")\n";
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(seed);
}

}  // namespace

// Steps down the ladder of sizes each family really has, whatever the built-in price table prices.
TEST(ScanTargets, OversizedInstancesStepToTheNextSizeTheFamilyHas) {
  TARNVELDO_REQUIRE_MOTO();
  const std::vector<Row> rows = {
      // Sizes the price table lacks are steps too (the saving then goes unpriced).
      {"r5-24x", "r5.24xlarge", "r5.16xlarge"},
      {"c6i-12x", "c6i.12xlarge", "c6i.8xlarge"},
      // Metal steps to the family's largest other size; the top of the m5 ladder.
      {"c5-metal", "c5.metal", "c5.24xlarge"},
      {"m5-metal", "m5.metal", "m5.24xlarge"},
      // c5 has gaps: 4xlarge, 9xlarge, 12xlarge, 18xlarge.
      {"c5-18x", "c5.18xlarge", "c5.12xlarge"},
      {"c5-9x", "c5.9xlarge", "c5.4xlarge", 620.5},
      {"m5-2x", "m5.2xlarge", "m5.xlarge", 140.16},
      // A family the price table lacks: found, unpriced.
      {"m5a-x", "m5a.xlarge", "m5a.large"},
      {"i3-2x", "i3.2xlarge", "i3.xlarge"},
      // The bottom of a ladder: no finding.
      {"t3-nano", "t3.nano", std::nullopt},
      {"m5-large", "m5.large", std::nullopt},
      {"c7g-medium", "c7g.medium", std::nullopt},
  };
  seed_instances(rows);
  std::string err;
  const json envelope = scan("AWS-EC2-002", err);
  check(rows, by_name(envelope), "recommended_instance_type", "\"Value\": \"");
}

// A price snapshot neither adds a size to a family nor makes a resize that saves nothing count
// as waste: the finding is made without money, the warning says why, and the total holds only
// real savings.
TEST(ScanTargets, SnapshotPricesMakeNoTargetAndNoNegativeWaste) {
  TARNVELDO_REQUIRE_MOTO();
  const std::vector<Row> instances = {
      {"m5-8x", "m5.8xlarge", "m5.4xlarge", 560.64},
      {"m5-x", "m5.xlarge", "m5.large"},
  };
  const std::vector<Row> databases = {
      {"orders", "db.m5.xlarge", "db.m5.large"},
      {"billing", "db.m5.2xlarge", "db.m5.xlarge", 249.66},
  };
  TempDir tmp;
  const std::string snapshot =
      tmp.write("prices.json", R"({"version": 1, "prices": {
          "ec2_instance": {"us-east-1": {"m5.6xlarge": 1.1, "m5.large": 0.96}},
          "rds_instance": {"us-east-1": {"db.m5.6xlarge": 1.1, "db.m5.large": 0.5}}}})")
          .string();

  seed_instances(instances);
  std::string err;
  json envelope = scan("AWS-EC2-002", err, {"--pricing-snapshot", snapshot});
  check(instances, by_name(envelope), "recommended_instance_type");
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "AWS-EC2-002: no saving priced for i-[0-9a-f]+: m5.large at \\$0.96/h costs no less than "
                       "m5.xlarge at \\$0.192/h"));
  EXPECT_EQ(envelope["total_monthly_waste_usd"], 560.64);

  seed_databases(databases);
  envelope = scan("AWS-RDS-001", err, {"--pricing-snapshot", snapshot});
  check(databases, by_name(envelope), "recommended_instance_class");
  EXPECT_THAT(err, ::testing::HasSubstr(
                       "AWS-RDS-001: no saving priced for orders: db.m5.large at $0.5/h costs no less than "
                       "db.m5.xlarge at $0.342/h"));
  EXPECT_EQ(envelope["total_monthly_waste_usd"], 249.66);
}

// RDS classes step down the sizes the family offers; at the bottom the finding names no class.
TEST(ScanTargets, OversizedDatabasesStepToTheNextClassTheFamilyHas) {
  TARNVELDO_REQUIRE_MOTO();
  const std::vector<Row> rows = {
      {"m5-xlarge", "db.m5.xlarge", "db.m5.large", 124.83},
      // The bottom of a family: reported without a class to resize to.
      {"m5-large", "db.m5.large", std::nullopt, std::nullopt, true},
      {"r6g-large", "db.r6g.large", std::nullopt, std::nullopt, true},
      {"m3-medium", "db.m3.medium", std::nullopt, std::nullopt, true},
      // Families with gaps in their sizes, and the top of the m5 ladder.
      {"m4-16x", "db.m4.16xlarge", "db.m4.10xlarge"},
      {"r4-16x", "db.r4.16xlarge", "db.r4.8xlarge"},
      {"m5-24x", "db.m5.24xlarge", "db.m5.16xlarge"},
  };
  seed_databases(rows);
  std::string err;
  const json envelope = scan("AWS-RDS-001", err);
  const auto found = by_name(envelope);
  check(rows, found, "recommended_instance_class", "--db-instance-class ");
  // Without a class there is no resize to propose.
  EXPECT_TRUE(found.at("m5-large")["remediation"].is_null());
}

// Older generations move to the same size in the newer family only where it has that size.
TEST(ScanTargets, OlderGenerationsMoveOnlyToSizesTheNewerFamilyHas) {
  TARNVELDO_REQUIRE_MOTO();
  const std::vector<Row> rows = {
      {"m3-medium", "m3.medium", std::nullopt},  // m6i starts at large
      {"m3-large", "m3.large", "m6i.large"},
      {"m4-10x", "m4.10xlarge", std::nullopt},
      {"m4-16x", "m4.16xlarge", "m6i.16xlarge"},
      {"i3-large", "i3.large", "i3en.large"},
      {"i3-4x", "i3.4xlarge", std::nullopt},
      {"i3-8x", "i3.8xlarge", std::nullopt},
      {"i3-16x", "i3.16xlarge", std::nullopt},
      {"t2-micro", "t2.micro", "t3.micro"},
      {"d2-x", "d2.xlarge", "d3.xlarge"},
  };
  seed_instances(rows);
  std::string err;
  const json envelope = scan("AWS-EC2-004", err);
  check(rows, by_name(envelope), "recommended_instance_type", "\"Value\": \"");
}

TEST(ScanTargets, GravitonMovesOnlyToSizesTheGravitonFamilyHas) {
  TARNVELDO_REQUIRE_MOTO();
  const std::vector<Row> rows = {
      {"c5-9x", "c5.9xlarge", std::nullopt},
      {"c5-18x", "c5.18xlarge", std::nullopt},
      {"m5-24x", "m5.24xlarge", std::nullopt},
      {"r5-24x", "r5.24xlarge", std::nullopt},
      {"c5n-9x", "c5n.9xlarge", std::nullopt},
      {"i3-metal", "i3.metal", std::nullopt},
      {"m5-x", "m5.xlarge", "m7g.xlarge"},
      {"c5-4x", "c5.4xlarge", "c7g.4xlarge"},
      {"i3-16x", "i3.16xlarge", "i4g.16xlarge"},
      {"m5-metal", "m5.metal", "m7g.metal"},
      {"t3-nano", "t3.nano", "t4g.nano"},
  };
  seed_instances(rows);
  std::string err;
  const json envelope = scan("AWS-EC2-005", err);
  check(rows, by_name(envelope), "recommended_graviton_type");
}

TEST(ScanTargets, OlderDatabaseClassesMoveOnlyToClassesTheNewerFamilyHas) {
  TARNVELDO_REQUIRE_MOTO();
  const std::vector<Row> rows = {
      {"m3-medium", "db.m3.medium", std::nullopt},
      {"m3-large", "db.m3.large", "db.m6i.large"},
      {"m4-10x", "db.m4.10xlarge", std::nullopt},
      {"m4-16x", "db.m4.16xlarge", "db.m6i.16xlarge"},
      {"t2-micro", "db.t2.micro", "db.t3.micro"},
      {"r3-8x", "db.r3.8xlarge", "db.r6i.8xlarge"},
      {"r4-16x", "db.r4.16xlarge", "db.r6i.16xlarge"},
  };
  seed_databases(rows);
  std::string err;
  const json envelope = scan("AWS-RDS-002", err);
  check(rows, by_name(envelope), "recommended_instance_class", "--db-instance-class ");
}

// arm64 is proposed only for runtimes Lambda offers on arm64.
TEST(ScanTargets, FunctionsMoveToArmOnlyOnRuntimesOfferedThere) {
  TARNVELDO_REQUIRE_MOTO();
  const std::vector<Row> rows = {
      {"py36", "python3.6", std::nullopt},
      {"py37", "python3.7", std::nullopt},
      {"py38", "python3.8", "arm64"},
      {"py312", "python3.12", "arm64"},
      {"node18", "nodejs18.x", "arm64"},
      {"go", "go1.x", std::nullopt},
  };
  std::string seed = R"(
import io, zipfile
iam = boto3.client("iam")
lam = boto3.client("lambda")
role = iam.create_role(RoleName="fn-role", AssumeRolePolicyDocument=json.dumps({"Version": "2012-10-17", "Statement": [
    {"Effect": "Allow", "Principal": {"Service": "lambda.amazonaws.com"}, "Action": "sts:AssumeRole"}]}))["Role"]["Arn"]
archive = io.BytesIO()
with zipfile.ZipFile(archive, "w") as z:
    z.writestr("handler.py", "def handler(event, context):\n    return {}\n")
def function(name, runtime):
    lam.create_function(FunctionName=name, Role=role, Runtime=runtime, Handler="handler.handler",
                        Code={"ZipFile": archive.getvalue()})
)";
  for (const auto& row : rows) seed += "function(\"" + row.name + "\", \"" + row.type + "\")\n";
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(seed);
  std::string err;
  const json envelope = scan("AWS-LAMBDA-003", err);
  check(rows, by_name(envelope, "function_name"), "recommended_architecture");
}

}  // namespace scan_targets_test
