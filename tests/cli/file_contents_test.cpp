// What the command line writes into and reads out of files, as a user meets it: CSV cells that a
// spreadsheet cannot run as formulas, and input files whose faults are named by file, line,
// column and what is wrong.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.hpp"
#include "support/csv_rows.hpp"
#include "support/files.hpp"
#include "support/sample_findings.hpp"
#include "support/scoped_env.hpp"
#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/json_text.hpp"

namespace file_contents_test {

namespace {

namespace fs = std::filesystem;
using tarnveldo::testing::CliRun;
using tarnveldo::testing::csv_rows;
using tarnveldo::testing::read_file;
using tarnveldo::testing::run_tarnveldo;
using tarnveldo::testing::TempDir;

const std::map<std::string, std::string>& kNoAws = tarnveldo::testing::unreachable_aws_env();

// A saved scan of `findings`, written as `scan --format json` writes it.
fs::path saved_scan(TempDir& dir, std::vector<tarnveldo::core::Finding> findings) {
  auto envelope = tarnveldo::core::build_envelope(tarnveldo::testing::sample_envelope_parts(std::move(findings)));
  return dir.write("scan.json", tarnveldo::core::json_text::pretty(envelope.to_dict()));
}

std::size_t column(const std::vector<std::string>& header, const std::string& name) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return i;
  }
  ADD_FAILURE() << "no column " << name;
  return 0;
}

}  // namespace

// A text cell beginning with = + - @, a tab or a carriage return gets a leading apostrophe; any
// other text and every number is written as it is, negative numbers included.
TEST(FileContents, CsvTextCellsNeverRunAsFormulas) {
  struct Case {
    std::string resource_id;
    std::string cell;  // as a spreadsheet reads it
  };
  const std::vector<Case> cases = {
      {"=HYPERLINK(\"http://evil.example\",\"open\")", "'=HYPERLINK(\"http://evil.example\",\"open\")"},
      {"+1+1", "'+1+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(1)", "'@SUM(1)"},
      {"\t=1+1", "'\t=1+1"},
      {"\r=1+1", "'\r=1+1"},
      {"i-0abc=1", "i-0abc=1"},
      {"'quoted", "'quoted"},
      {"", ""},
  };
  TempDir dir;
  std::vector<tarnveldo::core::Finding> findings;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto fields = tarnveldo::testing::sample_fields(cases[i].resource_id, "AWS-EC2-001",
                                                    tarnveldo::core::Category::IDLE, 12.5);
    fields.finding_id = "f-" + std::to_string(i);
    findings.push_back(tarnveldo::core::Finding::create(std::move(fields)));
  }
  // Numbers stay numbers: a negative waste, a whole number, a small fraction.
  findings[1].estimated_monthly_waste_usd = -5000.0;
  findings[2].cumulative_waste_usd = 3.0;
  findings[3].adjusted_monthly_waste_usd = 0.0001;
  findings[0].priority_score = 0.4321;
  const fs::path scan = saved_scan(dir, std::move(findings));

  const fs::path out = dir.path() / "findings.csv";
  CliRun run = run_tarnveldo({"report", scan.string(), "--format", "csv", "-o", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = read_file(out);
  const auto rows = csv_rows(text);
  ASSERT_EQ(rows.size(), cases.size() + 1) << text;
  const auto& header = rows[0];
  const std::size_t resource = column(header, "resource_id");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i + 1][resource], cases[i].cell) << "case " << i;
    EXPECT_EQ(rows[i + 1][column(header, "finding_id")], "f-" + std::to_string(i));
    EXPECT_EQ(rows[i + 1][column(header, "confidence")], "HIGH");
  }
  EXPECT_EQ(rows[1][column(header, "estimated_monthly_waste_usd")], "12.5");
  EXPECT_EQ(rows[2][column(header, "estimated_monthly_waste_usd")], "-5000.0");
  EXPECT_EQ(rows[3][column(header, "cumulative_waste_usd")], "3.0");
  EXPECT_EQ(rows[4][column(header, "adjusted_monthly_waste_usd")], "0.0001");
  EXPECT_EQ(rows[1][column(header, "priority_score")], "0.4321");
  EXPECT_NE(text.find(",-5000.0,"), std::string::npos) << text;

  // JSON keeps every text as it is.
  CliRun json = run_tarnveldo({"report", scan.string(), "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["findings"][0]["resource_id"], cases[0].resource_id);
}

// A file that is not JSON, or a saved scan whose scan time is no time: one error line naming the
// file, where the fault is and what it is, and never the JSON library's own prefix.
TEST(FileContents, MalformedFilesAreNamedWithLineColumnAndFault) {
  TempDir dir;
  auto scan = nlohmann::ordered_json::parse(read_file(saved_scan(dir, {})));
  scan["scanned_at"] = "yesterday";
  const std::string yesterday = dir.write("yesterday.json", scan.dump(2)).string();
  scan["scanned_at"] = "2025-03-14";
  const std::string date_only = dir.write("date-only.json", scan.dump(2)).string();
  const std::string truncated = dir.write("truncated.json", "{\"tenant_id\": ").string();
  const std::string thresholds = dir.write("thresholds.json", "{\n  \"AWS-EC2-001\": {\"idle_days\": 3,}\n}\n").string();
  const std::string snapshot = dir.write("snapshot.json", "{\"version\": 1,\n \"prices\": {\"nat_gateway\" 1}}").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // the whole of standard error
  };
  const std::vector<Case> cases = {
      {{"report", truncated, "--format", "csv"},
       1,
       "Error: " + truncated + " is not valid JSON: line 1, column 15: unexpected end of input; expected '[', '{', or a literal\n"},
      {{"report", yesterday, "--format", "csv"},
       1,
       "Error: " + yesterday + " is not a saved scan: 'scanned_at' must be an ISO-8601 date and time, got 'yesterday'\n"},
      {{"report", date_only, "--format", "csv"},
       1,
       "Error: " + date_only + " is not a saved scan: 'scanned_at' must be an ISO-8601 date and time, got '2025-03-14'\n"},
      {{"scan", "--thresholds", thresholds},
       2,
       "Error: --thresholds: " + thresholds + " is not valid JSON: line 2, column 34: unexpected '}'; expected string literal\n"},
      {{"scan", "--pricing-snapshot", snapshot},
       2,
       "Error: --pricing-snapshot: Invalid pricing snapshot " + snapshot + ": not valid JSON: line 2, column 27: unexpected number literal; expected ':'\n"},
  };
  for (const auto& c : cases) {
    CliRun run = run_tarnveldo(c.args, kNoAws);
    EXPECT_EQ(run.status, c.status) << c.args[1] << run.err;
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.err.find("json.exception"), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace file_contents_test
