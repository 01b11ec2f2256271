#include "tarnveldo/pricing/cur/curquery.hpp"

namespace tarnveldo::pricing::cur {

namespace {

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

std::string resource_cost_sql(const std::string& table, const std::string& id_list, int lookback_days,
                              bool include_region, CommitmentColumns columns) {
  std::string sql =
      "\n"
      "        SELECT\n"
      "            line_item_resource_id,\n"
      "            SUM(line_item_blended_cost) AS blended_total,\n";
  if (columns.savings_plan || columns.reservation) {
    sql += "            SUM(COALESCE(\n";
    if (columns.savings_plan) sql += "                savings_plan_savings_plan_effective_cost,\n";
    if (columns.reservation) sql += "                reservation_effective_cost,\n";
    sql +=
        "                line_item_blended_cost\n"
        "            )) AS amortized_total,\n";
  } else {
    sql += "            SUM(line_item_blended_cost) AS amortized_total,\n";
  }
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

}  // namespace tarnveldo::pricing::cur
