#pragma once
// Waste accumulated since a resource began to waste money: the monthly waste times the
// months elapsed (average months of 30.44 days).

#include "tarnveldo/core/datetime.hpp"

namespace tarnveldo::pricing {

class CostDecayCurveCalculator {
 public:
  static constexpr double kDaysPerMonth = 30.44;

  // `monthly_waste_usd` x months from `created` to `scan_time`; 0.0 when `created` is not
  // before `scan_time`.
  double calculate_cumulative_waste(double monthly_waste_usd, core::datetime::TimePoint created,
                                    core::datetime::TimePoint scan_time) const;
};

}  // namespace tarnveldo::pricing
