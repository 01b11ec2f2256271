// Endpoint resolution: regional hosts, global services, partitions and overrides.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scoped_env.hpp"
#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/endpoints.hpp"
#include "tarnveldo/aws/errors.hpp"

namespace tarnveldo::aws::endpoints_test {
namespace {

// Clears the endpoint variables, then sets `vars`; restores everything afterwards.
class EnvGuard {
 public:
  // Clearing comes before setting, or the prefix removal would wipe the values just given. The
  // prefix also catches the per-service variables, so settings on the developer's machine cannot
  // redirect a test.
  explicit EnvGuard(const std::vector<std::pair<std::string, std::string>>& vars) {
    env_.unset_prefix("AWS_ENDPOINT_URL");
    env_.unset("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
    for (const auto& [k, v] : vars) env_.set(k, v);
  }

 private:
  // Restores the environment when the guard goes out of scope, which is why the tests below give
  // each guard its own block.
  testing::ScopedEnv env_;
};

TEST(Endpoints, AwsHostsAndSigningRegions) {
  EnvGuard env({});
  struct Case {
    const char* service;
    const char* region;
    const char* host;
    const char* signing_region;
  };
  // The host label can differ from the service name (cloudwatch becomes monitoring). Global
  // services ignore the requested region but stay in its partition: organizations in us-gov-east-1
  // goes to us-gov-west-1 and signs for it. China adds the .cn suffix, and sts without a region
  // falls back to its global host, signed for us-east-1.
  const Case cases[] = {
      {"ec2", "eu-west-1", "ec2.eu-west-1.amazonaws.com", "eu-west-1"},
      {"cloudwatch", "us-west-2", "monitoring.us-west-2.amazonaws.com", "us-west-2"},
      {"elbv2", "ap-south-1", "elasticloadbalancing.ap-south-1.amazonaws.com", "ap-south-1"},
      {"ce", "eu-west-1", "ce.us-east-1.amazonaws.com", "us-east-1"},
      {"organizations", "ap-northeast-1", "organizations.us-east-1.amazonaws.com", "us-east-1"},
      {"cost-optimization-hub", "eu-central-1", "cost-optimization-hub.us-east-1.amazonaws.com", "us-east-1"},
      {"sagemaker", "eu-west-1", "api.sagemaker.eu-west-1.amazonaws.com", "eu-west-1"},
      {"ecr", "us-east-2", "api.ecr.us-east-2.amazonaws.com", "us-east-2"},
      {"ec2", "cn-north-1", "ec2.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"ce", "cn-northwest-1", "ce.cn-northwest-1.amazonaws.com.cn", "cn-northwest-1"},
      {"ec2", "us-gov-west-1", "ec2.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"organizations", "us-gov-east-1", "organizations.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"sts", "", "sts.amazonaws.com", "us-east-1"},
      {"sts", "eu-west-3", "sts.eu-west-3.amazonaws.com", "eu-west-3"},
      {"s3", "eu-west-1", "s3.eu-west-1.amazonaws.com", "eu-west-1"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the same checks run for every case.
    SCOPED_TRACE(std::string(c.service) + " " + c.region);
    ResolvedEndpoint ep = resolve_endpoint(service_model(c.service), c.region, EndpointConfig{});
    EXPECT_EQ(ep.scheme, "https");
    EXPECT_EQ(ep.host, c.host);
    EXPECT_EQ(ep.signing_region, c.signing_region);
    EXPECT_FALSE(ep.custom);
  }
}

TEST(Endpoints, ErrorsOfUnknownServicesRegionsAndMissingRegions) {
  EnvGuard env({});
  Session session = Session::from_keys("AKID", "secret");
  try {
    // The error comes from creating the client, before any request, so a misspelt service name
    // fails early.
    session.client("not-a-service", "us-east-1");
    FAIL() << "no error";
  } catch (const UnknownServiceError& e) {
    EXPECT_EQ(e.kind(), "UnknownServiceError");
    EXPECT_NE(std::string(e.what()).find("Unknown service: 'not-a-service'"), std::string::npos);
  }
  try {
    // A region with spaces cannot form a host name, so it is refused here instead of failing later
    // in DNS.
    session.client("bedrock", "mars central 1");
    FAIL() << "no error";
  } catch (const UnknownEndpointError& e) {
    EXPECT_EQ(e.kind(), "UnknownEndpointError");
    EXPECT_STREQ(e.what(), "Unable to construct an endpoint for bedrock in region mars central 1");
  }
  // Neither the session nor the call names a region. ec2 has regional hosts only and must fail,
  // whereas sts still has its global host.
  EXPECT_THROW(session.client("ec2"), NoRegionError);
  EXPECT_EQ(session.client("sts")->endpoint().host, "sts.amazonaws.com");
}

TEST(Endpoints, OverridesInOrderOfPrecedence) {
  const ServiceModel& ce = service_model("ce");
  const ServiceModel& ec2 = service_model("ec2");
  // The variable is named after "cost explorer", not after the short name ce, and hyphens turn
  // into underscores.
  EXPECT_EQ(endpoint_env_name(ce), "AWS_ENDPOINT_URL_COST_EXPLORER");
  EXPECT_EQ(endpoint_env_name(service_model("cost-optimization-hub")), "AWS_ENDPOINT_URL_COST_OPTIMIZATION_HUB");
  {
    // The service's own variable beats the general one for ce, while ec2, which has none, takes
    // the general URL. Its trailing slash is dropped, but the path /ce is kept.
    EnvGuard env({{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566/"}, {"AWS_ENDPOINT_URL_COST_EXPLORER", "http://localhost:9000/ce"}});
    ResolvedEndpoint e1 = resolve_endpoint(ce, "eu-west-1", EndpointConfig{});
    EXPECT_EQ(e1.url(), "http://localhost:9000/ce");
    EXPECT_EQ(e1.signing_region, "us-east-1");  // a global service keeps its signing region
    EXPECT_TRUE(e1.custom);
    ResolvedEndpoint e2 = resolve_endpoint(ec2, "eu-west-1", EndpointConfig{});
    EXPECT_EQ(e2.url(), "http://127.0.0.1:4566");
    EXPECT_EQ(e2.signing_region, "eu-west-1");
    // Code beats the environment; the environment beats the profile.
    EndpointConfig config;
    // The sources are added from weakest to strongest, each while the weaker ones remain set, so
    // every result shows a precedence and not just a fallback.
    config.profile_endpoint_url = "https://profile.example";
    EXPECT_EQ(resolve_endpoint(ec2, "eu-west-1", config).url(), "http://127.0.0.1:4566");
    config.endpoint_url = "https://code.example:8443";
    EXPECT_EQ(resolve_endpoint(ec2, "eu-west-1", config).url(), "https://code.example:8443");
  }
  {
    // The ignore switch makes the configured URL count for nothing, and ec2 returns to its normal
    // AWS host.
    EnvGuard env({{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}});
    EXPECT_EQ(resolve_endpoint(ec2, "eu-west-1", EndpointConfig{}).host, "ec2.eu-west-1.amazonaws.com");
  }
  {
    EnvGuard env({});
    EndpointConfig config;
    config.profile_endpoint_url = "https://profile.example";
    // Profile entries use the lower-case form with underscores. ec2 has no entry of its own and
    // gets the profile's general URL.
    config.profile_service_endpoint_urls["cost_explorer"] = "https://ce.profile.example";
    EXPECT_EQ(resolve_endpoint(ce, "us-east-1", config).url(), "https://ce.profile.example");
    EXPECT_EQ(resolve_endpoint(ec2, "us-east-1", config).url(), "https://profile.example");
  }
  EXPECT_THROW(parse_endpoint_url("ftp://example.com"), UnknownEndpointError);
  // Without a scheme it is unclear how to connect, so host and port alone are rejected rather than
  // completed with a default.
  EXPECT_THROW(parse_endpoint_url("127.0.0.1:5000"), UnknownEndpointError);
}

TEST(Endpoints, S3AddressingStyles) {
  EnvGuard env({});
  SessionOptions options;
  options.region = "eu-west-1";
  Session aws_session(options);
  auto s3 = aws_session.client("s3");
  EXPECT_EQ(s3->endpoint().host, "s3.eu-west-1.amazonaws.com");
  // Presigned URLs show the addressing without sending anything.
  SessionOptions with_keys = options;
  // The empty braces leave the expiration unset. Signing needs keys, but made-up ones will do
  // because nothing is sent.
  with_keys.credentials = std::make_shared<StaticCredentialsProvider>(Credentials{"AKID", "secret", "", {}, "test"});
  auto signed_s3 = Session(with_keys).client("s3");
  std::string virtual_url = signed_s3->presigned_url("GetObject", {{"Bucket", "my-bucket"}, {"Key", "a/b c"}}, std::chrono::seconds(60));
  // rfind with position 0 tests for a prefix; the query after "?" holds a time and a signature
  // that change from run to run. The bucket moves into the host name, the slash in the key stays,
  // and the space becomes %20.
  EXPECT_EQ(virtual_url.rfind("https://my-bucket.s3.eu-west-1.amazonaws.com/a/b%20c?", 0), 0u) << virtual_url;
  // A dot in the bucket name would add another host label, which a wildcard TLS certificate does
  // not match, so this bucket goes into the path instead.
  std::string dotted = signed_s3->presigned_url("GetObject", {{"Bucket", "my.bucket"}, {"Key", "k"}}, std::chrono::seconds(60));
  EXPECT_EQ(dotted.rfind("https://s3.eu-west-1.amazonaws.com/my.bucket/k?", 0), 0u) << dotted;
  // Forces the path form even for a name that would fit into the host.
  with_keys.s3_addressing_style = "path";
  std::string path_url = Session(with_keys).client("s3")->presigned_url("GetObject", {{"Bucket", "my-bucket"}, {"Key", "k"}}, std::chrono::seconds(60));
  EXPECT_EQ(path_url.rfind("https://s3.eu-west-1.amazonaws.com/my-bucket/k?", 0), 0u) << path_url;
  // The slashes of the credential scope are escaped as %2F in the query. The date between key id
  // and region is left unchecked because it changes daily.
  EXPECT_NE(path_url.find("X-Amz-Credential=AKID%2F"), std::string::npos);
  EXPECT_NE(path_url.find("%2Feu-west-1%2Fs3%2Faws4_request"), std::string::npos);
}

}  // namespace
}  // namespace tarnveldo::aws::endpoints_test
