// Identifiers that are valid in AWS but hostile to the generated texts: names that begin with
// "-" (read as options by the AWS command line) and ids whose characters a Terraform resource
// name cannot hold.

#include <gtest/gtest.h>

#include <regex>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/schemas.hpp"
#include "tarnveldo/rules/registry.hpp"

namespace hostile_names_test {

using namespace tarnveldo;

namespace {

core::Finding finding_for(const core::BaseRule& rule, const std::string& resource_id,
                          nlohmann::ordered_json evidence = nlohmann::ordered_json::object()) {
  return core::Finding::create({.tenant_id = "t", .account_id = "123456789012", .region = "us-east-1",
                                .resource_id = resource_id, .resource_type = rule.resource_type(),
                                .rule_id = rule.rule_id(), .evidence = std::move(evidence)});
}

}  // namespace

TEST(HostileNames, OptionLikeNamesGetNoProposal) {
  struct Case {
    std::string rule_id;
    std::string resource_id;
    nlohmann::ordered_json evidence;
  };
  const std::vector<Case> cases = {
      {"AWS-LAMBDA-001", "arn:aws:lambda:us-east-1:1:function:x", {{"function_name", "--debug"}}},
      {"AWS-LAMBDA-001", "arn:aws:lambda:us-east-1:1:function:x", {{"function_name", "-x"}}},
      {"AWS-LAMBDA-001", "--debug", nlohmann::ordered_json::object()},
      {"AWS-EC2-001", "--endpoint-url=http://127.0.0.1:9", nlohmann::ordered_json::object()},
      {"AWS-NGW-001", "-x", nlohmann::ordered_json::object()},
  };
  for (const auto& c : cases) {
    auto rule = rules::find_rule(c.rule_id);
    ASSERT_NE(rule, nullptr) << c.rule_id;
    try {
      auto proposal = rule->generate_remediation(finding_for(*rule, c.resource_id, c.evidence));
      ADD_FAILURE() << c.rule_id << " " << c.resource_id << ": proposal made:\n" << proposal.cli_script.value_or("");
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("would be read as an option"), std::string::npos) << e.what();
    }
  }
}

TEST(HostileNames, TerraformResourceNamesAreIdentifiers) {
  // Every resource address in a snippet: a type, a dot and a name of letters, digits and "_"
  // beginning with a letter.
  // A reference to one of the resource's attributes ("aws_x.name.resource_id") ends in that attribute.
  const std::regex address(R"(\baws_[a-z_]+\.([^\s{}]+?)(?:\.(?:resource_id|scalable_dimension|service_namespace))?(?=[\s{}]|$))");
  const std::regex identifier("[A-Za-z][A-Za-z0-9_]*");
  int checked = 0;
  for (const auto& rule : rules::all_rules()) {
    for (const std::string id : {"+1+1", "_2+3", "a.b:c/d@e=f,g"}) {
      std::optional<std::string> terraform;
      try {
        terraform = rule->generate_remediation(finding_for(*rule, id)).terraform;
      } catch (const ValueError&) {
        continue;  // the rule refuses this id for its own texts: nothing is written
      }
      if (!terraform) continue;
      for (auto it = std::sregex_iterator(terraform->begin(), terraform->end(), address); it != std::sregex_iterator();
           ++it) {
        EXPECT_TRUE(std::regex_match((*it)[1].str(), identifier)) << rule->rule_id() << " " << id << ": " << (*it)[0];
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 8) << "too few snippets were checked";
}

}  // namespace hostile_names_test
