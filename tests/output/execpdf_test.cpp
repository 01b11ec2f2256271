// The executive PDF report: block geometry on the recorded operations, page text read back
// with pdftotext, and page breaks that never split a block.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/pdf_record.hpp"
#include "support/pdf_tools.hpp"
#include "support/sample_findings.hpp"
#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/output/boardpdf.hpp"
#include "tarnveldo/output/execpdf.hpp"
#include "tarnveldo/version.hpp"

namespace execpdf_test {

namespace {

namespace core = tarnveldo::core;
namespace bp = tarnveldo::output::boardpdf;
namespace pdf = tarnveldo::output::pdf;
using core::BlastRadiusLevel;
using core::Category;
using core::Confidence;
using pdf::Rgb;
using tarnveldo::output::ExecutiveNarrative;
using tarnveldo::testing::pdf_text_collapsed;
using tarnveldo::testing::pdf_text_layout;
using tarnveldo::testing::rects;
using tarnveldo::testing::texts;

constexpr Rgb kDark{44, 44, 44}, kLight{244, 244, 244}, kMid{193, 193, 193}, kWhite{255, 255, 255},
    kGreen{172, 232, 73}, kDanger{231, 76, 60}, kWarning{243, 156, 18}, kMuted{149, 165, 166},
    kGreenDark{39, 174, 96}, kTextMed{100, 100, 100};

// Every recorded text of the document whose text starts with `start`.
std::vector<pdf::Text> texts_starting(const bp::ExecutivePdfReport& doc, const std::string& start) {
  std::vector<pdf::Text> out;
  for (const auto& page : doc.pages()) {
    for (const auto& t : texts(page)) {
      if (t.text.rfind(start, 0) == 0) out.push_back(t);
    }
  }
  return out;
}

// A report document with its first page begun.
struct Report : bp::ExecutivePdfReport {
  Report() { add_page(); }
};

struct Spec {
  std::string id;
  Category category = Category::IDLE;
  std::optional<double> waste = 10.0;
  std::optional<std::string> label = "P3";
  std::optional<double> score = 0.5;
  std::optional<core::Remediation> remediation;
  std::string account = "111111111111";
  std::string rule = "AWS-EC2-001";
  std::string category_text;  // a category value outside the enumeration, when set
};

core::Finding make(const Spec& s) {
  auto f = tarnveldo::testing::sample_fields(s.id, s.rule, s.category, s.waste);
  if (!s.category_text.empty()) f.category = core::StrEnum<Category>(s.category_text);
  f.priority_label = s.label;
  f.priority_score = s.score;
  f.remediation = s.remediation;
  f.account_id = s.account;
  return core::Finding::create(f);
}

core::ScanEnvelope envelope(const std::vector<Spec>& specs) {
  std::vector<core::Finding> findings;
  for (const auto& s : specs) findings.push_back(make(s));
  core::EnvelopeParts parts = tarnveldo::testing::sample_envelope_parts(std::move(findings));
  parts.scan_profile = "quick";
  return core::build_envelope(std::move(parts));
}

std::vector<Spec> numbered(int n) {
  std::vector<Spec> out;
  for (int i = 0; i < n; ++i) {
    Spec s{"r-" + std::to_string(100 + i)};
    s.score = 0.9 - i / 1000.0;
    out.push_back(s);
  }
  return out;
}

core::Remediation remediation(bool reversible, std::string risk, int effort = 15) {
  core::Remediation r;
  r.requires_approval = true;
  r.cli_script = "echo proposal";
  r.estimated_effort_minutes = effort;
  r.rollback_steps = {"Recreate it."};
  r.reversible = reversible;
  r.risk_summary = std::move(risk);
  return r;
}

ExecutiveNarrative narrative_of(std::string opening, std::string top, std::string maturity,
                                std::vector<std::string> recs, std::string caveat) {
  return ExecutiveNarrative{"Headline", std::move(opening), std::nullopt, "Categories", std::move(top),
                            std::move(maturity), std::move(recs), std::move(caveat)};
}

}  // namespace

TEST(ExecutivePdfBlocks, GeometryAndTheStateEachLeaves) {
  // The header band on a new page, the cursor at the margins.
  {
    Report doc;
    const auto r = rects(doc.pages()[0]);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ((std::vector<double>{r[0].x, r[0].y, r[0].w, r[0].h}), (std::vector<double>{0, 0, 210, 8}));
    EXPECT_EQ(r[0].color, kDark);
    EXPECT_EQ((std::vector<double>{r[1].x, r[1].y, r[1].w, r[1].h}), (std::vector<double>{0, 8, 210, 1.5}));
    EXPECT_EQ(r[1].color, kGreen);
    EXPECT_DOUBLE_EQ(doc.get_x(), 15);
    EXPECT_DOUBLE_EQ(doc.get_y(), 15);
    EXPECT_TRUE(texts(doc.pages()[0]).empty());
  }

  struct Case {
    std::string name;
    std::function<void(bp::ExecutivePdfReport&)> draw;
    double end_y;  // the cursor afterwards (x is the left margin unless said)
    pdf::Font font;
    Rgb text, fill, draw_color;
  };
  const pdf::Font bold12{pdf::FontStyle::Bold, 12}, bold9{pdf::FontStyle::Bold, 9}, reg95{pdf::FontStyle::Regular, 9.5},
      bold8{pdf::FontStyle::Bold, 8}, reg85{pdf::FontStyle::Regular, 8.5};
  const Rgb black{0, 0, 0};
  const std::vector<Case> cases = {
      {"section title", [](auto& d) { d.section_title("02", "Waste \xE2\x80\x94 Breakdown"); }, 113, bold12, kDark, kDark, kMid},
      {"subsection label", [](auto& d) { d.subsection_label("Account Breakdown"); }, 106, bold9, kDark, black, black},
      {"body text of two lines", [](auto& d) { d.body_text("one\ntwo"); }, 112, reg95, kDark, black, black},
      {"table header row", [](auto& d) { d.table_header_row({65, 18, 32}, {"Category", "Findings", "% Total"}, {1, 2}); },
       106, bold8, kWhite, kDark, kDark},
      {"note block", [](auto& d) { d.note_block("Label", "one line"); }, 112.5, reg85, kTextMed, kMid, kMid},
  };
  for (const auto& c : cases) {
    Report doc;
    doc.set_y(100);
    c.draw(doc);
    EXPECT_DOUBLE_EQ(doc.get_y(), c.end_y) << c.name;
    EXPECT_DOUBLE_EQ(doc.get_x(), 15) << c.name;
    EXPECT_EQ(doc.font(), c.font) << c.name;
    EXPECT_EQ(doc.text_color(), c.text) << c.name;
    EXPECT_EQ(doc.fill_color(), c.fill) << c.name;
    EXPECT_EQ(doc.draw_color(), c.draw_color) << c.name;
    EXPECT_EQ(doc.page_no(), 1) << c.name;
  }

  // The section title at y 100: bar, number at x 19, title at x 30, rule at y 107.
  {
    Report doc;
    doc.set_y(100);
    doc.section_title("02", "Waste \xE2\x80\x94 Breakdown");
    const auto& ops = doc.pages()[0].operations;
    const auto r = rects(doc.pages()[0]);
    const auto t = texts(doc.pages()[0]);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ((std::vector<double>{r[2].x, r[2].y, r[2].w, r[2].h}), (std::vector<double>{15, 100, 2.5, 7}));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ((std::vector<double>{t[0].x, t[0].y, t[0].w, t[0].h}), (std::vector<double>{19, 100, 12, 7}));
    EXPECT_EQ(t[0].text, "02");
    EXPECT_EQ(t[0].color, kTextMed);
    EXPECT_EQ((std::vector<double>{t[1].x, t[1].y, t[1].w, t[1].h}), (std::vector<double>{30, 100, 165, 7}));
    EXPECT_EQ(t[1].text, "Waste -- Breakdown");
    const auto* rule = std::get_if<pdf::Line>(&ops.back());
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ((std::vector<double>{rule->x1, rule->y1, rule->x2, rule->y2, rule->width}),
              (std::vector<double>{15, 107, 195, 107, 0.3}));
    EXPECT_EQ(rule->color, kMid);
  }

  // Table header alignment: right where the position is listed, left otherwise.
  for (const bool with_right : {true, false}) {
    Report doc;
    doc.table_header_row({65, 18, 32}, {"Category", "Findings", "% Total"}, with_right ? std::set<std::size_t>{1, 2}
                                                                                        : std::set<std::size_t>{});
    const auto t = texts(doc.pages()[0]);
    ASSERT_EQ(t.size(), 3u);
    const std::vector<double> xs = {15, 80, 98};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(t[i].x, xs[i]);
      EXPECT_DOUBLE_EQ(t[i].h, 6);
      EXPECT_EQ(t[i].align, with_right && i > 0 ? pdf::Align::Right : pdf::Align::Left) << i;
      EXPECT_EQ(t[i].color, kWhite);
    }
  }

  // Note bars: a one-line note shows the 20 mm bar; eight lines make it 5 + 36 + 2 = 43 mm.
  struct Bar {
    std::string text;
    double visible;
  };
  for (const auto& b : std::vector<Bar>{{"one line", 20}, {"1\n2\n3\n4\n5\n6\n7\n8", 43}}) {
    Report doc;
    doc.set_y(60);
    doc.note_block("Label", b.text);
    double visible = 0;
    for (const auto& r : rects(doc.pages()[0])) {
      if (r.color == kMid) {
        EXPECT_DOUBLE_EQ(r.x, 15);
        EXPECT_DOUBLE_EQ(r.y, 60);
        EXPECT_DOUBLE_EQ(r.w, 2);
        visible = std::max(visible, r.h);
      }
    }
    EXPECT_DOUBLE_EQ(visible, b.visible) << b.text;
  }

  // Blocks that would cross the page-break line (275) start on a new page; those that fit stay.
  struct Keep {
    std::string name;
    double y;
    std::function<void(bp::ExecutivePdfReport&)> draw;
    int pages;
  };
  const std::vector<Keep> keeps = {
      {"title fits", 262, [](auto& d) { d.section_title("04", "Methodology"); }, 1},
      {"title crosses", 262.5, [](auto& d) { d.section_title("04", "Methodology"); }, 2},
      {"short note fits", 255, [](auto& d) { d.note_block("L", "x"); }, 1},
      {"short note needs 20 mm", 255.5, [](auto& d) { d.note_block("L", "x"); }, 2},
      {"eight-line note fits", 232, [](auto& d) { d.note_block("L", "1\n2\n3\n4\n5\n6\n7\n8"); }, 1},
      {"eight-line note crosses", 232.5, [](auto& d) { d.note_block("L", "1\n2\n3\n4\n5\n6\n7\n8"); }, 2},
  };
  for (const auto& k : keeps) {
    Report doc;
    doc.set_y(k.y);
    k.draw(doc);
    ASSERT_EQ(doc.page_no(), k.pages) << k.name;
    if (k.pages == 2) {
      EXPECT_EQ(rects(doc.pages()[0]).size(), 2u) << k.name << ": only the header band stays behind";
      const auto moved = rects(doc.pages()[1]);
      ASSERT_GE(moved.size(), 3u) << k.name;
      EXPECT_DOUBLE_EQ(moved[2].y, 15) << k.name;
    }
  }
}

TEST(ExecutivePdf, FooterOnEveryPageReadsPageKOfN) {
  auto env = envelope(numbered(40));
  const std::string bytes = bp::generate_executive_pdf(env);
  const std::string layout = pdf_text_layout(bytes);
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t ff = layout.find('\f'); ff != std::string::npos; ff = layout.find('\f', start)) {
    pages.push_back(layout.substr(start, ff - start));
    start = ff + 1;
  }
  ASSERT_GE(pages.size(), 3u);
  const std::string n = std::to_string(pages.size());
  for (std::size_t k = 0; k < pages.size(); ++k) {
    std::string collapsed;
    for (char c : pages[k]) {
      const bool blank = c == ' ' || c == '\n';
      if (blank && (collapsed.empty() || collapsed.back() == ' ')) continue;
      collapsed += blank ? ' ' : c;
    }
    pages[k] = collapsed;
    std::string footer = "Tarnveldo by Pellucor | ";
    footer += tarnveldo::kWebAddress;
    footer += " | Page ";
    footer += std::to_string(k + 1);
    footer += "/" + n;
    EXPECT_NE(pages[k].find(footer), std::string::npos) << "page " << k + 1 << ":\n" << pages[k];
  }
  // The recorded footer: centred between the margins at y 283.
  const auto doc = bp::detail::draw(env, std::nullopt);
  const auto footers = texts_starting(*doc, "Tarnveldo by Pellucor");
  ASSERT_EQ(footers.size(), doc->pages().size() - 1);  // the last page's footer comes with output()
  EXPECT_EQ((std::vector<double>{footers[0].x, footers[0].y, footers[0].w, footers[0].h}),
            (std::vector<double>{15, 283, 180, 5}));
  EXPECT_EQ(footers[0].align, pdf::Align::Center);
  EXPECT_EQ(footers[0].font, (pdf::Font{pdf::FontStyle::Regular, 7.5}));
  EXPECT_EQ(footers[0].color, kTextMed);
  EXPECT_NE(footers[0].text.find("Page 1/{nb}"), std::string::npos);
}

TEST(ExecutivePdf, EnvelopesThroughTheReport) {
  struct Case {
    std::string name;
    core::ScanEnvelope env;
    std::optional<ExecutiveNarrative> narrative;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  auto none = envelope({});
  none.total_monthly_waste_usd = 1234.5;
  none.total_annual_waste_usd = 1234567.5;

  // Equal counts: idle comes first in the envelope, orphaned has more waste.
  auto ties = envelope({{"i-1", Category::IDLE, 5.0, "P2", 0.7},
                        {"o-1", Category::ORPHANED, 500.0, "P2", 0.7},
                        {"o-2", Category::ORPHANED, 1.0, "P3", 0.7},
                        {"i-2", Category::IDLE, 2.0, "P1", 0.7}});

  auto unpriced = envelope({{"u-1", Category::IDLE, std::nullopt, std::nullopt, std::nullopt},
                            {"u-2", Category::IDLE, 1234.56, "", 0.2},
                            {"u-3", Category::ORPHANED, 3.0, "P9", 0.1},
                            {"u-4", Category::OVERPROVISIONED, 1.0, "P1", 0.95, std::nullopt, "1", "AWS-EC2-002",
                             "cost_spike"}});

  // One category and account priced at 0.0, the other all unpriced.
  auto zero_and_unpriced = envelope({{"z-1", Category::IDLE, 0.0, "P3", 0.5, std::nullopt, "111"},
                                     {"u-1", Category::ORPHANED, std::nullopt, "P3", 0.4, std::nullopt, "222"},
                                     {"u-2", Category::ORPHANED, std::nullopt, "P3", 0.3, std::nullopt, "222"}});

  auto from_findings = envelope({{"a", Category::IDLE, 1.0, "P4", 0.1, std::nullopt, "333"},
                                 {"b", Category::IDLE, 1.0, "P4", 0.1, std::nullopt, "222"},
                                 {"c", Category::IDLE, 1.0, "P4", 0.1, std::nullopt, "333"},
                                 {"d", Category::IDLE, 1.0, "P4", 0.1, std::nullopt, ""}});
  from_findings.account_summaries = {{""}, {""}};
  from_findings.regions = {"us-east-1", "eu-west-1"};
  from_findings.scanned_at = "2025-03";
  from_findings.provider = "aws";

  auto repeated = envelope({{"a"}});
  repeated.account_summaries = {{"999", "first", 1, 5.0}, {"999", "second", 2, 5.0}, {"111", "third", 0}};
  repeated.scanned_at = "2025-03-01T09:30:12.345678+00:00";
  repeated.tenant_id = "acme \xE2\x80\x9C" "eu\xE2\x80\x9D \xE2\x86\x92 prod";

  auto japanese = envelope({{"a"}});
  japanese.account_summaries = {{"123456789012", "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF (analytics)", 1, 10.0},
                                {"210987654321", "a-very-long-account-name-of-thirty-chars", 0, 0.0}};

  auto partial = envelope({{"a"}});
  partial.failed_rules = {{"AWS-RI-001", "us-east-1", "1", "denied"}};
  auto partial2 = partial;
  partial2.failed_rules.push_back({"account", "", "2", "no role"});

  const std::string queue_intro = "Findings ranked by actionability: waste impact, confidence, blast radius, and "
                                  "estimated remediation effort. Showing top 25.";
  const std::string header = "Pri Resource Rule Category Confidence Blast Waste / mo Effort";
  std::string intro_and_header = queue_intro;
  intro_and_header += " ";
  intro_and_header += header;
  std::string no_analysis = "Top waste driver: Idle Resources -- ~$10.00/month Narrative Analysis ";
  no_analysis += bp::detail::NO_ANALYSIS_NOTE;
  no_analysis += " 02 Waste Breakdown";
  const auto plain = narrative_of("", "", "", {"Never shown without analysis."}, "");

  const std::vector<Case> cases = {
      {"no findings", none, std::nullopt,
       {"Client: acme | Provider: AWS | Profile: quick | Date: 2025-03-14T09:30:00Z Regions: us-east-1",
        "ESTIMATED ANNUAL SAVINGS TOTAL FINDINGS QUICK WINS ~$1,234,568 0 0 ~$1,234.50 / month (estimated) across 0 "
        "categories HIGH conf, LOW blast, >=$5/mo, <=30 min P1 0 P2 0 P3 0 P4 0 Immediate action Plan this week "
        "Schedule review Monitor Tarnveldo identified",
        "% of Total Total 0 ~$1,234.50 ~$1,234,568 100.0%", intro_and_header},
       {"Top waste driver", "Accounts:", "Account Breakdown", " 0m ", "additional findings", "Partial scan"}},
      {"ties of counts and scores", ties, std::nullopt,
       {"Top waste driver: Idle Resources -- ~$7.00/month", "Idle Resources 2 ~$7.00 ~$84",
        "Orphaned Resources 2 ~$501.00 ~$6,012", "P1 1 P2 2 P3 1 P4 0",
        header + " P2 i-1 AWS-EC2-001 Idle Resources HIGH LOW ~$5.00 0m P2 o-1 AWS-EC2-001 Orphaned Resources HIGH LOW "
                 "~$500.00 0m P3 o-2 AWS-EC2-001 Orphaned Resources HIGH LOW ~$1.00 0m P1 i-2"},
       {}},
      {"unpriced, unlabelled and unknown", unpriced, std::nullopt,
       {"QUICK WINS ~$14,863 4 1 ~$1,238.56 / month (estimated) across 3 categories", "P1 1 P2 0 P3 0 P4 0",
        "Top waste driver: Idle Resources -- ~$1,234.56/month", "Idle Resources 2 ~$1,234.56 ~$14,815",
        "Cost Spike 1 ~$1.00 ~$12", "P1 u-4 AWS-EC2-002 cost_spike", "P4 u-2 AWS-EC2-001 Idle Resources",
        "P9 u-3", "P4 u-1 AWS-EC2-001 Idle Resources HIGH LOW not priced 0m"},
       {}},
      {"all unpriced rows, and rows priced at zero", zero_and_unpriced, std::nullopt,
       {"Orphaned Resources 2 not priced not priced - Idle Resources 1 ~$0.00 ~$0 0.0% Total 3 ~$0.00 ~$0 100.0%",
        "Est. Monthly Waste % Total 111 1 ~$0.00 0.0% 222 2 not priced -"},
       {}},
      {"accounts from the findings", from_findings, std::nullopt,
       {"Date: 2025-03Z Accounts: 333, 222 (2) | Regions: us-east-1, eu-west-1", "Scan spans 2 AWS accounts."},
       {}},
      {"repeated ids, the time cut, folded tenant", repeated, std::nullopt,
       {"Client: acme \"eu\" -> prod | Provider: AWS | Profile: quick | Date: 2025-03-01T09:30:12Z",
        "Accounts: 999, 999, 111 (3) | Regions: us-east-1", "Scan spans 3 AWS accounts.",
        "Account ID Account Name Findings Est. Monthly Waste % Total 999 first 1 ~$5.00 50.0% 999 second 2 ~$5.00 "
        "50.0% 111 third 0 ~$0.00 0.0%"},
       {}},
      {"japanese account name folds", japanese, std::nullopt,
       {"123456789012 ??? (analytics) 1 ~$10.00 100.0%", "210987654321 a-very-long-account-name-o... 0 ~$0.00 0.0%"},
       {"a-very-long-account-name-of"}},
      {"narrative without analysis", envelope({{"a"}}), plain,
       {no_analysis,
        "Scope and Pricing Assumptions Lookback Period"},
       {"Never shown", "Recommendations", "Pricing Basis", "Top Finding"}},
      {"narrative with a maturity assessment only", envelope({{"a"}}),
       narrative_of("Opening \xE2\x80\xA6 text.", " \t", "Crawl \xE2\x89\xA5 walk.",
                    {"First \xE2\x80\x94 do this.", "Then \xF0\x9F\x9A\x80 that."}, "Caveat text."),
       {"Opening ... text. Maturity Assessment Crawl >= walk. Recommendations 1. First -- do this. 2. Then ? that.",
        "Scope and Pricing Assumptions Pricing Basis Caveat text. Lookback Period"},
       {"Top Finding", "Narrative Analysis"}},
      {"partial scan, one failure", partial, std::nullopt,
       {"Regions: us-east-1 Partial scan: 1 failure recorded; figures cover only what was scanned."}, {}},
      {"partial scan, two failures", partial2, std::nullopt, {"Partial scan: 2 failures recorded;"}, {}},
  };
  for (const auto& c : cases) {
    const std::string text = pdf_text_collapsed(bp::generate_executive_pdf(c.env, c.narrative));
    bool missing = false;
    for (const auto& part : c.expected) {
      if (text.find(part) != std::string::npos) continue;
      ADD_FAILURE() << c.name << ": " << part;
      missing = true;
    }
    if (missing) ADD_FAILURE() << c.name << " text: " << text;
    for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << c.name << ": " << part;
    // Every report ends with the definitions, the quick-win one as the report counts them.
    EXPECT_NE(text.find("Quick Win " + std::string(bp::detail::QUICK_WIN_DEFINITION)), std::string::npos) << c.name;
    EXPECT_EQ(text.find("Findings that are P1 or P2"), std::string::npos) << c.name;
  }

  // The cells of the unpriced rows stand where the amounts and shares they replace would, right-
  // aligned, and fit their columns: the category table's monthly, annual and share columns, then
  // the account table's monthly and share columns.
  const auto doc = bp::detail::draw(zero_and_unpriced, std::nullopt);
  doc->set_font("Helvetica", "", 8.5);
  std::vector<std::pair<double, double>> cells;
  for (const auto& page : doc->pages()) {
    for (const auto& t : texts(page)) {
      if (t.font.size != 8.5 || (t.text != "not priced" && t.text != "-")) continue;
      EXPECT_EQ(t.align, pdf::Align::Right) << t.text;
      EXPECT_LE(doc->string_width(t.text), t.w) << t.text;
      cells.emplace_back(t.x, t.w);
    }
  }
  EXPECT_EQ(cells, (std::vector<std::pair<double, double>>{{98, 32}, {130, 32}, {162, 24}, {127, 36}, {163, 28}}));
}

TEST(ExecutivePdf, PriorityQueueRowsCutsAndColours) {
  // 25 rows and no closing line; 26 and 40 findings say how many are left out.
  struct Count {
    int n;
    std::string closing;
  };
  for (const auto& c : std::vector<Count>{{25, ""},
                                          {26, "... and 1 additional findings not shown."},
                                          {40, "... and 15 additional findings not shown."}}) {
    const auto doc = bp::detail::draw(envelope(numbered(c.n)), std::nullopt);
    EXPECT_EQ(texts_starting(*doc, "r-1").size(), 25u) << c.n;
    const auto closing = texts_starting(*doc, "... and ");
    if (c.closing.empty()) {
      EXPECT_TRUE(closing.empty()) << c.n;
    } else {
      ASSERT_EQ(closing.size(), 1u) << c.n;
      EXPECT_EQ(closing[0].text, c.closing);
    }
    EXPECT_EQ(texts_starting(*doc, "r-" + std::to_string(100 + 25)).size(), 0u) << "the 26th is not shown";
  }

  auto with = [](Spec s, std::optional<core::Remediation> r) {
    s.remediation = std::move(r);
    return s;
  };
  const auto env = envelope({
      with({"i-0123456789abcdef012", Category::OVERPROVISIONED, 12.0, "P1", 0.9}, remediation(true, "Low risk.", 30)),
      with({"i-0123456789abcdef01", Category::COMMITMENT_MISMATCH, 11.0, "P2", 0.8}, remediation(false, "Deletes data.")),
      with({"p2-no-risk", Category::IDLE, 10.0, "P2", 0.7}, remediation(true, "")),
      {"p1-no-remediation", Category::IDLE, 9.0, "P1", 0.6},
      with({"p3-remediation", Category::IDLE, 8.0, "P3", 0.5}, remediation(true, "Never shown.")),
      {"unlabelled", Category::IDLE, 7.0, std::nullopt, 0.4},
  });
  const auto doc = bp::detail::draw(env, std::nullopt);
  const std::string text = pdf_text_collapsed(bp::generate_executive_pdf(env));
  for (const std::string part : {
           "P1 i-0123456789abcdef01... AWS-EC2-001 Overprovisioned Reso... HIGH LOW ~$12.00 30m Proposed: shell script, "
           "run after approval; about 30 min; 1 rollback step documented. Risk: Low risk.",
           "P2 i-0123456789abcdef01 AWS-EC2-001 Commitment Mismatches HIGH LOW ~$11.00 15m Proposed:",
           "Risk: Deletes data. P2 p2-no-risk",
           "15m Proposed: shell script, run after approval; about 15 min; 1 rollback step documented. P1 p1-no-remediation "
           "AWS-EC2-001 Idle Resources HIGH LOW ~$9.00 0m P3 p3-remediation AWS-EC2-001 Idle Resources HIGH LOW ~$8.00 15m "
           "P4 unlabelled",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin: " << text;
  }
  EXPECT_EQ(text.find("Never shown."), std::string::npos);

  auto only = [&](const std::string& start) {
    const auto found = texts_starting(*doc, start);
    EXPECT_EQ(found.size(), 1u) << start;
    return found.empty() ? pdf::Text{} : found[0];
  };
  EXPECT_EQ(only("Risk: Low risk.").color, (Rgb{184, 119, 8}));
  EXPECT_EQ(only("Risk: Deletes data.").color, (Rgb{192, 57, 43}));
  const auto explanation = only("Proposed: shell script, run after approval; about 30 min");
  EXPECT_EQ(explanation.font, (pdf::Font{pdf::FontStyle::Italic, 7.5}));
  EXPECT_EQ(explanation.color, kTextMed);
  EXPECT_DOUBLE_EQ(explanation.x, 26);
  EXPECT_DOUBLE_EQ(explanation.w, 165);

  // The priority column's colours; the second, fourth and sixth rows striped, detail lines not.
  std::vector<Rgb> pri;
  std::vector<std::pair<std::size_t, double>> rows, stripes;
  for (std::size_t p = 0; p < doc->pages().size(); ++p) {
    for (const auto& t : texts(doc->pages()[p])) {
      if (t.w == 11 && t.h == 5.5) {
        pri.push_back(t.color);
        rows.emplace_back(p, t.y);
      }
    }
    for (const auto& r : rects(doc->pages()[p])) {
      if (r.w == 176 && r.color == kLight) stripes.emplace_back(p, r.y);
    }
  }
  EXPECT_EQ(pri, (std::vector<Rgb>{kDanger, kWarning, kWarning, kDanger, Rgb{52, 152, 219}, kMuted}));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(stripes, (decltype(stripes){rows[1], rows[3], rows[5]}));

  // The quick-win figure: green when there are any, dark otherwise.
  auto quick_win_figure = [](const bp::ExecutivePdfReport& d) {
    for (const auto& t : texts(d.pages()[0])) {
      if (t.x == 143 && t.font.size == 15) return t;
    }
    return pdf::Text{};
  };
  EXPECT_EQ(quick_win_figure(*doc).text, "6");
  EXPECT_EQ(quick_win_figure(*doc).color, kGreenDark);
  const auto empty = bp::detail::draw(envelope({}), std::nullopt);
  EXPECT_EQ(quick_win_figure(*empty).text, "0");
  EXPECT_EQ(quick_win_figure(*empty).color, kDark);
}

TEST(ExecutivePdf, TextsDrawnAsTheyAreMustBeLatin1) {
  // A rule id is drawn unchanged: a character the fonts lack fails the report and names it.
  auto env = envelope({{"a", Category::IDLE, 10.0, "P1", 0.9, std::nullopt, "1", "AWS-EC2\xE2\x86\x92" "001"}});
  try {
    bp::generate_executive_pdf(env);
    FAIL() << "expected a ValueError";
  } catch (const tarnveldo::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("U+2192"), std::string::npos) << e.what();
  }
}

TEST(ExecutivePdf, RowsOnThePageBreakLineMoveWholeToTheNextPage) {
  // The opening paragraph's length moves everything below it down 5 mm a line, so over the
  // sweep every kind of row lands on the break line at least once.
  std::vector<Spec> specs;
  const Category cats[] = {Category::IDLE, Category::ORPHANED, Category::OVERPROVISIONED, Category::MODERNIZATION};
  for (int i = 0; i < 12; ++i) {
    Spec s{"r-" + std::to_string(i), cats[i % 4], 10.0 + i, i % 3 == 0 ? "P1" : "P3", 0.9 - i / 100.0};
    if (i % 3 == 0) s.remediation = remediation(i % 2 == 0, "Risk text.");
    s.account = i % 2 == 0 ? "111111111111" : "222222222222";
    specs.push_back(s);
  }
  const auto env = envelope(specs);
  int moved_total = 0, moved_stripe = 0, moved_coverage = 0, moved_title = 0;
  for (int lines = 0; lines < 60; ++lines) {
    std::string opening;
    for (int l = 0; l < lines; ++l) opening += "Line.\n";
    opening += "End.";
    const auto doc = bp::detail::draw(env, narrative_of(opening, "Top.", "", {"Do it."}, "Caveat."));
    const auto& pages = doc->pages();
    for (std::size_t p = 0; p < pages.size(); ++p) {
      const auto r = rects(pages[p]);
      const auto t = texts(pages[p]);
      auto text_at = [&](double y, const std::string& text) {
        for (const auto& x : t) {
          if (x.y == y && (text.empty() || x.text == text)) return true;
        }
        return false;
      };
      for (const auto& x : r) {
        const bool total = x.color == kDark && x.w == 171 && x.h == 6;
        const bool stripe = x.color == kLight && (x.w == 171 || x.w == 176) && x.h == 5.5;
        const bool coverage = x.w == 25 && x.h == 5;
        const bool title_bar = x.color == kDark && x.w == 2.5 && x.h == 7;
        if (!(total || stripe || coverage || title_bar)) continue;
        EXPECT_LE(x.y + x.h, 275.0 + 1e-9) << "lines " << lines << " page " << p + 1;
        if (total) {
          EXPECT_TRUE(text_at(x.y, "Total")) << "the Total row's texts are on its dark ground, lines " << lines;
        }
        if (stripe || title_bar) {
          EXPECT_TRUE(text_at(x.y, "")) << "a row's texts are on its stripe, lines " << lines;
        }
        if (coverage) {
          bool description = false;
          for (const auto& y : r) description = description || (y.w == 113 && y.y == x.y);
          EXPECT_TRUE(description) << "a coverage row's description is beside its id, lines " << lines;
        }
        if (x.y == 15 && p > 0) {
          moved_total += total;
          moved_stripe += stripe;
          moved_coverage += coverage;
          moved_title += title_bar;
        }
      }
    }
  }
  EXPECT_GT(moved_total, 0);
  EXPECT_GT(moved_stripe, 0);
  EXPECT_GT(moved_coverage, 0);
  EXPECT_GT(moved_title, 0);
}

}  // namespace execpdf_test
