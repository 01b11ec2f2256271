// The nesting bound on JSON read and written, the excerpts error messages quote, and the saved
// scan read as it streams in: the same envelope, errors and checksum as the whole-document path.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/test_paths.hpp"
#include "tarnveldo/core/crypto.hpp"
#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/json_limits.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/scan_reader.hpp"
#include "tarnveldo/output/formatters.hpp"

namespace json_limits_test {

namespace {

namespace fs = std::filesystem;
using namespace tarnveldo;
using core::OrderedJson;
namespace json_limits = core::json_limits;

std::string arrays(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

// The message of check_depth, or "" when the text passes.
std::string depth_error(const std::string& text) {
  try {
    json_limits::check_depth(text, "f.json");
  } catch (const json_limits::TooDeep& e) {
    return e.what();
  }
  return "";
}

TEST(JsonDepthGauge, RefusesTheBracketPastTheBoundAndNamesItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string past = ": arrays and objects nested deeper than 256 levels";
  const std::vector<Case> cases = {
      {arrays(256), ""},
      {arrays(257), "f.json: line 1, column 257" + past},
      {"{\"a\":" + arrays(255) + "}", ""},
      {"{\"a\":" + arrays(256) + "}", "f.json: line 1, column 261" + past},
      // Brackets in strings, also after escaped quotes and backslashes, do not count.
      {"[\"" + std::string(300, '[') + "\"]", ""},
      {"[\"\\\"" + std::string(300, '{') + "\\\\\"]", ""},
      {"[\"\\\\\"" + arrays(256) + "]", "f.json: line 1, column 261" + past},
      // Lines count from 1, columns in bytes from 1 on each line.
      {"{\n  \"k\": \"\xc3\xa9\",\n  \"d\":\n" + std::string(255, '[') + "\n[", "f.json: line 5, column 1" + past},
      // Closing brackets give the levels back.
      {arrays(200) + arrays(256), ""},
      {"[[]" + arrays(256) + "]", "f.json: line 1, column 259" + past},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(depth_error(c.text), c.error) << c.text.substr(0, 80);
  }
}

TEST(JsonDepthGauge, PiecesGiveTheSameVerdictAsTheWholeText) {
  const std::string text = "{\"s\": \"[[\\\"]]\",\n \"d\": " + arrays(300) + "}";
  const std::string whole = depth_error(text);
  ASSERT_NE(whole, "");
  for (size_t piece : {1u, 2u, 3u, 7u, 64u}) {
    json_limits::DepthGauge gauge("f.json");
    std::string error;
    try {
      for (size_t i = 0; i < text.size(); i += piece) gauge.feed(std::string_view(text).substr(i, piece));
    } catch (const json_limits::TooDeep& e) {
      error = e.what();
    }
    EXPECT_EQ(error, whole) << piece;
  }
}

TEST(JsonDepthWriter, WritesUpToTheBoundAndRefusesBeyond) {
  auto deep = [](int levels) {
    OrderedJson value = OrderedJson::array();
    for (int i = 1; i < levels; ++i) {
      OrderedJson outer = OrderedJson::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  EXPECT_EQ(core::json_text::canonical(deep(256)), arrays(256));
  EXPECT_THROW(core::json_text::canonical(deep(257)), ValueError);
  EXPECT_THROW(core::json_text::pretty(deep(257)), ValueError);
  // A value built 50,000 deep in code is refused, not a crash.
  EXPECT_THROW(core::json_text::canonical(deep(50'000)), ValueError);
}

TEST(JsonErrorText, LongTokensAreCutToAnExcerpt) {
  const std::string token(5000, 'y');
  EXPECT_EQ(json_limits::shorten_error("syntax error; last read: '\"" + token + "'"),
            "syntax error; last read: '\"" + std::string(39, 'y') + "...' (5001 bytes)");
  EXPECT_EQ(json_limits::shorten_error("number overflow parsing '" + std::string(100, '1') + "'"),
            "number overflow parsing '" + std::string(40, '1') + "...' (100 bytes)");
  EXPECT_EQ(json_limits::shorten_error("last read: 'short'"), "last read: 'short'");
  // A cut never splits a character.
  EXPECT_EQ(json_limits::excerpt(std::string(39, 'a') + "\xc3\xa9" + "zz"), std::string(39, 'a') + "...");
  EXPECT_EQ(json_limits::excerpt("short"), "short");
}

// --- Saved scans read as they stream in ------------------------------------------------------

std::vector<fs::path> review_scans() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(TARNVELDO_TEST_DATA_DIR) / "review")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

core::ScanEnvelope streamed(const std::string& text) {
  std::istringstream in(text);
  return core::read_saved_scan(in, "scan.json");
}

TEST(SavedScanStream, ReadsWhatTheWholeDocumentGivesAndWritesItBackByteForByte) {
  const auto files = review_scans();
  ASSERT_GE(files.size(), 5u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string text = tarnveldo::testing::read_file(file);
    const core::ScanEnvelope whole = core::ScanEnvelope::from_dict(OrderedJson::parse(text));
    const core::ScanEnvelope stream = streamed(text);
    EXPECT_EQ(stream.to_dict(), whole.to_dict());
    // The checksum hashed one finding at a time is the one the scan stored (written by a
    // separate program), and the one of the whole canonical text.
    OrderedJson items = OrderedJson::array();
    for (const auto& f : whole.findings) items.push_back(f.to_dict());
    EXPECT_EQ(core::findings_checksum(stream.findings), core::sha256_hex(core::json_text::canonical(items)));
    EXPECT_EQ(core::findings_checksum(stream.findings), stream.integrity_checksum);
    EXPECT_EQ(output::JsonFormatter().format(stream), text);
    EXPECT_EQ(output::JsonFormatter().format(stream), core::json_text::pretty(whole.to_dict()));
  }
}

TEST(SavedScanStream, RefusesWhatFromDictRefusesWithTheSameMessage) {
  const OrderedJson base = OrderedJson::parse(tarnveldo::testing::read_file(fs::path(TARNVELDO_TEST_DATA_DIR) / "review/queue26.json"));
  ASSERT_GE(base["findings"].size(), 3u);
  struct Case {
    std::string name;
    std::function<void(OrderedJson&)> change;
  };
  const std::vector<Case> cases = {
      {"no tenant", [](OrderedJson& d) { d.erase("tenant_id"); }},
      {"no findings", [](OrderedJson& d) { d.erase("findings"); }},
      {"findings not a list", [](OrderedJson& d) { d["findings"] = "x"; }},
      {"item not an object", [](OrderedJson& d) { d["findings"][2] = 7; }},
      {"bad finding", [](OrderedJson& d) { d["findings"][1]["category"] = "nope"; }},
      // Every item is checked to be an object before any is read, as from_dict does.
      {"bad finding before a non-object",
       [](OrderedJson& d) {
         d["findings"][0]["category"] = "nope";
         d["findings"][2] = OrderedJson::array({1});
       }},
      {"bad finding and a missing header key",
       [](OrderedJson& d) {
         d["findings"][0].erase("rule_id");
         d.erase("scanned_at");
       }},
      {"not an object", [](OrderedJson& d) { d = OrderedJson::array({d}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson doc = base;
    c.change(doc);
    const std::string text = doc.dump(2);
    std::string want;
    try {
      core::ScanEnvelope::from_dict(doc);
    } catch (const Error& e) {
      want = e.what();
    }
    ASSERT_NE(want, "");
    std::string got;
    try {
      streamed(text);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, want);
  }
  // A repeated "findings" key: the last one counts, as in the whole-document parse.
  std::string text = base.dump();
  text.insert(1, R"("findings": [1, 2], )");
  EXPECT_EQ(streamed(text).to_dict(), core::ScanEnvelope::from_dict(OrderedJson::parse(text)).to_dict());
}

TEST(SavedScanStream, SyntaxErrorsAndDepthComeFromTheReader) {
  EXPECT_THROW(streamed("{\"tenant_id\": \"t\""), nlohmann::json::parse_error);
  EXPECT_THROW(streamed("{\"findings\": [1e400]}"), nlohmann::json::out_of_range);
  EXPECT_THROW(streamed("{} x"), nlohmann::json::parse_error);
  std::string deep = "{\"findings\": [{\"evidence\": " + arrays(50'000) + "}]}";
  try {
    streamed(deep);
    FAIL() << "not refused";
  } catch (const json_limits::TooDeep& e) {
    EXPECT_STREQ(e.what(), "scan.json: line 1, column 281: arrays and objects nested deeper than 256 levels");
  }
}

}  // namespace

}  // namespace json_limits_test
