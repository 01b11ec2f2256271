// The client layer against the project's fake endpoint: retries, pagination, list shapes,
// malformed bodies, S3 region redirects and the error replies of every protocol.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/scoped_env.hpp"
#include "tarnveldo/aws/errors.hpp"

namespace tarnveldo::aws::fake_endpoint_test {
namespace {

using testing::FakeAws;
using testing::FakeReply;
using ms = std::chrono::milliseconds;

// An answer whose volumeSet element is there but empty. The retry tests use it as the success
// reply, and the list test uses it to check that an empty element becomes an empty array rather
// than null.
const char* kEmptyVolumes = R"(<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
<requestId>r1</requestId><volumeSet/></DescribeVolumesResponse>)";

// Replies queued under one key are handed out in the order they were added, so the first two
// requests are throttled and the third is answered. Throttling comes as status 400 here, so the
// retry has to be decided by the error code and not by the status.
TEST(FakeEndpoint, ThrottlingThenSuccessIsRetriedWithBackoff) {
  FakeAws fake;
  fake.expect_signing("logs", "eu-west-1");
  fake.on_json("DescribeLogGroups", R"({"__type": "ThrottlingException", "message": "Rate exceeded"})", 400);
  fake.on_json("DescribeLogGroups", R"({"__type": "ThrottlingException", "message": "Rate exceeded"})", 400);
  fake.on_json("DescribeLogGroups", R"({"logGroups": [{"logGroupName": "/a", "storedBytes": 12}]})");
  // Collects the pauses the client asks for, so the backoff can be compared value by value instead
  // of by measuring elapsed time.
  std::vector<ms> sleeps;
  auto logs = fake.session("eu-west-1", &sleeps).client("logs");
  json out = logs->call("DescribeLogGroups");
  EXPECT_EQ(out["logGroups"][0]["logGroupName"], "/a");
  // Counts retries, not attempts: three requests were sent, of which two were repeats.
  EXPECT_EQ(out["ResponseMetadata"]["RetryAttempts"], 2);
  // Jitter 0.5 of 1 s, then of 2 s.
  EXPECT_EQ(sleeps, (std::vector<ms>{ms(500), ms(1000)}));
  EXPECT_EQ(fake.requests().size(), 3u);
  // The streamed message is evaluated just when the assertion fails, so front() is not called on
  // an empty list. The same pattern is used in the other tests.
  EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
  // The JSON protocol names the operation in this header, as a service prefix, a dot and the
  // operation name. The path does not tell it.
  EXPECT_EQ(fake.requests()[0].header("x-amz-target"), "Logs_20140328.DescribeLogGroups");
  EXPECT_EQ(fake.requests()[0].header("content-type"), "application/x-amz-json-1.1");
}

// The 5xx replies carry HTML instead of an AWS error document, so the retry must rest on the
// status alone, and the raised error has to take its code from the status as well.
TEST(FakeEndpoint, ServerErrorsAreRetriedAndTheLastOneRaised) {
  struct Case {
    std::vector<int> statuses;
    bool succeeds;
  };
  // With three attempts, {503} is answered on the second request and {500, 502} on the third.
  // {504, 500, 503} uses up all three, so the success reply queued after it is not reached.
  for (const Case& c : {Case{{503}, true}, Case{{500, 502}, true}, Case{{504, 500, 503}, false}}) {
    FakeAws fake;
    for (int status : c.statuses) fake.on_xml("DescribeVolumes", "<html>busy</html>", status);
    fake.on_xml("DescribeVolumes", kEmptyVolumes);
    std::vector<ms> sleeps;
    auto ec2 = fake.session("us-east-1", &sleeps).client("ec2");
    if (c.succeeds) {
      EXPECT_TRUE(ec2->call("DescribeVolumes")["Volumes"].empty());
      // One pause follows each failed reply: one for {503}, two for {500, 502}.
      EXPECT_EQ(sleeps.size(), c.statuses.size());
    } else {
      try {
        ec2->call("DescribeVolumes");
        FAIL() << "no error";
      } catch (const ServiceError& e) {
        // The error describes the last reply, 503, and not the first one, 504. Its code is the
        // status written as text because the HTML body holds no code.
        EXPECT_EQ(e.http_status(), 503);
        EXPECT_EQ(e.code(), "503");
      }
      EXPECT_EQ(fake.requests().size(), 3u);
    }
  }
}

TEST(FakeEndpoint, ClientErrorsAreNotRetried) {
  FakeAws fake;
  // The EC2 error form: the error sits inside Errors, and the request id is a sibling of Errors
  // spelled RequestID. The query protocol's form, used by sts further down, spells it RequestId
  // and has no Errors wrapper.
  fake.on_xml("DescribeVolumes", R"(<Response><Errors><Error><Code>UnauthorizedOperation</Code>
<Message>You are not authorized to perform this operation.</Message></Error></Errors><RequestID>abc-1</RequestID></Response>)",
              403);
  std::vector<ms> sleeps;
  auto ec2 = fake.session("us-east-1", &sleeps).client("ec2");
  try {
    ec2->call("DescribeVolumes");
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "UnauthorizedOperation");
    EXPECT_EQ(e.request_id(), "abc-1");
    EXPECT_EQ(e.response()["Error"]["Message"], "You are not authorized to perform this operation.");
    // The whole text is compared, so a change in its wording, in the operation name or in the
    // order of its parts fails here.
    EXPECT_STREQ(e.what(),
                 "An error occurred (UnauthorizedOperation) when calling the DescribeVolumes operation: You are not "
                 "authorized to perform this operation.");
    EXPECT_FALSE(is_throttling(e));
  }
  // Neither a pause nor a second request: status 403 with a code that is not a throttling one ends
  // the call at once.
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(fake.requests().size(), 1u);
}

// First reads the retry settings on their own, then lets a session take them from the environment
// and counts the requests that result.
TEST(FakeEndpoint, MaxAttemptsComeFromTheEnvironment) {
  testing::ScopedEnv env;
  env.set("AWS_MAX_ATTEMPTS", "5");
  env.set("AWS_RETRY_MODE", "standard");
  RetryConfig config = retry_config_from_environment();
  // Standard mode alone would give 3, as checked below, so a 5 here can come from nothing but
  // AWS_MAX_ATTEMPTS.
  EXPECT_EQ(config.max_attempts, 5);
  // Legacy mode has its own default of 5 attempts. The variable has to be unset first, or its 5
  // would hide where the number comes from.
  env.set("AWS_RETRY_MODE", "legacy");
  env.unset("AWS_MAX_ATTEMPTS");
  EXPECT_EQ(retry_config_from_environment().max_attempts, 5);
  env.unset("AWS_RETRY_MODE");
  EXPECT_EQ(retry_config_from_environment().max_attempts, 3);
  EXPECT_EQ(retry_config_from_environment().mode, "standard");

  // Two attempts in all: one pause, then the throttling error.
  env.set("AWS_MAX_ATTEMPTS", "2");
  FakeAws fake;
  // This code counts as throttling too, although its name does not say so and its status is 400.
  // One reply is queued for each of the two attempts.
  for (int i = 0; i < 2; ++i) fake.on_json("ListTables", R"({"__type": "ProvisionedThroughputExceededException", "message": "slow"})", 400);
  // options.retry is left alone, so the limit of two attempts reaches the client through
  // AWS_MAX_ATTEMPTS. The session must therefore be built after the variable is set.
  SessionOptions options;
  options.credentials = std::make_shared<StaticCredentialsProvider>("AKID", "secret");
  options.region = "us-east-1";
  options.endpoints.endpoint_url = fake.url();
  std::vector<ms> sleeps;
  // Takes the place of the real pause: it records the duration and returns at once.
  options.sleeper = [&](ms d) { sleeps.push_back(d); };
  try {
    Session(options).client("dynamodb")->call("ListTables");
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_TRUE(is_throttling(e));
  }
  // Pauses lie between attempts. None follows the last one, so two attempts make one pause.
  EXPECT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(FakeEndpoint, ClientMaxAttemptsTakePrecedenceOverTheSession) {
  // Three throttled replies, then an answer, to a session that tries three times.
  struct Case {
    std::optional<int> max_attempts;
    std::size_t requests;
    bool succeeds;
  };
  // With no client setting the session's 3 attempts meet the three throttled replies and fail. 1
  // and 2 give up earlier. 5 reaches the answer with its fourth request and leaves the fifth
  // attempt unused, so the count is 4 and not 5.
  for (const Case& c : {Case{std::nullopt, 3, false}, Case{1, 1, false}, Case{2, 2, false}, Case{5, 4, true}}) {
    const std::string label = c.max_attempts ? std::to_string(*c.max_attempts) : "session's";
    FakeAws fake;
    // The session below is in eu-west-1, yet requests to ce are expected to be signed for
    // us-east-1.
    fake.expect_signing("ce", "us-east-1");
    for (int i = 0; i < 3; ++i) {
      // LimitExceededException is retried like the other throttling codes, which is what lets the
      // case with 5 attempts get through to the answer.
      fake.on_json("GetCostAndUsage", R"({"__type": "LimitExceededException", "message": "Rate exceeded"})", 400);
    }
    fake.on_json("GetCostAndUsage", R"({"ResultsByTime": []})");
    std::vector<ms> sleeps;
    Session session = fake.session("eu-west-1", &sleeps);
    // The empty second argument leaves that setting of the client at its default; the retry limit
    // is passed in the options after it.
    auto ce = session.client("ce", "", ClientOptions{.max_attempts = c.max_attempts});
    EXPECT_EQ(ce->max_attempts(), c.max_attempts.value_or(3)) << label;
    const json request = {{"TimePeriod", {{"Start", "2024-06-01"}, {"End", "2024-07-01"}}},
                          {"Granularity", "MONTHLY"},
                          {"Metrics", {"UnblendedCost"}}};
    if (c.succeeds) {
      EXPECT_EQ(ce->call("GetCostAndUsage", request)["ResponseMetadata"]["RetryAttempts"], 3) << label;
    } else {
      try {
        ce->call("GetCostAndUsage", request);
        // ADD_FAILURE notes the failure and goes on, so the checks below and the remaining cases
        // still run. FAIL would return from the test.
        ADD_FAILURE() << "no error with " << label;
      } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "LimitExceededException") << label;
      }
    }
    EXPECT_EQ(fake.requests().size(), c.requests) << label;
    // Holds for success and failure alike: 1, 2, 3 and 4 requests go with 0, 1, 2 and 3 pauses.
    EXPECT_EQ(sleeps.size(), c.requests - 1) << label;
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
    // Other clients of the session keep the session's setting.
    EXPECT_EQ(session.client("ce")->max_attempts(), 3);
  }
}

// Three sources can set the limit. Here the client option is put against the environment, with
// options.retry unset so that the session reads AWS_MAX_ATTEMPTS.
TEST(FakeEndpoint, ClientMaxAttemptsOverrideTheEnvironment) {
  testing::ScopedEnv env;
  env.set("AWS_MAX_ATTEMPTS", "4");
  FakeAws fake;
  // A 503 would be tried again if more than one attempt were allowed, so a single request shows
  // that the client's limit of 1 beat the 4 from the environment.
  fake.on(std::string("GetCallerIdentity"), FakeReply{503, "busy", {}, ms(0)});
  SessionOptions options;
  options.credentials = std::make_shared<StaticCredentialsProvider>("AKID", "secret");
  options.region = "us-east-1";
  options.endpoints.endpoint_url = fake.url();
  options.endpoints.read_environment = false;
  options.sleeper = [](ms) {};
  Session session(options);
  EXPECT_EQ(session.client("sts")->max_attempts(), 4);
  EXPECT_THROW(session.client("sts", "", ClientOptions{.max_attempts = 1})->call("GetCallerIdentity"), ServiceError);
  EXPECT_EQ(fake.requests().size(), 1u);

  // Fewer than one attempt is refused when the client is made.
  for (int bad : {0, -1}) {
    // The exception comes from client() itself, with no call made. The request count below
    // therefore stays at 1.
    EXPECT_THROW(session.client("sts", "", ClientOptions{.max_attempts = bad}), ValueError) << bad;
  }
  EXPECT_EQ(fake.requests().size(), 1u);
}

// The session gets no options at all, so credentials, region and endpoint must each be found in
// the environment.
TEST(FakeEndpoint, DefaultChainSessionReadsTheEnvironmentLikeTheCli) {
  testing::ScopedEnv env;
  testing::TempDir home;
  // Clears whatever AWS settings the machine running the test has, such as a profile or a session
  // token, which could otherwise be picked up. It has to come before the sets below, or it would
  // remove them too.
  env.unset_prefix("AWS_");
  env.set("HOME", home.path().string());
  // HOME and both file settings point into the temporary directory, at names that were not created
  // there, so no real configuration or credentials file is read.
  env.set("AWS_CONFIG_FILE", (home.path() / "none-config").string());
  env.set("AWS_SHARED_CREDENTIALS_FILE", (home.path() / "none-credentials").string());
  // Keeps the credential lookup from asking the EC2 metadata service, which would make the result
  // depend on the host.
  env.set("AWS_EC2_METADATA_DISABLED", "true");
  env.set("AWS_ACCESS_KEY_ID", "AKIDFROMENVIRONMENT");
  env.set("AWS_SECRET_ACCESS_KEY", "secret-from-environment");
  env.set("AWS_REGION", "eu-north-1");
  FakeAws fake;
  // The endpoint can reach a default chain session just through the environment, so this must be
  // set before from_default_chain() runs.
  env.set("AWS_ENDPOINT_URL", fake.url());
  fake.on_xml("GetCallerIdentity", R"(<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account>
<Arn>arn:aws:iam::111122223333:user/u</Arn><UserId>AIDA</UserId></GetCallerIdentityResult></GetCallerIdentityResponse>)");
  Session session = Session::from_default_chain();
  EXPECT_EQ(session.region(), "eu-north-1");
  json out = session.client("sts")->call("GetCallerIdentity");
  EXPECT_EQ(out["Account"], "111122223333");
  auto req = fake.requests().at(0);
  // The header starts with the algorithm name "AWS4-HMAC-SHA256", 16 characters, and a space, so
  // the credential begins at index 17.
  EXPECT_EQ(req.header("authorization").find("Credential=AKIDFROMENVIRONMENT/"), 17u);
  EXPECT_EQ(req.signed_region(), "eu-north-1");
  EXPECT_TRUE(fake.problems().empty());
}

// Each page's token goes out with the next request until a page has none. The callback sees the
// pages in order, one at a time.
TEST(FakeEndpoint, PaginationFollowsTokensAcrossPages) {
  FakeAws fake;
  fake.on_xml("DescribeVolumes", R"(<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1</volumeId></item>
<item><volumeId>vol-2</volumeId></item></volumeSet><nextToken>t1</nextToken></DescribeVolumesResponse>)");
  fake.on_xml("DescribeVolumes", R"(<DescribeVolumesResponse><volumeSet><item><volumeId>vol-3</volumeId></item>
</volumeSet><nextToken>t2</nextToken></DescribeVolumesResponse>)");
  // The last page has a token element with nothing in it. An empty token must count as no token,
  // or a fourth request would follow. The page also has no volumes and is still handed to the
  // callback, which is why three pages are counted.
  fake.on_xml("DescribeVolumes", R"(<DescribeVolumesResponse><volumeSet/><nextToken></nextToken></DescribeVolumesResponse>)");
  auto ec2 = fake.session().client("ec2");
  std::vector<std::string> ids;
  int pages = 0;
  ec2->paginate("DescribeVolumes", json::object(), [&](const json& page) {
    ++pages;
    for (const auto& v : page["Volumes"]) ids.push_back(v["VolumeId"]);
  }, {.page_size = 2});
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(ids, (std::vector<std::string>{"vol-1", "vol-2", "vol-3"}));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].form_value("NextToken"), "");
  // page_size is a general paging option; for this operation it travels as MaxResults.
  EXPECT_EQ(reqs[0].form_value("MaxResults"), "2");
  // Each request carries the token of the page before it: t1 from the first reply, t2 from the
  // second.
  EXPECT_EQ(reqs[1].form_value("NextToken"), "t1");
  EXPECT_EQ(reqs[2].form_value("NextToken"), "t2");
  EXPECT_TRUE(fake.problems().empty());
}

TEST(FakeEndpoint, PaginationWithSeveralTokensAndNestedResults) {
  FakeAws fake;
  // S3 ListMultipartUploads: two tokens and a truncation flag.
  fake.on_xml("GET /bkt", R"(<ListMultipartUploadsResult><Bucket>bkt</Bucket><IsTruncated>true</IsTruncated>
<NextKeyMarker>k1</NextKeyMarker><NextUploadIdMarker>u1</NextUploadIdMarker>
<Upload><Key>k1</Key><UploadId>u1</UploadId><Initiated>2026-12-01T10:00:00.000Z</Initiated></Upload></ListMultipartUploadsResult>)");
  fake.on_xml("GET /bkt", R"(<ListMultipartUploadsResult><Bucket>bkt</Bucket><IsTruncated>false</IsTruncated>
<NextKeyMarker>k2</NextKeyMarker><NextUploadIdMarker>u2</NextUploadIdMarker>
<Upload><Key>k2</Key><UploadId>u2</UploadId></Upload></ListMultipartUploadsResult>)");
  auto s3 = fake.session().client("s3");
  // Gathers the pages into a list instead of passing them to a callback. The request names just
  // the bucket; the client adds the markers.
  auto pages = s3->paginate_all("ListMultipartUploads", {{"Bucket", "bkt"}});
  ASSERT_EQ(pages.size(), 2u);  // IsTruncated false ends it although markers are present
  // The fraction .000 is dropped, so timestamps have one normal form whatever the number of digits
  // the service sent.
  EXPECT_EQ(pages[0]["Uploads"][0]["Initiated"], "2026-12-01T10:00:00Z");
  // The reply has no CommonPrefixes at all, and the parsed page still holds an empty list for it.
  EXPECT_TRUE(pages[0]["CommonPrefixes"].is_array());
  auto reqs = fake.requests();
  // The reply's NextKeyMarker and NextUploadIdMarker go back under the names key-marker and
  // upload-id-marker. Both have to be sent, as one key can have several uploads.
  EXPECT_EQ(reqs[1].query_value("key-marker"), "k1");
  EXPECT_EQ(reqs[1].query_value("upload-id-marker"), "u1");
  // The caller did not ask for this. The client adds it to listings so that keys with characters
  // XML cannot carry arrive intact.
  EXPECT_EQ(reqs[0].query_value("encoding-type"), "url");

  // Athena GetQueryResults: the result key is nested (ResultSet.Rows).
  fake.on_json("GetQueryResults", R"({"ResultSet": {"Rows": [{"Data": [{"VarCharValue": "a"}]}],
    "ResultSetMetadata": {"ColumnInfo": [{"Name": "c", "Type": "varchar"}]}}, "NextToken": "n1", "UpdateCount": 0})");
  fake.on_json("GetQueryResults", R"({"ResultSet": {"Rows": [{"Data": [{"VarCharValue": "b"}]}]}})");
  auto athena = fake.session().client("athena");
  std::vector<std::string> values;
  athena->paginate("GetQueryResults", {{"QueryExecutionId", "q-1"}}, [&](const json& page) {
    for (const auto& row : page["ResultSet"]["Rows"]) values.push_back(row["Data"][0]["VarCharValue"]);
  });
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
  auto last = fake.requests().back();
  // The follow-up repeats the caller's parameters and adds the token. Both sides are parsed before
  // they are compared, so the order of the members does not matter.
  EXPECT_EQ(json::parse(last.body), json::parse(R"({"QueryExecutionId": "q-1", "NextToken": "n1"})"));
}

// A service that hands back the token it was just given would keep the loop going for ever, so the
// repeat is taken as an error.
TEST(FakeEndpoint, TheSameTokenTwiceStopsWithAnError) {
  FakeAws fake;
  fake.on_json("ListSecrets", R"({"SecretList": [{"Name": "a"}], "NextToken": "same"})");
  fake.on_json("ListSecrets", R"({"SecretList": [{"Name": "b"}], "NextToken": "same"})");
  auto sm = fake.session().client("secretsmanager");
  int pages = 0;
  try {
    sm->paginate("ListSecrets", json::object(), [&](const json&) { ++pages; });
    FAIL() << "no error";
  } catch (const PaginationError& e) {
    EXPECT_EQ(e.kind(), "PaginationError");
    EXPECT_NE(std::string(e.what()).find("\"same\""), std::string::npos);
  }
  // The second page is delivered before its token is found to be a repeat, so a caller has already
  // seen its data when the error arrives. No third request is sent.
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(FakeEndpoint, ListsAreAlwaysArrays) {
  FakeAws fake;
  // Empty element, absent element, and a query reply without the list.
  fake.on_xml("DescribeVolumes", kEmptyVolumes);
  fake.on_xml("DescribeVolumes", R"(<DescribeVolumesResponse><requestId>r</requestId></DescribeVolumesResponse>)");
  fake.on_xml("DescribeVolumes", R"(<DescribeVolumesResponse><volumeSet><item><volumeId>v</volumeId><size>8</size>
<attachmentSet/><encrypted>false</encrypted><iops>3000</iops><createTime>2026-12-16T21:10:54.120Z</createTime>
</item></volumeSet></DescribeVolumesResponse>)");
  auto ec2 = fake.session().client("ec2");
  // This line and the next look alike but read two different replies: first the empty volumeSet,
  // then the reply without one. The third call gets the volume.
  EXPECT_EQ(ec2->call("DescribeVolumes")["Volumes"], json::array());
  EXPECT_EQ(ec2->call("DescribeVolumes")["Volumes"], json::array());
  json one = ec2->call("DescribeVolumes")["Volumes"][0];
  // XML holds nothing but text, so numbers and booleans have to be converted by the type the
  // operation's output declares. 8 must come out as a number and false as a boolean, not as
  // strings.
  EXPECT_EQ(one["Size"], 8);
  EXPECT_EQ(one["Iops"], 3000);
  EXPECT_EQ(one["Encrypted"], false);
  EXPECT_EQ(one["Attachments"], json::array());
  EXPECT_EQ(one["Tags"], json::array());  // absent
  // Zeros at the end of the fraction are cut: .120 becomes .12.
  EXPECT_EQ(one["CreateTime"], "2026-12-16T21:10:54.12Z");

  // Flattened S3 lists: repeated elements directly under the result.
  fake.on_xml("GET /b", R"(<ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated><KeyCount>2</KeyCount>
<Contents><Key>a%20b</Key><Size>3</Size><LastModified>2026-12-16T21:10:54.000Z</LastModified></Contents>
<Contents><Key>c%2Bd</Key><Size>5000000000</Size></Contents><EncodingType>url</EncodingType></ListBucketResult>)");
  fake.on_xml("GET /b", R"(<ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated><KeyCount>0</KeyCount></ListBucketResult>)");
  auto s3 = fake.session().client("s3");
  json listed = s3->call("ListObjectsV2", {{"Bucket", "b"}});
  ASSERT_EQ(listed["Contents"].size(), 2u);
  // Keys are decoded because the reply itself says EncodingType url: a%20b becomes "a b", and
  // c%2Bd becomes "c+d" with the plus kept as a plus.
  EXPECT_EQ(listed["Contents"][0]["Key"], "a b");
  EXPECT_EQ(listed["Contents"][1]["Key"], "c+d");
  // 5000000000 does not fit in 32 bits, so a narrower integer anywhere on the way would show up
  // here.
  EXPECT_EQ(listed["Contents"][1]["Size"], 5000000000LL);
  EXPECT_EQ(listed["Contents"][0]["LastModified"], "2026-12-16T21:10:54Z");
  json empty = s3->call("ListObjectsV2", {{"Bucket", "b"}});
  // An empty bucket's reply has no Contents element, so callers can loop over the result without
  // testing for the member first.
  EXPECT_EQ(empty["Contents"], json::array());
  EXPECT_EQ(empty["CommonPrefixes"], json::array());

  // Versions and delete markers, asked url-encoded like the other listings.
  fake.on_xml("GET /b", R"(<ListVersionsResult><Name>b</Name><IsTruncated>false</IsTruncated>
<Version><Key>old%20a</Key><VersionId>v1</VersionId><IsLatest>false</IsLatest><Size>1048576</Size></Version>
<DeleteMarker><Key>old%20a</Key><VersionId>v2</VersionId><IsLatest>true</IsLatest></DeleteMarker>
<EncodingType>url</EncodingType></ListVersionsResult>)");
  // MaxKeys is passed as a number and is checked below as the text "1" in the query string.
  json versions = s3->call("ListObjectVersions", {{"Bucket", "b"}, {"MaxKeys", 1}});
  ASSERT_EQ(versions["Versions"].size(), 1u);
  EXPECT_EQ(versions["Versions"][0]["Key"], "old a");
  EXPECT_EQ(versions["Versions"][0]["Size"], 1048576);
  EXPECT_EQ(versions["Versions"][0]["IsLatest"], false);
  // Versions and delete markers are separate element names in the reply and end up in separate
  // lists, each with its key decoded.
  ASSERT_EQ(versions["DeleteMarkers"].size(), 1u);
  EXPECT_EQ(versions["DeleteMarkers"][0]["Key"], "old a");
  const auto asked = fake.requests().back();
  EXPECT_EQ(asked.query_value("encoding-type"), "url");
  EXPECT_EQ(asked.query_value("max-keys"), "1");
  // The bare name in the query is what selects the version listing. It has no value to compare, so
  // the test looks for the name itself.
  EXPECT_TRUE(std::any_of(asked.query.begin(), asked.query.end(), [](const auto& q) { return q.first == "versions"; }));
}

TEST(FakeEndpoint, MalformedBodiesAreClearErrors) {
  FakeAws fake;
  // The replies are two of a kind for each service: one cut off in the middle, and one well formed
  // but with a value of the wrong type. All four have status 200, so the fault is in the body
  // alone.
  fake.on_xml("DescribeVolumes", "<DescribeVolumesResponse><volumeSet><item>");
  fake.on_xml("DescribeVolumes", "<DescribeVolumesResponse><volumeSet><item><size>eight</size></item></volumeSet></DescribeVolumesResponse>");
  fake.on_json("ListTables", R"({"TableNames": ["a", )");
  fake.on_json("ListTables", R"({"TableNames": "not a list"})");
  auto session = fake.session();
  auto ec2 = session.client("ec2");
  auto ddb = session.client("dynamodb");
  for (int i = 0; i < 2; ++i) EXPECT_THROW(ec2->call("DescribeVolumes"), ResponseParserError);
  for (int i = 0; i < 2; ++i) EXPECT_THROW(ddb->call("ListTables"), ResponseParserError);
  // A malformed error body still gives an error with the status.
  fake.on_json("ListTables", "{{{ not json", 400);
  try {
    ddb->call("ListTables");
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "400");
    EXPECT_EQ(e.message(), "Bad Request");
  }
}

// Each protocol puts the code, message and request id in another place. One table checks that they
// all end in the same ServiceError fields.
TEST(FakeEndpoint, ErrorRepliesOfEveryProtocol) {
  struct Case {
    const char* service;
    const char* operation;
    json request;
    // The key the fake looks the reply up by: the operation name for query and JSON services, the
    // method and encoded path for REST ones.
    const char* fake_key;
    FakeReply reply;
    const char* code;
    const char* message;
    // Taken from the headers where the body has none, as for lambda and bedrock, and from the body
    // where no header is sent, as in the XML reply to dynamodb.
    const char* request_id;
  };
  // How codes are cut down: of "com.amazonaws.dynamodb.v20120810#ResourceInUseException" the part
  // after '#' stays, and of an x-amzn-ErrorType header the part before ':'. For cloudwatch the
  // x-amzn-query-error header wins over __type, and its part before ';' is used, so the code is
  // InvalidParameterValue without "Exception". The message may be spelled "message" or "Message".
  // HeadObject has no body to read, so the code is the status "403" and the message the phrase
  // "Forbidden".
  const std::vector<Case> cases = {
      {"sts", "GetCallerIdentity", json::object(), "GetCallerIdentity",
       {403, R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type>
<Code>InvalidClientTokenId</Code><Message>The security token included in the request is invalid.</Message></Error>
<RequestId>sts-1</RequestId></ErrorResponse>)", {{"x-amzn-RequestId", "sts-1"}}},
       "InvalidClientTokenId", "The security token included in the request is invalid.", "sts-1"},
      {"ec2", "DescribeVolumes", json::object(), "DescribeVolumes",
       {400, R"(<?xml version="1.0" encoding="UTF-8"?><Response><Errors><Error><Code>InvalidVolume.NotFound</Code>
<Message>The volume 'vol-1' does not exist.</Message></Error></Errors><RequestID>ec2-1</RequestID></Response>)", {{"x-amzn-RequestId", "ec2-1"}}},
       "InvalidVolume.NotFound", "The volume 'vol-1' does not exist.", "ec2-1"},
      {"dynamodb", "ListTables", json::object(), "ListTables",
       {400, R"({"__type": "com.amazonaws.dynamodb.v20120810#ResourceInUseException", "message": "busy"})", {{"x-amzn-RequestId", "d-1"}}},
       "ResourceInUseException", "busy", "d-1"},
      {"ce", "GetCostAndUsage", json::parse(R"({"TimePeriod": {"Start": "2026-11-01", "End": "2026-12-01"}, "Granularity": "MONTHLY", "Metrics": ["UnblendedCost"]})"),
       "GetCostAndUsage", {400, R"({"__type": "AccessDeniedException", "Message": "User is not authorized"})", {{"x-amzn-RequestId", "ce-1"}}},
       "AccessDeniedException", "User is not authorized", "ce-1"},
      {"lambda", "GetFunction", json{{"FunctionName", "f"}}, "GET /2015-03-31/functions/f",
       {404, R"({"Type": "User", "Message": "Function not found: f"})",
        {{"x-amzn-ErrorType", "ResourceNotFoundException:http://internal.amazon.com/"}, {"x-amzn-RequestId", "l-1"}}},
       "ResourceNotFoundException", "Function not found: f", "l-1"},
      {"bedrock", "ListFoundationModels", json::object(), "GET /foundation-models",
       {403, R"({"message": "not authorized to perform: bedrock:ListFoundationModels"})",
        {{"x-amzn-ErrorType", "AccessDeniedException"}, {"x-amzn-RequestId", "b-1"}}},
       "AccessDeniedException", "not authorized to perform: bedrock:ListFoundationModels", "b-1"},
      {"s3", "GetBucketTagging", json{{"Bucket", "bkt"}}, "GET /bkt",
       {404, R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>NoSuchTagSet</Code><Message>The TagSet does not exist</Message>
<BucketName>bkt</BucketName><RequestId>s3-1</RequestId></Error>)", {{"x-amz-request-id", "s3-1"}}},
       "NoSuchTagSet", "The TagSet does not exist", "s3-1"},
      {"s3", "HeadObject", json{{"Bucket", "bkt"}, {"Key", "k"}}, "HEAD /bkt/k",
       {403, "", {{"x-amz-request-id", "s3-2"}}}, "403", "Forbidden", "s3-2"},
      // A json service's front door answering in XML (gateways, emulators).
      {"dynamodb", "ListTables", json::object(), "ListTables",
       {403, R"(<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>Bad signature</Message></Error>
<RequestId>x-1</RequestId></ErrorResponse>)", {}},
       "SignatureDoesNotMatch", "Bad signature", "x-1"},
      {"cloudwatch", "ListMetrics", json::object(), "ListMetrics",
       {400, R"({"__type": "InvalidParameterValueException", "message": "bad"})",
        {{"x-amzn-query-error", "InvalidParameterValue;Sender"}, {"x-amzn-RequestId", "cw-1"}}},
       "InvalidParameterValue", "bad", "cw-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation);
    // A new fake for each case keeps its replies and problems from mixing with those of the other
    // cases.
    FakeAws fake;
    fake.on(c.fake_key, c.reply);
    auto client = fake.session().client(c.service);
    try {
      client->call(c.operation, c.request);
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.request_id(), c.request_id);
      EXPECT_EQ(e.http_status(), c.reply.status);
      // The code is kept twice, as a field and inside the response document, and callers may read
      // either, so both must agree.
      EXPECT_EQ(e.response()["Error"]["Code"], c.code);
    }
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
  }
}

// Bucket "far" costs three requests for two calls: the redirect, its repeat in the right region,
// and the second call, which goes there directly.
TEST(FakeEndpoint, S3FollowsTheBucketRegionOnceAndRemembersIt) {
  FakeAws fake;
  // The new region is given in the x-amz-bucket-region header. The host named in the body is not
  // contacted: the repeat comes to the fake as well, with just the signing region changed.
  fake.on("GET /far", FakeReply{301, R"(<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to access must be addressed using the specified endpoint.</Message>
<Endpoint>far.s3.eu-central-1.amazonaws.com</Endpoint><Bucket>far</Bucket></Error>)", {{"x-amz-bucket-region", "eu-central-1"}}});
  fake.on_xml("GET /far", R"(<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>)");
  fake.on_xml("GET /far", R"(<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>)");
  std::vector<ms> sleeps;
  auto s3 = fake.session("us-east-1", &sleeps).client("s3");
  json tags = s3->call("GetBucketTagging", {{"Bucket", "far"}});
  EXPECT_EQ(tags["TagSet"][0]["Key"], "k");
  json versioning = s3->call("GetBucketVersioning", {{"Bucket", "far"}});
  EXPECT_EQ(versioning["Status"], "Enabled");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].signed_region(), "us-east-1");
  EXPECT_EQ(reqs[1].signed_region(), "eu-central-1");
  EXPECT_EQ(reqs[2].signed_region(), "eu-central-1");  // remembered
  EXPECT_EQ(reqs[1].query_value("tagging"), "");
  // Following a redirect is not a backoff retry, so there is no pause before the repeat.
  EXPECT_TRUE(sleeps.empty());
  // A SHA-256 digest written in hex has 64 characters. The header is there even for a GET without
  // a body.
  EXPECT_EQ(reqs[0].header("x-amz-content-sha256").size(), 64u);

  // A second redirect for the same call is not followed.
  fake.on("GET /loop", FakeReply{301, "", {{"x-amz-bucket-region", "eu-west-1"}}});
  fake.on("GET /loop", FakeReply{301, "", {{"x-amz-bucket-region", "eu-west-2"}}});
  try {
    s3->call("GetBucketVersioning", {{"Bucket", "loop"}});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.http_status(), 301);
    // Both redirects have an empty body, so the code is the status as text.
    EXPECT_EQ(e.code(), "301");
  }
}

// Makes one call for each wire form and then looks at the recorded requests together. The replies
// are as small as the parser accepts, since the requests are what matters here.
TEST(FakeEndpoint, RequestsCarryTheProtocolsWireForms) {
  FakeAws fake;
  auto session = fake.session("eu-west-1");
  // ec2: capitalised names, flattened lists, Filter.N.Value.M.
  fake.on_xml("DescribeInstances", "<DescribeInstancesResponse/>");
  // The extra braces around the filter make Filters a list with one object in it, which appears
  // below as Filter.1.
  session.client("ec2")->call("DescribeInstances",
                              {{"InstanceIds", {"i-1", "i-2"}},
                               {"Filters", {{{"Name", "tag:env"}, {"Values", {"prod", "stage"}}}}},
                               {"DryRun", false}});
  // query: member lists; a map as entry.N.key / entry.N.value.
  fake.on_xml("DescribeTags", "<DescribeTagsResponse><DescribeTagsResult/></DescribeTagsResponse>");
  session.client("elbv2")->call("DescribeTags", {{"ResourceArns", {"arn:a", "arn:b"}}});
  // lambda (rest-json): label, query string.
  fake.on_json("GET /2019-09-30/functions/my%20fn/provisioned-concurrency",
               R"({"ProvisionedConcurrencyConfigs": []})");
  session.client("lambda")->call("ListProvisionedConcurrencyConfigs", {{"FunctionName", "my fn"}, {"MaxItems", 5}});
  // s3 (rest-xml): greedy key keeps '/', other characters encoded; header members.
  fake.on("PUT /bkt/dir/a%20b%2Bc.txt", FakeReply{200, "", {{"ETag", "\"e\""}}});
  json put = session.client("s3")->call(
      "PutObject", {{"Bucket", "bkt"}, {"Key", "dir/a b+c.txt"}, {"Body", "hello"}, {"ContentType", "text/plain"}});
  // The quotes are part of the ETag value and are kept, not stripped.
  EXPECT_EQ(put["ETag"], "\"e\"");

  // Requests are listed in the order of the calls above, so the indexes 0 to 3 mean ec2, elbv2,
  // lambda and s3. A call added in between would shift them.
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const auto& ec2 = reqs[0];
  EXPECT_EQ(ec2.form_value("Action"), "DescribeInstances");
  EXPECT_EQ(ec2.form_value("Version"), "2016-11-15");
  // The caller's InstanceIds is sent as InstanceId, with numbers starting at 1 and no "member"
  // part, unlike the elbv2 list below.
  EXPECT_EQ(ec2.form_value("InstanceId.1"), "i-1");
  EXPECT_EQ(ec2.form_value("InstanceId.2"), "i-2");
  EXPECT_EQ(ec2.form_value("Filter.1.Name"), "tag:env");
  EXPECT_EQ(ec2.form_value("Filter.1.Value.2"), "stage");
  // A value of false that the caller gave is sent as such. It is not treated as missing.
  EXPECT_EQ(ec2.form_value("DryRun"), "false");
  EXPECT_EQ(ec2.signed_service(), "ec2");
  EXPECT_EQ(ec2.signed_region(), "eu-west-1");
  const auto& elb = reqs[1];
  EXPECT_EQ(elb.form_value("ResourceArns.member.2"), "arn:b");
  // The name in the signature is not always the client name: elbv2 signs as elasticloadbalancing,
  // and cloudwatch in a later test as monitoring.
  EXPECT_EQ(elb.signed_service(), "elasticloadbalancing");
  const auto& lam = reqs[2];
  EXPECT_EQ(lam.method, "GET");
  // The caller did not pass List. It belongs to the operation's fixed request path, and MaxItems
  // has to be added after it without replacing it.
  EXPECT_EQ(lam.query_value("List"), "ALL");
  EXPECT_EQ(lam.query_value("MaxItems"), "5");
  EXPECT_TRUE(lam.body.empty());
  const auto& put_req = reqs[3];
  EXPECT_EQ(put_req.body, "hello");
  EXPECT_EQ(put_req.header("content-type"), "text/plain");
  EXPECT_EQ(put_req.signed_service(), "s3");
  EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
}

// Callers deal in ISO 8601 text in both directions, while the wire has seconds since 1970.
TEST(FakeEndpoint, JsonTimestampsTravelAsEpochSeconds) {
  FakeAws fake;
  fake.on_json("GetMetricStatistics", R"({"Label": "CPU", "Datapoints": [{"Timestamp": 1797454800.5, "Average": 12, "Unit": "Percent"}]})");
  auto cw = fake.session().client("cloudwatch");
  json out = cw->call("GetMetricStatistics", {{"Namespace", "AWS/EC2"},
                                              {"MetricName", "CPUUtilization"},
                                              {"StartTime", "2026-12-16T00:00:00Z"},
                                              {"EndTime", "2026-12-16T12:00:00+02:00"},
                                              {"Period", 3600}});
  ASSERT_EQ(out["Datapoints"].size(), 1u);
  // 1797454800.5 is 1797379200, the start of 2026-12-16 in UTC, plus 75600.5 seconds. That is 21
  // hours and half a second.
  EXPECT_EQ(out["Datapoints"][0]["Timestamp"], "2026-12-16T21:00:00.5Z");
  // The reply has the whole number 12, but the member is a floating point one, so it must be
  // converted for callers to see one type.
  EXPECT_TRUE(out["Datapoints"][0]["Average"].is_number_float());
  auto req = fake.requests().at(0);
  json body = json::parse(req.body);
  EXPECT_EQ(body["StartTime"], 1797379200);
  // The offset is taken into account: 12:00 at +02:00 is 10:00 UTC, so 1797379200 plus 36000 gives
  // 1797415200.
  EXPECT_EQ(body["EndTime"], 1797415200);
  EXPECT_EQ(req.header("x-amz-target"), "GraniteServiceVersion20100801.GetMetricStatistics");
  EXPECT_EQ(req.signed_service(), "monitoring");
}

TEST(FakeEndpoint, ConnectionFailuresAreRetriedThenRaisedWithTheirKind) {
  SessionOptions options;
  options.credentials = std::make_shared<StaticCredentialsProvider>(Credentials{"AKID", "secret", "", {}, "test"});
  options.region = "us-east-1";
  // No fake runs in this test. The client is pointed at a local port that was just free, so the
  // connection is refused rather than left hanging.
  options.endpoints.endpoint_url = "http://127.0.0.1:" + std::to_string(testing::free_port());
  options.endpoints.read_environment = false;
  std::vector<ms> sleeps;
  options.sleeper = [&](ms d) { sleeps.push_back(d); };
  // Given outright, so AWS_MAX_ATTEMPTS on the machine running the test cannot change the number
  // of pauses expected below.
  options.retry = RetryConfig{"standard", 3};
  Session session(options);
  try {
    session.client("sts")->call("GetCallerIdentity");
    FAIL() << "no error";
  } catch (const EndpointConnectionError& e) {
    EXPECT_EQ(e.kind(), "EndpointConnectionError");
    // The text is compared up to the address and not the port, which differs from run to run.
    EXPECT_NE(std::string(e.what()).find("Could not connect to the endpoint URL: \"http://127.0.0.1:"), std::string::npos);
  }
  EXPECT_EQ(sleeps.size(), 2u);
}

TEST(FakeEndpoint, ASilentServerIsAReadTimeout) {
  FakeAws fake;
  // The reply is complete but held back for 4 seconds, well past the read timeout of 1 second set
  // below.
  fake.on(std::string("ListTables"), FakeReply{200, R"({"TableNames": []})", {}, std::chrono::milliseconds(4000)});
  SessionOptions options;
  options.credentials = std::make_shared<StaticCredentialsProvider>("AKID", "secret");
  options.region = "us-east-1";
  options.endpoints.endpoint_url = fake.url();
  // One attempt lets the first timeout surface directly. More would each wait out the timeout
  // again.
  options.retry = RetryConfig{"standard", 1};
  options.transport = TransportOptions{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000), ""};
  try {
    Session(options).client("dynamodb")->call("ListTables");
    FAIL() << "no error";
  } catch (const ReadTimeoutError& e) {
    EXPECT_EQ(e.kind(), "ReadTimeoutError");
    // The fake's url has no slash at the end. The text shows the URL requested, with the path "/"
    // added.
    EXPECT_EQ(std::string(e.what()), "Read timeout on endpoint URL: \"" + fake.url() + "/\"");
  }
}

// A reply that never comes on a kept-alive connection the client reuses (whose connect time is
// 0) times out like one on a new connection; the retry then goes out on a new connection.
TEST(FakeEndpoint, ASilentReplyOnAReusedConnectionIsAReadTimeout) {
  struct Case {
    int attempts;
    bool answered_on_retry;
  };
  // With one attempt the silent second request is an error after two requests. With two attempts
  // the same silence is followed by a third request, which gets the answer "third".
  for (const Case& c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.attempts);
    FakeAws fake;
    // The order of the queue matters: the first reply has to be answered so that a connection
    // exists to be reused, and the silent one must come next.
    fake.on_json("ListTables", R"({"TableNames": ["first"]})");
    fake.on("ListTables", FakeReply{.never = true});
    if (c.answered_on_retry) fake.on_json("ListTables", R"({"TableNames": ["third"]})");
    SessionOptions options;
    options.credentials = std::make_shared<StaticCredentialsProvider>("AKID", "secret");
    options.region = "us-east-1";
    options.endpoints.endpoint_url = fake.url();
    options.endpoints.read_environment = false;
    options.retry = RetryConfig{"standard", c.attempts};
    options.sleeper = [](ms) {};
    options.transport = TransportOptions{.connect_timeout = ms(2000), .read_timeout = ms(1000)};
    // The Session is a temporary that is gone after this line, so the client has to keep what it
    // needs from it. The same client makes both calls, which is how the connection gets reused.
    auto dynamodb = Session(options).client("dynamodb");
    EXPECT_EQ(dynamodb->call("ListTables")["TableNames"][0], "first");
    if (c.answered_on_retry) {
      json out = dynamodb->call("ListTables");
      EXPECT_EQ(out["TableNames"][0], "third");
      // The count starts afresh with each call: the earlier successful call does not add to it.
      EXPECT_EQ(out["ResponseMetadata"]["RetryAttempts"], 1);
    } else {
      EXPECT_THROW(dynamodb->call("ListTables"), ReadTimeoutError);
    }
    EXPECT_EQ(fake.requests().size(), c.answered_on_retry ? 3u : 2u);
  }
}

// An attempt ends at its deadline, even before the read timeout.
TEST(FakeEndpoint, AnAttemptNeverOutlivesItsDeadline) {
  FakeAws fake;
  fake.on("ListTables", FakeReply{.body = R"({"TableNames": []})", .never = true});
  SessionOptions options;
  options.credentials = std::make_shared<StaticCredentialsProvider>("AKID", "secret");
  options.region = "us-east-1";
  options.endpoints.endpoint_url = fake.url();
  options.endpoints.read_environment = false;
  options.retry = RetryConfig{"standard", 1};
  // The deadline of 1.5 seconds comes long before the read timeout of 60 seconds, so it is the one
  // that ends the attempt. Callers see the same ReadTimeoutError for both.
  options.transport = TransportOptions{.read_timeout = ms(60'000), .attempt_deadline = ms(1500)};
  EXPECT_THROW(Session(options).client("dynamodb")->call("ListTables"), ReadTimeoutError);
}

// Hostile or broken replies end in the decoder's own error with a clear text: never a crash, a
// foreign exception or a wrapped-around number.
TEST(FakeEndpoint, HostileRepliesAreResponseParserErrors) {
  // 100,000 levels would use up the stack of a parser that calls itself for each level without a
  // limit. The outer tags take 10 and 11 characters, so the table cuts out the nested part with
  // substr(10, size - 21) and puts it into a volumeSet.
  const std::string deep_xml = std::string("<Response>") + [] {
    std::string open, close;
    for (int i = 0; i < 100'000; ++i) open += "<a>", close += "</a>";
    return open + close;
  }() + "</Response>";
  // Balanced and valid JSON, so the depth is the one reason to refuse it.
  const std::string deep_json = std::string(100'000, '[') + std::string(100'000, ']');
  // Closed by volume_suffix, so that a case adds just the one member it is about to an otherwise
  // good volume.
  const std::string volume_prefix =
      "<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1</volumeId>";
  const std::string volume_suffix = "</item></volumeSet></DescribeVolumesResponse>";
  struct Case {
    std::string client, operation;
    int status;
    std::string body;
    std::string message;  // fragment of the error text
  };
  const std::vector<Case> cases = {
      {"ec2", "DescribeVolumes", 400, deep_xml, "XML nested deeper than"},
      {"ec2", "DescribeVolumes", 200, "<DescribeVolumesResponse><volumeSet>" + deep_xml.substr(10, deep_xml.size() - 21) +
                                          "</volumeSet></DescribeVolumesResponse>",
       "XML nested deeper than"},
      {"logs", "DescribeLogGroups", 200, R"({"logGroups": [{"logGroupName": "/a", "storedBytes": )" + deep_json + "}]}",
       "JSON nested deeper than"},
      {"logs", "DescribeLogGroups", 400, R"({"__type": "Oops", "message": )" + deep_json + "}", "JSON nested deeper than"},
      {"ec2", "DescribeVolumes", 200, volume_prefix + "<size>1\xff</size>" + volume_suffix,
       R"(invalid integer "1\ufffd")"},
      {"ec2", "DescribeVolumes", 200, volume_prefix + "<encrypted>\xfe</encrypted>" + volume_suffix,
       R"(invalid boolean "\ufffd")"},
      {"ec2", "DescribeVolumes", 200, volume_prefix + "<createTime>1e300</createTime>" + volume_suffix,
       R"(timestamp out of range: "1e300")"},
      {"logs", "DescribeLogGroups", 200, R"({"logGroups": [{"logGroupName": "/a", "storedBytes": 1e300}]})",
       "integer out of range: 1e+300"},
      {"dynamodb", "DescribeTable", 200, R"({"Table": {"TableName": "t", "CreationDateTime": 1e300}})",
       "timestamp out of range: 1e+300"},
      {"dynamodb", "DescribeTable", 200, R"({"Table": {"TableName": "t", "CreationDateTime": 9.3e12}})",
       "timestamp out of range: 9300000000000.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.message);
    FakeAws fake;
    // The content type follows the client's protocol, so the body is refused for what it holds and
    // not for its type.
    fake.on(c.operation, FakeReply{c.status, c.body, {{"Content-Type", c.client == "ec2" ? "text/xml" : "application/x-amz-json-1.1"}}});
    // DescribeTable requires a table name. Without it the call would fail on its parameters before
    // the reply was ever read.
    json params = c.operation == "DescribeTable" ? json{{"TableName", "t"}} : json::object();
    try {
      fake.session().client(c.client)->call(c.operation, params);
      ADD_FAILURE() << "no error";
    } catch (const ResponseParserError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A timestamp text of no known form is kept as the text; a well-formed one at the edge of the
// range is read.
TEST(FakeEndpoint, TimestampTextsAtTheEdges) {
  // "+54" is not a two-digit second, though a lenient number parser would take it, so the text
  // comes back unchanged. With plain 54 the date is read. A text of digits is taken as seconds
  // since 1970, and 253402300799 is the last second of the year 9999.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Wed, 15 Dec 2026 21:10:+54 GMT", "Wed, 15 Dec 2026 21:10:+54 GMT"},
      {"Tue, 15 Dec 2026 21:10:54 GMT", "2026-12-15T21:10:54Z"},
      {"253402300799", "9999-12-31T23:59:59Z"},
  };
  for (const auto& [text, want] : cases) {
    FakeAws fake;
    fake.on_xml("DescribeVolumes", "<DescribeVolumesResponse><volumeSet><item><createTime>" + text +
                                       "</createTime></item></volumeSet></DescribeVolumesResponse>");
    json out = fake.session().client("ec2")->call("DescribeVolumes");
    EXPECT_EQ(out["Volumes"][0]["CreateTime"], want) << text;
  }
}

// All the faults here can be found on the client's side, so the fake must end up with no requests
// at all.
TEST(FakeEndpoint, NoCredentialsAndParameterErrorsHappenBeforeAnyRequest) {
  FakeAws fake;
  SessionOptions options;
  options.region = "us-east-1";
  options.endpoints.endpoint_url = fake.url();
  // This session gets a region and an endpoint but no credentials. Making the client still works;
  // the missing credentials show when the call is made.
  Session bare(options);
  try {
    bare.client("sts")->call("GetCallerIdentity");
    FAIL() << "no error";
  } catch (const NoCredentialsError& e) {
    EXPECT_STREQ(e.what(), "Unable to locate credentials");
  }
  auto s3 = fake.session().client("s3");
  try {
    // Three mistakes in one call: Key is missing, Kee is unknown and Range has the wrong type. The
    // error must list them all instead of stopping at the first.
    s3->call("GetObject", {{"Bucket", "b"}, {"Kee", "k"}, {"Range", 5}});
    FAIL() << "no error";
  } catch (const ParamValidationError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("Missing required parameter in input: \"Key\""), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown parameter in input: \"Kee\""), std::string::npos) << text;
    EXPECT_NE(text.find("Invalid type for parameter Range"), std::string::npos) << text;
  }
  EXPECT_THROW(s3->call("NoSuchOperation"), OperationNotFoundError);
  EXPECT_TRUE(fake.requests().empty());
}

// Error texts tend to end up in logs, so neither the message nor the response document kept with
// it may hold credentials or the signature.
TEST(FakeEndpoint, SecretsNeverReachErrorTexts) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", "<html>oops</html>", 400);
  SessionOptions options;
  options.credentials = std::make_shared<StaticCredentialsProvider>(
      Credentials{"AKIDSECRETTEST", "SECRETKEYVALUE", "SESSIONTOKENVALUE", {}, "test"});
  options.region = "us-east-1";
  options.endpoints.endpoint_url = fake.url();
  Session session(options);
  try {
    session.client("sts")->call("GetCallerIdentity");
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    // Searches the message and the whole response document in one go, as callers may print either.
    std::string text = e.what() + e.response().dump();
    for (const char* secret : {"SECRETKEYVALUE", "SESSIONTOKENVALUE", "Signature"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
  // Shows that the token really was sent with the request. Without this, its absence from the
  // error would prove nothing.
  EXPECT_EQ(fake.requests().at(0).header("x-amz-security-token"), "SESSIONTOKENVALUE");
}

TEST(FakeEndpoint, OneSessionServesManyThreads) {
  FakeAws fake;
  constexpr int kThreads = 8;
  // One reply for each call to come: 8 threads with 2 calls each make 16.
  for (int i = 0; i < kThreads * 2; ++i) fake.on_json("ListTables", R"({"TableNames": ["t"]})");
  Session session = fake.session();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    // The session is shared and each thread makes its own client from it. Everything is captured
    // by reference, so the threads have to be joined before these locals go away.
    threads.emplace_back([&] {
      auto ddb = session.client("dynamodb");
      for (int i = 0; i < 2; ++i) {
        if (ddb->call("ListTables")["TableNames"] == json({"t"})) ++ok;
      }
    });
  }
  // Joining first makes sure that each call has finished before the counter and the fake's
  // problems are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * 2);
  EXPECT_TRUE(fake.problems().empty());
}

}  // namespace
}  // namespace tarnveldo::aws::fake_endpoint_test
