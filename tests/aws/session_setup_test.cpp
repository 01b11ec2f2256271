// Sessions set up from a profile: credentials chain, region, endpoint and client settings.

#include <gtest/gtest.h>

#include "support/moto.hpp"
#include "support/scoped_env.hpp"
#include "tarnveldo/aws/session_setup.hpp"

namespace session_setup_test {

using namespace tarnveldo;
using namespace tarnveldo::aws;
using tarnveldo::testing::AwsUserEnv;
using tarnveldo::testing::MotoServer;

TEST(SessionSetup, ProfileSettingsReachTheSession) {
  AwsUserEnv user;
  user.write_config("[profile tools]\nregion = eu-west-2\nendpoint_url = http://127.0.0.1:1\nretry_mode = legacy\n"
                    "ca_bundle = /etc/ssl/custom.pem\ns3 =\n  addressing_style = path\nservices = svc\n"
                    "[services svc]\nec2 =\n  endpoint_url = http://127.0.0.1:2\n");
  SessionOptions o = session_options_for_profile(std::string("tools"));
  EXPECT_EQ(o.region, "eu-west-2");
  EXPECT_EQ(o.endpoints.profile_endpoint_url, "http://127.0.0.1:1");
  EXPECT_EQ(o.endpoints.profile_service_endpoint_urls.at("ec2"), "http://127.0.0.1:2");
  ASSERT_TRUE(o.retry);
  EXPECT_EQ(o.retry->mode, "legacy");
  EXPECT_EQ(o.retry->max_attempts, 5);
  ASSERT_TRUE(o.transport);
  EXPECT_EQ(o.transport->ca_bundle, "/etc/ssl/custom.pem");
  EXPECT_EQ(o.s3_addressing_style, "path");
  ASSERT_TRUE(o.credentials);

  // The environment's settings win over the profile's.
  user.env().set("AWS_REGION", "ap-southeast-2");
  user.env().set("AWS_MAX_ATTEMPTS", "2");
  user.env().set("AWS_CA_BUNDLE", "/etc/ssl/env.pem");
  SessionOptions env = session_options_for_profile(std::string("tools"));
  EXPECT_EQ(env.region, "ap-southeast-2");
  EXPECT_EQ(env.retry->max_attempts, 2);
  EXPECT_FALSE(env.transport);

  EXPECT_THROW(session_options_for_profile(std::string("absent")), ProfileNotFoundError);
}

TEST(SessionSetup, ProfileKeysAndEndpointMakeAWorkingSession) {
  TARNVELDO_REQUIRE_MOTO();
  AwsUserEnv user;
  user.write_config("[default]\nregion = us-east-1\nendpoint_url = " + MotoServer::instance()->url() + "\n");
  user.write_credentials("[default]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = s\n");
  Session session(session_options_for_profile());
  EXPECT_EQ(session.region(), "us-east-1");
  auto identity = session.client("sts")->call("GetCallerIdentity");
  EXPECT_EQ(identity["Account"], "123456789012");
}

}  // namespace session_setup_test
