#include "tarnveldo/core/rulebase.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tarnveldo/core/json_text.hpp"

namespace tarnveldo::core {

namespace {

constexpr std::string_view kShebang = "#!/bin/bash\n";

bool needs_header(const std::optional<std::string>& text, std::string_view header) {
  return text && !text->empty() && text->find(header) == std::string::npos;
}

// The threshold value as it appears in a message: its JSON text, shortened when long.
std::string shown(const nlohmann::json& value) {
  std::string text = json_text::dumps(value, json_text::Options{});
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// A user's text in a message: control characters escaped, long texts shortened.
std::string log_safe(const std::string& text) {
  std::string shown_text = json_text::dumps(nlohmann::json(text), json_text::Options{});
  shown_text = shown_text.substr(1, shown_text.size() - 2);
  if (shown_text.size() > 60) shown_text = shown_text.substr(0, 57) + "...";
  return shown_text;
}

std::string number_text(double x) {
  if (x == std::trunc(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
  return json_text::float_repr(x);
}

[[noreturn]] void bad_threshold(std::string_view rule_id, std::string_view key, const std::string& what,
                                const nlohmann::json& value) {
  throw ValueError("Threshold '" + std::string(key) + "' for rule " + std::string(rule_id) + " must be " + what +
                   ", got " + shown(value));
}

// "REGION: ERROR" for each failed region, joined by "; ".
std::string describe_region_failures(const std::vector<RegionFailure>& failures) {
  std::string text;
  for (const auto& failure : failures) {
    if (!text.empty()) text += "; ";
    text += failure.region + ": ";
    try {
      if (failure.error) std::rethrow_exception(failure.error);
      text += "unknown error";
    } catch (const std::exception& e) {
      text += describe_exception(e);
    } catch (...) {
      text += "unknown error";
    }
  }
  return text;
}

}  // namespace

Remediation BaseRule::stamp_proposal_headers(const Remediation& remediation) {
  Remediation result = remediation;
  if (needs_header(result.cli_script, PROPOSAL_HEADER_BASH)) {
    const std::string& old = *result.cli_script;
    if (old.compare(0, kShebang.size(), kShebang) == 0) {
      result.cli_script = std::string(kShebang) + std::string(PROPOSAL_HEADER_BASH) + old.substr(kShebang.size());
    } else {
      result.cli_script = std::string(PROPOSAL_HEADER_BASH) + old;
    }
  }
  if (needs_header(result.terraform, PROPOSAL_HEADER_TF)) {
    result.terraform = std::string(PROPOSAL_HEADER_TF) + *result.terraform;
  }
  return result;
}

bool ScanNotices::first(const std::string& key) {
  std::lock_guard lock(mutex_);
  return given_.insert(key).second;
}

const exemptions::ExemptionChecker* ScanOptions::checker() const {
  return exemption_checker ? exemption_checker->get() : nullptr;
}

const pricing::CostEstimator* ScanOptions::estimator() const {
  return cost_estimator ? cost_estimator->get() : nullptr;
}

datetime::TimePoint ScanOptions::scan_time_or_now() const { return scan_time ? *scan_time : datetime::now_utc(); }

std::string ScanOptions::account_id_or_unknown() const { return account_id ? *account_id : "unknown"; }

std::vector<std::string> ScanOptions::regions_or(const std::string& run_region) const {
  if (regions && !regions->empty()) return *regions;
  return {run_region};
}

long long ScanOptions::lookback_days_or_default() const {
  if (!lookback_days) return DEFAULT_LOOKBACK_DAYS;
  if (*lookback_days < 1) {
    throw ValueError("Scan option 'lookback_days' must be at least 1 day, got " + std::to_string(*lookback_days));
  }
  return *lookback_days;
}

nlohmann::json rule_thresholds(const ScanOptions& options, std::string_view rule_id) {
  if (!options.thresholds || options.thresholds->is_null()) return nlohmann::json::object();
  const nlohmann::json& all = *options.thresholds;
  if (!all.is_object()) {
    throw ValueError("Scan option 'thresholds' must be an object keyed by rule id, got " + shown(all));
  }
  auto it = all.find(std::string(rule_id));
  if (it == all.end() || it->is_null()) return nlohmann::json::object();
  if (!it->is_object()) {
    throw ValueError("Thresholds for rule " + std::string(rule_id) + " must be an object of threshold keys, got " +
                     shown(*it));
  }
  return *it;
}

nlohmann::json read_threshold(const ScanOptions& options, std::string_view rule_id, std::string_view key,
                              const nlohmann::json& fallback, ThresholdKind kind, const ThresholdRange& range) {
  nlohmann::json entry = rule_thresholds(options, rule_id);
  auto it = entry.find(std::string(key));
  if (it == entry.end() || it->is_null()) return fallback;

  const nlohmann::json& given = *it;
  const std::string kind_text = kind == ThresholdKind::Whole ? "whole number" : "number";
  if (!given.is_number()) bad_threshold(rule_id, key, "a " + kind_text, given);

  nlohmann::json value = given;
  double x = given.get<double>();
  if (!std::isfinite(x)) bad_threshold(rule_id, key, "a finite " + kind_text, given);
  if (kind == ThresholdKind::Whole && given.is_number_unsigned() &&
      given.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
    bad_threshold(rule_id, key, "a whole number in range", given);
  }
  if (kind == ThresholdKind::Whole && given.is_number_float()) {
    // 3.0 is the whole number 3; 2.9 is no whole number and is refused, never cut to 2.
    if (x != std::trunc(x)) bad_threshold(rule_id, key, "a whole number", given);
    if (std::fabs(x) >= 9.0e18) bad_threshold(rule_id, key, "a whole number in range", given);
    value = static_cast<long long>(x);
  }

  if (range.min) {
    bool below = range.min_exclusive ? !(x > *range.min) : x < *range.min;
    if (below) {
      bad_threshold(rule_id, key, (range.min_exclusive ? "greater than " : "at least ") + number_text(*range.min),
                    given);
    }
  }
  if (range.max && x > *range.max) bad_threshold(rule_id, key, "at most " + number_text(*range.max), given);
  return value;
}

long long threshold_whole(const ScanOptions& options, std::string_view rule_id, std::string_view key,
                          long long fallback, const ThresholdRange& range) {
  return read_threshold(options, rule_id, key, fallback, ThresholdKind::Whole, range).get<long long>();
}

double threshold_number(const ScanOptions& options, std::string_view rule_id, std::string_view key, double fallback,
                        const ThresholdRange& range) {
  return read_threshold(options, rule_id, key, fallback, ThresholdKind::Number, range).get<double>();
}

nlohmann::json read_threshold(const ScanOptions& options, std::string_view rule_id, const ThresholdDeclaration& declaration) {
  return read_threshold(options, rule_id, declaration.key, declaration.default_value, declaration.kind, declaration.range);
}

std::string threshold_accepts(const ThresholdDeclaration& declaration) {
  std::string text = declaration.kind == ThresholdKind::Whole ? "a whole number" : "a number";
  const ThresholdRange& r = declaration.range;
  if (r.min && r.max) {
    text += " from " + number_text(*r.min) + " to " + number_text(*r.max);
  } else if (r.min) {
    text += (r.min_exclusive ? " greater than " : " at least ") + number_text(*r.min);
  } else if (r.max) {
    text += " at most " + number_text(*r.max);
  }
  return text;
}

const std::vector<ThresholdDeclaration>& BaseRule::threshold_declarations() const {
  static const std::vector<ThresholdDeclaration> none;
  return none;
}

nlohmann::json BaseRule::threshold(const ScanOptions& options, std::string_view key) const {
  for (const auto& declaration : threshold_declarations()) {
    if (declaration.key == key) return read_threshold(options, rule_id(), declaration);
  }
  throw std::logic_error("Rule " + rule_id() + " reads the undeclared threshold '" + std::string(key) + "'");
}

void check_thresholds(const nlohmann::json& document, const std::vector<std::shared_ptr<const BaseRule>>& rules) {
  ScanOptions options;
  options.thresholds = document;
  if (!document.is_object()) rule_thresholds(options, "");  // throws the message for a non-object
  for (const auto& [rule_id, entry] : document.items()) {
    const BaseRule* rule = nullptr;
    for (const auto& r : rules) {
      if (r->rule_id() == rule_id) rule = r.get();
    }
    if (!rule) throw ValueError("Unknown rule id '" + log_safe(rule_id) + "' in the thresholds");
    const nlohmann::json keys = rule_thresholds(options, rule_id);
    const auto& declarations = rule->threshold_declarations();
    for (const auto& [key, value] : keys.items()) {
      const ThresholdDeclaration* declaration = nullptr;
      for (const auto& s : declarations) {
        if (s.key == key) declaration = &s;
      }
      if (!declaration) {
        std::string known;
        for (const auto& s : declarations) known += (known.empty() ? "" : ", ") + s.key;
        throw ValueError("Unknown threshold '" + log_safe(key) + "' for rule " + rule_id +
                         (known.empty() ? std::string("; it has no thresholds to set") : "; its thresholds: " + known));
      }
      read_threshold(options, rule_id, *declaration);
    }
  }
}

RegionalRuleFailure::RegionalRuleFailure(std::vector<Finding> findings, std::vector<RegionFailure> failures)
    : PartialRuleFailure(std::to_string(failures.size()) + " region(s) could not be read; " +
                             std::to_string(findings.size()) + " finding(s) of the other regions are kept: " +
                             describe_region_failures(failures),
                         std::move(findings), failures.empty() ? nullptr : failures.front().error),
      failures_(std::move(failures)) {}

}  // namespace tarnveldo::core
