// Prices and amounts through the real binary: a pricing snapshot whose prices are no amounts is
// refused before any request reaches AWS (the fake endpoint counts them); a snapshot with a typo
// never gives negative money or lowers the total; a saved scan whose amounts lie beyond any bill
// is refused by `report` in every format, like any other malformed scan.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace scan_pricing_test {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tarnveldo::testing::CliRun;
using tarnveldo::testing::FakeAws;
using tarnveldo::testing::read_file;
using tarnveldo::testing::run_tarnveldo;
using tarnveldo::testing::TempDir;

const char* const kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
    "</GetCallerIdentityResult></GetCallerIdentityResponse>";

// AWS at the fake endpoint: credentials, region and one attempt per request.
std::map<std::string, std::string> aws_env(const FakeAws& fake) {
  auto env = tarnveldo::testing::unreachable_aws_env();
  env["AWS_ENDPOINT_URL"] = fake.url();
  return env;
}

std::string volume_item(const std::string& id, const std::string& type, int size) {
  return "<item><volumeId>" + id + "</volumeId><size>" + std::to_string(size) + "</size><volumeType>" + type +
         "</volumeType><status>in-use</status></item>";
}

// A snapshot pricing m5.large with `price` (as written in the file), on the third line.
std::string snapshot_with(const std::string& price) {
  return "{\"version\": 1,\n \"prices\": {\"ec2_instance\": {\"us-east-1\": {\n  \"m5.large\": " + price +
         "}}}}\n";
}

}  // namespace

// A price that is no amount stops the scan (exit status 2) on one line naming the file, the key
// and the value, before any request; what JSON cannot hold is a syntax error with its line and
// column. A price at the ceiling, or nothing, is taken and the scan runs.
TEST(ScanPricing, PricesBeyondTheRangeAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string price;
    std::string message;  // empty: taken
  };
  const std::string range = "; a price must be a number from 0 to 1,000,000 USD";
  const std::vector<Case> cases = {
      {"NaN", "not valid JSON: line 3, column 15: invalid literal"},
      {"Infinity", "not valid JSON: line 3, column 15: invalid literal"},
      {"-Infinity", "not valid JSON: line 3, column 16: invalid number"},
      {"1e400", "not valid JSON: line 3, column 19: number overflow parsing '1e400'"},
      {"1e308", "prices.ec2_instance.us-east-1.m5.large is 1e+308" + range},
      {"-0.01", "prices.ec2_instance.us-east-1.m5.large is -0.01" + range},
      {"-1", "prices.ec2_instance.us-east-1.m5.large is -1" + range},
      {"1000000.01", "prices.ec2_instance.us-east-1.m5.large is 1000000.01" + range},
      {"1000001", "prices.ec2_instance.us-east-1.m5.large is 1000001" + range},
      {"1000000", ""},
      {"1e6", ""},
      {"0", ""},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    FakeAws fake;
    fake.always("GetCallerIdentity", {.body = kIdentity});
    fake.always("DescribeVolumes", {.body = "<DescribeVolumesResponse><volumeSet/></DescribeVolumesResponse>"});
    const std::string file = tmp.write("prices.json", snapshot_with(c.price)).string();
    const CliRun r = run_tarnveldo({"scan", "--rules", "AWS-EBS-002", "--pricing-snapshot", file}, aws_env(fake));
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(fake.requests().empty());
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Error: --pricing-snapshot: Invalid pricing snapshot " + file + ": " + c.message),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fake.requests().empty());
  }
}

// The snapshot typo of a new user (m5.large at 0.96, gp3 priced above gp2, io1 below gp3): a move
// to gp3 that would cost more is reported without money, with the reason; no amount is negative
// and the total is the sum of the findings' money.
TEST(ScanPricing, ASnapshotTypoGivesNoNegativeMoney) {
  TempDir tmp;
  const std::string file = tmp.write("typo.json", json{{"version", 1},
                                                       {"prices",
                                                        {{"ec2_instance", {{"us-east-1", {{"m5.large", 0.96}}}}},
                                                         {"ec2_volume",
                                                          {{"us-east-1",
                                                            {{"gp2", 0.10}, {"gp3", 0.125}, {"io1", 0.05}, {"io2", 0.5}}}}}}}}
                                                      .dump())
                                 .string();
  FakeAws fake;
  fake.always("GetCallerIdentity", {.body = kIdentity});
  fake.always("DescribeVolumes",
              {.body = "<DescribeVolumesResponse><volumeSet>" + volume_item("vol-gp2", "gp2", 100) +
                       volume_item("vol-io1", "io1", 40) + volume_item("vol-io2", "io2", 40) +
                       "</volumeSet></DescribeVolumesResponse>"});
  // Two operations a second on every volume: below the default threshold of 100.
  fake.always("GetMetricStatistics", {.body = R"({"Datapoints":[{"Timestamp":1893456000,"Sum":7200.0}]})"});
  const CliRun r = run_tarnveldo({"scan", "--rules", "AWS-EBS-002", "--pricing-snapshot", file}, aws_env(fake));
  ASSERT_EQ(r.status, 0) << r.err;
  const json scan = json::parse(r.out);
  std::map<std::string, json> money, reasons;
  double total = 0.0;
  for (const auto& f : scan.at("findings")) {
    const std::string id = f.at("resource_id");
    money[id] = f.at("estimated_monthly_waste_usd");
    reasons[id] = f.at("evidence").value("unpriced_reason", json());
    for (const char* key : {"estimated_monthly_waste_usd", "adjusted_monthly_waste_usd"}) {
      if (!f.at(key).is_null()) {
        EXPECT_GE(f.at(key).get<double>(), 0.0) << id << " " << key;
      }
    }
    if (!money[id].is_null()) total += money[id].get<double>();
  }
  EXPECT_EQ(money, (std::map<std::string, json>{{"vol-gp2", nullptr}, {"vol-io1", nullptr}, {"vol-io2", 15.0}}));
  EXPECT_EQ(reasons, (std::map<std::string, json>{
                         {"vol-gp2", "At these prices gp3 would cost 12.50 USD a month against 10.00 as gp2: moving "
                                     "saves nothing"},
                         {"vol-io1", "At these prices gp3 would cost 5.00 USD a month against 2.00 as io1: moving "
                                     "saves nothing"},
                         {"vol-io2", nullptr}}));
  EXPECT_EQ(scan.at("total_monthly_waste_usd"), total);
  EXPECT_EQ(scan.at("total_monthly_waste_usd"), 15.0);
  EXPECT_NE(r.err.find("$15.00/mo"), std::string::npos) << r.err;
}

// A saved scan holding amounts beyond any bill (two findings of $1e308, whose sum no double
// holds) is malformed: every format refuses it naming the key, and writes nothing. Amounts at the
// bound are rendered, and no format writes a number that is not finite.
TEST(ScanPricing, ReportRefusesAmountsBeyondTheBound) {
  TempDir dir;
  const auto small = ordered_json::parse(read_file(std::string(TARNVELDO_TEST_DATA_DIR) + "/review/small.json"));
  ASSERT_GE(small.at("findings").size(), 2u);
  auto with_amounts = [&](double each, double total) {
    auto d = small;
    for (std::size_t i = 0; i < 2; ++i) {
      d["findings"][i]["estimated_monthly_waste_usd"] = each;
      d["findings"][i]["adjusted_monthly_waste_usd"] = nullptr;
    }
    d["total_monthly_waste_usd"] = total;
    d["total_annual_waste_usd"] = total;
    return d;
  };
  struct Case {
    std::string name;
    ordered_json scan;
    std::string named;  // empty: rendered
  };
  const std::vector<Case> cases = {
      {"two findings of 1e308", with_amounts(1e308, 100.0),
       "is not a saved scan: findings[0]: estimated_monthly_waste_usd is 1e+308; an amount must be a finite number of "
       "USD from -1e15 to 1e15"},
      {"two findings of 1e308 and such a total", with_amounts(1e308, 1e308),
       "is not a saved scan: total_monthly_waste_usd is 1e+308; an amount must be a finite number of USD from -1e15 "
       "to 1e15"},
      {"a finding beyond", with_amounts(1.5e15, 1e15),
       "is not a saved scan: findings[0]: estimated_monthly_waste_usd is 1500000000000000.0; an amount must be"},
      {"a negative one beyond", with_amounts(-2e15, 0.0), "is not a saved scan: findings[0]: estimated_monthly_waste_usd is -2000000000000000.0"},
      {"a cumulative one beyond",
       [&] {
         auto d = small;
         d["findings"][1]["cumulative_waste_usd"] = 1e300;
         return d;
       }(),
       "is not a saved scan: findings[1]: cumulative_waste_usd is 1e+300"},
      {"an account beyond",
       [&] {
         auto d = small;
         d["account_summaries"] = json::array({{{"account_id", "1"}, {"monthly_waste_usd", 1e16}}});
         return d;
       }(),
       "is not a saved scan: account_summaries[0].monthly_waste_usd is 1e+16"},
      {"at the bound", with_amounts(5e14, 1e15), ""},
  };
  for (const auto& c : cases) {
    const std::string input = dir.write("scan.json", c.scan.dump(2)).string();
    for (const char* format : {"json", "ndjson", "csv", "html", "exec-html", "pdf", "summary-pdf"}) {
      SCOPED_TRACE(c.name + " " + format);
      const std::string out = (dir.path() / (std::string("out.") + format)).string();
      const CliRun r = run_tarnveldo({"report", input, "--format", format, "-o", out});
      if (c.named.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        if (std::string(format).find("pdf") != std::string::npos) continue;
        const std::string text = read_file(out);
        for (const char* bad : {"$inf", "$-inf", "$nan", ": Infinity", ": NaN", ",inf,", ",nan,"}) {
          EXPECT_EQ(text.find(bad), std::string::npos) << bad;
        }
        EXPECT_NE(text.find(std::string(format) == "csv" ? "500000000000000.0" : "500"), std::string::npos);
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(input + " " + c.named), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

}  // namespace scan_pricing_test
