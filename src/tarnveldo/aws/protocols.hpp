#pragma once
// Request serialisers and response/error parsers of the AWS wire protocols (query, ec2, json,
// rest-json, rest-xml), driven by the service model.

#include <string>

#include <nlohmann/json.hpp>

#include "tarnveldo/aws/http.hpp"
#include "tarnveldo/aws/model.hpp"

namespace tarnveldo::aws {

// Checks `params` against the operation's input shape (unknown or missing members, value
// kinds); throws ParamValidationError listing every problem.
void validate_params(const Operation& op, const nlohmann::json& params);

// Fills method, path (`base_path` + the operation's URI), query, headers and body of `request`.
// Host and scheme are the caller's.
void serialize_request(const ServiceModel& model, const Operation& op, const nlohmann::json& params,
                       const std::string& base_path, HttpRequest& request);

// The response tree of a successful reply, keyed by member names and typed by the model.
// Throws ResponseParserError on a body that cannot be read.
nlohmann::json parse_response(const ServiceModel& model, const Operation& op, const HttpResponse& response);

struct ErrorInfo {
  std::string code;
  std::string message;
  std::string request_id;
  std::string bucket_region;  // S3: the region a redirect names, when given
};

// The code and message of an error reply of any protocol; an unreadable or empty body gives
// the HTTP status as code and its reason phrase as message.
ErrorInfo parse_error(const ServiceModel& model, const HttpResponse& response);

// The request id a reply carries in its headers (x-amzn-RequestId, x-amz-request-id).
std::string header_request_id(const HttpResponse& response);

// Percent-decoding (S3 listings with encoding-type=url).
std::string url_decode(const std::string& text);

}  // namespace tarnveldo::aws
