// `tarnveldo scan` when a rule's listing fails part-way: the findings made before the failure
// are written, the rule is listed among the failed rules and the exit status is 3.

#include <gtest/gtest.h>

#include "support/test_paths.hpp"
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/fake_aws.hpp"

namespace scan_partial_listing_test {

// Sets up two ListSecrets replies on a fake endpoint, runs the built binary against it through a
// shell pipe and parses the JSON it prints. The first reply carries one secret and a NextToken, so
// the scan must ask again; the second is a 400, so the failure comes when one finding already
// exists. The checks take the exit status first, then that finding, then the failed rule.
TEST(ScanPartialListing, SecretsOfPageOneAreWrittenAndTheRuleFails) {
  tarnveldo::testing::FakeAws fake;
  for (int i = 0; i < 3; ++i) {
    fake.on_xml("GetCallerIdentity",
                "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account>"
                "<Arn>arn:aws:iam::111122223333:user/t</Arn><UserId>U</UserId></GetCallerIdentityResult>"
                "</GetCallerIdentityResponse>");
  }
  fake.on_json("ListSecrets",
               R"({"SecretList":[{"Name":"old","ARN":"arn:aws:secretsmanager:us-east-1:111122223333:secret:old-AbCdEf"}],
                   "NextToken":"p2"})");
  fake.on_json("ListSecrets", R"({"__type":"AccessDeniedException","message":"not on page two"})", 400);
  // The inherited profile and session token are dropped and both AWS files point at /dev/null, so
  // the developer's own settings cannot leak in. Discarding stderr leaves only the JSON in the
  // pipe.
  const std::string command = "env -u AWS_PROFILE -u AWS_DEFAULT_PROFILE -u AWS_SESSION_TOKEN AWS_ENDPOINT_URL=" +
                              fake.url() +
                              " AWS_ACCESS_KEY_ID=AKIDTEST AWS_SECRET_ACCESS_KEY=secret AWS_REGION=us-east-1 "
                              "AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null "
                              "AWS_EC2_METADATA_DISABLED=true AWS_MAX_ATTEMPTS=1 '" +
                              std::string(TARNVELDO_CLI_PATH) + "' scan --rules AWS-SECRETS-001 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 4096> buf{};
  // Drain the pipe before pclose, which waits for the child to end.
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int raw = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 3) << out;
  const auto envelope = nlohmann::json::parse(out);
  // Fatal, because indexing an empty const array below would be undefined.
  ASSERT_EQ(envelope["findings"].size(), 1u);
  EXPECT_EQ(envelope["findings"][0]["resource_id"], "arn:aws:secretsmanager:us-east-1:111122223333:secret:old-AbCdEf");
  ASSERT_EQ(envelope["failed_rules"].size(), 1u);
  EXPECT_EQ(envelope["failed_rules"][0]["rule_id"], "AWS-SECRETS-001");
  EXPECT_NE(envelope["failed_rules"][0]["error"].get<std::string>().find("ListSecrets failed part-way"),
            std::string::npos);
}

}  // namespace scan_partial_listing_test
