/*
 * Small rules that each drive the scanner down one path: a finding per volume, one finding per
 * account, a plain exception, a failure that keeps a finding, unusable amounts, a failure in one
 * chosen region, and a refused write. The scanner calls scan() with its session, a region, the
 * tenant and the options. The rules that return findings build them through test_finding, so these
 * differ in rule, place, resource id and waste alone. The last flag in the metadata decides how
 * often a rule runs: false for once per region, true for once per scan, in the first region.
 */
#pragma once
// Small rules for the scanner and organization-scan tests. They read real AWS replies (from
// moto or the fake endpoint) so the tests see which account and region each run reached.

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::test_rules {

// An empty waste means the finding carries no amount. The value is handed on as it is, without a
// range check here, because FiguresTestRule needs an infinite one to get as far as the scanner.
inline core::Finding test_finding(const std::string& rule_id, const std::string& tenant_id, const std::string& account_id,
                                  const std::string& region, const std::string& resource_id, std::optional<double> waste) {
  core::FindingFields f;
  f.tenant_id = tenant_id;
  f.account_id = account_id;
  f.region = region;
  f.resource_id = resource_id;
  f.resource_type = "test:resource";
  f.rule_id = rule_id;
  f.category = core::Category::IDLE;
  f.confidence = core::Confidence::HIGH;
  f.blast_radius = core::BlastRadiusLevel::LOW;
  f.estimated_monthly_waste_usd = waste;
  return core::Finding::create(std::move(f));
}

// Fills in the two overrides the scanner tests have no interest in, which leaves metadata() and
// scan() to each rule.
class TestRuleBase : public core::BaseRule {
 public:
  core::Remediation generate_remediation(const core::Finding& finding) const override {
    core::Remediation r;
    // The script does no more than print the resource id, so running it changes nothing in an
    // account.
    r.cli_script = "#!/bin/bash\necho " + finding.resource_id + "\n";
    return r;
  }
  core::BlastRadiusLevel assess_blast_radius(aws::Session&, const nlohmann::json&, const std::string&) const override {
    return core::BlastRadiusLevel::LOW;
  }
};

// One finding per EBS volume of the region, priced at $0.10 per GB.
class VolumeTestRule : public TestRuleBase {
 public:
  const core::RuleMetadata& metadata() const override {
    // metadata() returns a reference, so the object has to outlive the call. A function-local
    // static does, and its one-time initialisation holds when parallel runs get here together.
    static const core::RuleMetadata m{"AWS-TST-001", "ec2:volume", core::Category::IDLE, core::Cloud::AWS, {}, {}, false};
    return m;
  }
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override {
    std::vector<core::Finding> out;
    auto ec2 = session.client("ec2", region);
    // Findings from all pages gather in `out`. If a later page throws, `out` is lost with the
    // exception, unlike in PartialTestRule, which carries its finding inside the exception.
    ec2->paginate("DescribeVolumes", {}, [&](const nlohmann::json& page) {
      for (const auto& v : page["Volumes"]) {
        // The id comes from rule_id() and not from a literal, so RegionFailingTestRule can reuse
        // this scan and still sign its own findings. A 20 GB volume is priced at 20 * 0.1 = 2.0.
        out.push_back(test_finding(rule_id(), tenant_id, options.account_id_or_unknown(), region,
                                   v["VolumeId"].get<std::string>(), v["Size"].get<double>() * 0.1));
      }
    });
    return out;
  }
};

// Once per account: a finding named after the account STS says the session acts in.
class AccountTestRule : public TestRuleBase {
 public:
  const core::RuleMetadata& metadata() const override {
    static const core::RuleMetadata m{"AWS-TST-002", "account", core::Category::IDLE, core::Cloud::AWS, {}, {}, true};
    return m;
  }
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override {
    // STS names the account whose credentials are really in use, while options.account_id is what
    // the caller claims. Both end up in the finding, one in resource_id and one in account_id, so
    // a mix-up of sessions shows as a difference between them.
    auto identity = session.client("sts", region)->call("GetCallerIdentity");
    return {test_finding(rule_id(), tenant_id, options.account_id_or_unknown(), region,
                         "account:" + identity["Account"].get<std::string>(), std::nullopt)};
  }
};

// Always fails; its text carries markup-like brackets.
class ThrowingTestRule : public TestRuleBase {
 public:
  const core::RuleMetadata& metadata() const override {
    static const core::RuleMetadata m{"AWS-TST-003", "test", core::Category::IDLE, core::Cloud::AWS, {}, {}, false};
    return m;
  }
  std::vector<core::Finding> scan(aws::Session&, const std::string& region, const std::string&,
                                  const core::ScanOptions&) const override {
    // The region is part of the text so that a test can match the whole message, for example
    // "listing broke in [us-east-1]".
    throw std::runtime_error("listing broke in [" + region + "]");
  }
};

// Fails part-way with one finding made before the failure.
class PartialTestRule : public TestRuleBase {
 public:
  const core::RuleMetadata& metadata() const override {
    static const core::RuleMetadata m{"AWS-TST-004", "test", core::Category::IDLE, core::Cloud::AWS, {}, {}, false};
    return m;
  }
  std::vector<core::Finding> scan(aws::Session&, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override {
    // The exception carries the finding along, so the scanner can keep "kept" among the results
    // and still list the run as failed.
    throw core::PartialRuleFailure(
        "second page failed", {test_finding(rule_id(), tenant_id, options.account_id_or_unknown(), region, "kept", 1.0)});
  }
};

// Findings whose figures came out as no amount, beside a sound one: an infinite waste, NaN in
// the evidence, a waste beyond any bill.
class FiguresTestRule : public TestRuleBase {
 public:
  const core::RuleMetadata& metadata() const override {
    static const core::RuleMetadata m{"AWS-TST-007", "test", core::Category::IDLE, core::Cloud::AWS, {}, {}, false};
    return m;
  }
  std::vector<core::Finding> scan(aws::Session&, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override {
    const std::string account = options.account_id_or_unknown();
    // The waste of this finding is an ordinary 1.0, so the NaN set in its evidence is the one
    // reason to reject it.
    auto odd = test_finding(rule_id(), tenant_id, account, region, "odd", 1.0);
    odd.evidence["ratio"] = std::numeric_limits<double>::quiet_NaN();
    // The order counts: "endless" comes before the other two bad findings, and it is the one the
    // error of the run names. 2e15 is finite but lies beyond the accepted limit of 1e15.
    return {test_finding(rule_id(), tenant_id, account, region, "sound", 2.0),
            test_finding(rule_id(), tenant_id, account, region, "endless", std::numeric_limits<double>::infinity()),
            std::move(odd), test_finding(rule_id(), tenant_id, account, region, "vast", 2e15)};
  }
};

// Lists the region's volumes like VolumeTestRule, but fails in `failing_region`.
class RegionFailingTestRule : public VolumeTestRule {
 public:
  explicit RegionFailingTestRule(std::string failing_region) : failing_region_(std::move(failing_region)) {}
  const core::RuleMetadata& metadata() const override {
    static const core::RuleMetadata m{"AWS-TST-006", "ec2:volume", core::Category::IDLE, core::Cloud::AWS, {}, {}, false};
    return m;
  }
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override {
    if (region == failing_region_) {
      // Asking for an id that does not exist makes EC2 answer InvalidVolume.NotFound. The
      // exception leaves before the listing below, so this region yields a failure and no
      // findings.
      session.client("ec2", region)->call("DescribeVolumes", {{"VolumeIds", {"vol-missing"}}});
    }
    return VolumeTestRule::scan(session, region, tenant_id, options);
  }

 private:
  std::string failing_region_;
};

// Tries to write to S3 (the read-only session must refuse it).
class WritingTestRule : public TestRuleBase {
 public:
  const core::RuleMetadata& metadata() const override {
    static const core::RuleMetadata m{"AWS-TST-005", "test", core::Category::IDLE, core::Cloud::AWS, {}, {}, true};
    return m;
  }
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string&,
                                  const core::ScanOptions&) const override {
    // The bucket is not a store bucket of the session, so the call throws and the return below is
    // not reached. If the write did pass, the empty result would look like a clean run, and the
    // tests would see the missing failure.
    session.client("s3", region)->call("PutObject", {{"Bucket", "customer-data"}, {"Key", "x"}, {"Body", "y"}});
    return {};
  }
};

}  // namespace tarnveldo::test_rules
