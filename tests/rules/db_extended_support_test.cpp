// AWS-RDS-003 on moto's RDS, and on the project's fake endpoint for failed reads and call counts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/rules/modernization/db_extended_support.hpp"

namespace db_extended_support_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using nlohmann::ordered_json;
namespace mod = tarnveldo::rules::modernization;

namespace {

const char* kScan = "2030-03-01T00:00:00Z";

std::map<std::string, const core::Finding*> by_id(const std::vector<core::Finding>& findings) {
  std::map<std::string, const core::Finding*> out;
  for (const auto& f : findings) out[f.resource_id] = &f;
  return out;
}

}  // namespace

TEST(RDSExtendedSupport, MajorVersionsAndVcpuEstimates) {
  struct Version {
    const char* engine;
    const char* version;
    std::optional<std::string> major;
  };
  for (const Version& v : std::vector<Version>{
           {"mysql", "5.7.44", "5.7"},
           {"aurora-mysql", "8.0.mysql_aurora.3.05.2", "8.0"},
           {"aurora-mysql", "5.7.mysql_aurora.2.11.2", "5.7"},
           {"mysql", "8", std::nullopt},
           {"mysql", "8.", std::nullopt},
           {"mysql", "v5.7", std::nullopt},
           {"postgres", "11.22", "11"},
           {"aurora-postgresql", "11.9", "11"},
           {"postgres", "12.x", "12"},
           {"postgres", "x11", std::nullopt},
           {"mariadb", "5.7.44", std::nullopt},
           {"oracle-ee", "11.2", std::nullopt},
           {"unknown", "unknown", std::nullopt},
       }) {
    EXPECT_EQ(mod::extended_support_major_version(v.engine, v.version), v.major) << v.engine << " " << v.version;
  }
  struct Vcpus {
    const char* instance_class;
    long long vcpus;
  };
  for (const Vcpus& v : std::vector<Vcpus>{{"db.t2.micro", 1},    {"db.t3.micro", 2},   {"db.m4.16xlarge", 64},
                                           {"db.m5.24xlarge", 96}, {"db.r6g.large", 2},  {"db.t4g.xlarge", 4},
                                           {"db.x2g.xlarge", 4},   {"db.r6g.medium", 2}, {"unknown", 2}}) {
    EXPECT_EQ(mod::estimate_rds_vcpus(v.instance_class), v.vcpus) << v.instance_class;
  }
}

// Engines and versions in and out of the table, classes in and out of the vCPU table, Multi-AZ,
// owner and exemption tags.
TEST(RDSExtendedSupport, MotoInstances) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(R"(
rds = boto3.client("rds")
def db(name, engine, version, cls="db.t3.micro", tags=(), **more):
    rds.create_db_instance(DBInstanceIdentifier=name, DBInstanceClass=cls, Engine=engine, EngineVersion=version,
                           MasterUsername="admin", MasterUserPassword="Secret1234", AllocatedStorage=20,
                           Tags=list(tags), **more)
db("mysql57", "mysql", "5.7.44")
db("mysql57-t2-multi", "mysql", "5.7.44", "db.t2.micro", MultiAZ=True, tags=[{"Key": "Team", "Value": "data"}])
db("pg11-huge", "postgres", "11.22", "db.m5.24xlarge", tags=[{"Key": "owner", "Value": ""}])
db("pg11-x2g", "postgres", "11.22", "db.x2g.xlarge")
db("aurora-pg11", "aurora-postgresql", "11.9", "db.r5.large")
db("pg12", "postgres", "12.15")
db("aurora-mysql8", "aurora-mysql", "8.0.mysql_aurora.3.05.2")
db("mariadb", "mariadb", "5.7.44")
db("mysql-nodot", "mysql", "8")
db("pg11-exempt", "postgres", "11.22", tags=[{"Key": "tarnveldo:exempt", "Value": "2031-01-01"}])
)");
  auto session = moto_session();
  const RuleRun run = run_rule("AWS-RDS-003", session, scan_options(at(kScan)));
  ASSERT_FALSE(run.failure) << *run.failure;
  const auto found = by_id(run.findings);
  std::vector<std::string> reported;
  for (const auto& [id, f] : found) reported.push_back(id);
  EXPECT_EQ(reported,
            (std::vector<std::string>{"aurora-pg11", "mysql57", "mysql57-t2-multi", "pg11-huge", "pg11-x2g"}));

  const core::Finding& mysql = *found.at("mysql57");
  EXPECT_EQ(mysql.resource_type, "rds:instance");
  EXPECT_EQ(mysql.account_id, "123456789012");
  EXPECT_EQ(mysql.confidence, core::Confidence::HIGH);
  EXPECT_EQ(mysql.blast_radius, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(mysql.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(mysql.estimated_monthly_waste_usd, 146.0);
  EXPECT_EQ(mysql.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(mysql.scanned_at, "2030-03-01T00:00:00+00:00");
  EXPECT_FALSE(mysql.remediation);
  EXPECT_EQ(mysql.evidence.dump(),
            ordered_json({{"engine", "mysql"},
                          {"engine_version", "5.7.44"},
                          {"major_version", "5.7"},
                          {"upgrade_target", "8.0"},
                          {"instance_class", "db.t3.micro"},
                          {"estimated_vcpus", 2},
                          {"vcpu_estimate_method", "known"},
                          {"extended_support_cost_per_vcpu_monthly", 73.0},
                          {"multi_az", false},
                          {"blast_radius_reason", "Major version upgrade (mysql 5.7 -> 8.0) cannot be reversed. "
                                                  "Application SQL must be tested first."},
                          {"cost_estimate_quality", "exact"},
                          {"lookback_days", 0}})
                .dump());

  struct Row {
    const char* id;
    double waste;
    long long vcpus;
    const char* method;
    core::OwnershipSignal ownership;
  };
  for (const Row& row : std::vector<Row>{
           {"mysql57-t2-multi", 146.0, 1, "known", core::OwnershipSignal::OWNED},  // the standby pays too
           {"pg11-huge", 7008.0, 96, "heuristic", core::OwnershipSignal::OWNED},
           {"pg11-x2g", 292.0, 4, "heuristic", core::OwnershipSignal::UNOWNED},
           {"aurora-pg11", 146.0, 2, "known", core::OwnershipSignal::UNOWNED},
       }) {
    SCOPED_TRACE(row.id);
    const core::Finding& f = *found.at(row.id);
    EXPECT_EQ(f.estimated_monthly_waste_usd, row.waste);
    EXPECT_EQ(f.evidence.at("estimated_vcpus"), row.vcpus);
    EXPECT_EQ(f.evidence.at("vcpu_estimate_method"), row.method);
    EXPECT_EQ(f.evidence.at("cost_estimate_quality"), std::string(row.method) == "known" ? "exact" : "approximate");
    EXPECT_EQ(f.ownership_signal, row.ownership);
    EXPECT_EQ(f.confidence, core::Confidence::HIGH);
  }
  EXPECT_EQ(found.at("mysql57-t2-multi")->evidence.at("multi_az"), true);
  EXPECT_EQ(found.at("aurora-pg11")->evidence.at("upgrade_target"), "15");

  // Without a checker the exempt instance is reported.
  const RuleRun unchecked = run_rule("AWS-RDS-003", session, scan_options(at(kScan), false));
  EXPECT_EQ(unchecked.findings.size(), 6u);
}

namespace {

const std::string kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";
const std::string kDenied =
    "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>denied</Message></Error></ErrorResponse>";
const std::string kNoTags =
    "<ListTagsForResourceResponse><ListTagsForResourceResult><TagList/></ListTagsForResourceResult>"
    "</ListTagsForResourceResponse>";

std::string db_item(const std::string& id, const std::string& engine, const std::string& version) {
  return "<DBInstance><DBInstanceIdentifier>" + id + "</DBInstanceIdentifier><DBInstanceClass>db.t3.micro"
         "</DBInstanceClass><Engine>" + engine + "</Engine><EngineVersion>" + version + "</EngineVersion>"
         "<DBInstanceArn>arn:aws:rds:us-east-1:111122223333:db:" + id + "</DBInstanceArn></DBInstance>";
}

std::string db_page(const std::string& items, const std::string& marker = "") {
  std::string page = "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>" + items + "</DBInstances>";
  if (!marker.empty()) page.append("<Marker>").append(marker).append("</Marker>");
  page.append("</DescribeDBInstancesResult></DescribeDBInstancesResponse>");
  return page;
}

}  // namespace

// Tags are read only for version-qualifying instances; a failed tag read skips that instance and a
// failed second page keeps the first page's findings; either way the rule fails.
TEST(RDSExtendedSupport, FailedReadsAndTagCalls) {
  for (const bool with_checker : {true, false}) {
    SCOPED_TRACE(with_checker ? "with checker" : "without checker");
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("DescribeDBInstances", db_page(db_item("db-1", "mysql", "5.7.44") + db_item("db-2", "mysql", "8.0.35") +
                                                   db_item("db-3", "postgres", "11.22") +
                                                   db_item("db-4", "mariadb", "10.6.14"),
                                               "page-2"));
    fake.on_xml("DescribeDBInstances", kDenied, 403);
    fake.on_xml("ListTagsForResource", kNoTags);
    fake.on_xml("ListTagsForResource", kDenied, 403);
    auto session = fake.session();
    const RuleRun run = run_rule("AWS-RDS-003", session, scan_options(at(kScan), with_checker));
    ASSERT_EQ(run.findings.size(), 1u) << ::testing::PrintToString(fake.problems());
    EXPECT_EQ(run.findings[0].resource_id, "db-1");
    EXPECT_EQ(run.findings[0].account_id, "111122223333");
    ASSERT_TRUE(run.failure);
    EXPECT_THAT(*run.failure, ::testing::HasSubstr("DescribeDBInstances failed part-way"));
    EXPECT_EQ(fake.count("ListTagsForResource"), 2u);
    EXPECT_EQ(fake.requests().back().form_value("Marker"), "page-2");
  }
  {
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("DescribeDBInstances", db_page(db_item("db-1", "mysql", "5.7.44") + db_item("db-2", "postgres", "11.1")));
    fake.on_xml("ListTagsForResource", kDenied, 403);
    fake.on_xml("ListTagsForResource", kNoTags);
    auto session = fake.session();
    const RuleRun run = run_rule("AWS-RDS-003", session, scan_options(at(kScan)));
    ASSERT_EQ(run.findings.size(), 1u);
    EXPECT_EQ(run.findings[0].resource_id, "db-2");
    ASSERT_TRUE(run.failure);
    EXPECT_THAT(*run.failure, ::testing::HasSubstr("db-1 (skipped)"));
  }
}

TEST(RDSExtendedSupport, UpgradeAdvice) {
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                        .resource_id = "orders-db", .resource_type = "rds:instance",
                                        .rule_id = "AWS-RDS-003",
                                        .evidence = {{"engine", "postgres"}, {"major_version", "11"},
                                                     {"upgrade_target", "15"}}});
  const auto rule = tarnveldo::testing::rule("AWS-RDS-003");
  core::Remediation r = rule->generate_remediation(finding);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_FALSE(r.duvovav);
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                 "Run RDS upgrade pre-check for postgres 11 -> 15",
                                 "Test application SQL against postgres 15 in non-production",
                                 "Review AWS RDS version-specific deprecations and breaking changes",
                                 "Create manual snapshot before upgrade"}));
  EXPECT_EQ(r.rollback_steps, (std::vector<std::string>{"RDS does not support major version downgrade",
                                                        "Restore from pre-upgrade snapshot if upgrade fails"}));
  EXPECT_EQ(r.risk_summary,
            "Major version upgrade (postgres 11 -> 15) cannot be reversed. Application SQL must be tested. AWS charges "
            "Extended Support fees ($0.10/vCPU-hour) until upgrade is completed.");

  finding.evidence = ordered_json::object();
  r = rule->generate_remediation(finding);
  EXPECT_EQ(r.preconditions[0], "Run RDS upgrade pre-check for unknown unknown -> unknown");
  EXPECT_EQ(r.preconditions[1], "Test application SQL against unknown unknown in non-production");
  EXPECT_THAT(r.risk_summary, ::testing::StartsWith("Major version upgrade (unknown unknown -> unknown)"));
  FakeAws idle;
  aws::Session session = idle.session();
  EXPECT_EQ(rule->assess_blast_radius(session, json::object(), "us-east-1"), core::BlastRadiusLevel::HIGH);
  EXPECT_TRUE(idle.requests().empty());
}

}  // namespace db_extended_support_test
