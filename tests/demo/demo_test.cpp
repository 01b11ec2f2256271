// The README's main command: scripts/demo seeds a local moto_server, scans it with every
// registered rule under faketime (through the companion endpoint, which answers what moto lacks)
// and writes JSON, NDJSON and CSV, then the one-page summary and the executive report PDFs from
// the saved scan. Each output must hold exactly the findings the seed lists as "expected":
// every count comes from the seed, none is fixed here.

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/csv_rows.hpp"
#include "support/files.hpp"
#include "support/pdf_tools.hpp"
#include "support/scoped_env.hpp"

namespace demo_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kRoot = fs::path(TARNVELDO_TEST_DATA_DIR).parent_path().parent_path();

using tarnveldo::testing::csv_rows;
using tarnveldo::testing::read_file;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class DemoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system((quote((kRoot / "scripts/find-python").string()) + " >/dev/null 2>&1").c_str()) != 0) {
      skip_reason_ = "no Python with moto and boto3";
      return;
    }
    out_ = new tarnveldo::testing::TempDir();
    // faketime preloads its library ahead of everything; a sanitizer build must accept that.
    std::string asan = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS"); given && *given) asan += std::string(":") + given;
    const std::string command = "ASAN_OPTIONS=" + quote(asan) + " " + quote((kRoot / "scripts/demo").string()) + " --bin " + quote(TARNVELDO_CLI_PATH) +
                                " --output-dir " + quote(out_->path().string()) + " 2>" +
                                quote((out_->path() / "demo.log").string());
    status_ = std::system(command.c_str());
  }
  static void TearDownTestSuite() {
    delete out_;
    out_ = nullptr;
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_EQ(status_, 0) << read_file(out_->path() / "demo.log");
  }

 public:
  static fs::path out() { return out_->path(); }

 protected:
  static inline tarnveldo::testing::TempDir* out_ = nullptr;
  static inline int status_ = -1;
  static inline std::string skip_reason_;
};

// A finding names a resource by id or ARN; the seed by id or name.
bool names(const std::string& resource_id, const std::string& seeded) {
  return resource_id == seeded ||
         (resource_id.size() > seeded.size() &&
          resource_id.compare(resource_id.size() - seeded.size() - 1, std::string::npos, ":" + seeded) == 0);
}

// (rule id, resource) pairs.
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs seed_pairs(const std::string& group) {
  const json seeded = json::parse(read_file(DemoTest::out() / "seeded-resources.json"));
  Pairs pairs;
  for (const auto& [rule_id, ids] : seeded.at(group).items()) {
    for (const auto& id : ids) pairs.emplace_back(rule_id, id.get<std::string>());
  }
  return pairs;
}

// The findings of one output hold the seed's "expected" pairs, each exactly once, and nothing
// else: no other finding, and none on a pair the seed lists as "ignored".
void expect_exactly_the_seeded_findings(const std::string& output, const Pairs& findings) {
  const Pairs expected = seed_pairs("expected");
  const Pairs ignored = seed_pairs("ignored");
  std::vector<int> found(expected.size(), 0);
  for (const auto& [rule_id, resource_id] : findings) {
    int matches = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (expected[i].first == rule_id && names(resource_id, expected[i].second)) {
        ++found[i];
        ++matches;
      }
    }
    EXPECT_EQ(matches, 1) << output << ": finding " << rule_id << " " << resource_id
                          << (matches == 0 ? " is not in the seed's expected list" : " matches several seeded pairs");
    for (const auto& [ignored_rule, ignored_id] : ignored) {
      EXPECT_FALSE(ignored_rule == rule_id && names(resource_id, ignored_id))
          << output << ": " << rule_id << " flagged the ignored " << ignored_id;
    }
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found[i], 1) << output << ": " << expected[i].first << " " << expected[i].second;
  }
  EXPECT_EQ(findings.size(), expected.size()) << output;
}

TEST_F(DemoTest, JsonHoldsTheSeededWasteAndNothingElse) {
  // The seed plants waste and names no pair twice, nor one both expected and ignored.
  const Pairs expected = seed_pairs("expected");
  const Pairs ignored = seed_pairs("ignored");
  EXPECT_FALSE(expected.empty());
  for (const auto& pair : expected) {
    EXPECT_EQ(std::count(expected.begin(), expected.end(), pair), 1) << pair.first << " " << pair.second;
    EXPECT_EQ(std::count(ignored.begin(), ignored.end(), pair), 0) << pair.first << " " << pair.second;
  }

  const json scan = json::parse(read_file(out() / "scan.json"));
  EXPECT_EQ(scan["tenant_id"], "demo");
  EXPECT_EQ(scan["regions"], json::array({"us-east-1"}));
  EXPECT_EQ(scan["failed_rules"], json::array());

  Pairs findings;
  for (const auto& f : scan["findings"]) {
    findings.emplace_back(f["rule_id"], f["resource_id"]);
    const std::string id = f["resource_id"];
    EXPECT_FALSE(f["priority_label"].is_null()) << id;
    // AWS's own recommendations come without a proposal of ours.
    if (f["evidence"].value("source", "") == "cost-optimization-hub") continue;
    ASSERT_TRUE(f["remediation"].is_object()) << id;
    // Every script proposal carries the never-run header (advisory ones have no script).
    if (f["remediation"]["cli_script"].is_string()) {
      EXPECT_NE(f["remediation"]["cli_script"].get<std::string>().find("generated by Tarnveldo"), std::string::npos)
          << id;
    }
  }
  expect_exactly_the_seeded_findings("scan.json", findings);
  EXPECT_EQ(scan["finding_count"], expected.size());
  ASSERT_EQ(scan["account_summaries"].size(), 1u);
  EXPECT_EQ(scan["account_summaries"][0]["account_id"], "123456789012");
  EXPECT_GT(scan["total_monthly_waste_usd"].get<double>(), 0.0);
}

// The scan reads AWS's own recommendations: the one on an instance a rule reports is merged into
// that rule's finding, the other is listed under its own rule id.
TEST_F(DemoTest, NativeRecommendationsAreMergedOrListed) {
  const json seeded = json::parse(read_file(out() / "seeded-resources.json"));
  const json scan = json::parse(read_file(out() / "scan.json"));
  int merged = 0, native_only = 0;
  for (const auto& f : scan["findings"]) {
    const std::string source = f["evidence"].value("source", "");
    if (source == "merged") {
      ++merged;
      EXPECT_EQ(f["rule_id"], "AWS-EC2-002");
      EXPECT_EQ(f["resource_id"], seeded["native"]["rightsized_instance"]);
      EXPECT_EQ(f["evidence"]["native_rule_id"], "CO-EC2-RIGHTSIZE");
      EXPECT_EQ(f["pricing_basis"], "actual");
    } else if (source == "cost-optimization-hub") {
      ++native_only;
      EXPECT_EQ(f["rule_id"], "HUB-LambdaFunction");
      EXPECT_TRUE(f["priority_label"].is_string());
    } else {
      EXPECT_EQ(source, "tarnveldo") << f["rule_id"] << " " << f["resource_id"];
    }
  }
  EXPECT_EQ(merged, 1);
  EXPECT_EQ(native_only, 1);
}

TEST_F(DemoTest, NdjsonAndCsvHoldTheSeededWasteAndNothingElse) {
  std::istringstream ndjson(read_file(out() / "scan.ndjson"));
  std::vector<json> lines;
  for (std::string line; std::getline(ndjson, line);) lines.push_back(json::parse(line));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["type"], "metadata");
  EXPECT_EQ(lines.back()["type"], "summary");
  EXPECT_EQ(lines.back()["failed_rules"], json::array());
  Pairs findings;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["type"], "finding") << "line " << i + 1;
    findings.emplace_back(lines[i]["rule_id"], lines[i]["resource_id"]);
  }
  expect_exactly_the_seeded_findings("scan.ndjson", findings);
  EXPECT_EQ(lines.front()["finding_count"], seed_pairs("expected").size());
  EXPECT_EQ(lines.back()["total_findings"], seed_pairs("expected").size());

  const auto rows = csv_rows(read_file(out() / "scan.csv"));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].at(0), "finding_id");
  const auto column = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin());
  };
  const std::size_t rule = column("rule_id");
  const std::size_t resource = column("resource_id");
  ASSERT_LT(rule, rows[0].size());
  ASSERT_LT(resource, rows[0].size());
  Pairs rows_found;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), rows[0].size()) << "row " << i + 1;
    rows_found.emplace_back(rows[i][rule], rows[i][resource]);
  }
  expect_exactly_the_seeded_findings("scan.csv", rows_found);
}

TEST_F(DemoTest, SaysItRunsUnderFaketimeAndWhereTheOutputsAre) {
  const std::string log = read_file(out() / "demo.log");
  EXPECT_NE(log.find("faketime -f +45d"), std::string::npos);
  EXPECT_NE(log.find(out().string() + "/scan.json"), std::string::npos);
  EXPECT_EQ(log.find("demo-secret-key"), std::string::npos);
  // Every operation the rules called had an answer, from moto or from the companion.
  EXPECT_NE(log.find("companion endpoint"), std::string::npos);
  EXPECT_EQ(log.find("does not serve"), std::string::npos) << log;
}

TEST_F(DemoTest, SummaryPdfIsOneA4PageOfTheScan) {
  const std::string bytes = read_file(out() / "summary.pdf");
  const std::string info = tarnveldo::testing::pdf_tool("pdfinfo", bytes);
  EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
  const std::string fonts = tarnveldo::testing::pdf_tool("pdffonts", bytes);
  for (const char* other : {"Times", "Courier", "Symbol", "TrueType", "CID"}) {
    EXPECT_EQ(fonts.find(other), std::string::npos) << fonts;
  }
  EXPECT_NE(fonts.find("Helvetica"), std::string::npos) << fonts;

  // The page shows the scan: its tenant, the idle findings counted from scan.json, next steps.
  const json scan = json::parse(read_file(out() / "scan.json"));
  long long idle = 0;
  for (const auto& f : scan["findings"]) idle += f["category"] == "idle" ? 1 : 0;
  ASSERT_GT(idle, 0);
  const std::string text = tarnveldo::testing::pdf_text_collapsed(bytes);
  for (const std::string& part : {std::string("Cloud Waste Executive Summary Client: demo | 1 account | 1 region"),
                                 "Idle Resources (" + std::to_string(idle) + ")", std::string("Recommended Next Steps 1. ")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin: " << text;
  }
  EXPECT_EQ(text.find("Partial scan"), std::string::npos);

  // The saved scan renders back to itself.
  const auto again = tarnveldo::testing::run_command(tarnveldo::testing::shell_quote(TARNVELDO_CLI_PATH) + " report " +
                                                     tarnveldo::testing::shell_quote((out() / "scan.json").string()) +
                                                     " --format json");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, read_file(out() / "scan.json"));
}

TEST_F(DemoTest, ExecutivePdfHasItsFourSectionsAndPagedFooters) {
  const std::string bytes = read_file(out() / "executive.pdf");
  const std::string info = tarnveldo::testing::pdf_tool("pdfinfo", bytes);
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
  const std::string fonts = tarnveldo::testing::pdf_tool("pdffonts", bytes);
  for (const char* other : {"Times", "Courier", "Symbol", "TrueType", "CID"}) {
    EXPECT_EQ(fonts.find(other), std::string::npos) << fonts;
  }

  // Page by page, blanks collapsed: every page's footer reads "Page k/N".
  const std::string layout = tarnveldo::testing::pdf_text_layout(bytes);
  std::vector<std::string> pages;
  std::string page;
  for (char c : layout) {
    if (c == '\f') {
      pages.push_back(page);
      page.clear();
      continue;
    }
    const bool blank = c == ' ' || c == '\n';
    if (blank && (page.empty() || page.back() == ' ')) continue;
    page += blank ? ' ' : c;
  }
  ASSERT_GE(pages.size(), 2u);
  const std::string n = std::to_string(pages.size());
  std::string all;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    std::string footer = "Page ";
    footer += std::to_string(k + 1);
    footer += "/";
    footer += n;
    EXPECT_NE(pages[k].find(footer), std::string::npos) << "page " << k + 1 << ": " << pages[k];
    all += pages[k];
  }
  for (const char* title : {"01 Executive Summary", "02 Waste Breakdown", "03 Priority Queue", "04 Methodology"}) {
    EXPECT_NE(all.find(title), std::string::npos) << title;
  }
  EXPECT_EQ(all.find("Partial scan"), std::string::npos);

  // The Priority Queue lists the scan's findings (the first 25 by priority score), each resource
  // id shown in its first 20 characters.
  const json scan = json::parse(read_file(out() / "scan.json"));
  std::vector<json> findings(scan["findings"].begin(), scan["findings"].end());
  ASSERT_FALSE(findings.empty());
  auto score = [](const json& f) { return f["priority_score"].is_number() ? f["priority_score"].get<double>() : 0.0; };
  std::stable_sort(findings.begin(), findings.end(), [&](const json& l, const json& r) { return score(l) > score(r); });
  const std::string queue = all.substr(all.find("03 Priority Queue"));
  for (std::size_t i = 0; i < findings.size() && i < 25; ++i) {
    const std::string resource = findings[i]["resource_id"].get<std::string>().substr(0, 20);
    EXPECT_NE(queue.find(resource), std::string::npos) << resource;
  }
}

TEST_F(DemoTest, HtmlReportsShowTheScanWithoutOutsideLinks) {
  const json scan = json::parse(read_file(out() / "scan.json"));
  const std::regex outside(R"((src|href)\s*=\s*["']?\s*(https?:)?//)", std::regex::icase);
  for (const char* name : {"report.html", "executive.html"}) {
    const std::string page = read_file(out() / name);
    ASSERT_FALSE(page.empty()) << name;
    for (const auto& f : scan["findings"]) {
      EXPECT_NE(page.find(f["resource_id"].get<std::string>()), std::string::npos) << name << ": " << f["resource_id"];
    }
    EXPECT_FALSE(std::regex_search(page, outside)) << name;
    EXPECT_EQ(page.find("Partial scan"), std::string::npos) << name;
  }
}

}  // namespace

}  // namespace demo_test
