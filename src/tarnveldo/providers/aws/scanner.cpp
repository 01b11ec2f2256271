#include "tarnveldo/providers/aws/scanner.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/side_by_side.hpp"

namespace tarnveldo::providers::aws {

namespace {

log::Logger logger() {
  static log::Logger l = log::get("tarnveldo.providers.aws.scanner");
  return l;
}

}  // namespace

bool is_region_unavailable(const std::exception& error) {
  if (dynamic_cast<const tarnveldo::aws::UnknownEndpointError*>(&error) != nullptr) return true;
  if (const auto* service = dynamic_cast<const tarnveldo::aws::ServiceError*>(&error)) {
    // An opt-in region that the account has not enabled.
    return service->code() == "OptInRequired";
  }
  return false;
}

AWSScanner::AWSScanner(SafeAwsSession session, core::RuleList rules,
                       std::shared_ptr<const pricing::CostEstimator> cost_estimator,
                       std::shared_ptr<const exemptions::ExemptionChecker> exemption_checker, std::string tenant_id,
                       std::size_t parallel_runs)
    : session_(std::move(session)),
      rules_(std::move(rules)),
      cost_estimator_(std::move(cost_estimator)),
      exemption_checker_(std::move(exemption_checker)),
      tenant_id_(std::move(tenant_id)),
      parallel_runs_(parallel_runs) {
  if (parallel_runs_ < 1) throw ValueError("parallel_runs must be at least 1, got 0");
}

std::size_t AWSScanner::run_count(std::size_t region_count) const {
  if (region_count == 0) region_count = 1;
  std::size_t runs = 0;
  for (const auto& rule : rules_) runs += rule->is_global() ? 1 : region_count;
  return runs;
}

namespace {

// One (rule, region) run and what it produced. A run fails at most once per region: a rule run
// once per account that reads every scanned region may fail in several.
struct RuleRun {
  const core::BaseRule* rule;
  const std::string* region;
  std::vector<core::Finding> findings;
  std::vector<RuleFailure> failures;

  bool failed_in(const std::string& failed_region) const {
    return std::any_of(failures.begin(), failures.end(),
                       [&](const RuleFailure& failure) { return failure.region == failed_region; });
  }
};

// A finding whose figures came out as no amount (an infinity, NaN, or a sum beyond any bill) is
// an error of its rule run, named with the finding, never a figure in the results: the finding is
// dropped and the run is listed as failed (its other findings stay).
void drop_unwritable_findings(RuleRun& run, const std::string& account_id) {
  const std::string& rule_id = run.rule->rule_id();
  std::vector<core::Finding> kept;
  kept.reserve(run.findings.size());
  for (auto& finding : run.findings) {
    try {
      core::check_finding_writable(finding);
    } catch (const ValueError& e) {
      // The finding's own region: a rule run once per account may report several regions.
      const std::string& region = finding.region.empty() ? *run.region : finding.region;
      std::string text = finding.resource_id + ": " + e.what();
      logger()->warn("Rule {} failed in {}: {}", rule_id, region, text);
      if (!run.failed_in(region)) run.failures.push_back(RuleFailure{rule_id, region, account_id, std::move(text)});
      continue;
    }
    kept.push_back(std::move(finding));
  }
  run.findings = std::move(kept);
}

void run_rule(RuleRun& run, tarnveldo::aws::Session& session, const std::string& tenant_id,
              const core::ScanOptions& options, const std::string& account_id) {
  const std::string& rule_id = run.rule->rule_id();
  const std::string& region = *run.region;
  // The failure of the rule in `failed_region`, or a skip where the service is not offered.
  auto record = [&](const std::string& failed_region, const std::exception& e) {
    if (is_region_unavailable(e)) {
      logger()->info("Rule {} skipped in {}: the service is not offered there ({})", rule_id, failed_region, e.what());
      return;
    }
    std::string text = describe_exception(e);
    logger()->warn("Rule {} failed in {}: {}", rule_id, failed_region, text);
    run.failures.push_back(RuleFailure{rule_id, failed_region, account_id, std::move(text)});
  };
  try {
    run.findings = run.rule->scan(session, region, tenant_id, options);
  } catch (const core::RegionalRuleFailure& e) {
    run.findings = e.findings();
    for (const auto& failure : e.failures()) {
      try {
        std::rethrow_exception(failure.error);
      } catch (const std::exception& error) {
        record(failure.region, error);
      } catch (...) {
        logger()->warn("Rule {} failed in {}: unknown error", rule_id, failure.region);
        run.failures.push_back(RuleFailure{rule_id, failure.region, account_id, "unknown error"});
      }
    }
  } catch (const core::PartialRuleFailure& e) {
    run.findings = e.findings();
    std::string text = describe_exception(e);
    logger()->warn("Rule {} failed part-way in {} ({} findings kept): {}", rule_id, region, e.findings().size(), text);
    run.failures.push_back(RuleFailure{rule_id, region, account_id, std::move(text)});
  } catch (const std::exception& e) {
    record(region, e);
  } catch (...) {
    logger()->warn("Rule {} failed in {}: unknown error", rule_id, region);
    run.failures.push_back(RuleFailure{rule_id, region, account_id, "unknown error"});
  }
  drop_unwritable_findings(run, account_id);
}

}  // namespace

ScanResult AWSScanner::scan_with_status(const std::optional<std::vector<std::string>>& regions,
                                        const ProgressCallback& on_progress, core::ScanOptions options) const {
  std::vector<std::string> scan_regions = regions.value_or(std::vector<std::string>{});
  if (scan_regions.empty()) scan_regions.emplace_back(DEFAULT_SCAN_REGION);
  options.cost_estimator = cost_estimator_;
  options.exemption_checker = exemption_checker_;
  options.regions = scan_regions;
  const std::string account_id = options.account_id_or_unknown();

  // The runs in the order a sequential scan makes them; each keeps its own results, merged in
  // this order at the end.
  std::vector<RuleRun> runs;
  runs.reserve(run_count(scan_regions.size()));
  for (std::size_t r = 0; r < scan_regions.size(); ++r) {
    for (const auto& rule : rules_) {
      if (rule->is_global() && r > 0) continue;
      runs.push_back(RuleRun{rule.get(), &scan_regions[r], {}, {}});
    }
  }

  std::mutex progress_mutex;
  auto report = [&](const RuleRun& run) {
    if (!on_progress) return;
    std::lock_guard lock(progress_mutex);
    on_progress(run.rule->rule_id(), *run.region);
  };

  // The scan's own session: the guarded one whose reads are each sent once for the whole scan,
  // whichever rules and regions ask, and dropped with it when the scan ends, and whose requests
  // in flight, from every run and every thread a run starts, are bounded together.
  const tarnveldo::aws::Session scan_session = session_.session()
                                                 .with_shared_reads(&SafeAwsSession::shares_read)
                                                 .with_request_limit(MAX_REQUESTS_IN_FLIGHT);

  // Up to parallel_runs_ runs at once, each taking the next in order, until none is left or an
  // error outside the runs (from the progress callback) stops the scan. Each run works on its own
  // copy of the scan's session (the handle is cheap to copy and shares the clients, the reads, the
  // request bound, the connection settings and the credentials).
  core::run_side_by_side(runs.size(), parallel_runs_, [&](std::size_t i) {
    tarnveldo::aws::Session session = scan_session;
    run_rule(runs[i], session, tenant_id_, options, account_id);
    report(runs[i]);
  });

  ScanResult result;
  for (auto& run : runs) {
    for (auto& finding : run.findings) result.findings.push_back(std::move(finding));
    for (auto& failure : run.failures) result.failed_rules.push_back(std::move(failure));
  }
  return result;
}

}  // namespace tarnveldo::providers::aws
