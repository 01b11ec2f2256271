#pragma once
// What a native-recommendation feed could not read. The feeds themselves only log their failures
// and return what they read; a caller that must tell a failed feed from an empty one (the scan,
// which records a failed feed under failed_rules) passes a FeedReport to collect them.

#include <nlohmann/json.hpp>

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
  // Refusals that are no failure: an account that has not opted in to the service, or a
  // region where the service is not offered. Logged, and kept here for the caller's information.
  std::vector<FeedFailure> skipped;
};

// The error's text as the warnings show it.
std::string feed_error_text(const std::exception& error);

namespace detail {
// The ARN's ":"-separated fields.
std::vector<std::string> arn_fields(const std::string& arn);
// A savings or percentage value as a finite number: a number, or a text that reads as one
// (core::parse_finite_float). Anything else throws ValueError naming `what`.
double finite_number(const nlohmann::json& value, const char* what);
}  // namespace detail

}  // namespace tarnveldo::ingestion
