#include "tarnveldo/output/onepager.hpp"

#include <algorithm>
#include <vector>

#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/pyformat.hpp"
#include "tarnveldo/output/aggregates.hpp"
#include "tarnveldo/output/boardpdf.hpp"
#include "tarnveldo/version.hpp"

namespace tarnveldo::output::onepager {

namespace detail {

namespace {

using boardpdf::pdf_line;
using boardpdf::pdf_text;
using pdf::Move;

template <class Table>
auto find_entry(const Table& table, std::string_view key) {
  return boardpdf::detail::find_entry(table, key);
}


std::string plural(long long n, std::string_view one, std::string_view many) {
  std::string out = std::to_string(n);
  out += n >= 2 ? many : one;
  return out;
}

// The first `n` code points of UTF-8 `text`.
std::string first_code_points(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) core::json_text::decode_utf8(text, i);
  return std::string(text.substr(0, i));
}

// What the page shows, computed before anything is drawn.
struct Aggregates {
  std::vector<CategoryTotal> categories;  // in order of first appearance
  long long quick_wins = 0;
  double quick_win_waste = 0.0;
  std::vector<std::string> accounts;
};

Aggregates aggregate(const core::ScanEnvelope& envelope) {
  Aggregates a;
  a.categories = category_totals(envelope.findings);
  // The low-risk step's amount covers the very findings its number counts.
  for (const auto& f : envelope.findings) {
    if (!core::is_quick_win(f)) continue;
    ++a.quick_wins;
    a.quick_win_waste = a.quick_win_waste + core::finding_waste(f);
  }
  a.accounts = report_accounts(envelope);
  return a;
}

void draw_title_band(ExecSummaryPdf& pdf, const core::ScanEnvelope& envelope, const Aggregates& a) {
  pdf.set_fill_color(DARK);
  pdf.rect(0, 0, 210, 28);
  pdf.set_fill_color(GREEN);
  pdf.rect(0, 28, 210, 1.5);

  pdf.set_xy(15, 6);
  pdf.set_font("Helvetica", "B", 16);
  pdf.set_text_color(WHITE);
  pdf.cell(0, 8, "Cloud Waste Executive Summary", {.move = Move::NextLine});

  std::string meta = "Client: ";
  meta += envelope.tenant_id;
  if (!a.accounts.empty()) {
    meta += "  |  ";
    meta += plural(static_cast<long long>(a.accounts.size()), " account", " accounts");
  }
  meta += "  |  ";
  meta += plural(static_cast<long long>(envelope.regions.size()), " region", " regions");
  meta += "  |  Date: ";
  meta += first_code_points(envelope.scanned_at, 10);
  pdf.set_x(15);
  pdf.set_font("Helvetica", "", 8);
  pdf.set_text_color(200, 200, 200);
  pdf.cell(0, 5, pdf_line(meta), {.move = Move::NextLine});

  if (!envelope.failed_rules.empty()) {
    pdf.set_xy(15, 19);
    pdf.set_font("Helvetica", "B", 8);
    pdf.set_text_color(PARTIAL);
    pdf.cell(0, 5, partial_scan_notice(envelope.failed_rules.size()));
  }
}

void draw_headline(ExecSummaryPdf& pdf, const core::ScanEnvelope& envelope) {
  pdf.set_y(35);
  pdf.set_font("Helvetica", "B", 28);
  pdf.set_text_color(DARK);
  pdf.set_x(15);
  std::string headline = fmt_usd(envelope.total_annual_waste_usd);
  headline += " / year";
  pdf.cell(0, 14, pdf_line(headline), {.move = Move::NextLine});

  pdf.set_x(15);
  pdf.set_font("Helvetica", "", 11);
  pdf.set_text_color(TEXT_MED);
  std::string sub = "Estimated annual cloud waste  (";
  sub += fmt_usd_precise(envelope.total_monthly_waste_usd);
  sub += " / month)";
  pdf.cell(0, 6, pdf_line(sub), {.move = Move::NextLine});
  pdf.ln(4);
}

void draw_kpi_boxes(ExecSummaryPdf& pdf, const core::ScanEnvelope& envelope, const Aggregates& a) {
  const double kpi_y = pdf.get_y();
  const double box_w = 85.0;
  const double box_h = 16.0;
  const std::pair<std::string, const char*> boxes[] = {
      {std::to_string(envelope.findings.size()), "cost optimization opportunities identified"},
      {std::to_string(a.quick_wins), "can be acted on immediately with low risk"},
  };
  double x = 15;
  pdf.set_fill_color(LIGHT);
  for (const auto& [number, caption] : boxes) {
    pdf.set_xy(x, kpi_y);
    pdf.rect(x, kpi_y, box_w, box_h);
    pdf.set_xy(x + 2, kpi_y + 2);
    pdf.set_font("Helvetica", "B", 14);
    pdf.set_text_color(DARK);
    pdf.cell(30, 6, number);
    pdf.set_font("Helvetica", "", 9);
    pdf.set_text_color(TEXT_MED);
    // The caption ends at its box's right edge: condensed to fit there, it never runs under
    // the next box.
    pdf.cell(x + box_w - pdf.get_x(), 6, caption);
    x += box_w + 5;
  }
  pdf.set_y(kpi_y + box_h + 6);
}

std::vector<CategoryTotal> draw_categories(ExecSummaryPdf& pdf, const Aggregates& a) {
  pdf.set_font("Helvetica", "B", 11);
  pdf.set_text_color(DARK);
  pdf.set_x(15);
  pdf.cell(0, 7, "Waste by Category", {.move = Move::NextLine});
  pdf.ln(1);

  std::vector<CategoryTotal> sorted_cats = a.categories;
  std::stable_sort(sorted_cats.begin(), sorted_cats.end(),
                   [](const auto& l, const auto& r) { return l.waste > r.waste; });
  if (sorted_cats.size() > 5) sorted_cats.resize(5);
  double max_waste = sorted_cats.empty() ? 1.0 : sorted_cats.front().waste;
  if (max_waste == 0.0) max_waste = 1.0;

  for (const auto& [cat, count, waste, priced] : sorted_cats) {
    const std::string label = exec_label(cat);
    const auto desc = find_entry(EXEC_DESCRIPTIONS, cat).value_or("");
    const Rgb color = find_entry(CATEGORY_COLORS, cat).value_or(TEXT_MED);
    pdf.set_x(15);
    pdf.set_font("Helvetica", "B", 9);
    pdf.set_text_color(DARK);
    std::string label_line = label;
    label_line += " (";
    label_line += std::to_string(count);
    label_line += ")";
    pdf.cell(70, 5, pdf_line(label_line));
    pdf.set_font("Helvetica", "", 9);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(0, 5, priced ? pdf_line(fmt_usd_precise(waste) + "/mo") : "not priced", {.move = Move::NextLine});

    const double bar_h = 3.5;
    const double bar_w = waste / max_waste * 120;
    pdf.set_fill_color(color);
    pdf.rect(15.0, pdf.get_y(), std::max(bar_w, 2.0), bar_h);
    pdf.set_y(pdf.get_y() + bar_h + 0.5);
    if (!desc.empty()) {
      pdf.set_x(15);
      pdf.set_font("Helvetica", "", 7.5);
      pdf.set_text_color(TEXT_MED);
      pdf.multi_cell(170, 3.5, pdf_text(desc));
    }
    pdf.ln(2);
  }
  pdf.ln(2);
  return sorted_cats;
}

constexpr const char* kClosing = "Detailed technical remediation plans are available in the full assessment report.";

void draw_next_steps(ExecSummaryPdf& pdf, const Aggregates& a, const std::vector<CategoryTotal>& sorted_cats) {
  pdf.set_font("Helvetica", "B", 11);
  pdf.set_text_color(DARK);
  pdf.set_x(15);
  pdf.cell(0, 7, "Recommended Next Steps", {.move = Move::NextLine});
  pdf.ln(1);

  std::vector<std::string> steps;
  if (a.quick_wins > 0) {
    std::string step = "Address ";
    step += plural(a.quick_wins, " low-risk opportunity", " low-risk opportunities");
    step += " to recover an estimated ";
    step += fmt_usd_precise(a.quick_win_waste);
    step += "/month with minimal operational risk.";
    steps.push_back(std::move(step));
  }
  if (!sorted_cats.empty()) {
    const auto& [top_cat, top_count, top_waste, top_priced] = sorted_cats.front();
    std::string step = "Review ";
    step += std::to_string(top_count);
    step += " ";
    step += core::pyformat::lower(exec_label(top_cat));
    step += top_count >= 2 ? " findings" : " finding";
    step += " representing ";
    if (top_priced) {
      step += fmt_usd_precise(top_waste);
      step += "/month in potential savings.";
    } else {
      step += "potential savings that are not priced.";
    }
    steps.push_back(std::move(step));
  }
  double commitment_waste = 0.0;
  for (const auto& c : a.categories) {
    if (c.category == "commitment_mismatch") commitment_waste = c.waste;
  }
  if (commitment_waste > 0) {
    std::string step = "Evaluate savings plan and reserved instance coverage to reduce on-demand spend by an estimated ";
    step += fmt_usd_precise(commitment_waste);
    step += "/month.";
    steps.push_back(std::move(step));
  } else {
    steps.emplace_back(kClosing);
  }

  for (std::size_t i = 0; i < steps.size() && i < 3; ++i) {
    pdf.set_x(15);
    pdf.set_font("Helvetica", "", 9);
    pdf.set_text_color(DARK);
    std::string line = "  ";
    line += std::to_string(i + 1);
    line += ".  ";
    line += steps[i];
    pdf.multi_cell(170, 5, pdf_text(line));
    pdf.ln(1);
  }

  pdf.ln(2);
  pdf.set_x(15);
  pdf.set_font("Helvetica", "I", 8);
  pdf.set_text_color(TEXT_MED);
  pdf.cell(0, 4, pdf_text(kClosing));
}

}  // namespace

std::string fmt_usd(double amount, bool exact) {
  std::string out = exact ? "$" : "~$";
  out += core::pyformat::fixed(amount, 0, true);
  return out;
}

std::string fmt_usd_precise(double amount, bool exact) {
  std::string out = exact ? "$" : "~$";
  out += core::pyformat::fixed(amount, 2, true);
  return out;
}

std::string exec_label(std::string_view category) {
  if (auto known = find_entry(EXEC_LABELS, category)) return std::string(*known);
  std::string spaced(category);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  return core::pyformat::title(spaced);
}

ExecSummaryPdf::ExecSummaryPdf() {
  set_auto_page_break(false);
  set_margins(15, 10, 15);
}

void ExecSummaryPdf::footer() {
  set_y(-12);
  set_font("Helvetica", "", 7);
  set_text_color(TEXT_MED.r, TEXT_MED.g, TEXT_MED.b);
  std::string line = "Pellucor  |  ";
  line += kWebAddress;
  line += "  |  Estimates based on on-demand pricing; actual savings depend on existing commitment discounts.";
  cell(0, 4, pdf_text(line), {.align = pdf::Align::Center});
}

std::unique_ptr<ExecSummaryPdf> draw(const core::ScanEnvelope& envelope) {
  core::check_writable(envelope);
  const Aggregates a = aggregate(envelope);
  auto pdf = std::make_unique<ExecSummaryPdf>();
  pdf->add_page();
  draw_title_band(*pdf, envelope, a);
  draw_headline(*pdf, envelope);
  draw_kpi_boxes(*pdf, envelope, a);
  const std::vector<CategoryTotal> sorted_cats = draw_categories(*pdf, a);
  draw_next_steps(*pdf, a, sorted_cats);
  return pdf;
}

}  // namespace detail

std::string generate_onepager(const core::ScanEnvelope& envelope) { return detail::draw(envelope)->output(); }

}  // namespace tarnveldo::output::onepager
