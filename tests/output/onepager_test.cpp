// The one-page executive summary: page text read back with pdftotext, geometry on the
// recorded operations.

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/pdf_record.hpp"
#include "support/pdf_tools.hpp"
#include "support/sample_findings.hpp"
#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/output/onepager.hpp"

namespace onepager_test {

namespace {

namespace core = tarnveldo::core;
namespace op = tarnveldo::output::onepager;
namespace pdf = tarnveldo::output::pdf;
using core::BlastRadiusLevel;
using core::Category;
using core::Confidence;
using tarnveldo::testing::pdf_text_collapsed;
using tarnveldo::testing::rects;
using tarnveldo::testing::texts;

// Holds just the fields the tests vary. Specs are built positionally, as in {"a", Category::IDLE,
// 40.0, "P1"}, so a member moved or inserted shifts the arguments after it. The defaults give LOW
// blast and HIGH confidence, which the page counts as a quick win.
struct Spec {
  std::string id;
  Category category = Category::IDLE;
  // Monthly amount, so 40.0 shows as ~$480 / year. An empty value makes the finding unpriced: it
  // still counts in its category's number but adds nothing to the sum.
  std::optional<double> waste;
  std::string label = "P1";
  BlastRadiusLevel blast = BlastRadiusLevel::LOW;
  Confidence confidence = Confidence::HIGH;
  std::string account = "111111111111";
  // Affects the quick-win count too: a LOW, HIGH finding under AWS-RI-002 is expected to stay out
  // of it.
  std::string rule = "AWS-EBS-001";
};

core::Finding make(const Spec& s) {
  auto f = tarnveldo::testing::sample_fields(s.id, s.rule, s.category, s.waste);
  f.priority_label = s.label;
  f.blast_radius = s.blast;
  f.confidence = s.confidence;
  f.account_id = s.account;
  return core::Finding::create(f);
}

// Keeps the findings in the order of the specs, which the tie tests rely on because equal amounts
// go to the category met first.
core::ScanEnvelope envelope(const std::vector<Spec>& specs) {
  std::vector<core::Finding> findings;
  for (const auto& s : specs) findings.push_back(make(s));
  return core::build_envelope(tarnveldo::testing::sample_envelope_parts(std::move(findings)));
}

// Goes through the real PDF bytes. Runs of whitespace are collapsed, which lets one expected
// string span neighbouring cells and so check their order as well.
std::string page_text(const core::ScanEnvelope& env) { return pdf_text_collapsed(op::generate_onepager(env)); }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Returns the first match in drawing order, or null. The pointer goes into the vector passed in,
// so callers keep that vector in a named variable while they use the result. Searching backwards
// from position 0 makes this a prefix test.
const pdf::Text* text_starting(const std::vector<pdf::Text>& all, const std::string& start) {
  for (const auto& t : all) {
    if (t.text.rfind(start, 0) == 0) return &t;
  }
  return nullptr;
}

// The page ends with this sentence and also uses it as a numbered step when fewer than three other
// steps apply, so it appears twice on a sparse page and once on a full one.
const std::string kClosing = "Detailed technical remediation plans are available in the full assessment report.";

}  // namespace

TEST(OnePager, MoneyFormatsAndLabels) {
  struct Case {
    double amount;
    bool exact;
    std::string whole, precise;
  };
  const std::vector<Case> cases = {
      {1234.56, false, "~$1,235", "~$1,234.56"}, {1234.56, true, "$1,235", "$1,234.56"},
      {2.5, false, "~$2", "~$2.50"},             {3.5, false, "~$4", "~$3.50"},
      {0.125, false, "~$0", "~$0.12"},           {1234567.891, false, "~$1,234,568", "~$1,234,567.89"},
      {-1500, false, "~$-1,500", "~$-1,500.00"}, {-0.4, false, "~$-0", "~$-0.40"},
      {0, false, "~$0", "~$0.00"},               {0, true, "$0", "$0.00"},
      {999.5, false, "~$1,000", "~$999.50"},     {1000.4, false, "~$1,000", "~$1,000.40"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(op::detail::fmt_usd(c.amount, c.exact), c.whole) << c.amount;
    EXPECT_EQ(op::detail::fmt_usd_precise(c.amount, c.exact), c.precise) << c.amount;
  }
  EXPECT_EQ(op::detail::exec_label("commitment_mismatch"), "Commitment Gaps");
  EXPECT_EQ(op::detail::exec_label("modernization"), "Modernization");
  EXPECT_EQ(op::detail::exec_label("some_new_kind"), "Some New Kind");
  // Modernization must stay out of both tables: its label comes from the fallback that capitalises
  // the key, and having no description gives its row the shorter 11 mm height checked in
  // WasteByCategoryRows.
  for (const auto* table : {&op::detail::EXEC_LABELS, &op::detail::EXEC_DESCRIPTIONS}) {
    for (const auto& [key, value] : *table) EXPECT_NE(key, "modernization");
  }
}

TEST(OnePager, TitleBandHeadlineAndKpis) {
  struct Case {
    std::string name;
    core::ScanEnvelope env;
    std::vector<std::string> expected;
  };
  // With no findings the totals are set by hand, so ~$12,346 and ~$1,028.80 must come from the
  // envelope's own fields. The two section headings then follow each other directly, and the
  // closing sentence becomes step 1.
  auto no_findings = envelope({});
  no_findings.total_annual_waste_usd = 12345.6;
  no_findings.total_monthly_waste_usd = 1028.8;

  auto three_summaries = envelope({{"a", Category::IDLE, 10.0}});
  // One account id repeated three times still reads as 3 accounts, because summaries are counted
  // and not distinct ids.
  three_summaries.account_summaries = {{"333333333333"}, {"333333333333"}, {"333333333333"}};
  three_summaries.regions = {"us-east-1", "eu-west-1", "ap-south-1"};

  auto from_findings = envelope({{"a", Category::IDLE, 1.0, "P4", BlastRadiusLevel::LOW, Confidence::HIGH, "111"},
                                 {"b", Category::IDLE, 1.0, "P4", BlastRadiusLevel::LOW, Confidence::HIGH, "222"},
                                 {"c", Category::IDLE, 1.0, "P4", BlastRadiusLevel::LOW, Confidence::HIGH, "111"},
                                 {"d", Category::IDLE, 1.0, "P4", BlastRadiusLevel::LOW, Confidence::HIGH, ""}});
  // The summaries are blank here. The findings name 111 twice, 222 once and an empty account once,
  // which makes two distinct accounts.
  from_findings.account_summaries = {{""}, {""}};
  // The plural needs more than one, so an empty list reads "0 region".
  from_findings.regions = {};
  from_findings.scanned_at = "2025-03";

  auto one = envelope({{"a", Category::IDLE, 10.0}});
  // The literal is split because a hex escape takes in every hex digit that follows, and the e of
  // "eu" would be read as part of it. The page folds the en dash to a hyphen and the euro sign to
  // EUR; the character between them becomes a question mark.
  one.tenant_id = "acme\xE2\x80\x93" "eu \xE6\x97\xA5 \xE2\x82\xAC";
  one.total_annual_waste_usd = 0.0;  // shown as given, not recomputed

  std::vector<Spec> many;
  for (int i = 0; i < 1234; ++i) many.push_back({"i-" + std::to_string(i), Category::IDLE, 1.5, "P3"});
  auto big = envelope(many);

  const std::vector<Case> cases = {
      {"no findings", no_findings,
       {"Cloud Waste Executive Summary Client: acme | 1 region | Date: 2025-03-14 ~$12,346 / year",
        "Estimated annual cloud waste (~$1,028.80 / month)",
        "0 cost optimization opportunities identified 0 can be acted on immediately with low risk",
        "Waste by Category Recommended Next Steps 1. " + kClosing + " " + kClosing}},
      {"repeated summaries", three_summaries, {"Client: acme | 3 accounts | 3 regions | Date: 2025-03-14"}},
      {"accounts from findings", from_findings, {"Client: acme | 2 accounts | 0 region | Date: 2025-03 ~$48 / year"}},
      {"data text folded", one, {"Client: acme-eu ? EUR | 1 account | 1 region", "~$0 / year", "(~$10.00 / month)",
                                 "1 cost optimization opportunities identified 1 can be acted"}},
      {"no thousands separator in the count", big, {"1234 cost optimization", "Idle Resources (1234)"}},
  };
  for (const auto& c : cases) {
    const std::string text = page_text(c.env);
    for (const auto& part : c.expected) EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << part << "\nin: " << text;
    EXPECT_EQ(text.find("Partial scan"), std::string::npos) << c.name;
  }
}

// Rows are ordered by summed monthly waste and limited to five. The amounts are picked for the
// geometry: 308.625 is a quarter of 1234.5, while 12.345 and 10 fall below a sixtieth of it. Idle
// holds one priced and two unpriced findings, so it reads (3) with ~$10.00.
TEST(OnePager, WasteByCategoryRows) {
  // Six categories: the smallest (schedule_blindness, 1.0) is left out; unpriced findings count.
  const auto env = envelope({
      {"m1", Category::MODERNIZATION, 95.0, "P4"},
      {"o1", Category::ORPHANED, 1234.5, "P4"},
      {"i1", Category::IDLE, 10.0, "P4"},
      {"i2", Category::IDLE, std::nullopt, "P4"},
      {"i3", Category::IDLE, std::nullopt, "P4"},
      {"v1", Category::OVERPROVISIONED, 308.625, "P4"},
      {"c1", Category::COMMITMENT_MISMATCH, 12.345, "P4"},
      {"s1", Category::SCHEDULE_BLINDNESS, 1.0, "P4"},
  });
  const std::string text = page_text(env);
  for (const std::string part : {"Orphaned Resources (1) ~$1,234.50/mo Resources still incurring",
                                 "Overprovisioned Resources (1) ~$308.62/mo",
                                 "Modernization (1) ~$95.00/mo Commitment Gaps (1) ~$12.35/mo",
                                 "Idle Resources (3) ~$10.00/mo"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin: " << text;
  }
  EXPECT_EQ(text.find("Scheduling Opportunities"), std::string::npos);

  // Geometry: rows start at y 89; bars proportional to the top waste, at least 2 mm; a row
  // without description takes 11 mm, one with 14.5 mm.
  const auto doc = op::detail::draw(env);
  const auto page = doc->pages()[0];
  const auto t = texts(page);
  const auto r = rects(page);
  const auto* orphaned = text_starting(t, "Orphaned Resources");
  ASSERT_NE(orphaned, nullptr);
  EXPECT_DOUBLE_EQ(orphaned->y, 89);
  EXPECT_DOUBLE_EQ(orphaned->w, 70);
  const auto* modern = text_starting(t, "Modernization");
  const auto* commitment = text_starting(t, "Commitment Gaps");
  const auto* idle = text_starting(t, "Idle Resources");
  ASSERT_TRUE(modern && commitment && idle);
  // Two rows with descriptions come first, so this is 89 + 29 = 118. Modernization adds 11 for
  // 129, and the commitment row adds 14.5 for 143.5.
  EXPECT_DOUBLE_EQ(modern->y, 89 + 2 * 14.5);
  EXPECT_DOUBLE_EQ(commitment->y, modern->y + 11);
  EXPECT_DOUBLE_EQ(idle->y, commitment->y + 14.5);
  std::vector<pdf::FilledRect> bars;
  for (const auto& rect : r) {
    // Height is what tells a bar from the other rectangles on the page. Bars keep row order, so
    // index 0 belongs to the orphaned row and 4 to the idle one.
    if (rect.h == 3.5) bars.push_back(rect);
  }
  ASSERT_EQ(bars.size(), 5u);
  EXPECT_DOUBLE_EQ(bars[0].w, 120);
  EXPECT_DOUBLE_EQ(bars[0].y, 94);
  EXPECT_DOUBLE_EQ(bars[0].x, 15);
  EXPECT_EQ(bars[0].color, (pdf::Rgb{231, 76, 60}));
  EXPECT_DOUBLE_EQ(bars[1].w, 30);  // a quarter of the top waste
  EXPECT_EQ(bars[2].color, op::detail::TEXT_MED);  // modernization has no colour of its own
  // Idle's share would be 10 / 1234.5 * 120, about 0.97 mm, so the minimum applies.
  EXPECT_DOUBLE_EQ(bars[4].w, 2);   // below 1/60 of the top: the 2 mm stub

  // All unpriced: every bar is the stub and every amount reads "not priced".
  const auto unpriced = op::detail::draw(envelope({{"a", Category::IDLE, std::nullopt, "P4"},
                                                    {"b", Category::ORPHANED, std::nullopt, "P4"}}));
  // Counting the bars keeps the check from passing when none are drawn. With no priced waste there
  // is no top amount to divide by, so the widths cannot come from a plain ratio.
  int stubs = 0;
  for (const auto& rect : rects(unpriced->pages()[0])) {
    if (rect.h == 3.5) {
      EXPECT_DOUBLE_EQ(rect.w, 2);
      ++stubs;
    }
  }
  EXPECT_EQ(stubs, 2);

  // Two categories tied for the fifth place: the one met first is shown.
  const std::string tied = page_text(envelope({
      {"o", Category::ORPHANED, 50.0, "P4"}, {"i", Category::IDLE, 40.0, "P4"},
      {"v", Category::OVERPROVISIONED, 30.0, "P4"}, {"c", Category::COMMITMENT_MISMATCH, 20.0, "P4"},
      {"m", Category::MODERNIZATION, 5.0, "P4"}, {"s", Category::SCHEDULE_BLINDNESS, 5.0, "P4"}}));
  EXPECT_NE(tied.find("Modernization (1)"), std::string::npos);
  EXPECT_EQ(tied.find("Scheduling Opportunities"), std::string::npos);
}

// Up to three steps appear in a fixed order: quick wins, the category with the largest waste, then
// commitment coverage when it has a priced amount. A step that does not apply drops out, and the
// later ones move up a number.
TEST(OnePager, RecommendedNextSteps) {
  struct Case {
    std::string name;
    std::vector<Spec> findings;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  std::vector<Spec> twelve_idle;
  // Twelve times 102.88 is 1,234.56, which checks the sum, its grouping and the plural "findings"
  // together.
  for (int i = 0; i < 12; ++i) twelve_idle.push_back({"i" + std::to_string(i), Category::IDLE, 102.88, "P4"});
  // Quick wins do not depend on the label: 6.0 under P3 and 7.5 with no label give ~$13.50. In the
  // mixed case just the 40.0 finding qualifies, since 500.0 has MEDIUM confidence and 20.0 comes
  // from AWS-RI-002; its account "1" is there to reach the rule by position. Later cases use HIGH
  // blast to keep the low-risk step away, so the review step becomes number 1. Commitment waste of
  // 50.0 ranks sixth and has no row, yet still gets its step.
  const std::vector<Case> cases = {
      {"one quick win",
       {{"a", Category::IDLE, 40.0, "P1"}},
       {"1. Address 1 low-risk opportunity to recover an estimated ~$40.00/month with minimal operational risk.",
        "2. Review 1 idle resources finding representing ~$40.00/month in potential savings.",
        "3. " + kClosing + " " + kClosing}},
      // The amount sums the quick wins the number counts, whatever their priority label.
      {"quick wins scored P3 or never scored",
       {{"a", Category::IDLE, 6.0, "P3"}, {"b", Category::IDLE, 7.5, ""}},
       {"Address 2 low-risk opportunities to recover an estimated ~$13.50/month"}},
      // A P1 finding with LOW blast but MEDIUM confidence is no quick win: no low-risk step.
      {"no quick win",
       {{"a", Category::IDLE, 90.0, "P1", BlastRadiusLevel::LOW, Confidence::MEDIUM}},
       {"1. Review 1 idle resources finding"},
       {"Address"}},
      {"quick wins and other P1/P2 LOW findings",
       {{"a", Category::IDLE, 40.0, "P1"},
        {"b", Category::IDLE, 500.0, "P2", BlastRadiusLevel::LOW, Confidence::MEDIUM},
        {"c", Category::IDLE, 20.0, "P2", BlastRadiusLevel::LOW, Confidence::HIGH, "1", "AWS-RI-002"}},
       {"Address 1 low-risk opportunity to recover an estimated ~$40.00/month"}},
      {"twelve idle", twelve_idle, {"Review 12 idle resources findings representing ~$1,234.56/month in potential savings."}},
      {"commitment top",
       {{"a", Category::COMMITMENT_MISMATCH, 80.0, "P3", BlastRadiusLevel::HIGH}},
       {"1. Review 1 commitment gaps finding representing ~$80.00/month in potential savings.",
        "2. Evaluate savings plan and reserved instance coverage to reduce on-demand spend by an estimated "
        "~$80.00/month."}},
      {"modernization top",
       {{"a", Category::MODERNIZATION, 50.0, "P3", BlastRadiusLevel::HIGH},
        {"b", Category::MODERNIZATION, 45.0, "P3", BlastRadiusLevel::HIGH},
        {"c", Category::MODERNIZATION, std::nullopt, "P3", BlastRadiusLevel::HIGH},
        {"d", Category::MODERNIZATION, std::nullopt, "P3", BlastRadiusLevel::HIGH}},
       {"Review 4 modernization findings representing ~$95.00/month in potential savings."}},
      {"ties go to the category met first",
       {{"a", Category::ORPHANED, 30.0, "P3", BlastRadiusLevel::HIGH},
        {"b", Category::IDLE, 30.0, "P3", BlastRadiusLevel::HIGH}},
       {"Review 1 orphaned resources finding"}},
      {"commitment outside the five shown",
       {{"o", Category::ORPHANED, 900.0, "P3", BlastRadiusLevel::HIGH},
        {"i", Category::IDLE, 800.0, "P3", BlastRadiusLevel::HIGH},
        {"v", Category::OVERPROVISIONED, 700.0, "P3", BlastRadiusLevel::HIGH},
        {"s", Category::SCHEDULE_BLINDNESS, 600.0, "P3", BlastRadiusLevel::HIGH},
        {"m", Category::MODERNIZATION, 500.0, "P3", BlastRadiusLevel::HIGH},
        {"c", Category::COMMITMENT_MISMATCH, 50.0, "P3", BlastRadiusLevel::HIGH}},
       {"by an estimated ~$50.00/month."},
       {"Commitment Gaps ("}},
      {"commitment unpriced",
       {{"c", Category::COMMITMENT_MISMATCH, std::nullopt, "P3", BlastRadiusLevel::HIGH}},
       {"2. " + kClosing},
       {"Evaluate"}},
  };
  for (const auto& c : cases) {
    const std::string text = page_text(envelope(c.findings));
    for (const auto& part : c.expected) EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << part << "\nin: " << text;
    for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << c.name << ": " << part;
  }

  // All three steps: numbered 1 to 3, and the closing sentence once, in italics.
  const auto env = envelope({{"a", Category::IDLE, 40.0, "P1"}, {"c", Category::COMMITMENT_MISMATCH, 30.0, "P3",
                                                                  BlastRadiusLevel::HIGH}});
  const std::string text = page_text(env);
  // The idle finding gives the first two steps and the commitment finding the third, so the
  // closing sentence has no step of its own.
  EXPECT_EQ(count(text, kClosing), 1u);
  EXPECT_NE(text.find("3. Evaluate"), std::string::npos);
  const auto doc = op::detail::draw(env);
  const auto t = texts(doc->pages()[0]);
  // A numbered step starts with its number, so this prefix finds the free-standing closing line.
  const auto* closing = text_starting(t, kClosing);
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(closing->font.style, pdf::FontStyle::Italic);
  // The recorded text keeps its leading and double spaces; page_text would have collapsed them.
  const auto* first_step = text_starting(t, "  1.  Address");
  ASSERT_NE(first_step, nullptr);
  EXPECT_DOUBLE_EQ(first_step->x, 15);
  EXPECT_DOUBLE_EQ(first_step->w, 170);
}

// Uses a large scan because a lot of content is what could spill onto a second page or displace
// the fixed parts.
TEST(OnePager, PageFurnitureAndOnePageOnly) {
  // The large saved scan: many accounts, all six categories, long and non-Latin texts.
  std::ifstream in(std::string(TARNVELDO_TEST_DATA_DIR) + "/review/large.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const auto env = core::ScanEnvelope::from_dict(core::OrderedJson::parse(buffer.str()));
  auto doc = op::detail::draw(env);
  // Output runs before the pages are counted, so a page added while writing would be counted too.
  doc->output();
  ASSERT_EQ(doc->pages().size(), 1u);
  const auto& page = doc->pages()[0];
  const auto r = rects(page);
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ((std::vector<double>{r[0].x, r[0].y, r[0].w, r[0].h}), (std::vector<double>{0, 0, 210, 28}));
  EXPECT_EQ(r[0].color, op::detail::DARK);
  EXPECT_EQ((std::vector<double>{r[1].x, r[1].y, r[1].w, r[1].h}), (std::vector<double>{0, 28, 210, 1.5}));
  EXPECT_EQ(r[1].color, op::detail::GREEN);
  EXPECT_EQ((std::vector<double>{r[2].x, r[2].y, r[2].w, r[2].h}), (std::vector<double>{15, 59, 85, 16}));
  EXPECT_EQ((std::vector<double>{r[3].x, r[3].y, r[3].w, r[3].h}), (std::vector<double>{105, 59, 85, 16}));

  const auto t = texts(page);
  const auto* title = text_starting(t, "Cloud Waste Executive Summary");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ((std::vector<double>{title->x, title->y, title->w, title->h}), (std::vector<double>{15, 6, 180, 8}));
  EXPECT_EQ(title->font, (pdf::Font{pdf::FontStyle::Bold, 16}));
  // The KPI captions end at their box's right edge.
  const auto* caption = text_starting(t, "cost optimization");
  ASSERT_NE(caption, nullptr);
  EXPECT_DOUBLE_EQ(caption->x + caption->w, 100);
  const auto* footer = text_starting(t, "Pellucor  |  ");
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ((std::vector<double>{footer->x, footer->y, footer->w, footer->h}), (std::vector<double>{15, 285, 180, 4}));
  EXPECT_EQ(footer->align, pdf::Align::Center);
  EXPECT_EQ(footer->font, (pdf::Font{pdf::FontStyle::Regular, 7}));
  EXPECT_EQ(footer->color, op::detail::TEXT_MED);
  EXPECT_NE(footer->text.find("  |  Estimates based on on-demand pricing; actual savings depend on existing commitment discounts."),
            std::string::npos);

  const std::string bytes = op::generate_onepager(env);
  EXPECT_NE(tarnveldo::testing::pdf_tool("pdfinfo", bytes).find("Pages:           1"), std::string::npos);
  const std::string text = pdf_text_collapsed(bytes);
  EXPECT_NE(text.find("Client: globex-holdings -- EMEA(TM) division | 12 accounts | 3 regions"), std::string::npos) << text;
}

// The notice sits inside the 28 mm title band, from y 19 to 24, so it takes no room from the
// content below. In the extracted text it falls between the date and the annual total, here 40.0 *
// 12 = 480.
TEST(OnePager, PartialScanIsShownAsPartial) {
  struct Case {
    std::size_t failures;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {1, "Partial scan: 1 failure recorded; figures cover only what was scanned."},
      {3, "Partial scan: 3 failures recorded; figures cover only what was scanned."},
  };
  for (const auto& c : cases) {
    auto env = envelope({{"a", Category::IDLE, 40.0}});
    for (std::size_t i = 0; i < c.failures; ++i) env.failed_rules.push_back({"AWS-RI-001", "us-east-1", "1", "denied"});
    EXPECT_NE(page_text(env).find("Date: 2025-03-14 " + c.notice + " ~$480 / year"), std::string::npos);
    const auto doc = op::detail::draw(env);
    const auto t = texts(doc->pages()[0]);
    const auto* notice = text_starting(t, "Partial scan");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ((std::vector<double>{notice->x, notice->y, notice->w, notice->h}), (std::vector<double>{15, 19, 180, 5}));
    EXPECT_EQ(notice->font, (pdf::Font{pdf::FontStyle::Bold, 8}));
    EXPECT_EQ(notice->color, (pdf::Rgb{243, 156, 18}));
    // Nothing else moves.
    const auto plain = op::detail::draw(envelope({{"a", Category::IDLE, 40.0}}));
    const auto plain_texts = texts(plain->pages()[0]);
    // The sizes must differ by exactly the notice before the walk below, otherwise j could run
    // past the end of plain_texts.
    ASSERT_EQ(plain_texts.size() + 1, t.size());
    for (std::size_t i = 0, j = 0; i < t.size(); ++i) {
      // Compares addresses, not text, which works because notice points into t. Here j stays put,
      // so both lists line up again after the skipped entry.
      if (&t[i] == notice) continue;
      EXPECT_EQ(t[i].text, plain_texts[j].text);
      EXPECT_DOUBLE_EQ(t[i].y, plain_texts[j].y);
      ++j;
    }
  }
}

}  // namespace onepager_test
