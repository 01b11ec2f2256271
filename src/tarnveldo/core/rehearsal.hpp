#pragma once
// Declarations of the AWS API calls a rule makes, and the dry-run planner that turns them into
// a plan of the calls a scan would make (with the billable ones priced) without calling AWS.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnveldo::core {

class BaseRule;

// One AWS API call of a rule. Immutable: set when made, compared and hashed by value.
// `call_pattern` is "fixed", "per_resource" or "per_resource_conditional"; it is not checked,
// and the planner plans every value other than exactly "fixed" as a per-resource call.
class ApiCallDescriptor {
 public:
  ApiCallDescriptor(std::string service, std::string operation, std::string call_pattern = "fixed",
                    int fixed_count = 1, std::string note = "")
      : service_(std::move(service)),
        operation_(std::move(operation)),
        call_pattern_(std::move(call_pattern)),
        fixed_count_(fixed_count),
        note_(std::move(note)) {}

  const std::string& service() const { return service_; }
  const std::string& operation() const { return operation_; }
  const std::string& call_pattern() const { return call_pattern_; }
  int fixed_count() const { return fixed_count_; }
  const std::string& note() const { return note_; }

  friend bool operator==(const ApiCallDescriptor&, const ApiCallDescriptor&) = default;

 private:
  std::string service_;
  std::string operation_;
  std::string call_pattern_;
  int fixed_count_;
  std::string note_;
};

// One rule's planned calls in one region and one account. Each call entry is an object with
// service, operation, estimated_count, billable and then cost_usd (fixed calls) or note
// (per-resource calls).
struct RuleDryRunEntry {
  std::string rule_id;
  std::string region;
  std::string account_id;
  std::vector<nlohmann::ordered_json> calls;
};

// The plan's totals. A per-resource note is an object with rule_id, service, operation, pattern
// and note, all texts.
struct DryRunSummary {
  long long total_fixed_calls = 0;
  std::vector<nlohmann::ordered_json> per_resource_calls;
  std::vector<std::string> billable_services;
  std::vector<std::string> required_permissions;
  double estimated_min_cost_usd = 0.0;
  double estimated_max_cost_usd = 0.0;
};

struct DryRunPlan {
  bool rehearsal = true;
  std::string profile;
  long long rule_count = 0;
  std::vector<std::string> regions;
  std::vector<std::string> accounts;
  std::vector<RuleDryRunEntry> api_calls;
  DryRunSummary summary;

  // The plan as JSON with a two-space indent, members in field order, no trailing newline.
  std::string to_json() const;
};

// The price of one API operation: USD per call, and the number of calls free of charge taken
// off every priced count.
struct CostModelEntry {
  double cost_per_request = 0.0;
  long long free_tier = 0;
};

// Keyed by (service, operation), spelled as in ApiCallDescriptor.
using CostModel = std::map<std::pair<std::string, std::string>, CostModelEntry>;

using RuleList = std::vector<std::shared_ptr<const BaseRule>>;

class DryRunPlanner {
 public:
  // Resources assumed per region and account when pricing a per-resource call.
  static constexpr long long ASSUMED_RESOURCES = 100;

  // An empty or absent `accounts` plans one account, "unknown".
  DryRunPlanner(RuleList rules, std::vector<std::string> regions,
                std::optional<std::vector<std::string>> accounts = std::nullopt,
                std::string profile = "quick", std::optional<CostModel> cost_model = std::nullopt);

  // A new plan on every call; it shares nothing with earlier plans.
  DryRunPlan plan() const;

  // Billable: any call the cost model names (even at price zero), CloudWatch
  // get_metric_statistics, any Cost Explorer call and Athena start_query_execution.
  bool is_billable(const std::string& service, const std::string& operation) const;
  // What `count` calls cost under the cost model, the free tier taken off the count.
  double call_cost(const std::string& service, const std::string& operation, long long count) const;

 private:
  RuleList rules_;
  std::vector<std::string> regions_;
  std::vector<std::string> accounts_;
  std::string profile_;
  std::optional<CostModel> cost_model_;
};

}  // namespace tarnveldo::core

template <>
struct std::hash<tarnveldo::core::ApiCallDescriptor> {
  std::size_t operator()(const tarnveldo::core::ApiCallDescriptor& d) const noexcept;
};
