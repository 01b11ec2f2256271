#pragma once
// The rule registry. Each rule file registers its class with one line at its bottom:
//
//   TARNVELDO_REGISTER_RULE(IdleEC2Instance);
//
// Registration runs during static initialisation in any order; the registry lives in a
// function-local static and reads a rule's metadata only when rules are first listed, after
// every registration has run.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules {

using RulePtr = std::shared_ptr<const core::BaseRule>;
using RuleList = core::RuleList;

class RuleRegistry {
 public:
  void add(RulePtr rule);

  // Every rule ordered by rule id. RuntimeError when two rules share an id.
  RuleList all() const;
  // The rule with this id, or nullptr.
  RulePtr find(std::string_view rule_id) const;
  // The rules named by `rule_ids` or belonging to one of `categories` (category value texts such
  // as "idle"), ordered by rule id, each once; every rule when both are empty. ValueError naming
  // the unknown id or category and listing the valid ones.
  RuleList select(const std::vector<std::string>& rule_ids, const std::vector<std::string>& categories) const;

 private:
  mutable std::mutex mutex_;
  std::vector<RulePtr> rules_;
};

// The process-wide registry.
RuleRegistry& registry();

// Registers one instance of rule class R (rules are stateless and shared by every scan).
template <class R>
bool register_rule() {
  registry().add(std::make_shared<const R>());
  return true;
}

inline RuleList all_rules() { return registry().all(); }
inline RulePtr find_rule(std::string_view rule_id) { return registry().find(rule_id); }
inline RuleList select_rules(const std::vector<std::string>& rule_ids, const std::vector<std::string>& categories) {
  return registry().select(rule_ids, categories);
}

}  // namespace tarnveldo::rules

#define TARNVELDO_REGISTER_RULE(RuleClass) \
  [[maybe_unused]] static const bool tarnveldo_rule_registered_##RuleClass = ::tarnveldo::rules::register_rule<RuleClass>()
