#include "tarnveldo/core/confidence.hpp"

#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::core {

Confidence ConfidenceEngine::evaluate(const std::vector<ConfidenceSignal>& signals) const {
  if (signals.empty()) return Confidence::LOW;
  std::vector<double> weights;
  std::vector<double> products;
  weights.reserve(signals.size());
  products.reserve(signals.size());
  for (const auto& s : signals) {
    weights.push_back(s.weight);
    products.push_back(s.weight * s.score);
  }
  const double total_weight = neumaier_sum(weights);
  if (total_weight == 0.0) return Confidence::LOW;
  const double weighted = neumaier_sum(products) / total_weight;
  if (weighted >= high_threshold()) return Confidence::HIGH;
  if (weighted >= medium_threshold()) return Confidence::MEDIUM;
  return Confidence::LOW;
}

}  // namespace tarnveldo::core
