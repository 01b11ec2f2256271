#include <gtest/gtest.h>

#include <sstream>

#include "tarnveldo/cli/progress.hpp"
#include "tarnveldo/core/console.hpp"

namespace tarnveldo::cli::progress_test {
namespace {

// The bar is the console's status line: lines printed while it runs land above it, and it is
// drawn again below each of them.
TEST(ProgressBar, CountsRunsAndStaysBelowConsoleLines) {
  std::ostringstream out;
  core::Console console(out, false);
  {
    ProgressBar bar(console, 4);
    bar.advance();
    console.print("[warning]a warning[/warning]");
    bar.advance();
    bar.finish();
    console.print("done");
  }
  const std::string empty = "[------------------------------] 0/4 rule runs";
  const std::string one = "[#######-----------------------] 1/4 rule runs";
  const std::string two = "[###############---------------] 2/4 rule runs";
  EXPECT_EQ(out.str(), "\r\x1b[K" + empty + "\r\x1b[K" + one + "\r\x1b[Ka warning\n" + one + "\r\x1b[K" + two +
                           "\r\x1b[K" + "done\n");
}

TEST(ProgressBar, WithoutATotalCountsRunsAndAccounts) {
  std::ostringstream out;
  core::Console console(out, false);
  ProgressBar bar(console, std::nullopt);
  bar.set_accounts(3);
  bar.advance();
  bar.account_done();
  EXPECT_EQ(out.str(), "\r\x1b[K0 rule runs done\r\x1b[K0 rule runs done, 0/3 accounts"
                       "\r\x1b[K1 rule runs done, 0/3 accounts\r\x1b[K1 rule runs done, 1/3 accounts");
  bar.finish();
  EXPECT_EQ(out.str().substr(out.str().size() - 4), "\r\x1b[K");
}

}  // namespace
}  // namespace tarnveldo::cli::progress_test
