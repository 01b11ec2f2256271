// Our signatures checked by moto's own verifier (a moto_server with authentication on).

#include <gtest/gtest.h>

#include "support/moto.hpp"
#include "tarnveldo/aws/errors.hpp"

namespace tarnveldo::aws::moto_signed_test {
namespace {

using testing::MotoServer;

// Builds a session for the authenticating server with that server's own key pair, or with another
// secret if an override is given. It uses the server pointer unchecked, so the fixture's SetUp
// must have run first. The sleeper does nothing, so that retries cost no waiting time.
Session signed_session(const std::string& secret_override = "") {
  MotoServer* moto = MotoServer::instance_with_auth();
  SessionOptions options;
  options.credentials = std::make_shared<StaticCredentialsProvider>(
      moto->access_key_id, secret_override.empty() ? moto->secret_access_key : secret_override);
  options.region = "us-east-1";
  options.endpoints.endpoint_url = moto->url();
  options.sleeper = [](std::chrono::milliseconds) {};
  return Session(options);
}

class MotoSignedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips instead of failing when the server cannot be had, and so keeps the test bodies from
    // using a null pointer.
    if (!MotoServer::instance_with_auth()) GTEST_SKIP() << "moto_server unavailable: " << MotoServer::unavailable_reason();
  }
};

TEST_F(MotoSignedTest, SignedRequestsOfEveryProtocolAreAccepted) {
  Session session = signed_session();
  json me = session.client("sts")->call("GetCallerIdentity");
  EXPECT_EQ(me["Arn"], "arn:aws:iam::123456789012:user/tester");
  EXPECT_TRUE(session.client("ec2")->call("DescribeVolumes", {{"MaxResults", 5}})["Volumes"].is_array());
  EXPECT_TRUE(session.client("dynamodb")->call("ListTables")["TableNames"].is_array());
  EXPECT_TRUE(session.client("logs")->call("DescribeLogGroups")["logGroups"].is_array());
  EXPECT_TRUE(session.client("elbv2")->call("DescribeLoadBalancers")["LoadBalancers"].is_array());
  auto s3 = session.client("s3");
  EXPECT_TRUE(s3->call("ListBuckets")["Buckets"].is_array());
}

TEST_F(MotoSignedTest, AWrongSecretIsRefused) {
  Session session = signed_session("not-the-secret");
  // STS reports errors in XML and DynamoDB in JSON; both must end up as the same code and status.
  for (const char* service : {"sts", "dynamodb"}) {
    SCOPED_TRACE(service);
    try {
      if (std::string(service) == "sts") session.client(service)->call("GetCallerIdentity");
      else session.client(service)->call("ListTables");
      // Not fatal, unlike FAIL(), so the loop still goes on to the second service.
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), "SignatureDoesNotMatch") << e.what();
      EXPECT_EQ(e.http_status(), 403);
    }
  }
}

}  // namespace
}  // namespace tarnveldo::aws::moto_signed_test
