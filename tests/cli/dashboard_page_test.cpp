// The dashboard page itself, served by the real binary and rendered by headless Chromium.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/cli_run.hpp"
#include "support/moto.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace dashboard_page_test {

namespace {

namespace fs = std::filesystem;
using tarnveldo::testing::TempDir;

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

bool have_chromium() { return run_output("command -v chromium").find("chromium") != std::string::npos; }

// Serves `scan_text` (as file `name`) with the build's bundle and returns the DOM Chromium makes
// of the page, its fetch included.
std::string rendered_dom(const std::string& name, const std::string& scan_text) {
  TempDir tmp;
  const fs::path scan = tmp.write(name, scan_text);
  const fs::path err = tmp.path() / "err.txt";
  const int port = tarnveldo::testing::free_port();
  const std::string start = "TMPDIR='" + tmp.path().string() + "' '" + TARNVELDO_CLI_PATH + "' dashboard '" +
                            scan.string() + "' --no-open --port " + std::to_string(port) + " >/dev/null 2>'" + err.string() +
                            "' & echo $!";
  const int pid = std::stoi(run_output(start));
  std::string dom;
  for (int i = 0; i < 200; ++i) {
    if (run_output("cat '" + err.string() + "'").find("Press Ctrl+C") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const fs::path profile = tmp.path() / "profile";
  dom = run_output("chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                   "--disable-component-update --disable-sync --user-data-dir='" + profile.string() +
                   "' --dump-dom --virtual-time-budget=5000 "
                   "'http://127.0.0.1:" + std::to_string(port) + "?embedded=1&name=my%20scan.json' 2>/dev/null");
  ::kill(pid, SIGTERM);
  return dom;
}

TEST(DashboardPage, ShowsTheScanAsText) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  const std::string envelope = R"({
  "tenant_id": "acme-prod", "scanned_at": "2026-01-02T03:04:05+00:00", "total_monthly_waste_usd": 42.5,
  "failed_rules": [{"rule_id": "AWS-RI-001"}],
  "findings": [
    {"priority_label": "P1", "rule_id": "AWS-EBS-001", "category": "orphaned", "resource_id": "vol-0abc",
     "region": "us-east-1", "account_id": "123456789012", "confidence": "HIGH",
     "estimated_monthly_waste_usd": 40.0, "evidence": {"source": "tarnveldo"}},
    {"priority_label": "P3", "rule_id": "AWS-EC2-001", "category": "idle",
     "resource_id": "<img src=x onerror=document.title='pwned'>", "region": "eu-west-1",
     "account_id": "123456789012", "confidence": "LOW", "estimated_monthly_waste_usd": 2.5, "evidence": {}}
  ]})";
  const std::string dom = rendered_dom("scan.json", envelope);
  ASSERT_NE(dom.find("<tbody>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("my scan.json"), std::string::npos);
  EXPECT_NE(dom.find("acme-prod"), std::string::npos);
  EXPECT_NE(dom.find("2026-01-02T03:04:05+00:00"), std::string::npos);
  EXPECT_NE(dom.find("$42.50"), std::string::npos);
  EXPECT_NE(dom.find("partial scan"), std::string::npos);
  EXPECT_NE(dom.find("<td>vol-0abc</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td>tarnveldo</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td>$40.00</td>"), std::string::npos);
  const std::regex rows("<tr>");
  EXPECT_EQ(std::distance(std::sregex_iterator(dom.begin(), dom.end(), rows), std::sregex_iterator()), 3);  // + header
  // The hostile id is text: escaped, no element made, nothing run.
  EXPECT_NE(dom.find("&lt;img src=x onerror"), std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(dom.find("pwned</title>"), std::string::npos);
}

TEST(DashboardPage, AFileThatIsNoEnvelopeShowsTheEmptyState) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  const std::string dom = rendered_dom("list.json", "[]");
  EXPECT_NE(dom.find("no findings in this file"), std::string::npos) << dom;
}

}  // namespace

}  // namespace dashboard_page_test
