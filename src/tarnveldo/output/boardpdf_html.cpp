#include "tarnveldo/output/boardpdf_html.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "tarnveldo/core/pyformat.hpp"
#include "tarnveldo/output/aggregates.hpp"
#include "tarnveldo/output/boardpdf.hpp"
#include "tarnveldo/output/execpdf.hpp"
#include "tarnveldo/output/html_template.hpp"

namespace tarnveldo::output::boardpdf {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kTemplate = "executive_report.html.j2";

// The priority tiles: label and caption.
constexpr std::array<std::pair<const char*, const char*>, 4> kPriorityTiles = {{
    {"P1", "Immediate action"},
    {"P2", "Plan this week"},
    {"P3", "Schedule review"},
    {"P4", "Monitor"},
}};

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

namespace detail {

Json executive_html_context(const core::ScanEnvelope& envelope, const ExecutiveNarrative& narrative) {
  const auto& findings = envelope.findings;
  const double monthly = envelope.total_monthly_waste_usd;
  const double total_waste = monthly > 0 ? monthly : 1.0;

  const std::vector<CategoryTotal> cats = category_totals(findings);
  std::vector<CategoryTotal> by_count = cats;
  std::stable_sort(by_count.begin(), by_count.end(),
                   [](const CategoryTotal& a, const CategoryTotal& b) { return a.count > b.count; });
  Json category_rows = Json::array();
  for (const auto& c : by_count) {
    const auto color = find_entry(CAT_COLOR_MAP, c.category);
    category_rows.push_back({{"label", category_label(c.category)},
                             {"count", c.count},
                             {"monthly_waste", c.waste},
                             {"annual_waste", c.waste * 12},
                             {"pct", c.waste / total_waste * 100},
                             {"color", std::string(color.value_or(CATEGORY_COLOR_OTHER))},
                             // false: none of the findings has an amount, the row reads "not priced"
                             {"priced", c.priced}});
  }

  Json priority_counts = Json::object();
  for (const auto& [label, count] : priority_label_counts(findings)) priority_counts[label] = count;
  const long long quick_wins = quick_win_count(findings);

  Json hit_list = Json::array();
  for (const core::Finding* f : by_priority_score(findings)) {
    const std::string& cat = f->category.value();
    const auto label = find_entry(CATEGORY_LABELS, cat);
    Json entry = Json::object();
    entry["priority_label"] = f->priority_label && !f->priority_label->empty() ? *f->priority_label : "P4";
    entry["resource_id"] = f->resource_id;
    entry["rule_id"] = f->rule_id;
    entry["category"] = label ? std::string(*label) : cat;
    entry["confidence"] = f->confidence.value();
    entry["blast_radius"] = f->blast_radius.value();
    // Nothing for a finding without an amount: the queue says "not priced".
    entry["monthly_waste"] = f->estimated_monthly_waste_usd ? Json(*f->estimated_monthly_waste_usd) : Json();
    entry["effort_minutes"] = f->remediation ? f->remediation->estimated_effort_minutes : 0;
    hit_list.push_back(std::move(entry));
  }

  Json context = html::scan_context(envelope);
  context["finding_count"] = findings.size();
  context["monthly_waste"] = monthly;
  context["annual_waste"] = envelope.total_annual_waste_usd;
  context["category_count"] = cats.size();
  context["priority_counts"] = priority_counts;
  context["quick_wins"] = quick_wins;
  context["spend_context_pct"] = envelope.spend_context_pct ? Json(*envelope.spend_context_pct) : Json();
  context["category_rows"] = category_rows;
  context["hit_list"] = std::move(hit_list);
  context["narrative"] = html::narrative_object(narrative);
  const std::vector<std::string> accounts = report_accounts(envelope);
  context["accounts"] = accounts;
  context["failed_rules"] = html::failed_rules_list(envelope);

  // Presentation helpers, derived from the values above only.
  Json view = Json::object();
  view["partial_notice"] = partial_scan_notice(envelope.failed_rules.size());
  view["has_findings"] = !findings.empty();
  view["provider_upper"] = core::pyformat::upper(envelope.provider);
  view["regions_text"] = join_texts(envelope.regions, ", ");
  view["accounts_text"] = join_texts(accounts, ", ");
  view["account_count"] = context["accounts"].size();
  view["has_quick_wins"] = quick_wins > 0;
  view["quick_win_definition"] = std::string(QUICK_WIN_DEFINITION);
  Json tiles = Json::array();
  for (const auto& [label, caption] : kPriorityTiles) {
    const long long count = priority_counts.contains(label) ? priority_counts[label].get<long long>() : 0;
    tiles.push_back({{"label", label}, {"caption", caption}, {"count", count}});
  }
  view["priority_tiles"] = std::move(tiles);
  view["top_driver"] = category_rows.empty() ? Json()
                                             : Json{{"label", category_rows[0]["label"]},
                                                    {"monthly_waste", category_rows[0]["monthly_waste"]},
                                                    {"priced", category_rows[0]["priced"]}};
  Json bars = Json::array();
  for (const auto& row : category_rows) {
    bars.push_back({{"label", row["label"]},
                    {"color", row["color"]},
                    {"pct", row["pct"]},
                    {"bar_width", html::bar_width(row["pct"].get<double>())}});
  }
  view["category_bars"] = std::move(bars);
  const bool show_top = !blank(narrative.top_finding);
  const bool show_maturity = !blank(narrative.maturity_assessment);
  view["show_top_finding"] = show_top;
  view["show_maturity"] = show_maturity;
  view["has_analysis"] = show_top || show_maturity;
  context["view"] = std::move(view);
  return context;
}

std::string generate_executive_html(const core::ScanEnvelope& envelope, const ExecutiveNarrative* narrative,
                                    const std::filesystem::path& templates) {
  core::check_writable(envelope);
  html::TemplateEnvironment env(templates);
  env.add_filter("commafy", html::make_commafy());
  auto tmpl = env.get_template(kTemplate);
  const ExecutiveNarrative built = narrative ? ExecutiveNarrative{} : generate_narrative(envelope);
  return env.render(tmpl, executive_html_context(envelope, narrative ? *narrative : built));
}

}  // namespace detail

std::string generate_executive_html(const core::ScanEnvelope& envelope, const ExecutiveNarrative* narrative) {
  return detail::generate_executive_html(envelope, narrative, html::templates_dir());
}

}  // namespace tarnveldo::output::boardpdf
