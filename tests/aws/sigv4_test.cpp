// SigV4 against the published signing test suite and the S3 API Reference examples.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/http_text.hpp"
#include "support/test_paths.hpp"
#include "tarnveldo/aws/sigv4.hpp"
#include "tarnveldo/core/crypto.hpp"

namespace sigv4_test {

namespace fs = std::filesystem;
using namespace tarnveldo;
using tarnveldo::testing::parse_http_request;
using tarnveldo::testing::read_text_file;

namespace {

const fs::path kSuiteDir = fs::path(TARNVELDO_TEST_DATA_DIR) / "sigv4/v4";

std::vector<std::string> suite_cases() {
  std::vector<std::string> names;
  if (fs::is_directory(kSuiteDir)) {
    for (const auto& entry : fs::directory_iterator(kSuiteDir)) {
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string expected(const std::string& name, const std::string& file) {
  std::string text = read_text_file((kSuiteDir / name / file).string());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct SuiteCase {
  aws::HttpRequest request;
  aws::Credentials credentials;
  aws::SigningParams params;
  std::chrono::seconds expires{0};
};

SuiteCase load_case(const std::string& name) {
  SuiteCase c;
  c.request = parse_http_request(read_text_file((kSuiteDir / name / "request.txt").string()));
  auto context = nlohmann::json::parse(read_text_file((kSuiteDir / name / "context.json").string()));
  const auto& creds = context.at("credentials");
  c.credentials.access_key_id = creds.at("access_key_id");
  c.credentials.secret_access_key = creds.at("secret_access_key");
  c.credentials.session_token = creds.value("token", "");
  c.params.service = context.at("service");
  c.params.region = context.at("region");
  c.params.time = core::datetime::parse_iso8601(context.at("timestamp").get<std::string>())->utc();
  c.params.omit_session_token = context.value("omit_session_token", false);
  // The suite's "normalize" switch covers only the path normalisation; its paths are always
  // encoded by the signer, as a service other than S3 does.
  c.params.normalize_path = context.at("normalize").get<bool>();
  c.params.content_sha256_header = context.at("sign_body").get<bool>();
  c.expires = std::chrono::seconds(context.at("expiration_in_seconds").get<long>());
  return c;
}

void expect_same_request(const aws::HttpRequest& actual, const aws::HttpRequest& want) {
  EXPECT_EQ(actual.method, want.method);
  EXPECT_EQ(actual.path, want.path);
  EXPECT_EQ(actual.query, want.query);
  EXPECT_EQ(actual.headers, want.headers);
  EXPECT_EQ(actual.body, want.body);
}

class SigningSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(SigningSuite, HeaderForm) {
  const std::string& name = GetParam();
  SuiteCase c = load_case(name);
  aws::SigningResult result = aws::sign_request(c.request, c.credentials, c.params);
  EXPECT_EQ(result.canonical_request, expected(name, "header-canonical-request.txt"));
  EXPECT_EQ(result.string_to_sign, expected(name, "header-string-to-sign.txt"));
  EXPECT_EQ(result.signature, expected(name, "header-signature.txt"));
  expect_same_request(c.request, parse_http_request(read_text_file((kSuiteDir / name / "header-signed-request.txt").string())));
}

TEST_P(SigningSuite, QueryForm) {
  const std::string& name = GetParam();
  SuiteCase c = load_case(name);
  aws::SigningResult result = aws::presign_request(c.request, c.credentials, c.params, c.expires);
  EXPECT_EQ(result.canonical_request, expected(name, "query-canonical-request.txt"));
  EXPECT_EQ(result.string_to_sign, expected(name, "query-string-to-sign.txt"));
  EXPECT_EQ(result.signature, expected(name, "query-signature.txt"));
  expect_same_request(c.request, parse_http_request(read_text_file((kSuiteDir / name / "query-signed-request.txt").string())));
}

TEST_P(SigningSuite, ResigningReplacesTheOldSignature) {
  const std::string& name = GetParam();
  SuiteCase c = load_case(name);
  aws::sign_request(c.request, c.credentials, c.params);
  aws::SigningResult again = aws::sign_request(c.request, c.credentials, c.params);
  EXPECT_EQ(again.signature, expected(name, "header-signature.txt"));
  expect_same_request(c.request, parse_http_request(read_text_file((kSuiteDir / name / "header-signed-request.txt").string())));
}

INSTANTIATE_TEST_SUITE_P(Vectors, SigningSuite, ::testing::ValuesIn(suite_cases()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string id = info.param;
                           std::replace(id.begin(), id.end(), '-', '_');
                           return id;
                         });

TEST(SigningSuiteFolder, HoldsEveryCopiedCase) {
  // A missing or moved folder must fail loudly instead of running no cases.
  EXPECT_EQ(suite_cases().size(), 30u) << kSuiteDir;
}

// --- S3 API Reference examples -------------------------------------------------------------

aws::Credentials s3_doc_credentials() {
  aws::Credentials c;
  c.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  c.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  return c;
}

aws::SigningParams s3_doc_params() {
  aws::SigningParams p;
  p.service = "s3";
  p.region = "us-east-1";
  p.time = core::datetime::parse_iso8601("2013-05-24T00:00:00Z")->utc();
  p.s3_rules = true;
  return p;
}

aws::HttpRequest s3_doc_request(const std::string& method, const std::string& path) {
  aws::HttpRequest r;
  r.method = method;
  r.host = "examplebucket.s3.amazonaws.com";
  r.path = path;
  return r;
}

TEST(S3DocExamples, PresignedGet) {
  aws::HttpRequest r = s3_doc_request("GET", "/test.txt");
  aws::SigningResult result = aws::presign_request(r, s3_doc_credentials(), s3_doc_params(), std::chrono::hours(24));
  EXPECT_EQ(result.canonical_request,
            "GET\n/test.txt\n"
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host\n"
            "host:examplebucket.s3.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(result.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04");
  aws::HttpRequest again = s3_doc_request("GET", "/test.txt");
  EXPECT_EQ(aws::presign_url(again, s3_doc_credentials(), s3_doc_params(), std::chrono::hours(24)),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&"
            "X-Amz-SignedHeaders=host&X-Amz-Expires=86400&"
            "X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3DocExamples, HeaderAuthenticatedRequests) {
  struct Case {
    std::string name;
    aws::HttpRequest request;
    std::string signed_headers;
    std::string signature;
  };
  std::vector<Case> cases;
  {
    aws::HttpRequest r = s3_doc_request("GET", "/test.txt");
    r.set_header("Range", "bytes=0-9");
    cases.push_back({"get-range", r, "host;range;x-amz-content-sha256;x-amz-date",
                     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"});
  }
  {
    // The key "test$file.text" travels encoded once; S3 signs that path as it is.
    aws::HttpRequest r = s3_doc_request("PUT", "/test%24file.text");
    r.set_header("Date", "Fri, 24 May 2013 00:00:00 GMT");
    r.set_header("x-amz-storage-class", "REDUCED_REDUNDANCY");
    r.body = "Welcome to Amazon S3.";
    cases.push_back({"put-object", r, "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"});
  }
  {
    aws::HttpRequest r = s3_doc_request("GET", "/");
    r.query = {{"lifecycle", ""}};
    cases.push_back({"get-lifecycle", r, "host;x-amz-content-sha256;x-amz-date",
                     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"});
  }
  {
    aws::HttpRequest r = s3_doc_request("GET", "/");
    r.query = {{"max-keys", "2"}, {"prefix", "J"}};
    cases.push_back({"list-objects", r, "host;x-amz-content-sha256;x-amz-date",
                     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    aws::SigningResult result = aws::sign_request(c.request, s3_doc_credentials(), s3_doc_params());
    EXPECT_EQ(result.signature, c.signature);
    ASSERT_NE(c.request.header("Authorization"), nullptr);
    EXPECT_EQ(*c.request.header("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature);
    ASSERT_NE(c.request.header("x-amz-content-sha256"), nullptr);
    EXPECT_EQ(*c.request.header("x-amz-content-sha256"), core::sha256_hex(c.request.body));
  }
}

TEST(S3DocExamples, PutCanonicalRequestKeepsThePathEncodedOnce) {
  aws::HttpRequest r = s3_doc_request("PUT", "/test%24file.text");
  r.set_header("Date", "Fri, 24 May 2013 00:00:00 GMT");
  r.set_header("x-amz-storage-class", "REDUCED_REDUNDANCY");
  r.body = "Welcome to Amazon S3.";
  aws::SigningResult result = aws::sign_request(r, s3_doc_credentials(), s3_doc_params());
  EXPECT_EQ(result.canonical_request,
            "PUT\n/test%24file.text\n\n"
            "date:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
            "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
            "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
            "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(core::sha256_hex(result.canonical_request),
            "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d");
}

// --- Rules beyond the suite ----------------------------------------------------------------

TEST(SigV4Rules, OtherServicesEncodeTheWirePathAgain) {
  aws::HttpRequest r;
  r.host = "example.amazonaws.com";
  r.path = "/a%3Ab/./c//d/../e";
  aws::SigningParams p = s3_doc_params();
  p.s3_rules = false;
  p.service = "service";
  EXPECT_EQ(aws::sign_request(r, s3_doc_credentials(), p).canonical_request.substr(0, 22), "GET\n/a%253Ab/c/e\n\nhost");
  EXPECT_EQ(r.header("x-amz-content-sha256"), nullptr);
}

TEST(SigV4Rules, S3SignsThePathAsSentAndPresignsUnsignedPayloadWithToken) {
  aws::HttpRequest r = s3_doc_request("GET", "/a/./b//c");
  aws::Credentials creds = s3_doc_credentials();
  creds.session_token = "token/with+chars";
  aws::SigningResult result = aws::presign_request(r, creds, s3_doc_params(), std::chrono::seconds(60));
  EXPECT_EQ(result.canonical_request.substr(0, 14), "GET\n/a/./b//c\n");
  EXPECT_NE(result.canonical_request.find("X-Amz-Security-Token=token%2Fwith%2Bchars"), std::string::npos);
  EXPECT_TRUE(result.canonical_request.ends_with("\nUNSIGNED-PAYLOAD"));
  EXPECT_EQ(r.query.back().first, "X-Amz-Signature");
}

TEST(SigV4Rules, TransportHeadersAreNotSignedAndHostComesFromTheRequest) {
  aws::HttpRequest r;
  r.host = "localhost:4566";
  r.set_header("User-Agent", "tarnveldo/0.1");
  r.set_header("Expect", "100-continue");
  aws::SigningParams p = s3_doc_params();
  p.s3_rules = false;
  aws::SigningResult result = aws::sign_request(r, s3_doc_credentials(), p);
  EXPECT_NE(result.canonical_request.find("\nhost:localhost:4566\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\n"),
            std::string::npos)
      << result.canonical_request;
}

// --- Derived keys kept with the credentials -----------------------------------------------

TEST(SigningKeys, KeptPerScopeAndSharedByCopiesOfTheCredentials) {
  const aws::Credentials creds = s3_doc_credentials();
  const aws::Credentials copy = creds;
  aws::SigningParams p = s3_doc_params();
  aws::HttpRequest r = s3_doc_request("GET", "/test.txt");
  aws::sign_request(r, creds, p);
  aws::sign_request(r, copy, p);
  EXPECT_EQ(creds.signing_keys->size(), 1u);
  p.region = "eu-west-1";
  aws::sign_request(r, copy, p);
  p.time += std::chrono::hours(24);
  aws::sign_request(r, creds, p);
  p.service = "ec2";
  aws::sign_request(r, creds, p);
  EXPECT_EQ(creds.signing_keys->size(), 4u);
}

TEST(SigningKeys, ScopeHoldsADigestOfTheSecretNotTheSecret) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string scope = aws::signing_key_scope(secret, "20130524", "us-east-1", "s3");
  EXPECT_EQ(scope, core::sha256_raw(secret) + "\n20130524\nus-east-1\ns3");
  EXPECT_EQ(scope.find("EXAMPLEKEY"), std::string::npos);
  EXPECT_NE(aws::signing_key_scope(secret + "x", "20130524", "us-east-1", "s3"), scope);
}

TEST(SigningKeys, ACopyWithAnotherSecretNeverGetsTheOldKey) {
  // A copy shares the cache; once its secret is replaced it must sign as fresh credentials
  // with that secret do, not with the key kept for the first one.
  const aws::Credentials creds = s3_doc_credentials();
  aws::HttpRequest r = s3_doc_request("GET", "/test.txt");
  const std::string first = aws::sign_request(r, creds, s3_doc_params()).signature;
  aws::Credentials changed = creds;
  changed.secret_access_key = "another-secret";
  aws::Credentials fresh = s3_doc_credentials();
  fresh.secret_access_key = "another-secret";
  fresh.signing_keys.reset();  // derives every time
  const std::string want = aws::sign_request(r, fresh, s3_doc_params()).signature;
  EXPECT_NE(want, first);
  EXPECT_EQ(aws::sign_request(r, changed, s3_doc_params()).signature, want);
  EXPECT_EQ(aws::sign_request(r, creds, s3_doc_params()).signature, first);
}

TEST(SigningKeys, ThreadsSigningWithSharedCredentialsAllGetTheDocumentedSignature) {
  const aws::Credentials creds = s3_doc_credentials();
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        aws::HttpRequest r = s3_doc_request("GET", "/");
        r.query = {{"lifecycle", ""}};
        seen[static_cast<size_t>(t)].push_back(aws::sign_request(r, creds, s3_doc_params()).signature);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& signatures : seen) {
    ASSERT_EQ(signatures.size(), static_cast<size_t>(kEach));
    for (const auto& s : signatures) EXPECT_EQ(s, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
  }
  EXPECT_EQ(creds.signing_keys->size(), 1u);
}

}  // namespace

}  // namespace sigv4_test
