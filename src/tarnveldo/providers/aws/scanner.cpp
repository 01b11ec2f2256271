#include "tarnveldo/providers/aws/scanner.hpp"

#include <exception>
#include <utility>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"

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
                       std::shared_ptr<const exemptions::ExemptionChecker> exemption_checker, std::string tenant_id)
    : session_(std::move(session)),
      rules_(std::move(rules)),
      cost_estimator_(std::move(cost_estimator)),
      exemption_checker_(std::move(exemption_checker)),
      tenant_id_(std::move(tenant_id)) {}

std::size_t AWSScanner::run_count(std::size_t region_count) const {
  if (region_count == 0) region_count = 1;
  std::size_t runs = 0;
  for (const auto& rule : rules_) runs += rule->is_global() ? 1 : region_count;
  return runs;
}

ScanResult AWSScanner::scan_with_status(const std::optional<std::vector<std::string>>& regions,
                                        const ProgressCallback& on_progress, core::ScanOptions options) const {
  std::vector<std::string> scan_regions = regions.value_or(std::vector<std::string>{});
  if (scan_regions.empty()) scan_regions.emplace_back(DEFAULT_SCAN_REGION);
  options.cost_estimator = cost_estimator_;
  options.exemption_checker = exemption_checker_;
  const std::string account_id = options.account_id_or_unknown();

  // Each scanner works on its own copy of the guarded session (the handle is cheap to copy and
  // shares the connection settings and credentials).
  tarnveldo::aws::Session session = session_.session();
  ScanResult result;
  for (std::size_t r = 0; r < scan_regions.size(); ++r) {
    const std::string& region = scan_regions[r];
    for (const auto& rule : rules_) {
      if (rule->is_global() && r > 0) continue;
      const std::string& rule_id = rule->rule_id();
      try {
        std::vector<core::Finding> findings = rule->scan(session, region, tenant_id_, options);
        for (auto& finding : findings) result.findings.push_back(std::move(finding));
      } catch (const core::PartialRuleFailure& e) {
        for (const auto& finding : e.findings()) result.findings.push_back(finding);
        std::string text = describe_exception(e);
        logger()->warn("Rule {} failed part-way in {} ({} findings kept): {}", rule_id, region, e.findings().size(),
                          text);
        result.failed_rules.push_back(RuleFailure{rule_id, region, account_id, std::move(text)});
      } catch (const std::exception& e) {
        if (is_region_unavailable(e)) {
          logger()->info("Rule {} skipped in {}: the service is not offered there ({})", rule_id, region,
                         e.what());
        } else {
          std::string text = describe_exception(e);
          logger()->warn("Rule {} failed in {}: {}", rule_id, region, text);
          result.failed_rules.push_back(RuleFailure{rule_id, region, account_id, std::move(text)});
        }
      } catch (...) {
        logger()->warn("Rule {} failed in {}: unknown error", rule_id, region);
        result.failed_rules.push_back(RuleFailure{rule_id, region, account_id, "unknown error"});
      }
      if (on_progress) on_progress(rule_id, region);
    }
  }
  return result;
}

}  // namespace tarnveldo::providers::aws
