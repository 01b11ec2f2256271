#pragma once
// The detection coverage table the reports print: one row per registered rule, saying in one
// plain sentence what the rule detects.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnveldo::output {

// One row per registered rule, ordered by category (in the category enumeration's order), then
// by rule id. Each row is an object with the texts "rule_id", "category_label" (the report label
// of the rule's category) and "description". A rule without a sentence in the table gets an empty
// description (a test keeps the table complete).
nlohmann::ordered_json get_rule_coverage_data();

namespace detail {
// Rule id -> what the rule detects, in one sentence.
const std::map<std::string, std::string, std::less<>>& rule_descriptions();
}  // namespace detail

}  // namespace tarnveldo::output
