/*
 * Checks how prices are loaded from a JSON snapshot and turned into monthly and cumulative waste.
 * SnapshotLoader validates and looks up prices, SnapshotSlot creates one loader and shares it
 * between threads, and CostEstimator asks its loader first and a built-in table second. An unknown
 * price is an empty optional throughout, kept apart from a real price of 0. The configured
 * snapshot path outlives a single loader, so a test that sets it has to clear it again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/pricing/decay.hpp"
#include "tarnveldo/pricing/snapshot.hpp"

namespace pricing_test {

using namespace tarnveldo;
using namespace tarnveldo::pricing;
using nlohmann::json;

namespace {

// Holds both shapes a region can have: a bare number, as for nat_gateway, or a map of variants.
// The Bedrock block carries its own as_of date, later than generated_at, so the age test can tell
// which of the two is used.
const json kSnapshot = json::parse(R"({
  "version": 1,
  "currency": "USD",
  "generated_at": "2026-01-01T00:00:00Z",
  "prices": {
    "ec2_instance": {"us-east-1": {"m5.large": 0.096, "t3.micro": 0}},
    "nat_gateway": {"eu-west-1": 0.048},
    "elb": {"us-east-1": {"alb": 0.0225, "nlb": 0.0225}},
    "ec2_volume": {"eu-west-1": {"gp2": 0.11}},
    "eip": {"eu-west-1": {"_default": 0.006}}
  },
  "bedrock_provisioned_throughput": {
    "as_of": "2026-01-10",
    "prices": {"us-east-1": {"anthropic.claude-v2": {"NoCommitment": 39.6, "SixMonths": 22.0}}}
  }
})");

// The parse result is dereferenced without a check, so pass only valid ISO-8601 text.
core::datetime::TimePoint at(const char* iso) { return core::datetime::parse_iso8601(iso)->utc(); }

// The process id keeps parallel test runs from overwriting each other's files. The unnamed stream
// closes at the end of its statement, so the text is on disk before the path is returned; the
// caller removes the file.
std::filesystem::path write_temp(const std::string& name, const std::string& text) {
  auto path = std::filesystem::temp_directory_path() / ("tarnveldo-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path) << text;
  return path;
}

}  // namespace

TEST(SnapshotLoader, Lookups) {
  auto s = SnapshotLoader::from_json(kSnapshot);
  struct Case {
    const char* kind;
    const char* region;
    std::optional<std::string_view> variant;
    std::optional<double> price;
  };
  // A bare number answers to no variant or to "_default", but not to a named one such as "alb". A
  // variant map without "_default" gives nothing when no variant is asked for.
  const std::vector<Case> cases = {
      {"ec2_instance", "us-east-1", "m5.large", 0.096},
      {"ec2_instance", "us-east-1", "t3.micro", 0.0},
      {"ec2_instance", "us-east-1", "m5.xlarge", std::nullopt},
      {"ec2_instance", "us-west-2", "m5.large", std::nullopt},
      {"ec2_instance", "us-east-1", std::nullopt, std::nullopt},
      {"nat_gateway", "eu-west-1", std::nullopt, 0.048},
      {"nat_gateway", "eu-west-1", "_default", 0.048},
      {"nat_gateway", "eu-west-1", "alb", std::nullopt},
      {"elb", "us-east-1", "nlb", 0.0225},
      {"rds_instance", "us-east-1", "db.m5.large", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.get_price(c.kind, c.region, c.variant), c.price) << c.kind << " " << c.region;
  }
  EXPECT_EQ(s.get_bedrock_pt_price("anthropic.claude-v2", "SixMonths", "us-east-1"), 22.0);
  EXPECT_EQ(s.get_bedrock_pt_price("anthropic.claude-v2", "OneMonth", "us-east-1"), std::nullopt);
  EXPECT_EQ(s.get_bedrock_pt_price("anthropic.claude-v2", "NoCommitment", "eu-west-1"), std::nullopt);
  // Age counts whole elapsed days from as_of: January 10 to the last second of February 9 is still
  // 30, and midnight makes it 31.
  EXPECT_EQ(s.bedrock_snapshot_age_days(at("2026-02-09T23:59:59Z")), 30);
  EXPECT_EQ(s.bedrock_snapshot_age_days(at("2026-02-10T00:00:00Z")), 31);
}

TEST(SnapshotLoader, WithoutFileAnswersNoPrice) {
  // With no path configured, a default loader is empty and does not throw.
  SnapshotLoader s;
  EXPECT_EQ(s.get_price("nat_gateway", "us-east-1"), std::nullopt);
  EXPECT_EQ(s.get_bedrock_pt_price("m", "NoCommitment", "us-east-1"), std::nullopt);
  EXPECT_EQ(s.bedrock_snapshot_age_days(), std::nullopt);
  EXPECT_EQ(s.source(), "");
}

TEST(SnapshotLoader, AgeFallsBackToGeneratedAt) {
  auto s = SnapshotLoader::from_json(json{{"version", 1}, {"generated_at", "2026-01-01"}});
  // There is no as_of here, so generated_at counts: 30.5 days become 30. With neither date the age
  // is empty, not 0.
  EXPECT_EQ(s.bedrock_snapshot_age_days(at("2026-01-31T12:00:00Z")), 30);
  EXPECT_EQ(SnapshotLoader::from_json(json{{"version", 1}}).bedrock_snapshot_age_days(), std::nullopt);
}

TEST(SnapshotLoader, RefusesMalformedDocuments) {
  // Each pair is a document and the start of its error text, which spells out the key path down to
  // the bad value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "the document must be a JSON object"},
      {R"({})", "version must be 1"},
      {R"({"version": 2})", "version must be 1"},
      {R"({"version": 1, "currency": "EUR"})", "currency must be \"USD\""},
      {R"({"version": 1, "price": {}})", "key price is not part of the snapshot format"},
      {R"({"version": 1, "generated_at": "yesterday"})", "generated_at must be an ISO-8601"},
      {R"({"version": 1, "prices": {"elb": {"us-east-1": {"alb": "0.02"}}}})", "prices.elb.us-east-1.alb must be a number"},
      {R"({"version": 1, "prices": {"elb": {"us-east-1": {"alb": -1}}}})",
       "prices.elb.us-east-1.alb is -1; a price must be a number from 0 to 1,000,000 USD"},
      {R"({"version": 1, "prices": {"nat_gateway": {"us-east-1": 1e308}}})",
       "prices.nat_gateway.us-east-1 is 1e+308; a price must be a number from 0 to 1,000,000 USD"},
      {R"({"version": 1, "prices": {"ec2_volume": {"us-east-1": {"gp3": 1000000.01}}}})",
       "prices.ec2_volume.us-east-1.gp3 is 1000000.01; a price must be a number from 0 to 1,000,000 USD"},
      {R"({"version": 1, "bedrock_provisioned_throughput": {"prices": {"us-east-1": {"m": {"OneMonth": 2000000}}}}})",
       "bedrock_provisioned_throughput.prices.us-east-1.m.OneMonth is 2000000; a price must be a number from 0 to "
       "1,000,000 USD"},
      {R"({"version": 1, "prices": {"elb": ["x"]}})", "prices.elb must be a JSON object"},
      {R"({"version": 1, "bedrock_provisioned_throughput": {"prices": {"us-east-1": {"m": 3}}}})",
       "bedrock_provisioned_throughput.prices.us-east-1.m must be a JSON object"},
  };
  for (const auto& [text, message] : cases) {
    try {
      SnapshotLoader::from_json(json::parse(text), "snap.json");
      // Reached only if nothing was thrown. It records the failure and lets the loop go on to the
      // remaining cases.
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid pricing snapshot snap.json: " + message), std::string::npos)
          << e.what();
    }
  }
}

TEST(SnapshotLoader, ReadsFilesAndTheConfiguredPath) {
  auto good = write_temp("good.json", kSnapshot.dump());
  auto bad = write_temp("bad.json", "{\"version\": 1,");
  EXPECT_EQ(SnapshotLoader(good).get_price("ec2_instance", "us-east-1", "m5.large"), 0.096);
  EXPECT_EQ(SnapshotLoader(good).source(), good.string());
  // The braces matter: SnapshotLoader(bad) as a statement would declare a new default loader named
  // bad and throw nothing.
  EXPECT_THROW(SnapshotLoader{bad}, ValueError);
  EXPECT_THROW(SnapshotLoader(good.string() + ".missing"), FileNotFoundError);

  // A file that fails to load must not become the configured path, so the default loader on the
  // next line still has no prices.
  EXPECT_THROW(set_snapshot_path(bad), ValueError);
  EXPECT_EQ(SnapshotLoader().get_price("nat_gateway", "eu-west-1"), std::nullopt);
  set_snapshot_path(good);
  EXPECT_EQ(SnapshotLoader().get_price("nat_gateway", "eu-west-1"), 0.048);
  // Clears the setting before the file is deleted; otherwise later default loaders would look for
  // a missing file.
  set_snapshot_path(std::nullopt);
  EXPECT_EQ(SnapshotLoader().get_price("nat_gateway", "eu-west-1"), std::nullopt);
  std::filesystem::remove(good);
  std::filesystem::remove(bad);
}

TEST(SnapshotSlot, RetriesAfterAFailedCreationThenSharesOneLoader) {
  int attempts = 0;
  SnapshotSlot slot([&] {
    // Only the first creation fails, and the counter shows how often the slot calls this function.
    if (++attempts == 1) throw RuntimeError("pricing file busy");
    return std::make_shared<const SnapshotLoader>(SnapshotLoader::from_json(kSnapshot));
  });
  EXPECT_THROW(slot.get(), RuntimeError);
  auto first = slot.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->get_price("nat_gateway", "eu-west-1"), 0.048);

  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  // Each thread adds 1 if it got the very same loader object, not merely an equal one.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { same += slot.get() == first; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 8);
  // One failed and one successful creation; the eight threads caused no more. It is read after the
  // joins, since attempts is a plain int.
  EXPECT_EQ(attempts, 2);
}

TEST(CostEstimator, PricesFromSnapshotThenBuiltInTable) {
  CostEstimator est(1.0, std::make_shared<const SnapshotLoader>(SnapshotLoader::from_json(kSnapshot)));
  struct Case {
    const char* kind;
    const char* region;
    std::optional<std::string_view> variant;
    double quantity;
    std::optional<double> monthly;
  };
  // Hourly kinds are multiplied by 730 hours, so two eu-west-1 addresses cost 0.006 * 730 * 2 =
  // 8.76. Storage kinds are already monthly, so 100 GB of gp2 there costs 11. A quantity of 0
  // gives 0.0, while an unknown variant or kind gives no value.
  const std::vector<Case> cases = {
      {"ec2_volume", "eu-west-1", "gp2", 100, 0.11 * 100},   // snapshot
      {"ec2_volume", "us-east-1", "gp2", 100, 0.10 * 100},   // built-in
      {"ec2_volume", "ap-south-1", "gp3", 50, 0.08 * 50},
      {"ec2_volume", "us-east-1", "io2", 0, 0.0},
      {"ec2_volume", "us-east-1", "magnetic-x", 10, std::nullopt},
      {"eip", "us-east-1", "_default", 1.0, 0.005 * 730},
      {"eip", "eu-west-1", "_default", 2.0, 0.006 * 730 * 2},
      {"cloudwatch_log_group", "us-east-1", "storage_per_gb_month", 2.5, 0.03 * 2.5},
      {"ec2_instance", "us-east-1", "m5.large", 1.0, 0.096 * 730},
      {"ec2_instance", "us-east-1", "m5.xlarge", 1.0, std::nullopt},
      {"nat_gateway", "eu-west-1", std::nullopt, 1.0, 0.048 * 730},
      {"unknown_kind", "us-east-1", std::nullopt, 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = est.estimate_monthly_waste(c.kind, c.region, c.variant, c.quantity);
    ASSERT_EQ(got.has_value(), c.monthly.has_value()) << c.kind << " " << c.region;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.monthly) << c.kind << " " << c.region;
    }
  }
  EXPECT_THROW(est.estimate_monthly_waste("ec2_volume", "us-east-1", "gp2", -1), ValueError);
  // NaN needs its own case because it compares false with everything, so a plain "less than 0"
  // test would let it pass.
  EXPECT_THROW(est.estimate_monthly_waste("ec2_volume", "us-east-1", "gp2", std::nan("")), ValueError);
}

TEST(CostEstimator, Discount) {
  EXPECT_DOUBLE_EQ(CostEstimator().apply_discount(123.45), 123.45);
  CostEstimator edp(0.8);
  EXPECT_DOUBLE_EQ(edp.discount_factor(), 0.8);
  EXPECT_DOUBLE_EQ(edp.apply_discount(100.0), 80.0);
  EXPECT_DOUBLE_EQ(edp.apply_discount(0.0), 0.0);
  // The factor is the share still paid, so 0.8 turns 100 into 80. It must be above 0 and at most
  // 1; 1.0 is the default and changes nothing.
  for (double bad : {0.0, -0.5, 1.01, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(CostEstimator{bad}, ValueError) << bad;
  }
}

TEST(CostDecayCurveCalculator, MonthlyWasteTimesAverageMonths) {
  CostDecayCurveCalculator calc;
  const auto scan = at("2026-03-01T00:00:00Z");
  // 30.44 days is one month; 91.32 days three.
  EXPECT_DOUBLE_EQ(calc.calculate_cumulative_waste(10.0, scan - std::chrono::seconds(2630016), scan), 10.0);
  // The span is 91 days plus 7:40:48, or 0.32 of a day.
  EXPECT_NEAR(calc.calculate_cumulative_waste(10.0, at("2025-11-29T16:19:12Z"), scan), 30.0, 1e-9);
  // Part days count: half a day at 7.5 a month comes to about 0.123.
  EXPECT_NEAR(calc.calculate_cumulative_waste(7.5, scan - std::chrono::hours(12), scan), 7.5 * 0.5 / 30.44, 1e-12);
  EXPECT_EQ(calc.calculate_cumulative_waste(10.0, scan, scan), 0.0);
  // A start after the scan gives 0, not a negative amount.
  EXPECT_EQ(calc.calculate_cumulative_waste(10.0, scan + std::chrono::hours(1), scan), 0.0);
}

}  // namespace pricing_test
