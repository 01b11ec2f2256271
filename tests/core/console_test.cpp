#include <gtest/gtest.h>

#include <sstream>

#include "tarnveldo/core/console.hpp"

using namespace tarnveldo::core;

TEST(Console, PlainRenderingDropsKnownTagsAndKeepsEverythingElse) {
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
  EXPECT_EQ(color_out.str(), "\x1b[0m\x1b[1;31mboom\x1b[0m\n");
}
