// `tarnveldo report`: the real binary renders saved scans in every format, refuses malformed
// files without touching the target, and never writes PDF bytes to a terminal.

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/pdf_tools.hpp"
#include "support/scoped_env.hpp"

namespace report_cmd_test {

namespace {

namespace fs = std::filesystem;
using tarnveldo::testing::pdf_text_collapsed;
using tarnveldo::testing::pdf_tool;
using tarnveldo::testing::read_file;
using tarnveldo::testing::run_command;
using tarnveldo::testing::run_command_apart;
using tarnveldo::testing::shell_quote;
using tarnveldo::testing::TempDir;

const std::string kReview = std::string(TARNVELDO_TEST_DATA_DIR) + "/review/";

using Run = tarnveldo::testing::CommandRun;

// The binary with `args` (already quoted where needed), standard error captured apart.
Run run_tarnveldo(const std::string& args, const TempDir& dir) {
  return run_command_apart(shell_quote(TARNVELDO_CLI_PATH) + " " + args, dir.path());
}

// The binary on a pseudo-terminal (script): exit status and everything the terminal got.
Run on_terminal(const std::string& args, const std::string& env = "") {
  const std::string inner = env + " " + shell_quote(TARNVELDO_CLI_PATH) + " " + args;
  auto run = run_command("script -qec " + shell_quote(inner) + " /dev/null </dev/null");
  return Run{run.status, run.out, ""};
}

}  // namespace

TEST(ReportCommand, RendersASavedScanInEveryFormat) {
  TempDir dir;
  const std::string small = kReview + "small.json";

  // JSON gives the saved file back byte for byte, for every fixture.
  for (const char* name : {"empty.json", "small.json", "large.json", "partial.json"}) {
    auto r = run_tarnveldo("report " + shell_quote(kReview + name) + " --format json", dir);
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, read_file(kReview + name)) << name;
    EXPECT_EQ(r.err, "") << name;
  }
  EXPECT_EQ(run_tarnveldo("report " + shell_quote(small), dir).out, read_file(small));  // json is the default

  auto ndjson = run_tarnveldo("report " + shell_quote(small) + " --format ndjson", dir);
  ASSERT_EQ(ndjson.status, 0) << ndjson.err;
  std::istringstream lines(ndjson.out);
  std::vector<nlohmann::json> parsed;
  for (std::string line; std::getline(lines, line);) parsed.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(parsed.size(), 4u + 2u);
  EXPECT_EQ(parsed.front()["type"], "metadata");
  EXPECT_EQ(parsed[1]["resource_id"], "i-0a1b2c3d4e5f60001");

  auto csv = run_tarnveldo("report " + shell_quote(small) + " --format csv -o " + shell_quote((dir.path() / "s.csv").string()), dir);
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "");
  const std::string table = read_file(dir.path() / "s.csv");
  EXPECT_EQ(table.rfind("finding_id,tenant_id,cloud,", 0), 0u);
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5);

  const fs::path pdf = dir.path() / "summary.pdf";
  auto summary = run_tarnveldo("report " + shell_quote(small) + " --format summary-pdf -o " + shell_quote(pdf.string()), dir);
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_NE(summary.err.find("Report written"), std::string::npos) << summary.err;
  const std::string bytes = read_file(pdf);
  EXPECT_NE(pdf_tool("pdfinfo", bytes).find("Pages:           1"), std::string::npos);
  const std::string text = pdf_text_collapsed(bytes);
  EXPECT_NE(text.find("Client: acme | 1 account | 1 region | Date: 2025-03-14"), std::string::npos) << text;
  EXPECT_NE(text.find("Idle Resources (1) ~$61.32/mo"), std::string::npos) << text;

  // A pipe takes the PDF too; a saved partial scan renders (exit 0) and says it is partial.
  auto piped = run_tarnveldo("report " + shell_quote(kReview + "partial.json") + " --format summary-pdf", dir);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out.rfind("%PDF-", 0), 0u);
  EXPECT_NE(pdf_text_collapsed(piped.out).find("Partial scan: 2 failures recorded; figures cover only what was scanned."),
            std::string::npos);

  // The executive report: A4 pages, the four sections, "Page k/N" footers.
  const fs::path executive = dir.path() / "e.pdf";
  auto full = run_tarnveldo("report " + shell_quote(small) + " --format pdf -o " + shell_quote(executive.string()), dir);
  ASSERT_EQ(full.status, 0) << full.err;
  const std::string report = read_file(executive);
  const std::string info = pdf_tool("pdfinfo", report);
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
  const std::string report_text = pdf_text_collapsed(report);
  for (const char* part : {"01 Executive Summary", "02 Waste Breakdown", "03 Priority Queue", "04 Methodology",
                           "P1 i-0a1b2c3d4e5f60001 AWS-EC2-001 Idle Resources HIGH LOW ~$61.32 10m", "Page 1/"}) {
    EXPECT_NE(report_text.find(part), std::string::npos) << part << "\nin: " << report_text;
  }
}

TEST(ReportCommand, ExecutivePdfRefusesARuleIdItCannotDraw) {
  TempDir dir;
  auto scan = nlohmann::ordered_json::parse(read_file(kReview + "small.json"));
  scan["findings"][0]["rule_id"] = "AWS-EC2\u2192001";
  dir.write("arrow.json", scan.dump());
  const fs::path out = dir.path() / "e.pdf";
  auto r = run_tarnveldo("report " + shell_quote((dir.path() / "arrow.json").string()) + " --format pdf -o " +
                             shell_quote(out.string()),
                         dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("U+2192"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
}

TEST(ReportCommand, MalformedFilesFailWithoutTouchingTheTarget) {
  TempDir dir;
  auto small = nlohmann::ordered_json::parse(read_file(kReview + "small.json"));
  auto without = [&](const char* key) {
    auto d = small;
    d.erase(key);
    return d.dump();
  };
  auto broken_finding = small;
  broken_finding["findings"][1]["category"] = 3;
  struct Case {
    std::string name;
    std::string content;  // empty: the file does not exist
    std::string named;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"tenant_id\": ", "is not valid JSON"},
      {"missing findings", without("findings"), "missing key 'findings'"},
      {"missing regions", without("scanned_at"), "missing key 'scanned_at'"},
      {"wrong kind", [&] { auto d = small; d["regions"] = 1; return d.dump(); }(), "'regions'"},
      {"bad finding", broken_finding.dump(), "findings[1]"},
      {"top level a list", "[]", "JSON object"},
      {"no such file", "", "cannot read"},
  };
  const fs::path target = dir.path() / "out.pdf";
  const fs::path fresh = dir.path() / "fresh.pdf";
  for (const auto& c : cases) {
    const fs::path input = dir.path() / "scan.json";
    fs::remove(input);
    if (!c.content.empty()) dir.write("scan.json", c.content);
    {
      std::ofstream(target, std::ios::binary) << "existing report";
    }
    for (const fs::path& out : {target, fresh}) {
      auto r = run_tarnveldo("report " + shell_quote(input.string()) + " --format summary-pdf -o " + shell_quote(out.string()), dir);
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_NE(r.err.find(c.named), std::string::npos) << c.name << ": " << r.err;
    }
    EXPECT_EQ(read_file(target), "existing report") << c.name;
    EXPECT_FALSE(fs::exists(fresh)) << c.name;
  }
  // Nothing but the input and the untouched target: no temporary file left behind.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out.pdf", "stderr.txt"}));  // the last case has no input

  // A write that fails: exit 1, nothing written.
  auto r = run_tarnveldo("report " + shell_quote(kReview + "small.json") + " -o " +
                         shell_quote((dir.path() / "no-such-dir" / "x.json").string()),
                     dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not write"), std::string::npos) << r.err;

  // A changed file still renders, with a warning about its checksum.
  auto changed = small;
  changed["findings"][0]["resource_id"] = "i-edited";
  dir.write("changed.json", changed.dump(2));
  auto warned = run_tarnveldo("report " + shell_quote((dir.path() / "changed.json").string()) + " --format csv", dir);
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_NE(warned.err.find("integrity checksum"), std::string::npos) << warned.err;
  EXPECT_NE(warned.out.find("i-edited"), std::string::npos);
}

TEST(ReportCommand, UsageErrorsAndNoPdfOnATerminal) {
  TempDir dir;
  for (const std::string& args : {"report " + shell_quote(kReview + "small.json") + " --format xml", std::string("report")}) {
    auto r = run_tarnveldo(args, dir);
    EXPECT_EQ(r.status, 2) << args << r.err;
    EXPECT_EQ(r.out, "") << args;
  }

  const std::string small = shell_quote(kReview + "small.json");
  auto report = on_terminal("report " + small + " --format summary-pdf");
  EXPECT_EQ(report.status, 2) << report.out;
  EXPECT_EQ(report.out.find("%PDF"), std::string::npos);
  EXPECT_NE(report.out.find("terminal"), std::string::npos) << report.out;
  // Found before the file is read: a missing file is not what is reported.
  auto missing = on_terminal("report /nonexistent/scan.json --format summary-pdf");
  EXPECT_EQ(missing.status, 2) << missing.out;
  // ... and before anything is scanned: the endpoint below cannot answer.
  auto scan = on_terminal("scan --format summary-pdf",
                          "env AWS_ENDPOINT_URL=http://127.0.0.1:9 AWS_ACCESS_KEY_ID=x AWS_SECRET_ACCESS_KEY=y "
                          "AWS_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true");
  EXPECT_EQ(scan.status, 2) << scan.out;
  EXPECT_EQ(scan.out.find("%PDF"), std::string::npos);
  // Text formats still print on a terminal.
  auto json = on_terminal("report " + small + " --format json");
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_NE(json.out.find("\"tenant_id\": \"acme\""), std::string::npos);

  auto help = run_tarnveldo("report --help", dir);
  for (const char* format : {"json", "ndjson", "csv", "summary-pdf"}) EXPECT_NE(help.out.find(format), std::string::npos);
  EXPECT_NE(run_tarnveldo("--help", dir).out.find("report"), std::string::npos);
}

}  // namespace report_cmd_test
