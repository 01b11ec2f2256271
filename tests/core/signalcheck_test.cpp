/*
 * Checks the two guards that decide whether there is enough data behind a HIGH confidence: the
 * number of metric samples in a window, and the age of the resource against the window. Both
 * return the same kind of result, with a verdict, the observed and expected amounts, their ratio
 * and a sentence giving the reason. One test per guard pins the whole sentence, and a table then
 * covers limits, rounding and degenerate windows. Resource ages are measured from a fixed scan
 * time, so results do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/signalcheck.hpp"

namespace signalcheck_test {

using namespace tarnveldo::core;
using namespace std::chrono;

TEST(SampleDensity, ReasonSentenceAndNumbers) {
  // No minimum is passed, so the default of 0.5 applies: 7 x 24 = 168 expected, 40 / 168 rounds to
  // 24%, and half of 168 is the 84 quoted in the sentence.
  auto r = assess_sample_density(40, 7, 24);
  EXPECT_FALSE(r.is_sufficient);
  EXPECT_EQ(r.observed, 40.0);
  EXPECT_EQ(r.expected, 168.0);
  EXPECT_DOUBLE_EQ(r.coverage_ratio, 40.0 / 168.0);
  EXPECT_EQ(r.reason,
            "Only 40 CloudWatch datapoint(s) over a 7-day window; expected ~168 (24/day \u00d7 7d). Coverage 24% is "
            "below the 50% minimum (84 datapoints) required for HIGH confidence \u2014 this likely reflects a "
            "recently-deployed resource or a metric gap, not genuine under-utilisation.");
}

TEST(SampleDensity, Table) {
  struct Case {
    long long count, days, per_day;
    double min;
    bool sufficient;
    double expected, ratio;
    std::string coverage;  // the "Coverage X% is below the Y% minimum (N datapoints)" fragment
  };
  // A zero or negative window, or zero samples per day, expects nothing and counts as full
  // coverage, with ratio 1.0. The minimum is inclusive, so 84 of 168 passes and 83 fails. The
  // needed count is shown whole: half of 15 is 7.5 and appears as 8. Coverage is not capped, so
  // 200 of 168 stays above 1.
  const std::vector<Case> cases = {
      {5, 0, 24, 0.5, true, 0.0, 1.0, ""},
      {5, 7, 0, 0.5, true, 0.0, 1.0, ""},
      {5, -3, 24, 0.5, true, 0.0, 1.0, ""},
      {84, 7, 24, 0.5, true, 168.0, 0.5, ""},
      {83, 7, 24, 0.5, false, 168.0, 83.0 / 168.0, "Coverage 49% is below the 50% minimum (84 datapoints)"},
      {0, 7, 24, 0.5, false, 168.0, 0.0, "Coverage 0% is below the 50% minimum (84 datapoints)"},
      {200, 7, 24, 0.5, true, 168.0, 200.0 / 168.0, ""},
      {7, 15, 1, 0.5, false, 15.0, 7.0 / 15.0, "Coverage 47% is below the 50% minimum (8 datapoints)"},
      // 0.57 x 100 is 56.99999999999999: the minimum shows as 56, the needed count is 96.
      {90, 7, 24, 0.57, false, 168.0, 90.0 / 168.0, "Coverage 54% is below the 56% minimum (96 datapoints)"},
      // 1 of 200 is 0.005, exactly half a percent: to even, 0%. 199 of 200 is 99.5%: to even, 100%.
      {1, 200, 1, 0.5, false, 200.0, 0.005, "Coverage 0% is below the 50% minimum (100 datapoints)"},
      {199, 200, 1, 1.0, false, 200.0, 0.995, "Coverage 100% is below the 100% minimum (200 datapoints)"},
      {0, 7, 24, 0.0, true, 168.0, 0.0, ""},
  };
  for (const auto& c : cases) {
    auto r = assess_sample_density(c.count, c.days, c.per_day, c.min);
    // Names the row in any failure below, for example "83/7x24", since the checks themselves do
    // not say which case ran.
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.days) + "x" + std::to_string(c.per_day));
    EXPECT_EQ(r.is_sufficient, c.sufficient);
    EXPECT_EQ(r.observed, static_cast<double>(c.count));
    EXPECT_EQ(r.expected, c.expected);
    EXPECT_DOUBLE_EQ(r.coverage_ratio, c.ratio);
    if (c.sufficient) {
      EXPECT_EQ(r.reason, "");
    } else {
      EXPECT_NE(r.reason.find(c.coverage), std::string::npos) << r.reason;
    }
  }
}

TEST(ResourceAge, ReasonSentenceAndNumbers) {
  const auto scan = tarnveldo::core::datetime::from_unix_seconds(1'750'000'000);
  // 84 hours is 3.5 days, and 3.5 / 14 = 0.25, below the default minimum of 0.5, which asks for
  // 7.0 days.
  auto r = assess_resource_age(scan - hours(84), scan, 14);  // 3.5 days
  EXPECT_FALSE(r.is_sufficient);
  EXPECT_EQ(r.observed, 3.5);
  EXPECT_EQ(r.expected, 14.0);
  EXPECT_EQ(r.coverage_ratio, 0.25);
  EXPECT_EQ(r.reason,
            "Resource is only 3.5 day(s) old, but the rule relies on a 14-day observation window. Coverage 25% is "
            "below the 50% minimum (7.0 days) required for HIGH confidence \u2014 there is not yet enough history "
            "to distinguish 'genuinely idle' from 'newly deployed'.");
}

TEST(ResourceAge, Table) {
  const auto scan = tarnveldo::core::datetime::from_unix_seconds(1'750'000'000);
  using TP = tarnveldo::core::datetime::TimePoint;
  struct Case {
    std::optional<TP> created;
    long long window;
    double min;
    bool sufficient;
    double observed, ratio;
    std::string fragment;
  };
  // An unknown creation time passes, with the window itself reported as the observed age. A
  // creation time after the scan counts as age 0, not as a negative one. The minimum is inclusive
  // here too: 168 hours is 7 days, exactly half of 14. The 30'240'000'000 microseconds are 30,240
  // seconds, or 0.35 days.
  const std::vector<Case> cases = {
      {std::nullopt, 14, 0.5, true, 14.0, 1.0, ""},
      {scan + hours(5), 14, 0.5, false, 0.0, 0.0,
       "only 0.0 day(s) old, but the rule relies on a 14-day observation window. Coverage 0%"},
      {scan - hours(48), 0, 0.5, true, 2.0, 1.0, ""},
      {scan - hours(48), -5, 0.5, true, 2.0, 1.0, ""},
      {scan - hours(168), 14, 0.5, true, 7.0, 0.5, ""},
      {scan - hours(24 * 28), 14, 0.5, true, 28.0, 2.0, ""},
      // 0.25 days shows as 0.2 (an exact tie, to even); 0.35 days as 0.3 (stored just below).
      {scan - hours(6), 14, 0.5, false, 0.25, 0.25 / 14, "only 0.2 day(s) old"},
      {scan - microseconds(30'240'000'000LL), 14, 0.5, false, 0.35, 0.35 / 14, "only 0.3 day(s) old"},
      {scan - hours(24), 10, 0.57, false, 1.0, 0.1, "Coverage 10% is below the 56% minimum (5.7 days)"},
      {scan + hours(5), 14, 0.0, true, 0.0, 0.0, ""},
  };
  for (const auto& c : cases) {
    auto r = assess_resource_age(c.created, scan, c.window, c.min);
    EXPECT_EQ(r.is_sufficient, c.sufficient) << c.fragment;
    EXPECT_DOUBLE_EQ(r.observed, c.observed) << c.fragment;
    // The window is reported as given, so -5 stays -5.0, whereas the sample check reports 0 for a
    // negative window.
    EXPECT_EQ(r.expected, static_cast<double>(c.window));
    EXPECT_DOUBLE_EQ(r.coverage_ratio, c.ratio) << c.fragment;
    if (c.sufficient) {
      EXPECT_EQ(r.reason, "");
    } else {
      EXPECT_NE(r.reason.find(c.fragment), std::string::npos) << r.reason;
    }
  }
}

TEST(ResourceAge, MicrosecondsCount) {
  const auto scan = tarnveldo::core::datetime::from_unix_seconds(1'750'000'000);
  // Cutting the age to whole seconds would give 0 here, so the difference must keep its
  // microseconds until it is divided into days.
  auto r = assess_resource_age(scan - microseconds(1), scan, 14);
  EXPECT_EQ(r.observed, 1e-6 / 86400.0);
}

TEST(SampleDensity, AWindowTooLargeToCountIsRefused) {
  // 4'000'000'000'000'000'000 x 24 is 9.6e19, above the signed 64-bit maximum of about 9.22e18, so
  // the product has to be refused instead of overflowing.
  EXPECT_THROW(assess_sample_density(1, 4'000'000'000'000'000'000LL, 24), tarnveldo::ValueError);
}

}  // namespace signalcheck_test
