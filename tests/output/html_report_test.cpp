// The HTML reports: the "commafy" lambda and the template adapter, the render contexts of the
// report and of the executive twin, escaping of every data text, and a missing template.

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/sample_findings.hpp"
#include "support/scoped_env.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/output/boardpdf_html.hpp"
#include "tarnveldo/output/explanation.hpp"
#include "tarnveldo/output/html_template.hpp"
#include "tarnveldo/output/webreport.hpp"

namespace html_report_test {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tarnveldo::core::Category;
using tarnveldo::core::Finding;
using tarnveldo::core::FindingFields;
using tarnveldo::core::ScanEnvelope;
using tarnveldo::testing::sample_fields;
using tarnveldo::testing::TempDir;
namespace html = tarnveldo::output::html;
namespace webreport = tarnveldo::output::webreport;
namespace boardpdf = tarnveldo::output::boardpdf;

using tarnveldo::testing::read_file;

// Renders the one-template `text` with `context` through an environment with "commafy".
std::string render_text(const std::string& text, const Json& context) {
  TempDir dir;
  dir.write("t.j2", text);
  html::TemplateEnvironment env(dir.path());
  env.add_filter("commafy", html::make_commafy());
  auto tmpl = env.get_template("t.j2");
  return env.render(tmpl, context);
}

// Whether `actual` holds everything `expected` names: objects key by key (other keys ignored),
// arrays element by element with the same length, anything else equal.
::testing::AssertionResult holds(const Json& actual, const Json& expected, const std::string& where = "") {
  if (expected.is_object()) {
    if (!actual.is_object()) return ::testing::AssertionFailure() << where << " is not an object: " << actual.dump();
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key)) return ::testing::AssertionFailure() << where << "." << key << " is missing";
      if (auto r = holds(actual[key], value, where + "." + key); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) {
      return ::testing::AssertionFailure() << where << ": " << actual.dump() << " vs " << expected.dump();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (auto r = holds(actual[i], expected[i], where + "[" + std::to_string(i) + "]"); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (actual != expected) {
    return ::testing::AssertionFailure() << where << ": " << actual.dump() << " vs " << expected.dump();
  }
  return ::testing::AssertionSuccess();
}

FindingFields fields(const std::string& id, Category category, std::optional<double> waste) {
  return sample_fields(id, "AWS-EC2-001", category, waste);
}

FindingFields labelled(FindingFields f, std::optional<std::string> label, std::optional<double> score = std::nullopt) {
  f.priority_label = std::move(label);
  f.priority_score = score;
  return f;
}

ScanEnvelope envelope_of(const std::vector<FindingFields>& list, double monthly) {
  ScanEnvelope env;
  for (const auto& f : list) env.findings.push_back(Finding::create(f));
  env.finding_count = static_cast<long long>(env.findings.size());
  env.total_monthly_waste_usd = monthly;
  env.total_annual_waste_usd = monthly * 12;
  env.tenant_id = "acme";
  env.regions = {"us-east-1"};
  env.scanned_at = "2025-03-01T09:30:00+00:00";
  return env;
}

ScanEnvelope saved(const std::string& name) {
  return ScanEnvelope::from_dict(Json::parse(read_file(fs::path(TARNVELDO_TEST_DATA_DIR) / "review" / name)));
}

}  // namespace

TEST(Commafy, FixedPointWithGroupsAndTiesToEven) {
  struct Case {
    Json value;
    int decimals;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1234567, 0, "1,234,567"},      {1234567.891, 0, "1,234,568"}, {1234567.891, 2, "1,234,567.89"},
      {1234.5, 0, "1,234"},           {2.5, 0, "2"},                 {0.125, 2, "0.12"},
      {999.999, 2, "1,000.00"},       {1500, 2, "1,500.00"},         {0, 0, "0"},
      {0.0, 2, "0.00"},               {-1234.5, 1, "-1,234.5"},      {-0.4, 0, "-0"},
  };
  for (const auto& c : cases) {
    // Without a prefix the decimals are 0.
    const std::string body = c.decimals == 0 ? "{{v}}" : std::to_string(c.decimals) + ":{{v}}";
    EXPECT_EQ(render_text("[{{#commafy}}" + body + "{{/commafy}}]", {{"v", c.value}}), std::string("[") + c.text + "]")
        << c.value.dump() << " " << c.decimals;
  }
  // Inside a list, from a dotted name, with blanks around the parts.
  EXPECT_EQ(render_text("{{#rows}}{{#commafy}} 1 : {{ a.b }} {{/commafy}};{{/rows}}",
                        {{"rows", Json::array({{{"a", {{"b", 1e6}}}}, {{"a", {{"b", -2.25}}}}})}}),
            "1,000,000.0;-2.2;");
}

TEST(Commafy, AnythingButANumberFailsTheRender) {
  const std::vector<std::pair<std::string, Json>> values = {
      {"null", nullptr}, {"text", "abc"}, {"digits as text", "1234"}, {"empty text", ""},
      {"true", true},    {"list", {1}},   {"object", {{"k", 1}}},
  };
  for (const auto& [name, value] : values) {
    EXPECT_THROW(render_text("{{#commafy}}2:{{v}}{{/commafy}}", {{"v", value}}), tarnveldo::ValueError) << name;
  }
  EXPECT_THROW(render_text("{{#commafy}}{{missing}}{{/commafy}}", Json::object()), tarnveldo::ValueError);
  for (const char* body : {"-1:{{v}}", "x:{{v}}", "2.5:{{v}}", "2:{{v}} more", "{{v}}{{w}}", "v", ""}) {
    EXPECT_THROW(render_text(std::string("{{#commafy}}") + body + "{{/commafy}}", {{"v", 1.0}}), tarnveldo::ValueError)
        << body;
  }
}

TEST(TemplateAdapter, NumbersNullsTextsAndEscaping) {
  const Json context = {{"i", 7},
                        {"f", 50.0},
                        {"z", 0},
                        {"nul", nullptr},
                        {"e", ""},
                        {"no", false},
                        {"yes", true},
                        {"list", {"a", "b"}},
                        {"obj", {{"k", "v"}}},
                        {"s", "<a href=\"x\">'&'</a>"}};
  EXPECT_EQ(render_text("{{i}}|{{f}}|{{#z}}0 is true{{/z}}|{{nul}}{{^nul}}null{{/nul}}|{{e}}{{^e}}empty{{/e}}|"
                        "{{^no}}false{{/no}}|{{#yes}}true{{/yes}}|{{#list}}({{.}}){{/list}}|{{obj.k}}|{{s}}",
                        context),
            "7|50.0|0 is true|null|empty|false|true|(a)(b)|v|&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
}

TEST(TemplateEnvironment, MissingTemplateFailsOnGenerateNotOnConstruction) {
  TempDir empty;
  const ScanEnvelope env = envelope_of({fields("i-1", Category::IDLE, 5.0)}, 5.0);
  const webreport::HtmlReportGenerator generator(empty.path() / "nowhere");
  try {
    (void)generator.generate(env);
    FAIL() << "no error";
  } catch (const tarnveldo::FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("'report.html.j2'"), std::string::npos) << e.what();
  }
  try {
    (void)boardpdf::detail::generate_executive_html(env, nullptr, empty.path());
    FAIL() << "no error";
  } catch (const tarnveldo::FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("'executive_report.html.j2'"), std::string::npos) << e.what();
  }
}

TEST(HtmlTemplates, UseOnlyEscapedFormsAndNoOutsideResources) {
  // The copies beside this program are the ones the tool reads.
  ASSERT_EQ(webreport::TEMPLATES_DIR.filename(), "templates");
  for (const char* name : {"report.html.j2", "executive_report.html.j2"}) {
    const std::string text = read_file(webreport::TEMPLATES_DIR / name);
    ASSERT_FALSE(text.empty()) << name;
    for (const char* banned : {"{{{", "{{&", "{{=", "<script", "<link", "<img", "<iframe", "@import", "url(", "http:", "https:",
                               "src=", "href="}) {
      EXPECT_EQ(text.find(banned), std::string::npos) << name << " holds " << banned;
    }
    // No event attribute, and style attributes print only generator-derived colours and widths.
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase))) << name;
    const std::regex style(R"(style="([^"]*)\")");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), style); it != std::sregex_iterator(); ++it) {
      const std::string value = (*it)[1];
      const std::string stripped = std::regex_replace(value, std::regex(R"(\{\{(color|bar_width)\}\})"), "");
      EXPECT_EQ(stripped.find("{{"), std::string::npos) << name << ": " << value;
    }
  }
}

TEST(ReportContext, NamedValuesInOrderThenFailuresAndView) {
  ScanEnvelope env = envelope_of({fields("i-1", Category::IDLE, 5.0)}, 5.0);
  env.failed_rules.push_back({"AWS-RI-001", "us-east-1", "111111111111", "AccessDenied"});
  const Json context = webreport::detail::report_context(env);
  std::vector<std::string> keys;
  for (const auto& [key, value] : context.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "tenant_id", "provider", "scan_profile", "regions", "scanned_at", "manifest_hash",
                      "finding_count", "total_monthly_waste_usd", "total_annual_waste_usd", "pricing_basis",
                      "discount_factor", "counts_by_confidence", "category_breakdown", "top_finding", "findings",
                      "accounts", "coverage_rules", "coverage_categories", "priority_counts", "quick_wins",
                      "narrative", "failed_rules", "view"}));
  EXPECT_EQ(context["failed_rules"], Json::array({env.failed_rules[0].to_dict()}));
  EXPECT_EQ(context["view"]["partial_notice"], "Partial scan: 1 failure recorded; figures cover only what was scanned.");
  std::vector<std::string> narrative_keys;
  for (const auto& [key, value] : context["narrative"].items()) narrative_keys.push_back(key);
  EXPECT_EQ(narrative_keys, (std::vector<std::string>{"headline", "opening", "account_breakdown", "category_breakdown",
                                                      "top_finding", "maturity_assessment", "recommendations",
                                                      "pricing_caveat"}));
  EXPECT_EQ(context["findings"][0].size(), 13u);
  // Every coverage category is listed once, and grouped in the view.
  EXPECT_GT(context["coverage_rules"].size(), 40u);
  EXPECT_EQ(context["view"]["coverage_groups"].size(), context["coverage_categories"].size());
}

TEST(ReportContext, EdgeCases) {
  FindingFields reversible_no = fields("i-rev", Category::IDLE, 10.0);
  reversible_no.remediation = tarnveldo::core::Remediation{.requires_approval = true, .rollback_steps = {"Undo it."},
                                                           .reversible = false, .risk_summary = "Careful."};
  FindingFields odd = fields("x-1", Category::IDLE, 3.0);
  odd.category = tarnveldo::core::StrEnum<Category>(std::string("spot_gap_review"));
  FindingFields other_account = fields("i-b", Category::IDLE, 1.0);
  other_account.account_id = "222222222222";

  struct Case {
    const char* name;
    ScanEnvelope envelope;
    Json expected;
  };
  ScanEnvelope no_ids = envelope_of({fields("i-a", Category::IDLE, 1.0), other_account, fields("i-c", Category::IDLE, 1.0)}, 3.0);
  no_ids.account_summaries = {{"", "x", 1, 0.0}, {"", "y", 2, 0.0}};
  ScanEnvelope repeated = envelope_of({}, 0.0);
  repeated.account_summaries = {{"333", "", 0, 0.0}, {"333", "", 0, 0.0}};

  std::vector<Case> cases = {
      {"no findings", envelope_of({}, 0.0),
       {{"counts_by_confidence", Json::object()}, {"category_breakdown", Json::array()}, {"top_finding", nullptr},
        {"findings", Json::array()}, {"accounts", Json::array()}, {"priority_counts", Json::object()},
        {"quick_wins", 0}, {"narrative", {{"top_finding", "No findings detected in this scan."}}}}},
      {"equal waste keeps first-met order",
       envelope_of({fields("a", Category::ORPHANED, 5.0), fields("b", Category::IDLE, 5.0),
                    fields("c", Category::IDLE, 0.0), fields("d", Category::ORPHANED, std::nullopt)},
                   10.0),
       {{"category_breakdown",
         {{{"key", "orphaned"}, {"label", "Orphaned Resources"}, {"count", 2}, {"monthly_waste", 5.0}, {"annual_waste", 60.0}},
          {{"key", "idle"}, {"label", "Idle Resources"}, {"count", 2}, {"monthly_waste", 5.0}, {"annual_waste", 60.0}}}},
        {"findings",
         {{{"resource_id", "a"}}, {{"resource_id", "b"}}, {{"resource_id", "c"}, {"estimated_monthly_waste_usd", 0.0}},
          {{"resource_id", "d"}, {"estimated_monthly_waste_usd", nullptr}}}},
        {"top_finding", {{"resource_id", "a"}, {"rule_id", "AWS-EC2-001"}, {"category", "orphaned"}, {"estimated_monthly_waste_usd", 5.0}}}}},
      {"priority order and counts",
       envelope_of({labelled(fields("p2", Category::IDLE, 5.0), "P2"), labelled(fields("p1a", Category::IDLE, 5.0), "P1"),
                    labelled(fields("none", Category::IDLE, 5.0), std::nullopt), labelled(fields("p9", Category::IDLE, 9.0), "P9"),
                    labelled(fields("p1b", Category::IDLE, 5.0), "P1"), labelled(fields("empty", Category::IDLE, 7.0), "")},
                   36.0),
       {{"findings",
         {{{"resource_id", "p1a"}, {"priority_label", "P1"}}, {{"resource_id", "p1b"}}, {{"resource_id", "p2"}},
          {{"resource_id", "p9"}, {"priority_label", "P9"}}, {{"resource_id", "empty"}, {"priority_label", ""}},
          {{"resource_id", "none"}, {"priority_label", ""}}}},
        {"priority_counts", {{"P2", 1}, {"P1", 2}, {"P9", 1}}},
        {"view", {{"priority_tiles", {{{"label", "P1"}, {"count", 2}}, {{"label", "P2"}, {"count", 1}},
                                      {{"label", "P3"}, {"count", 0}}, {{"label", "P4"}, {"count", 0}},
                                      {{"label", "P9"}, {"count", 1}}}}}}}},
      {"unknown category, unpriced top finding",
       envelope_of({fields("u1", Category::IDLE, std::nullopt), odd}, 0.0),
       {{"category_breakdown", {{{"key", "spot_gap_review"}, {"label", "Spot Gap Review"}}, {{"key", "idle"}}}},
        {"top_finding", {{"resource_id", "x-1"}, {"estimated_monthly_waste_usd", 3.0}}},
        {"counts_by_confidence", {{"HIGH", 2}}}}},
      {"all unpriced: the first finding is the top one; a category priced at 0.0 keeps its amount",
       envelope_of({fields("u1", Category::IDLE, std::nullopt), fields("u2", Category::ORPHANED, 0.0)}, 0.0),
       {{"top_finding", {{"resource_id", "u1"}, {"estimated_monthly_waste_usd", 0.0}}},
        {"category_breakdown", {{{"key", "idle"}, {"priced", false}}, {{"key", "orphaned"}, {"priced", true}}}},
        {"view", {{"category_bars", {{{"label", "Idle Resources"}, {"priced", false}},
                                     {{"label", "Orphaned Resources"}, {"priced", true}}}}}}}},
      {"remediation fields", envelope_of({reversible_no, fields("plain", Category::IDLE, 1.0)}, 11.0),
       {{"findings",
         {{{"resource_id", "i-rev"}, {"risk_summary", "Careful."}, {"reversible", false}, {"rollback_steps", {"Undo it."}}},
          {{"resource_id", "plain"}, {"explanation", ""}, {"risk_summary", ""}, {"reversible", true},
           {"rollback_steps", Json::array()}}}}}},
      {"accounts from the findings when no summary names one", no_ids,
       {{"accounts", {"111111111111", "222222222222"}}}},
      {"a repeated summary id stays repeated", repeated, {{"accounts", {"333", "333"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(holds(webreport::detail::report_context(c.envelope), c.expected)) << c.name;
  }
  // The remediation's explanation sentence is the row's explanation.
  const Json rows = webreport::detail::report_context(envelope_of({reversible_no}, 10.0))["findings"];
  EXPECT_EQ(rows[0]["explanation"], tarnveldo::output::build_remediation_explanation(
                                        Finding::create(reversible_no), *reversible_no.remediation));
}

TEST(ExecutiveHtmlContext, EdgeCases) {
  FindingFields modern = fields("m-1", Category::MODERNIZATION, 10.0);
  FindingFields odd = fields("x-1", Category::IDLE, 1.0);
  odd.category = tarnveldo::core::StrEnum<Category>(std::string("spot_gap_review"));
  FindingFields effort = labelled(fields("e-45", Category::IDLE, 1.0), "P1", 0.95);
  effort.remediation = tarnveldo::core::Remediation{.estimated_effort_minutes = 45};
  FindingFields other_account = fields("i-b", Category::IDLE, 1.0);
  other_account.account_id = "222222222222";
  ScanEnvelope no_ids = envelope_of({fields("i-a", Category::IDLE, 1.0), other_account}, 2.0);
  no_ids.account_summaries = {{"", "x", 1, 0.0}};

  struct Case {
    const char* name;
    ScanEnvelope envelope;
    Json expected;
  };
  std::vector<Case> cases = {
      {"no findings", envelope_of({}, 0.0),
       {{"finding_count", 0}, {"category_count", 0}, {"priority_counts", Json::object()}, {"quick_wins", 0},
        {"category_rows", Json::array()}, {"hit_list", Json::array()}, {"accounts", Json::array()},
        {"spend_context_pct", nullptr}, {"view", {{"top_driver", nullptr}, {"has_findings", false}}}}},
      {"a zero total takes percentages against 1.0",
       envelope_of({fields("a", Category::ORPHANED, 50.0)}, 0.0),
       {{"monthly_waste", 0.0}, {"category_rows", {{{"label", "Orphaned Resources"}, {"pct", 5000.0}, {"color", "#E74C3C"}}}},
        {"view", {{"category_bars", {{{"bar_width", "100.0"}}}}}}}},
      {"a share of the envelope's total",
       envelope_of({fields("a", Category::ORPHANED, 50.0), fields("b", Category::IDLE, 150.0)}, 200.0),
       {{"category_rows", {{{"monthly_waste", 50.0}, {"annual_waste", 600.0}, {"pct", 25.0}}, {{"pct", 75.0}}}}}},
      {"a category of unpriced findings, one priced at 0.0",
       envelope_of({fields("u1", Category::IDLE, std::nullopt), fields("u2", Category::IDLE, std::nullopt),
                    fields("z", Category::ORPHANED, 0.0)},
                   0.0),
       {{"category_rows", {{{"label", "Idle Resources"}, {"priced", false}}, {{"label", "Orphaned Resources"}, {"priced", true}}}},
        {"view", {{"top_driver", {{"label", "Idle Resources"}, {"priced", false}}}}}}},
      {"equal counts keep first-met order, whatever the waste; modernization and unknown categories",
       envelope_of({modern, odd, fields("b", Category::IDLE, 99.0), fields("c", Category::IDLE, 1.0)}, 111.0),
       {{"category_count", 3},
        {"category_rows",
         {{{"label", "Idle Resources"}, {"count", 2}, {"color", "#F39C12"}},
          {{"label", "Modernization Opportunities"}, {"count", 1}, {"color", "#95A5A6"}},
          {{"label", "Spot Gap Review"}, {"count", 1}, {"color", "#95A5A6"}}}},
        {"hit_list", {{{"category", "Modernization Opportunities"}}, {{"category", "spot_gap_review"}}, {{"resource_id", "b"}},
                      {{"resource_id", "c"}}}},
        {"view", {{"top_driver", {{"label", "Idle Resources"}, {"monthly_waste", 100.0}}}}}}},
      {"scores, labels and effort",
       envelope_of({labelled(fields("s80", Category::IDLE, 1.0), "P2", 0.80), labelled(fields("none", Category::IDLE, 1.0), std::nullopt),
                    effort, labelled(fields("s0", Category::IDLE, 1.0), "P3", 0.0)},
                   4.0),
       {{"hit_list",
         {{{"priority_label", "P1"}, {"resource_id", "e-45"}, {"effort_minutes", 45}},
          {{"priority_label", "P2"}, {"resource_id", "s80"}, {"effort_minutes", 0}},
          {{"priority_label", "P4"}, {"resource_id", "none"}},
          {{"priority_label", "P3"}, {"resource_id", "s0"}}}},
        {"priority_counts", {{"P2", 1}, {"P1", 1}, {"P3", 1}}}}},
      {"accounts from the findings when no summary names one", no_ids, {{"accounts", {"111111111111", "222222222222"}}}},
  };
  const tarnveldo::output::ExecutiveNarrative narrative{"H", "O", std::nullopt, "C", " ", "\n", {"R"}, ""};
  for (const auto& c : cases) {
    const Json context = boardpdf::detail::executive_html_context(c.envelope, narrative);
    EXPECT_TRUE(holds(context, c.expected)) << c.name;
    EXPECT_EQ(context.size(), 19u) << c.name;  // the 17 values, failed_rules and view
  }
  // The narrative is handed over whole; blank analysis texts leave the analysis out.
  const Json context = boardpdf::detail::executive_html_context(envelope_of({}, 0.0), narrative);
  EXPECT_EQ(context["narrative"], Json({{"headline", "H"}, {"opening", "O"}, {"account_breakdown", nullptr},
                                        {"category_breakdown", "C"}, {"top_finding", " "}, {"maturity_assessment", "\n"},
                                        {"recommendations", {"R"}}, {"pricing_caveat", ""}}));
  EXPECT_EQ(context["view"]["has_analysis"], false);
}

TEST(HtmlReports, DataTextsComeOutEscapedAndFindingsComplete) {
  const ScanEnvelope hostile = saved("hostile.json");
  const std::vector<std::pair<std::string, std::string>> reports = {
      {"html", webreport::HtmlReportGenerator().generate(hostile)},
      {"exec-html", boardpdf::generate_executive_html(hostile)},
  };
  const std::regex outside(R"((src|href)\s*=\s*["']?\s*(https?:)?//)", std::regex::icase);
  for (const auto& [name, page] : reports) {
    for (const char* raw : {"<script", "<img", "<svg", "<b>1234", "<i>name", "<u>instance", "<a href", "onerror=\"",
                            "'quoted'", "\"team\"", "us-east-1<br>"}) {
      EXPECT_EQ(page.find(raw), std::string::npos) << name << " holds " << raw;
    }
    for (const char* escaped : {"&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; {{view}} {{{narrative}}} &lt;/style&gt;",
                                "&lt;b&gt;1234&lt;/b&gt;&amp;&quot;&apos;", "vol-&lt;script&gt;",
                                "i-&lt;script&gt;evil()&lt;/script&gt;&quot;&apos;&amp;"}) {
      EXPECT_NE(page.find(escaped), std::string::npos) << name << " lacks " << escaped;
    }
    EXPECT_FALSE(std::regex_search(page, outside)) << name;
    EXPECT_NE(page.find("Partial scan: 1 failure recorded; figures cover only what was scanned."), std::string::npos) << name;
  }
  // The report's rows carry the rollback steps and the risk; the narrative's texts are escaped.
  EXPECT_NE(reports[0].second.find("Step one &lt;script&gt;"), std::string::npos);
  EXPECT_NE(reports[0].second.find("&lt;a href=&quot;https://evil.example/&quot;&gt;click&lt;/a&gt;"), std::string::npos);
  EXPECT_NE(reports[0].second.find("Risk: Risk &lt;script&gt;"), std::string::npos);

  // Every finding of a large scan is shown by both, with the money in "$" and groups.
  const ScanEnvelope large = saved("large.json");
  const std::string page = webreport::HtmlReportGenerator().generate(large);
  const std::string exec = boardpdf::generate_executive_html(large);
  for (const auto& f : large.findings) {
    EXPECT_NE(page.find(f.resource_id), std::string::npos) << f.resource_id;
    EXPECT_NE(exec.find(f.resource_id), std::string::npos) << f.resource_id;
  }
  EXPECT_NE(page.find("$199,926.53"), std::string::npos);
  EXPECT_NE(exec.find("~$2,399,118"), std::string::npos);
  EXPECT_EQ(page.find("Partial scan"), std::string::npos);
}

TEST(HtmlReports, ExecutiveTwinPrintsTheNarrativeItIsGiven) {
  const ScanEnvelope small = saved("small.json");
  const tarnveldo::output::ExecutiveNarrative given{
      "Given <headline>", "Opening", std::nullopt, "", "Top", "Mature", {"First", "Second"}, "Caveat"};
  const std::string page = boardpdf::generate_executive_html(small, &given);
  for (const char* text : {"Given &lt;headline&gt;", "<li>First</li>", "<li>Second</li>", "Caveat", "Maturity Assessment"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(page.find("Narrative Analysis"), std::string::npos);
  const tarnveldo::output::ExecutiveNarrative blank{"", "", std::nullopt, "", " ", "", {"Hidden"}, ""};
  const std::string without = boardpdf::generate_executive_html(small, &blank);
  EXPECT_NE(without.find("Narrative Analysis"), std::string::npos);
  EXPECT_EQ(without.find("Hidden"), std::string::npos);
}

}  // namespace html_report_test
