#pragma once
// Ranks findings by how worthwhile and how easy they are to act on: five sub-scores (monthly
// waste, confidence, blast radius, age, remediation effort) weighted into one score in [0, 1]
// and a label from P1 (act first) to P4.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::core {

enum class PriorityLabel { P1, P2, P3, P4 };

std::string_view to_string(PriorityLabel label);

class PriorityEngine {
 public:
  static constexpr double WASTE_WEIGHT = 0.4;
  static constexpr double CONFIDENCE_WEIGHT = 0.25;
  static constexpr double BLAST_WEIGHT = 0.15;
  static constexpr double AGE_WEIGHT = 0.1;
  static constexpr double EFFORT_WEIGHT = 0.1;
  static constexpr double P1_THRESHOLD = 0.8;
  static constexpr double P2_THRESHOLD = 0.6;
  static constexpr double P3_THRESHOLD = 0.35;

  // The score clamped to [0, 1] (not rounded) and its label.
  std::pair<double, PriorityLabel> score(const Finding& finding) const;

  // Sets priority_score (rounded to 4 places) and priority_label on every finding, in place and
  // in order, and returns the same list.
  std::vector<Finding>& score_batch(std::vector<Finding>& findings) const;

  // No value (or a non-finite one): 0.3; zero or less: 0.0; otherwise waste / 500, capped at 1.
  static double waste_score(std::optional<double> monthly_waste);
  // Looked up exactly by the level's text: HIGH 1.0, MEDIUM 0.6, LOW 0.2, anything else 0.2.
  static double confidence_score(std::string_view level);
  // HIGH 0.3, MEDIUM 0.6, LOW 1.0, CRITICAL 0.1, anything else 0.5.
  static double blast_score(std::string_view level);
  // days / 90 (capped at 1, no lower bound) from the first evidence key of days_unattached,
  // days_stopped, days_since_last_event, age_days whose value converts to a finite number;
  // 0.5 when none does.
  static double age_score(const Finding& finding);
  // No remediation: 0.5; otherwise 1.0 at 5 minutes or less, falling linearly to 0.2 at 30.
  static double effort_score(const Finding& finding);
};

}  // namespace tarnveldo::core
