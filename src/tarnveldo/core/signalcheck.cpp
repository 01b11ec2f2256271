#include "tarnveldo/core/signalcheck.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::core {

namespace {

// `x` rounded to `decimals` places (exact stored value, ties to even) as fixed-point text.
std::string fixed(double x, int decimals) {
  double rounded = decimals == 0 ? round_half_even(x) : round_half_even(x, decimals);
  if (rounded == 0.0) rounded = 0.0;  // no "-0"
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
  return buf;
}

// The ratio as a whole percentage with its "%".
std::string percent(double ratio) { return fixed(ratio * 100.0, 0) + "%"; }

// The minimum's percentage number: the whole part of min x 100, truncated toward zero.
std::string minimum_percent(double minimum) {
  return fixed(std::trunc(minimum * 100.0), 0);
}

}  // namespace

SignalQualityResult assess_sample_density(long long datapoint_count, long long lookback_days,
                                          long long expected_per_day, double min_coverage) {
  const double observed = static_cast<double>(datapoint_count);
  if (lookback_days <= 0 || expected_per_day <= 0) return {true, observed, 0.0, 1.0, ""};

  long long expected = 0;
  if (__builtin_mul_overflow(lookback_days, expected_per_day, &expected)) {
    throw ValueError("assess_sample_density: a window of " + std::to_string(lookback_days) + " days at " +
                     std::to_string(expected_per_day) + " datapoints a day is out of range");
  }
  const double ratio = observed / static_cast<double>(expected);
  if (ratio >= min_coverage) return {true, observed, static_cast<double>(expected), ratio, ""};

  const double needed = std::ceil(static_cast<double>(expected) * min_coverage);
  std::string reason = "Only " + std::to_string(datapoint_count) + " CloudWatch datapoint(s) over a " +
                       std::to_string(lookback_days) + "-day window; expected ~" + std::to_string(expected) + " (" +
                       std::to_string(expected_per_day) + "/day \u00d7 " + std::to_string(lookback_days) +
                       "d). Coverage " + percent(ratio) + " is below the " + minimum_percent(min_coverage) +
                       "% minimum (" + fixed(needed, 0) +
                       " datapoints) required for HIGH confidence \u2014 this likely reflects a recently-deployed "
                       "resource or a metric gap, not genuine under-utilisation.";
  return {false, observed, static_cast<double>(expected), ratio, std::move(reason)};
}

SignalQualityResult assess_resource_age(std::optional<datetime::TimePoint> resource_timestamp,
                                        datetime::TimePoint scan_time, long long lookback_days,
                                        double min_fraction) {
  const double window = static_cast<double>(lookback_days);
  if (!resource_timestamp) return {true, window, window, 1.0, ""};

  const auto micros = (scan_time - *resource_timestamp).count();
  double age_seconds = static_cast<double>(micros) / 1e6;
  if (!(age_seconds > 0.0)) age_seconds = 0.0;
  const double age_days = age_seconds / 86400.0;
  const double ratio = lookback_days > 0 ? age_days / window : 1.0;
  if (ratio >= min_fraction) return {true, age_days, window, ratio, ""};

  const double minimum_age = window * min_fraction;
  std::string reason = "Resource is only " + fixed(age_days, 1) + " day(s) old, but the rule relies on a " +
                       std::to_string(lookback_days) + "-day observation window. Coverage " + percent(ratio) +
                       " is below the " + minimum_percent(min_fraction) + "% minimum (" + fixed(minimum_age, 1) +
                       " days) required for HIGH confidence \u2014 there is not yet enough history to distinguish "
                       "'genuinely idle' from 'newly deployed'.";
  return {false, age_days, window, ratio, std::move(reason)};
}

}  // namespace tarnveldo::core
