// The scan store against moto's S3 over HTTP, and against the fake endpoint for request
// sequences and failures moto cannot produce.

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/scoped_env.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/providers/aws/safe_session.hpp"
#include "tarnveldo/store/scan_vault.hpp"

namespace tarnveldo::store::scan_vault_test {
namespace {

using json = nlohmann::json;
using testing::FakeAws;
using testing::FakeReply;
using testing::MotoServer;
using testing::moto_session;
using testing::ScopedEnv;

const std::string kBadTenantTail =
    "': must be 1-128 alphanumeric characters (hyphens, underscores, dots allowed, no path separators)";

// Runs a command and returns its standard output.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(TenantId, AcceptsTheRuleAndRefusesEverythingElseWithTheExactMessage) {
  for (const std::string& id : std::vector<std::string>{"default", "a", "A1", "tenant_01.prod-eu", std::string(128, 'x')}) {
    EXPECT_EQ(validate_tenant_id(id), id);
  }
  for (const std::string& id : std::vector<std::string>{std::string(129, 'x'), std::string(), std::string("-a"), std::string("_a"),
                               std::string(".a"), std::string("a/b"), std::string("a b"), std::string("a:b"),
                               std::string("caf\xC3\xA9"), std::string("acme\n"), std::string(".."),
                               std::string("a\tb")}) {
    try {
      validate_tenant_id(id);
      ADD_FAILURE() << "accepted " << id;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid tenant_id '" + id + kBadTenantTail);
    }
  }
}

TEST(ScanRecord, LabelIsTenantAndTimestamp) {
  ScanRecord r{"acme", "20250102T030405Z", "scans/acme/20250102T030405Z.json", 10, std::nullopt};
  EXPECT_EQ(r.label(), "acme / 20250102T030405Z");
}

// --- Request sequences and failures (fake endpoint) -------------------------------------------

struct FakeStore : ::testing::Test {
  FakeAws fake;
  std::unique_ptr<S3ScanStore> open(const std::string& location_reply = "<LocationConstraint/>") {
    fake.on_xml("GET /bkt", location_reply);
    auto store = std::make_unique<S3ScanStore>(fake.session("us-east-1"), "bkt");
    return store;
  }
};

TEST_F(FakeStore, SaveWritesScanObjectThenReadsMetadataThenWritesLatestCopy) {
  auto store = open();
  fake.on("PUT /bkt/scans/acme/20250102T030405Z.json", FakeReply{200, ""});
  fake.on("HEAD /bkt/scans/acme/latest.json", FakeReply{404, ""});
  fake.on("PUT /bkt/scans/acme/latest.json", FakeReply{200, ""});
  EXPECT_EQ(store->save(json::parse(R"({"a": 1})"), "acme", "20250102T030405Z"), "scans/acme/20250102T030405Z.json");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].operation, "PUT /bkt/scans/acme/20250102T030405Z.json");
  EXPECT_EQ(requests[1].header("x-amz-server-side-encryption"), "aws:kms");
  EXPECT_EQ(requests[1].header("x-amz-meta-tarnveldo-scan-timestamp"), "20250102T030405Z");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].header("cache-control"), "");
  EXPECT_EQ(requests[2].method, "HEAD");
  EXPECT_EQ(requests[3].header("cache-control"), "no-cache, must-revalidate");
  EXPECT_EQ(requests[3].body, requests[1].body);
  EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
}

TEST_F(FakeStore, InvalidTenantOrTimestampMakesNoRequest) {
  auto store = open();
  const std::size_t before = fake.requests().size();
  EXPECT_THROW(store->save(json::object(), "../other"), ValueError);
  const std::string tail = "': expected UTC time as YYYYMMDDTHHMMSSZ";
  for (const std::string ts : std::vector<const char*>{"2025-06-01T00:00:00Z", "20250102T030405Z/..", "..", "20250230T000000Z",
                               "20250102T240000Z", "20250102T030460Z", "20250102t030405z", "20250102T030405",
                               "2025010T0304051Z", ""}) {
    try {
      store->save(json::object(), "acme", ts);
      ADD_FAILURE() << "accepted " << ts;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid timestamp '" + ts + tail);
    }
  }
  EXPECT_EQ(fake.requests().size(), before);
  // A leap day is a real time.
  fake.always("PUT /bkt/scans/acme/20240229T235959Z.json", FakeReply{200, ""});
  fake.always("HEAD /bkt/scans/acme/latest.json", FakeReply{404, ""});
  fake.always("PUT /bkt/scans/acme/latest.json", FakeReply{200, ""});
  EXPECT_EQ(store->save(json::object(), "acme", "20240229T235959Z"), "scans/acme/20240229T235959Z.json");
}

TEST_F(FakeStore, BucketRegionFromLocationWithFallbacks) {
  struct Case {
    FakeReply reply;
    std::string session_region;
    std::string expected;
  };
  const std::vector<std::pair<std::string, std::string>> xml = {
      {"<LocationConstraint>eu-central-1</LocationConstraint>", "eu-central-1"},
      {"<LocationConstraint>EU</LocationConstraint>", "eu-west-1"},
      {"<LocationConstraint/>", "us-east-1"},
  };
  for (const auto& [body, expected] : xml) {
    FakeAws f;
    f.on_xml("GET /bkt", body);
    EXPECT_EQ(S3ScanStore(f.session("ap-south-1"), "bkt").region(), expected) << body;
  }
  for (const auto& [session_region, expected] :
       std::vector<std::pair<std::string, std::string>>{{"ap-south-1", "ap-south-1"}, {"", "us-east-1"}}) {
    FakeAws f;
    f.on_xml("GET /bkt", "<Error><Code>AccessDenied</Code><Message>denied</Message></Error>", 403);
    f.always("GET /bkt", FakeReply{403, "<Error><Code>AccessDenied</Code></Error>"});
    EXPECT_EQ(S3ScanStore(f.session(session_region), "bkt").region(), expected) << session_region;
  }
}

TEST_F(FakeStore, UnreadableLatestMetadataStillWritesLatestCopy) {
  auto store = open();
  fake.on("PUT /bkt/scans/default/20250102T030405Z.json", FakeReply{200, ""});
  fake.on("HEAD /bkt/scans/default/latest.json", FakeReply{403, ""});
  fake.on("PUT /bkt/scans/default/latest.json", FakeReply{200, ""});
  store->save(json::object(), "default", "20250102T030405Z");
  EXPECT_EQ(fake.count("PUT /bkt/scans/default/latest.json"), 1u);
}

TEST_F(FakeStore, FailedLatestWriteReachesCallerAfterScanObjectIsStored) {
  auto store = open();
  log::CaptureSink sink;
  fake.on("PUT /bkt/scans/default/20250102T030405Z.json", FakeReply{200, ""});
  fake.on("HEAD /bkt/scans/default/latest.json", FakeReply{404, ""});
  fake.on_xml("PUT /bkt/scans/default/latest.json", "<Error><Code>AccessDenied</Code><Message>no</Message></Error>", 403);
  EXPECT_THROW(store->save(json::object(), "default", "20250102T030405Z"), aws::ServiceError);
  EXPECT_EQ(fake.count("PUT /bkt/scans/default/20250102T030405Z.json"), 1u);
  EXPECT_TRUE(sink.find(spdlog::level::info, "tarnveldo.store.scan_vault").empty());
}

TEST_F(FakeStore, TakenKeysMoveTheSaveToTheNextFreeSecond) {
  auto store = open();
  const std::string taken = "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions you "
                            "specified did not hold</Message></Error>";
  const std::string in_flight = "<Error><Code>ConditionalRequestConflict</Code><Message>busy</Message></Error>";
  fake.on_xml("PUT /bkt/scans/acme/20251231T235958Z.json", taken, 412);
  fake.on_xml("PUT /bkt/scans/acme/20251231T235959Z.json", in_flight, 409);
  fake.on("PUT /bkt/scans/acme/20260101T000000Z.json", FakeReply{200, ""});
  fake.on("HEAD /bkt/scans/acme/latest.json", FakeReply{404, ""});
  fake.on("PUT /bkt/scans/acme/latest.json", FakeReply{200, ""});
  EXPECT_EQ(store->save(json::object(), "acme", "20251231T235958Z"), "scans/acme/20260101T000000Z.json");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(requests[i].header("if-none-match"), "*") << requests[i].operation;
  EXPECT_EQ(requests[3].header("x-amz-meta-tarnveldo-scan-timestamp"), "20260101T000000Z");
  // The latest copy is compared with, and stamped with, the timestamp actually stored.
  EXPECT_EQ(requests[5].header("x-amz-meta-tarnveldo-scan-timestamp"), "20260101T000000Z");
  EXPECT_EQ(requests[5].header("if-none-match"), "");
  EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();

  // Any other refusal of the scan object is the caller's error, not a reason to move on.
  fake.on_xml("PUT /bkt/scans/acme/20250102T030405Z.json", "<Error><Code>AccessDenied</Code><Message>no</Message></Error>",
              403);
  EXPECT_THROW(store->save(json::object(), "acme", "20250102T030405Z"), aws::ServiceError);
  EXPECT_EQ(fake.count("PUT /bkt/scans/acme/20250102T030406Z.json"), 0u);
}

TEST_F(FakeStore, GivesUpWhenSixtyKeysInARowAreTaken) {
  auto store = open();
  std::string ts = "20250102T030400Z";
  for (int i = 0; i < 60; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "PUT /bkt/scans/acme/20250102T03%02d%02dZ.json", 4 + i / 60, i % 60);
    fake.on_xml(key, "<Error><Code>PreconditionFailed</Code><Message>taken</Message></Error>", 412);
  }
  try {
    store->save(json::object(), "acme", ts);
    ADD_FAILURE() << "saved";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "no free scan key in s3://bkt/scans/acme/: the 60 keys up to "
                                     "scans/acme/20250102T030459Z.json are all taken");
  }
  EXPECT_EQ(fake.count("HEAD /bkt/scans/acme/latest.json"), 0u);
  EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
}

TEST_F(FakeStore, ListingsReadEveryPageAndFailSoftly) {
  auto store = open();
  auto page = [](const std::string& body, bool more) {
    std::string xml = "<ListBucketResult><Name>bkt</Name><IsTruncated>";
    xml += more ? "true</IsTruncated><NextContinuationToken>t</NextContinuationToken>" : "false</IsTruncated>";
    return xml + body + "</ListBucketResult>";
  };
  auto object = [](const std::string& key) {
    return "<Contents><Key>" + key + "</Key><Size>7</Size><LastModified>2025-01-02T03:04:05.000Z</LastModified></Contents>";
  };
  fake.on_xml("GET /bkt", page(object("scans/a/20250101T000000Z.json") + object("scans/a/latest.json"), true));
  fake.on_xml("GET /bkt", page(object("scans/b/20250301T000000Z.json") + object("scans/loose.json"), false));
  auto records = store->list_scans();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (ScanRecord{"b", "20250301T000000Z", "scans/b/20250301T000000Z.json", 7,
                                    "2025-01-02T03:04:05Z"}));
  EXPECT_EQ(records[1].label(), "a / 20250101T000000Z");

  log::CaptureSink sink;
  fake.on_xml("GET /bkt", page(object("scans/a/20250101T000000Z.json"), true));
  fake.on_xml("GET /bkt", "<Error><Code>AccessDenied</Code><Message>page two denied</Message></Error>", 403);
  EXPECT_TRUE(store->list_scans().empty());
  auto warnings = sink.find(spdlog::level::warn, "tarnveldo.store.scan_vault");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.rfind("Failed to list scans from S3: ", 0), 0u);
  EXPECT_NE(warnings[0].message.find("page two denied"), std::string::npos);

  fake.on_xml("GET /bkt", page("<CommonPrefixes><Prefix>scans/b/</Prefix></CommonPrefixes>"
                               "<CommonPrefixes><Prefix>scans/A/</Prefix></CommonPrefixes>", true));
  fake.on_xml("GET /bkt", "<Error><Code>AccessDenied</Code><Message>denied</Message></Error>", 403);
  EXPECT_EQ(store->list_tenants(), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(sink.find(spdlog::level::warn, "tarnveldo.store.scan_vault").back().message.rfind(
                "Failed to list tenants from S3: ", 0),
            0u);
  auto requests = fake.requests();
  EXPECT_EQ(requests.back().query_value("delimiter"), "/");
  EXPECT_EQ(requests.back().query_value("prefix"), "scans/");
}

// --- Against moto -----------------------------------------------------------------------------

class MotoStore : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNVELDO_REQUIRE_MOTO();
    MotoServer::instance()->reset();
    // A plain PUT of the bucket: moto checks no signature here.
    httplib::Client http(MotoServer::instance()->url());
    auto r = http.Put("/vault", "", "text/plain");
    ASSERT_TRUE(r && r->status == 200);
  }
  S3ScanStore store(ScanStoreOptions options = {}) { return S3ScanStore(moto_session(), "vault", std::move(options)); }
  std::shared_ptr<aws::Client> s3() { return moto_session().client("s3"); }
  json head(const std::string& key) { return s3()->call("HeadObject", {{"Bucket", "vault"}, {"Key", key}}); }
  std::string body(const std::string& key) {
    return s3()->call("GetObject", {{"Bucket", "vault"}, {"Key", key}})["Body"].get<std::string>();
  }
  void put(const std::string& key, const std::string& text, json metadata = nullptr) {
    json request = {{"Bucket", "vault"}, {"Key", key}, {"Body", text}};
    if (!metadata.is_null()) request["Metadata"] = metadata;
    s3()->call("PutObject", request);
  }
};

TEST_F(MotoStore, SaveWritesBothObjectsWithExactBodyAndAttributes) {
  ScanStoreOptions options;
  options.clock = [] { return core::datetime::from_unix_seconds(1735787045.678); };  // 2025-01-02T03:04:05.678Z
  auto vault = store(options);
  log::CaptureSink sink;
  nlohmann::ordered_json envelope = nlohmann::ordered_json::parse(
      R"({"z": "caf\u00e9 \ud83d\ude00", "a": {}, "e": [], "f": 0.1, "g": 1e-05, "n": [1, {"k": null}]})");
  const std::string key = vault.save(envelope);
  EXPECT_EQ(key, "scans/default/20250102T030405Z.json");
  const std::string expected =
      "{\n  \"z\": \"caf\\u00e9 \\ud83d\\ude00\",\n  \"a\": {},\n  \"e\": [],\n  \"f\": 0.1,\n  \"g\": 1e-05,\n"
      "  \"n\": [\n    1,\n    {\n      \"k\": null\n    }\n  ]\n}";
  EXPECT_EQ(body(key), expected);
  EXPECT_EQ(body("scans/default/latest.json"), expected);
  for (const std::string& k : std::vector<std::string>{key, "scans/default/latest.json"}) {
    json h = head(k);
    EXPECT_EQ(h["Metadata"], json({{"tarnveldo-scan-timestamp", "20250102T030405Z"}})) << k;
    EXPECT_EQ(h["ServerSideEncryption"], "aws:kms") << k;
    EXPECT_EQ(h["ContentType"], "application/json") << k;
  }
  EXPECT_EQ(head("scans/default/latest.json")["CacheControl"], "no-cache, must-revalidate");
  auto infos = sink.find(spdlog::level::info, "tarnveldo.store.scan_vault");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "Saved scan to s3://vault/scans/default/20250102T030405Z.json");
}

TEST_F(MotoStore, SavesWithinOneSecondKeepEveryScanUnderItsOwnKey) {
  ScanStoreOptions options;
  options.clock = [] { return core::datetime::from_unix_seconds(1803895200.0); };  // 2027-03-01T10:00:00Z
  auto vault = store(options);
  put("scans/acme/20270301T100001Z.json", "{\"earlier\": true}");
  EXPECT_EQ(vault.save(nlohmann::ordered_json{{"run", 1}}, "acme"), "scans/acme/20270301T100000Z.json");
  EXPECT_EQ(vault.save(nlohmann::ordered_json{{"run", 2}}, "acme"), "scans/acme/20270301T100002Z.json");
  EXPECT_EQ(vault.save(nlohmann::ordered_json{{"run", 3}}, "acme", "20270301T100000Z"),
            "scans/acme/20270301T100003Z.json");
  EXPECT_EQ(body("scans/acme/20270301T100000Z.json"), "{\n  \"run\": 1\n}");
  EXPECT_EQ(body("scans/acme/20270301T100001Z.json"), "{\"earlier\": true}");
  EXPECT_EQ(body("scans/acme/20270301T100002Z.json"), "{\n  \"run\": 2\n}");
  EXPECT_EQ(body("scans/acme/20270301T100003Z.json"), "{\n  \"run\": 3\n}");
  EXPECT_EQ(head("scans/acme/20270301T100003Z.json")["Metadata"]["tarnveldo-scan-timestamp"], "20270301T100003Z");
  EXPECT_EQ(body("scans/acme/latest.json"), "{\n  \"run\": 3\n}");
  EXPECT_EQ(vault.list_scans("acme").size(), 4u);
}

TEST_F(MotoStore, GuardKeepsOnlyANewerLatestCopy) {
  struct Case {
    std::string name;
    json metadata;  // of the stored latest copy
    bool kept;
  };
  const std::vector<Case> cases = {
      {"stored newer", {{"tarnveldo-scan-timestamp", "20250301T000000Z"}}, true},
      {"stored equal", {{"tarnveldo-scan-timestamp", "20250201T000000Z"}}, false},
      {"stored older", {{"tarnveldo-scan-timestamp", "20250101T000000Z"}}, false},
      {"no entry", json::object(), false},
      {"empty entry", {{"tarnveldo-scan-timestamp", ""}}, false},
  };
  auto vault = store();
  int n = 0;
  for (const auto& c : cases) {
    std::string tenant = "t";
    tenant += std::to_string(++n);
    put("scans/" + tenant + "/latest.json", "{\"old\": true}", c.metadata);
    log::CaptureSink sink;
    vault.save(nlohmann::ordered_json{{"new", true}}, tenant, "20250201T000000Z");
    EXPECT_EQ(body("scans/" + tenant + "/20250201T000000Z.json"), "{\n  \"new\": true\n}") << c.name;
    EXPECT_EQ(body("scans/" + tenant + "/latest.json") == "{\"old\": true}", c.kept) << c.name;
    bool skipped = false;
    for (const auto& r : sink.find(spdlog::level::info, "tarnveldo.store.scan_vault")) {
      skipped |= r.message == "Skipping latest.json overwrite \u2014 newer scan already published for tenant " + tenant;
    }
    EXPECT_EQ(skipped, c.kept) << c.name;
  }
}

TEST_F(MotoStore, LoadGivesObjectsNullOrTheError) {
  auto vault = store();
  put("k/object.json", "{\"b\": 1, \"a\": 2}");
  put("k/null.json", "null");
  put("k/array.json", "[]");
  put("k/bad.json", "{\"a\": \"\xff\"}");
  auto object = vault.load("k/object.json");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->begin().key(), "b");
  EXPECT_FALSE(vault.load("k/null.json"));
  EXPECT_THROW(vault.load("k/array.json"), TypeError);
  EXPECT_THROW(vault.load("k/bad.json"), ValueError);
  EXPECT_THROW(vault.load("k/missing.json"), aws::ServiceError);
}

TEST_F(MotoStore, DotSegmentsInAKeyAddressThatLiteralKeyOnly) {
  auto vault = store();
  put("scans/other/x.json", "{\"who\": \"other\"}");
  put("scans/acme/../other/x.json", "{\"who\": \"literal\"}");
  EXPECT_EQ((*vault.load("scans/acme/../other/x.json"))["who"], "literal");
  EXPECT_EQ((*vault.load("scans/other/x.json"))["who"], "other");
  vault.delete_scan("scans/acme/../other/x.json");
  EXPECT_EQ((*vault.load("scans/other/x.json"))["who"], "other");
}

TEST_F(MotoStore, TenantsAreIsolatedAndListingsSortAndLimit) {
  auto vault = store();
  vault.save(nlohmann::ordered_json{{"t", "acme1"}}, "acme", "20250101T000000Z");
  vault.save(nlohmann::ordered_json{{"t", "acme2"}}, "acme", "20250201T000000Z");
  vault.save(nlohmann::ordered_json{{"t", "acme-2"}}, "acme-2", "20250301T000000Z");
  vault.save(nlohmann::ordered_json{{"t", "Acme"}}, "Acme", "20250401T000000Z");

  auto acme = vault.list_scans("acme");
  ASSERT_EQ(acme.size(), 2u);
  EXPECT_EQ(acme[0].timestamp, "20250201T000000Z");
  EXPECT_EQ(acme[0].s3_key, "scans/acme/20250201T000000Z.json");
  EXPECT_GT(acme[0].size_bytes, 0);
  EXPECT_TRUE(acme[0].last_modified.has_value());
  EXPECT_EQ((*vault.load_latest("acme"))["t"], "acme2");
  EXPECT_EQ((*vault.load_latest("acme-2"))["t"], "acme-2");
  EXPECT_EQ((*vault.load_latest("Acme"))["t"], "Acme");
  EXPECT_EQ((*vault.load_latest(""))["t"], "Acme");
  EXPECT_FALSE(vault.load_latest("nobody"));
  EXPECT_THROW(vault.list_scans("../acme"), ValueError);

  struct Limit {
    long long limit;
    std::vector<std::string> tenants;
  };
  for (const auto& c : std::vector<Limit>{{1, {"Acme"}},
                                          {0, {}},
                                          {10, {"Acme", "acme-2", "acme", "acme"}},
                                          {-1, {"Acme", "acme-2", "acme"}}}) {
    std::vector<std::string> got;
    for (const auto& r : vault.list_scans(std::nullopt, c.limit)) got.push_back(r.tenant_id);
    EXPECT_EQ(got, c.tenants) << c.limit;
  }
  EXPECT_EQ(vault.list_tenants(), (std::vector<std::string>{"Acme", "acme", "acme-2"}));
}

TEST_F(MotoStore, PresignedUrlIsSignedFetchableAndBounded) {
  auto vault = store();
  vault.save(nlohmann::ordered_json{{"ok", true}}, "acme", "20250101T000000Z");
  for (long long bad : {0LL, 604801LL, -5LL}) EXPECT_THROW(vault.get_presigned_url("scans/acme/x.json", bad), ValueError);
  EXPECT_NE(vault.get_presigned_url("k", 1).find("X-Amz-Expires=1&"), std::string::npos);
  EXPECT_NE(vault.get_presigned_url("k", 604800).find("X-Amz-Expires=604800"), std::string::npos);

  const std::string url = vault.get_presigned_url("scans/acme/20250101T000000Z.json");
  ASSERT_EQ(url.find('\''), std::string::npos);
  EXPECT_EQ(capture("curl -s -g '" + url + "'"), "{\n  \"ok\": true\n}");
  // The signature, recomputed from the address's own parts and the known secret.
  const std::string verify = R"PY(
import sys, hmac, hashlib, urllib.parse as u
url = sys.argv[1]; secret = sys.argv[2]
p = u.urlsplit(url)
q = u.parse_qsl(p.query, keep_blank_values=True)
sig = dict(q)['X-Amz-Signature']
rest = sorted((u.quote(k, safe='-_.~'), u.quote(v, safe='-_.~')) for k, v in q if k != 'X-Amz-Signature')
cq = '&'.join(k + '=' + v for k, v in rest)
creq = '\n'.join(['GET', p.path, cq, 'host:' + p.netloc, '', 'host', 'UNSIGNED-PAYLOAD'])
d = dict(q); scope = d['X-Amz-Credential'].split('/', 1)[1]
sts = '\n'.join(['AWS4-HMAC-SHA256', d['X-Amz-Date'], scope, hashlib.sha256(creq.encode()).hexdigest()])
k = ('AWS4' + secret).encode()
for part in scope.split('/'):
    k = hmac.new(k, part.encode(), hashlib.sha256).digest()
print('ok' if hmac.new(k, sts.encode(), hashlib.sha256).hexdigest() == sig else 'mismatch')
)PY";
  testing::TempDir dir;
  const std::string script = (dir.path() / "verify.py").string();
  { std::ofstream(script) << verify; }
  EXPECT_EQ(capture("python3 " + script + " '" + url + "' testing"), "ok\n");
  EXPECT_NE(url.find("X-Amz-Credential=testing%2F"), std::string::npos);

  // Temporary credentials: the token travels with the address.
  aws::SessionOptions options;
  options.credentials = std::make_shared<aws::StaticCredentialsProvider>("ASIATEMP", "secret2", "token/+=1");
  options.region = "us-east-1";
  options.endpoints.endpoint_url = MotoServer::instance()->url();
  S3ScanStore temporary(aws::Session(options), "vault");
  const std::string temp_url = temporary.get_presigned_url("scans/acme/20250101T000000Z.json", 60);
  EXPECT_NE(temp_url.find("X-Amz-Security-Token=token%2F%2B%3D1"), std::string::npos) << temp_url;
  EXPECT_EQ(capture("python3 " + script + " '" + temp_url + "' secret2"), "ok\n");
}

TEST_F(MotoStore, DashboardUrlWrapsThePresignedAddress) {
  auto vault = store();
  ScopedEnv env;
  struct Case {
    std::optional<std::string> variable;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, std::string(DEFAULT_DASHBOARD_URL) + "/?source="},
                                         {"https://dash.example///", "https://dash.example/?source="},
                                         {"", "/?source="}}) {
    if (c.variable) env.set("TARNVELDO_DASHBOARD_URL", *c.variable);
    else env.unset("TARNVELDO_DASHBOARD_URL");
    const std::string link = vault.get_dashboard_url("scans/a/b.json");
    ASSERT_EQ(link.rfind(c.prefix, 0), 0u) << link;
    const std::string source = link.substr(c.prefix.size());
    EXPECT_EQ(source.find_first_of("?&=/:"), std::string::npos) << source;
    EXPECT_NE(source.find("X-Amz-Signature%3D"), std::string::npos);
    EXPECT_EQ(dashboard_base(), c.prefix.substr(0, c.prefix.size() - 9));
  }
  EXPECT_THROW(vault.get_dashboard_url("k", 0), ValueError);
}

TEST_F(MotoStore, MadeFromTheSafeSessionUsesItsPlainSession) {
  providers::aws::SafeAwsSession safe(moto_session());
  S3ScanStore vault(safe, "vault");
  EXPECT_EQ(vault.save(nlohmann::ordered_json::object(), "default", "20250101T000000Z"),
            "scans/default/20250101T000000Z.json");
  EXPECT_EQ(vault.region(), "us-east-1");
}

}  // namespace
}  // namespace tarnveldo::store::scan_vault_test
