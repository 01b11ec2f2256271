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

// Called after each rule run (failed, skipped or not) with the rule id and the region, in the
// order the runs end. One scanner calls it from one thread at a time; the scanners of an
// organization scan may call it from several threads at once.
using ProgressCallback = std::function<void(const std::string& rule_id, const std::string& region)>;

// The region a scan covers when none is given.
inline constexpr const char* DEFAULT_SCAN_REGION = "us-east-1";

// How many (rule, region) runs of one account run at once. Rules read much the same things (the
// instances, the volumes, the buckets), and a run that asks for a read another run has in flight
// waits for its answer instead of sending it again: such a run sends nothing meanwhile, so a
// scan keeps more runs going than it has requests on the wire.
inline constexpr std::size_t MAX_PARALLEL_RULE_RUNS = 24;
// The most AWS requests one account's scan has in flight at once, from all its runs together
// (a bucket rule examines several buckets at once). AWS's read APIs take far more requests than
// this per account, and the retry mode absorbs throttling; an organization scan has this many
// per account it has in flight.
inline constexpr std::size_t MAX_REQUESTS_IN_FLIGHT = 16;

class AWSScanner {
 public:
  // `parallel_runs` (at least 1) bounds the runs in flight at once; 1 runs them one after
  // another on the calling thread.
  AWSScanner(SafeAwsSession session, core::RuleList rules,
             std::shared_ptr<const pricing::CostEstimator> cost_estimator = nullptr,
             std::shared_ptr<const exemptions::ExemptionChecker> exemption_checker = nullptr,
             std::string tenant_id = "default", std::size_t parallel_runs = MAX_PARALLEL_RULE_RUNS);

  // Runs each rule once per region, and a global rule once, in the first region (regions absent
  // or empty: "us-east-1"). The rules receive `options` with the scanner's cost estimator and
  // exemption checker. A rule that throws becomes a RuleFailure and the others still run; a
  // PartialRuleFailure keeps its findings as well, and a RegionalRuleFailure (of a global rule
  // that reads every scanned region) keeps them and becomes one RuleFailure per failed region,
  // named with that region. A service that is not offered in a region (no endpoint for it there,
  // or an opt-in region that is not enabled) skips the rule there.
  // The runs go to up to `parallel_runs` threads; findings and failures come out in the order
  // of a sequential scan (region order, then rule order, then each run's own order) whatever
  // the timing. Each distinct read (SafeAwsSession::shares_read) is sent once per call: the runs
  // that ask the same share its reply, or its failure, and nothing is kept after the call. An exception of `on_progress` stops the scan and reaches the caller.
  ScanResult scan_with_status(const std::optional<std::vector<std::string>>& regions = std::nullopt,
                              const ProgressCallback& on_progress = {}, core::ScanOptions options = {}) const;

  // The number of rule runs a scan of `region_count` regions makes.
  std::size_t run_count(std::size_t region_count) const;
  std::size_t parallel_runs() const { return parallel_runs_; }

 private:
  SafeAwsSession session_;
  core::RuleList rules_;
  std::shared_ptr<const pricing::CostEstimator> cost_estimator_;
  std::shared_ptr<const exemptions::ExemptionChecker> exemption_checker_;
  std::string tenant_id_;
  std::size_t parallel_runs_;
};

// True when `error` means the service is not offered in the region (a skip, not a failure).
bool is_region_unavailable(const std::exception& error);

}  // namespace tarnveldo::providers::aws
