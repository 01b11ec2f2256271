/*
 * Checks how marked-up text reaches an output stream: known tags become colour codes or vanish,
 * and control characters show as visible escapes. Most tests write to string streams and compare
 * the exact bytes, often with a plain and a coloured console side by side. The status line is the
 * one piece of state carried between calls, so its test depends on the order of the writes.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/hostile_text.hpp"
#include "tarnveldo/core/console.hpp"
#include "tarnveldo/core/log.hpp"

namespace console_test {

using namespace tarnveldo::core;

TEST(Console, PlainRenderingDropsKnownTagsAndKeepsEverythingElse) {
  // An unclosed opening tag is still dropped, while a closing tag with nothing open stays as text.
  // In "[[info]]" only the inner tag goes, which leaves "[]".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[heading]Scan[/heading] done", "Scan done"},
      {"[accent.bold]3[/accent.bold] accounts", "3 accounts"},
      {"[success]ok[/]", "ok"},
      {"array[0] and [unknown]x[/unknown]", "array[0] and [unknown]x[/unknown]"},
      {"[error]unclosed", "unclosed"},
      {"stray [/warning] close", "stray [/warning] close"},
      {"[[info]]", "[]"},
      {"ends with [", "ends with ["},
  };
  for (const auto& [markup, plain] : cases) EXPECT_EQ(strip_markup(markup), plain) << markup;
}

TEST(Console, EscapedDataShowsLiterally) {
  // The trailing backslash ends up right before the real [/warning] tag, so escaping has to keep
  // it from changing how that tag is read.
  std::string hostile = "acct [error]x[/error] \\[info] \\";
  EXPECT_EQ(strip_markup("[warning]" + escape_markup(hostile) + "[/warning]"), hostile);
}

TEST(Console, ColourOnlyWhenAsked) {
  std::ostringstream plain_out, color_out;
  Console plain(plain_out, false);
  Console color(color_out, true);
  plain.print("[error]boom[/error]");
  color.print("[error]boom[/error]");
  EXPECT_EQ(plain_out.str(), "boom\n");
  // Opening a style writes a reset before its own code, and closing it writes another reset.
  EXPECT_EQ(color_out.str(), "\x1b[0m\x1b[1;31mboom\x1b[0m\n");
}

TEST(Console, ControlCharactersAreEscapedAndOtherTextKept) {
  for (const auto& c : tarnveldo::testing::hostile_texts()) {
    EXPECT_EQ(tarnveldo::log::escape_control(c.text), c.shown) << c.name;
  }
  // With true as the second argument newlines pass through, but a carriage return is still
  // escaped, since it could send the cursor back over text already shown.
  EXPECT_EQ(tarnveldo::log::escape_control("one\ntwo\r\n", true), "one\ntwo\\r\n");
}

TEST(Console, InsertedTextShowsEscapedWithAndWithoutColour) {
  for (const auto& c : tarnveldo::testing::hostile_texts()) {
    std::ostringstream plain_out, color_out;
    Console plain(plain_out, false);
    Console color(color_out, true);
    const std::string markup = "[warning]name " + escape_markup(c.text) + "[/warning]";
    plain.print(markup);
    color.print(markup);
    EXPECT_EQ(plain_out.str(), "name " + c.shown + "\n") << c.name;
    EXPECT_EQ(color_out.str(), "\x1b[0m\x1b[33mname " + c.shown + "\x1b[0m\n") << c.name;
  }
}

TEST(Console, TextInsertedWithoutEscapingStillShowsNoControl) {
  std::ostringstream plain_out, color_out;
  Console plain(plain_out, false);
  Console color(color_out, true);
  // The literal is split after \x9b because a hex escape would otherwise take the following 2 as
  // one more digit.
  const std::string raw = "[error]x\x1b]0;t\x07 \xc2\x9b" "2J\r[/error]\nnext";
  plain.print(raw);
  color.print(raw);
  EXPECT_EQ(plain_out.str(), "x\\x1b]0;t\\x07 \\u009b2J\\r\nnext\n");
  EXPECT_EQ(color_out.str(), "\x1b[0m\x1b[1;31mx\\x1b]0;t\\x07 \\u009b2J\\r\x1b[0m\nnext\n");
}

// The status line (the progress bar) is erased before every other line and drawn again below it.
TEST(Console, StatusLineStaysBelowEveryOtherLine) {
  std::ostringstream out;
  Console console(out, false);
  console.print("before");
  console.set_status("1/2 runs");
  console.print("[warning]a console line[/warning]");
  console.write("2026-01-01 00:00:00 warning x: a log line\n");
  console.set_status("2/2 runs");
  console.clear_status();
  // The status is already gone, so this second call adds no bytes: the expected text has a single
  // erase before "after".
  console.clear_status();
  console.print("after");
  EXPECT_EQ(out.str(),
            "before\n"
            "\r\x1b[K1/2 runs"
            "\r\x1b[Ka console line\n1/2 runs"
            "\r\x1b[K2026-01-01 00:00:00 warning x: a log line\n1/2 runs"
            "\r\x1b[K2/2 runs"
            "\r\x1b[K"
            "after\n");
}

TEST(Console, StylesOnlyWithColours) {
  std::ostringstream out;
  // Unlike print(), styled() puts no reset in front of the colour code.
  EXPECT_EQ(Console(out, true).styled("warning", "warning"), "\x1b[33mwarning\x1b[0m");
  EXPECT_EQ(Console(out, false).styled("warning", "warning"), "warning");
  EXPECT_EQ(Console(out, true).styled("no-such-style", "x"), "x");
}

}  // namespace console_test
