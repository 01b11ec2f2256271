#include "tarnveldo/rules/registry.hpp"

#include <algorithm>
#include <set>

#include "tarnveldo/core/errors.hpp"

namespace tarnveldo::rules {

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

RuleRegistry& registry() {
  static RuleRegistry instance;
  return instance;
}

void RuleRegistry::add(RulePtr rule) {
  if (!rule) throw TypeError("register_rule: the rule must not be null");
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

RuleList RuleRegistry::all() const {
  RuleList out;
  {
    std::lock_guard lock(mutex_);
    out = rules_;
  }
  std::stable_sort(out.begin(), out.end(), [](const RulePtr& a, const RulePtr& b) { return a->rule_id() < b->rule_id(); });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i]->rule_id() == out[i - 1]->rule_id()) {
      throw RuntimeError("Two rules are registered under the rule id " + out[i]->rule_id());
    }
  }
  return out;
}

RulePtr RuleRegistry::find(std::string_view rule_id) const {
  for (auto& rule : all()) {
    if (rule->rule_id() == rule_id) return rule;
  }
  return nullptr;
}

RuleList RuleRegistry::select(const std::vector<std::string>& rule_ids,
                              const std::vector<std::string>& categories) const {
  RuleList rules = all();
  if (rule_ids.empty() && categories.empty()) return rules;

  std::set<std::string, std::less<>> known_ids;
  for (const auto& rule : rules) known_ids.insert(rule->rule_id());
  for (const auto& id : rule_ids) {
    if (known_ids.count(id) == 0) {
      std::string message = "Unknown rule id '" + id + "'";
      message += known_ids.empty() ? "; no rules are available in this build"
                                   : "; known rule ids: " + join({known_ids.begin(), known_ids.end()});
      throw ValueError(message);
    }
  }
  std::set<core::Category> wanted_categories;
  for (const auto& text : categories) {
    auto category = core::try_parse<core::Category>(text);
    if (!category) {
      std::vector<std::string> valid;
      for (auto member : core::EnumInfo<core::Category>::members) valid.emplace_back(core::to_string(member));
      throw ValueError("Unknown rule category '" + text + "'; valid categories: " + join(valid));
    }
    wanted_categories.insert(*category);
  }

  std::set<std::string, std::less<>> wanted_ids(rule_ids.begin(), rule_ids.end());
  RuleList out;
  for (auto& rule : rules) {
    if (wanted_ids.count(rule->rule_id()) != 0 || wanted_categories.count(rule->category()) != 0) {
      out.push_back(rule);
    }
  }
  return out;
}

}  // namespace tarnveldo::rules
