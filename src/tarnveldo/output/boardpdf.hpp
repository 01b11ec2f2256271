#pragma once
// The executive report's ground: the report palette, the category and priority tables, the
// two-decimal money text, and the text sanitiser with the Latin-1 fold that make data texts
// safe for the PDF fonts. The one-page summary shares the sanitiser and the fold.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnveldo/output/pdf/document.hpp"

namespace tarnveldo::output::boardpdf {

namespace detail {

using pdf::Rgb;

inline constexpr Rgb DARK{44, 44, 44};
inline constexpr Rgb LIGHT{244, 244, 244};
inline constexpr Rgb MID{193, 193, 193};
inline constexpr Rgb WHITE{255, 255, 255};
inline constexpr Rgb GREEN{172, 232, 73};
inline constexpr Rgb DANGER{231, 76, 60};
inline constexpr Rgb WARNING{243, 156, 18};
inline constexpr Rgb INFO{52, 152, 219};
inline constexpr Rgb MUTED{149, 165, 166};
inline constexpr Rgb GREEN_DARK{39, 174, 96};
inline constexpr Rgb TEXT_MED{100, 100, 100};

// Category value text -> colour, in the order orphaned, idle, overprovisioned,
// commitment_mismatch, schedule_blindness, modernization.
inline constexpr std::array<std::pair<std::string_view, Rgb>, 6> CATEGORY_COLORS = {{
    {"orphaned", DANGER},
    {"idle", WARNING},
    {"overprovisioned", INFO},
    {"commitment_mismatch", Rgb{142, 68, 173}},
    {"schedule_blindness", Rgb{26, 188, 156}},
    {"modernization", GREEN_DARK},
}};

// Priority label -> colour.
inline constexpr std::array<std::pair<std::string_view, Rgb>, 4> PRIORITY_COLORS = {{
    {"P1", DANGER},
    {"P2", WARNING},
    {"P3", INFO},
    {"P4", MUTED},
}};

// Category value text -> display label, same order as CATEGORY_COLORS.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> CATEGORY_LABELS = {{
    {"orphaned", "Orphaned Resources"},
    {"idle", "Idle Resources"},
    {"overprovisioned", "Overprovisioned Resources"},
    {"commitment_mismatch", "Commitment Mismatches"},
    {"schedule_blindness", "Schedule-Blind Resources"},
    {"modernization", "Modernization Opportunities"},
}};

// The entry of `key` in one of the tables above; nothing for a key outside it.
template <class Table>
auto find_entry(const Table& table, std::string_view key) -> std::optional<typename Table::value_type::second_type> {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// "$" and the amount with thousands separators and two decimals, rounded from the stored
// double with ties to even, "~" in front unless `exact`: 1234.5 -> "~$1,234.50", -12.5 ->
// "~$-12.50".
std::string fmt_usd(double amount, bool exact = false);

// Replaces, in this order, the em dash with "--", the en dash with "-", curly single and
// double quotation marks with straight ones, the ellipsis with "...", the bullet with "*" and
// the no-break space with a blank. Nothing else is touched.
std::string sanitize_for_pdf(std::string_view text);

}  // namespace detail

// Folds UTF-8 text to what the PDF fonts draw: "≥" ">=", "≤" "<=", "→" "->", "←" "<-", "≈" "~",
// the minus sign and the two hyphens U+2010/U+2011 "-", "€" "EUR", "™" "(TM)"; any other
// character above U+00FF, a C1 control (U+0080 to U+009F), another control character (a line
// feed excepted unless `keep_line_feeds` is false) and each byte of invalid UTF-8 become "?".
// Latin-1 text is returned unchanged.
std::string fold_latin1(std::string_view text, bool keep_line_feeds = true);

// A data text made safe to draw: detail::sanitize_for_pdf, then fold_latin1. Every text of a
// PDF report that carries scan data passes through this (pdf_line for a one-line cell);
// fixed texts are drawn as they are.
std::string pdf_text(std::string_view text);

// The same for a text drawn on one line: a line feed becomes "?" as well.
std::string pdf_line(std::string_view text);

}  // namespace tarnveldo::output::boardpdf
