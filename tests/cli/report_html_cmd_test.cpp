// `tarnveldo report --format html|exec-html`: the real binary writes both HTML reports through
// the shared writer, reads its templates from the folder beside itself, and without that folder
// fails with status 1, names the template and writes nothing.

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/pdf_tools.hpp"
#include "support/scoped_env.hpp"

namespace report_html_cmd_test {

namespace {

namespace fs = std::filesystem;
using tarnveldo::testing::read_file;
using tarnveldo::testing::run_command_apart;
using tarnveldo::testing::shell_quote;
using tarnveldo::testing::TempDir;

const std::string kReview = std::string(TARNVELDO_TEST_DATA_DIR) + "/review/";

tarnveldo::testing::CommandRun run(const fs::path& binary, const std::string& args, const TempDir& dir) {
  return run_command_apart(shell_quote(binary.string()) + " " + args, dir.path());
}

}  // namespace

TEST(ReportHtmlCommand, WritesBothHtmlReports) {
  TempDir dir;
  const fs::path out = dir.path() / "r.html";
  auto html = run(TARNVELDO_CLI_PATH, "report " + shell_quote(kReview + "small.json") + " --format html -o " + shell_quote(out.string()), dir);
  ASSERT_EQ(html.status, 0) << html.err;
  EXPECT_EQ(html.out, "");
  EXPECT_NE(html.err.find("Report written"), std::string::npos) << html.err;
  const std::string page = read_file(out);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char* id : {"i-0a1b2c3d4e5f60001", "vol-0a1b2c3d4e5f60002", "eipalloc-0a1b2c3d4e5f6003", "sg-0a1b2c3d4e5f60004"}) {
    EXPECT_NE(page.find(id), std::string::npos) << id;
  }
  EXPECT_NE(page.find("Recreate the resource from its snapshot."), std::string::npos);

  // The twin goes to standard output; a saved partial scan says it is partial in both.
  auto exec = run(TARNVELDO_CLI_PATH, "report " + shell_quote(kReview + "partial.json") + " --format exec-html", dir);
  ASSERT_EQ(exec.status, 0) << exec.err;
  EXPECT_NE(exec.out.find("Executive Summary"), std::string::npos);
  EXPECT_NE(exec.out.find("Partial scan: 2 failures recorded; figures cover only what was scanned."), std::string::npos);
  auto partial = run(TARNVELDO_CLI_PATH, "report " + shell_quote(kReview + "partial.json") + " --format html", dir);
  EXPECT_NE(partial.out.find("Partial scan: 2 failures recorded"), std::string::npos);

  // Both commands offer both formats.
  for (const char* command : {"scan --help", "report --help"}) {
    const std::string help = run(TARNVELDO_CLI_PATH, command, dir).out;
    EXPECT_NE(help.find("exec-html"), std::string::npos) << command;
    EXPECT_NE(help.find("html,"), std::string::npos) << command;
  }
}

TEST(ReportHtmlCommand, WithoutTheTemplatesFolderFailsAndWritesNothing) {
  // A copy of the binary in a folder of its own: no "templates" beside it.
  TempDir dir;
  const fs::path bin = dir.path() / "bin" / "tarnveldo";
  fs::create_directories(bin.parent_path());
  fs::copy_file(TARNVELDO_CLI_PATH, bin);
  fs::permissions(bin, fs::perms::owner_all);
  const fs::path out = dir.path() / "r.html";
  for (const auto& [format, name] : {std::pair{"html", "report.html.j2"}, {"exec-html", "executive_report.html.j2"}}) {
    auto r = run(bin, "report " + shell_quote(kReview + "small.json") + " --format " + format + " -o " + shell_quote(out.string()), dir);
    EXPECT_EQ(r.status, 1) << format;
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out)) << format;
  }
  // With the templates beside it, the same copy writes the report.
  fs::copy(fs::path(TARNVELDO_CLI_PATH).parent_path() / "templates", bin.parent_path() / "templates");
  auto r = run(bin, "report " + shell_quote(kReview + "small.json") + " --format html -o " + shell_quote(out.string()), dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(out));
}

}  // namespace report_html_cmd_test
