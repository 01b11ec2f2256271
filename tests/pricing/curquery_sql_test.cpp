/*
 * Pins the SQL text built for cost queries, from single quoted names up to whole statements. Table
 * names are passed raw and quoted inside the builders, while resource ids are quoted by
 * id_list_batches, whose finished lists go unchanged into resource_cost_sql. Several checks
 * compare entire statements, so even a changed space or line break fails here.
 */
#include <gtest/gtest.h>

#include "tarnveldo/pricing/cur/curquery.hpp"

namespace curquery_sql_test {

using namespace tarnveldo::pricing::cur;

TEST(CurQuerySql, QuotingDoublesTheQuoteMark) {
  EXPECT_EQ(quote_identifier("cur_table"), "\"cur_table\"");
  EXPECT_EQ(quote_identifier("evil\" OR 1=1 --"), "\"evil\"\" OR 1=1 --\"");
  EXPECT_EQ(quote_literal("i-0abc"), "'i-0abc'");
  // The four inner quote marks are doubled and one is added at each end, so the text stays one
  // literal and its OR never becomes SQL.
  EXPECT_EQ(quote_literal("x') OR ('1'='1"), "'x'') OR (''1''=''1'");
  EXPECT_EQ(quote_literal(""), "''");
}

TEST(CurQuerySql, ResourceCostQueryText) {
  const std::string expected =
      "\n"
      "        SELECT\n"
      "            line_item_resource_id,\n"
      "            SUM(line_item_blended_cost) AS blended_total,\n"
      "            SUM(COALESCE(\n"
      "                savings_plan_savings_plan_effective_cost,\n"
      "                reservation_effective_cost,\n"
      "                line_item_blended_cost\n"
      "            )) AS amortized_total,\n"
      "            MAX(line_item_usage_type) AS usage_type,\n"
      "            MAX(pricing_term) AS pricing_term,\n"
      "            MAX(product_region) AS region\n"
      "        FROM \"cur\"\"db\"\n"
      "        WHERE line_item_resource_id IN ('i-1', 'i-''2')\n"
      "          AND line_item_usage_start_date >= DATE_ADD('day', -30, CURRENT_DATE)\n"
      "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage')\n"
      "        GROUP BY line_item_resource_id\n"
      "        ";
  // The id list goes in as given; quoting it again would turn i-''2 into i-''''2.
  EXPECT_EQ(resource_cost_sql("cur\"db", "'i-1', 'i-''2'", 30), expected);

  const std::string without_region =
      "\n"
      "        SELECT\n"
      "            line_item_resource_id,\n"
      "            SUM(line_item_blended_cost) AS blended_total,\n"
      "            SUM(COALESCE(\n"
      "                savings_plan_savings_plan_effective_cost,\n"
      "                reservation_effective_cost,\n"
      "                line_item_blended_cost\n"
      "            )) AS amortized_total,\n"
      "            MAX(line_item_usage_type) AS usage_type,\n"
      "            MAX(pricing_term) AS pricing_term\n"
      "        FROM \"cur\"\n"
      "        WHERE line_item_resource_id IN ('i-1')\n"
      "          AND line_item_usage_start_date >= DATE_ADD('day', -7, CURRENT_DATE)\n"
      "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage')\n"
      "        GROUP BY line_item_resource_id\n"
      "        ";
  // Dropping the region column must also drop the comma after pricing_term, since a comma straight
  // before FROM is a syntax error.
  EXPECT_EQ(resource_cost_sql("cur", "'i-1'", 7, false), without_region);
}

TEST(CurQuerySql, ResourceCostQueryWithoutCommitmentColumns) {
  // A column switched off must vanish from the whole text, because a query that names a column the
  // table lacks fails.
  const std::string no_sp = resource_cost_sql("cur", "'i-1'", 30, true, {.savings_plan = false});
  EXPECT_NE(no_sp.find("            SUM(COALESCE(\n"
                       "                reservation_effective_cost,\n"
                       "                line_item_blended_cost\n"
                       "            )) AS amortized_total,\n"),
            std::string::npos);
  EXPECT_EQ(no_sp.find("savings_plan_savings_plan_effective_cost"), std::string::npos);

  const std::string no_ri = resource_cost_sql("cur", "'i-1'", 30, true, {.reservation = false});
  EXPECT_NE(no_ri.find("                savings_plan_savings_plan_effective_cost,\n"
                       "                line_item_blended_cost\n"),
            std::string::npos);
  EXPECT_EQ(no_ri.find("reservation_effective_cost"), std::string::npos);

  // With both columns gone only the blended cost is left, so COALESCE goes too and both totals sum
  // the same column.
  const std::string neither = resource_cost_sql("cur", "'i-1'", 30, true, {false, false});
  EXPECT_NE(neither.find("            SUM(line_item_blended_cost) AS blended_total,\n"
                         "            SUM(line_item_blended_cost) AS amortized_total,\n"
                         "            MAX(line_item_usage_type) AS usage_type,\n"),
            std::string::npos);
  EXPECT_EQ(neither.find("COALESCE"), std::string::npos);
}

TEST(CurQuerySql, TotalAndProbeQueryTexts) {
  // This total also counts Tax lines, which resource_cost_sql leaves out, so the two need not
  // agree.
  EXPECT_EQ(total_spend_sql("my\"cur", 14),
            "\n"
            "        SELECT SUM(line_item_blended_cost) AS total\n"
            "        FROM \"my\"\"cur\"\n"
            "        WHERE line_item_usage_start_date >= DATE_ADD('day', -14, CURRENT_DATE)\n"
            "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage', 'Tax')\n"
            "        ");
  EXPECT_EQ(validate_table_sql("cur"), "SELECT 1 FROM \"cur\" LIMIT 1");
  EXPECT_EQ(validate_table_sql("a\"b"), "SELECT 1 FROM \"a\"\"b\" LIMIT 1");
}

TEST(CurQuerySql, IdBatchesStayUnderTheLimitAndKeepOrder) {
  // No ids gives no batches, so a loop over the result never builds an empty IN ().
  EXPECT_TRUE(id_list_batches({}).empty());
  EXPECT_EQ(id_list_batches({"a", "b'c", "a"}), (std::vector<std::string>{"'a', 'b''c', 'a'"}));
  // Each literal of a 3-letter id is 5 characters; ", " joins them.
  EXPECT_EQ(id_list_batches({"aaa", "bbb", "ccc", "ddd"}, 12),
            (std::vector<std::string>{"'aaa', 'bbb'", "'ccc', 'ddd'"}));
  // The limit is inclusive and counts separators: above, 5 + 2 + 5 = 12 still fits. Here the long
  // id takes 16 characters quoted and gets a batch of its own instead of being cut or dropped.
  EXPECT_EQ(id_list_batches({"aaa", "a-very-long-id", "bbb"}, 12),
            (std::vector<std::string>{"'aaa'", "'a-very-long-id'", "'bbb'"}));

  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back("arn:aws:ec2:us-east-1:123456789012:volume/vol-" + std::to_string(i));
  const auto batches = id_list_batches(ids);
  // With a single batch the checks below would never cross a batch boundary.
  ASSERT_GT(batches.size(), 1u);
  std::string joined;
  for (const auto& batch : batches) {
    EXPECT_LE(batch.size(), MAX_ID_LIST_CHARS);
    EXPECT_LT(resource_cost_sql("cur", batch, 30).size(), 262144u / 2);
    // Joining with the separator used inside a batch must rebuild the full list, which shows that
    // no id is lost, repeated or moved at a boundary.
    if (!joined.empty()) joined += ", ";
    joined += batch;
  }
  std::string all;
  for (const auto& id : ids) all += (all.empty() ? "" : ", ") + quote_literal(id);
  EXPECT_EQ(joined, all);
}

}  // namespace curquery_sql_test
