#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_rule.hpp"
#include "tarnveldo/rules/registry.hpp"

namespace registry_test {

using namespace tarnveldo;
using namespace tarnveldo::core;

namespace {

// Two rules registered the way every rule file does it, the later id first.
class ZetaTestRule final : public test_support::FakeRule {
 public:
  ZetaTestRule() : FakeRule(info()) {}
  static RuleMetadata info() {
    return {"AWS-ZZZ-901", "zeta", Category::IDLE, Cloud::AWS, {"ec2:DescribeInstances"},
            {ApiCallDescriptor("ec2", "describe_instances")}, false};
  }
};
TARNVELDO_REGISTER_RULE(ZetaTestRule);

class AlphaTestRule final : public test_support::FakeRule {
 public:
  AlphaTestRule() : FakeRule(info()) {}
  static RuleMetadata info() {
    return {"AWS-AAA-901", "alpha", Category::ORPHANED, Cloud::AWS, {"ec2:DescribeVolumes"}, {}, true};
  }
};
TARNVELDO_REGISTER_RULE(AlphaTestRule);

std::vector<std::string> ids(const rules::RuleList& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r->rule_id());
  return out;
}

// The ids of this file's two test rules within a listing (the binary also holds the real rules).
std::vector<std::string> test_ids(const rules::RuleList& list) {
  std::vector<std::string> out;
  for (const auto& id : ids(list)) {
    if (id.ends_with("-901")) out.push_back(id);
  }
  return out;
}

}  // namespace

TEST(RuleRegistry, ListsRegisteredRulesByRuleId) {
  EXPECT_EQ(test_ids(rules::all_rules()), (std::vector<std::string>{"AWS-AAA-901", "AWS-ZZZ-901"}));
  auto all = ids(rules::all_rules());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  auto alpha = rules::find_rule("AWS-AAA-901");
  ASSERT_NE(alpha, nullptr);
  EXPECT_TRUE(alpha->is_global());
  EXPECT_EQ(alpha->resource_type(), "alpha");
  EXPECT_EQ(rules::find_rule("AWS-NOPE-001"), nullptr);
  // The same shared instance each time: rules are stateless and shared across scans.
  EXPECT_EQ(rules::find_rule("AWS-ZZZ-901").get(), rules::find_rule("AWS-ZZZ-901").get());
}

TEST(RuleRegistry, SelectsByIdsAndCategories) {
  EXPECT_EQ(ids(rules::select_rules({}, {})), ids(rules::all_rules()));
  EXPECT_EQ(test_ids(rules::select_rules({}, {})), (std::vector<std::string>{"AWS-AAA-901", "AWS-ZZZ-901"}));
  EXPECT_EQ(ids(rules::select_rules({"AWS-ZZZ-901"}, {})), std::vector<std::string>{"AWS-ZZZ-901"});
  EXPECT_EQ(test_ids(rules::select_rules({}, {"orphaned"})), std::vector<std::string>{"AWS-AAA-901"});
  EXPECT_TRUE(test_ids(rules::select_rules({}, {"modernization"})).empty());
  // Ids and categories together select the union, each rule once, in rule-id order.
  EXPECT_EQ(test_ids(rules::select_rules({"AWS-ZZZ-901", "AWS-ZZZ-901"}, {"orphaned", "idle"})),
            (std::vector<std::string>{"AWS-AAA-901", "AWS-ZZZ-901"}));
}

TEST(RuleRegistry, UnknownIdsAndCategoriesAreRefusedClearly) {
  try {
    rules::select_rules({"AWS-ZZZ-901", "aws-zzz-901"}, {});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // Every registered rule is listed, in id order (the real rules of the binary included).
    std::string known;
    for (const auto& id : ids(rules::all_rules())) known += (known.empty() ? "" : ", ") + id;
    EXPECT_EQ(std::string(e.what()), "Unknown rule id 'aws-zzz-901'; known rule ids: " + known);
    EXPECT_NE(known.find("AWS-AAA-901, "), std::string::npos);
  }
  try {
    rules::select_rules({}, {"Idle"});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown rule category 'Idle'; valid categories: orphaned, idle, overprovisioned, "
                 "commitment_mismatch, schedule_blindness, modernization");
  }
  rules::RuleRegistry empty;
  EXPECT_THROW(empty.select({"AWS-EC2-001"}, {}), ValueError);
  EXPECT_TRUE(empty.all().empty());
}

TEST(RuleRegistry, DuplicateRuleIdsAreAnError) {
  rules::RuleRegistry local;
  local.add(std::make_shared<const ZetaTestRule>());
  local.add(std::make_shared<const AlphaTestRule>());
  EXPECT_EQ(ids(local.all()), (std::vector<std::string>{"AWS-AAA-901", "AWS-ZZZ-901"}));
  local.add(std::make_shared<const ZetaTestRule>());
  EXPECT_THROW(local.all(), RuntimeError);
  EXPECT_THROW(local.add(nullptr), TypeError);
}

}  // namespace registry_test
