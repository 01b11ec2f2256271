/*
 * Turns questions about real spend into Athena SQL, runs the queries and turns the text cells back
 * into monthly amounts. Ids are split into quoted batches, and each batch's rows are read by
 * column position, so the SELECT order and the code that reads it must change together. What a
 * failed query reveals about missing columns stays in the client and shapes later queries. The
 * cost lookups and the table probe log query failures and return an empty map, zero or false.
 */
#include "tarnveldo/pricing/cur/curquery.hpp"

#include <chrono>
#include <thread>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::pricing::cur {

namespace {

// Wraps the text in the quote character and doubles each one inside, so the text cannot end its
// own quoting: a'b becomes 'a''b'.
std::string doubled(const std::string& text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}

}  // namespace

std::string quote_identifier(const std::string& name) { return doubled(name, '"'); }

std::string quote_literal(const std::string& text) { return doubled(text, '\''); }

// The id list is pasted in as it stands, so it must already hold quoted literals, as
// id_list_batches makes them.
std::string resource_cost_sql(const std::string& table, const std::string& id_list, int lookback_days,
                              bool include_region, CommitmentColumns columns) {
  std::string sql =
      "\n"
      "        SELECT\n"
      "            line_item_resource_id,\n"
      "            SUM(line_item_blended_cost) AS blended_total,\n";
  // COALESCE takes the first cost that is not null on each line item, so a savings plan cost wins
  // over a reservation cost, and blended cost is the fallback: with both null and a blended cost
  // of 2.50, the line adds 2.50.
  if (columns.savings_plan || columns.reservation) {
    sql += "            SUM(COALESCE(\n";
    if (columns.savings_plan) sql += "                savings_plan_savings_plan_effective_cost,\n";
    if (columns.reservation) sql += "                reservation_effective_cost,\n";
    sql +=
        "                line_item_blended_cost\n"
        "            )) AS amortized_total,\n";
  } else {
    // With neither column the amortized sum equals the blended one, but it stays a column of its
    // own so that the later columns keep their positions.
    sql += "            SUM(line_item_blended_cost) AS amortized_total,\n";
  }
  // The query groups by resource id alone, so these columns need an aggregate; MAX picks the last
  // value in text order when a resource has several.
  sql +=
      "            MAX(line_item_usage_type) AS usage_type,\n"
      "            MAX(pricing_term) AS pricing_term";
  if (include_region) sql += ",\n            MAX(product_region) AS region";
  sql += "\n        FROM " + quote_identifier(table) + "\n";
  sql += "        WHERE line_item_resource_id IN (" + id_list + ")\n";
  sql += "          AND line_item_usage_start_date >= DATE_ADD('day', -" + std::to_string(lookback_days) +
         ", CURRENT_DATE)\n";
  sql +=
      "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage')\n"
      "        GROUP BY line_item_resource_id\n"
      "        ";
  return sql;
}

std::string total_spend_sql(const std::string& table, int lookback_days) {
  std::string sql =
      "\n"
      "        SELECT SUM(line_item_blended_cost) AS total\n";
  sql += "        FROM " + quote_identifier(table) + "\n";
  sql += "        WHERE line_item_usage_start_date >= DATE_ADD('day', -" + std::to_string(lookback_days) +
         ", CURRENT_DATE)\n";
  // Tax lines count here but not in the per-resource query, so per-resource costs need not add up
  // to this total.
  sql +=
      "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage', 'Tax')\n"
      "        ";
  return sql;
}

std::string validate_table_sql(const std::string& table) {
  return "SELECT 1 FROM " + quote_identifier(table) + " LIMIT 1";
}

std::vector<std::string> id_list_batches(const std::vector<std::string>& resource_ids, std::size_t max_chars) {
  std::vector<std::string> batches;
  std::string current;
  for (const auto& id : resource_ids) {
    std::string literal = quote_literal(id);
    // The 2 is the separator. With max_chars 10 and three 4-byte literals, the first two make
    // exactly 10 and share a batch, while the third would make 16 and starts another.
    if (!current.empty() && current.size() + 2 + literal.size() > max_chars) {
      batches.push_back(std::move(current));
      current.clear();
    }
    if (!current.empty()) current += ", ";
    current += literal;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

namespace {

using nlohmann::json;

const char* const LOGGER = "tarnveldo.pricing.cur.curquery";
const std::string COLUMN_NOT_FOUND = "COLUMN_NOT_FOUND";

// The first `count` characters (code points) of a UTF-8 text.
std::string prefix_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Returns a reference into the given object, so callers keep the reply in a named variable while
// they use the result.
const json& required(const json& object, const char* key) {
  if (!object.is_object()) throw KeyError(std::string("Athena reply has no ") + key);
  auto it = object.find(key);
  if (it == object.end()) throw KeyError(std::string("Athena reply has no ") + key);
  return *it;
}

// SQL null arrives here as an empty cell and counts as zero; other text that is not a finite
// number throws.
double parse_cost(const std::string& cell) {
  if (cell.empty()) return 0.0;
  if (auto value = core::parse_finite_float(cell)) return *value;
  throw ValueError("could not convert string to float: " + core::json_text::quote(cell));
}

double monthly(double total, int lookback_days) {
  return core::round_half_even(total / lookback_days * AVG_DAYS_PER_MONTH, 2);
}

// Keeps zero away from the division in monthly. Callers run it before any query, and
// get_total_spend before its try block, so the error reaches their own caller instead of becoming
// a logged failure.
void check_lookback(int lookback_days) {
  if (lookback_days < 1) throw ValueError("lookback_days must be at least 1, got " + std::to_string(lookback_days));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

AthenaClient::AthenaClient(const tarnveldo::aws::Session& session, std::string database, std::string table,
                           std::optional<std::string> output_location, const std::string& region, Sleeper sleeper)
    : client_(session.client("athena", region)),
      database_(std::move(database)),
      table_(std::move(table)),
      output_location_(std::move(output_location)),
      sleeper_(std::move(sleeper)) {
  if (!sleeper_) {
    sleeper_ = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  }
}

std::string AthenaClient::build_resource_cost_sql(const std::string& id_list, int lookback_days,
                                                  bool include_region) const {
  return resource_cost_sql(table_, id_list, lookback_days, include_region, commitment_columns_);
}

AthenaClient::Rows AthenaClient::execute_query(const std::string& sql) {
  log::get(LOGGER)->debug("Executing Athena query: {}", prefix_chars(sql, 200));

  json start = {{"QueryString", sql}, {"QueryExecutionContext", {{"Database", database_}}}};
  if (output_location_ && !output_location_->empty()) {
    start["ResultConfiguration"] = {{"OutputLocation", *output_location_}};
  }
  const json started = client_->call("StartQueryExecution", start);
  const json& id_value = required(started, "QueryExecutionId");
  const std::string query_id = id_value.is_string() ? id_value.get<std::string>() : id_value.dump();

  bool succeeded = false;
  // The first poll comes at once, so a quick query costs no wait. Each unfinished poll sleeps 10
  // seconds, the last one too, so the timeout follows 300 seconds of sleeping.
  for (int poll = 0; poll < MAX_POLL_ITERATIONS && !succeeded; ++poll) {
    const json execution = client_->call("GetQueryExecution", {{"QueryExecutionId", query_id}});
    const json& status = required(required(execution, "QueryExecution"), "Status");
    const json& state_value = required(status, "State");
    const std::string state = state_value.is_string() ? state_value.get<std::string>() : state_value.dump();
    if (state == "SUCCEEDED") {
      succeeded = true;
    } else if (state == "FAILED" || state == "CANCELLED") {
      // query_batch searches this exception's text for the error code and the column name, so
      // Athena's reason must stay in it.
      std::string reason = "Unknown";
      if (auto it = status.find("StateChangeReason"); it != status.end() && it->is_string()) {
        reason = it->get<std::string>();
      }
      throw RuntimeError("Athena query " + state + ": " + reason);
    } else {
      sleeper_(POLL_INTERVAL_SECONDS);
    }
  }
  if (!succeeded) {
    throw TimeoutError("Athena query " + query_id + " did not complete within " +
                       std::to_string(MAX_POLL_ITERATIONS * POLL_INTERVAL_SECONDS) + "s");
  }

  Rows rows;
  // Kept outside the page callback because only the first row of the first page is the header; a
  // flag per page would lose a data row from each later page.
  bool header_dropped = false;
  client_->paginate("GetQueryResults", {{"QueryExecutionId", query_id}}, [&](const json& page) {
    const json& result_rows = required(required(page, "ResultSet"), "Rows");
    if (!result_rows.is_array()) return;
    for (const auto& row : result_rows) {
      if (!header_dropped) {
        header_dropped = true;  // Athena's column-header row
        continue;
      }
      std::vector<std::string> cells;
      if (auto data = row.find("Data"); data != row.end() && data->is_array()) {
        for (const auto& cell : *data) {
          auto value = cell.find("VarCharValue");
          // A null cell has no VarCharValue; the empty text put in its place keeps the cells after
          // it at their positions.
          cells.push_back(value != cell.end() && value->is_string() ? value->get<std::string>() : "");
        }
      }
      rows.push_back(std::move(cells));
    }
  });
  return rows;
}

// One batch sends at most four queries: the first and a retry for each of three optional columns.
// The flags are members, so later batches and calls start without the dropped columns.
std::optional<AthenaClient::Rows> AthenaClient::query_batch(const std::string& id_list, int lookback_days) {
  if (!has_region_) has_region_ = true;
  for (;;) {
    try {
      return execute_query(build_resource_cost_sql(id_list, lookback_days, *has_region_));
    } catch (const RuntimeError& error) {
      // A CUR table lacks a column the query names: ask once more without it. Each column is
      // dropped at most once, so this ends.
      const std::string message = error.what();
      // Both the error code and a column still in use must appear in the message; a missing column
      // of another name falls through to the warning and ends the batch.
      if (contains(message, COLUMN_NOT_FOUND)) {
        if (*has_region_ && contains(message, "product_region")) {
          log::get(LOGGER)->info("CUR table lacks product_region column, retrying without it");
          has_region_ = false;
          continue;
        }
        if (commitment_columns_.savings_plan && contains(message, "savings_plan_savings_plan_effective_cost")) {
          log::get(LOGGER)->info("CUR table lacks {} column, retrying without it",
                                 "savings_plan_savings_plan_effective_cost");
          commitment_columns_.savings_plan = false;
          continue;
        }
        if (commitment_columns_.reservation && contains(message, "reservation_effective_cost")) {
          log::get(LOGGER)->info("CUR table lacks {} column, retrying without it", "reservation_effective_cost");
          commitment_columns_.reservation = false;
          continue;
        }
      }
      log::get(LOGGER)->warn("CUR query failed: {}", message);
      return std::nullopt;
    } catch (const std::exception& error) {
      log::get(LOGGER)->warn("CUR query failed: {}", error.what());
      return std::nullopt;
    }
  }
}

std::map<std::string, ResourceCost> AthenaClient::get_resource_costs(const std::vector<std::string>& resource_ids,
                                                                     int lookback_days) {
  check_lookback(lookback_days);
  std::map<std::string, ResourceCost> results;
  if (resource_ids.empty()) return results;

  for (const auto& id_list : id_list_batches(resource_ids)) {
    auto rows = query_batch(id_list, lookback_days);
    // One failed batch discards the rows of the earlier ones, so the caller gets no partial
    // mapping.
    if (!rows) return {};
    // Read after query_batch, which may just have dropped the region column: six cells with it,
    // five without.
    const std::size_t min_width = *has_region_ ? 6 : 5;
    for (const auto& row : *rows) {
      if (row.size() < min_width) continue;
      ResourceCost cost{
          .resource_id = row[0],
          .blended_cost_monthly = monthly(parse_cost(row[1]), lookback_days),
          .amortized_cost_monthly = monthly(parse_cost(row[2]), lookback_days),
          .usage_type = row[3],
          .pricing_term = row[4].empty() ? "OnDemand" : row[4],
          .region = *has_region_ && row.size() > 5 ? row[5] : "",
      };
      // An id listed twice can come back in two batches; assigning replaces the earlier figure,
      // where adding would count it twice.
      results.insert_or_assign(cost.resource_id, std::move(cost));
    }
  }
  log::get(LOGGER)->info("CUR lookup: {}/{} resources found", results.size(), resource_ids.size());
  return results;
}

double AthenaClient::get_total_spend(int lookback_days) {
  check_lookback(lookback_days);
  try {
    const Rows rows = execute_query(total_spend_sql(table_, lookback_days));
    // SUM without GROUP BY gives one row even over no line items; its null cell then becomes 0.0
    // in parse_cost.
    if (rows.empty() || rows.front().empty()) return 0.0;
    return monthly(parse_cost(rows.front().front()), lookback_days);
  } catch (const std::exception& error) {
    log::get(LOGGER)->warn("CUR total spend query failed: {}", error.what());
    return 0.0;
  }
}

bool AthenaClient::validate_table() {
  try {
    execute_query(validate_table_sql(table_));
    return true;
  } catch (const std::exception& error) {
    log::get(LOGGER)->warn("CUR table validation failed: {}", error.what());
    return false;
  }
}

}  // namespace tarnveldo::pricing::cur
