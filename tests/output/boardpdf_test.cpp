// The report palette's money text, the enumeration readers, the sanitiser and the Latin-1 fold.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sample_findings.hpp"
#include "tarnveldo/output/boardpdf.hpp"
#include "tarnveldo/output/pdf/document.hpp"

namespace boardpdf_test {

namespace {

namespace bp = tarnveldo::output::boardpdf;
namespace core = tarnveldo::core;
using tarnveldo::testing::sample_fields;

}  // namespace

TEST(BoardPdf, MoneyText) {
  struct Case {
    double amount;
    bool exact;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, false, "~$0.00"},           {1234567, false, "~$1,234,567.00"}, {-12.5, false, "~$-12.50"},
      {999.995, false, "~$1,000.00"}, {1234.5, true, "$1,234.50"},        {1234.5, false, "~$1,234.50"},
      {5, false, "~$5.00"},           {0.125, false, "~$0.12"},           {0.375, false, "~$0.38"},
  };
  for (const auto& c : cases) EXPECT_EQ(bp::detail::fmt_usd(c.amount, c.exact), c.text) << c.amount;
}

TEST(BoardPdf, EnumerationReadersAndTables) {
  auto member = sample_fields("vol-1", "AWS-EBS-001", core::Category::ORPHANED, 1.0);
  auto text = sample_fields("i-1", "AWS-EC2-001", core::Category::IDLE, 1.0);
  text.category = core::StrEnum<core::Category>(std::string("idle"));
  EXPECT_EQ(core::Finding::create(member).category.value(), "orphaned");
  EXPECT_EQ(core::Finding::create(text).category.value(), "idle");
  EXPECT_EQ(core::Finding::create(member).confidence.value(), "HIGH");
  EXPECT_EQ(core::Finding::create(member).blast_radius.value(), "LOW");

  EXPECT_EQ(bp::detail::find_entry(bp::detail::CATEGORY_COLORS, "idle"), bp::detail::WARNING);
  EXPECT_EQ(bp::detail::find_entry(bp::detail::CATEGORY_COLORS, "modernization"), bp::detail::GREEN_DARK);
  EXPECT_EQ(bp::detail::find_entry(bp::detail::PRIORITY_COLORS, "P4"), bp::detail::MUTED);
  EXPECT_EQ(bp::detail::find_entry(bp::detail::CATEGORY_LABELS, "schedule_blindness"), "Schedule-Blind Resources");
  EXPECT_FALSE(bp::detail::find_entry(bp::detail::CATEGORY_LABELS, "sustainability").has_value());
  EXPECT_FALSE(bp::detail::find_entry(bp::detail::CATEGORY_COLORS, "sustainability").has_value());
}

TEST(BoardPdf, SanitiserReplacesItsNineCharactersOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"cost \xE2\x80\x94 waste", "cost -- waste"},
      {"1\xE2\x80\x93" "2", "1-2"},
      {"wait\xE2\x80\xA6", "wait..."},
      {"\xE2\x80\xA2 item", "* item"},
      {"\xE2\x80\x98it\xE2\x80\x99s\xE2\x80\x99 \xE2\x80\x9Cquoted\xE2\x80\x9D", "'it's' \"quoted\""},
      {"no\xC2\xA0" "break", "no break"},
      // Everything else stays, inside Latin-1 or not.
      {"caf\xC3\xA9 \xE2\x82\xAC \xE2\x86\x92 \xE6\x97\xA5", "caf\xC3\xA9 \xE2\x82\xAC \xE2\x86\x92 \xE6\x97\xA5"},
  };
  for (const auto& c : cases) EXPECT_EQ(bp::detail::sanitize_for_pdf(c.in), c.out) << c.in;
}

TEST(BoardPdf, DataTextIsFoldedToWhatTheFontsDraw) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"\xE2\x89\xA5 5 and \xE2\x89\xA4 9", ">= 5 and <= 9"},
      {"a \xE2\x86\x92 b \xE2\x86\x90 c", "a -> b <- c"},
      {"\xE2\x89\x88" "3", "~3"},
      {"\xE2\x88\x92" "1 \xE2\x80\x90 \xE2\x80\x91", "-1 - -"},
      {"12 \xE2\x82\xAC", "12 EUR"},
      {"Brand\xE2\x84\xA2", "Brand(TM)"},
      {"\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF team", "??? team"},  // one "?" per code point
      {"smile \xF0\x9F\x98\x80", "smile ?"},
      {"c1 \xC2\x80\xC2\x9F", "c1 ??"},
      {"bad \xFF", "bad ?"},
      {"tab\there\nline", "tab?here\nline"},
      {"caf\xC3\xA9 \xC2\xA3 \xC3\xBF", "caf\xC3\xA9 \xC2\xA3 \xC3\xBF"},  // Latin-1 unchanged
      // The sanitiser runs first: the em dash becomes "--", not "?".
      {"a \xE2\x80\x94 b \xE2\x80\xA6", "a -- b ..."},
  };
  for (const auto& c : cases) {
    const std::string folded = bp::pdf_text(c.in);
    EXPECT_EQ(folded, c.out) << c.in;
    EXPECT_NO_THROW(tarnveldo::output::pdf::to_latin1(folded, true)) << c.in;
  }
}

}  // namespace boardpdf_test
