#pragma once
// Actual spend from a Cost and Usage Report table, read through Amazon Athena: per-resource
// blended and amortized cost, total spend, and a probe of the table. Read-only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnveldo/aws/client.hpp"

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

// Read-only Athena client for CUR queries. One instance serves one thread at a time.
class AthenaClient {
 public:
  // Blocks the calling thread for the given number of seconds (injected by tests).
  using Sleeper = std::function<void(double seconds)>;
  using Rows = std::vector<std::vector<std::string>>;

  // Makes the "athena" client of `session` for `region`; sends nothing. `database` is sent as
  // the query context, `table` written into the queries as a quoted identifier; an empty
  // `output_location` is the same as none.
  AthenaClient(const tarnveldo::aws::Session& session, std::string database, std::string table,
               std::optional<std::string> output_location = std::nullopt, const std::string& region = "us-east-1",
               Sleeper sleeper = {});

  // Monthly blended and amortized cost of each listed resource that has line items in the last
  // `lookback_days` days, keyed by resource id. A failed query is logged and gives an empty
  // mapping; a lookback below one day raises ValueError; a cost cell that is not a number raises
  // ValueError.
  std::map<std::string, ResourceCost> get_resource_costs(const std::vector<std::string>& resource_ids,
                                                         int lookback_days = 30);
  // Monthly-normalised total spend in USD, tax included; 0.0 when there is nothing or the query
  // fails. A lookback below one day raises ValueError.
  double get_total_spend(int lookback_days = 30);
  // True when a one-row probe of the table succeeds.
  bool validate_table();

  // Runs one query to completion and returns its rows without the header row, each cell a text
  // ("" for SQL null). Throws RuntimeError (FAILED/CANCELLED), TimeoutError (still running after
  // 30 polls) or the AWS layer's error.
  Rows execute_query(const std::string& sql);

  // The per-resource query over this table for a ready-made, quoted id list.
  std::string build_resource_cost_sql(const std::string& id_list, int lookback_days, bool include_region = true) const;

  // Whether the table has product_region: unknown until the first lookup, then true, and false
  // for good once a query found the column missing.
  std::optional<bool> has_region() const { return has_region_; }

 private:
  // The rows of one batch, or nullopt after a logged failure; drops missing optional columns.
  std::optional<Rows> query_batch(const std::string& id_list, int lookback_days);

  std::shared_ptr<tarnveldo::aws::Client> client_;
  std::string database_;
  std::string table_;
  std::optional<std::string> output_location_;
  Sleeper sleeper_;
  std::optional<bool> has_region_;
  CommitmentColumns commitment_columns_;
};

}  // namespace tarnveldo::pricing::cur
