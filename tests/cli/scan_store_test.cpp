// `tarnveldo scan --s3-store` end to end: the real binary against moto's S3.

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/cli_run.hpp"
#include "support/files.hpp"
#include "support/moto.hpp"
#include "support/scoped_env.hpp"

namespace scan_store_test {

namespace {

using json = nlohmann::json;
using tarnveldo::testing::MotoServer;
using tarnveldo::testing::run_tarnveldo;

using tarnveldo::testing::read_file;

// Runs the built binary against a moto server and compares what lands in the bucket with the file
// written by -o. SetUp resets the shared server, so a test that needs a bucket creates it
// afterwards and before its first scan. The scan helper supplies the common arguments and
// credentials, and the tests read the objects back through an S3 client of their own. out_ links
// the two sides: it names the local file of the latest scan made through the helper.
class ScanStoreCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must stay ahead of any use of instance(), whose result is dereferenced directly from here
    // on.
    TARNVELDO_REQUIRE_MOTO();
    MotoServer::instance()->reset();
  }
  void create_bucket(const std::string& name) {
    httplib::Client http(MotoServer::instance()->url());
    // The result is empty when the connection fails, so it is tested before its status is read.
    auto r = http.Put("/" + name, "", "text/plain");
    ASSERT_TRUE(r && r->status == 200);
  }
  tarnveldo::testing::CliRun scan(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"scan", "--rules", "AWS-EC2-001", "-o", out_.string(), "--tenant-id", "acme"};
    args.insert(args.end(), extra.begin(), extra.end());
    // emplace leaves an existing key alone, so a value passed in by a test wins over these
    // defaults.
    env.emplace("AWS_ENDPOINT_URL", MotoServer::instance()->url());
    env.emplace("AWS_ACCESS_KEY_ID", "AKIDSTORETEST");
    env.emplace("AWS_SECRET_ACCESS_KEY", "StoreSecretThatMustNeverShow");
    env.emplace("AWS_REGION", "us-east-1");
    return run_tarnveldo(args, env);
  }
  // Declared before out_, whose initializer uses it: members are initialized in declaration order.
  tarnveldo::testing::TempDir tmp_;
  std::filesystem::path out_ = tmp_.path() / "scan.json";
};

TEST_F(ScanStoreCli, StoresTheSameJsonAsTheLocalOutputAndPrintsTheLinks) {
  create_bucket("vault");
  auto run = scan({"--s3-store", "--s3-store-bucket", "vault"}, {{"TARNVELDO_DASHBOARD_URL", "https://dash.example/"}});
  ASSERT_EQ(run.status, 0) << run.err;
  const json local = json::parse(read_file(out_));

  auto s3 = tarnveldo::testing::moto_session().client("s3");
  json listing = s3->call("ListObjectsV2", {{"Bucket", "vault"}, {"Prefix", "scans/acme/"}});
  // One scan leaves two objects: the one under its timestamped key and latest.json.
  ASSERT_EQ(listing["Contents"].size(), 2u);
  std::string scan_key;
  for (const auto& o : listing["Contents"]) {
    const std::string key = o["Key"];
    if (key != "scans/acme/latest.json") scan_key = key;
    json got = s3->call("GetObject", {{"Bucket", "vault"}, {"Key", key}});
    EXPECT_EQ(json::parse(got["Body"].get<std::string>()), local) << key;
    EXPECT_EQ(got["ServerSideEncryption"], "aws:kms") << key;
    // 16 is the length of a stamp such as 20270301T100000Z: 8 digits, T, 6 digits, Z.
    EXPECT_EQ(got["Metadata"]["tarnveldo-scan-timestamp"].get<std::string>().size(), 16u) << key;
  }
  ASSERT_FALSE(scan_key.empty());
  EXPECT_NE(run.err.find("Stored scan: s3://vault/" + scan_key), std::string::npos) << run.err;
  const auto link_at = run.err.find("Presigned link (valid for 1 hour): " + MotoServer::instance()->url());
  ASSERT_NE(link_at, std::string::npos) << run.err;
  EXPECT_NE(run.err.find("X-Amz-Expires=3600"), std::string::npos);
  EXPECT_NE(run.err.find("Dashboard link: https://dash.example/?source=http%3A%2F%2F"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("StoreSecretThatMustNeverShow"), std::string::npos);

  // Without a dashboard base, no dashboard link.
  auto plain = scan({"--s3-store", "--s3-store-bucket", "vault"}, {{"TARNVELDO_DASHBOARD_URL", ""}});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.err.find("Presigned link"), std::string::npos);
  EXPECT_EQ(plain.err.find("Dashboard link"), std::string::npos) << plain.err;
}

// Two scans of one tenant saved in the same second (the clock stopped there) are both kept,
// each under its own key, and each run prints the key it stored.
TEST_F(ScanStoreCli, ScansSavedInTheSameSecondAreBothKept) {
  const std::string library = tarnveldo::testing::faketime_library();
  if (library.empty()) GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps installs it)";
  create_bucket("vault");
  // faketime preloads its library ahead of everything; a sanitizer build must accept that.
  // An absolute FAKETIME stops the wall clock there; the monotonic clock keeps running, so that
  // time-outs and pauses behave.
  const std::map<std::string, std::string> frozen = {{"LD_PRELOAD", library},
                                                     {"FAKETIME", "2027-03-01 10:00:00"},
                                                     {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                                     {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                                     {"TARNVELDO_DASHBOARD_URL", ""}};
  // The clock stands at 10:00:00, so the first scan gets that second as its key and each later one
  // moves on to the next free second.
  const std::vector<std::string> keys = {"scans/acme/20270301T100000Z.json", "scans/acme/20270301T100001Z.json",
                                         "scans/acme/20270301T100002Z.json"};
  auto s3 = tarnveldo::testing::moto_session().client("s3");
  for (const auto& key : keys) {
    // Dropping the 11 characters of "scans/acme/" gives each scan its own local file, such as
    // scan-20270301T100000Z.json.
    out_ = tmp_.path() / ("scan-" + key.substr(11));
    auto run = scan({"--s3-store", "--s3-store-bucket", "vault"}, frozen);
    ASSERT_EQ(run.status, 0) << key << run.err;
    // The trailing newline makes this match the whole key.
    EXPECT_NE(run.err.find("Stored scan: s3://vault/" + key + "\n"), std::string::npos) << run.err;
    const json stored = json::parse(s3->call("GetObject", {{"Bucket", "vault"}, {"Key", key}})["Body"].get<std::string>());
    EXPECT_EQ(stored, json::parse(read_file(out_))) << key;
    // Only the key moves on; the scan itself keeps the second at which the clock stopped. rfind
    // from position 0 is a prefix test.
    EXPECT_EQ(stored["scanned_at"].get<std::string>().rfind("2027-03-01T10:00:00", 0), 0u) << stored["scanned_at"];
  }
  json listing = s3->call("ListObjectsV2", {{"Bucket", "vault"}, {"Prefix", "scans/acme/"}});
  EXPECT_EQ(listing["Contents"].size(), keys.size() + 1);  // and latest.json

  // Two runs side by side: each stores and prints a key of its own.
  tarnveldo::testing::CliRun side[2];
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run. Each thread writes
    // only its own element of side, so no lock is needed.
    runs.emplace_back([&, i] {
      // The arguments are built here because the scan helper would send both runs to the same
      // out_.
      std::vector<std::string> args = {"scan", "--rules", i == 0 ? "AWS-EBS-001" : "AWS-EIP-001", "-o",
                                       (tmp_.path() / ("side" + std::to_string(i) + ".json")).string(),
                                       "--tenant-id", "acme", "--s3-store", "--s3-store-bucket", "vault"};
      auto env = frozen;
      env.emplace("AWS_ENDPOINT_URL", MotoServer::instance()->url());
      env.emplace("AWS_ACCESS_KEY_ID", "AKIDSTORETEST");
      env.emplace("AWS_SECRET_ACCESS_KEY", "StoreSecretThatMustNeverShow");
      env.emplace("AWS_REGION", "us-east-1");
      side[i] = run_tarnveldo(args, env);
    });
  }
  // Joining comes before any read of side, which the threads fill.
  for (auto& t : runs) t.join();
  std::set<std::string> printed;
  for (const auto& run : side) {
    ASSERT_EQ(run.status, 0) << run.err;
    const auto at = run.err.find("Stored scan: s3://vault/");
    ASSERT_NE(at, std::string::npos) << run.err;
    printed.insert(run.err.substr(at + 24, run.err.find('\n', at) - at - 24));
  }
  // Either run may take either key, so a set is compared; had both printed the same key, it would
  // hold one entry. Seconds 00 to 02 are already taken, which leaves 03 and 04.
  EXPECT_EQ(printed, (std::set<std::string>{"scans/acme/20270301T100003Z.json", "scans/acme/20270301T100004Z.json"}));
  listing = s3->call("ListObjectsV2", {{"Bucket", "vault"}, {"Prefix", "scans/acme/"}});
  // Five scans and latest.json make six objects.
  EXPECT_EQ(listing["Contents"].size(), keys.size() + 3);
  const json latest =
      json::parse(s3->call("GetObject", {{"Bucket", "vault"}, {"Key", "scans/acme/latest.json"}})["Body"].get<std::string>());
  // out_ still names the third sequential scan, so latest.json must hold that one even though the
  // side runs were stored under later keys.
  EXPECT_EQ(latest, json::parse(read_file(out_)));
}

TEST_F(ScanStoreCli, MissingBucketFailsAfterWritingTheLocalOutput) {
  auto run = scan({"--s3-store", "--s3-store-bucket", "no-such-vault"});
  EXPECT_EQ(run.status, 1) << run.err;
  // The local file must be complete although the upload failed, so a storage error does not cost
  // the user the scan.
  EXPECT_TRUE(json::parse(read_file(out_)).is_object());
  EXPECT_NE(run.err.find("Error: saving the scan to s3://no-such-vault failed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("NoSuchBucket"), std::string::npos) << run.err;
}

TEST_F(ScanStoreCli, StoreOptionsAreCheckedBeforeScanning) {
  struct Case {
    std::vector<std::string> args;
    // A fragment to look for in stderr, not the whole text.
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"--s3-store"}, "--s3-store needs --s3-store-bucket NAME"},
           {{"--s3-store", "--s3-store-bucket", "Bad_Bucket"}, "--s3-store-bucket: "},
           {{"--s3-store", "--s3-store-bucket", "a/../b"}, "--s3-store-bucket: "},
       }) {
    auto run = scan(c.args);
    EXPECT_EQ(run.status, 2) << c.args.back() << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The helper always passes -o, so a missing file shows that the run stopped before writing any
    // output.
    EXPECT_FALSE(std::filesystem::exists(out_));
  }
}

}  // namespace

}  // namespace scan_store_test
