#include "tarnveldo/providers/aws/spendapi.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/log.hpp"

#include "tarnveldo/core/crypto.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::providers::aws {

using nlohmann::json;
using nlohmann::ordered_json;

nlohmann::ordered_json SavingsPlanUtilization::to_dict() const {
  return ordered_json{{"plan_arn", plan_arn},           {"plan_type", plan_type}, {"commitment_usd", commitment_usd},
                      {"used_usd", used_usd},           {"unused_usd", unused_usd},
                      {"utilization_pct", utilization_pct}};
}

nlohmann::ordered_json ReservationUtilization::to_dict() const {
  return ordered_json{{"reservation_id", reservation_id},
                      {"service", service},
                      {"instance_type", instance_type},
                      {"region", region},
                      {"purchased_hours", purchased_hours},
                      {"used_hours", used_hours},
                      {"unused_hours", unused_hours},
                      {"utilization_pct", utilization_pct},
                      {"monthly_waste_usd", monthly_waste_usd}};
}

nlohmann::ordered_json SavingsPlanCoverage::to_dict() const {
  return ordered_json{{"total_spend_usd", total_spend_usd},
                      {"covered_spend_usd", covered_spend_usd},
                      {"uncovered_spend_usd", uncovered_spend_usd},
                      {"coverage_pct", coverage_pct}};
}

namespace spendapi {

namespace {

std::string date_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buffer;
}

// "YYYY-MM-DD" exactly, a real calendar date.
std::optional<std::chrono::sys_days> parse_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{std::stoi(text.substr(0, 4))},
                                        std::chrono::month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                                        std::chrono::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

const json& member(const json& object, const char* key) {
  static const json empty = json::object();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return empty;
  return *it;
}

const json& list_member(const json& object, const char* key) {
  static const json empty = json::array();
  const json& value = member(object, key);
  return value.is_array() ? value : empty;
}

// A text field; "unknown" when absent.
std::string text_field(const json& object, const char* key) {
  if (!object.is_object()) return "unknown";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "unknown";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// An amount field: a decimal text (or a number); 0 when absent.
double amount_field(const json& object, const char* key) {
  if (!object.is_object()) return 0.0;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const auto text = it->get<std::string>();
    if (auto value = core::parse_finite_float(text)) return *value;
    throw ValueError("Cost Explorer returned " + std::string(key) + " = " + core::json_text::quote(text) +
                     ", which is not a decimal number");
  }
  throw ValueError("Cost Explorer returned " + std::string(key) + " = " + it->dump() +
                   ", which is not a decimal number");
}

}  // namespace

bool is_throttle(const tarnveldo::aws::ServiceError& error) {
  return error.code() == "LimitExceededException" || error.code() == "ThrottlingException";
}

std::pair<std::string, std::string> make_date_range(int lookback_days, core::datetime::TimePoint now) {
  const auto today = std::chrono::floor<std::chrono::days>(now);
  return {date_text(today - std::chrono::days{lookback_days}), date_text(today)};
}

std::string cache_key(const std::string& method, const nlohmann::json& values) {
  json entries = values.is_object() ? values : json::object();
  entries["method"] = method;
  core::json_text::Options options;
  options.sort_keys = true;
  return core::md5_hex(core::json_text::dumps(entries, options));
}

double monthly_factor(const std::string& start_date, const std::string& end_date) {
  const auto start = parse_date(start_date);
  const auto end = parse_date(end_date);
  if (!start) throw ValueError("start_date must be a date written YYYY-MM-DD, not " + core::json_text::quote(start_date));
  if (!end) throw ValueError("end_date must be a date written YYYY-MM-DD, not " + core::json_text::quote(end_date));
  const auto days = (*end - *start).count();
  if (days <= 0) return 1.0;
  return 30.0 / static_cast<double>(days);
}

std::vector<SavingsPlanUtilization> savings_plan_utilization_records(const nlohmann::json& response) {
  std::vector<SavingsPlanUtilization> records;
  for (const auto& detail : list_member(response, "SavingsPlansUtilizationDetails")) {
    const json& attributes = member(detail, "Attributes");
    const json& utilization = member(detail, "Utilization");
    const json& amortized = member(detail, "AmortizedCommitment");

    const double commitment = amount_field(amortized, "TotalAmortizedCommitment");
    const double total_commitment = amount_field(utilization, "TotalCommitment");
    const double percent = amount_field(utilization, "UtilizationPercentage");
    const double used = total_commitment * (percent / 100.0);
    const double unused = std::max(commitment - used, 0.0);

    SavingsPlanUtilization record;
    // The plan's ARN is a member of the detail itself; older replies carried it in Attributes.
    record.plan_arn = text_field(detail, "SavingsPlanArn");
    if (record.plan_arn == "unknown") record.plan_arn = text_field(attributes, "SavingsPlanArn");
    record.plan_type = text_field(attributes, "SavingsPlansType");
    record.commitment_usd = core::round_half_even(commitment, 2);
    record.used_usd = core::round_half_even(used, 2);
    record.unused_usd = core::round_half_even(unused, 2);
    record.utilization_pct = core::round_half_even(percent, 1);
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<ReservationUtilization> reservation_utilization_records(const nlohmann::json& response,
                                                                    double monthly_factor) {
  std::vector<ReservationUtilization> records;
  for (const auto& period : list_member(response, "UtilizationsByTime")) {
    for (const auto& group : list_member(period, "Groups")) {
      const json& attributes = member(group, "Attributes");
      const json& utilization = member(group, "Utilization");

      const double purchased = amount_field(utilization, "PurchasedHours");
      // The hours used are the aggregate's TotalActualHours (Cost Explorer has no "UsedHours").
      const double used = amount_field(utilization, "TotalActualHours");
      const double unused = amount_field(utilization, "UnusedHours");
      const double percent = amount_field(utilization, "UtilizationPercentage");
      // An unused hour costs the reservation's whole amortized cost per hour: its upfront fee's
      // share and its recurring fee (TotalAmortizedFee). The recurring fee alone would price an
      // All Upfront reservation's unused hours at nothing.
      const double fee = amount_field(utilization, "TotalAmortizedFee");
      const double hourly_rate = purchased > 0 ? fee / purchased : 0.0;
      const double waste = unused * hourly_rate * monthly_factor;

      ReservationUtilization record;
      record.reservation_id = text_field(attributes, "reservationId");
      record.service = text_field(attributes, "service");
      record.instance_type = text_field(attributes, "instanceType");
      record.region = text_field(attributes, "region");
      record.purchased_hours = core::round_half_even(purchased, 1);
      record.used_hours = core::round_half_even(used, 1);
      record.unused_hours = core::round_half_even(unused, 1);
      record.utilization_pct = core::round_half_even(percent, 1);
      record.monthly_waste_usd = core::round_half_even(waste, 2);
      records.push_back(std::move(record));
    }
  }
  return records;
}

SavingsPlanCoverage savings_plan_coverage_record(const nlohmann::json& response) {
  double total = 0.0;
  double covered = 0.0;
  for (const auto& entry : list_member(response, "SavingsPlansCoverages")) {
    const json& coverage = member(entry, "Coverage");
    total += amount_field(coverage, "TotalCost");
    covered += amount_field(coverage, "SpendCoveredBySavingsPlans");
  }
  SavingsPlanCoverage record;
  record.total_spend_usd = core::round_half_even(total, 2);
  record.covered_spend_usd = core::round_half_even(covered, 2);
  record.uncovered_spend_usd = core::round_half_even(std::max(total - covered, 0.0), 2);
  record.coverage_pct = core::round_half_even(total > 0 ? covered / total * 100.0 : 0.0, 1);
  return record;
}

double total_unblended_spend(const nlohmann::json& response) {
  double total = 0.0;
  for (const auto& entry : list_member(response, "ResultsByTime")) {
    total += amount_field(member(member(entry, "Total"), "UnblendedCost"), "Amount");
  }
  return core::round_half_even(total, 2);
}

}  // namespace spendapi

namespace {

const char* const LOGGER = "tarnveldo.providers.aws.spendapi";

// "get_cost_and_usage" -> "GetCostAndUsage"
std::string operation_name(const std::string& method_name) {
  std::string out;
  bool upper = true;
  for (char c : method_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

json time_period(const std::string& start_date, const std::string& end_date) {
  return json{{"Start", start_date}, {"End", end_date}};
}

}  // namespace

// The "ce" client makes one attempt per call: a failure that may pass (throttling, a server
// error, a timeout, a dropped connection) is retried here, on this client's own schedule, and not
// once more inside every try by the client layer.
CostExplorerClient::CostExplorerClient(const tarnveldo::aws::Session& session, const std::string& region,
                                       Sleeper sleeper)
    : client_(session.client("ce", region, tarnveldo::aws::ClientOptions{.max_attempts = 1})),
      sleeper_(std::move(sleeper)) {
  if (!sleeper_) {
    sleeper_ = [session](double seconds) {
      session.pause(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
    };
  }
}

void CostExplorerClient::note_denial(const std::string& key, bool asked_now) {
  if (asked_now && last_denied_) denied_[key] = true;
  if (denied_.contains(key)) access_denied_ = true;
}

std::pair<std::string, std::string> CostExplorerClient::make_date_range(int lookback_days) {
  return spendapi::make_date_range(lookback_days, core::datetime::now_utc());
}

json CostExplorerClient::call_with_retry(const std::string& method_name, const json& request) {
  const std::string operation = operation_name(method_name);
  for (int attempt = 0;; ++attempt) {
    try {
      return client_->call(operation, request);
    } catch (const std::exception& error) {
      const auto* reply = dynamic_cast<const tarnveldo::aws::ServiceError*>(&error);
      if (reply && (reply->code() == "AccessDeniedException" || reply->code() == "AccessDenied")) {
        log::get(LOGGER)->warn(
            "CE access denied for {} \u2014 commitment rules require ce:Get* permissions.",
            method_name);
        last_denied_ = true;
        return json::object();
      }
      if (!tarnveldo::aws::may_pass_when_sent_again(error)) throw;
      const bool throttled = reply && spendapi::is_throttle(*reply);
      if (attempt + 1 == MAX_RETRIES) {  // no retry follows: no wait
        if (throttled) {
          log::get(LOGGER)->error("CE call {} throttled on all {} attempts: Cost Explorer throttled the scan",
                                  method_name, MAX_RETRIES);
        } else {
          log::get(LOGGER)->error("CE call {} failed on all {} attempts ({}): Cost Explorer could not be read",
                                  method_name, MAX_RETRIES, tarnveldo::aws::failure_summary(error));
        }
        throw;
      }
      const double wait = BASE_DELAY_S * static_cast<double>(1 << attempt);
      if (throttled) {
        log::get(LOGGER)->warn("CE throttled on {} (attempt {}/{}), retrying in {:.1f}s", method_name, attempt + 1,
                               MAX_RETRIES, wait);
      } else {
        log::get(LOGGER)->warn("CE call {} failed with {} (attempt {}/{}), retrying in {:.1f}s", method_name,
                               tarnveldo::aws::failure_summary(error), attempt + 1, MAX_RETRIES, wait);
      }
      sleeper_(wait);
    }
  }
}

json CostExplorerClient::call_all_pages(const std::string& method_name, json request, const char* token_key,
                                        const char* list_key) {
  last_denied_ = false;
  json merged = json::object();
  std::optional<std::string> previous_token;
  for (bool first = true;; first = false) {
    json page = call_with_retry(method_name, request);
    if (page.empty()) return json::object();  // access denied
    if (first) {
      merged = page;
      if (!merged.contains(list_key) || !merged[list_key].is_array()) merged[list_key] = json::array();
    } else if (auto it = page.find(list_key); it != page.end() && it->is_array()) {
      for (auto& entry : *it) merged[list_key].push_back(std::move(entry));
    }
    auto token = page.find(token_key);
    if (token == page.end() || !token->is_string() || token->get<std::string>().empty()) break;
    if (previous_token == token->get<std::string>()) {
      throw tarnveldo::aws::PaginationError("The same next token was received twice: " + token->dump());
    }
    previous_token = token->get<std::string>();
    request[token_key] = *previous_token;
  }
  merged.erase(token_key);
  return merged;
}

std::vector<SavingsPlanUtilization> CostExplorerClient::get_savings_plan_utilization(const std::string& start_date,
                                                                                     const std::string& end_date) {
  const auto key = spendapi::cache_key("sp_utilization", json{{"start", start_date}, {"end", end_date}});
  if (auto hit = cache_.find(key); hit != cache_.end()) {
    note_denial(key, false);
    return std::get<std::vector<SavingsPlanUtilization>>(hit->second);
  }

  const json response = call_all_pages("get_savings_plans_utilization_details",
                                       json{{"TimePeriod", time_period(start_date, end_date)}}, "NextToken",
                                       "SavingsPlansUtilizationDetails");
  auto records = response.empty() ? std::vector<SavingsPlanUtilization>{}
                                  : spendapi::savings_plan_utilization_records(response);
  cache_.emplace(key, records);
  note_denial(key, true);
  return records;
}

std::vector<ReservationUtilization> CostExplorerClient::get_reservation_utilization(
    const std::string& start_date, const std::string& end_date, const std::optional<std::string>& service) {
  const auto key = spendapi::cache_key(
      "ri_utilization",
      json{{"start", start_date}, {"end", end_date}, {"service", service ? json(*service) : json(nullptr)}});
  if (auto hit = cache_.find(key); hit != cache_.end()) {
    note_denial(key, false);
    return std::get<std::vector<ReservationUtilization>>(hit->second);
  }

  const double factor = spendapi::monthly_factor(start_date, end_date);
  // Cost Explorer returns one group per reservation only when grouped by subscription, and
  // refuses a granularity together with a grouping.
  json request = {{"TimePeriod", time_period(start_date, end_date)},
                  {"GroupBy", json::array({{{"Type", "DIMENSION"}, {"Key", "SUBSCRIPTION_ID"}}})}};
  if (service && !service->empty()) {
    request["Filter"] = {{"Dimensions", {{"Key", "SERVICE"}, {"Values", json::array({*service})}}}};
  }
  const json response = call_all_pages("get_reservation_utilization", std::move(request), "NextPageToken",
                                       "UtilizationsByTime");
  auto records = response.empty() ? std::vector<ReservationUtilization>{}
                                  : spendapi::reservation_utilization_records(response, factor);
  cache_.emplace(key, records);
  note_denial(key, true);
  return records;
}

SavingsPlanCoverage CostExplorerClient::get_savings_plan_coverage(const std::string& start_date,
                                                                  const std::string& end_date) {
  const auto key = spendapi::cache_key("sp_coverage", json{{"start", start_date}, {"end", end_date}});
  if (auto hit = cache_.find(key); hit != cache_.end()) {
    note_denial(key, false);
    return std::get<SavingsPlanCoverage>(hit->second);
  }

  const json response = call_all_pages(
      "get_savings_plans_coverage",
      json{{"TimePeriod", time_period(start_date, end_date)}, {"Granularity", "MONTHLY"}}, "NextToken",
      "SavingsPlansCoverages");
  const auto record = response.empty() ? SavingsPlanCoverage{} : spendapi::savings_plan_coverage_record(response);
  cache_.emplace(key, record);
  note_denial(key, true);
  return record;
}

double CostExplorerClient::get_total_monthly_spend(const std::string& start_date, const std::string& end_date) {
  const auto key = spendapi::cache_key("total_spend", json{{"start", start_date}, {"end", end_date}});
  if (auto hit = cache_.find(key); hit != cache_.end()) {
    note_denial(key, false);
    return std::get<double>(hit->second);
  }

  const json response = call_all_pages("get_cost_and_usage",
                                       json{{"TimePeriod", time_period(start_date, end_date)},
                                            {"Granularity", "MONTHLY"},
                                            {"Metrics", json::array({"UnblendedCost"})}},
                                       "NextPageToken", "ResultsByTime");
  const double total = response.empty() ? 0.0 : spendapi::total_unblended_spend(response);
  cache_.emplace(key, total);
  note_denial(key, true);
  return total;
}

}  // namespace tarnveldo::providers::aws
