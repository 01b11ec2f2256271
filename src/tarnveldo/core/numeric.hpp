#pragma once
// Numeric helpers with the exact semantics the reports and hashes rely on.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnveldo::core {

// Rounds the exact stored double to `ndigits` decimal places, ties to even, and returns the
// nearest double (2.675 -> 2.67, 0.125 -> 0.12). Non-finite values come back unchanged.
double round_half_even(double x, int ndigits);

// Rounds to a whole number, ties to even (2.5 -> 2, 3.5 -> 4).
double round_half_even(double x);

// Compensated (Neumaier) sum in list order; the compensation is added only when it is finite
// and non-zero, so an infinite or overflowed sum never turns into NaN.
double neumaier_sum(std::span<const double> values);
inline double neumaier_sum(const std::vector<double>& values) {
  return neumaier_sum(std::span<const double>(values.data(), values.size()));
}

// Strict text-to-double conversion: surrounding white space, an optional sign, digits with
// single '_' between digits, a decimal point, an exponent, or inf/infinity/nan in any case.
// Hexadecimal and anything else is refused (nullopt).
std::optional<double> parse_float(std::string_view text);

// As parse_float, but non-finite results are refused too.
std::optional<double> parse_finite_float(std::string_view text);

}  // namespace tarnveldo::core
