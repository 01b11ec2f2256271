// Every JSON document the command line reads is refused beyond the nesting bound (256 levels):
// at the bound the document is read as any other (and refused, where it is, only for what its
// content says), one level deeper it is refused with the command's status for bad input and one
// line naming the file and the position, and 50,000 levels never crash the process.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/cli_run.hpp"
#include "support/fake_messages.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace json_depth_test {

namespace {

namespace fs = std::filesystem;
using tarnveldo::testing::CliRun;
using tarnveldo::testing::FakeMessagesApi;
using tarnveldo::testing::run_tarnveldo;
using tarnveldo::testing::TempDir;

constexpr int kBound = 256;

const std::map<std::string, std::string>& kNoAws = tarnveldo::testing::unreachable_aws_env();

std::string nested(int levels) { return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']'); }

// One kind of file: its text is prefix + nested arrays + suffix on one line, the arrays starting
// `outer` levels down.
struct Kind {
  std::string name;
  std::string prefix;
  int outer;
  std::string suffix;
  // Runs the command on the file (written in `dir`), returns what it did.
  std::function<CliRun(TempDir& dir, const std::string& file)> run;
  std::string source;      // how the message names the file; empty: the file's path
  int refused_status;      // exit status for a document too deep
  int at_bound_status;     // exit status at the bound (-2: not run)
  std::string at_bound_says;  // what the command says at the bound, if anything
};

std::string scan_prefix() {
  return R"({"tenant_id": "t", "provider": "aws", "regions": ["us-east-1"], "scanned_at": "2025-03-14T09:30:00+00:00", )"
         R"("finding_count": 1, "total_monthly_waste_usd": 0.0, "total_annual_waste_usd": 0.0, "failed_rules": [], )"
         R"("findings": [{"rule_id": "AWS-EC2-001", "category": "idle", "confidence": "HIGH", "blast_radius": "LOW", )"
         R"("evidence": {"deep": )";
}

std::string model_answer_prefix() {
  return R"({"headline": "Model headline", "opening": "From the model.", "category_breakdown": "Categories.", )"
         R"("top_finding": "Top.", "maturity_assessment": "Crawl.", "recommendations": ["Do one thing."], )"
         R"("pricing_caveat": "Prices are estimates.", "extra": )";
}

std::vector<Kind> kinds() {
  const std::string review = std::string(TARNVELDO_TEST_DATA_DIR) + "/review/queue26.json";
  return {
      {"saved scan", scan_prefix(), 4, "}}]}",
       [](TempDir& dir, const std::string& file) {
         return run_tarnveldo({"report", file, "--format", "json", "-o", (dir.path() / "out.json").string()});
       },
       "", 1, 0, "integrity checksum"},
      {"thresholds", R"({"AWS-EC2-001": {"idle_days": )", 2, "}}",
       [](TempDir&, const std::string& file) {
         return run_tarnveldo({"scan", "--thresholds", file}, kNoAws);
       },
       "", 2, 2, "Threshold 'idle_days' for rule AWS-EC2-001 must be a number, got [[[["},
      {"price snapshot", R"({"version": 1, "prices": {"nat_gateway": {"us-east-1": )", 3, "}}}",
       [](TempDir&, const std::string& file) {
         return run_tarnveldo({"scan", "--pricing-snapshot", file}, kNoAws);
       },
       "", 2, 2, "prices.nat_gateway.us-east-1"},
      {"credential_process output",
       R"({"Version": 1, "AccessKeyId": "AKIDPROC", "SecretAccessKey": "secret", "Extra": )", 1, "}",
       [](TempDir& dir, const std::string& file) {
         const fs::path config = dir.write("config", "[profile proc]\ncredential_process = /bin/cat " + file + "\n");
         std::map<std::string, std::string> env = kNoAws;
         env.erase("AWS_ACCESS_KEY_ID");
         env.erase("AWS_SECRET_ACCESS_KEY");
         env["AWS_CONFIG_FILE"] = config.string();
         return run_tarnveldo({"scan", "--profile", "proc", "--rules", "AWS-EC2-001"}, env);
       },
       "credential_process of profile (proc) output", 1, 1, "Could not connect"},
      {"model reply", model_answer_prefix(), 1, "}",
       [review](TempDir& dir, const std::string& file) {
         FakeMessagesApi api;
         api.reply_text(tarnveldo::testing::read_file(file));
         return run_tarnveldo({"report", review, "--format", "exec-html", "--ai-narrative", "-o",
                               (dir.path() / "exec.html").string()},
                              {{"ANTHROPIC_API_KEY", "sk-test"}, {"ANTHROPIC_BASE_URL", api.url()}});
       },
       "the answer", 3, 0, ""},
      // At the bound the dashboard would start serving: only the refusals are run here.
      {"dashboard scan", "{\"deep\": ", 1, "}",
       [](TempDir&, const std::string& file) { return run_tarnveldo({"dashboard", file, "--no-open"}); },
       "", 1, -2, ""},
  };
}

TEST(JsonDepth, EveryFileTheCommandLineReadsIsBounded) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    auto document = [&](int levels) { return kind.prefix + nested(levels - kind.outer) + kind.suffix; };
    if (kind.at_bound_status != -2) {
      const std::string file = dir.write("at-bound.json", document(kBound)).string();
      const CliRun run = kind.run(dir, file);
      EXPECT_EQ(run.status, kind.at_bound_status) << run.err;
      EXPECT_EQ(run.err.find("nested deeper"), std::string::npos) << run.err;
      if (!kind.at_bound_says.empty()) {
        EXPECT_NE(run.err.find(kind.at_bound_says), std::string::npos) << run.err;
      }
    }
    const std::string file = dir.write("past-bound.json", document(kBound + 1)).string();
    const CliRun run = kind.run(dir, file);
    EXPECT_EQ(run.status, kind.refused_status) << run.err;
    // The bracket that opens level 257, counted in bytes from 1.
    const size_t column = kind.prefix.size() + static_cast<size_t>(kBound + 1 - kind.outer);
    const std::string where = (kind.source.empty() ? file : kind.source) + ": line 1, column " +
                              std::to_string(column) + ": arrays and objects nested deeper than 256 levels";
    const auto at = run.err.find(where);
    ASSERT_NE(at, std::string::npos) << run.err;
    // One line, and the message quotes nothing of the document.
    const auto line_start = run.err.rfind('\n', at);
    const auto line_end = run.err.find('\n', at);
    const std::string line =
        run.err.substr(line_start == std::string::npos ? 0 : line_start + 1, line_end == std::string::npos ? std::string::npos : line_end - (line_start == std::string::npos ? 0 : line_start + 1));
    EXPECT_EQ(line.find("[["), std::string::npos) << line;
    EXPECT_LT(line.size(), 400u) << line;

    const std::string hostile = dir.write("hostile.json", document(50'000)).string();
    const CliRun deep = kind.run(dir, hostile);
    EXPECT_EQ(deep.status, kind.refused_status) << deep.err.substr(0, 400);
    EXPECT_NE(deep.err.find("nested deeper than 256 levels"), std::string::npos) << deep.err.substr(0, 400);
    EXPECT_LT(deep.err.size(), 2000u);
  }
}

// A syntax error quotes a short excerpt of the bad token, however long the token is.
TEST(JsonDepth, SyntaxErrorsQuoteAShortExcerpt) {
  TempDir dir;
  const std::string long_text(30'000, 'y');
  const std::string long_number(30'000, '1');
  struct Case {
    std::vector<std::string> args;
    std::string text;
    int status;
  };
  const std::vector<Case> cases = {
      {{"scan", "--thresholds"}, R"({"AWS-EC2-001": {"idle_days": ")" + long_text + "}}", 2},
      {{"scan", "--thresholds"}, R"({"AWS-EC2-001": {"idle_days": )" + long_number + "x}}", 2},
      {{"scan", "--pricing-snapshot"}, R"({"version": 1, "source": ")" + long_text, 2},
      {{"report"}, R"({"tenant_id": ")" + long_text, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = dir.write("bad" + std::to_string(n++) + ".json", c.text).string();
    std::vector<std::string> args = c.args;
    args.push_back(file);
    const CliRun run = run_tarnveldo(args, kNoAws);
    EXPECT_EQ(run.status, c.status) << run.err.substr(0, 300);
    EXPECT_NE(run.err.find(file), std::string::npos) << run.err.substr(0, 300);
    EXPECT_LT(run.err.size(), 600u) << run.err.substr(0, 600);
    EXPECT_NE(run.err.find("...' (30"), std::string::npos) << run.err.substr(0, 600);
  }
}

}  // namespace

}  // namespace json_depth_test
