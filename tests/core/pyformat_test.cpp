#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "tarnveldo/core/pyformat.hpp"

namespace pyformat_test {

using tarnveldo::core::pyformat::fixed;
using tarnveldo::core::pyformat::title;

// Expected texts are what Python writes for f"{x:,.0f}", f"{x:,.2f}" and f"{x:.1f}".
TEST(PyFormat, FixedMatchesPythonFormatSpecs) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* grouped0;
    const char* grouped2;
    const char* plain1;
  };
  const std::vector<Case> cases = {
      {2.5, "2", "2.50", "2.5"},                    // tie to even, unlike std::round
      {3.5, "4", "3.50", "3.5"},
      {0.5, "0", "0.50", "0.5"},
      {-0.5, "-0", "-0.50", "-0.5"},                // the sign survives rounding to zero
      {-0.4, "-0", "-0.40", "-0.4"},
      {0.125, "0", "0.12", "0.1"},                  // exact tie at the cent goes to even
      {2.675, "3", "2.67", "2.7"},                  // stored just below 2.675
      {999.995, "1,000", "1,000.00", "1000.0"},     // the carry reaches a new group
      {1234.5, "1,234", "1,234.50", "1234.5"},
      {1234567.891, "1,234,568", "1,234,567.89", "1234567.9"},
      {-5.0, "-5", "-5.00", "-5.0"},
      {-1234567.5, "-1,234,568", "-1,234,567.50", "-1234567.5"},
      {1e20, "100,000,000,000,000,000,000", "100,000,000,000,000,000,000.00", "100000000000000000000.0"},
      {1e16 + 2, "10,000,000,000,000,002", "10,000,000,000,000,002.00", "10000000000000002.0"},
      {inf, "inf", "inf", "inf"},
      {-inf, "-inf", "-inf", "-inf"},
      {std::nan(""), "nan", "nan", "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.x, 0, true), c.grouped0) << c.x;
    EXPECT_EQ(fixed(c.x, 2, true), c.grouped2) << c.x;
    EXPECT_EQ(fixed(c.x, 1), c.plain1) << c.x;
  }
  // One decimal, ties on the exact stored value.
  EXPECT_EQ(fixed(0.05, 1), "0.1");
  EXPECT_EQ(fixed(0.25, 1), "0.2");
  EXPECT_EQ(fixed(12.25, 1), "12.2");
  EXPECT_EQ(fixed(12.35, 1), "12.3");
  EXPECT_EQ(fixed(12.5, 0), "12");
}

TEST(PyFormat, TitleMatchesPythonStrTitle) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"some new kind", "Some New Kind"},
      {"hello wORLD", "Hello World"},
      {"they're", "They'Re"},
      {"a1b2c", "A1B2C"},
      {"ABC-def", "Abc-Def"},
      {"", ""},
      {"  x  ", "  X  "},
      {"\xc3\xbc" "ber kind", "\xc3\x9c" "ber Kind"},         // über kind -> Über Kind
      {"\xc3\x9f" "a", "Ssa"},                                 // ßa -> Ssa
      {"\xc7\x86" "X", "\xc7\x85" "x"},                        // ǆX -> ǅx
      {"\xe4\xb8\xad" "a", "\xe4\xb8\xad" "A"},                // 中a -> 中A (uncased)
      {"x\xcc\x81y", "X\xcc\x81Y"},                            // combining mark is uncased
      {"\xce\xb1\xce\x92", "\xce\x91\xce\xb2"},                // αΒ -> Αβ
      {"a\xffz", "A\xffZ"},                                    // invalid byte kept, uncased
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(title(in), out) << in;
}

TEST(PyFormat, UpperAndLowerMatchPython) {
  using tarnveldo::core::pyformat::lower;
  using tarnveldo::core::pyformat::upper;
  EXPECT_EQ(upper("aws"), "AWS");
  EXPECT_EQ(upper("Stra\xc3\x9f" "e-1"), "STRASSE-1");                   // Straße-1
  EXPECT_EQ(upper("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");             // été -> ÉTÉ
  EXPECT_EQ(lower("Idle Resources"), "idle resources");
  EXPECT_EQ(lower("Some_New_KIND"), "some_new_kind");
  EXPECT_EQ(lower("\xc3\x9c" "BER"), "\xc3\xbc" "ber");                   // ÜBER -> über
  EXPECT_EQ(lower("A\xffZ"), "a\xffz");
}

}  // namespace pyformat_test
