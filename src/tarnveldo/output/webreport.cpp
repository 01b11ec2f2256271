#include "tarnveldo/output/webreport.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "tarnveldo/output/aggregates.hpp"
#include "tarnveldo/output/boardpdf.hpp"
#include "tarnveldo/output/coverage.hpp"
#include "tarnveldo/output/explanation.hpp"
#include "tarnveldo/output/narrative.hpp"

namespace tarnveldo::output::webreport {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kTemplate = "report.html.j2";

int priority_rank(std::string_view label) {
  if (label == "P1") return 0;
  if (label == "P2") return 1;
  if (label == "P3") return 2;
  if (label == "P4") return 3;
  return 4;
}

std::string hex_color(pdf::Rgb rgb) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "#";
  for (int c : {rgb.r, rgb.g, rgb.b}) {
    out += digits[(c >> 4) & 0xF];
    out += digits[c & 0xF];
  }
  return out;
}

// Adds 1 under `key` of an ordered object (a new key goes last).
void count_under(Json& counts, const std::string& key) {
  if (counts.contains(key)) {
    counts[key] = counts[key].get<long long>() + 1;
  } else {
    counts[key] = 1;
  }
}

// Tiles for the labels `fixed` in that order (0 when missing), then any other label of `counts`
// in its own order.
Json tiles(const Json& counts, std::initializer_list<std::string_view> fixed) {
  Json out = Json::array();
  const auto add = [&](const std::string& label, long long count) {
    out.push_back({{"label", label}, {"count", count}});
  };
  for (std::string_view label : fixed) {
    const std::string key(label);
    add(key, counts.contains(key) ? counts[key].get<long long>() : 0);
  }
  for (const auto& [label, count] : counts.items()) {
    if (std::find(fixed.begin(), fixed.end(), label) == fixed.end()) add(label, count.get<long long>());
  }
  return out;
}

}  // namespace

namespace detail {

Json report_context(const core::ScanEnvelope& envelope) {
  const auto& findings = envelope.findings;

  Json counts_by_confidence = Json::object();
  for (const auto& f : findings) count_under(counts_by_confidence, f.confidence.value());

  std::vector<CategoryTotal> cat_data = category_totals(findings);
  std::stable_sort(cat_data.begin(), cat_data.end(),
                   [](const CategoryTotal& a, const CategoryTotal& b) { return a.waste > b.waste; });
  Json category_breakdown = Json::array();
  for (const auto& c : cat_data) {
    category_breakdown.push_back({{"key", c.category},
                                  {"label", category_label(c.category)},
                                  {"count", c.count},
                                  {"monthly_waste", c.waste},
                                  {"annual_waste", c.waste * 12},
                                  // false: none of the findings has an amount, the row reads "not priced"
                                  {"priced", c.priced}});
  }

  Json top_finding;  // null without findings
  bool top_finding_priced = false;
  if (!findings.empty()) {
    const core::Finding* top = &findings.front();
    for (const auto& f : findings) {
      if (core::finding_waste(f) > core::finding_waste(*top)) top = &f;
    }
    top_finding = {{"resource_id", top->resource_id},
                   {"rule_id", top->rule_id},
                   {"category", top->category.value()},
                   {"estimated_monthly_waste_usd", core::finding_waste(*top)}};
    top_finding_priced = top->estimated_monthly_waste_usd.has_value();
  }

  struct Row {
    int rank;
    double waste;
    Json data;
  };
  std::vector<Row> rows;
  rows.reserve(findings.size());
  for (const auto& f : findings) {
    const std::string explanation = f.remediation ? build_remediation_explanation(f, *f.remediation) : "";
    const std::string label = f.priority_label.value_or("");
    Json row = Json::object();
    row["resource_id"] = f.resource_id;
    row["resource_type"] = f.resource_type;
    row["rule_id"] = f.rule_id;
    row["region"] = f.region;
    row["confidence"] = f.confidence.value();
    row["blast_radius"] = f.blast_radius.value();
    row["estimated_monthly_waste_usd"] =
        f.estimated_monthly_waste_usd ? Json(*f.estimated_monthly_waste_usd) : Json();
    row["category"] = f.category.value();
    row["priority_label"] = label;
    row["explanation"] = explanation;
    row["risk_summary"] = f.remediation ? f.remediation->risk_summary : "";
    row["reversible"] = f.remediation ? f.remediation->reversible : true;
    row["rollback_steps"] = f.remediation ? Json(f.remediation->rollback_steps) : Json::array();
    rows.push_back(Row{priority_rank(label), f.estimated_monthly_waste_usd.value_or(0.0), std::move(row)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.waste > b.waste;
  });
  Json finding_rows = Json::array();
  for (auto& row : rows) finding_rows.push_back(std::move(row.data));

  Json priority_counts = Json::object();
  for (const auto& [label, count] : priority_label_counts(findings)) priority_counts[label] = count;
  const long long quick_wins = quick_win_count(findings);

  const ExecutiveNarrative narrative = generate_narrative(envelope);
  Json coverage_rules = get_rule_coverage_data();
  Json coverage_categories = Json::array();
  for (const auto& rule : coverage_rules) {
    const auto& label = rule.at("category_label");
    if (std::find(coverage_categories.begin(), coverage_categories.end(), label) == coverage_categories.end()) {
      coverage_categories.push_back(label);
    }
  }

  Json context = html::scan_context(envelope);
  context["finding_count"] = envelope.finding_count;
  context["total_monthly_waste_usd"] = envelope.total_monthly_waste_usd;
  context["total_annual_waste_usd"] = envelope.total_annual_waste_usd;
  context["pricing_basis"] = envelope.pricing_basis;
  context["discount_factor"] = envelope.discount_factor;
  context["counts_by_confidence"] = std::move(counts_by_confidence);
  context["category_breakdown"] = std::move(category_breakdown);
  context["top_finding"] = std::move(top_finding);
  context["findings"] = std::move(finding_rows);
  context["accounts"] = report_accounts(envelope);
  context["coverage_rules"] = std::move(coverage_rules);
  context["coverage_categories"] = std::move(coverage_categories);
  context["priority_counts"] = std::move(priority_counts);
  context["quick_wins"] = quick_wins;
  context["narrative"] = html::narrative_object(narrative);

  context["failed_rules"] = html::failed_rules_list(envelope);

  // Presentation helpers, derived from the values above only.
  Json view = Json::object();
  view["partial_notice"] = partial_scan_notice(envelope.failed_rules.size());
  view["has_findings"] = !context["findings"].empty();
  view["regions_text"] = join_texts(envelope.regions, ", ");
  view["account_count"] = context["accounts"].size();
  view["priority_tiles"] = tiles(context["priority_counts"], {"P1", "P2", "P3", "P4"});
  view["confidence_tiles"] = tiles(context["counts_by_confidence"], {"HIGH", "MEDIUM", "LOW"});

  const double total_ref = envelope.total_monthly_waste_usd > 0 ? envelope.total_monthly_waste_usd : 1.0;
  double largest = 0.0;
  for (const auto& c : cat_data) largest = std::max(largest, c.waste);
  Json bars = Json::array();
  for (const auto& c : cat_data) {
    const auto color = boardpdf::detail::find_entry(boardpdf::detail::CATEGORY_COLORS, c.category);
    bars.push_back({{"label", category_label(c.category)},
                    {"count", c.count},
                    {"color", hex_color(color.value_or(boardpdf::detail::MUTED))},
                    {"share_pct", c.waste / total_ref * 100},
                    {"priced", c.priced},
                    {"bar_width", html::bar_width(largest > 0 ? c.waste / largest * 100 : 0.0)}});
  }
  view["category_bars"] = std::move(bars);
  view["top_finding_label"] =
      context["top_finding"].is_null() ? "" : category_label(context["top_finding"]["category"].get<std::string>());
  // A top finding without an amount (every finding unpriced) reads "not priced", not "$0.00".
  view["top_finding_priced"] = top_finding_priced;

  Json groups = Json::array();
  for (const auto& label : context["coverage_categories"]) {
    Json rules = Json::array();
    for (const auto& rule : context["coverage_rules"]) {
      if (rule.at("category_label") == label) {
        rules.push_back({{"rule_id", rule.value("rule_id", "")}, {"description", rule.value("description", "")}});
      }
    }
    groups.push_back({{"label", label}, {"count", rules.size()}, {"rules", std::move(rules)}});
  }
  view["coverage_groups"] = std::move(groups);
  view["coverage_count"] = context["coverage_rules"].size();
  context["view"] = std::move(view);
  return context;
}

}  // namespace detail

HtmlReportGenerator::HtmlReportGenerator(const std::filesystem::path& templates) : env_(templates) {
  env_.add_filter("commafy", html::make_commafy());
}

std::string HtmlReportGenerator::generate(const core::ScanEnvelope& envelope) const {
  core::check_writable(envelope);
  auto tmpl = env_.get_template(kTemplate);
  return env_.render(tmpl, detail::report_context(envelope));
}

}  // namespace tarnveldo::output::webreport
