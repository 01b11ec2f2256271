#include <gtest/gtest.h>

#include "tarnveldo/rules/proposal_text.hpp"

namespace proposal_text_test {

using namespace tarnveldo;
using nlohmann::json;

TEST(ProposalText, PlainForms) {
  struct Case { json value; const char* text; };
  const Case cases[] = {
      {json("i-0abc"), "i-0abc"}, {json(12), "12"},        {json(-3), "-3"},         {json(12.5), "12.5"},
      {json(12.0), "12.0"},       {json(16.425), "16.425"}, {json(0.00001), "1e-05"}, {json(1e16), "1e+16"},
      {json(0.0001), "0.0001"},   {json(true), "True"},     {json(nullptr), "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::plain_text(c.value), c.text) << c.value.dump();
}

TEST(ProposalText, WasteTextAndTerraformSuffix) {
  EXPECT_EQ(rules::waste_text(std::nullopt), "N/A");
  EXPECT_EQ(rules::waste_text(0.0), "N/A");
  EXPECT_EQ(rules::waste_text(16.425), "16.425");
  EXPECT_EQ(rules::waste_text(30.0), "30.0");
  EXPECT_EQ(rules::waste_text(32.85), "32.85");
  EXPECT_EQ(rules::terraform_suffix("nat-0a1b-2c3d"), "nat_0a1b_2c3d");
  EXPECT_EQ(rules::terraform_suffix(""), "");
  // Every character a Terraform identifier cannot hold becomes "_".
  for (const auto& [id, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"+1+1", "_1_1"}, {"_2+3", "_2_3"}, {"a.b/c:d@e=f,g", "a_b_c_d_e_f_g"}, {"Fn_1", "Fn_1"}}) {
    EXPECT_EQ(rules::terraform_suffix(id), suffix) << id;
  }
  EXPECT_EQ(rules::join_lines({"a", "", "b"}), "a\n\nb\n");
}

}  // namespace proposal_text_test
