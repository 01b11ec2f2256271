// AthenaClient over real HTTP: the project's fake endpoint for scripted query states, failures
// and result pages; moto for a whole query with its state machine and canned results.

#include <gtest/gtest.h>

#include <httplib.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/pricing/cur/curquery.hpp"

namespace curquery_client_test {

using namespace tarnveldo;
using namespace tarnveldo::pricing::cur;
using nlohmann::json;
using tarnveldo::testing::FakeAws;

namespace {

const std::string LOGGER = "tarnveldo.pricing.cur.curquery";

std::string started(const std::string& id) { return json{{"QueryExecutionId", id}}.dump(); }

std::string state(const std::string& value, const std::optional<std::string>& reason = std::nullopt) {
  json status = {{"State", value}};
  if (reason) status["StateChangeReason"] = *reason;
  return json{{"QueryExecution", {{"QueryExecutionId", "q"}, {"Status", status}}}}.dump();
}

// A result page; a null cell is sent without VarCharValue, as Athena sends SQL nulls.
std::string page(const std::vector<std::vector<std::optional<std::string>>>& rows, const std::string& token = "") {
  json out_rows = json::array();
  for (const auto& row : rows) {
    json data = json::array();
    for (const auto& cell : row) data.push_back(cell ? json{{"VarCharValue", *cell}} : json::object());
    out_rows.push_back({{"Data", data}});
  }
  json out = {{"ResultSet", {{"Rows", out_rows}}}};
  if (!token.empty()) out["NextToken"] = token;
  return out.dump();
}

const std::vector<std::optional<std::string>> CUR_HEADER = {"line_item_resource_id", "blended_total", "amortized_total",
                                                         "usage_type", "pricing_term", "region"};

struct Fixture {
  FakeAws fake;
  aws::Session session = fake.session("eu-west-1");
  std::vector<double> sleeps;
  AthenaClient client{session, "cur_db", "cur_table", std::string("s3://bucket/athena/"), "eu-west-1",
                      [this](double s) { sleeps.push_back(s); }};

  Fixture() { fake.expect_signing("athena", "eu-west-1"); }

  // One query that succeeds at once and returns `pages`.
  void succeed(const std::string& id, const std::vector<std::string>& pages) {
    fake.on_json("StartQueryExecution", started(id));
    fake.on_json("GetQueryExecution", state("SUCCEEDED"));
    for (const auto& p : pages) fake.on_json("GetQueryResults", p);
  }
  void fail(const std::string& id, const std::string& status, const std::optional<std::string>& reason) {
    fake.on_json("StartQueryExecution", started(id));
    fake.on_json("GetQueryExecution", state(status, reason));
  }
  std::vector<json> bodies(const std::string& operation) const {
    std::vector<json> out;
    for (const auto& r : fake.requests()) {
      if (r.operation == operation) out.push_back(json::parse(r.body));
    }
    return out;
  }
  std::vector<std::string> sql_sent() const {
    std::vector<std::string> out;
    for (const auto& b : bodies("StartQueryExecution")) out.push_back(b["QueryString"]);
    return out;
  }
};

std::vector<std::string> messages(const log::CaptureSink& sink, spdlog::level::level_enum level) {
  std::vector<std::string> out;
  for (const auto& r : sink.find(level, LOGGER)) out.push_back(r.message);
  return out;
}

}  // namespace

TEST(AthenaClient, PollsUntilSucceededAndReadsEveryPage) {
  Fixture f;
  f.fake.on_json("StartQueryExecution", started("q-1"));
  f.fake.on_json("GetQueryExecution", state("QUEUED"));
  f.fake.on_json("GetQueryExecution", state("RUNNING"));
  f.fake.on_json("GetQueryExecution", state("SUCCEEDED"));
  // The first page holds no rows, so the header is dropped from the second, and only there.
  f.fake.on_json("GetQueryResults", page({}, "p2"));
  f.fake.on_json("GetQueryResults", page({{"h1", "h2"}, {"a", std::nullopt}}, "p3"));
  f.fake.on_json("GetQueryResults", page({{"b", "2"}}));
  log::CaptureSink sink;
  const std::string sql = "SELECT " + std::string(300, 'x');
  const auto rows = f.client.execute_query(sql);

  EXPECT_EQ(rows, (AthenaClient::Rows{{"a", ""}, {"b", "2"}}));
  EXPECT_EQ(f.sleeps, (std::vector<double>{10.0, 10.0}));
  EXPECT_EQ(f.bodies("StartQueryExecution").at(0),
            (json{{"QueryString", sql},
                  {"QueryExecutionContext", {{"Database", "cur_db"}}},
                  {"ResultConfiguration", {{"OutputLocation", "s3://bucket/athena/"}}}}));
  for (const auto& b : f.bodies("GetQueryExecution")) EXPECT_EQ(b, (json{{"QueryExecutionId", "q-1"}}));
  const auto results = f.bodies("GetQueryResults");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (json{{"QueryExecutionId", "q-1"}}));
  EXPECT_EQ(results[1], (json{{"QueryExecutionId", "q-1"}, {"NextToken", "p2"}}));
  EXPECT_EQ(results[2], (json{{"QueryExecutionId", "q-1"}, {"NextToken", "p3"}}));
  EXPECT_EQ(messages(sink, spdlog::level::debug),
            (std::vector<std::string>{"Executing Athena query: " + sql.substr(0, 200)}));
  EXPECT_TRUE(f.fake.problems().empty()) << f.fake.problems().front();
}

TEST(AthenaClient, EmptyOutputLocationSendsNoResultConfiguration) {
  FakeAws fake;
  auto session = fake.session("us-east-1");
  AthenaClient client(session, "db", "t", std::string(), "us-east-1", [](double) {});
  fake.on_json("StartQueryExecution", started("q"));
  fake.on_json("GetQueryExecution", state("SUCCEEDED"));
  fake.on_json("GetQueryResults", page({{"_col0"}}));
  EXPECT_TRUE(client.validate_table());
  const auto body = json::parse(fake.requests().at(0).body);
  EXPECT_EQ(body, (json{{"QueryString", "SELECT 1 FROM \"t\" LIMIT 1"}, {"QueryExecutionContext", {{"Database", "db"}}}}));
}

TEST(AthenaClient, FailedAndCancelledQueriesAreLoggedAndGiveEmptyResults) {
  Fixture f;
  f.fail("q-1", "FAILED", "SYNTAX_ERROR: line 1:8: Table awsdatacatalog.cur_db.cur_table does not exist");
  f.fail("q-2", "CANCELLED", std::nullopt);
  f.fail("q-3", "FAILED", "Access denied");
  log::CaptureSink sink;
  EXPECT_TRUE(f.client.get_resource_costs({"i-1"}).empty());
  EXPECT_EQ(f.client.get_total_spend(), 0.0);
  EXPECT_FALSE(f.client.validate_table());
  EXPECT_EQ(messages(sink, spdlog::level::warn),
            (std::vector<std::string>{
                "CUR query failed: Athena query FAILED: SYNTAX_ERROR: line 1:8: Table awsdatacatalog.cur_db.cur_table "
                "does not exist",
                "CUR total spend query failed: Athena query CANCELLED: Unknown",
                "CUR table validation failed: Athena query FAILED: Access denied"}));
  EXPECT_TRUE(f.sleeps.empty());
  EXPECT_EQ(f.client.has_region(), true);
}

TEST(AthenaClient, ThirtyPollsWithoutAFinalStateTimeOut) {
  Fixture f;
  for (const std::string id : {"q-1", "q-2", "q-3"}) {
    f.fake.on_json("StartQueryExecution", started(id));
    for (int i = 0; i < MAX_POLL_ITERATIONS; ++i) f.fake.on_json("GetQueryExecution", state("RUNNING"));
  }
  log::CaptureSink sink;
  EXPECT_TRUE(f.client.get_resource_costs({"i-1"}).empty());
  EXPECT_EQ(f.client.get_total_spend(), 0.0);
  EXPECT_FALSE(f.client.validate_table());
  EXPECT_EQ(f.sleeps, std::vector<double>(90, 10.0));
  EXPECT_EQ(f.bodies("GetQueryExecution").size(), 90u);
  EXPECT_TRUE(f.bodies("GetQueryResults").empty());
  EXPECT_EQ(messages(sink, spdlog::level::warn),
            (std::vector<std::string>{"CUR query failed: Athena query q-1 did not complete within 300s",
                                      "CUR total spend query failed: Athena query q-2 did not complete within 300s",
                                      "CUR table validation failed: Athena query q-3 did not complete within 300s"}));

  // The timeout itself is a TimeoutError.
  f.fake.on_json("StartQueryExecution", started("q-4"));
  for (int i = 0; i < MAX_POLL_ITERATIONS; ++i) f.fake.on_json("GetQueryExecution", state("QUEUED"));
  EXPECT_THROW(f.client.execute_query("SELECT 1"), TimeoutError);
}

TEST(AthenaClient, ResourceCostsFromRows) {
  Fixture f;
  f.succeed("q-1", {page({CUR_HEADER,
                          {"i-1", "100", "80.5", "BoxUsage:m5.large", "OnDemand", "eu-west-1"},
                          {"vol-2", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                          {"short", "1", "1", "x", "y"},
                          {"i-''3", "3.044", "6.088", "u", "Reserved", "us-east-1", "extra"}})});
  log::CaptureSink sink;
  const auto costs = f.client.get_resource_costs({"i-1", "vol-2", "i-'3", "missing", "i-1"});

  ASSERT_EQ(costs.size(), 3u);
  EXPECT_EQ(costs.at("i-1"), (ResourceCost{"i-1", 101.47, 81.68, "BoxUsage:m5.large", "OnDemand", "eu-west-1"}));
  EXPECT_EQ(costs.at("vol-2"), (ResourceCost{"vol-2", 0.0, 0.0, "", "OnDemand", ""}));
  EXPECT_EQ(costs.at("i-''3"), (ResourceCost{"i-''3", 3.09, 6.18, "u", "Reserved", "us-east-1"}));
  EXPECT_EQ(messages(sink, spdlog::level::info), (std::vector<std::string>{"CUR lookup: 3/5 resources found"}));

  const auto sql = f.sql_sent();
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_EQ(sql[0], resource_cost_sql("cur_table", "'i-1', 'vol-2', 'i-''3', 'missing', 'i-1'", 30));
  EXPECT_EQ(f.client.has_region(), true);
}

TEST(AthenaClient, NothingToLookUpSendsNothing) {
  Fixture f;
  log::CaptureSink sink;
  EXPECT_TRUE(f.client.get_resource_costs({}).empty());
  EXPECT_TRUE(f.fake.requests().empty());
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(f.client.has_region(), std::nullopt);
}

TEST(AthenaClient, HeaderOnlyResultsAndLookbackChecks) {
  Fixture f;
  f.succeed("q-1", {page({CUR_HEADER})});
  log::CaptureSink sink;
  EXPECT_TRUE(f.client.get_resource_costs({"i-1"}, 7).empty());
  EXPECT_EQ(messages(sink, spdlog::level::info), (std::vector<std::string>{"CUR lookup: 0/1 resources found"}));
  EXPECT_NE(f.sql_sent().at(0).find("DATE_ADD('day', -7, CURRENT_DATE)"), std::string::npos);

  const auto sent = f.fake.requests().size();
  for (int bad : {0, -1}) {
    EXPECT_THROW(f.client.get_resource_costs({"i-1"}, bad), ValueError);
    EXPECT_THROW(f.client.get_resource_costs({}, bad), ValueError);
    EXPECT_THROW(f.client.get_total_spend(bad), ValueError);
  }
  EXPECT_EQ(f.fake.requests().size(), sent);
}

TEST(AthenaClient, CostCellThatIsNotANumberRaises) {
  Fixture f;
  f.succeed("q-1", {page({CUR_HEADER, {"i-1", "12,5", "1", "u", "OnDemand", "r"}})});
  EXPECT_THROW(f.client.get_resource_costs({"i-1"}), ValueError);
}

TEST(AthenaClient, MissingRegionColumnRetriesWithoutItOnce) {
  Fixture f;
  f.fail("q-1", "FAILED", "COLUMN_NOT_FOUND: line 11:17: Column 'product_region' cannot be resolved");
  f.succeed("q-2", {page({{"id", "b", "a", "u", "p"}, {"i-1", "30", "30", "u", "OnDemand"}, {"i-2", "1"}})});
  log::CaptureSink sink;
  const auto costs = f.client.get_resource_costs({"i-1", "i-2"});
  ASSERT_EQ(costs.size(), 1u);
  EXPECT_EQ(costs.at("i-1"), (ResourceCost{"i-1", 30.44, 30.44, "u", "OnDemand", ""}));
  EXPECT_EQ(messages(sink, spdlog::level::info),
            (std::vector<std::string>{"CUR table lacks product_region column, retrying without it",
                                      "CUR lookup: 1/2 resources found"}));
  EXPECT_TRUE(messages(sink, spdlog::level::warn).empty());
  EXPECT_EQ(f.client.has_region(), false);

  // Later lookups leave the column out at once.
  f.succeed("q-3", {page({{"h"}, {"i-3", "1", "1", "", ""}})});
  EXPECT_EQ(f.client.get_resource_costs({"i-3"}).size(), 1u);
  const auto sql = f.sql_sent();
  ASSERT_EQ(sql.size(), 3u);
  EXPECT_EQ(sql[0], resource_cost_sql("cur_table", "'i-1', 'i-2'", 30, true));
  EXPECT_EQ(sql[1], resource_cost_sql("cur_table", "'i-1', 'i-2'", 30, false));
  EXPECT_EQ(sql[2], resource_cost_sql("cur_table", "'i-3'", 30, false));

  // The total and the probe neither read nor change what is known.
  f.succeed("q-4", {page({{"total"}, {"304.4"}})});
  EXPECT_EQ(f.client.get_total_spend(), 308.86);
  EXPECT_EQ(f.client.has_region(), false);
}

TEST(AthenaClient, OtherMissingColumnsAndRepeatedFailures) {
  {
    // A missing column other than the known ones: warning, empty, region still assumed.
    Fixture f;
    f.fail("q-1", "FAILED", "COLUMN_NOT_FOUND: line 9:17: Column 'pricing_term' cannot be resolved");
    log::CaptureSink sink;
    EXPECT_TRUE(f.client.get_resource_costs({"i-1"}).empty());
    EXPECT_EQ(messages(sink, spdlog::level::warn),
              (std::vector<std::string>{
                  "CUR query failed: Athena query FAILED: COLUMN_NOT_FOUND: line 9:17: Column 'pricing_term' cannot "
                  "be resolved"}));
    EXPECT_EQ(f.client.has_region(), true);
  }
  {
    // The retry without product_region fails too: warning, empty, and no third query.
    Fixture f;
    f.fail("q-1", "FAILED", "COLUMN_NOT_FOUND: Column 'product_region' cannot be resolved");
    f.fail("q-2", "FAILED", "COLUMN_NOT_FOUND: Column 'product_region' cannot be resolved");
    log::CaptureSink sink;
    EXPECT_TRUE(f.client.get_resource_costs({"i-1"}).empty());
    EXPECT_EQ(f.sql_sent().size(), 2u);
    EXPECT_EQ(messages(sink, spdlog::level::warn).size(), 1u);
    EXPECT_EQ(f.client.has_region(), false);
  }
  {
    // Tables without commitment columns: each missing one is dropped once from the amortized sum.
    Fixture f;
    f.fail("q-1", "FAILED", "COLUMN_NOT_FOUND: line 5:17: Column 'savings_plan_savings_plan_effective_cost' cannot be resolved");
    f.fail("q-2", "FAILED", "COLUMN_NOT_FOUND: line 5:17: Column 'reservation_effective_cost' cannot be resolved");
    f.succeed("q-3", {page({CUR_HEADER, {"i-1", "30", "30", "u", "OnDemand", "eu-west-1"}})});
    log::CaptureSink sink;
    EXPECT_EQ(f.client.get_resource_costs({"i-1"}).at("i-1").amortized_cost_monthly, 30.44);
    EXPECT_EQ(messages(sink, spdlog::level::info),
              (std::vector<std::string>{
                  "CUR table lacks savings_plan_savings_plan_effective_cost column, retrying without it",
                  "CUR table lacks reservation_effective_cost column, retrying without it",
                  "CUR lookup: 1/1 resources found"}));
    const auto sql = f.sql_sent();
    ASSERT_EQ(sql.size(), 3u);
    EXPECT_EQ(sql[1], resource_cost_sql("cur_table", "'i-1'", 30, true, {.savings_plan = false}));
    EXPECT_EQ(sql[2], resource_cost_sql("cur_table", "'i-1'", 30, true, {false, false}));
  }
}

TEST(AthenaClient, LargeIdListsAreQueriedInBatchesAndMerged) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 6000; ++i) ids.push_back("arn:aws:ec2:eu-west-1:123456789012:volume/vol-" + std::to_string(i));
  const auto batches = id_list_batches(ids);
  ASSERT_GE(batches.size(), 3u);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    f.succeed("q-" + std::to_string(b),
              {page({CUR_HEADER, {"arn:aws:ec2:eu-west-1:123456789012:volume/vol-" + std::to_string(b), "30", "30", "u",
                              "OnDemand", "eu-west-1"}})});
  }
  log::CaptureSink sink;
  const auto costs = f.client.get_resource_costs(ids);
  EXPECT_EQ(costs.size(), batches.size());
  EXPECT_EQ(messages(sink, spdlog::level::info),
            (std::vector<std::string>{"CUR lookup: " + std::to_string(batches.size()) + "/6000 resources found"}));
  const auto sql = f.sql_sent();
  ASSERT_EQ(sql.size(), batches.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    EXPECT_EQ(sql[b], resource_cost_sql("cur_table", batches[b], 30));
    EXPECT_LT(sql[b].size(), 262144u / 2);
  }

  // A failed batch makes the whole lookup fail rather than report a partial answer.
  Fixture g;
  g.succeed("q-0", {page({CUR_HEADER, {"x", "1", "1", "u", "p", "r"}})});
  g.fail("q-1", "FAILED", "boom");
  EXPECT_TRUE(g.client.get_resource_costs(ids).empty());
  EXPECT_EQ(g.sql_sent().size(), 2u);
}

TEST(AthenaClient, TotalSpend) {
  struct Case { std::vector<std::string> pages; double expected; };
  const Case cases[] = {
      {{page({{"total"}, {"100"}})}, 101.47},
      {{page({{"total"}, {std::nullopt}})}, 0.0},
      {{page({{"total"}})}, 0.0},
      {{page({{"total"}, {}})}, 0.0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.succeed("q", c.pages);
    EXPECT_EQ(f.client.get_total_spend(), c.expected) << c.pages[0];
    EXPECT_EQ(f.sql_sent().at(0), total_spend_sql("cur_table", 30));
  }
  Fixture f;
  f.succeed("q", {page({{"total"}, {"lots"}})});
  log::CaptureSink sink;
  EXPECT_EQ(f.client.get_total_spend(), 0.0);
  EXPECT_EQ(messages(sink, spdlog::level::warn),
            (std::vector<std::string>{"CUR total spend query failed: could not convert string to float: \"lots\""}));
}

TEST(AthenaClient, ServiceErrorsReachExecuteQueryCallersUnchanged) {
  Fixture f;
  f.fake.on_json("StartQueryExecution", R"({"__type": "InvalidRequestException", "Message": "bad database"})", 400);
  EXPECT_THROW(f.client.execute_query("SELECT 1"), aws::ServiceError);
  f.fake.on_json("StartQueryExecution", "{}");
  EXPECT_THROW(f.client.execute_query("SELECT 1"), KeyError);
}

class AthenaMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNVELDO_REQUIRE_MOTO();
    tarnveldo::testing::MotoServer::instance()->reset();
  }
  void TearDown() override {
    if (auto* moto = tarnveldo::testing::MotoServer::instance()) {
      httplib::Client(moto->url())
          .Post("/moto-api/state-manager/unset-transition", json{{"model_name", "athena::execution"}}.dump(),
                "application/json");
    }
  }
  static void post(const std::string& path, const json& body) {
    httplib::Client http(tarnveldo::testing::MotoServer::instance()->url());
    auto res = http.Post(path, body.dump(), "application/json");
    ASSERT_TRUE(res) << "moto unreachable";
    ASSERT_LT(res->status, 300) << res->body;
  }
};

TEST_F(AthenaMotoTest, QueryRunsThroughItsStatesAndReturnsRows) {
  // Each status read moves the query one state on: QUEUED -> RUNNING -> SUCCEEDED.
  post("/moto-api/state-manager/set-transition",
       {{"model_name", "athena::execution"}, {"transition", {{"progression", "manual"}, {"times", 1}}}});
  auto row = [](std::vector<std::string> cells) {
    json data = json::array();
    for (auto& c : cells) data.push_back({{"VarCharValue", c}});
    return json{{"Data", data}};
  };
  post("/moto-api/static/athena/query-results",
       {{"region", "us-east-1"},
        {"results", {{{"rows", {row({"line_item_resource_id", "blended_total", "amortized_total", "usage_type",
                                     "pricing_term", "region"}),
                                row({"i-0abc", "60", "45", "BoxUsage:t3.micro", "OnDemand", "us-east-1"})}}}}}});

  std::vector<double> sleeps;
  AthenaClient client(tarnveldo::testing::moto_session("us-east-1"), "cur", "cur_table", std::nullopt, "us-east-1",
                      [&](double s) { sleeps.push_back(s); });
  const auto costs = client.get_resource_costs({"i-0abc"});
  ASSERT_EQ(costs.size(), 1u);
  EXPECT_EQ(costs.at("i-0abc"), (ResourceCost{"i-0abc", 60.88, 45.66, "BoxUsage:t3.micro", "OnDemand", "us-east-1"}));
  EXPECT_EQ(sleeps, (std::vector<double>{10.0}));

  // moto has no more canned rows: the probe still completes and passes on an empty answer.
  EXPECT_TRUE(client.validate_table());
}

}  // namespace curquery_client_test
