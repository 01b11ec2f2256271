// `tarnveldo scan` on a terminal: the real binary under a pseudo-terminal, as a user sees it.
// Colours follow NO_COLOR and TERM=dumb, the progress bar is erased before every other line
// written during the scan, and text from AWS shows escaped on the error line.

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/scoped_env.hpp"

namespace terminal_test {

namespace {

using tarnveldo::testing::MotoServer;

struct TerminalRun {
  int status = -1;
  std::string out;  // standard output and standard error, as the terminal received them
};

// Runs the binary on a fresh pseudo-terminal with exactly `env` (plus the sanitizer settings
// of this process) and collects what it writes there.
TerminalRun run_in_terminal(const std::vector<std::string>& args, std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // Everything the child needs is built before the fork: only async-signal-safe calls after it.
  std::vector<std::string> argv_text = {TARNVELDO_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  TerminalRun run;
  int master = -1;
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = 200;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return run;
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      run.out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

std::vector<std::string> aws_env(const std::string& endpoint) {
  return {"AWS_ENDPOINT_URL=" + endpoint, "AWS_ACCESS_KEY_ID=AKIDTERMTEST", "AWS_SECRET_ACCESS_KEY=secret",
          "AWS_REGION=us-east-1", "AWS_CONFIG_FILE=/dev/null", "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
          "AWS_EC2_METADATA_DISABLED=true", "HOME=/nonexistent"};
}

std::size_t count_colour_codes(const std::string& text) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), sgr), std::sregex_iterator()));
}

// A scan during which a rule fails (moto does not serve DescribeReservedInstances), so that a
// warning is logged while the progress bar is on the terminal.
TEST(Terminal, ColoursFollowNoColorAndTermAndWarningsNeverLandOnTheProgressBar) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  tarnveldo::testing::TempDir tmp;
  const auto output = tmp.path() / "scan.json";

  struct Case {
    std::vector<std::string> env;
    bool colour;
    bool bar;
  };
  const std::vector<Case> cases = {
      {{"TERM=xterm-256color"}, true, true},
      {{"TERM=xterm-256color", "NO_COLOR=1"}, false, true},
      {{"TERM=xterm-256color", "NO_COLOR="}, true, true},  // an empty NO_COLOR does not count
      {{"TERM=dumb"}, false, false},
  };
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.env);
    std::vector<std::string> env = aws_env(MotoServer::instance()->url());
    env.insert(env.end(), c.env.begin(), c.env.end());
    TerminalRun r = run_in_terminal(
        {"scan", "--rules", "AWS-RI-002,AWS-NGW-001", "-o", output.string()},
        env);
    ASSERT_EQ(r.status, 3) << name << r.out;

    const std::size_t warning = r.out.find("AWS-RI-002 failed in us-east-1");
    ASSERT_NE(warning, std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find(c.colour ? "\x1b[33mwarning\x1b[0m" : " warning "), std::string::npos) << name << r.out;
    EXPECT_EQ(count_colour_codes(r.out) > 0, c.colour) << name << r.out;
    EXPECT_NE(r.out.find("Scanning account 123456789012"), std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find("Partial scan: 1 rule run(s)"), std::string::npos) << name << r.out;

    const std::string bar_end = " rule runs";
    if (!c.bar) {
      EXPECT_EQ(r.out.find(bar_end), std::string::npos) << name << r.out;
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << name << r.out;
      continue;
    }
    // The bar was on the terminal during the scan, and every drawing of it is erased before
    // anything else is written: nothing ever follows it on its line.
    std::size_t bars = 0;
    for (std::size_t at = r.out.find(bar_end); at != std::string::npos; at = r.out.find(bar_end, at + 1)) {
      ++bars;
      EXPECT_EQ(r.out.compare(at + bar_end.size(), 4, "\r\x1b[K"), 0)
          << name << ": after a bar: " << ::testing::PrintToString(r.out.substr(at, 80));
    }
    EXPECT_GE(bars, 3u) << name << r.out;  // 0/2, 1/2, 2/2
    const std::size_t line_start = r.out.rfind('\n', warning);
    const std::size_t erased = r.out.rfind("\r\x1b[K", warning);
    ASSERT_NE(erased, std::string::npos) << name << r.out;
    EXPECT_TRUE(line_start == std::string::npos || line_start < erased) << name << r.out;
  }
}

// An error text from AWS that holds terminal sequences reaches the error line escaped.
TEST(Terminal, AnErrorTextFromAwsShowsEscapedOnTheErrorLine) {
  const std::string denial =
      "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>no &#27;]0;owned&#7;&#27;[2J"
      "\xc2\x9b" "31m\xe2\x80\xae" "kool</Message></Error><RequestId>r</RequestId></ErrorResponse>";
  tarnveldo::testing::FakeAws fake;
  for (const char* term : {"TERM=xterm", "TERM=dumb"}) {
    fake.on_xml("GetCallerIdentity", denial, 403);
    std::vector<std::string> env = aws_env(fake.url());
    env.emplace_back(term);
    TerminalRun r = run_in_terminal({"scan", "--rules", "AWS-EC2-001"}, env);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("when calling the GetCallerIdentity operation: no \\x1b]0;owned\\x07\\x1b[2J\\u009b31m\\u202ekool"),
              std::string::npos)
        << ::testing::PrintToString(r.out);
    for (const std::string raw : {"\x07", "\x1b]", "\x1b[2J", "\xc2\x9b", "\xe2\x80\xae"}) {
      EXPECT_EQ(r.out.find(raw), std::string::npos) << ::testing::PrintToString(raw) << " in " << ::testing::PrintToString(r.out);
    }
  }
}

}  // namespace

}  // namespace terminal_test
