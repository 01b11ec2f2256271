#include "tarnveldo/aws/errors.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tarnveldo::aws {

namespace {
std::string error_text(const std::string& code, const std::string& operation, const std::string& message) {
  return "An error occurred (" + code + ") when calling the " + operation + " operation: " + message;
}

constexpr std::array<std::string_view, 14> kThrottlingCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};

constexpr std::array<std::string_view, 3> kTransientCodes = {
    "RequestTimeout",
    "RequestTimeoutException",
    "PriorRequestNotComplete",
};
}  // namespace

ServiceError::ServiceError(std::string code, std::string message, int http_status, std::string request_id,
                           std::string operation)
    : Error(error_text(code, operation, message)),
      code_(std::move(code)),
      message_(std::move(message)),
      http_status_(http_status),
      request_id_(std::move(request_id)),
      operation_(std::move(operation)) {}

nlohmann::json ServiceError::response() const {
  return {{"Error", {{"Code", code_}, {"Message", message_}}},
          {"ResponseMetadata", {{"HTTPStatusCode", http_status_}, {"RequestId", request_id_}}}};
}

bool is_throttling_code(const std::string& code) {
  return std::find(kThrottlingCodes.begin(), kThrottlingCodes.end(), code) != kThrottlingCodes.end();
}

bool is_throttling(const ServiceError& error) { return is_throttling_code(error.code()); }

bool is_transient_code(const std::string& code) {
  return std::find(kTransientCodes.begin(), kTransientCodes.end(), code) != kTransientCodes.end();
}

bool is_retryable_reply(const std::string& code, int http_status) {
  return is_throttling_code(code) || is_transient_code(code) || http_status == 500 || http_status == 502 ||
         http_status == 503 || http_status == 504;
}

bool may_pass_when_sent_again(const std::exception& error) {
  if (const auto* reply = dynamic_cast<const ServiceError*>(&error)) {
    return is_retryable_reply(reply->code(), reply->http_status());
  }
  return dynamic_cast<const ConnectTimeoutError*>(&error) != nullptr ||
         dynamic_cast<const ReadTimeoutError*>(&error) != nullptr ||
         dynamic_cast<const ConnectionClosedError*>(&error) != nullptr;
}

std::string failure_summary(const std::exception& error) {
  if (const auto* reply = dynamic_cast<const ServiceError*>(&error)) {
    std::string text = "HTTP " + std::to_string(reply->http_status());
    if (!reply->code().empty() && reply->code() != std::to_string(reply->http_status())) text += " " + reply->code();
    return text;
  }
  if (const auto* client_side = dynamic_cast<const ClientSideError*>(&error)) return client_side->kind();
  return error.what();
}

}  // namespace tarnveldo::aws
