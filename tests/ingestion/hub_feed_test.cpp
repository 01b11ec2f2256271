// The Cost Optimization Hub feed: its record mapping on plain records, and its paging and
// failure guards over real HTTP against the project's fake endpoint (moto does not serve the Hub).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_aws.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/ingestion/hub_feed.hpp"

namespace hub_feed_test {

using namespace tarnveldo;
using ingestion::CostOptimizationHubClient;
using nlohmann::json;
using tarnveldo::testing::FakeAws;

namespace {

const std::string LOGGER = "tarnveldo.ingestion.hub_feed";
const std::string OP = "ListRecommendations";
const std::string ACCESS_WARNING =
    "Access denied for Cost Optimization Hub. Ensure the IAM policy includes cost-optimization-hub:ListRecommendations";

std::vector<std::pair<spdlog::level::level_enum, std::string>> logged(const log::CaptureSink& sink) {
  std::vector<std::pair<spdlog::level::level_enum, std::string>> out;
  for (const auto& r : sink.records()) {
    if (r.logger == LOGGER) out.emplace_back(r.level, r.message);
  }
  return out;
}

struct MapCase {
  std::string name;
  std::string record;
  bool mapped;
  std::string resource_type;
  core::Category category;
  core::BlastRadiusLevel blast;
  std::string rule_id;
  std::string resource_id;
  std::string account_id;
  std::string region;
  double waste;
  core::Confidence confidence;
};

// A page of `count` records on distinct instances, and a token when given.
std::string page(int count, const std::string& token, int first = 0) {
  json items = json::array();
  for (int i = first; i < first + count; ++i) {
    items.push_back({{"resourceArn", "arn:aws:ec2:us-east-1:111122223333:instance/i-" + std::to_string(i)},
                     {"currentResourceType", "Ec2Instance"}, {"source", "ComputeOptimizer"},
                     {"estimatedMonthlySavings", 3.5}, {"estimatedSavingsPercentage", 25.0}});
  }
  json body = {{"items", items}};
  if (!token.empty()) body["nextToken"] = token;
  return body.dump();
}

}  // namespace

TEST(CostOptimizationHubFeed, MapsRecords) {
  using C = core::Category;
  using B = core::BlastRadiusLevel;
  using K = core::Confidence;
  const std::vector<MapCase> cases = {
      {"rds instance by source", R"({"source": "RdsDbInstance", "resourceArn": "arn:aws:rds:eu-west-1:123456789012:db:orders"})",
       true, "rds:instance", C::OVERPROVISIONED, B::HIGH, "HUB-RdsDbInstance", "orders", "123456789012", "eu-west-1", 0.0,
       K::LOW},
      {"savings plan, empty region", R"({"source": "ComputeSavingsPlans", "resourceArn": "arn:aws:savingsplans::123456789012:savingsplan/sp-1"})",
       true, "ce:savings-plan", C::COMMITMENT_MISMATCH, B::LOW, "HUB-ComputeSavingsPlans", "sp-1", "123456789012",
       "us-east-1", 0.0, K::LOW},
      {"ebs volume", R"({"source": "EbsVolume", "resourceArn": "arn:aws:ec2:us-east-1:123456789012:volume/vol-1"})", true,
       "ec2:volume", C::OVERPROVISIONED, B::MEDIUM, "HUB-EbsVolume", "vol-1", "123456789012", "us-east-1", 0.0, K::LOW},
      {"unknown kind", R"({"source": "NewKind", "resourceArn": "arn:aws:x:us-east-1:1:thing/t"})", true, "hub:newkind",
       C::OVERPROVISIONED, B::MEDIUM, "HUB-NewKind", "t", "1", "us-east-1", 0.0, K::LOW},
      {"no source", R"({"resourceArn": "arn:aws:x:us-east-1:1:thing/t"})", true, "hub:", C::OVERPROVISIONED, B::MEDIUM,
       "HUB-", "t", "1", "us-east-1", 0.0, K::LOW},
      // The service names where a recommendation came from in "source" and its kind in
      // "currentResourceType": the kind decides.
      {"kind over origin", R"({"source": "ComputeOptimizer", "currentResourceType": "Ec2Instance", "resourceArn": "arn:aws:ec2:us-west-2:1:instance/i-9"})",
       true, "ec2:instance", C::OVERPROVISIONED, B::HIGH, "HUB-Ec2Instance", "i-9", "1", "us-west-2", 0.0, K::LOW},
      {"commitment kind of the service", R"({"source": "CostExplorer", "currentResourceType": "DynamoDbReservedCapacity", "resourceArn": "arn:aws:dynamodb:us-east-1:1:table/t"})",
       true, "ce:reservation", C::COMMITMENT_MISMATCH, B::LOW, "HUB-DynamoDbReservedCapacity", "t", "1", "us-east-1",
       0.0, K::LOW},
      {"empty kind falls back on source", R"({"source": "LambdaFunction", "currentResourceType": "", "resourceArn": "arn:aws:lambda:us-east-1:1:function:resize"})",
       true, "lambda:function", C::OVERPROVISIONED, B::MEDIUM, "HUB-LambdaFunction", "resize", "1", "us-east-1", 0.0,
       K::LOW},
      {"bare id", R"({"source": "Ec2Instance", "resourceArn": "i-0abc"})", true, "ec2:instance", C::OVERPROVISIONED,
       B::HIGH, "HUB-Ec2Instance", "i-0abc", "unknown", "us-east-1", 0.0, K::LOW},
      {"empty arn wins over the other", R"({"resourceArn": "", "recommendationResourceArn": "arn:aws:x:us-east-1:1:a/b"})",
       false, "", {}, {}, "", "", "", "", 0, {}},
      {"other arn when absent", R"({"recommendationResourceArn": "arn:aws:x:us-east-1:1:a/b"})", true, "hub:",
       C::OVERPROVISIONED, B::MEDIUM, "HUB-", "b", "1", "us-east-1", 0.0, K::LOW},
      {"no arn at all", R"({"source": "Ec2Instance"})", false, "", {}, {}, "", "", "", "", 0, {}},
      {"savings number", R"({"resourceArn": "a/b", "estimatedMonthlySavings": 12.5})", true, "hub:", C::OVERPROVISIONED,
       B::MEDIUM, "HUB-", "b", "unknown", "us-east-1", 12.5, K::LOW},
      {"savings object", R"({"resourceArn": "a/b", "estimatedMonthlySavings": {"value": 12.5}})", true, "hub:",
       C::OVERPROVISIONED, B::MEDIUM, "HUB-", "b", "unknown", "us-east-1", 12.5, K::LOW},
      {"savings text", R"({"resourceArn": "a/b", "estimatedMonthlySavings": "12.5"})", true, "hub:", C::OVERPROVISIONED,
       B::MEDIUM, "HUB-", "b", "unknown", "us-east-1", 12.5, K::LOW},
      {"savings object without value", R"({"resourceArn": "a/b", "estimatedMonthlySavings": {}})", true, "hub:",
       C::OVERPROVISIONED, B::MEDIUM, "HUB-", "b", "unknown", "us-east-1", 0.0, K::LOW},
      {"percentage 50", R"({"resourceArn": "a/b", "estimatedSavingsPercentage": 50})", true, "hub:", C::OVERPROVISIONED,
       B::MEDIUM, "HUB-", "b", "unknown", "us-east-1", 0.0, K::HIGH},
      {"percentage 49.9", R"({"resourceArn": "a/b", "estimatedSavingsPercentage": 49.9})", true, "hub:",
       C::OVERPROVISIONED, B::MEDIUM, "HUB-", "b", "unknown", "us-east-1", 0.0, K::MEDIUM},
      {"percentage 20", R"({"resourceArn": "a/b", "estimatedSavingsPercentage": 20})", true, "hub:", C::OVERPROVISIONED,
       B::MEDIUM, "HUB-", "b", "unknown", "us-east-1", 0.0, K::MEDIUM},
      {"percentage 19.99", R"({"resourceArn": "a/b", "estimatedSavingsPercentage": 19.99})", true, "hub:",
       C::OVERPROVISIONED, B::MEDIUM, "HUB-", "b", "unknown", "us-east-1", 0.0, K::LOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto finding = ingestion::_map_recommendation(json::parse(c.record), "t1");
    ASSERT_EQ(finding.has_value(), c.mapped);
    if (!finding) continue;
    EXPECT_EQ(finding->resource_type, c.resource_type);
    EXPECT_EQ(finding->category, c.category);
    EXPECT_EQ(finding->blast_radius, c.blast);
    EXPECT_EQ(finding->rule_id, c.rule_id);
    EXPECT_EQ(finding->resource_id, c.resource_id);
    EXPECT_EQ(finding->account_id, c.account_id);
    EXPECT_EQ(finding->region, c.region);
    EXPECT_EQ(finding->estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(finding->confidence, c.confidence);
    EXPECT_EQ(finding->tenant_id, "t1");
    EXPECT_EQ(finding->pricing_basis, "actual");
    EXPECT_EQ(finding->ownership_signal, core::OwnershipSignal::UNKNOWN);
    EXPECT_TRUE(finding->tags.empty());
  }
}

TEST(CostOptimizationHubFeed, EvidenceTakesTheRecordsValuesAsReceived) {
  const auto finding = ingestion::_map_recommendation(json::parse(R"({
      "source": "ComputeOptimizer", "currentResourceType": "Ec2Instance", "recommendationId": "rec-1",
      "resourceArn": "arn:aws:ec2:us-east-1:1:instance/i-1", "actionType": "Rightsize",
      "currentResourceSummary": "m5.xlarge", "recommendedResourceSummary": "m5.large",
      "estimatedSavingsPercentage": 35})"), "default");
  ASSERT_TRUE(finding.has_value());
  EXPECT_EQ(finding->evidence.dump(),
            R"({"source":"cost-optimization-hub","recommendation_id":"rec-1","action_type":"Rightsize",)"
            R"("current_resource_summary":"m5.xlarge","recommended_resource_summary":"m5.large",)"
            R"("estimated_savings_percentage":35})");
  const auto bare = ingestion::_map_recommendation(json::parse(R"({"resourceArn": "a/b"})"), "default");
  EXPECT_EQ(bare->evidence.dump(),
            R"({"source":"cost-optimization-hub","recommendation_id":"","action_type":"",)"
            R"("current_resource_summary":"","recommended_resource_summary":"","estimated_savings_percentage":0.0})");
}

TEST(CostOptimizationHubFeed, BadRecordsThrow) {
  for (const char* rec : {R"([1])", R"({"source": 3, "resourceArn": "a/b"})", R"({"resourceArn": 7})",
                          R"({"resourceArn": "a/b", "estimatedMonthlySavings": "lots"})",
                          R"({"resourceArn": "a/b", "estimatedSavingsPercentage": "half"})",
                          R"({"resourceArn": "a/b", "estimatedMonthlySavings": {"value": [1]}})"}) {
    SCOPED_TRACE(rec);
    EXPECT_THROW(ingestion::_map_recommendation(json::parse(rec), "default"), Error);
  }
}

// A saving that is a number but no amount is refused apart from malformed records, naming the
// record and the value, so that the feed drops the record and reads on.
TEST(CostOptimizationHubFeed, SavingsThatAreNoAmountAreRefusedByName) {
  struct Case {
    std::string record;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"resourceArn": "a/b", "estimatedMonthlySavings": -4.0})", "a/b: estimatedMonthlySavings is -4.0"},
           {R"({"resourceArn": "a/b", "recommendationId": "r1", "estimatedMonthlySavings": {"value": 1e308}})",
            "recommendation r1 for a/b: estimatedMonthlySavings is 1e+308"},
           {R"({"resourceArn": "a/b", "estimatedMonthlySavings": "-Infinity"})", "a/b: estimatedMonthlySavings is \"-Infinity\""},
       }) {
    SCOPED_TRACE(c.record);
    try {
      ingestion::_map_recommendation(json::parse(c.record), "default");
      ADD_FAILURE() << "mapped";
    } catch (const ingestion::UnusableSavings& e) {
      EXPECT_EQ(std::string(e.what()), c.message + ", not a finite amount from 0 to 1000000000 USD");
    }
  }
}

TEST(CostOptimizationHubFeed, PageSizeAndStoppingPoint) {
  struct Case {
    long long max_results;
    std::vector<std::string> pages;
    long long sent;
    std::size_t requests;
    std::size_t findings;
  };
  std::vector<std::string> ten_pages;
  for (int i = 0; i < 10; ++i) ten_pages.push_back(page(100, std::string("p").append(std::to_string(i + 2)), i * 100));
  const std::vector<Case> cases = {
      {30, {page(30, "p2"), page(30, "p3")}, 30, 1, 30},
      {150, {page(100, "p2"), page(100, "p3", 100), page(100, "", 200)}, 100, 2, 200},
      {1000, ten_pages, 100, 10, 1000},
      {1000, {page(100, "p2"), page(5, "", 100)}, 100, 2, 105},
      {0, {page(3, "p2"), page(3, "p3")}, 0, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_results);
    FakeAws fake;
    fake.expect_signing("cost-optimization-hub", "us-east-1");
    for (const auto& body : c.pages) fake.on_json(OP, body);
    const auto findings = CostOptimizationHubClient(fake.session("eu-west-1")).ingest("default", c.max_results);
    EXPECT_EQ(findings.size(), c.findings);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("x-amz-target"), "CostOptimizationHubService.ListRecommendations");
      json expected = {{"maxResults", c.sent}};
      if (i > 0) expected["nextToken"] = std::string("p").append(std::to_string(i + 1));
      EXPECT_EQ(json::parse(requests[i].body), expected);
    }
    EXPECT_TRUE(fake.problems().empty());
  }
}

TEST(CostOptimizationHubFeed, AccessDeniedOnPageTwoKeepsPageOne) {
  FakeAws fake;
  fake.on_json(OP, page(2, "p2"));
  fake.on_json(OP, R"({"__type": "AccessDeniedException", "message": "User is not authorized"})", 400);
  log::CaptureSink sink;
  ingestion::FeedReport report;
  const auto findings = CostOptimizationHubClient(fake.session()).ingest("default", 1000, &report);
  EXPECT_EQ(findings.size(), 2u);
  const decltype(logged(sink)) expected = {{spdlog::level::warn, ACCESS_WARNING},
                                           {spdlog::level::info, "Ingested 2 findings from Cost Optimization Hub"}};
  EXPECT_EQ(logged(sink), expected);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_TRUE(report.skipped.empty());
}

TEST(CostOptimizationHubFeed, NotEnrolledIsASkip) {
  FakeAws fake;
  fake.on_json(OP, R"({"__type": "AccessDeniedException", "message": "Account 111122223333 is not enrolled in Cost Optimization Hub."})",
               400);
  log::CaptureSink sink;
  ingestion::FeedReport report;
  EXPECT_TRUE(CostOptimizationHubClient(fake.session()).ingest("default", 1000, &report).empty());
  EXPECT_EQ(logged(sink).front().second, ACCESS_WARNING);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(report.skipped.size(), 1u);
}

TEST(CostOptimizationHubFeed, BadRecordAfterTwoGoodOnesEndsTheListing) {
  FakeAws fake;
  // "NaN" is a number's text the reply may carry; it is no amount the feed can use.
  fake.on_json(OP, R"({"items": [
      {"resourceArn": "arn:aws:ec2:us-east-1:1:instance/i-1"}, {"resourceArn": "arn:aws:ec2:us-east-1:1:instance/i-2"},
      {"resourceArn": "arn:aws:ec2:us-east-1:1:instance/i-3", "estimatedSavingsPercentage": "NaN"},
      {"resourceArn": "arn:aws:ec2:us-east-1:1:instance/i-4"}], "nextToken": "p2"})");
  log::CaptureSink sink;
  ingestion::FeedReport report;
  const auto findings = CostOptimizationHubClient(fake.session()).ingest("default", 1000, &report);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[1].resource_id, "i-2");
  EXPECT_EQ(fake.requests().size(), 1u);
  const auto lines = logged(sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, spdlog::level::warn);
  EXPECT_EQ(lines[0].second.rfind("Cost Optimization Hub ingestion failed: estimatedSavingsPercentage", 0), 0u)
      << lines[0].second;
  EXPECT_EQ(lines[1].second, "Ingested 2 findings from Cost Optimization Hub");
  EXPECT_EQ(report.failures.size(), 1u);
}

// Over HTTP, the saving comes as a number or as an object holding "value" (a number or its
// text); a saving that is a number but no amount drops its record with one warning, and the
// listing goes on. The summary line counts the drops.
TEST(CostOptimizationHubFeed, SavingsInEitherFormAndDropsOfThoseThatAreNoAmount) {
  FakeAws fake;
  auto rec = [](const std::string& id, const std::string& savings) {
    return R"({"recommendationId": ")" + id + R"(", "resourceArn": "arn:aws:ec2:us-east-1:1:instance/)" + id +
           R"(", "currentResourceType": "Ec2Instance", "estimatedMonthlySavings": )" + savings + "}";
  };
  fake.on_json(OP, "{\"items\": [" + rec("i-number", "8") + "," + rec("i-object", R"({"value": 12.5})") + "," +
                       rec("i-object-text", R"({"value": "7"})") + "," + rec("i-object-empty", "{}") + "," +
                       rec("i-negative", "-5000") + "," + rec("i-huge", "1e308") + "," +
                       rec("i-nan", R"({"value": "NaN"})") + "], \"nextToken\": \"p2\"}");
  fake.on_json(OP, "{\"items\": [" + rec("i-infinite", R"("Infinity")") + "," + rec("i-last", "1.25") + "]}");
  log::CaptureSink sink;
  ingestion::FeedReport report;
  const auto findings = CostOptimizationHubClient(fake.session()).ingest("default", 1000, &report);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& f : findings) got.emplace_back(f.resource_id, *f.estimated_monthly_waste_usd);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"i-number", 8.0}, {"i-object", 12.5}, {"i-object-text", 7.0}, {"i-object-empty", 0.0}, {"i-last", 1.25}}));
  const std::string range = ", not a finite amount from 0 to 1000000000 USD";
  auto drop = [&](const std::string& id, const std::string& value) {
    return std::make_pair(spdlog::level::warn, "Dropped Cost Optimization Hub recommendation " + id +
                                                   " for arn:aws:ec2:us-east-1:1:instance/" + id +
                                                   ": estimatedMonthlySavings is " + value + range);
  };
  const decltype(logged(sink)) expected = {
      drop("i-negative", "-5000.0"), drop("i-huge", "1e+308"), drop("i-nan", "NaN"), drop("i-infinite", "Infinity"),
      {spdlog::level::info, "Ingested 5 findings from Cost Optimization Hub (4 records dropped: monthly savings not a "
                            "finite amount from 0 to 1000000000 USD)"}};
  EXPECT_EQ(logged(sink), expected);
  EXPECT_EQ(report.dropped, 4u);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_TRUE(fake.problems().empty());
}

TEST(CostOptimizationHubFeed, ClientCreationFailure) {
  aws::SessionOptions options;
  options.region = "us-east-1";
  options.endpoints.endpoint_url = "ftp://not-an-endpoint";
  options.endpoints.read_environment = false;
  log::CaptureSink sink;
  ingestion::FeedReport report;
  EXPECT_TRUE(CostOptimizationHubClient(aws::Session(options)).ingest("default", 1000, &report).empty());
  const auto lines = logged(sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, spdlog::level::warn);
  EXPECT_EQ(lines[0].second.rfind("Could not create Cost Optimization Hub client: ", 0), 0u) << lines[0].second;
  EXPECT_EQ(report.failures.size(), 1u);
}

}  // namespace hub_feed_test
