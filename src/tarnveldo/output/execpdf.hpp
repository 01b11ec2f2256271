#pragma once
// The executive PDF report: a branded multi-page A4 document with a title band and four
// numbered sections (Executive Summary, Waste Breakdown, Priority Queue, Methodology), drawn
// from one scan envelope in one pass.
//
// Data texts are drawn through boardpdf::pdf_text (the sanitiser, then the Latin-1 fold; a
// one-line cell folds line feeds as well); rule ids, account ids, priority, confidence and
// blast-radius texts, numbers and headings are drawn as they are, so one of them holding a
// character the PDF fonts cannot draw fails the report with a ValueError naming the field, the
// finding (or account) and the character. A label cut to fit its column ends in "...".
//
// Blocks are kept together: a section title, a note block or a table row (a priority-queue row
// with its explanation and risk lines) that would cross the page-break line starts on a new
// page instead, so no bar, dark ground or stripe is left behind on the page before; a heading
// moves on with the first line, row or note that follows it, so no page ends in a lone heading.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/output/narrative.hpp"
#include "tarnveldo/output/pdf/document.hpp"

namespace tarnveldo::output::boardpdf {

// The executive report of `envelope` as PDF bytes. `narrative` is printed unchanged when given;
// otherwise the template narrative of the envelope (generate_narrative) is.
std::string generate_executive_pdf(const core::ScanEnvelope& envelope,
                                   const std::optional<ExecutiveNarrative>& narrative = std::nullopt);

// The document of the executive report: A4 portrait, margins 15 mm, automatic page break
// 22 mm above the bottom edge (body content ends at y 275). Every page has a dark band with a
// green rule at the top and the centred line "Tarnveldo by Pellucor  |  <web address>  |
// Page n/N" at y 283. The block operations draw in the report's house style.
class ExecutivePdfReport : public pdf::Document {
 public:
  // The content width in mm.
  static constexpr double CW = 180.0;

  ExecutivePdfReport();

  // A dark bar at the left margin, `number` (as given) in grey at x 19 and `title` in bold at
  // x 30 on a 7 mm line, a grey rule under it; the cursor ends 13 mm below the start. Starts a
  // new page first when the 13 mm would cross the page-break line.
  void section_title(std::string_view number, std::string_view title);
  // One bold 9 pt line, 6 mm high.
  void subsection_label(std::string_view text);
  // One paragraph wrapped to the right margin in 5 mm lines, then a 2 mm gap.
  void body_text(std::string_view text);
  // One dark row of 6 mm headings (drawn as given), right-aligned where the column's position
  // is in `right_cols`; the cursor ends at the left margin below it.
  void table_header_row(const std::vector<double>& col_widths, const std::vector<std::string>& headers,
                        const std::set<std::size_t>& right_cols = {});
  // A bold label and a wrapped text beside a grey bar of at least 20 mm, then a 3 mm gap.
  // Starts a new page first when max(20, 7 + 4.5 per line of the text) mm would cross the
  // page-break line.
  void note_block(std::string_view label, std::string_view text);

  // The height note_block keeps together for `text`: max(20, 7 + 4.5 per wrapped line) mm.
  // Leaves the note text's font set.
  double note_height(std::string_view text);

  // Starts a new page when a block `h` mm high drawn at the cursor would end below the
  // page-break line.
  void keep_together(double h);

 protected:
  void header() override;
  void footer() override;
};

namespace detail {

// The fixed texts of the report that the tests read back.
inline constexpr std::string_view QUICK_WIN_DEFINITION =
    "Cost findings of at least $5/month with HIGH confidence, LOW blast radius and at most 30 minutes of "
    "estimated remediation effort, outside the advisory-only rules. These are safe, high-value actions that "
    "can be taken immediately with minimal operational risk.";
inline constexpr std::string_view NO_ANALYSIS_NOTE =
    "Enhanced narrative analysis is not available for this report. Review the Waste Breakdown and Priority "
    "Queue sections below for deterministic scan output.";

// The whole report on a new document, not yet closed (output() gives the bytes).
std::unique_ptr<ExecutivePdfReport> draw(const core::ScanEnvelope& envelope,
                                         const std::optional<ExecutiveNarrative>& narrative);

}  // namespace detail

}  // namespace tarnveldo::output::boardpdf
