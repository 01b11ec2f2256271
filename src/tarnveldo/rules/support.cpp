#include "tarnveldo/rules/support.hpp"

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/pricing/snapshot.hpp"

namespace tarnveldo::rules {
namespace {

// Carries an error of the page handler through the client's paginator untouched.
struct PageHandlerFailed {};

const nlohmann::json& empty_list() {
  static const nlohmann::json list = nlohmann::json::array();
  return list;
}

}  // namespace

ScanContext::ScanContext(const core::ScanOptions& options)
    : checker_(options.checker()),
      estimator_(options.estimator()),
      scan_time_(options.scan_time_or_now()),
      scanned_at_(core::datetime::isoformat(scan_time_)) {}

bool ScanContext::exempt_or_parked(const OrderedJson& tags) const {
  if (!checker_) return false;
  return checker_->is_exempt(tags, scan_time_) || checker_->is_parked(tags);
}

bool ScanContext::exemption_expired(const OrderedJson& tags) const {
  return checker_ && checker_->is_expired_exemption(tags, scan_time_);
}

std::optional<double> ScanContext::discounted(double monthly_usd) const {
  if (!estimator_) return std::nullopt;
  return estimator_->apply_discount(monthly_usd);
}

std::string caller_account_id(aws::Session& session, const std::string& region) {
  return session.account_id([&] {
    const nlohmann::json identity = session.client("sts", region)->call("GetCallerIdentity");
    return required_text(identity, "Account");
  });
}

void paginate_listing(aws::Client& client, const std::string& operation, const nlohmann::json& request,
                      std::vector<core::Finding>& findings,
                      const std::function<void(const nlohmann::json& page)>& on_page) {
  std::exception_ptr handler_error;
  try {
    client.paginate(operation, request, [&](const nlohmann::json& page) {
      try {
        on_page(page);
      } catch (...) {
        handler_error = std::current_exception();
        throw PageHandlerFailed{};
      }
    });
  } catch (const PageHandlerFailed&) {
    std::rethrow_exception(handler_error);
  } catch (const std::exception& e) {
    if (handler_error) std::rethrow_exception(handler_error);
    if (findings.empty()) throw;
    const std::size_t kept = findings.size();
    throw core::PartialRuleFailure(operation + " failed part-way; " + std::to_string(kept) +
                                       " finding(s) made before the failure are kept: " + describe_exception(e),
                                   std::move(findings), std::current_exception());
  }
}

core::Confidence guard_confidence(core::Confidence confidence, const core::SignalQualityResult& quality,
                                  OrderedJson& evidence) {
  if (!quality.reason.empty()) evidence["confidence_downgrade_reason"] = quality.reason;
  if (confidence == core::Confidence::HIGH && !quality.is_sufficient) return core::Confidence::MEDIUM;
  return confidence;
}

std::optional<double> snapshot_price(pricing::SnapshotSlot& slot, const log::Logger& logger,
                                     std::string_view failure_message, std::string_view kind, std::string_view region,
                                     std::optional<std::string_view> variant) {
  try {
    return slot.get()->get_price(kind, region, variant);
  } catch (const std::exception& e) {
    logger->debug("{}: {}", failure_message, describe_exception(e));
    return std::nullopt;
  }
}

std::string text_field(const nlohmann::json& record, std::string_view key, std::string_view fallback) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::string(fallback);
  if (!it->is_string()) throw TypeError("'" + std::string(key) + "' must be text, not " + it->type_name());
  return it->get<std::string>();
}

std::string required_text(const nlohmann::json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end()) throw KeyError("'" + std::string(key) + "'");
  if (!it->is_string()) throw TypeError("'" + std::string(key) + "' must be text, not " + it->type_name());
  return it->get<std::string>();
}

const nlohmann::json& list_field(const nlohmann::json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return empty_list();
  if (!it->is_array()) throw TypeError("'" + std::string(key) + "' must be a list, not " + it->type_name());
  return *it;
}

}  // namespace tarnveldo::rules
