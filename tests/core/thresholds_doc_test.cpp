// docs/thresholds.md is made from the rules' own threshold declarations: this test fails when
// the file and the declarations differ. To rewrite the file after changing a declaration:
//   TARNVELDO_WRITE_DOCS=1 build/tests/test_core --gtest_filter='ThresholdsDoc.*'

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_paths.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/rulebase.hpp"
#include "tarnveldo/rules/registry.hpp"

namespace thresholds_doc_test {

using namespace tarnveldo;

namespace {

// Builds the whole expected document in memory, with rules in the order all_rules() gives them.
// The result is compared byte for byte, so a changed word in this text, or a new rule order, also
// means rewriting the file.
std::string thresholds_markdown() {
  std::string text =
      "# Thresholds\n"
      "\n"
      "<!-- Made from the rules' own threshold declarations; tests/core/thresholds_doc_test.cpp\n"
      "     fails when this file differs from them and says how to rewrite it. -->\n"
      "\n"
      "`tarnveldo scan --thresholds FILE` reads a JSON object keyed by rule id. Each entry is an\n"
      "object of the threshold keys that rule declares below; a key left out keeps its default.\n"
      "\n"
      "```json\n"
      "{\"AWS-EC2-001\": {\"idle_days\": 14}}\n"
      "```\n"
      "\n"
      "The whole file is checked before anything is scanned: an unknown rule id, a key the rule\n"
      "does not declare, or a value of the wrong kind or outside its range is refused with exit\n"
      "status 2 and a message naming it. A whole number may be written 3 or 3.0; a fraction such\n"
      "as 2.9 is refused, never cut. The evidence of a finding may show a threshold under another\n"
      "name (the EC2 rule's `idle_days_threshold`); the key to set is the one listed here.\n";
  // Collects the ids of rules that declare nothing while the loop writes the other sections,
  // because their list goes at the end of the document.
  std::string without;
  for (const auto& rule : rules::all_rules()) {
    const auto& declarations = rule->threshold_declarations();
    if (declarations.empty()) {
      // The comma goes in front of every id but the first, so two ids give "A, B" with nothing
      // trailing.
      without += (without.empty() ? "" : ", ") + rule->rule_id();
      continue;
    }
    text += "\n## " + rule->rule_id() + " (" + rule->resource_type() + ")\n\n";
    text += "| Key | Kind | Accepted values | Default | Meaning |\n";
    text += "|---|---|---|---|---|\n";
    for (const auto& declaration : declarations) {
      // The accepted range comes from core and the default is printed as JSON, so neither is typed
      // by hand here and both follow the declaration.
      text += "| `" + declaration.key + "` | " + (declaration.kind == core::ThresholdKind::Whole ? "whole number" : "number") + " | " +
              core::threshold_accepts(declaration) + " | " + core::json_text::dumps(declaration.default_value, {}) + " | " +
              declaration.description + " |\n";
    }
  }
  text += "\n## Rules without thresholds\n\n";
  text += without.empty() ? std::string("None.\n") : without + "\n";
  return text;
}

}  // namespace

TEST(ThresholdsDoc, MatchesTheRulesDeclarations) {
  const std::filesystem::path file = std::filesystem::path(TARNVELDO_TOOLS_DIR) / ".." / "docs" / "thresholds.md";
  const std::string expected = thresholds_markdown();
  // Only the exact value "1" rewrites the file. The comparison below still runs afterwards, so a
  // write that did not take effect shows up as a failure.
  if (const char* write = std::getenv("TARNVELDO_WRITE_DOCS"); write && std::string(write) == "1") {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened again for reading. Binary mode on both sides keeps line endings
    // untouched.
    std::ofstream(file, std::ios::binary) << expected;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream actual;
  // If the file cannot be opened, nothing is copied and the comparison fails against an empty
  // text.
  actual << in.rdbuf();
  EXPECT_EQ(actual.str(), expected) << file << " differs from the rules' declarations; rewrite it with\n"
                                    << "  TARNVELDO_WRITE_DOCS=1 build/tests/test_core --gtest_filter='ThresholdsDoc.*'";
  // Every registered rule is there: under its own heading or among the rules without thresholds.
  const std::string text = actual.str();
  const std::size_t without_at = text.find("\n## Rules without thresholds\n");
  // This must stop the test, since substr with npos as its start would throw.
  ASSERT_NE(without_at, std::string::npos);
  const std::string without = text.substr(without_at);
  for (const auto& rule : rules::all_rules()) {
    const std::string& id = rule->rule_id();
    if (rule->threshold_declarations().empty()) {
      // The separators around the id keep it from matching inside a longer one. The first id
      // follows a line break, middle ones sit between a space and a comma, and the last ends its
      // line.
      EXPECT_TRUE(without.find(" " + id + ",") != std::string::npos || without.find(" " + id + "\n") != std::string::npos ||
                  without.find("\n" + id + ",") != std::string::npos)
          << id;
    } else {
      EXPECT_NE(text.find("\n## " + id + " ("), std::string::npos) << id;
    }
  }
}

// Every declaration is usable: its default is of its kind and inside its range, and the key can
// be read back.
TEST(ThresholdsDoc, DeclaredDefaultsAreValidValues) {
  // Counts what the loops visited; without the final check, an empty registry would let this test
  // pass with nothing examined.
  int declared = 0;
  for (const auto& rule : rules::all_rules()) {
    for (const auto& declaration : rule->threshold_declarations()) {
      ++declared;
      EXPECT_FALSE(declaration.description.empty()) << rule->rule_id() << " " << declaration.key;
      core::ScanOptions options;
      // Builds the same shape as a user's thresholds file, such as {"AWS-EC2-001": {"idle_days":
      // 14}}, with a single key, so a refusal points to one declaration.
      options.thresholds = nlohmann::json{{rule->rule_id(), {{declaration.key, declaration.default_value}}}};
      EXPECT_NO_THROW(core::check_thresholds(*options.thresholds, rules::all_rules())) << rule->rule_id() << " " << declaration.key;
      EXPECT_EQ(core::read_threshold(options, rule->rule_id(), declaration), declaration.default_value);
    }
  }
  EXPECT_GE(declared, 1);
}

}  // namespace thresholds_doc_test
