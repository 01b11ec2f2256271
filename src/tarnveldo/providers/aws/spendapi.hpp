#pragma once
// Read-only Cost Explorer access for the commitment rules: Savings Plan and reservation
// utilisation, Savings Plan coverage and total spend over a date range.

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "tarnveldo/core/datetime.hpp"

namespace tarnveldo::providers::aws {

// One Savings Plan's use over the queried period (USD to 2 decimals, percent to 1).
struct SavingsPlanUtilization {
  std::string plan_arn = "unknown";
  std::string plan_type = "unknown";
  double commitment_usd = 0.0;
  double used_usd = 0.0;
  double unused_usd = 0.0;
  double utilization_pct = 0.0;

  nlohmann::ordered_json to_dict() const;
};

// One reservation's use over the queried period (hours and percent to 1 decimal); the waste of
// its unused hours is scaled to a 30-day month (USD to 2 decimals).
struct ReservationUtilization {
  std::string reservation_id = "unknown";
  std::string service = "unknown";
  std::string instance_type = "unknown";
  std::string region = "unknown";
  double purchased_hours = 0.0;
  double used_hours = 0.0;
  double unused_hours = 0.0;
  double utilization_pct = 0.0;
  double monthly_waste_usd = 0.0;

  nlohmann::ordered_json to_dict() const;
};

// Savings Plan coverage of the queried period's spend.
struct SavingsPlanCoverage {
  double total_spend_usd = 0.0;
  double covered_spend_usd = 0.0;
  double uncovered_spend_usd = 0.0;
  double coverage_pct = 0.0;

  nlohmann::ordered_json to_dict() const;
  bool operator==(const SavingsPlanCoverage&) const = default;
};

namespace spendapi {

// (start, end) as "YYYY-MM-DD": end is the UTC date of `now`, start `lookback_days` earlier.
std::pair<std::string, std::string> make_date_range(int lookback_days, core::datetime::TimePoint now);

// The cache key of a query: MD5 of the sorted one-line JSON of {"method": tag, ...values}.
std::string cache_key(const std::string& method, const nlohmann::json& values);

// The factor that turns a window's amount into a 30-day month's: 30 / (days from start to end).
// A window of no days is left unscaled; dates that are not "YYYY-MM-DD" raise ValueError.
double monthly_factor(const std::string& start_date, const std::string& end_date);

// Records from a (merged) Cost Explorer response. Amounts that are not decimal numbers raise
// ValueError naming the field.
std::vector<SavingsPlanUtilization> savings_plan_utilization_records(const nlohmann::json& response);
std::vector<ReservationUtilization> reservation_utilization_records(const nlohmann::json& response,
                                                                    double monthly_factor);
SavingsPlanCoverage savings_plan_coverage_record(const nlohmann::json& response);
double total_unblended_spend(const nlohmann::json& response);

}  // namespace spendapi

}  // namespace tarnveldo::providers::aws
