#pragma once
// What every rule does the same way, written once: reading the scan options, skipping exempt and
// parked resources, the account id, the main listing (a failure part-way keeps the findings made
// so far and still fails the rule), the HIGH -> MEDIUM guard with its evidence reason, and the
// snapshot price asked before a rule's built-in price.
//
// Rules run side by side: the scanner runs up to eight (rule, region) runs of one account at
// once, and an organization scan several accounts at once. A rule object is const and keeps no
// state between runs; whatever one run needs (a CloudWatchMetricsCollector, a
// CostExplorerClient, their caches, counters) is a local of that run. State shared between
// runs lives only in thread-safe holders: a function-local `static const` (built once), a
// pricing::SnapshotSlot, std::call_once, or a mutex-guarded object. Clients come from the
// session, which hands every run of an account the same thread-safe client per service and
// region, and the account id from caller_account_id, which asks STS once per session.
// Loggers are thread-safe and log whole lines.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/rulebase.hpp"
#include "tarnveldo/core/schemas.hpp"
#include "tarnveldo/core/signalcheck.hpp"

namespace tarnveldo::aws {
class Client;
class Session;
}  // namespace tarnveldo::aws
namespace tarnveldo::exemptions {
class ExemptionChecker;
}
namespace tarnveldo::pricing {
class CostEstimator;
class SnapshotSlot;
}  // namespace tarnveldo::pricing

namespace tarnveldo::rules {

using OrderedJson = nlohmann::ordered_json;

// The scan options as a rule uses them, read once when its scan starts.
class ScanContext {
 public:
  explicit ScanContext(const core::ScanOptions& options);

  const exemptions::ExemptionChecker* checker() const { return checker_; }
  const pricing::CostEstimator* estimator() const { return estimator_; }
  // The given scan time, or the current UTC time when the scan started.
  core::datetime::TimePoint scan_time() const { return scan_time_; }
  // The scan time as ISO-8601 text, the findings' `scanned_at`.
  const std::string& scanned_at() const { return scanned_at_; }

  // True when an exemption checker is given and the tags exempt the resource at the scan time or
  // mark it parked; such a resource is skipped.
  bool exempt_or_parked(const OrderedJson& tags) const;
  // True when an exemption checker is given and the tags carry an exemption that has run out.
  bool exemption_expired(const OrderedJson& tags) const;
  // The cost estimator's discounted figure of `monthly_usd`, or nothing without an estimator.
  std::optional<double> discounted(double monthly_usd) const;

 private:
  const exemptions::ExemptionChecker* checker_;
  const pricing::CostEstimator* estimator_;
  core::datetime::TimePoint scan_time_;
  std::string scanned_at_;
};

// The scanned account's id from STS GetCallerIdentity in `region`.
std::string caller_account_id(aws::Session& session, const std::string& region);

// Walks every page of a rule's main listing and hands each to `on_page`. An error of the listing
// itself (a page that cannot be read) fails the rule: when `findings` already holds findings it
// throws PartialRuleFailure carrying them, otherwise the error as it came. An error thrown by
// `on_page` passes unchanged.
void paginate_listing(aws::Client& client, const std::string& operation, const nlohmann::json& request,
                      std::vector<core::Finding>& findings, const std::function<void(const nlohmann::json& page)>& on_page);

// Lowers HIGH to MEDIUM when the signal-quality check failed, and writes the check's reason into
// `evidence` as "confidence_downgrade_reason" whenever it is non-empty (also when the confidence
// was below HIGH already).
core::Confidence guard_confidence(core::Confidence confidence, const core::SignalQualityResult& quality,
                                  OrderedJson& evidence);

// The pricing snapshot's price of `kind` in `region`, or nothing. An error while creating or
// asking the snapshot counts as no price and is logged at debug level as `failure_message`.
std::optional<double> snapshot_price(pricing::SnapshotSlot& slot, const log::Logger& logger,
                                     std::string_view failure_message, std::string_view kind, std::string_view region,
                                     std::optional<std::string_view> variant = std::nullopt);

// The text value of `key` in an AWS record, `fallback` when absent or null; TypeError when it is
// there but not text.
std::string text_field(const nlohmann::json& record, std::string_view key, std::string_view fallback = "");
// The text value of a required key; KeyError when it is absent, TypeError when it is not text.
std::string required_text(const nlohmann::json& record, std::string_view key);
// The list under `key` (an empty list when absent or null); TypeError when it is not a list.
const nlohmann::json& list_field(const nlohmann::json& record, std::string_view key);

}  // namespace tarnveldo::rules
