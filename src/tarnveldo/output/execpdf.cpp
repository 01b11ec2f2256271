/*
 * Draws a cloud-waste scan as a multi-page PDF report and returns it as a string. Control runs
 * from generate_executive_pdf() through draw(), which computes the totals and order once and then
 * has one function per section draw onto a shared document. That document carries the cursor, font
 * and colours between calls, so the sections must run in their printed order and each step sets
 * the style it needs. Heights are measured before drawing, so that titles, table headers and rows
 * are not split from what follows them; a measurement holds only while the font and width equal
 * those used to draw. Lengths are in millimetres.
 */
#include "tarnveldo/output/execpdf.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/pyformat.hpp"
#include "tarnveldo/core/schemas.hpp"
#include "tarnveldo/output/aggregates.hpp"
#include "tarnveldo/output/boardpdf.hpp"
#include "tarnveldo/output/coverage.hpp"
#include "tarnveldo/output/explanation.hpp"
#include "tarnveldo/version.hpp"

namespace tarnveldo::output::boardpdf {

namespace {

using namespace detail;  // the palette and tables of boardpdf
using pdf::Align;
using pdf::Move;
using pdf::Rgb;


// The first `n` code points of UTF-8 `text`.
std::string first_code_points(std::string_view text, std::size_t n) {
  // decode_utf8() moves i past one code point per call, so i ends on a code point boundary and the
  // cut never splits a multi-byte letter. With n = 2, a text of a two-byte letter and two ASCII
  // letters is cut at byte 3. A text shorter than n comes back whole.
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) core::json_text::decode_utf8(text, i);
  return std::string(text.substr(0, i));
}

// `text` when it has at most `n` code points; else its first n - 2 and "..." (three full stops
// take about the width of the two letters they replace), so the reader sees that it was cut.
std::string cut_with_mark(std::string_view text, std::size_t n);

// Counts code points rather than bytes, so that length limits agree with first_code_points(),
// which cuts in the same unit.
std::size_t code_point_count(std::string_view text) {
  std::size_t i = 0, count = 0;
  while (i < text.size()) {
    core::json_text::decode_utf8(text, i);
    ++count;
  }
  return count;
}

// The limit n must be at least 2, because n - 2 is unsigned and would wrap round to a huge count.
// With n = 28, a text of 28 code points stays as it is, while one of 29 becomes its first 26 and
// three full stops.
std::string cut_with_mark(std::string_view text, std::size_t n) {
  if (code_point_count(text) <= n) return std::string(text);
  std::string out = first_code_points(text, n - 2);
  out += "...";
  return out;
}

// A text drawn exactly as the scan holds it (an id or an enumeration value): one the PDF fonts
// cannot draw fails the report, naming the field and whose it is, not only the character.
const std::string& exact_text(const std::string& text, std::string_view field, const std::string& owner) {
  // The converted text is thrown away: the call is made only for the ValueError it raises on a
  // character outside the fonts' range. What is returned is a reference to the caller's own
  // string, so that string must live until the cell has been drawn.
  try {
    pdf::to_latin1(text);
  } catch (const ValueError& e) {
    std::string message = "cannot draw the ";
    message += field;
    message += " of ";
    message += owner;
    message += " in the PDF: ";
    message += e.what();
    throw ValueError(message);
  }
  return text;
}

// Gives exact_text() the owner part of its error message, so that a failed report points to one
// finding among many.
std::string finding_name(const core::Finding& f) { return "finding " + f.finding_id; }

// Whether `text` holds nothing but white space (as Python's str.strip() counts it).
bool is_blank(std::string_view text) {
  // An empty text never enters the loop and so counts as blank. The first code point that is not
  // white space ends the search, so a long narrative costs little to check.
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = core::json_text::decode_utf8(text, i);
    const bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
                       c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                       c == 0x205F || c == 0x3000;
    if (!space) return false;
  }
  return true;
}

// "~$" and the amount in whole dollars with thousands separators: the annual figures.
std::string fmt_usd_whole(double amount) {
  // An amount of 1234 gives "~$1,234".
  std::string out = "~$";
  out += core::pyformat::fixed(amount, 0, true);
  return out;
}

// Takes a value already scaled to 0-100, not a fraction: 25 gives "25.0%".
std::string percent(double value) {
  std::string out = core::pyformat::fixed(value, 1);
  out += "%";
  return out;
}

// What a cell shows for an amount that none of the findings behind it has, and for its share of
// the total.
constexpr const char* kNotPriced = "not priced";
// Stands where a share would be, so that an unknown amount is not read as 0.0%.
constexpr const char* kNoShare = "-";

// The row heights are shared by the drawing and by the keep_together() sums, so a change here
// moves both together.
constexpr double kRowH = 5.5;
constexpr double kTotalRowH = 6.0;

// What the report shows, computed once before anything is drawn.
struct Aggregates {
  // The order matters: ties in the later choice of the top category and in the breakdown's stable
  // sort are settled by it.
  std::vector<CategoryTotal> categories;  // in order of first appearance
  std::vector<std::pair<std::string, long long>> priority_counter;
  long long quick_wins = 0;
  // Pointers, not copies: the scan envelope must outlive this struct, which holds in draw(), where
  // both last for the whole drawing.
  std::vector<const core::Finding*> sorted_findings;
  // Stays empty when there are no categories; the two fields after it have meaning only when it is
  // set.
  std::optional<std::string> top_cat_name;
  double top_cat_waste = 0.0;
  bool top_cat_priced = false;
};

// A label that no finding has is missing from the counter, so the result 0 is what lets its tile
// print "0".
long long count_of(const std::vector<std::pair<std::string, long long>>& counter, std::string_view key) {
  for (const auto& [k, n] : counter) {
    if (k == key) return n;
  }
  return 0;
}

Aggregates aggregate(const core::ScanEnvelope& envelope) {
  Aggregates a;
  const auto& findings = envelope.findings;
  a.categories = category_totals(findings);
  a.priority_counter = priority_label_counts(findings);
  a.quick_wins = quick_win_count(findings);
  a.sorted_findings = by_priority_score(findings);

  if (!a.categories.empty()) {
    std::size_t top = 0;
    for (std::size_t i = 1; i < a.categories.size(); ++i) {
      // The top category is the one with the most findings, not the highest amount. The strict
      // comparison keeps the earliest on a tie: counts 3, 5, 5 pick index 1. The breakdown table
      // sorts by the same rule, so its first row is this same category.
      if (a.categories[i].count > a.categories[top].count) top = i;
    }
    a.top_cat_name = category_label(a.categories[top].category);
    a.top_cat_waste = a.categories[top].waste;
    a.top_cat_priced = a.categories[top].priced;
  }
  return a;
}

// Starts a table row `height` mm tall, on a new page when it would cross the break line; odd
// rows get the light stripe, one standard row tall and `width` wide.
void begin_row(ExecutivePdfReport& pdf, double height, double width, std::size_t index) {
  // The page check must come before get_y(), or the stripe would be placed at the height of the
  // old page. The given height may include detail lines under the row, while the stripe covers the
  // standard row alone.
  pdf.keep_together(height);
  if (index % 2 == 1) {
    pdf.set_fill_color(LIGHT);
    pdf.rect(15, pdf.get_y(), width, kRowH);
  }
}

// ---------------------------------------------------------------- title band

void draw_title_band(ExecutivePdfReport& pdf, const core::ScanEnvelope& envelope) {
  pdf.set_fill_color(DARK);
  // The band runs from 12 to 48 mm in absolute coordinates, just under the header bars that end at
  // 9.5 mm, so this function suits only the first page.
  pdf.rect(0, 12, 210, 36);

  pdf.set_xy(15, 16);
  pdf.set_font("Helvetica", "B", 20);
  pdf.set_text_color(WHITE);
  pdf.cell(0, 10, "Tarnveldo Cloud Waste Report", {.move = Move::NextLine});

  pdf.set_x(15);
  pdf.set_font("Helvetica", "", 9);
  pdf.set_text_color(GREEN);
  pdf.cell(0, 5, "Detected waste, prioritized actions, and remediation-ready outputs", {.move = Move::NextLine});

  pdf.set_x(15);
  pdf.set_font("Helvetica", "", 8);
  pdf.set_text_color(LIGHT);
  std::string meta = "Client: ";
  meta += envelope.tenant_id;
  meta += "  |  Provider: ";
  meta += core::pyformat::upper(envelope.provider);
  meta += "  |  Profile: ";
  meta += envelope.scan_profile;
  meta += "  |  Date: ";
  // In an ISO 8601 timestamp the first 19 code points run through the seconds, so a fraction or
  // zone suffix drops off before the "Z" is added.
  meta += first_code_points(envelope.scanned_at, 19);
  meta += "Z";
  pdf.cell(0, 5, pdf_line(meta), {.move = Move::NextLine});

  const std::vector<std::string> accounts = report_accounts(envelope);
  std::vector<std::string> scope_parts;
  // Without accounts the part is left out entirely, and so is its separator, since join_texts()
  // puts "  |  " only between the parts present. The regions part is added in every case.
  if (!accounts.empty()) {
    std::string part = "Accounts: ";
    part += join_texts(accounts, ", ");
    part += " (";
    part += std::to_string(accounts.size());
    part += ")";
    scope_parts.push_back(std::move(part));
  }
  std::string regions = "Regions: ";
  regions += join_texts(envelope.regions, ", ");
  scope_parts.push_back(std::move(regions));
  pdf.set_x(15);
  pdf.cell(0, 5, pdf_line(join_texts(scope_parts, "  |  ")), {.move = Move::NextLine});

  // A partial scan says so, inside the band, under the scope line.
  if (!envelope.failed_rules.empty()) {
    // The four lines above start at 16 mm and take 10, 5, 5 and 5 mm, so they end at 41 mm. The
    // notice fills 41 to 46 mm, still inside the band that ends at 48.
    pdf.set_xy(15, 41);
    pdf.set_font("Helvetica", "B", 8);
    pdf.set_text_color(WARNING);
    pdf.cell(0, 5, partial_scan_notice(envelope.failed_rules.size()));
  }

  // Sets an absolute position below the band, so the first section starts at 56 mm whether or not
  // the notice was drawn.
  pdf.set_y(52);
  pdf.ln(4);
}

// ---------------------------------------------------------------- 01 Executive Summary

void draw_summary(ExecutivePdfReport& pdf, const core::ScanEnvelope& envelope, const Aggregates& a,
                  const ExecutiveNarrative& narrative) {
  pdf.section_title("01", "Executive Summary");

  constexpr double box_w = 56.0, box_h = 26.0, gap = 6.0, x_start = 15.0;
  // Read once and shared by the three boxes, because each box moves the cursor while drawing its
  // own lines.
  const double y_kpi = pdf.get_y();
  auto kpi_box = [&](double x, std::string_view label, const std::string& value, const std::string& sub,
                     Rgb value_color) {
    pdf.set_fill_color(LIGHT);
    pdf.rect(x, y_kpi, box_w, box_h);
    pdf.set_fill_color(DARK);
    pdf.rect(x, y_kpi, 2.5, box_h);
    pdf.set_xy(x + 4, y_kpi + 3);
    pdf.set_font("Helvetica", "", 7);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(box_w - 4, 3.5, core::pyformat::upper(label));
    pdf.set_xy(x + 4, y_kpi + 8);
    pdf.set_font("Helvetica", "B", 15);
    pdf.set_text_color(value_color);
    pdf.cell(box_w - 4, 8, value);
    pdf.set_xy(x + 4, y_kpi + 19);
    pdf.set_font("Helvetica", "", 7.5);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(box_w - 4, 4, sub);
  };
  // The boxes start at 15, 77 and 139 mm; the last ends at 195, which is the right margin of a 210
  // mm page.
  const double x2 = x_start + box_w + gap;
  const double x3 = x2 + box_w + gap;
  kpi_box(x_start, "Estimated Annual Savings", fmt_usd_whole(envelope.total_annual_waste_usd),
          fmt_usd(envelope.total_monthly_waste_usd) + " / month (estimated)", DANGER);
  std::string across = "across ";
  across += std::to_string(a.categories.size());
  across += " categories";
  kpi_box(x2, "Total Findings", std::to_string(envelope.findings.size()), across, DARK);
  kpi_box(x3, "Quick Wins", std::to_string(a.quick_wins), "HIGH conf, LOW blast, >=$5/mo, <=30 min",
          a.quick_wins > 0 ? GREEN_DARK : DARK);
  // The boxes leave the cursor inside the last one, so it is set explicitly to 8 mm below the row.
  pdf.set_y(y_kpi + box_h + 8);

  struct Tile {
    const char* label;
    const char* sub;
    Rgb color;
  };
  static constexpr std::array<Tile, 4> kPriMeta = {{
      {"P1", "Immediate action", DANGER},
      {"P2", "Plan this week", WARNING},
      {"P3", "Schedule review", INFO},
      {"P4", "Monitor", MUTED},
  }};
  constexpr double pri_box_w = 42.0, pri_box_h = 18.0, pri_gap = 4.0;
  const double y_pri = pdf.get_y();
  for (std::size_t idx = 0; idx < kPriMeta.size(); ++idx) {
    const auto& tile = kPriMeta[idx];
    // Four tiles of 42 mm with gaps of 4 start at 15, 61, 107 and 153 mm and end at 195, flush
    // with the boxes above.
    const double x = 15.0 + static_cast<double>(idx) * (pri_box_w + pri_gap);
    pdf.set_fill_color(LIGHT);
    pdf.rect(x, y_pri, pri_box_w, pri_box_h);
    pdf.set_fill_color(tile.color);
    pdf.rect(x, y_pri, 2.5, pri_box_h);
    pdf.set_xy(x + 5, y_pri + 2);
    pdf.set_font("Helvetica", "B", 10);
    pdf.set_text_color(tile.color);
    pdf.cell(12, 5, tile.label);
    pdf.set_xy(x + 17, y_pri + 1.5);
    pdf.set_font("Helvetica", "B", 14);
    pdf.set_text_color(DARK);
    // The tile's label is also the lookup key, so it must match the findings' priority labels
    // exactly.
    pdf.cell(20, 7, std::to_string(count_of(a.priority_counter, tile.label)));
    pdf.set_xy(x + 5, y_pri + 11);
    pdf.set_font("Helvetica", "", 7);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(36, 4, tile.sub);
  }
  pdf.set_y(y_pri + pri_box_h + 8);

  if (a.top_cat_name && !a.top_cat_name->empty() && !envelope.findings.empty()) {
    pdf.set_font("Helvetica", "", 9);
    pdf.set_text_color(TEXT_MED);
    std::string line = "Top waste driver: ";
    line += *a.top_cat_name;
    line += " -- ";
    if (a.top_cat_priced) {
      line += fmt_usd(a.top_cat_waste);
      line += "/month";
    } else {
      line += "not priced";
    }
    pdf.cell(0, 5, line, {.move = Move::NextLine});
    pdf.ln(2);
  }

  // The opening is printed independently of the other narrative parts, so it can stand above the
  // note that no analysis is available.
  if (!narrative.opening.empty()) pdf.body_text(narrative.opening);
  // A label moves on with the first line of its text.
  auto label = [&](std::string_view text) {
    // 6 mm is the height of subsection_label() and 5 mm that of one line of body text. Without
    // this check a label could be left alone at the foot of a page.
    pdf.keep_together(6 + 5);
    pdf.subsection_label(text);
  };
  const bool has_top = !is_blank(narrative.top_finding);
  const bool has_maturity = !is_blank(narrative.maturity_assessment);
  // The recommendations depend on this test too: with both texts blank, the note takes the place
  // of the whole group, even when the list has entries.
  if (has_top || has_maturity) {
    pdf.ln(2);
    if (has_top) {
      label("Top Finding");
      pdf.body_text(narrative.top_finding);
    }
    if (has_maturity) {
      label("Maturity Assessment");
      pdf.body_text(narrative.maturity_assessment);
    }
    if (!narrative.recommendations.empty()) {
      label("Recommendations");
      pdf.set_font("Helvetica", "", 9.5);
      pdf.set_text_color(DARK);
      for (std::size_t i = 0; i < narrative.recommendations.size(); ++i) {
        std::string line = "  ";
        line += std::to_string(i + 1);
        line += ".  ";
        line += narrative.recommendations[i];
        pdf.multi_cell(0, 5, pdf_text(line));
        pdf.ln(0.5);
      }
      pdf.ln(3);
    }
  } else {
    pdf.note_block("Narrative Analysis", NO_ANALYSIS_NOTE);
  }
  pdf.ln(10);
}

// ---------------------------------------------------------------- 02 Waste Breakdown

void draw_breakdown(ExecutivePdfReport& pdf, const core::ScanEnvelope& envelope, const Aggregates& a) {
  // 13 + 6 + 5.5 = 24.5 mm must be free. The title checks its own 13 mm again, which then changes
  // nothing.
  pdf.keep_together(13 + 6 + kRowH);  // the title with the header row and the first row
  pdf.section_title("02", "Waste Breakdown");

  // The widths add up to 171 mm, the same number given to begin_row() for the stripes and to the
  // bar behind the total row. A change to one width needs all of these changed, along with the
  // widths repeated in the row cells.
  static const std::vector<double> col_w = {65, 18, 32, 32, 24};
  static const std::vector<std::string> hdrs = {"Category", "Findings", "Est. Monthly Waste", "Est. Annual Waste",
                                                "% of Total"};
  static const std::set<std::size_t> right = {2, 3, 4};
  pdf.set_font("Helvetica", "B", 8);
  pdf.set_fill_color(DARK);
  pdf.set_text_color(WHITE);
  for (std::size_t i = 0; i < hdrs.size(); ++i) {
    pdf.cell(col_w[i], 6, hdrs[i], {.fill = true, .align = right.count(i) ? Align::Right : Align::Left});
  }
  pdf.ln();

  const double monthly = envelope.total_monthly_waste_usd;
  // Falls back to 1 so that a total of zero does not divide by zero: a priced category of 0 then
  // shows 0.0%. In the normal case 250 out of 1000 gives 25.0%.
  const double total_waste_ref = monthly > 0 ? monthly : 1.0;

  // Sorts a copy, since the aggregates are shared with the other sections and are const here. The
  // stable sort leaves categories with equal counts in order of first appearance.
  auto sorted_cats = a.categories;
  std::stable_sort(sorted_cats.begin(), sorted_cats.end(), [](const auto& l, const auto& r) { return l.count > r.count; });
  std::size_t row_idx = 0;
  for (const auto& [cat, count, waste, priced] : sorted_cats) {
    const double pct = waste / total_waste_ref * 100;
    // A category without an entry in the colour table is drawn in the muted colour instead of
    // failing the report.
    const Rgb color = find_entry(CATEGORY_COLORS, cat).value_or(MUTED);
    begin_row(pdf, kRowH, 171, row_idx);
    pdf.set_font("Helvetica", "B", 8.5);
    pdf.set_text_color(color);
    pdf.cell(65, kRowH, pdf_line(category_label(cat)));
    pdf.set_font("Helvetica", "", 8.5);
    pdf.set_text_color(DARK);
    pdf.cell(18, kRowH, std::to_string(count));
    // None of the category's findings has an amount: its waste and share are unknown, not zero.
    pdf.cell(32, kRowH, priced ? fmt_usd(waste) : kNotPriced, {.align = Align::Right});
    pdf.cell(32, kRowH, priced ? fmt_usd_whole(waste * 12) : kNotPriced, {.align = Align::Right});
    pdf.cell(24, kRowH, priced ? percent(pct) : kNoShare, {.align = Align::Right});
    pdf.ln();
    ++row_idx;
  }

  // The page check comes before y_total is read, so the bar and the texts on it land on the same
  // page.
  pdf.keep_together(kTotalRowH);
  pdf.set_font("Helvetica", "B", 8.5);
  pdf.set_fill_color(DARK);
  pdf.set_text_color(WHITE);
  const double y_total = pdf.get_y();
  pdf.rect(15, y_total, 171, kTotalRowH);
  pdf.set_xy(15, y_total);
  pdf.cell(65, kTotalRowH, "Total");
  pdf.cell(18, kTotalRowH, std::to_string(envelope.findings.size()));
  pdf.cell(32, kTotalRowH, fmt_usd(monthly), {.align = Align::Right});
  pdf.cell(32, kTotalRowH, fmt_usd_whole(envelope.total_annual_waste_usd), {.align = Align::Right});
  pdf.cell(24, kTotalRowH, "100.0%", {.align = Align::Right});
  pdf.ln(10);

  const auto& summaries = envelope.account_summaries;
  // A breakdown of a single account would only repeat the total. The spacing after the table has
  // already been added, so the next section starts correctly on this early exit as well.
  if (summaries.size() < 2) return;
  pdf.keep_together(6 + 5 + 1 + 6 + kRowH);  // the label, the line, the header row and the first row
  pdf.subsection_label("Account Breakdown");
  pdf.set_font("Helvetica", "", 9);
  pdf.set_text_color(TEXT_MED);
  std::string spans = "Scan spans ";
  spans += std::to_string(summaries.size());
  spans += " AWS accounts.";
  pdf.cell(0, 5, spans, {.move = Move::NextLine});
  pdf.ln(1);
  // These widths add up to 176 mm, the stripe width passed to begin_row() below.
  pdf.table_header_row({42, 48, 22, 36, 28},
                       {"Account ID", "Account Name", "Findings", "Est. Monthly Waste", "% Total"}, {2, 3, 4});

  std::vector<const core::AccountSummary*> sorted_accts;
  // Sorting pointers leaves the envelope's own order alone and copies no summaries. They stay
  // valid because the vector they point into is const here.
  for (const auto& s : summaries) sorted_accts.push_back(&s);
  std::stable_sort(sorted_accts.begin(), sorted_accts.end(), [](const auto* l, const auto* r) {
    return l->monthly_waste_usd > r->monthly_waste_usd;
  });
  std::size_t ri = 0;
  for (const auto* acct : sorted_accts) {
    const double acct_waste = acct->monthly_waste_usd;
    begin_row(pdf, kRowH, 176, ri);
    pdf.set_font("Helvetica", "", 8.5);
    pdf.set_text_color(DARK);
    pdf.cell(42, kRowH, exact_text(acct->account_id, "account id", "account " + acct->account_id));
    pdf.cell(48, kRowH, pdf_line(cut_with_mark(acct->account_name, 28)));
    pdf.cell(22, kRowH, std::to_string(acct->finding_count), {.align = Align::Right});
    const bool priced = !account_unpriced(*acct, envelope.findings);
    pdf.cell(36, kRowH, priced ? fmt_usd(acct_waste) : kNotPriced, {.align = Align::Right});
    // The share uses the scan's monthly total, the same base as in the category table, so the
    // percentages of both tables can be compared.
    pdf.cell(28, kRowH, priced ? percent(acct_waste / total_waste_ref * 100) : kNoShare, {.align = Align::Right});
    pdf.ln();
    ++ri;
  }
  pdf.ln(10);
}

// ---------------------------------------------------------------- 03 Priority Queue

constexpr std::size_t kQueueRows = 25;

// The risk line under a priority-queue row; wrapped like the explanation above it.
std::string risk_line(const core::Remediation& remediation) {
  std::string line = "Risk: ";
  line += remediation.risk_summary;
  return line;
}

void draw_priority_queue(ExecutivePdfReport& pdf, const Aggregates& a) {
  static constexpr std::string_view kIntro =
      "Findings ranked by actionability: waste impact, confidence, blast radius, and estimated remediation "
      "effort. Showing top 25.";
  // Each shown row with its explanation (P1 and P2 rows with a remediation) and the height it
  // keeps together: the row and its explanation and risk lines.
  struct Row {
    std::string p_label;
    std::string expl;
    double height = kRowH;
  };
  // With fewer than 25 findings every one of them is shown; with none, rows is empty and only the
  // title, introduction and header are drawn.
  const std::size_t shown = std::min(a.sorted_findings.size(), kQueueRows);
  std::vector<Row> rows(shown);
  // This first pass only measures. wrap_lines() depends on the current font, so explanations are
  // measured in italic 7.5 and risk lines in bold 7.5, exactly as they are drawn later.
  pdf.set_font("Helvetica", "I", 7.5);
  for (std::size_t i = 0; i < shown; ++i) {
    const core::Finding& f = *a.sorted_findings[i];
    Row& row = rows[i];
    // A missing or empty label counts as P4, so such a finding gets no detail lines and takes the
    // P4 colour.
    row.p_label = f.priority_label && !f.priority_label->empty() ? *f.priority_label : "P4";
    // Rows skipped here keep the default height of one standard row and an empty explanation.
    if ((row.p_label != "P1" && row.p_label != "P2") || !f.remediation) continue;
    row.expl = build_remediation_explanation(f, *f.remediation);
    double detail_h = 0.0;
    if (!row.expl.empty()) detail_h += 3.5 * static_cast<double>(pdf.wrap_lines(165, pdf_text(row.expl)).size());
    if (!f.remediation->risk_summary.empty()) {
      pdf.set_font("Helvetica", "B", 7.5);
      detail_h += 3.5 * static_cast<double>(pdf.wrap_lines(165, pdf_text(risk_line(*f.remediation))).size());
      // Goes back to italic because the next row's explanation is measured first.
      pdf.set_font("Helvetica", "I", 7.5);
    }
    // The extra 1 mm is the gap drawn after the details. A row with two explanation lines and one
    // risk line needs 5.5 + 7 + 3.5 + 1 = 17 mm.
    if (detail_h > 0) row.height += detail_h + 1;
  }

  // The first pass left another font set. The introduction is measured in the font, size and width
  // (0) that its multi_cell() uses below.
  pdf.set_font("Helvetica", "", 9);
  const auto intro_lines = static_cast<double>(pdf.wrap_lines(0, kIntro).size());
  // The title with the introduction, the header row and the first row.
  pdf.keep_together(13 + 4.5 * intro_lines + 2 + 6 + (rows.empty() ? 0.0 : rows[0].height));
  pdf.section_title("03", "Priority Queue");
  pdf.set_font("Helvetica", "", 9);
  pdf.set_text_color(TEXT_MED);
  pdf.multi_cell(0, 4.5, kIntro);
  pdf.ln(2);

  // The eight widths add up to 176 mm, the stripe width used for each row.
  static const std::vector<double> pq_cols = {11, 35, 22, 34, 18, 15, 26, 15};
  pdf.table_header_row(pq_cols, {"Pri", "Resource", "Rule", "Category", "Confidence", "Blast", "Waste / mo", "Effort"},
                       {6, 7});

  for (std::size_t i = 0; i < shown; ++i) {
    const core::Finding& f = *a.sorted_findings[i];
    const std::string& p_label = rows[i].p_label;
    const std::string& expl = rows[i].expl;
    // Only a missing amount is unpriced; an amount of zero is still printed as money.
    const std::string waste = f.estimated_monthly_waste_usd ? fmt_usd(*f.estimated_monthly_waste_usd) : kNotPriced;
    const long long effort = f.remediation ? f.remediation->estimated_effort_minutes : 0;
    std::string resource = f.resource_id;
    // The limit differs from cut_with_mark(): a full 20 code points are kept before the mark, so a
    // resource id of 21 is shown as 20 and three full stops.
    if (code_point_count(resource) > 20) {
      resource = first_code_points(resource, 20);
      resource += "...";
    }
    const std::string& cat = f.category.value();
    // A category not in the label table is shown by its raw value. The views made in the next
    // statement point into this local result or into the finding, and both outlive the cut, which
    // returns a string of its own.
    const auto known = find_entry(CATEGORY_LABELS, cat);
    const std::string cat_label = cut_with_mark(known ? std::string_view(*known) : std::string_view(cat), 22);
    const Rgb p_color = find_entry(PRIORITY_COLORS, p_label).value_or(MUTED);

    // The height measured earlier is passed in, so a row near the foot of a page moves to the next
    // one together with its explanation and risk line.
    begin_row(pdf, rows[i].height, 176, i);
    pdf.set_font("Helvetica", "B", 8);
    pdf.set_text_color(p_color);
    pdf.cell(pq_cols[0], kRowH, exact_text(p_label, "priority label", finding_name(f)));
    pdf.set_font("Helvetica", "", 8);
    pdf.set_text_color(DARK);
    pdf.cell(pq_cols[1], kRowH, pdf_line(resource));
    pdf.cell(pq_cols[2], kRowH, exact_text(f.rule_id, "rule id", finding_name(f)));
    pdf.cell(pq_cols[3], kRowH, pdf_line(cat_label));
    pdf.cell(pq_cols[4], kRowH, exact_text(f.confidence.value(), "confidence", finding_name(f)));
    pdf.cell(pq_cols[5], kRowH, exact_text(f.blast_radius.value(), "blast radius", finding_name(f)));
    pdf.set_font("Helvetica", "B", 8);
    pdf.set_text_color(DARK);
    pdf.cell(pq_cols[6], kRowH, waste, {.align = Align::Right});
    pdf.set_font("Helvetica", "", 8);
    std::string effort_text = std::to_string(effort);
    effort_text += "m";
    pdf.cell(pq_cols[7], kRowH, effort_text, {.align = Align::Right});
    pdf.ln();

    // This condition must stay the same as in the measuring pass, or details would be drawn for
    // which no height was kept.
    if ((p_label == "P1" || p_label == "P2") && f.remediation) {
      const core::Remediation& rem = *f.remediation;
      const std::string& risk = rem.risk_summary;
      if (!expl.empty() || !risk.empty()) {
        constexpr double sub_x = 26.0, sub_w = 165.0;
        if (!expl.empty()) {
          pdf.set_font("Helvetica", "I", 7.5);
          pdf.set_text_color(TEXT_MED);
          pdf.set_x(sub_x);
          pdf.multi_cell(sub_w, 3.5, pdf_text(expl));
        }
        if (!risk.empty()) {
          pdf.set_font("Helvetica", "B", 7.5);
          // Amber marks a remediation that can be undone, red one that cannot.
          pdf.set_text_color(rem.reversible ? Rgb{184, 119, 8} : Rgb{192, 57, 43});
          pdf.set_x(sub_x);
          pdf.multi_cell(sub_w, 3.5, pdf_text(risk_line(rem)));
        }
        pdf.ln(1);
      }
    }
  }

  if (a.sorted_findings.size() > kQueueRows) {
    pdf.set_font("Helvetica", "I", 8);
    pdf.set_text_color(TEXT_MED);
    std::string closing = "... and ";
    // With 40 findings this says that 15 more are not shown.
    closing += std::to_string(a.sorted_findings.size() - kQueueRows);
    closing += " additional findings not shown.";
    pdf.cell(0, 5, closing, {.move = Move::NextLine});
  }
  pdf.ln(10);
}

// ---------------------------------------------------------------- 04 Methodology

void draw_methodology(ExecutivePdfReport& pdf, const ExecutiveNarrative& narrative) {
  static constexpr std::string_view kLookback =
      "Metric-based rules (idle, overprovisioned, schedule-blind) use a 14-day CloudWatch lookback window. "
      "Orphaned resource rules use age thresholds of 14-90 days depending on resource type. Commitment rules use "
      "the Cost Explorer lookback period (typically 30 days).";
  const std::string& caveat = narrative.pricing_caveat;
  // The title and the label with the first note.
  pdf.keep_together(13 + 6 + 2 + pdf.note_height(caveat.empty() ? kLookback : std::string_view(caveat)));
  pdf.section_title("04", "Methodology");
  pdf.subsection_label("Scope and Pricing Assumptions");
  pdf.ln(2);
  if (!caveat.empty()) pdf.note_block("Pricing Basis", caveat);
  pdf.note_block("Lookback Period", kLookback);
  pdf.note_block("Confidence Methodology",
                 "Confidence scores (HIGH/MEDIUM/LOW) are computed from weighted signals including resource age, "
                 "utilization metrics, tagging status, and observation window duration. Each finding's evidence "
                 "section contains the specific signals used.");
  pdf.ln(4);

  const auto coverage = get_rule_coverage_data();
  if (!coverage.empty()) {
    pdf.set_font("Helvetica", "", 7.5);
    // Only the description column wraps, so its line count at 7.5 points and 113 mm sets the
    // height of the row. A one-line first row makes the block below 6 + 2 + 6 + 5 = 19 mm.
    const auto first_lines = pdf.wrap_lines(113, pdf_text(coverage.at(0).at("description").get<std::string>())).size();
    pdf.keep_together(6 + 2 + 6 + 5.0 * static_cast<double>(first_lines));  // with the header and first row
    pdf.subsection_label("Detection Coverage");
    pdf.ln(2);
    pdf.table_header_row({25.0, 42.0, 113.0}, {"Rule ID", "Category", "Detection"}, {});
    std::size_t idx = 0;
    for (const auto& row : coverage) {
      // Both shades are painted as cell fills, beginning with the light one, unlike begin_row(),
      // which draws a stripe behind odd rows and leaves even ones bare.
      pdf.set_fill_color(idx % 2 == 0 ? LIGHT : WHITE);
      // The header row leaves a bold font and white text behind, so both are reset, and the font
      // before the description is measured.
      pdf.set_font("Helvetica", "", 7.5);
      pdf.set_text_color(DARK);
      const std::string description = pdf_text(row.at("description").get<std::string>());
      pdf.keep_together(5.0 * static_cast<double>(pdf.wrap_lines(113, description).size()));
      const double x_left = pdf.get_x();
      pdf.cell(25, 5, row.at("rule_id").get<std::string>(), {.fill = true});
      pdf.cell(42, 5, row.at("category_label").get<std::string>(), {.fill = true});
      pdf.multi_cell(113, 5, description, true);
      // The next row's first cell starts at the current x, so x is put back if the wrapped cell
      // left it elsewhere.
      if (pdf.get_x() != x_left) pdf.set_x(x_left);
      ++idx;
    }
    pdf.ln(6);
  }

  static constexpr std::string_view kConfidence =
      "How certain the detection is. Based on signal strength, data quality, and corroborating evidence. HIGH "
      "means multiple strong signals agree; LOW means limited data or ambiguous indicators.";
  pdf.keep_together(6 + 2 + pdf.note_height(kConfidence));  // the label with the first definition
  pdf.subsection_label("Definitions");
  pdf.ln(2);
  pdf.note_block("Confidence (HIGH / MEDIUM / LOW)", kConfidence);
  pdf.note_block("Blast Radius (HIGH / MEDIUM / LOW)",
                 "Potential operational impact if the remediation is applied incorrectly. HIGH means the resource is "
                 "production-critical or has multi-service dependencies. LOW means isolated, safe to act on.");
  pdf.note_block("Priority (P1 - P4)",
                 "Composite score combining waste amount, confidence, and blast radius. P1 = high waste + high "
                 "confidence + low blast radius (act first). P4 = low waste or uncertain detection (review later).");
  pdf.note_block("Quick Win", QUICK_WIN_DEFINITION);
}

}  // namespace

// ---------------------------------------------------------------- the document

ExecutivePdfReport::ExecutivePdfReport() {
  // Body text stops 22 mm above the page's lower edge. The footer starts at 14 mm and is 5 mm
  // tall, so 8 mm stay free between them.
  set_auto_page_break(true, 22);
  set_margins(15, 15, 15);
}

void ExecutivePdfReport::header() {
  set_fill_color(DARK);
  // The two bars cover the top 9.5 mm, clear of the 15 mm top margin where body content begins.
  rect(0, 0, 210, 8);
  set_fill_color(GREEN);
  rect(0, 8, 210, 1.5);
}

void ExecutivePdfReport::footer() {
  set_y(-14);
  set_font("Helvetica", "", 7.5);
  set_text_color(TEXT_MED);
  std::string line = "Tarnveldo by Pellucor  |  ";
  line += kWebAddress;
  line += "  |  Page ";
  line += std::to_string(page_no());
  // "{nb}" is the placeholder for the total page count, enabled by alias_nb_pages() in draw(); the
  // total is not known until the last page exists.
  line += "/{nb}";
  cell(0, 5, line, {.align = Align::Center});
}

// Starts a new page only when the block would pass the break line; one that ends exactly on it
// stays. It may change the page, so call it before reading a position or drawing the block.
void ExecutivePdfReport::keep_together(double h) {
  if (get_y() + h > page_break_trigger()) add_page();
}

// Takes 13 mm: 7 for the text and 6 after the rule. Callers add that number to their own sums when
// the title must stay with its first content.
void ExecutivePdfReport::section_title(std::string_view number, std::string_view title) {
  keep_together(13);
  const double y = get_y();
  set_fill_color(DARK);
  rect(15, y, 2.5, 7);
  set_xy(19, y);
  set_font("Helvetica", "", 8);
  set_text_color(TEXT_MED);
  cell(12, 7, number);
  set_xy(30, y);
  set_font("Helvetica", "B", 12);
  set_text_color(DARK);
  cell(0, 7, pdf_text(title), {.move = Move::NextLine});
  set_draw_color(MID);
  set_line_width(0.3);
  line(15, get_y(), 195, get_y());
  ln(6);
}

// Takes 6 mm and does no page check itself, so a caller that wants the label kept with its content
// must reserve the room first.
void ExecutivePdfReport::subsection_label(std::string_view text) {
  set_font("Helvetica", "B", 9);
  set_text_color(DARK);
  cell(0, 6, pdf_text(text), {.move = Move::NextLine});
}

void ExecutivePdfReport::body_text(std::string_view text) {
  set_font("Helvetica", "", 9.5);
  set_text_color(DARK);
  multi_cell(0, 5, pdf_text(text));
  ln(2);
}

// Takes 6 mm and does no page check, so callers reserve its height together with the first row.
// Each header needs a width: at() throws when the list of widths is shorter. The bold font and
// white text stay set, so rows must choose their own.
void ExecutivePdfReport::table_header_row(const std::vector<double>& col_widths, const std::vector<std::string>& headers,
                                          const std::set<std::size_t>& right_cols) {
  set_font("Helvetica", "B", 8);
  set_fill_color(DARK);
  set_text_color(WHITE);
  set_draw_color(DARK);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    cell(col_widths.at(i), 6, headers[i], {.fill = true, .align = right_cols.count(i) ? Align::Right : Align::Left});
  }
  ln();
}

// Has to agree with note_block(): 5 mm for the label, 4.5 per line of text and 2 for the bar's
// overhang. Two lines give 16, raised to the 20 mm minimum of the bar; three give 20.5. It also
// changes the current font, so callers must set theirs afterwards.
double ExecutivePdfReport::note_height(std::string_view text) {
  set_font("Helvetica", "", 8.5);
  const auto lines = static_cast<double>(wrap_lines(171, pdf_text(text)).size());
  return std::max(20.0, 7.0 + 4.5 * lines);
}

void ExecutivePdfReport::note_block(std::string_view label, std::string_view text) {
  const std::string body = pdf_text(text);
  keep_together(note_height(text));

  // Position and page are read after the page check, because both may have changed there; the page
  // number later shows whether the text itself ran over.
  const double y_start = get_y();
  const int page_start = page_no();
  set_draw_color(MID);
  set_line_width(0.3);
  set_fill_color(MID);
  // This first bar gives the minimum length of 20 mm. The real end is known only after the text is
  // drawn, when a second bar in the same colour covers the rest.
  rect(15, y_start, 2, 20);
  set_xy(19, y_start);
  set_font("Helvetica", "B", 8);
  set_text_color(DARK);
  cell(0, 5, pdf_text(label), {.move = Move::NextLine});
  set_x(19);
  set_font("Helvetica", "", 8.5);
  set_text_color(TEXT_MED);
  multi_cell(171, 4.5, body);
  const double y_end = get_y();
  // A text longer than a page ran onto later pages: its bar there starts at the top margin.
  const double bar_top = page_no() == page_start ? y_start : top_margin();
  set_fill_color(MID);
  // For a four-line note on one page the bar is 5 + 18 + 2 = 25 mm long and simply overlaps the
  // first one.
  rect(15, bar_top, 2, y_end - bar_top + 2);
  ln(3);
}

namespace detail {

std::unique_ptr<ExecutivePdfReport> draw(const core::ScanEnvelope& envelope,
                                         const std::optional<ExecutiveNarrative>& narrative) {
  // The check comes first, so an envelope it rejects costs no narrative, aggregation or drawing.
  core::check_writable(envelope);
  // A narrative given by the caller is used as it is, even if its texts are blank; only a missing
  // one is generated from the scan.
  const ExecutiveNarrative story = narrative ? *narrative : generate_narrative(envelope);
  const Aggregates a = aggregate(envelope);
  auto pdf = std::make_unique<ExecutivePdfReport>();
  pdf->alias_nb_pages();
  // The first page must exist before the sections run, since they draw at once and read the cursor
  // position.
  pdf->add_page();
  draw_title_band(*pdf, envelope);
  draw_summary(*pdf, envelope, a, story);
  draw_breakdown(*pdf, envelope, a);
  draw_priority_queue(*pdf, a);
  draw_methodology(*pdf, story);
  return pdf;
}

}  // namespace detail

// The result is the finished document from output(), held in a string as raw bytes rather than
// text. A ValueError from exact_text() passes through to the caller, so no partial report is
// returned.
std::string generate_executive_pdf(const core::ScanEnvelope& envelope, const std::optional<ExecutiveNarrative>& narrative) {
  return detail::draw(envelope, narrative)->output();
}

}  // namespace tarnveldo::output::boardpdf
