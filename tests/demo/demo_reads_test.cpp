// The demo's seeded account (scripts/demo_emulator: moto_server, the companion endpoint and
// scripts/demo_seed.py) scanned whole, every registered rule over three regions, as the demo scans
// it (45 days ahead): the scan whose rules share their reads gives the same JSON output, apart
// from the finding ids, the times findings were made and the checksum, as the scan whose every
// rule reads for itself.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/scan_json.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"

extern char** environ;

namespace demo_reads_test {

namespace {

namespace fs = std::filesystem;
namespace paws = tarnveldo::providers::aws;
namespace core = tarnveldo::core;

const fs::path kRoot = fs::path(TARNVELDO_TEST_DATA_DIR).parent_path().parent_path();
const std::vector<std::string> kRegions = {"us-east-1", "eu-west-1", "us-west-2"};

// A rule run on a session of its own: the scan's session (and the reads it shares) is set
// aside, every read goes out as the rule makes it.
class OwnReadsRule : public core::BaseRule {
 public:
  OwnReadsRule(std::shared_ptr<const core::BaseRule> rule, tarnveldo::aws::Session session)
      : rule_(std::move(rule)), session_(std::move(session)) {}
  const core::RuleMetadata& metadata() const override { return rule_->metadata(); }
  const std::vector<core::ThresholdDeclaration>& threshold_declarations() const override {
    return rule_->threshold_declarations();
  }
  std::vector<core::Finding> scan(tarnveldo::aws::Session&, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override {
    tarnveldo::aws::Session own = session_;
    return rule_->scan(own, region, tenant_id, options);
  }
  core::Remediation generate_remediation(const core::Finding& finding) const override {
    return rule_->generate_remediation(finding);
  }
  core::BlastRadiusLevel assess_blast_radius(tarnveldo::aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override {
    return rule_->assess_blast_radius(session, resource, region);
  }

 private:
  std::shared_ptr<const core::BaseRule> rule_;
  tarnveldo::aws::Session session_;
};

// The JSON output of a scan, with the finding ids, the times each finding was made and the
// checksum over them masked.
std::string masked_json(paws::ScanResult result, core::datetime::TimePoint scan_time) {
  return tarnveldo::testing::masked_scan_json(std::move(result), "demo", kRegions, scan_time,
                                              {"finding_id", "integrity_checksum", "scanned_at"});
}

class DemoReads : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string find_python = (kRoot / "scripts/find-python").string() + " >/dev/null 2>&1";
    if (std::system(find_python.c_str()) != 0) GTEST_SKIP() << "no Python with moto and boto3";
    const std::string script = (kRoot / "scripts/demo_emulator").string();
    const std::string ready = (dir_.path() / "endpoint").string();
    char* argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>(ready.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, script.c_str(), nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 1200 && !fs::exists(ready); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "scripts/demo_emulator stopped before the account was seeded";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream in(ready);
    std::getline(in, endpoint_);
    ASSERT_FALSE(endpoint_.empty()) << "scripts/demo_emulator gave no endpoint";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  tarnveldo::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string endpoint_;
};

TEST_F(DemoReads, SharedReadsLeaveTheDemoScanUnchanged) {
  tarnveldo::testing::ScopedEnv env;
  env.unset_prefix("AWS_");
  env.set("AWS_ACCESS_KEY_ID", "demo-access-key");
  env.set("AWS_SECRET_ACCESS_KEY", "demo-secret-key");
  env.set("AWS_REGION", "us-east-1");
  env.set("AWS_EC2_METADATA_DISABLED", "true");
  env.set("AWS_CONFIG_FILE", "/dev/null");
  env.set("AWS_SHARED_CREDENTIALS_FILE", "/dev/null");
  env.set("AWS_ENDPOINT_URL", endpoint_);

  const auto scan_time = core::datetime::now_utc() + std::chrono::hours(24 * 45);
  auto scan = [&](bool shared) {
    paws::SafeAwsSession session(tarnveldo::aws::Session::from_default_chain());
    core::RuleList rules = tarnveldo::rules::all_rules();
    if (!shared) {
      for (auto& rule : rules) rule = std::make_shared<OwnReadsRule>(rule, session.session());
    }
    tarnveldo::aws::Session guarded = session.session();
    core::ScanOptions options;
    options.account_id = tarnveldo::rules::caller_account_id(guarded, "");
    options.scan_time = scan_time;
    paws::AWSScanner scanner(session, std::move(rules), std::make_shared<const tarnveldo::pricing::CostEstimator>(),
                             std::make_shared<const tarnveldo::exemptions::ExemptionChecker>(), "demo");
    return scanner.scan_with_status(kRegions, {}, options);
  };
  paws::ScanResult own = scan(false);
  paws::ScanResult shared = scan(true);
  ASSERT_GT(own.findings.size(), 20u) << "the demo account holds findings in every category";
  EXPECT_EQ(shared.findings.size(), own.findings.size());
  EXPECT_EQ(shared.failed_rules.size(), own.failed_rules.size());
  EXPECT_EQ(masked_json(std::move(shared), scan_time), masked_json(std::move(own), scan_time));
}

}  // namespace

}  // namespace demo_reads_test
