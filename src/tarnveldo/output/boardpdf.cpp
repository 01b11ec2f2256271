#include "tarnveldo/output/boardpdf.hpp"

#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/pyformat.hpp"

namespace tarnveldo::output::boardpdf {

namespace detail {

std::string fmt_usd(double amount, bool exact) {
  std::string out = exact ? "$" : "~$";
  out += core::pyformat::fixed(amount, 2, true);
  return out;
}

std::string sanitize_for_pdf(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kReplacements = {{
      {"\u2014", "--"},
      {"\u2013", "-"},
      {"\u2018", "'"},
      {"\u2019", "'"},
      {"\u201C", "\""},
      {"\u201D", "\""},
      {"\u2026", "..."},
      {"\u2022", "*"},
      {"\u00A0", " "},
  }};
  std::string out(text);
  for (const auto& [from, to] : kReplacements) {
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    for (std::size_t hit = out.find(from); hit != std::string::npos; hit = out.find(from, pos)) {
      next.append(out, pos, hit - pos);
      next += to;
      pos = hit + from.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace detail

std::string fold_latin1(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const auto cp = core::json_text::try_decode_utf8(text, i);
    if (!cp) {
      out += '?';
      ++i;
      continue;
    }
    const char32_t c = *cp;
    switch (c) {
      case U'\u2265': out += ">="; continue;
      case U'\u2264': out += "<="; continue;
      case U'\u2192': out += "->"; continue;
      case U'\u2190': out += "<-"; continue;
      case U'\u2248': out += "~"; continue;
      case U'\u2212':
      case U'\u2010':
      case U'\u2011': out += "-"; continue;
      case U'\u20AC': out += "EUR"; continue;
      case U'\u2122': out += "(TM)"; continue;
      default: break;
    }
    const bool control = (c < 0x20 && !(keep_line_feeds && c == '\n')) || (c >= 0x7F && c <= 0x9F);
    if (c > 0xFF || control) {
      out += '?';
    } else {
      out.append(text, at, i - at);
    }
  }
  return out;
}

std::string pdf_text(std::string_view text) { return fold_latin1(detail::sanitize_for_pdf(text)); }

std::string pdf_line(std::string_view text) { return fold_latin1(detail::sanitize_for_pdf(text), false); }

}  // namespace tarnveldo::output::boardpdf
