#pragma once
// What a native-recommendation feed could not read. The feeds themselves only log their failures
// and return what they read; a caller that must tell a failed feed from an empty one (the scan,
// which records a failed feed under failed_rules) passes a FeedReport to collect them.

#include <nlohmann/json.hpp>

#include "tarnveldo/core/errors.hpp"

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace tarnveldo::ingestion {

struct FeedFailure {
  std::string region;
  std::string error;
};

struct FeedReport {
  // Reads that failed: denied, throttled past the retries, a server error, a malformed reply.
  std::vector<FeedFailure> failures;
  // Records dropped because their monthly saving is no usable amount (see usable_savings).
  std::size_t dropped = 0;
  // Refusals that are no failure: an account that has not opted in to the service, or a
  // region where the service is not offered. Logged, and kept here for the caller's information.
  std::vector<FeedFailure> skipped;
};

// The error's text as the warnings show it.
std::string feed_error_text(const std::exception& error);

// The largest monthly saving, in USD, that one recommendation is taken to offer. A figure above
// it is no saving of one resource but a fault in the reply, and would swamp every total.
inline constexpr double kMaxNativeMonthlySavingsUsd = 1e9;

// Whether a monthly saving from AWS may reach the findings and totals: finite, at least 0 and at
// most kMaxNativeMonthlySavingsUsd.
bool usable_savings(double usd);

// A record whose monthly saving is a number but no usable amount. The feeds drop such a record
// with one warning and count it in their summary line; what() names the record and the value.
class UnusableSavings : public ValueError {
 public:
  using ValueError::ValueError;
};

// " (N record(s) dropped: ...)" for a feed's summary line; empty when `dropped` is 0.
std::string dropped_note(std::size_t dropped);

namespace detail {
// The ARN's ":"-separated fields.
std::vector<std::string> arn_fields(const std::string& arn);
// A savings or percentage value as a finite number: a number, or a text that reads as one
// (core::parse_finite_float). Anything else throws ValueError naming `what`.
double finite_number(const nlohmann::json& value, const char* what);
// A monthly saving of the record `record`: a number, or a text that reads as one (NaN and
// infinity included). ValueError naming `what` when it is neither; UnusableSavings when the
// number is not usable_savings.
double monthly_savings(const nlohmann::json& value, const char* what, const std::string& record);
}  // namespace detail

}  // namespace tarnveldo::ingestion
