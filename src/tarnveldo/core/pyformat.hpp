#pragma once
// Text formatting with the exact results of Python's format specifications and string methods,
// for report texts that must read the same as the documented examples.

#include <string>
#include <string_view>

namespace tarnveldo::core::pyformat {

// Fixed-point text of `x` with `decimals` digits after the point, as f"{x:.2f}" writes it, and
// with a comma between every three integer digits when `thousands` is set, as f"{x:,.2f}".
// The exact stored double is rounded, an exact tie going to the even digit (2.5 -> "2",
// 0.125 -> "0.12", 2.675 -> "2.67"); a negative value that rounds to zero keeps its sign
// ("-0"); infinities and NaN read "inf", "-inf" and "nan".
std::string fixed(double x, int decimals, bool thousands = false);

// Python's str.title(): every character that follows a cased character is lower-cased, every
// other one is title-cased, so each run of letters starts with a capital ("some new kind" ->
// "Some New Kind", "they're" -> "They'Re", "a1b" -> "A1B"). Works on UTF-8 text with the
// simple case mappings of the C.UTF-8 locale (plus the titlecase digraphs and sharp s);
// invalid UTF-8 bytes are kept as they are and count as uncased.
std::string title(std::string_view text);

// Python's str.upper() and str.lower() with the same simple case mappings (sharp s upper-cases
// to "SS"); invalid UTF-8 bytes are kept as they are.
std::string upper(std::string_view text);
std::string lower(std::string_view text);

}  // namespace tarnveldo::core::pyformat
