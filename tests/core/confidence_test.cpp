/*
 * Checks how weighted scores become a confidence level. A helper turns pairs of weight and score
 * into signals, the engine evaluates them, and the level must match the weighted average held
 * against a high and a medium threshold. Some rows hinge on the last bit of that average, so a
 * separate test runs a plain summation to prove that they tell the two ways of adding apart.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tarnveldo/core/confidence.hpp"

namespace confidence_test {

using namespace tarnveldo::core;

namespace {

// Signals are named by position, from signal_0 on, and their second member stays null, so cases
// differ only in number, weight and score.
std::vector<ConfidenceSignal> signals(const std::vector<std::pair<double, double>>& weight_score) {
  std::vector<ConfidenceSignal> out;
  int i = 0;
  for (auto [w, s] : weight_score) out.push_back({"signal_" + std::to_string(i++), nullptr, w, s});
  return out;
}

}  // namespace

TEST(ConfidenceEngine, LevelsAtAndAroundTheThresholds) {
  struct Case {
    std::vector<std::pair<double, double>> ws;
    Confidence expected;
  };
  // Both thresholds are inclusive: 0.8 is HIGH and 0.5 is MEDIUM. No signals, weights that sum to
  // zero and a NaN score end at LOW.
  const std::vector<Case> cases = {
      {{}, Confidence::LOW},
      {{{0.0, 1.0}, {0.0, 0.9}}, Confidence::LOW},
      {{{1.0, 0.8}}, Confidence::HIGH},
      {{{1.0, 0.79}}, Confidence::MEDIUM},
      {{{1.0, 0.5}}, Confidence::MEDIUM},
      {{{1.0, 0.49}}, Confidence::LOW},
      {{{0.7, 0.8}}, Confidence::MEDIUM},  // 0.7 * 0.8 / 0.7 = 0.7999999999999999
      {{{0.5, 0.8}}, Confidence::HIGH},
      {{{0.3, 0.8}}, Confidence::HIGH},
      {{{0.3, 0.8}, {0.3, 0.8}, {0.4, 0.8}}, Confidence::HIGH},
      {{{0.7, 0.8}, {0.3, 0.8}}, Confidence::MEDIUM},
      {{{0.6, 0.5}, {0.4, 0.5}}, Confidence::MEDIUM},
      {{{1.0, 1.2}}, Confidence::HIGH},  // not clamped
      {{{1.0, 0.9}, {-1.0, 0.9}}, Confidence::LOW},  // weights cancel out to exactly zero
      {{{1.0, std::nan("")}}, Confidence::LOW},
      // Compensated and naive summation disagree here; the compensated sums decide.
      // Naive: 0.7999999999999999 (MEDIUM); compensated: exactly 0.8.
      {{{0.1, 0.8}, {0.2, 0.8}, {0.3, 0.8}}, Confidence::HIGH},
      {{{0.1, 0.8}, {0.7, 0.8}, {0.2, 0.8}}, Confidence::HIGH},
      // Naive: 0.8 or above (HIGH); compensated: 0.7999999999999999.
      {{{0.1, 0.8}, {0.5, 0.8}, {0.3, 0.8}}, Confidence::MEDIUM},
      {{{0.1, 0.8}, {0.6, 0.8}, {0.1, 0.8}}, Confidence::MEDIUM},
  };
  ConfidenceEngine engine;
  for (const auto& c : cases) {
    std::string label;
    for (auto [w, s] : c.ws) {
      label += '(';
      label += std::to_string(w);
      label += ',';
      label += std::to_string(s);
      label += ')';
    }
    EXPECT_EQ(engine.evaluate(signals(c.ws)), c.expected) << label;
  }
}

TEST(ConfidenceEngine, NaiveSumsWouldGiveAnotherLevel) {
  // Guards the table above: these are cases where a plain left-to-right sum lands on the other
  // side of the threshold.
  auto naive = [](const std::vector<std::pair<double, double>>& ws) {
    double num = 0, den = 0;
    for (auto [w, s] : ws) {
      num += w * s;
      den += w;
    }
    return num / den;
  };
  EXPECT_LT(naive({{0.1, 0.8}, {0.2, 0.8}, {0.3, 0.8}}), 0.8);
  EXPECT_GE(naive({{0.1, 0.8}, {0.5, 0.8}, {0.3, 0.8}}), 0.8);
}

TEST(ConfidenceEngine, ThresholdsAreReadFromTheEngine) {
  const auto s = signals({{1.0, 0.85}});
  EXPECT_EQ(ConfidenceEngine().evaluate(s), Confidence::HIGH);
  // The average of 0.85 lies between 0.8 and 0.9, so it drops to MEDIUM; bounds of 0.95 and 0.9
  // put it below both.
  EXPECT_EQ(ConfidenceEngine(0.9, 0.8).evaluate(s), Confidence::MEDIUM);
  EXPECT_EQ(ConfidenceEngine(0.95, 0.9).evaluate(s), Confidence::LOW);

  // Only the high threshold is overridden. MEDIUM for 0.85 shows that evaluate() asks the virtual
  // method instead of using the constant 0.8.
  struct Strict : ConfidenceEngine {
    double high_threshold() const override { return 0.99; }
  };
  EXPECT_EQ(Strict().evaluate(s), Confidence::MEDIUM);
  EXPECT_EQ(ConfidenceEngine::HIGH_THRESHOLD, 0.8);
  EXPECT_EQ(ConfidenceEngine::MEDIUM_THRESHOLD, 0.5);
}

}  // namespace confidence_test
