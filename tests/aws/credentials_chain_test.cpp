// The default credentials chain and the role-based sources, with STS served by moto.

#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/scoped_env.hpp"
#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/credentials_chain.hpp"

namespace credentials_chain_test {

using namespace tarnveldo;
using namespace tarnveldo::aws;
using namespace std::chrono_literals;
using tarnveldo::testing::AwsUserEnv;
using tarnveldo::testing::MotoServer;
namespace dt = tarnveldo::core::datetime;

namespace {

// The identity STS reports for a set of credentials (moto tracks the roles it handed out).
std::string caller_arn(const Credentials& c) {
  SessionOptions options;
  options.credentials = std::make_shared<StaticCredentialsProvider>(c);
  options.region = "us-east-1";
  options.sleeper = [](std::chrono::milliseconds) {};
  return Session(options).client("sts")->call("GetCallerIdentity")["Arn"].get<std::string>();
}

// A user whose STS calls go to moto, as AWS_ENDPOINT_URL sends them.
struct MotoUser : AwsUserEnv {
  MotoUser() { env().set("AWS_ENDPOINT_URL", MotoServer::instance()->url()); }
};

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CredentialsError& e) {
    return e.what();
  }
  return "(no CredentialsError)";
}

}  // namespace

TEST(CredentialsChain, EnvironmentWinsUnlessAProfileIsGivenExplicitly) {
  AwsUserEnv user;
  user.write_credentials("[dev]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = s\n");
  user.env().set("AWS_ACCESS_KEY_ID", "AKIDENV");
  user.env().set("AWS_SECRET_ACCESS_KEY", "secret");
  user.env().set("AWS_PROFILE", "dev");
  EXPECT_EQ(default_credentials_provider()->get().access_key_id, "AKIDENV");
  Credentials explicit_profile = default_credentials_provider(std::string("dev"))->get();
  EXPECT_EQ(explicit_profile.access_key_id, "AKIDPROFILE");
  EXPECT_EQ(explicit_profile.source, "shared-config");
}

TEST(CredentialsChain, ProfileStaticKeysFromEitherFile) {
  AwsUserEnv user;
  user.write_config("[default]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = s1\n"
                    "[profile tok]\naws_access_key_id = AKIDTOK\naws_secret_access_key = s2\n"
                    "aws_session_token = t2\n");
  EXPECT_EQ(default_credentials_provider()->get().access_key_id, "AKIDCONFIG");
  user.write_credentials("[default]\naws_access_key_id = AKIDCREDS\naws_secret_access_key = s3\n");
  EXPECT_EQ(default_credentials_provider()->get().access_key_id, "AKIDCREDS");
  Credentials tok = default_credentials_provider(std::string("tok"))->get();
  EXPECT_EQ(tok.session_token, "t2");
  EXPECT_EQ(tok.secret_access_key, "s2");
}

TEST(CredentialsChain, NothingConfiguredRaisesNoCredentials) {
  AwsUserEnv user;
  auto provider = default_credentials_provider();
  EXPECT_THROW(provider->get(), NoCredentialsError);
  EXPECT_THROW(default_credentials_provider(std::string("missing"))->get(), ProfileNotFoundError);
}

TEST(CredentialsChain, CredentialProcessOfTheProfile) {
  AwsUserEnv user;
  auto script = user.home().write(
      "bin/creds", "#!/bin/sh\necho '{\"Version\":1,\"AccessKeyId\":\"AKIDPROC\",\"SecretAccessKey\":\"x\"}'\n", 0700);
  user.write_config("[profile proc]\ncredential_process = " + script.string() + " --flag\n");
  Credentials c = default_credentials_provider(std::string("proc"))->get();
  EXPECT_EQ(c.access_key_id, "AKIDPROC");
  EXPECT_EQ(c.source, "custom-process");
}

TEST(CredentialsChain, ConfigurationsThatCannotWorkAreRefusedClearly) {
  AwsUserEnv user;
  user.write_config(
      "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
      "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = c\n"
      "[profile c]\nrole_arn = arn:aws:iam::1:role/c\nsource_profile = a\n"
      "[profile mfa]\nrole_arn = arn:aws:iam::1:role/m\nsource_profile = keys\nmfa_serial = arn:aws:iam::1:mfa/me\n"
      "[profile both]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = keys\ncredential_source = Environment\n"
      "[profile neither]\nrole_arn = arn:aws:iam::1:role/x\n"
      "[profile odd-source]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Laptop\n"
      "[profile env-source]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Environment\n"
      "[profile lost]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = nowhere\n"
      "[profile empty-source]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = empty\n"
      "[profile empty]\nregion = us-east-1\n"
      "[profile half]\naws_access_key_id = AKIDHALF\n"
      "[profile sso]\nsso_session = corp\nsso_account_id = 1\n");
  user.write_credentials("[keys]\naws_access_key_id = AKIDKEYS\naws_secret_access_key = KEYSECRET\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a",
       "Infinite loop in credential configuration: profile (c) names source_profile (a), which was already "
       "visited. Visited profiles: a, b, c"},
      {"mfa", "Profile (mfa) needs an MFA code (mfa_serial) to assume arn:aws:iam::1:role/m"},
      {"both", "Profile (both) has both source_profile and credential_source; use one"},
      {"neither", "Profile (neither) has role_arn but neither source_profile nor credential_source"},
      {"odd-source", "Profile (odd-source) has an unsupported credential_source \"Laptop\"; valid values are "
                     "Environment, Ec2InstanceMetadata and EcsContainer"},
      {"env-source", "credential_source Environment of profile (env-source): AWS_ACCESS_KEY_ID and "
                     "AWS_SECRET_ACCESS_KEY are not both set"},
      {"lost", "The source_profile (nowhere) of profile (lost) could not be found"},
      {"empty-source", "The source_profile (empty) of profile (empty-source) has no credentials"},
      {"half", "Profile (half) has only one of aws_access_key_id and aws_secret_access_key"},
      {"sso", "Profile (sso) signs in through IAM Identity Center (SSO)"},
  };
  for (const auto& [profile, message] : cases) {
    std::string text = error_of([&] { default_credentials_provider(profile)->get(); });
    EXPECT_EQ(text.substr(0, message.size()), message) << text;
    EXPECT_EQ(text.find("KEYSECRET"), std::string::npos);
  }
}

TEST(CredentialsChain, RoleChainAssumedThroughStsWithItsParameters) {
  TARNVELDO_REQUIRE_MOTO();
  MotoUser user;
  user.write_credentials("[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n");
  user.write_config(
      "[profile mid]\nrole_arn = arn:aws:iam::111111111111:role/mid\nsource_profile = base\n"
      "[profile top]\nrole_arn = arn:aws:iam::222222222222:role/top\nsource_profile = mid\n"
      "role_session_name = nightly-scan\nexternal_id = ext-42\nduration_seconds = 900\nregion = eu-west-1\n");
  const auto before = dt::now_utc();
  Credentials c = default_credentials_provider(std::string("top"))->get();
  EXPECT_EQ(c.source, "assume-role");
  EXPECT_NE(c.access_key_id, "AKIDBASE");
  EXPECT_FALSE(c.session_token.empty());
  ASSERT_TRUE(c.expiration);
  EXPECT_GT(*c.expiration, before + 14min);
  EXPECT_LT(*c.expiration, before + 16min);
  EXPECT_EQ(caller_arn(c), "arn:aws:sts::222222222222:assumed-role/top/nightly-scan");

  Credentials mid = default_credentials_provider(std::string("mid"))->get();
  EXPECT_NE(caller_arn(mid).find("arn:aws:sts::111111111111:assumed-role/mid/tarnveldo-session-"), std::string::npos);
}

TEST(CredentialsChain, CredentialSourceEnvironmentAssumesWithTheEnvironmentKeys) {
  TARNVELDO_REQUIRE_MOTO();
  MotoUser user;
  user.env().set("AWS_ACCESS_KEY_ID", "AKIDENV");
  user.env().set("AWS_SECRET_ACCESS_KEY", "env-secret");
  user.write_config("[profile member]\nrole_arn = arn:aws:iam::333333333333:role/reader\n"
                    "credential_source = Environment\nrole_session_name = s1\n");
  Credentials c = default_credentials_provider(std::string("member"))->get();
  EXPECT_EQ(caller_arn(c), "arn:aws:sts::333333333333:assumed-role/reader/s1");
}

TEST(CredentialsChain, WebIdentityFromTheEnvironment) {
  TARNVELDO_REQUIRE_MOTO();
  MotoUser user;
  auto token = user.home().write("token.jwt", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln\n");
  user.env().set("AWS_WEB_IDENTITY_TOKEN_FILE", token.string());
  user.env().set("AWS_ROLE_ARN", "arn:aws:iam::444444444444:role/pod");
  user.env().set("AWS_ROLE_SESSION_NAME", "pod-session");
  Credentials c = default_credentials_provider()->get();
  EXPECT_EQ(c.source, "assume-role-with-web-identity");
  EXPECT_FALSE(c.session_token.empty());
  EXPECT_TRUE(c.expiration);
}

TEST(AssumeRoleSessions, RenewWithTheSameParametersBeforeExpiry) {
  TARNVELDO_REQUIRE_MOTO();
  MotoUser user;
  dt::TimePoint now = dt::now_utc();
  RoleProviderOptions options;
  options.refresh.clock = [&] { return now; };
  AssumeRoleParams params;
  params.role_arn = "arn:aws:iam::555555555555:role/TarnveldoScanner";
  params.role_session_name = "tarnveldo-scanner";
  params.duration_seconds = 3600;
  AssumeRoleProvider provider(std::make_shared<StaticCredentialsProvider>("AKIDMGMT", "mgmt-secret"), params,
                              options);
  Credentials first = provider.get();
  EXPECT_EQ(provider.get().access_key_id, first.access_key_id);
  now += 50min;  // within the advisory window of the hour-long session
  Credentials second = provider.get();
  EXPECT_NE(second.access_key_id, first.access_key_id);
  EXPECT_EQ(caller_arn(second), "arn:aws:sts::555555555555:assumed-role/TarnveldoScanner/tarnveldo-scanner");
  now += 2h;  // past the first session's end: renewed again
  EXPECT_NE(provider.get().access_key_id, second.access_key_id);
}

TEST(AssumeRoleSessions, SendsItsParametersAndPassesStsRefusalsOn) {
  AwsUserEnv user;
  tarnveldo::testing::FakeAws sts;
  user.env().set("AWS_ENDPOINT_URL", sts.url());
  sts.expect_signing("sts", "us-east-1");
  sts.on_xml("AssumeRole",
             "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>User is not authorized "
             "to perform: sts:AssumeRole</Message></Error><RequestId>r-1</RequestId></ErrorResponse>",
             403);
  AssumeRoleParams params;
  params.role_arn = "arn:aws:iam::666666666666:role/Scanner";
  params.role_session_name = "tarnveldo-scanner";
  params.duration_seconds = 3600;
  params.external_id = "";
  AssumeRoleProvider provider(std::make_shared<StaticCredentialsProvider>("AKIDMGMT", "mgmt-secret"), params);
  try {
    provider.get();
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "AccessDenied");
    EXPECT_EQ(e.operation(), "AssumeRole");
    EXPECT_EQ(std::string(e.what()).find("mgmt-secret"), std::string::npos);
  }
  auto requests = sts.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].form_value("RoleArn"), "arn:aws:iam::666666666666:role/Scanner");
  EXPECT_EQ(requests[0].form_value("RoleSessionName"), "tarnveldo-scanner");
  EXPECT_EQ(requests[0].form_value("DurationSeconds"), "3600");
  EXPECT_FALSE(requests[0].form.contains("ExternalId")) << "an empty external id is not sent";
  EXPECT_NE(requests[0].header("authorization").find("Credential=AKIDMGMT/"), std::string::npos);
  EXPECT_TRUE(sts.problems().empty());
}

}  // namespace credentials_chain_test
