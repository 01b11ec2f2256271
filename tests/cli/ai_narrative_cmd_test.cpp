// --ai-narrative through the real binary: the key from the environment, the refusals before
// anything is scanned or read, the model's narrative in the report, and the template narrative
// with exit status 3 when the request fails. The Messages API is a fake on 127.0.0.1.

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/fake_messages.hpp"
#include "support/files.hpp"
#include "support/pdf_tools.hpp"
#include "support/scoped_env.hpp"

namespace ai_narrative_cmd_test {

namespace {

namespace fs = std::filesystem;
using tarnveldo::testing::CliRun;
using tarnveldo::testing::FakeMessagesApi;
using tarnveldo::testing::messages_answer;
using tarnveldo::testing::run_tarnveldo;
using tarnveldo::testing::TempDir;

const std::string kScan = std::string(TARNVELDO_TEST_DATA_DIR) + "/review/small.json";
const std::string kKey = "sk-dummy-DO-NOT-LEAK";

using tarnveldo::testing::read_file;

// The report's visible text: pdftotext for PDF, the file itself for HTML.
std::string report_text(const std::string& format, const fs::path& file) {
  const std::string bytes = read_file(file);
  return format == "pdf" ? tarnveldo::testing::pdf_text_collapsed(bytes) : bytes;
}

std::string model_answer() {
  return R"({"headline": "Model headline", "opening": "ZEBRA-OPENING from the model.",
  "category_breakdown": "Categories.", "top_finding": "Top.", "maturity_assessment": "Crawl.",
  "recommendations": ["Do one thing."], "pricing_caveat": "Prices are estimates."})";
}

const std::vector<std::string> kFormats = {"pdf", "exec-html"};

TEST(AiNarrativeCommand, RefusedBeforeAnythingIsReadOrSent) {
  FakeMessagesApi api;
  struct Case {
    const char* name;
    std::string format;
    std::map<std::string, std::string> env;
    const char* message;
  };
  const Case cases[] = {
      {"format without narrative", "csv", {{"ANTHROPIC_API_KEY", kKey}}, "--ai-narrative works only with --format"},
      {"no key", "pdf", {}, "ANTHROPIC_API_KEY"},
      {"empty key", "exec-html", {{"ANTHROPIC_API_KEY", ""}}, "ANTHROPIC_API_KEY"},
      {"http elsewhere", "pdf", {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", "http://example.com"}}, "https"},
      {"not a url", "pdf", {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", "api.example.com"}}, "ANTHROPIC_BASE_URL"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    // A scan file that does not exist: a refusal must come before it is read.
    for (const std::string& scan : {kScan, (dir.path() / "missing.json").string()}) {
      const CliRun run = run_tarnveldo({"report", scan, "--format", c.format, "--ai-narrative", "-o", out.string()}, c.env);
      EXPECT_EQ(run.status, 2) << c.name << "\n" << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << "\n" << run.err;
      EXPECT_EQ(run.err.find("DO-NOT-LEAK"), std::string::npos) << c.name;
      EXPECT_FALSE(fs::exists(out)) << c.name;
    }
  }
  EXPECT_TRUE(api.requests().empty());
}

TEST(AiNarrativeCommand, ScanWithoutAKeyCallsNoAws) {
  tarnveldo::testing::FakeAws aws;
  TempDir dir;
  const CliRun run = run_tarnveldo({"scan", "--format", "pdf", "--ai-narrative", "-o", (dir.path() / "e.pdf").string()},
                                   {{"AWS_ENDPOINT_URL", aws.url()},
                                    {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                                    {"AWS_SECRET_ACCESS_KEY", "secret"},
                                    {"AWS_REGION", "us-east-1"}});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("ANTHROPIC_API_KEY"), std::string::npos) << run.err;
  EXPECT_TRUE(aws.requests().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "e.pdf"));
}

TEST(AiNarrativeCommand, TheModelWritesTheNarrative) {
  for (const auto& format : kFormats) {
    FakeMessagesApi api;
    api.reply_text(model_answer());
    TempDir dir;
    const fs::path out = dir.path() / "report";
    const CliRun run = run_tarnveldo({"report", kScan, "--format", format, "--ai-narrative", "-o", out.string()},
                                     {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", api.url()}});
    EXPECT_EQ(run.status, 0) << format << "\n" << run.err;
    EXPECT_NE(run.err.find("anonymised summary"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("claude-sonnet-4-20250514"), std::string::npos) << run.err;
    EXPECT_NE(report_text(format, out).find("ZEBRA-OPENING from the model."), std::string::npos) << format;
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u) << format;
    EXPECT_EQ(requests[0].path, "/v1/messages");
    EXPECT_EQ(requests[0].headers.at("x-api-key"), kKey);
    // The anonymised summary: no account id or resource id of the scan.
    EXPECT_EQ(requests[0].body.find("123456789012"), std::string::npos);
    EXPECT_EQ(requests[0].body.find("acme"), std::string::npos);
  }
}

TEST(AiNarrativeCommand, AFailedRequestKeepsTheReportWithTheTemplateNarrative) {
  for (const auto& format : kFormats) {
    FakeMessagesApi api;
    api.reply({500, R"({"type": "error", "error": {"type": "api_error", "message": "overloaded"}})"});
    TempDir dir;
    const fs::path out = dir.path() / "report";
    const CliRun run = run_tarnveldo({"report", kScan, "--format", format, "--ai-narrative", "-o", out.string()},
                                     {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", api.url()}});
    EXPECT_EQ(run.status, 3) << format << "\n" << run.err;
    EXPECT_NE(run.err.find("Anthropic API error: HTTP 500"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("template narrative"), std::string::npos) << run.err;
    const std::string text = report_text(format, out);
    EXPECT_NE(text.find("Tarnveldo identified 4 cloud waste findings"), std::string::npos) << format;
    for (const auto& seen : {run.out, run.err, text}) EXPECT_EQ(seen.find("DO-NOT-LEAK"), std::string::npos) << format;
  }
  // No route to the API at all: a closed port on the loopback address.
  TempDir dir;
  const fs::path out = dir.path() / "e.pdf";
  const CliRun run = run_tarnveldo({"report", kScan, "--format", "pdf", "--ai-narrative", "-o", out.string()},
                                   {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("cannot connect to Anthropic API"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(out));
}

TEST(AiNarrativeCommand, ABoundedNarrativeWithoutTheKey) {
  // A 2 MB opening and a gateway that echoes the key into the text.
  std::string huge;
  while (huge.size() < (2u << 20)) huge += "waste ";
  const nlohmann::json answer = {{"headline", "Model headline"},
                                 {"opening", "ZEBRA-OPENING " + huge},
                                 {"category_breakdown", "Categories."},
                                 {"top_finding", "Echoed key: " + kKey + "."},
                                 {"maturity_assessment", "Crawl."},
                                 {"recommendations", {"Rotate " + kKey}},
                                 {"pricing_caveat", "Prices are estimates."}};
  for (const auto& format : kFormats) {
    FakeMessagesApi api;
    api.reply_text(answer.dump());
    TempDir dir;
    const fs::path out = dir.path() / "report";
    const CliRun run = run_tarnveldo({"report", kScan, "--format", format, "--ai-narrative", "-o", out.string()},
                                     {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", api.url()}});
    EXPECT_EQ(run.status, 0) << format << "\n" << run.err;
    EXPECT_NE(run.err.find("cut at a word boundary"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(": opening"), std::string::npos) << run.err;
    const std::string text = report_text(format, out);
    EXPECT_NE(text.find("ZEBRA-OPENING waste waste"), std::string::npos) << format;
    EXPECT_NE(text.find("Echoed key: ***."), std::string::npos) << format;
    EXPECT_NE(text.find("Rotate ***"), std::string::npos) << format;
    for (const auto& seen : {run.out, run.err, text}) EXPECT_EQ(seen.find("DO-NOT-LEAK"), std::string::npos) << format;
    if (format == "pdf") {
      EXPECT_NE(text.find("waste waste..."), std::string::npos);  // the mark, as the PDF fonts draw it
      const std::string info = tarnveldo::testing::pdf_tool("pdfinfo", read_file(out));
      const auto pages = std::stoi(info.substr(info.find("Pages:") + 6));
      EXPECT_LE(pages, 8) << info;
    } else {
      EXPECT_NE(text.find("waste waste\u2026"), std::string::npos);
      EXPECT_LT(text.size(), 100u * 1024u);
    }
  }
}

TEST(AiNarrativeCommand, WarningsReachStandardError) {
  FakeMessagesApi api;
  api.reply({429, R"({"type": "error", "error": {"type": "rate_limit_error", "message": "slow down"}})"});
  api.reply_text(model_answer());
  TempDir dir;
  const fs::path out = dir.path() / "report.html";
  const CliRun run = run_tarnveldo({"report", kScan, "--format", "exec-html", "--ai-narrative", "-o", out.string()},
                                   {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", api.url()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Rate limited by Anthropic API, retrying in 2s..."), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(api.requests().size(), 2u);
  EXPECT_NE(report_text("exec-html", out).find("ZEBRA-OPENING from the model."), std::string::npos);
}

}  // namespace

}  // namespace ai_narrative_cmd_test
