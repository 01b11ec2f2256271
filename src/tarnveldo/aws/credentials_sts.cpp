// STS calls of the role-based credential sources, over the model-driven client layer.

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/credentials_chain.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/aws/protocols.hpp"
#include "tarnveldo/aws/transport.hpp"

namespace tarnveldo::aws {

namespace {

// AssumeRoleWithWebIdentity is called without a signature: the web identity token is the proof.
nlohmann::json unsigned_sts_call(const std::string& operation, const nlohmann::json& request,
                                 const std::string& region) {
  const ServiceModel& model = service_model("sts");
  const Operation& op = model.operation(operation);
  validate_params(op, request);
  ResolvedEndpoint endpoint = resolve_endpoint(model, region, EndpointConfig{});
  HttpRequest http;
  http.scheme = endpoint.scheme;
  http.host = endpoint.host;
  serialize_request(model, op, request, endpoint.base_path, http);
  TransportOptions transport_options;
  transport_options.ca_bundle = env_value("AWS_CA_BUNDLE").value_or("");
  CurlTransport transport(transport_options);
  HttpResponse response = transport.send(http);
  if (response.status >= 300) {
    ErrorInfo error = parse_error(model, response);
    throw ServiceError(error.code, error.message, response.status, error.request_id, operation);
  }
  return parse_response(model, op, response);
}

}  // namespace

StsCall default_sts_call() {
  return [](const std::string& operation, const nlohmann::json& request,
            std::shared_ptr<CredentialsProvider> credentials, const std::string& region) -> nlohmann::json {
    if (!credentials) return unsigned_sts_call(operation, request, region);
    SessionOptions options;
    options.credentials = std::move(credentials);
    options.region = region;
    Session session(options);
    return session.client("sts", region)->call(operation, request);
  };
}

}  // namespace tarnveldo::aws
