/*
 * Feeds hand-built JSON in the shape of Cost Explorer replies to the spendapi functions and checks
 * the records and totals that come back, with no network involved. The date helpers belong to the
 * same path: a range is a pair of ISO dates, and the factor worked out from two such dates scales
 * reservation waste to a 30-day month. Record figures can be compared exactly because they are
 * rounded before they are returned. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "tarnveldo/core/crypto.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/providers/aws/spendapi.hpp"

namespace spendapi_records_test {

using namespace tarnveldo;
using namespace tarnveldo::providers::aws;
using nlohmann::json;

namespace {
// The parse result is dereferenced at once, so a timestamp passed in has to be valid.
core::datetime::TimePoint at(const std::string& iso) { return core::datetime::parse_iso8601(iso)->utc(); }
}  // namespace

// The end is the UTC date of the moment, and the start lies lookback calendar days earlier. Thirty
// days back from 2024-03-01 pass the 29 days of February and land on 2024-01-31. At 01:00 with
// offset +05:00 it is still 20:00 UTC on the day before, so that range ends on 2024-02-29.
TEST(SpendApiDates, DateRangeCountsBackFromTheUtcDate) {
  struct Case { std::string now; int lookback; std::string start; std::string end; };
  const Case cases[] = {
      {"2024-07-01T00:00:00Z", 30, "2024-06-01", "2024-07-01"},
      {"2024-03-01T12:00:00Z", 30, "2024-01-31", "2024-03-01"},
      {"2024-03-01T23:59:59Z", 0, "2024-03-01", "2024-03-01"},
      {"2024-03-01T01:00:00+05:00", 1, "2024-02-28", "2024-02-29"},
      {"2025-01-05T00:00:00Z", 90, "2024-10-07", "2025-01-05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spendapi::make_date_range(c.lookback, at(c.now)), std::make_pair(c.start, c.end)) << c.now;
  }
}

// The factor is 30 divided by the days between the dates. From 2024-06-16 to 2024-07-01 is 15 days
// and gives 2.0; from 2024-04-02 it is 90 days and gives one third.
TEST(SpendApiDates, MonthlyFactor) {
  EXPECT_EQ(spendapi::monthly_factor("2024-06-01", "2024-07-01"), 1.0);
  EXPECT_DOUBLE_EQ(spendapi::monthly_factor("2024-06-16", "2024-07-01"), 2.0);
  EXPECT_DOUBLE_EQ(spendapi::monthly_factor("2024-04-02", "2024-07-01"), 30.0 / 90.0);
  // Equal dates span zero days; the factor is then 1.0 instead of a division by zero.
  EXPECT_EQ(spendapi::monthly_factor("2024-07-01", "2024-07-01"), 1.0);
  // Shape alone is not enough: 2024-02-30 is well formed but does not exist, and throws in either
  // position.
  for (const auto& bad : {"2024-7-01", "2024-02-30", "20240601", "", "2024-06-01T00:00:00Z"}) {
    EXPECT_THROW(spendapi::monthly_factor(bad, "2024-07-01"), ValueError) << bad;
    EXPECT_THROW(spendapi::monthly_factor("2024-06-01", bad), ValueError) << bad;
  }
}

// The expected strings spell out the hashed text: the method name is merged in with the
// parameters, keys are sorted, and a space follows each comma and colon. The default dump() of
// nlohmann::json writes no such spaces, so hashing its output would give other keys.
TEST(SpendApiCacheKey, Md5OfSortedJson) {
  EXPECT_EQ(spendapi::cache_key("sp_utilization", json{{"start", "2024-06-01"}, {"end", "2024-07-01"}}),
            core::md5_hex(R"({"end": "2024-07-01", "method": "sp_utilization", "start": "2024-06-01"})"));
  EXPECT_EQ(spendapi::cache_key("ri_utilization", json{{"start", "a"}, {"end", "b"}, {"service", nullptr}}),
            core::md5_hex(R"({"end": "b", "method": "ri_utilization", "service": null, "start": "a"})"));
  EXPECT_EQ(spendapi::cache_key("ri_utilization", json{{"start", "a"}, {"end", "b"}, {"service", "Amazon \xc3\xa9"}}),
            core::md5_hex(R"({"end": "b", "method": "ri_utilization", "service": "Amazon \u00e9", "start": "a"})"));
  // A null service is hashed as the bare word null and a string in quotes, so the two get
  // different cache keys.
  const auto none = spendapi::cache_key("ri_utilization", json{{"start", "a"}, {"end", "b"}, {"service", nullptr}});
  const auto empty = spendapi::cache_key("ri_utilization", json{{"start", "a"}, {"end", "b"}, {"service", ""}});
  EXPECT_NE(none, empty);
  EXPECT_EQ(none.size(), 32u);
}

TEST(SpendApiRecords, SavingsPlanUtilization) {
  // The first entry has an ARN at both levels and the outer one wins, the second has it only under
  // Attributes, and the third is empty yet still yields a record.
  const json response = {{"SavingsPlansUtilizationDetails",
                          {{{"SavingsPlanArn", "arn:aws:savingsplans::1:savingsplan/top"},
                            {"Attributes", {{"SavingsPlanArn", "arn:aws:savingsplans::1:savingsplan/attr"},
                                            {"SavingsPlansType", "ComputeSavingsPlans"}}},
                            {"Utilization", {{"TotalCommitment", "100"}, {"UtilizationPercentage", "62.5"}}},
                            {"AmortizedCommitment", {{"TotalAmortizedCommitment", "100"}}}},
                           {{"Attributes", {{"SavingsPlanArn", "arn:aws:savingsplans::1:savingsplan/old"}}},
                            {"Utilization", {{"TotalCommitment", "50"}, {"UtilizationPercentage", "120"}}},
                            {"AmortizedCommitment", {{"TotalAmortizedCommitment", "50"}}}},
                           json::object()}}};
  const auto records = spendapi::savings_plan_utilization_records(response);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].plan_arn, "arn:aws:savingsplans::1:savingsplan/top");
  EXPECT_EQ(records[0].plan_type, "ComputeSavingsPlans");
  EXPECT_EQ(records[0].commitment_usd, 100.0);
  // Used is the commitment times the percentage: 62.5% of 100 is 62.5, which leaves 37.5 unused.
  EXPECT_EQ(records[0].used_usd, 62.5);
  EXPECT_EQ(records[0].unused_usd, 37.5);
  EXPECT_EQ(records[0].utilization_pct, 62.5);
  EXPECT_EQ(records[1].plan_arn, "arn:aws:savingsplans::1:savingsplan/old");
  EXPECT_EQ(records[1].plan_type, "unknown");
  EXPECT_EQ(records[1].used_usd, 60.0);
  // At 120% of 50 the used amount is 60, and the unused amount stops at zero instead of going to
  // -10.
  EXPECT_EQ(records[1].unused_usd, 0.0);
  EXPECT_EQ(records[2].plan_arn, "unknown");
  EXPECT_EQ(records[2].plan_type, "unknown");
  EXPECT_EQ(records[2].commitment_usd, 0.0);
  EXPECT_EQ(records[0].to_dict().dump(),
            R"({"plan_arn":"arn:aws:savingsplans::1:savingsplan/top","plan_type":"ComputeSavingsPlans",)"
            R"("commitment_usd":100.0,"used_usd":62.5,"unused_usd":37.5,"utilization_pct":62.5})");
  EXPECT_TRUE(spendapi::savings_plan_utilization_records(json::object()).empty());
}

// Money is rounded to two decimals and percentages to one. 0.125 and 0.25 are exact in binary, so
// they are true ties and go to the even digit. The double nearest to 2.675 lies just below it, so
// it rounds down to 2.67.
TEST(SpendApiRecords, SavingsPlanRoundingTiesToEven) {
  const json response = {{"SavingsPlansUtilizationDetails",
                          {{{"Utilization", {{"TotalCommitment", "2.675"}, {"UtilizationPercentage", "100"}}},
                            {"AmortizedCommitment", {{"TotalAmortizedCommitment", "2.675"}}}},
                           {{"Utilization", {{"TotalCommitment", "0"}, {"UtilizationPercentage", "0.25"}}},
                            {"AmortizedCommitment", {{"TotalAmortizedCommitment", "0.125"}}}}}}};
  const auto records = spendapi::savings_plan_utilization_records(response);
  EXPECT_EQ(records[0].commitment_usd, 2.67);
  // TotalCommitment is 0 in this entry, so the figure has to come from TotalAmortizedCommitment.
  EXPECT_EQ(records[1].commitment_usd, 0.12);
  EXPECT_EQ(records[1].utilization_pct, 0.2);
}

TEST(SpendApiRecords, ReservationUtilization) {
  // The Value of 123 must not be taken for the reservation id: a group without attributes comes
  // out as unknown.
  auto group = [](json attributes, json utilization) {
    return json{{"Key", "SUBSCRIPTION_ID"}, {"Value", "123"}, {"Attributes", attributes}, {"Utilization", utilization}};
  };
  const json response = {
      {"UtilizationsByTime",
       {{{"Groups",
          {group({{"reservationId", "ri-1"}, {"service", "Amazon Elastic Compute Cloud - Compute"},
                  {"instanceType", "m5.large"}, {"region", "eu-west-1"}},
                 {{"PurchasedHours", "720"}, {"TotalActualHours", "504"}, {"UnusedHours", "216"},
                  {"UtilizationPercentage", "70"}, {"TotalAmortizedFee", "72"}}),
           group(json::object(), {{"PurchasedHours", "0"}, {"UnusedHours", "10"}, {"TotalAmortizedFee", "99"}})}},
         {"Total", {{"PurchasedHours", "999"}}}},
        {{"Groups", {group({{"reservationId", "ri-2"}}, {{"PurchasedHours", "100.04"}})}}},
        json::object()}}};
  // Groups are flattened across the periods in reply order. A period's Total makes no record, and
  // neither does the last period, which has no Groups.
  const auto records = spendapi::reservation_utilization_records(response, 1.0);
  ASSERT_EQ(records.size(), 3u);
  // Waste is the unused share of the purchased hours times the amortized fee and the factor: 216 /
  // 720 * 72 * 1.0 = 21.6.
  EXPECT_EQ(records[0].to_dict().dump(),
            R"({"reservation_id":"ri-1","service":"Amazon Elastic Compute Cloud - Compute","instance_type":"m5.large",)"
            R"("region":"eu-west-1","purchased_hours":720.0,"used_hours":504.0,"unused_hours":216.0,)"
            R"("utilization_pct":70.0,"monthly_waste_usd":21.6})");
  EXPECT_EQ(records[1].reservation_id, "unknown");
  EXPECT_EQ(records[1].region, "unknown");
  // With no purchased hours there is no share to work out, so the fee of 99 is not counted as
  // waste.
  EXPECT_EQ(records[1].monthly_waste_usd, 0.0);
  EXPECT_EQ(records[2].reservation_id, "ri-2");
  EXPECT_EQ(records[2].purchased_hours, 100.0);

  // A 15-day window's waste doubles to a 30-day month.
  EXPECT_EQ(spendapi::reservation_utilization_records(response, 2.0)[0].monthly_waste_usd, 43.2);
  EXPECT_TRUE(spendapi::reservation_utilization_records(json{{"UtilizationsByTime", {json::object()}}}, 1.0).empty());
}

TEST(SpendApiRecords, UnusedHoursPricedAtTheWholeAmortizedCost) {
  // 720 purchased hours, 360 unused, of a reservation whose amortized cost for the period is
  // 72.00: 36.00 of waste whatever share of it was paid upfront.
  struct Case {
    const char* payment;
    const char* upfront;
    const char* recurring;
    const char* total;
  };
  for (const Case& c : {Case{"No Upfront", "0", "72", "72"}, Case{"Partial Upfront", "40", "32", "72"},
                        Case{"All Upfront", "72", "0", "72"}}) {
    const json response = {
        {"UtilizationsByTime",
         {{{"Groups",
            {{{"Attributes", {{"reservationId", c.payment}}},
              {"Utilization",
               {{"PurchasedHours", "720"}, {"UnusedHours", "360"}, {"UtilizationPercentage", "50"},
                {"AmortizedUpfrontFee", c.upfront}, {"AmortizedRecurringFee", c.recurring},
                {"TotalAmortizedFee", c.total}}}}}}}}}};
    // Pricing by the recurring fee alone would give 0 for All Upfront, and by the upfront fee
    // alone 0 for No Upfront.
    EXPECT_EQ(spendapi::reservation_utilization_records(response, 1.0).at(0).monthly_waste_usd, 36.0) << c.payment;
  }
}

TEST(SpendApiRecords, CoverageAndTotalSpend) {
  const json coverage = {{"SavingsPlansCoverages",
                          {{{"Coverage", {{"TotalCost", "100.005"}, {"SpendCoveredBySavingsPlans", "40"}}}},
                           {{"Coverage", {{"TotalCost", "100"}, {"SpendCoveredBySavingsPlans", "20"}}}},
                           json::object()}}};
  const auto record = spendapi::savings_plan_coverage_record(coverage);
  // Amounts are summed over the periods and the empty one adds nothing. The half cent of 100.005
  // is lost in rounding.
  EXPECT_EQ(record.total_spend_usd, 200.0);
  EXPECT_EQ(record.covered_spend_usd, 60.0);
  EXPECT_EQ(record.uncovered_spend_usd, 140.0);
  EXPECT_EQ(record.coverage_pct, 30.0);

  EXPECT_EQ(spendapi::savings_plan_coverage_record(json::object()), SavingsPlanCoverage{});
  const auto over = spendapi::savings_plan_coverage_record(
      json{{"SavingsPlansCoverages", {{{"Coverage", {{"TotalCost", "10"}, {"SpendCoveredBySavingsPlans", "12"}}}}}}});
  // Uncovered spend is held at zero, but the percentage is not capped: 12 of 10 gives 120.
  EXPECT_EQ(over.uncovered_spend_usd, 0.0);
  EXPECT_EQ(over.coverage_pct, 120.0);

  const json spend = {{"ResultsByTime",
                       {{{"Total", {{"UnblendedCost", {{"Amount", "10.004"}, {"Unit", "USD"}}}}}},
                        {{"Total", {{"UnblendedCost", {{"Amount", "5.001"}}}}}},
                        {{"Total", json::object()}}}}};
  // An amount without a Unit is accepted, and a Total without UnblendedCost counts as zero.
  EXPECT_EQ(spendapi::total_unblended_spend(spend), 15.0);
  EXPECT_EQ(spendapi::total_unblended_spend(json::object()), 0.0);
}

TEST(SpendApiRecords, MalformedAmountIsAValueErrorNamingTheField) {
  const json response = {{"SavingsPlansCoverages", {{{"Coverage", {{"TotalCost", "12,50"}}}}}}};
  try {
    spendapi::savings_plan_coverage_record(response);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), R"(Cost Explorer returned TotalCost = "12,50", which is not a decimal number)");
  }
  // The C function strtod would accept nan, inf and 0x10, so the amount parser has to be stricter
  // than that.
  for (const auto& bad : {"nan", "inf", "", "0x10"}) {
    EXPECT_THROW(spendapi::total_unblended_spend(
                     json{{"ResultsByTime", {{{"Total", {{"UnblendedCost", {{"Amount", bad}}}}}}}}}),
                 ValueError)
        << bad;
  }
}

}  // namespace spendapi_records_test
