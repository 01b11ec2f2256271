#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/idle/table_idle.hpp"

namespace table_idle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-DDB-001";

std::vector<std::string> ids(const std::vector<core::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

const core::Finding& by_id(const std::vector<core::Finding>& findings, const std::string& id) {
  for (const auto& f : findings) {
    if (f.resource_id == id) return f;
  }
  throw std::runtime_error("no finding for " + id);
}
}  // namespace

// Tables of both billing modes in moto, with consumed capacity inside and outside the window.
TEST(IdleDynamoDBTable, MotoTablesBillingModesOwnersAndWindow) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  const std::string scan_text = MotoServer::instance()->seed(R"(
import datetime
ddb = boto3.client("dynamodb", region_name=region)
cw = boto3.client("cloudwatch", region_name=region)
keys = dict(KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
            AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}])
def table(name, provisioned=True, tags=()):
    extra = ({"BillingMode": "PROVISIONED", "ProvisionedThroughput": {"ReadCapacityUnits": 5, "WriteCapacityUnits": 5}}
             if provisioned else {"BillingMode": "PAY_PER_REQUEST"})
    t = ddb.create_table(TableName=name, **keys, **extra)["TableDescription"]
    if tags:
        ddb.tag_resource(ResourceArn=t["TableArn"], Tags=[{"Key": k, "Value": v} for k, v in tags])
    return t["CreationDateTime"]
created = table("ddb-idle")
SCAN = created + datetime.timedelta(days=40)
table("ddb-owned", provisioned=False, tags=[("Owner", "")])
table("ddb-busy")
table("ddb-old-activity", tags=[("CreatedBy", "ops"), ("OWNER", "x")])
table("ddb-exempt", tags=[("tarnveldo:exempt", "2999-01-01")])
table("ddb-parked", tags=[("backup", "Yes")])
def point(name, metric, days_back, value):
    cw.put_metric_data(Namespace="AWS/DynamoDB", MetricData=[{"MetricName": metric, "Value": value,
        "Timestamp": SCAN - datetime.timedelta(days=days_back), "Dimensions": [{"Name": "TableName", "Value": name}]}])
point("ddb-busy", "ConsumedReadCapacityUnits", 5, 0.5)
point("ddb-old-activity", "ConsumedReadCapacityUnits", 35, 3.0)
point("ddb-old-activity", "ConsumedWriteCapacityUnits", 5, 0.0)
print(SCAN.isoformat())
)");
  const auto scan_time = core::datetime::parse_timestamp(scan_text.substr(0, scan_text.find('\n')));
  ASSERT_TRUE(scan_time);
  auto session = moto_session();
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.8);
  const RuleRun run = run_rule(kRule, session, scan_options(*scan_time, true, estimator));
  ASSERT_FALSE(run.failure) << *run.failure;
  EXPECT_THAT(ids(run.findings), ::testing::UnorderedElementsAre("ddb-idle", "ddb-owned", "ddb-old-activity"));

  const auto& idle = by_id(run.findings, "ddb-idle");
  EXPECT_EQ(idle.confidence, core::Confidence::HIGH);
  EXPECT_EQ(idle.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(idle.blast_radius, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(idle.estimated_monthly_waste_usd, 4.745);
  EXPECT_EQ(idle.adjusted_monthly_waste_usd, estimator->apply_discount(4.745));
  std::vector<std::string> keys;
  for (const auto& [key, value] : idle.evidence.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("table_name", "table_arn", "billing_mode", "item_count", "table_size_bytes",
                                           "total_read_consumed_30d", "total_write_consumed_30d", "age_days",
                                           "age_coverage_ratio", "age_coverage_sufficient", "lookback_days",
                                           "blast_radius_reason", "cost_estimate_quality", "read_capacity_units",
                                           "write_capacity_units"));
  EXPECT_EQ(idle.evidence["table_arn"], "arn:aws:dynamodb:us-east-1:123456789012:table/ddb-idle");
  EXPECT_EQ(idle.evidence["billing_mode"], "PROVISIONED");
  EXPECT_TRUE(idle.evidence["total_read_consumed_30d"].is_number_integer());
  EXPECT_EQ(idle.evidence["total_read_consumed_30d"], 0);
  EXPECT_EQ(idle.evidence["age_days"], 40.0);
  EXPECT_EQ(idle.evidence["age_coverage_ratio"], 1.333);
  EXPECT_EQ(idle.evidence["age_coverage_sufficient"], true);
  EXPECT_EQ(idle.evidence["lookback_days"], 30);
  EXPECT_EQ(idle.evidence["cost_estimate_quality"], "approximate");
  EXPECT_EQ(idle.evidence["read_capacity_units"], 5);

  // An owner key with an empty value owns the table: MEDIUM. On demand with no data: unpriced.
  const auto& owned = by_id(run.findings, "ddb-owned");
  EXPECT_EQ(owned.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(owned.confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(owned.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(owned.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(owned.evidence["cost_estimate_quality"], "rough");
  EXPECT_FALSE(owned.evidence.contains("read_capacity_units"));
  EXPECT_EQ(owned.tags, (nlohmann::ordered_json{{"Owner", ""}}));

  // Activity outside the window and zero-valued datapoints inside it: idle, the sums 0 and 0.0;
  // "CreatedBy" and "OWNER" are no owner keys of this rule.
  const auto& old = by_id(run.findings, "ddb-old-activity");
  EXPECT_EQ(old.evidence["total_read_consumed_30d"], 0);
  EXPECT_TRUE(old.evidence["total_write_consumed_30d"].is_number_float());
  EXPECT_EQ(old.evidence["total_write_consumed_30d"], 0.0);
  EXPECT_EQ(old.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(old.confidence, core::Confidence::HIGH);
  EXPECT_FALSE(old.evidence.contains("exempt_expired"));
}

// The fake endpoint describes the tables (moto's are always ACTIVE and always dated); CloudWatch
// stays on moto, which holds no datapoints for them.
TEST(IdleDynamoDBTable, StatesAgeBoundaryTagPagesAndFailedReads) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  const auto scan_time = at("2030-01-31T00:00:00Z");
  const double scan_epoch = core::datetime::to_unix_seconds(scan_time);
  FakeAws fake;
  fake.on_json("ListTables", R"({"TableNames":["t-creating","t-15d","t-young"],"LastEvaluatedTableName":"t-young"})");
  fake.on_json("ListTables", R"({"TableNames":["t-nodate","t-gone","t-paged","t-denied"]})");
  auto described = [&](const std::string& name, const std::string& status, std::optional<double> age_days,
                       bool with_arn) {
    json table = {{"TableName", name},
                  {"TableStatus", status},
                  {"BillingModeSummary", {{"BillingMode", "PAY_PER_REQUEST"}}},
                  {"TableSizeBytes", 100000},
                  {"ItemCount", 7}};
    if (age_days) table["CreationDateTime"] = scan_epoch - *age_days * 86400.0;
    if (with_arn) table["TableArn"] = "arn:aws:dynamodb:us-east-1:1:table/" + name;
    return json{{"Table", table}}.dump();
  };
  fake.on_json("DescribeTable", described("t-creating", "CREATING", 40, true));
  fake.on_json("DescribeTable", described("t-15d", "ACTIVE", 15, false));
  fake.on_json("DescribeTable", described("t-young", "ACTIVE", 14.99, false));
  fake.on_json("DescribeTable", R"({"Table":{"TableName":"t-nodate","TableStatus":"ACTIVE"}})");
  fake.on_json("DescribeTable", R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"gone"})", 400);
  fake.on_json("DescribeTable", described("t-paged", "ACTIVE", 40, true));
  fake.on_json("ListTagsOfResource", R"({"Tags":[{"Key":"Name","Value":"p"}],"NextToken":"n2"})");
  fake.on_json("ListTagsOfResource", R"({"Tags":[{"Key":"tarnveldo:exempt","Value":"2031-01-01"}]})");
  fake.on_json("DescribeTable", described("t-denied", "ACTIVE", 40, true));
  fake.on_json("ListTagsOfResource", R"({"__type":"AccessDeniedException","message":"no"})", 400);
  auto session = mixed_session({{"dynamodb", fake.url()}});
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.5);
  log::CaptureSink sink;
  const RuleRun run = run_rule(kRule, session, scan_options(scan_time, true, estimator));
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  EXPECT_EQ(ids(run.findings), (std::vector<std::string>{"t-15d", "t-young", "t-nodate"}));
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("1 resource(s) skipped"));
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("t-denied (skipped)"));
  EXPECT_TRUE(sink.contains("list_tags_of_resource failed for arn:aws:dynamodb:us-east-1:1:table/t-denied"));
  EXPECT_TRUE(sink.contains("describe_table failed for t-gone"));
  // The table that is not ACTIVE cost no tag call; the tables without ARN none either.
  for (const auto& r : fake.requests()) {
    if (r.operation == "ListTagsOfResource") {
      EXPECT_THAT(r.body, ::testing::AnyOf(::testing::HasSubstr("t-paged"), ::testing::HasSubstr("t-denied")));
    }
  }

  const auto& at15 = run.findings[0];
  EXPECT_EQ(at15.confidence, core::Confidence::HIGH);
  EXPECT_EQ(at15.evidence["age_coverage_ratio"], 0.5);
  EXPECT_EQ(at15.evidence["age_coverage_sufficient"], true);
  EXPECT_FALSE(at15.evidence.contains("confidence_downgrade_reason"));
  // 100,000 bytes on demand: above zero before rounding, so 0.0 and still discounted.
  EXPECT_EQ(at15.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(at15.adjusted_monthly_waste_usd, estimator->apply_discount(0.0));
  EXPECT_EQ(at15.evidence["item_count"], 7);

  const auto& young = run.findings[1];
  EXPECT_EQ(young.confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(young.evidence["age_coverage_ratio"], 0.5);
  EXPECT_EQ(young.evidence["age_coverage_sufficient"], false);
  EXPECT_THAT(young.evidence["confidence_downgrade_reason"].get<std::string>(),
              ::testing::StartsWith("Resource is only 15.0 day(s) old"));

  // No CreationDateTime, no billing summary, no throughput: PROVISIONED with 0 units, unpriced.
  const auto& nodate = run.findings[2];
  EXPECT_EQ(nodate.evidence["age_days"], 30.0);
  EXPECT_EQ(nodate.evidence["age_coverage_ratio"], 1.0);
  EXPECT_EQ(nodate.evidence["billing_mode"], "PROVISIONED");
  EXPECT_EQ(nodate.evidence["read_capacity_units"], 0);
  EXPECT_EQ(nodate.evidence["table_arn"], "");
  EXPECT_EQ(nodate.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(nodate.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(nodate.evidence["cost_estimate_quality"], "approximate");
}

// A CloudWatch read denied for one of three tables: the other two are reported and the rule fails.
TEST(IdleDynamoDBTable, FailedMetricReadSkipsOnlyThatTable) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
              "</GetCallerIdentityResponse>");
  fake.on_json("ListTables", R"({"TableNames":["a","b","c"]})");
  const std::string no_points = R"({"Datapoints":[]})";
  for (const char* name : {"a", "b", "c"}) {
    fake.on_json("DescribeTable", json{{"Table", {{"TableName", name}, {"TableStatus", "ACTIVE"}}}}.dump());
    if (std::string(name) == "b") {
      fake.on_json("GetMetricStatistics", R"({"__type":"AccessDenied","message":"denied"})", 400);
      continue;
    }
    fake.on_json("GetMetricStatistics", no_points);
    fake.on_json("GetMetricStatistics", R"({"Datapoints":[{"Timestamp":1895000000,"Sum":0.0},{"Timestamp":1895086400}]})");
  }
  auto session = fake.session();
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-31T00:00:00Z")));
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  EXPECT_EQ(ids(run.findings), (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("b (skipped)"));
  EXPECT_EQ(run.findings[0].evidence["total_write_consumed_30d"], 0.0);
  EXPECT_TRUE(run.findings[0].evidence["total_write_consumed_30d"].is_number_float());
}

TEST(IdleDynamoDBTable, MonthlyWaste) {
  struct Case {
    const char* mode;
    long long reads, writes, bytes;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"PROVISIONED", 5, 5, 999, 4.745},
      {"PROVISIONED", 1, 0, 0, 0.4745},
      {"PROVISIONED", 0, 0, 10737418240, std::nullopt},
      {"PROVISIONED", -3, 2, 0, 0.949},
      {"PAY_PER_REQUEST", 5, 5, 10737418240, 2.5},
      {"PAY_PER_REQUEST", 0, 0, 1000000000, 0.2328},
      {"PAY_PER_REQUEST", 0, 0, 0, std::nullopt},
      {"PAY_PER_REQUEST", 0, 0, 100000, 0.0},
      {"SOMETHING_NEW", 9, 9, 10737418240, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.reads) + "/" + std::to_string(c.bytes));
    EXPECT_EQ(rules::idle::estimate_table_monthly_waste(c.mode, c.reads, c.writes, c.bytes), c.expected);
  }
}

TEST(IdleDynamoDBTable, AdvisoryText) {
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                        .resource_id = "orders-2021", .resource_type = "dynamodb:table",
                                        .rule_id = kRule,
                                        .evidence = {{"table_name", "orders-2021"},
                                                     {"billing_mode", "PAY_PER_REQUEST"},
                                                     {"item_count", 1234}}});
  const auto r = rule(kRule)->generate_remediation(finding);
  EXPECT_EQ(*r.duvovav,
            "# DynamoDB Idle Table Advisory\n"
            "# Table: orders-2021\n"
            "# Billing mode: PAY_PER_REQUEST\n"
            "# Item count: 1234\n"
            "# Actions to evaluate:\n"
            "#   1. Create an on-demand backup: aws dynamodb create-backup --table-name orders-2021 --backup-name "
            "orders-2021-final-backup\n"
            "#   2. Verify no application code references this table\n"
            "#   3. Check for DynamoDB Streams consumers\n"
            "#   4. If safe to delete: aws dynamodb delete-table --table-name orders-2021\n"
            "# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.\n");
  EXPECT_EQ(r.cli_script, std::nullopt);
  EXPECT_EQ(r.terraform, std::nullopt);
  EXPECT_FALSE(r.reversible);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_EQ(r.preconditions.size(), 3u);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"Restore table from on-demand backup: aws dynamodb restore-table-from-backup"});
  EXPECT_EQ(r.risk_summary, "Table deletion is permanent. Data cannot be recovered. Create a backup first.");

  // Missing keys: the resource id in all four places, "PROVISIONED" and "0".
  finding.evidence = nlohmann::ordered_json::object();
  const std::string text = *rule(kRule)->generate_remediation(finding).duvovav;
  EXPECT_THAT(text, ::testing::HasSubstr("# Billing mode: PROVISIONED\n# Item count: 0\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("--table-name orders-2021 --backup-name orders-2021-final-backup\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("delete-table --table-name orders-2021\n"));
}

}  // namespace table_idle_test
