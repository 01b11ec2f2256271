#include "tarnveldo/core/numeric.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarnveldo::core {

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits < 0) {
    double scale = std::pow(10.0, -ndigits);
    return std::nearbyint(x / scale) * scale;
  }
  if (ndigits > 340) return x;
  // glibc prints the exact binary value and breaks exact ties to even, which is precisely the
  // correctly rounded decimal result; reading it back gives the nearest double.
  std::vector<char> buf(static_cast<size_t>(ndigits) + 330);
  std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, x);
  double r = std::strtod(buf.data(), nullptr);
  if (r == 0.0) return std::copysign(0.0, x);
  return r;
}

double round_half_even(double x) { return std::nearbyint(x); }

double neumaier_sum(std::span<const double> values) {
  double s = 0.0;
  double c = 0.0;
  for (double x : values) {
    double t = s + x;
    if (std::fabs(s) >= std::fabs(x)) {
      c += (s - t) + x;
    } else {
      c += (x - t) + s;
    }
    s = t;
  }
  if (c != 0.0 && std::isfinite(c)) s += c;
  return s;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Digits with single underscores strictly between digits; appends the digits to `out`.
bool take_digits(std::string_view s, size_t& i, std::string& out) {
  size_t start = i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i > start && is_digit(s[i - 1]) && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i > start;
}
}  // namespace

std::optional<double> parse_float(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  std::string_view s = text.substr(b, e - b);
  if (s.empty()) return std::nullopt;
  std::string clean;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    clean += s[0];
    ++i;
  }
  std::string_view rest = s.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(rest, "nan")) return negative ? -std::nan("") : std::nan("");
  bool int_digits = take_digits(s, i, clean);
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    ++i;
    frac_digits = take_digits(s, i, clean);
  }
  if (!int_digits && !frac_digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (!take_digits(s, i, clean)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  errno = 0;
  double v = std::strtod(clean.c_str(), nullptr);
  return v;  // overflow gives +-inf, as Python does for large exponents
}

std::optional<double> parse_finite_float(std::string_view text) {
  auto v = parse_float(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace tarnveldo::core
