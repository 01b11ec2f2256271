#include "tarnveldo/core/priority.hpp"

#include <array>
#include <cmath>
#include <string>

#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::core {

std::string_view to_string(PriorityLabel label) {
  switch (label) {
    case PriorityLabel::P1: return "P1";
    case PriorityLabel::P2: return "P2";
    case PriorityLabel::P3: return "P3";
    case PriorityLabel::P4: return "P4";
  }
  return "P4";
}

namespace {

constexpr std::array<const char*, 4> kAgeKeys = {"days_unattached", "days_stopped", "days_since_last_event",
                                                 "age_days"};

// The evidence value as a finite number of days, or nothing when it does not convert.
std::optional<double> as_days(const OrderedJson& value) {
  std::optional<double> days;
  if (value.is_boolean()) {
    days = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    days = value.get<double>();
  } else if (value.is_string()) {
    days = parse_float(value.get_ref<const std::string&>());
  }
  if (days && !std::isfinite(*days)) return std::nullopt;
  return days;
}

}  // namespace

double PriorityEngine::waste_score(std::optional<double> monthly_waste) {
  if (!monthly_waste || !std::isfinite(*monthly_waste)) return 0.3;
  if (*monthly_waste <= 0) return 0.0;
  const double score = *monthly_waste / 500.0;
  return score < 1.0 ? score : 1.0;
}

double PriorityEngine::confidence_score(std::string_view level) {
  if (level == "HIGH") return 1.0;
  if (level == "MEDIUM") return 0.6;
  if (level == "LOW") return 0.2;
  return 0.2;
}

double PriorityEngine::blast_score(std::string_view level) {
  if (level == "HIGH") return 0.3;
  if (level == "MEDIUM") return 0.6;
  if (level == "LOW") return 1.0;
  if (level == "CRITICAL") return 0.1;
  return 0.5;
}

double PriorityEngine::age_score(const Finding& finding) {
  if (!finding.evidence.is_object()) return 0.5;
  for (const char* key : kAgeKeys) {
    auto it = finding.evidence.find(key);
    if (it == finding.evidence.end() || it->is_null()) continue;
    if (auto days = as_days(*it)) {
      const double score = *days / 90.0;
      return score < 1.0 ? score : 1.0;
    }
  }
  return 0.5;
}

double PriorityEngine::effort_score(const Finding& finding) {
  if (!finding.remediation) return 0.5;
  const int minutes = finding.remediation->estimated_effort_minutes;
  if (minutes <= 5) return 1.0;
  if (minutes >= 30) return 0.2;
  return 1.0 - ((minutes - 5) / 25.0) * 0.8;
}

std::pair<double, PriorityLabel> PriorityEngine::score(const Finding& finding) const {
  const double raw = WASTE_WEIGHT * waste_score(finding.estimated_monthly_waste_usd) +
                     CONFIDENCE_WEIGHT * confidence_score(finding.confidence.value()) +
                     BLAST_WEIGHT * blast_score(finding.blast_radius.value()) + AGE_WEIGHT * age_score(finding) +
                     EFFORT_WEIGHT * effort_score(finding);
  double value = raw < 1.0 ? raw : 1.0;
  value = value > 0.0 ? value : 0.0;
  PriorityLabel label = PriorityLabel::P4;
  if (value >= P1_THRESHOLD) {
    label = PriorityLabel::P1;
  } else if (value >= P2_THRESHOLD) {
    label = PriorityLabel::P2;
  } else if (value >= P3_THRESHOLD) {
    label = PriorityLabel::P3;
  }
  return {value, label};
}

std::vector<Finding>& PriorityEngine::score_batch(std::vector<Finding>& findings) const {
  for (auto& finding : findings) {
    const auto [value, label] = score(finding);
    finding.priority_score = round_half_even(value, 4);
    finding.priority_label = std::string(to_string(label));
  }
  return findings;
}

}  // namespace tarnveldo::core
