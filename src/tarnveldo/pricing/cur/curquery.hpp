#pragma once
// Actual spend from a Cost and Usage Report table, read through Amazon Athena: per-resource
// blended and amortized cost, total spend, and a probe of the table. Read-only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnveldo::pricing::cur {

inline constexpr int MAX_POLL_ITERATIONS = 30;
inline constexpr int POLL_INTERVAL_SECONDS = 10;
inline constexpr double AVG_DAYS_PER_MONTH = 30.44;
// The most id-list text one per-resource query carries; Athena refuses query texts beyond
// 262,144 bytes, so a batch stays well below that with room for the rest of the query.
inline constexpr std::size_t MAX_ID_LIST_CHARS = 100'000;

// Actual cost data for a single resource from CUR.
struct ResourceCost {
  std::string resource_id;
  double blended_cost_monthly;
  double amortized_cost_monthly;
  std::string usage_type;
  std::string pricing_term;
  std::string region;

  bool operator==(const ResourceCost&) const = default;
};

// A table name as a double-quoted SQL identifier, inner double quotes doubled.
std::string quote_identifier(const std::string& name);
// A text as a single-quoted SQL literal, inner single quotes doubled.
std::string quote_literal(const std::string& text);

// The columns of the amortized-cost expression that a CUR table may lack.
struct CommitmentColumns {
  bool savings_plan = true;  // savings_plan_savings_plan_effective_cost
  bool reservation = true;   // reservation_effective_cost
};

// The query texts, exactly as sent.
std::string resource_cost_sql(const std::string& table, const std::string& id_list, int lookback_days,
                              bool include_region = true, CommitmentColumns columns = {});
std::string total_spend_sql(const std::string& table, int lookback_days);
std::string validate_table_sql(const std::string& table);

// Comma-separated id literals in batches, each batch's text at most `max_chars` long (a single
// longer literal forms a batch of its own). Input order kept, duplicates kept.
std::vector<std::string> id_list_batches(const std::vector<std::string>& resource_ids,
                                         std::size_t max_chars = MAX_ID_LIST_CHARS);

}  // namespace tarnveldo::pricing::cur
