#include "tarnveldo/ingestion/feed_report.hpp"

#include <cmath>
#include <optional>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::ingestion {

std::string feed_error_text(const std::exception& error) { return describe_exception(error); }

namespace {
constexpr const char* kUsableRange = "a finite amount from 0 to 1000000000 USD";
}  // namespace

bool usable_savings(double usd) { return std::isfinite(usd) && usd >= 0.0 && usd <= kMaxNativeMonthlySavingsUsd; }

std::string dropped_note(std::size_t dropped) {
  if (dropped == 0) return "";
  std::string note = " (";
  note += std::to_string(dropped);
  note += dropped == 1 ? " record" : " records";
  note += " dropped: monthly savings not ";
  note += kUsableRange;
  note += ")";
  return note;
}

namespace detail {

std::vector<std::string> arn_fields(const std::string& arn) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = arn.find(':', start);
    if (colon == std::string::npos) {
      fields.push_back(arn.substr(start));
      return fields;
    }
    fields.push_back(arn.substr(start, colon - start));
    start = colon + 1;
  }
}

double finite_number(const nlohmann::json& value, const char* what) {
  if (value.is_number()) {
    const double number = value.get<double>();
    // A non-finite amount would turn every total it enters into NaN or infinity.
    if (std::isfinite(number)) return number;
  } else if (value.is_string()) {
    if (auto number = core::parse_finite_float(value.get_ref<const std::string&>())) return *number;
  }
  std::string message = what;
  message += " is not a finite number: ";
  message += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 80);
  throw ValueError(message);
}

double monthly_savings(const nlohmann::json& value, const char* what, const std::string& record) {
  std::optional<double> number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = core::parse_float(value.get_ref<const std::string&>());
  }
  if (!number) return finite_number(value, what);  // throws: no number at all
  if (usable_savings(*number)) return *number;
  std::string message = record;
  message += ": ";
  message += what;
  message += " is ";
  // The value as received: a text quoted, an integer as its digits, a float as its shortest form
  // (inf and nan by name, which JSON cannot write).
  if (value.is_number_float()) {
    message += core::json_text::float_repr(*number);
  } else {
    message += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 80);
  }
  message += ", not ";
  message += kUsableRange;
  throw UnusableSavings(message);
}

}  // namespace detail

}  // namespace tarnveldo::ingestion
