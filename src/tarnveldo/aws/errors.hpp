#pragma once
// Errors of the AWS client layer: the service's own error replies (ServiceError) and the
// failures that happen before any service answers, each with its kind name.

#include <string>

#include <nlohmann/json.hpp>

#include "tarnveldo/core/errors.hpp"

namespace tarnveldo::aws {

// An error reply of an AWS service.
class ServiceError : public Error {
 public:
  ServiceError(std::string code, std::string message, int http_status, std::string request_id,
               std::string operation);

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  int http_status() const noexcept { return http_status_; }
  const std::string& request_id() const noexcept { return request_id_; }
  const std::string& operation() const noexcept { return operation_; }
  // {"Error": {"Code": ..., "Message": ...}, "ResponseMetadata": {"HTTPStatusCode", "RequestId"}}
  nlohmann::json response() const;

 private:
  std::string code_;
  std::string message_;
  int http_status_;
  std::string request_id_;
  std::string operation_;
};

// The standard throttling error codes.
bool is_throttling_code(const std::string& code);
bool is_throttling(const ServiceError& error);
// Codes that mean a transient failure worth another attempt.
bool is_transient_code(const std::string& code);
// Whether an error reply, by its code and HTTP status, is worth another attempt: throttling, a
// transient code, or a server error (HTTP 500, 502, 503, 504).
bool is_retryable_reply(const std::string& code, int http_status);

// A failure raised by the client itself, named by its kind ("EndpointConnectionError", ...).
class ClientSideError : public Error {
 public:
  ClientSideError(std::string kind, const std::string& message) : Error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

#define TARNVELDO_AWS_ERROR_KIND(Name)                                                  \
  class Name : public ClientSideError {                                                  \
   public:                                                                                \
    explicit Name(const std::string& message) : ClientSideError(#Name, message) {}       \
  };

// The endpoint cannot be reached: unresolvable host, refused connection, TLS failure.
TARNVELDO_AWS_ERROR_KIND(EndpointConnectionError)
TARNVELDO_AWS_ERROR_KIND(ConnectTimeoutError)
TARNVELDO_AWS_ERROR_KIND(ReadTimeoutError)
TARNVELDO_AWS_ERROR_KIND(ConnectionClosedError)
// A reply body beyond the transport's bound (TransportOptions::max_body_bytes).
TARNVELDO_AWS_ERROR_KIND(ResponseTooLargeError)
// A service this client layer has no model of.
TARNVELDO_AWS_ERROR_KIND(UnknownServiceError)
// No endpoint can be built for the service in the region.
TARNVELDO_AWS_ERROR_KIND(UnknownEndpointError)
TARNVELDO_AWS_ERROR_KIND(NoRegionError)
TARNVELDO_AWS_ERROR_KIND(ParamValidationError)
TARNVELDO_AWS_ERROR_KIND(NoCredentialsError)
TARNVELDO_AWS_ERROR_KIND(OperationNotFoundError)
TARNVELDO_AWS_ERROR_KIND(PaginationError)
// A reply whose body cannot be read (malformed XML or JSON).
TARNVELDO_AWS_ERROR_KIND(ResponseParserError)

#undef TARNVELDO_AWS_ERROR_KIND

// Whether a request that failed with `error` may be answered when sent again: an error reply
// worth another attempt (is_retryable_reply), a timeout, or a connection closed before the reply
// came. Any other failure (a denial, a missing resource, an invalid request, an endpoint that
// cannot be reached, a reply that cannot be read) would fail the same way again.
bool may_pass_when_sent_again(const std::exception& error);

// What a failed request met, as a message names it: an error reply by its HTTP status and code
// ("HTTP 503 ServiceUnavailableException"; "HTTP 503" when the reply named no code), a failure
// before any reply by its kind ("ConnectionClosedError", "ReadTimeoutError"), anything else by
// its text.
std::string failure_summary(const std::exception& error);

}  // namespace tarnveldo::aws
