#pragma once
// Guards against HIGH confidence on thin evidence: too few metric datapoints over the window,
// or a resource younger than the window it is judged over.

#include <optional>
#include <string>

#include "tarnveldo/core/datetime.hpp"

namespace tarnveldo::core {

struct SignalQualityResult {
  bool is_sufficient;
  double observed;        // datapoints observed, or the resource's age in days
  double expected;        // datapoints a full window holds, or the window in days
  double coverage_ratio;  // observed / expected (1.0 where no comparison was possible); not clamped
  std::string reason;     // why the evidence falls short; empty when sufficient

  friend bool operator==(const SignalQualityResult&, const SignalQualityResult&) = default;
};

inline constexpr double DEFAULT_MIN_COVERAGE = 0.5;

// Compares `datapoint_count` with lookback_days x expected_per_day datapoints. A window or daily
// rate of zero or less cannot be judged and counts as sufficient.
SignalQualityResult assess_sample_density(long long datapoint_count, long long lookback_days,
                                          long long expected_per_day, double min_coverage = DEFAULT_MIN_COVERAGE);

// Compares the resource's age at `scan_time` with the window. An unknown timestamp counts as
// sufficient; a timestamp after the scan time is an age of zero.
SignalQualityResult assess_resource_age(std::optional<datetime::TimePoint> resource_timestamp,
                                        datetime::TimePoint scan_time, long long lookback_days,
                                        double min_fraction = DEFAULT_MIN_COVERAGE);

}  // namespace tarnveldo::core
