/*
 * Checks how the tags of a Bedrock resource are read from listTagsForResource and turned into an
 * ordered mapping. A fake endpoint queues replies that are handed out in order, and the tests
 * compare the mapping or the error that comes back. A reply without tags is an empty mapping,
 * while a bad record or a refused call has to throw, so that callers can tell "no tags" from "not
 * known".
 */
#include <gtest/gtest.h>

#include <string>

#include "support/fake_aws.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace bedrock_tags_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kArn = "arn:aws:bedrock:us-east-1:123456789012:provisioned-model/pt-1";
const char* kOperation = "POST /listTagsForResource";
}  // namespace

// A repeated key keeps the place of its first record and takes the value of the last, so b stays
// ahead of Owner but holds "2". Comparing the dump checks that order too. An empty value is kept.
TEST(BedrockTags, ReadsLowerCaseRecordsInOrderWithTheLaterDuplicateWinning) {
  FakeAws fake;
  fake.on_json(kOperation, R"({"tags":[{"key":"b","value":"1"},{"key":"Owner","value":""},{"key":"b","value":"2"}]})");
  fake.on_json(kOperation, R"({})");
  auto session = fake.session();
  auto bedrock = session.client("bedrock");
  EXPECT_EQ(rules::bedrock_tags(*bedrock, kArn).dump(), R"({"b":"2","Owner":""})");
  EXPECT_EQ(rules::bedrock_tags(*bedrock, kArn), nlohmann::ordered_json::object());
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(json::parse(requests[0].body), (json{{"resourceARN", kArn}}));
  EXPECT_TRUE(fake.problems().empty());
}

// Every malformed answer and every failed call is a failed read, never an empty mapping.
TEST(BedrockTags, MalformedAnswersAndErrorsThrow) {
  // A null "what" marks the case where the service itself refuses the call.
  struct Case {
    const char* body;
    int status;
    const char* what;
  };
  const Case cases[] = {
      {R"({"tags":[{"value":"x"}]})", 200, "'key'"},
      {R"({"tags":[{"key":"Owner"}]})", 200, "'value'"},
      {R"({"tags":[{"Key":"Owner","Value":"x"}]})", 200, "'key'"},
      // Shapes the service's model does not allow are refused while the reply is read.
      {R"({"tags":[{"key":"Owner","value":3}]})", 200, "Unable to parse response"},
      {R"({"tags":{"key":"Owner"}})", 200, "Unable to parse response"},
      {R"({"message":"no access"})", 403, nullptr},
  };
  for (const auto& c : cases) {
    FakeAws fake;
    fake.on_json(kOperation, c.body, c.status);
    auto session = fake.session();
    try {
      rules::bedrock_tags(*session.client("bedrock"), kArn);
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const aws::ServiceError& e) {
      EXPECT_EQ(c.what, nullptr) << c.body;
      EXPECT_EQ(e.http_status(), 403);
    } catch (const Error& e) {
      ASSERT_NE(c.what, nullptr) << c.body;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0U) << e.what();
    }
  }
}

}  // namespace bedrock_tags_test
