/*
 * Pins two kinds of generated text: the sentence that proposes a remediation, and the description
 * given for each rule. The first test passes hand-built remediations to the builder and compares
 * whole strings, so any change of wording there must be mirrored here. The other two check the
 * descriptions from both ends: coverage rows are held against the rule registry in number, label
 * and order, while ids in the description table must be keys of RULE_PERMISSIONS.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/sample_findings.hpp"
#include "tarnveldo/core/schemas.hpp"
#include "tarnveldo/output/boardpdf.hpp"
#include "tarnveldo/output/coverage.hpp"
#include "tarnveldo/output/explanation.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/registry.hpp"

namespace explanation_coverage_test {

namespace core = tarnveldo::core;
namespace output = tarnveldo::output;

namespace {

TEST(RemediationExplanation, SaysWhatIsProposedFromTheRemediationFieldsOnly) {
  const auto finding = tarnveldo::testing::sample_finding("vol-1", "AWS-EBS-001", core::Category::ORPHANED, 8.0);
  struct Case {
    const char* name;
    core::Remediation remediation;
    const char* expected;
  };
  core::Remediation both;
  both.requires_approval = true;
  both.cli_script = "aws ec2 delete-volume --volume-id 'vol-1'";
  both.terraform = "resource \"x\" {}";
  both.estimated_effort_minutes = 15;
  // Two entries here give "2 rollback steps", and the single entry in script_only gives "1
  // rollback step", so both count and plural are pinned.
  both.rollback_steps = {"Restore from snapshot", "Reattach"};
  // requires_approval is left at its default, and the expected text relies on that default meaning
  // no approval.
  core::Remediation script_only;
  script_only.cli_script = "echo";
  script_only.estimated_effort_minutes = 5;
  script_only.rollback_steps = {"Undo"};
  // With neither script nor Terraform set, the text falls back to "guidance only" and says "acted
  // on" instead of "run".
  core::Remediation guidance;
  guidance.requires_approval = true;
  guidance.estimated_effort_minutes = 60;
  core::Remediation terraform_only;
  terraform_only.terraform = "x";
  terraform_only.cli_script = "";  // an empty script is no script
  terraform_only.estimated_effort_minutes = 10;
  const Case cases[] = {
      {"scripted", both,
       "Proposed: shell script and Terraform change, run after approval; about 15 min; 2 rollback steps "
       "documented."},
      {"no approval", script_only, "Proposed: shell script, no approval required; about 5 min; 1 rollback step documented."},
      {"guidance only", guidance,
       "Proposed: guidance only, acted on after approval; about 60 min; no rollback steps documented."},
      {"terraform only", terraform_only,
       "Proposed: Terraform change, no approval required; about 10 min; no rollback steps documented."},
  };
  for (const auto& c : cases) {
    const auto text = output::build_remediation_explanation(finding, c.remediation);
    EXPECT_EQ(text, c.expected) << c.name;
    // The loop variable is unsigned because a signed char would turn bytes from 0x80 up into
    // negative numbers, which would pass this check.
    for (const unsigned char ch : text) EXPECT_LT(ch, 0x80) << c.name;
    EXPECT_EQ(text.find("delete-volume"), std::string::npos) << "never quotes the script";
  }
}

TEST(RuleCoverage, OneDescribedRowPerRegisteredRuleInCategoryThenIdOrder) {
  const auto rows = output::get_rule_coverage_data();
  const auto rules = tarnveldo::rules::all_rules();
  ASSERT_EQ(rows.size(), rules.size());
  std::set<std::string> seen;
  // Starts below the enum's non-negative values, so the first row passes the order check whatever
  // its id.
  int last_category = -1;
  std::string last_id;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    const auto id = row.at("rule_id").get<std::string>();
    // The null check must stop the test here, since the rule is dereferenced below for its
    // category.
    const auto rule = tarnveldo::rules::find_rule(id);
    ASSERT_NE(rule, nullptr) << id;
    EXPECT_FALSE(row.at("description").get<std::string>().empty()) << id << " has no sentence";
    const auto category = core::to_string(rule->metadata().category);
    EXPECT_EQ(row.at("category_label"),
              std::string(*tarnveldo::output::boardpdf::detail::find_entry(tarnveldo::output::boardpdf::detail::CATEGORY_LABELS, category)));
    // Order follows the enum's numeric value, not the label text. Within one category ids must
    // strictly increase as strings, so a repeated id fails too.
    const int rank = static_cast<int>(rule->metadata().category);
    EXPECT_TRUE(rank > last_category || (rank == last_category && id > last_id)) << id << " out of order";
    last_category = rank;
    last_id = id;
    seen.insert(id);
  }
  // The set drops duplicates, so an equal size means no rule was listed twice in place of another.
  EXPECT_EQ(seen.size(), rules.size());
}

TEST(RuleCoverage, EveryDescribedIdIsAKnownRule) {
  for (const auto& [id, sentence] : output::detail::rule_descriptions()) {
    EXPECT_TRUE(tarnveldo::providers::aws::RULE_PERMISSIONS.contains(id)) << id;
    EXPECT_EQ(sentence.back(), '.') << id;
    for (const unsigned char ch : sentence) EXPECT_LT(ch, 0x80) << id;
  }
}

}  // namespace

}  // namespace explanation_coverage_test
