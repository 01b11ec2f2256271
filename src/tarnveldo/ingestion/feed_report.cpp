#include "tarnveldo/ingestion/feed_report.hpp"

#include <cmath>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::ingestion {

std::string feed_error_text(const std::exception& error) { return describe_exception(error); }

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

}  // namespace detail

}  // namespace tarnveldo::ingestion
