// The reports of `tarnveldo report` as a reader sees them: in headless Chromium, at a desktop and
// a phone width, no amount wraps inside the number; and a finding without an amount reads "not
// priced" in every report that shows findings' amounts.

#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/chromium.hpp"
#include "support/files.hpp"
#include "support/moto.hpp"
#include "support/pdf_tools.hpp"
#include "support/sample_findings.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace report_layout_test {

namespace {

namespace fs = std::filesystem;
using tarnveldo::core::Category;
using tarnveldo::testing::read_file;
using tarnveldo::testing::sample_finding;
using tarnveldo::testing::shell_quote;
using tarnveldo::testing::TempDir;

// A saved scan of `findings`, written to `dir`/scan.json.
fs::path saved_scan(TempDir& dir, std::vector<tarnveldo::core::Finding> findings) {
  auto envelope = tarnveldo::core::build_envelope(tarnveldo::testing::sample_envelope_parts(std::move(findings)));
  return dir.write("scan.json", envelope.to_dict().dump());
}

// `tarnveldo report SCAN --format FORMAT -o OUT`; the report's bytes.
std::string report(const fs::path& scan, const std::string& format, const fs::path& out, const TempDir& dir) {
  const auto run = tarnveldo::testing::run_command_apart(shell_quote(TARNVELDO_CLI_PATH) + " report " +
                                                             shell_quote(scan.string()) + " --format " + format +
                                                             " -o " + shell_quote(out.string()),
                                                         dir.path());
  EXPECT_EQ(run.status, 0) << format << ": " << run.err;
  return read_file(out);
}

std::vector<tarnveldo::core::Finding> wide_and_unpriced() {
  return {sample_finding("i-wide", "AWS-EC2-001", Category::IDLE, 6655311.54),
          sample_finding("i-unpriced", "AWS-EC2-001", Category::IDLE, std::nullopt),
          sample_finding("vol-small", "AWS-EBS-001", Category::ORPHANED, 5.0)};
}

TEST(ReportLayout, AmountsReadWholeAtADesktopAndAPhoneWidth) {
  if (!tarnveldo::testing::have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  TempDir dir;
  const fs::path scan = saved_scan(dir, wide_and_unpriced());
  struct Case {
    std::string format;
    std::vector<std::string> amounts;  // some of the amounts the report shows, whole
  };
  const std::vector<Case> cases = {
      {"html", {"$6,655,316.54", "$79,863,798", "$6,655,311.54", "$6,655,311.54/mo"}},
      {"exec-html", {"~$79,863,798", "~$6,655,316.54", "~$6,655,311.54"}},
  };
  // Each report with the probe script, served over HTTP (a frame of a file:// page is out of reach).
  for (const auto& c : cases) {
    const fs::path out = dir.path() / "site" / (c.format + ".html");
    fs::create_directories(out.parent_path());
    const std::string page = report(scan, c.format, out, dir);
    ASSERT_NE(page.find("</body>"), std::string::npos) << c.format;
    dir.write("site/" + c.format + ".html",
              std::regex_replace(page, std::regex("</body>"), "<script src=\"probe.js\"></script>\n</body>"));
  }
  dir.write("site/probe.js", tarnveldo::testing::kAmountProbe);
  httplib::Server server;
  server.set_mount_point("/", (dir.path() / "site").string());
  const int port = tarnveldo::testing::free_port();
  ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
  std::thread serving([&server] { server.listen_after_bind(); });

  for (const auto& c : cases) {
    for (int width : {1280, 390}) {
      SCOPED_TRACE(c.format + " at " + std::to_string(width) + " px");
      const std::string dom = tarnveldo::testing::chromium_dom(
          "http://127.0.0.1:" + std::to_string(port) + "/" + c.format + ".html#width=" + std::to_string(width), width,
          dir.path() / ("profile-" + c.format + std::to_string(width)));
      const auto probe = tarnveldo::testing::probe_json(dom);
      ASSERT_TRUE(probe.is_object()) << dom.substr(0, 2000);
      EXPECT_EQ(probe["width"], width);
      EXPECT_LE(probe["scrollWidth"].get<double>(), width) << probe.dump();
      std::string texts;
      for (const auto& amount : probe["amounts"]) {
        texts += amount["text"].get<std::string>() + "/";
        EXPECT_EQ(amount["lines"], 1) << amount.dump();
        EXPECT_TRUE(amount["fits"].get<bool>()) << amount.dump();
      }
      for (const auto& amount : c.amounts) {
        const std::string bare = amount.substr(0, amount.find("/mo"));
        EXPECT_NE(texts.find(bare + "/"), std::string::npos) << bare << " in " << texts;
      }
    }
  }
  server.stop();
  serving.join();
}

TEST(ReportLayout, AFindingWithoutAnAmountReadsNotPricedInEveryReport) {
  TempDir dir;
  const fs::path scan = saved_scan(dir, wide_and_unpriced());
  // The report of every finding, and the executive report's priority queue in HTML and PDF.
  const std::string html = report(scan, "html", dir.path() / "r.html", dir);
  EXPECT_TRUE(std::regex_search(html, std::regex("i-unpriced</span>\\s*<span class=\"waste\">not priced</span>"))) << html;
  const std::string exec = report(scan, "exec-html", dir.path() / "e.html", dir);
  EXPECT_TRUE(std::regex_search(exec, std::regex("i-unpriced</td>[^\n]*data-label=\"Waste / mo\">not priced</td>")))
      << exec;
  const std::string pdf = tarnveldo::testing::pdf_text_collapsed(report(scan, "pdf", dir.path() / "e.pdf", dir));
  EXPECT_TRUE(std::regex_search(pdf, std::regex("i-unpriced AWS-EC2-001 Idle Resources HIGH LOW not priced 0m"))) << pdf;
  EXPECT_NE(pdf.find("i-wide AWS-EC2-001 Idle Resources HIGH LOW ~$6,655,311.54 0m"), std::string::npos) << pdf;
  for (const std::string& text : {exec, pdf}) EXPECT_EQ(text.find("~$0.00"), std::string::npos);

  // Every finding unpriced: the report's top finding reads "not priced", not "$0.00 per month".
  TempDir alone;
  const fs::path unpriced = saved_scan(alone, {sample_finding("i-unpriced", "AWS-EC2-001", Category::IDLE, std::nullopt)});
  const std::string top = report(unpriced, "html", alone.path() / "r.html", alone);
  EXPECT_TRUE(std::regex_search(top, std::regex("<div class=\"top\">\\s*<strong>i-unpriced</strong><br>\\s*AWS-EC2-001 &middot; Idle Resources &middot; not priced\\s*</div>")))
      << top;
  EXPECT_EQ(top.find("$0.00</span> per month"), std::string::npos);
}

// The sentences and the category and account rows each report builds from amounts say "not
// priced" where none of the findings behind them has an amount (and show no share), and keep the
// sum where one has: in HTML (tags taken out) and in the text of the PDFs. The totals keep their
// "$0.00" beside the count of findings.
TEST(ReportLayout, SentencesOfUnpricedFindingsReadNotPricedInEveryReport) {
  TempDir dir;
  const auto finding = [](const std::string& id, const std::string& rule, Category category,
                          std::optional<double> waste, const std::string& account) {
    auto fields = tarnveldo::testing::sample_fields(id, rule, category, waste);
    fields.account_id = account;
    fields.priority_label = "P3";
    return tarnveldo::core::Finding::create(fields);
  };
  const std::vector<tarnveldo::core::Finding> unpriced = {
      finding("vol-1", "AWS-EBS-001", Category::ORPHANED, std::nullopt, "111111111111"),
      finding("vol-2", "AWS-EBS-001", Category::ORPHANED, std::nullopt, "111111111111"),
      finding("i-idle", "AWS-EC2-001", Category::IDLE, std::nullopt, "111111111111"),
      finding("i-big", "AWS-EC2-004", Category::OVERPROVISIONED, std::nullopt, "222222222222"),
      finding("sp-1", "AWS-SP-001", Category::COMMITMENT_MISMATCH, std::nullopt, "222222222222"),
      finding("i-night", "AWS-EC2-010", Category::SCHEDULE_BLINDNESS, std::nullopt, "222222222222"),
  };
  std::vector<tarnveldo::core::Finding> mixed = unpriced;
  mixed.push_back(finding("i-idle-2", "AWS-EC2-001", Category::IDLE, 2.5, "111111111111"));
  TempDir other;
  const fs::path none_priced = saved_scan(dir, unpriced);
  const fs::path some_priced = saved_scan(other, mixed);

  const std::vector<std::string> narrative = {
      "representing recoverable spend that is not priced.",
      "contributing estimated waste that is not priced.",
      "to recover spend that is not priced.",
      "wasting spend that is not priced.",
      "overprovisioned resources to save spend that is not priced.",
      "representing commitment-related waste that is not priced.",
      "always-on resource to save spend that is not priced.",
  };
  const std::vector<std::string> accounts = {"Account 111111111111 (): 3 findings (not priced)",
                                             "Account 222222222222 (): 3 findings (not priced)"};
  struct Case {
    std::string format;
    fs::path scan;
    std::vector<std::string> present;
  };
  auto with = [](std::vector<std::string> texts, const std::vector<std::string>& more) {
    texts.insert(texts.end(), more.begin(), more.end());
    return texts;
  };
  const std::vector<Case> cases = {
      {"html", none_priced,
       with(with(narrative, accounts),
            {"Utilization Management]: 1 finding (not priced)", "Lifecycle Management]: 2 findings (not priced)",
             "Orphaned Resources 2 not priced not priced", "Idle Resources 1 not priced not priced",
             "Orphaned Resources (not priced)"})},
      {"exec-html", none_priced,
       with(with(narrative, accounts),
            {"Top waste driver: Orphaned Resources &mdash; not priced",
             "Orphaned Resources 2 not priced not priced &mdash;", "Idle Resources 1 not priced not priced &mdash;"})},
      {"pdf", none_priced,
       with(narrative, {"Top waste driver: Orphaned Resources -- not priced",
                        "Orphaned Resources 2 not priced not priced - Idle Resources 1 not priced not priced - ",
                        "111111111111 3 not priced - 222222222222 3 not priced -"})},
      {"summary-pdf", none_priced,
       {"Orphaned Resources (2) not priced", "Idle Resources (1) not priced",
        "Review 2 orphaned resources findings representing potential savings that are not priced."}},
      // A priced idle finding: its sentences keep the known amount; the rest stay unpriced.
      {"html", some_priced,
       {"representing $2.50/month ($30.00/year) in recoverable spend.", "(AWS-EC2-001), contributing $2.50/month",
        "Account 111111111111 (): 4 findings ($2.50/mo)", "Account 222222222222 (): 3 findings (not priced)",
        "Utilization Management]: 2 findings ($2.50/mo)", "wasting $2.50/mo.", "to recover spend that is not priced.",
        "Idle Resources 2 $2.50 $30", "Orphaned Resources 2 not priced not priced", "Idle Resources (100.0%)"}},
      {"exec-html", some_priced,
       {"Top waste driver: Orphaned Resources &mdash; not priced", "Orphaned Resources 2 not priced not priced &mdash;",
        "Idle Resources 2 ~$2.50 ~$30 100.0%"}},
      {"pdf", some_priced,
       {"Top waste driver: Orphaned Resources -- not priced", "wasting $2.50/mo.",
        "Orphaned Resources 2 not priced not priced - Idle Resources 2 ~$2.50 ~$30 100.0%",
        "111111111111 4 ~$2.50 100.0% 222222222222 3 not priced -"}},
      {"summary-pdf", some_priced,
       {"Idle Resources (2) ~$2.50/mo", "Orphaned Resources (2) not priced",
        "Review 2 idle resources findings representing ~$2.50/month in potential savings."}},
  };
  // A zero as the amount of a sentence: "$0.00/mo", "~$0.00/month", "$0.00/yr", "representing $0.00";
  // or as the share of a table row or bar: "0.0%".
  const std::regex zero_amount(R"(\$0\.00/(mo|month|yr|year)|representing ~?\$0\.00|(^|[^0-9])0\.0%)");
  for (const auto& c : cases) {
    const bool pdf = c.format.find("pdf") != std::string::npos;
    const fs::path out = dir.path() / ("report." + std::string(pdf ? "pdf" : "html"));
    const std::string bytes = report(c.scan, c.format, out, dir);
    // In HTML each table cell ends in a blank, as the PDF's text reads.
    const std::string text =
        pdf ? tarnveldo::testing::pdf_text_collapsed(bytes)
            : std::regex_replace(std::regex_replace(bytes, std::regex("</td>"), " "), std::regex("<[^>]*>"), "");
    SCOPED_TRACE(c.format + (c.scan == none_priced ? ", nothing priced" : ", one idle finding priced"));
    for (const auto& part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << "\nin: " << text;
    std::smatch zero;
    EXPECT_FALSE(std::regex_search(text, zero, zero_amount)) << zero.str(0) << "\nin: " << text;
  }
}

}  // namespace

}  // namespace report_layout_test
