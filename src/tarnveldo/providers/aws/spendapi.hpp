#pragma once
// Read-only Cost Explorer access for the commitment rules: Savings Plan and reservation
// utilisation, Savings Plan coverage and total spend over a date range.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/errors.hpp"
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
// its unused hours, priced at the reservation's whole amortized cost per purchased hour (upfront
// share and recurring fee), is scaled to a 30-day month (USD to 2 decimals).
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

// Whether Cost Explorer refused a request for its rate: "LimitExceededException" or
// "ThrottlingException".
bool is_throttle(const tarnveldo::aws::ServiceError& error);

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

// Read-only Cost Explorer access for one scan of one rule. Every answer is kept for the
// client's lifetime, so asking again sends nothing. A request that fails in a way that may pass
// when sent again (aws::may_pass_when_sent_again: throttled, a server error, a timeout, a dropped
// connection) is tried three times (waits of 1 and 2 seconds between the tries), each try one
// HTTP request (the client layer's own retries are off for this client, so other failures raise
// at once), and an access denial gives an empty result instead of an error; `access_denied()`
// then tells the caller that the empty result is a denial, not an answer. A request still failing
// on its third try raises that error, logged as Cost Explorer throttling the scan (a throttle) or
// as Cost Explorer that could not be read, naming the HTTP status or the failure and the tries.
// One instance serves one thread.
class CostExplorerClient {
 public:
  static constexpr int MAX_RETRIES = 3;
  static constexpr double BASE_DELAY_S = 1.0;

  // Blocks the calling thread for the given number of seconds (injected by tests).
  using Sleeper = std::function<void(double seconds)>;

  // Makes the "ce" client of `session` for `region` (Cost Explorer itself answers in us-east-1);
  // sends nothing. Without a sleeper, the waits are the session's own pauses between attempts.
  explicit CostExplorerClient(const tarnveldo::aws::Session& session, const std::string& region = "us-east-1",
                              Sleeper sleeper = {});

  // (start, end) as "YYYY-MM-DD": end is today's UTC date, start `lookback_days` earlier.
  static std::pair<std::string, std::string> make_date_range(int lookback_days = 30);

  std::vector<SavingsPlanUtilization> get_savings_plan_utilization(const std::string& start_date,
                                                                   const std::string& end_date);
  // `service` is a Cost Explorer service name ("Amazon Elastic Compute Cloud - Compute"); no
  // filter when absent or empty.
  std::vector<ReservationUtilization> get_reservation_utilization(
      const std::string& start_date, const std::string& end_date,
      const std::optional<std::string>& service = std::nullopt);
  SavingsPlanCoverage get_savings_plan_coverage(const std::string& start_date, const std::string& end_date);
  // The total unblended spend of the period in USD (not scaled to a month).
  double get_total_monthly_spend(const std::string& start_date, const std::string& end_date);

  // True when a result this client gave (asked or from its cache) is empty because Cost
  // Explorer denied access.
  bool access_denied() const { return access_denied_; }

 private:
  using Result = std::variant<std::vector<SavingsPlanUtilization>, std::vector<ReservationUtilization>,
                              SavingsPlanCoverage, double>;

  // One request, tried again while it fails in a way that may pass; an empty object after an
  // access denial.
  nlohmann::json call_with_retry(const std::string& method_name, const nlohmann::json& request);
  // Every page of a request, its `list_key` entries gathered into one reply; an empty object
  // when access is denied.
  nlohmann::json call_all_pages(const std::string& method_name, nlohmann::json request, const char* token_key,
                                const char* list_key);

  std::shared_ptr<tarnveldo::aws::Client> client_;
  Sleeper sleeper_;
  std::map<std::string, Result> cache_;
  // Marks the result under `key` as a denial when the request just made was denied, and raises
  // access_denied() when it is one.
  void note_denial(const std::string& key, bool asked_now);

  std::map<std::string, bool> denied_;  // cache keys whose result came from an access denial
  bool last_denied_ = false;            // the last request was denied
  bool access_denied_ = false;
};

}  // namespace tarnveldo::providers::aws
