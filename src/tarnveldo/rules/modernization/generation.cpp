#include "tarnveldo/rules/modernization/generation.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "tarnveldo/pricing/catalogue.hpp"

namespace tarnveldo::rules::modernization {
namespace {

std::optional<long long> first_number(std::string_view family) {
  auto begin = std::find_if(family.begin(), family.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (begin == family.end()) return std::nullopt;
  long long number = 0;
  for (auto it = begin; it != family.end() && *it >= '0' && *it <= '9'; ++it) {
    // Families carry one or two digits; a longer run saturates rather than overflowing.
    if (number < 1000000000LL) number = number * 10 + (*it - '0');
  }
  return number;
}

std::string_view after_last_dot(std::string_view family) {
  const auto dot = family.rfind('.');
  return dot == std::string_view::npos ? family : family.substr(dot + 1);
}

}  // namespace

std::optional<std::string> instance_family(std::string_view instance_type) {
  const auto dot = instance_type.find('.');
  if (dot == std::string_view::npos || instance_type.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  return std::string(instance_type.substr(0, dot));
}

std::optional<std::string> rds_family(std::string_view instance_class) {
  const auto first = instance_class.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = instance_class.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(instance_class.substr(0, second));
}

long long generation_gap(std::string_view old_family, std::string_view new_family) {
  const auto old_number = first_number(old_family);
  const auto new_number = first_number(new_family);
  if (!old_number || !new_number) return 1;
  return std::max(*new_number - *old_number, 1LL);
}

long long rds_generation_gap(std::string_view old_family, std::string_view new_family) {
  return generation_gap(after_last_dot(old_family), after_last_dot(new_family));
}

core::Confidence confidence_with_owner(core::ConfidenceSignal detection, bool has_owner) {
  detection.weight = 0.6;
  std::vector<core::ConfidenceSignal> signals{std::move(detection)};
  if (has_owner) {
    signals.push_back({.name = "has_owner", .value = false, .weight = 0.4, .score = 0.3});
  } else {
    signals.push_back({.name = "untagged_owner", .value = true, .weight = 0.4, .score = 1.0});
  }
  return core::ConfidenceEngine().evaluate(signals);
}

namespace {

std::optional<GenerationUpgrade> upgrade_of(std::string_view type, const std::optional<std::string>& family,
                                            const GenerationTable& table,
                                            long long (*gap_of)(std::string_view, std::string_view),
                                            const std::function<bool(std::string_view)>& offered) {
  if (!family) return std::nullopt;
  auto row = table.find(*family);
  if (row == table.end()) return std::nullopt;
  GenerationUpgrade upgrade{.family = *family, .recommended_family = row->second};
  upgrade.gap = gap_of(upgrade.family, upgrade.recommended_family);
  upgrade.recommended = upgrade.recommended_family;
  upgrade.recommended.append(type.substr(family->size()));
  // The size moves only where the newer family has it.
  if (!offered(upgrade.recommended)) return std::nullopt;
  return upgrade;
}

}  // namespace

std::optional<GenerationUpgrade> instance_generation_upgrade(std::string_view instance_type,
                                                             const GenerationTable& table) {
  return upgrade_of(instance_type, instance_family(instance_type), table, generation_gap, pricing::ec2_type_offered);
}

std::optional<GenerationUpgrade> rds_generation_upgrade(std::string_view instance_class, const GenerationTable& table,
                                                        pricing::DbEngineFamily engines) {
  return upgrade_of(instance_class, rds_family(instance_class), table, rds_generation_gap,
                    [engines](std::string_view cls) { return pricing::rds_class_offered(cls, engines); });
}

core::Confidence generation_gap_confidence(long long gap, bool has_owner) {
  return confidence_with_owner(
      {.name = "generation_gap", .value = gap, .weight = 0.6, .score = std::min(static_cast<double>(gap) / 3.0, 1.0)},
      has_owner);
}

}  // namespace tarnveldo::rules::modernization
