// `tarnveldo report` read as its audience reads it: saved scans through every report format, the
// PDFs through pdftotext, the HTML as written. A failed scan is never praised, the quick-win
// definition is the one test the reports use, a finding without remediation is not called
// reversible, long texts stay on the page, and hostile characters are shown, never obeyed.

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/pdf_tools.hpp"
#include "support/scoped_env.hpp"

namespace report_reading_test {

namespace {

namespace fs = std::filesystem;
using tarnveldo::testing::pdf_text_collapsed;
using tarnveldo::testing::pdf_tool;
using tarnveldo::testing::read_file;
using tarnveldo::testing::run_command_apart;
using tarnveldo::testing::shell_quote;
using tarnveldo::testing::TempDir;

const std::string kReview = std::string(TARNVELDO_TEST_DATA_DIR) + "/review/";

// The executive PDF's quick-win definition, the one text both executive reports print.
const std::string kQuickWin =
    "Cost findings of at least $5/month with HIGH confidence, LOW blast radius and at most 30 minutes of "
    "estimated remediation effort, outside the advisory-only rules.";

struct Rendered {
  int status = -1;
  std::string bytes;  // the written file
  std::string text;   // pdftotext (blanks collapsed) for PDF, the file itself for HTML
  std::string err;
};

Rendered render(const std::string& scan, const std::string& format, const TempDir& dir) {
  const fs::path out = dir.path() / ("report-" + format);
  fs::remove(out);
  const auto run = run_command_apart(shell_quote(TARNVELDO_CLI_PATH) + " report " + shell_quote(scan) + " --format " +
                                         format + " -o " + shell_quote(out.string()),
                                     dir.path());
  Rendered r{run.status, read_file(out), "", run.err};
  if (r.status == 0) r.text = format.find("pdf") != std::string::npos ? pdf_text_collapsed(r.bytes) : r.bytes;
  return r;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Word {
  double x_min, y_min, x_max, y_max;
  std::string text;
};

// Every word of every page as pdftotext -bbox places it, with the page's width.
std::vector<std::pair<double, std::vector<Word>>> word_boxes(const std::string& pdf) {
  const std::string html = pdf_tool("pdftotext -bbox", pdf, "-");
  static const std::regex page_re(R"re(<page width="([0-9.]+)")re");
  static const std::regex word_re(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  std::vector<std::pair<double, std::vector<Word>>> pages;
  std::size_t at = 0;
  for (;;) {
    std::smatch page;
    const std::string rest = html.substr(at);
    if (!std::regex_search(rest, page, page_re)) break;
    const std::size_t start = at + static_cast<std::size_t>(page.position(0)) + page.length(0);
    const std::size_t end = std::min(html.find("</page>", start), html.size());
    std::vector<Word> words;
    const std::string body = html.substr(start, end - start);
    for (std::sregex_iterator it(body.begin(), body.end(), word_re), stop; it != stop; ++it) {
      words.push_back(Word{std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]),
                           (*it)[5]});
    }
    pages.emplace_back(std::stod(page[1]), std::move(words));
    at = end;
  }
  return pages;
}

}  // namespace

TEST(ReportReading, EveryFormatTellsTheTruth) {
  struct Case {
    std::string fixture;
    std::string format;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const std::vector<std::string> praise = {"strong governance", "Run (Optimised)", "No waste findings detected"};
  const std::string unassessed =
      "Maturity Level: Not assessed This scan is partial: 1 rule run and 3 accounts failed, and nothing could be "
      "assessed for the failed parts.";
  const std::string unassessed_html =
      "Maturity Level: Not assessed\n\nThis scan is partial: 1 rule run and 3 accounts failed, and nothing could be "
      "assessed for the failed parts.";
  const std::vector<Case> cases = {
      // A partial scan that found nothing is not praised, and says what failed.
      {"empty_partial", "html", {"Partial scan: 4 failures recorded", unassessed_html}, praise},
      {"empty_partial", "exec-html", {"Partial scan: 4 failures recorded", unassessed_html}, praise},
      {"empty_partial", "pdf", {"Partial scan: 4 failures recorded", unassessed}, praise},
      {"empty_partial", "summary-pdf", {"Partial scan: 4 failures recorded"}, praise},
      // A complete scan that found nothing keeps its text.
      {"empty",
       "exec-html",
       {"Maturity Level: Run (Optimised)\n\nNo waste findings detected. Your cloud environment shows strong "
        "governance and cost management practices."},
       {"Not assessed"}},
      // One quick-win definition, the test the count uses.
      {"small", "exec-html", {kQuickWin}, {"more than guidance"}},
      {"small", "pdf", {kQuickWin}, {"more than guidance"}},
      // No "Reversible." without a remediation; the others keep their text.
      {"long_texts", "html", {"No remediation is proposed for this finding.", "Not reversible. Rollback steps:"}, {}},
      // An empty resource type leaves no empty part in the breakdown.
      {"long_texts", "html", {"(1 ec2:instance, 1) to recover"}, {"1 )"}},
      {"long_texts", "pdf", {"(1 ec2:instance, 1) to recover"}, {"1 )"}},
      // Labels cut to fit end in a mark.
      {"long_texts", "pdf", {"Schedule-Blind Resou...", "finance-shared-services-re..."}, {"Resourc "}},
      // Hostile characters: escaped in HTML as the console escapes them, folded in every PDF.
      {"hostile_ids",
       "html",
       {"vol-\\x1b[2Jcleared", "vol-\\u202egpj.exe", "i-0abc\nsecond-line"},
       {"\x1b", "\u202e"}},
      {"hostile_ids", "exec-html", {"vol-\\x1b[2Jcleared", "vol-\\u202egpj.exe"}, {"\x1b", "\u202e"}},
      {"hostile_ids", "pdf", {"Client: acme?second-line", "i-0abc?second-line", "vol-?[2Jcleared", "vol-?gpj.exe"}, {}},
      {"hostile_ids", "summary-pdf", {"Client: acme?second-line"}, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string name = c.fixture + " --format " + c.format;
    const Rendered r = render(kReview + c.fixture + ".json", c.format, dir);
    ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
    for (const auto& part : c.shown) EXPECT_NE(r.text.find(part), std::string::npos) << name << ": " << part;
    for (const auto& part : c.hidden) EXPECT_EQ(r.text.find(part), std::string::npos) << name << ": " << part;
  }
}

TEST(ReportReading, ReversibilityOnlyWithARemediation) {
  TempDir dir;
  const Rendered r = render(kReview + "long_texts.json", "html", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  // Four findings: three with a remediation keep their rollback line, the fourth has none.
  EXPECT_EQ(count_of(r.text, "Rollback steps:"), 3u);
  EXPECT_EQ(count_of(r.text, "No remediation is proposed for this finding."), 1u);
  const auto article = r.text.find("i-0a1b2c3d4e5f60003");
  ASSERT_NE(article, std::string::npos);
  const std::string card = r.text.substr(article, r.text.find("</article>", article) - article);
  EXPECT_EQ(card.find("Reversible"), std::string::npos) << card;
  EXPECT_NE(card.find("No remediation is proposed"), std::string::npos) << card;
}

TEST(ReportReading, LongRiskLinesWrapInsideThePage) {
  TempDir dir;
  const Rendered r = render(kReview + "long_texts.json", "pdf", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string risk =
      "Risk: Deleting this volume destroys every block written since the last snapshot; the instance that mounted "
      "it last may still reference it in /etc/fstab and fail to boot, backup jobs that name the volume id will "
      "fail, and any restore needs a new volume id in every runbook, launch template, cost report and dashboard "
      "that still names the old volume.";
  EXPECT_EQ(count_of(r.text, risk), 2u) << r.text;  // two P1 rows carry it, each in full

  std::set<double> risk_lines;
  for (const auto& [width, words] : word_boxes(r.bytes)) {
    for (const auto& w : words) {
      // 15 mm margins on an A4 page: nothing is drawn beyond the right one.
      EXPECT_LE(w.x_max, width - 15 * 72 / 25.4 + 0.5) << w.text;
      EXPECT_GE(w.x_min, 0.0) << w.text;
      if (w.text == "runbook," || w.text == "Deleting" || w.text == "volume.") risk_lines.insert(w.y_min);
    }
  }
  // Each risk text spans several lines of readable type, not one squeezed line.
  EXPECT_GE(risk_lines.size(), 4u);
}

TEST(ReportReading, ExactFieldsNameTheFieldAndTheFinding) {
  TempDir dir;
  auto scan = nlohmann::ordered_json::parse(read_file(kReview + "hostile_ids.json"));
  scan["findings"][1]["rule_id"] = "AWS-EBS-001\nX";
  dir.write("rule.json", scan.dump());
  const Rendered r = render((dir.path() / "rule.json").string(), "pdf", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rule id of finding 00000000-0000-4000-8000-000000000002"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("U+000A"), std::string::npos) << r.err;
  EXPECT_TRUE(r.bytes.empty());
}

TEST(ReportReading, FooterWithoutChecksumLeavesTheHashOut) {
  TempDir dir;
  auto scan = nlohmann::ordered_json::parse(read_file(kReview + "small.json"));
  const std::string checksum = scan["integrity_checksum"].get<std::string>();
  struct Case {
    std::string format;
    std::string with;     // the footer's hash part when there is a checksum
    std::string without;  // the footer's end without one
  };
  const std::vector<Case> cases = {
      {"exec-html", " &middot; manifest hash " + checksum + ".", "generated from scan 2025-03-14T09:30:00.123456+00:00."},
      {"html", " Manifest hash: " + checksum + ".", "Generated by Tarnveldo from scan 2025-03-14T09:30:00.123456+00:00.\n"},
  };
  scan["integrity_checksum"] = "";
  dir.write("nohash.json", scan.dump());
  for (const auto& c : cases) {
    const Rendered with = render(kReview + "small.json", c.format, dir);
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_NE(with.text.find(c.with), std::string::npos) << c.format;
    const Rendered without = render((dir.path() / "nohash.json").string(), c.format, dir);
    ASSERT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(without.text.find("anifest hash"), std::string::npos) << c.format;
    EXPECT_NE(without.text.find(c.without), std::string::npos) << c.format;
  }
}

}  // namespace report_reading_test
