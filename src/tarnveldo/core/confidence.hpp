#pragma once
// Turns weighted pieces of evidence into one confidence level: the weighted mean of the signal
// scores, compared with two thresholds.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::core {

// One weighted signal. `value` is carried for information only; weights and scores are
// conventionally between 0 and 1 but nothing checks them.
struct ConfidenceSignal {
  std::string name;
  nlohmann::json value;
  double weight;
  double score;
};

class ConfidenceEngine {
 public:
  static constexpr double HIGH_THRESHOLD = 0.8;
  static constexpr double MEDIUM_THRESHOLD = 0.5;

  ConfidenceEngine() = default;
  ConfidenceEngine(double high_threshold, double medium_threshold)
      : high_threshold_(high_threshold), medium_threshold_(medium_threshold) {}
  virtual ~ConfidenceEngine() = default;

  // Read at every evaluation, so a derived engine may supply its own.
  virtual double high_threshold() const { return high_threshold_; }
  virtual double medium_threshold() const { return medium_threshold_; }

  // LOW for no signals or a total weight of exactly zero; otherwise the weighted mean (both
  // sums compensated, in list order, nothing rounded or clamped) gives HIGH at or above the high
  // threshold, MEDIUM at or above the medium one, else LOW. A NaN mean gives LOW.
  Confidence evaluate(const std::vector<ConfidenceSignal>& signals) const;

 private:
  double high_threshold_ = HIGH_THRESHOLD;
  double medium_threshold_ = MEDIUM_THRESHOLD;
};

}  // namespace tarnveldo::core
