// The demo's companion endpoint (scripts/demo_companion.py) beside moto: the program's own AWS
// client reads, in every wire protocol, what the companion's reply table holds; every other
// request reaches moto unchanged; an operation neither serves is a clear failure.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/moto.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "tarnveldo/aws/errors.hpp"

namespace companion_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnveldo::testing::MotoServer;

const fs::path kRoot = fs::path(TARNVELDO_TEST_DATA_DIR).parent_path().parent_path();

// A reply table of one operation per wire protocol; the Lambda row is built from the request
// and the seed.
constexpr const char* kReplies = R"(
import datetime
REPLIES = {
    ("ec2", "DescribeReservedInstances"): {"ReservedInstances": [
        {"ReservedInstancesId": "ri-1", "InstanceCount": 2, "Start": datetime.datetime(2024, 1, 2),
         "Tags": [{"Key": "team", "Value": "data & <ml>"}]}]},
    ("redshift", "DescribeScheduledActions"): {"ScheduledActions": [{"ScheduledActionName": "pause-nightly"}]},
    ("ce", "GetReservationUtilization"): {"Total": {"UtilizationPercentage": "55.5"}, "UtilizationsByTime": []},
    ("bedrock", "ListFoundationModels"): {"modelSummaries": [{"modelId": "m1", "inputModalities": ["TEXT"]}]},
    ("s3", "GetBucketTagging"): {"TagSet": [{"Key": "owner", "Value": "finance"}]},
    ("lambda", "ListProvisionedConcurrencyConfigs"): lambda seed, params: {"ProvisionedConcurrencyConfigs": [
        {"FunctionArn": params["FunctionName"] + ":" + seed["alias"], "AllocatedProvisionedConcurrentExecutions": 3}]},
}
)";

class Companion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!MotoServer::instance()) return;
    dir_ = new tarnveldo::testing::TempDir();
    const auto replies = dir_->write("replies.py", kReplies);
    const auto seed = dir_->write("seeded-resources.json", R"({"alias": "live"})");
    const auto port_file = dir_->path() / "port";
    const auto log = dir_->path() / "companion.log";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (std::FILE* out = std::freopen(log.c_str(), "w", stderr); !out) _exit(126);
      const std::string script = (kRoot / "scripts/demo_companion.py").string();
      execlp("python3", "python3", script.c_str(), "--moto", MotoServer::instance()->url().c_str(), "--replies",
             replies.c_str(), "--seed", seed.c_str(), "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300 && !fs::exists(port_file); ++i) {
      if (int status = 0; waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fs::exists(port_file)) {
      std::ifstream in(port_file);
      int port = 0;
      in >> port;
      url_ = "http://127.0.0.1:" + std::to_string(port);
    } else {
      std::ifstream in(log);
      failure_.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    TARNVELDO_REQUIRE_MOTO();
    ASSERT_FALSE(url_.empty()) << "the companion did not start: " << failure_;
  }

  static tarnveldo::aws::Session session() {
    tarnveldo::aws::SessionOptions options;
    options.credentials = std::make_shared<tarnveldo::aws::StaticCredentialsProvider>("testing", "testing");
    options.region = "us-east-1";
    options.endpoints.endpoint_url = url_;
    options.sleeper = [](std::chrono::milliseconds) {};
    return tarnveldo::aws::Session(std::move(options));
  }

  static inline tarnveldo::testing::TempDir* dir_ = nullptr;
  static inline pid_t pid_ = -1;
  static inline std::string url_;
  static inline std::string failure_;
};

struct TableCase {
  const char* service;
  const char* operation;
  const char* request;
  const char* pointer;
  json value;
};

TEST_F(Companion, AnswersItsTableInEachProtocolsWireForm) {
  const TableCase cases[] = {
      {"ec2", "DescribeReservedInstances", "{}", "/ReservedInstances/0/InstanceCount", 2},
      {"ec2", "DescribeReservedInstances", "{}", "/ReservedInstances/0/Tags/0/Value", "data & <ml>"},
      {"redshift", "DescribeScheduledActions", "{}", "/ScheduledActions/0/ScheduledActionName", "pause-nightly"},
      {"ce", "GetReservationUtilization", R"({"TimePeriod": {"Start": "2024-01-01", "End": "2024-02-01"}})",
       "/Total/UtilizationPercentage", "55.5"},
      {"bedrock", "ListFoundationModels", "{}", "/modelSummaries/0/inputModalities/0", "TEXT"},
      {"s3", "GetBucketTagging", R"({"Bucket": "any-bucket"})", "/TagSet/0/Value", "finance"},
      {"lambda", "ListProvisionedConcurrencyConfigs", R"({"FunctionName": "report"})",
       "/ProvisionedConcurrencyConfigs/0/FunctionArn", "report:live"},
  };
  auto s = session();
  for (const auto& c : cases) {
    const json reply = s.client(c.service)->call(c.operation, json::parse(c.request));
    EXPECT_EQ(reply.value(json::json_pointer(c.pointer), json()), c.value) << c.service << " " << c.operation << ": "
                                                                          << reply.dump();
  }
  // A timestamp arrives as a timestamp, not as empty text.
  const json reserved = s.client("ec2")->call("DescribeReservedInstances");
  EXPECT_NE(reserved["ReservedInstances"][0]["Start"].dump().find("2024-01-02"), std::string::npos)
      << reserved.dump();
}

TEST_F(Companion, PassesEverythingElseToMotoUnchanged) {
  MotoServer::instance()->seed("boto3.client('s3', region_name=region).create_bucket(Bucket='companion-bucket')");
  auto s = session();
  EXPECT_EQ(s.client("sts")->call("GetCallerIdentity")["Account"], "123456789012");
  const json buckets = s.client("s3")->call("ListBuckets");
  bool found = false;
  for (const auto& b : buckets["Buckets"]) found = found || b["Name"] == "companion-bucket";
  EXPECT_TRUE(found) << buckets.dump();
  // moto's own error replies come back as they are (a 404 that is an AWS answer).
  try {
    s.client("lambda")->call("GetFunction", {{"FunctionName", "no-such-function"}});
    ADD_FAILURE() << "GetFunction of a missing function succeeded";
  } catch (const tarnveldo::aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "ResourceNotFoundException");
    EXPECT_EQ(e.http_status(), 404);
  }
}

TEST_F(Companion, AnOperationNeitherServesIsAClearFailure) {
  const std::pair<const char*, const char*> cases[] = {{"sagemaker", "ListApps"}, {"bedrock", "ListImportedModels"}};
  auto s = session();
  for (const auto& [service, operation] : cases) {
    try {
      s.client(service)->call(operation);
      ADD_FAILURE() << service << " " << operation << " succeeded";
    } catch (const tarnveldo::aws::ServiceError& e) {
      EXPECT_EQ(e.code(), "NotImplemented") << service;
      EXPECT_EQ(e.http_status(), 501) << service;
      EXPECT_NE(e.message().find(std::string(service) + " " + operation), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("demo_companion_replies.py"), std::string::npos) << e.message();
    }
  }
}

}  // namespace

}  // namespace companion_test
