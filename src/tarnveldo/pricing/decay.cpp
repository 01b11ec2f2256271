/*
 * Prorates a monthly waste over the time between two instants.
 */
#include "tarnveldo/pricing/decay.hpp"

#include <chrono>

namespace tarnveldo::pricing {

double CostDecayCurveCalculator::calculate_cumulative_waste(double monthly_waste_usd,
                                                            core::datetime::TimePoint created,
                                                            core::datetime::TimePoint scan_time) const {
  if (created >= scan_time) return 0.0;
  // Part days count: 15.22 days are half a month, so 100 a month gives 50.
  const double days = std::chrono::duration<double, std::ratio<86400>>(scan_time - created).count();
  return monthly_waste_usd * (days / kDaysPerMonth);
}

}  // namespace tarnveldo::pricing
