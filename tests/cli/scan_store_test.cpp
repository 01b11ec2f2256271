// `tarnveldo scan --s3-store` end to end: the real binary against moto's S3.

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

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

class ScanStoreCli : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNVELDO_REQUIRE_MOTO();
    MotoServer::instance()->reset();
  }
  void create_bucket(const std::string& name) {
    httplib::Client http(MotoServer::instance()->url());
    auto r = http.Put("/" + name, "", "text/plain");
    ASSERT_TRUE(r && r->status == 200);
  }
  tarnveldo::testing::CliRun scan(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"scan", "--rules", "AWS-EC2-001", "-o", out_.string(), "--tenant-id", "acme"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace("AWS_ENDPOINT_URL", MotoServer::instance()->url());
    env.emplace("AWS_ACCESS_KEY_ID", "AKIDSTORETEST");
    env.emplace("AWS_SECRET_ACCESS_KEY", "StoreSecretThatMustNeverShow");
    env.emplace("AWS_REGION", "us-east-1");
    return run_tarnveldo(args, env);
  }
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
  ASSERT_EQ(listing["Contents"].size(), 2u);
  std::string scan_key;
  for (const auto& o : listing["Contents"]) {
    const std::string key = o["Key"];
    if (key != "scans/acme/latest.json") scan_key = key;
    json got = s3->call("GetObject", {{"Bucket", "vault"}, {"Key", key}});
    EXPECT_EQ(json::parse(got["Body"].get<std::string>()), local) << key;
    EXPECT_EQ(got["ServerSideEncryption"], "aws:kms") << key;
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

TEST_F(ScanStoreCli, MissingBucketFailsAfterWritingTheLocalOutput) {
  auto run = scan({"--s3-store", "--s3-store-bucket", "no-such-vault"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(json::parse(read_file(out_)).is_object());
  EXPECT_NE(run.err.find("Error: saving the scan to s3://no-such-vault failed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("NoSuchBucket"), std::string::npos) << run.err;
}

TEST_F(ScanStoreCli, StoreOptionsAreCheckedBeforeScanning) {
  struct Case {
    std::vector<std::string> args;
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
    EXPECT_FALSE(std::filesystem::exists(out_));
  }
}

}  // namespace

}  // namespace scan_store_test
