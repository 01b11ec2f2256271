#include <gtest/gtest.h>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/providers/aws/modelcatalog.hpp"

namespace modelcatalog_test {

using namespace tarnveldo::providers::aws;
using nlohmann::json;

namespace {
const std::string ARN_PREFIX = "arn:aws:bedrock:us-east-1::foundation-model/";
const std::string SONNET_V2 = "anthropic.claude-3-5-sonnet-20241022-v2:0";
const std::string SONNET_35 = "anthropic.claude-3-5-sonnet-20240620-v1:0";
const std::string SONNET_3 = "anthropic.claude-3-sonnet-20240229-v1:0";
}  // namespace

TEST(ModelCatalog, TablesHoldTwelveIdsEachInOneFamily) {
  std::set<std::string> seen;
  std::set<std::string> families;
  std::vector<std::string> vendors;
  for (const auto& [vendor, table] : ALL_FAMILIES) {
    vendors.push_back(vendor);
    for (const auto& [family, ids] : *table) {
      EXPECT_TRUE(families.insert(family).second) << family;
      for (const auto& id : ids) EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
  EXPECT_EQ(vendors, (std::vector<std::string>{"claude", "nova", "llama", "mistral"}));
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(TOP_TIER_MODELS.size(), 7u);
  for (const auto& id : TOP_TIER_MODELS) EXPECT_EQ(seen.count(id), 1u) << id;
}

// The rules read the tables themselves, so their exact content and order are checked here.
TEST(ModelCatalog, TablesHoldExactlyTheCatalog) {
  EXPECT_EQ(CLAUDE_FAMILIES,
            (FamilyTable{{"claude-sonnet", {SONNET_V2, SONNET_35, SONNET_3}},
                         {"claude-haiku",
                          {"anthropic.claude-3-5-haiku-20241022-v1:0", "anthropic.claude-3-haiku-20240307-v1:0"}},
                         {"claude-opus", {"anthropic.claude-3-opus-20240229-v1:0"}}}));
  EXPECT_EQ(NOVA_FAMILIES, (FamilyTable{{"nova-pro", {"amazon.nova-pro-v1:0"}},
                                        {"nova-lite", {"amazon.nova-lite-v1:0"}},
                                        {"nova-micro", {"amazon.nova-micro-v1:0"}}}));
  EXPECT_EQ(LLAMA_FAMILIES, (FamilyTable{{"llama3-70b", {"meta.llama3-70b-instruct-v1:0"}},
                                         {"llama3-8b", {"meta.llama3-8b-instruct-v1:0"}}}));
  EXPECT_EQ(MISTRAL_FAMILIES, (FamilyTable{{"mistral-large", {"mistral.mistral-large-2407-v1:0"}}}));
  ASSERT_EQ(ALL_FAMILIES.size(), 4u);
  EXPECT_EQ(ALL_FAMILIES[0].second, &CLAUDE_FAMILIES);
  EXPECT_EQ(ALL_FAMILIES[1].second, &NOVA_FAMILIES);
  EXPECT_EQ(ALL_FAMILIES[2].second, &LLAMA_FAMILIES);
  EXPECT_EQ(ALL_FAMILIES[3].second, &MISTRAL_FAMILIES);
  EXPECT_EQ(TOP_TIER_MODELS, (std::set<std::string, std::less<>>{
                                 "anthropic.claude-3-opus-20240229-v1:0", SONNET_V2, SONNET_35, SONNET_3,
                                 "amazon.nova-pro-v1:0", "meta.llama3-70b-instruct-v1:0",
                                 "mistral.mistral-large-2407-v1:0"}));
  EXPECT_EQ(REGIONAL_UNAVAILABLE_CODES,
            (std::set<std::string, std::less<>>{"UnknownEndpointError", "UnknownServiceError",
                                                "EndpointConnectionError"}));
}

TEST(ModelCatalog, StripArn) {
  const std::pair<std::string, std::string> cases[] = {
      {ARN_PREFIX + SONNET_3, SONNET_3},
      {SONNET_3, SONNET_3},
      {"arn:aws:bedrock:us-east-1:123456789012:provisioned-model/", ""},
      {"", ""},
      {"a/b/c", "c"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(strip_arn(input), expected) << input;
}

TEST(ModelCatalog, ClassifyFamily) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"anthropic.claude-3-haiku-20240307-v1:0", "claude-haiku"},
      {ARN_PREFIX + "anthropic.claude-3-haiku-20240307-v1:0", "claude-haiku"},
      {SONNET_V2, "claude-sonnet"},
      {"anthropic.claude-3-opus-20240229-v1:0", "claude-opus"},
      {"amazon.nova-micro-v1:0", "nova-micro"},
      {"meta.llama3-8b-instruct-v1:0", "llama3-8b"},
      {"mistral.mistral-large-2407-v1:0", "mistral-large"},
      {"anthropic.claude-v2", std::nullopt},
      {"ANTHROPIC.CLAUDE-3-HAIKU-20240307-V1:0", std::nullopt},
      {"anthropic.claude-3-haiku", std::nullopt},
      {"", std::nullopt},
      {ARN_PREFIX, std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(classify_family(input), expected) << input;
}

TEST(ModelCatalog, NewerVersions) {
  using Set = std::set<std::string, std::less<>>;
  const Set all_sonnets = {SONNET_V2, SONNET_35, SONNET_3};
  struct Case {
    std::string model;
    Set available;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {SONNET_3, all_sonnets, {SONNET_V2, SONNET_35}},
      {ARN_PREFIX + SONNET_3, all_sonnets, {SONNET_V2, SONNET_35}},
      {SONNET_3, {SONNET_35}, {SONNET_35}},
      {SONNET_35, all_sonnets, {SONNET_V2}},
      {SONNET_V2, all_sonnets, {}},
      {"amazon.nova-pro-v1:0", {"amazon.nova-pro-v1:0", "amazon.nova-lite-v1:0"}, {}},
      {"anthropic.claude-3-haiku-20240307-v1:0", {"anthropic.claude-3-5-haiku-20241022-v1:0"},
       {"anthropic.claude-3-5-haiku-20241022-v1:0"}},
      {"unknown.model-v1:0", all_sonnets, {}},
      {SONNET_3, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(newer_versions(c.model, c.available), c.expected) << c.model;
}

TEST(ModelCatalog, TopTier) {
  const std::pair<std::string, bool> cases[] = {
      {"amazon.nova-pro-v1:0", true},
      {"amazon.nova-lite-v1:0", false},
      {"anthropic.claude-3-5-haiku-20241022-v1:0", false},
      {"anthropic.claude-3-haiku-20240307-v1:0", false},
      {ARN_PREFIX + SONNET_35, true},
      {"anthropic.claude-3-opus-20240229-v1:0", true},
      {"meta.llama3-70b-instruct-v1:0", true},
      {"meta.llama3-8b-instruct-v1:0", false},
      {"mistral.mistral-large-2407-v1:0", true},
      {"", false},
  };
  for (const auto& [model, expected] : cases) EXPECT_EQ(is_top_tier(model), expected) << model;
}

TEST(ModelCatalog, UnavailabilityFromErrorFacts) {
  auto service = [](const std::string& code, const std::string& message) {
    return ErrorFacts{"ServiceError", json{{"Error", {{"Code", code}, {"Message", message}}}}};
  };
  struct Case {
    std::string name;
    ErrorFacts error;
    bool expected;
  };
  const Case cases[] = {
      {"unreachable endpoint", {"EndpointConnectionError", std::nullopt}, true},
      {"unreachable endpoint with a response", {"EndpointConnectionError", json{{"Error", {{"Code", "X"}}}}}, true},
      {"unknown endpoint", {"UnknownEndpointError", std::nullopt}, true},
      {"unknown service", {"UnknownServiceError", std::nullopt}, true},
      {"code names unavailability", service("UnknownEndpointError", ""), true},
      {"not available, any case", service("ValidationException", "Model is NOT Available in this account"), true},
      {"region not supported", service("ValidationException", "This Region is not supported"), true},
      {"region not enabled", service("ValidationException", "The service is not ENABLED for region eu-north-1"), true},
      {"region alone", service("ValidationException", "Invalid region name"), false},
      {"other code with unavailability text", service("AccessDeniedException", "not available"), false},
      {"code case matters", service("validationexception", "not available"), false},
      {"no response", {"ReadTimeoutError", std::nullopt}, false},
      {"response without Error", {"ServiceError", json{{"ResponseMetadata", json::object()}}}, false},
      {"empty Error", {"ServiceError", json{{"Error", json::object()}}}, false},
      {"response not a mapping", {"ServiceError", json::array({"Error"})}, false},
      {"response is a text", {"ServiceError", json("ValidationException not available")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bedrock_unavailable_error(c.error), c.expected) << c.name;
}

TEST(ModelCatalog, UnavailabilityFromRaisedErrors) {
  namespace aws = tarnveldo::aws;
  const aws::EndpointConnectionError unreachable("Could not connect to the endpoint URL");
  const aws::UnknownEndpointError no_endpoint("Unable to construct an endpoint for bedrock in region xx-east-9");
  const aws::UnknownServiceError unknown("Unknown service: 'bedrock'");
  const aws::ReadTimeoutError timeout("Read timeout");
  const aws::ServiceError not_offered("ValidationException", "The model is not available in this Region", 400, "r",
                                      "ListFoundationModels");
  const aws::ServiceError region_only("ValidationException", "Unknown region", 400, "r", "ListFoundationModels");
  const aws::ServiceError denied("AccessDeniedException", "not available to you", 403, "r", "ListFoundationModels");
  const tarnveldo::ValueError plain("not available in this region");

  EXPECT_TRUE(is_bedrock_unavailable_error(unreachable));
  EXPECT_TRUE(is_bedrock_unavailable_error(no_endpoint));
  EXPECT_TRUE(is_bedrock_unavailable_error(unknown));
  EXPECT_FALSE(is_bedrock_unavailable_error(timeout));
  EXPECT_TRUE(is_bedrock_unavailable_error(not_offered));
  EXPECT_FALSE(is_bedrock_unavailable_error(region_only));
  EXPECT_FALSE(is_bedrock_unavailable_error(denied));
  EXPECT_FALSE(is_bedrock_unavailable_error(plain));
}

}  // namespace modelcatalog_test
