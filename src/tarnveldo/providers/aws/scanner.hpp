#pragma once
// The single-account scanner: runs every rule over one account's regions through that
// account's read-only session, and records a rule that fails instead of stopping the scan.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/rehearsal.hpp"
#include "tarnveldo/core/rulebase.hpp"
#include "tarnveldo/providers/aws/safe_session.hpp"

namespace tarnveldo::exemptions {
class ExemptionChecker;
}
namespace tarnveldo::pricing {
class CostEstimator;
}

namespace tarnveldo::providers::aws {

using core::RuleFailure;

// The outcome of one account's scan.
struct ScanResult {
  std::vector<core::Finding> findings;
  std::vector<RuleFailure> failed_rules;
};

// Called after each rule run (failed, skipped or not) with the rule id and the region. It may
// be called from several threads at once during an organization scan.
using ProgressCallback = std::function<void(const std::string& rule_id, const std::string& region)>;

// The region a scan covers when none is given.
inline constexpr const char* DEFAULT_SCAN_REGION = "us-east-1";

class AWSScanner {
 public:
  AWSScanner(SafeAwsSession session, core::RuleList rules,
             std::shared_ptr<const pricing::CostEstimator> cost_estimator = nullptr,
             std::shared_ptr<const exemptions::ExemptionChecker> exemption_checker = nullptr,
             std::string tenant_id = "default");

  // Runs each rule once per region, and a global rule once, in the first region (regions absent
  // or empty: "us-east-1"). The rules receive `options` with the scanner's cost estimator and
  // exemption checker. A rule that throws becomes a RuleFailure and the others still run; a
  // PartialRuleFailure keeps its findings as well. A service that is not offered in a region
  // (no endpoint for it there, or an opt-in region that is not enabled) skips the rule there.
  ScanResult scan_with_status(const std::optional<std::vector<std::string>>& regions = std::nullopt,
                              const ProgressCallback& on_progress = {}, core::ScanOptions options = {}) const;

  // The number of rule runs a scan of `region_count` regions makes.
  std::size_t run_count(std::size_t region_count) const;

 private:
  SafeAwsSession session_;
  core::RuleList rules_;
  std::shared_ptr<const pricing::CostEstimator> cost_estimator_;
  std::shared_ptr<const exemptions::ExemptionChecker> exemption_checker_;
  std::string tenant_id_;
};

// True when `error` means the service is not offered in the region (a skip, not a failure).
bool is_region_unavailable(const std::exception& error);

}  // namespace tarnveldo::providers::aws
