#pragma once
// HTTP(S) transport of the AWS clients over libcurl. One transport per client: it keeps its
// connection alive between calls and serialises its use with a mutex.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "tarnveldo/aws/http.hpp"

namespace tarnveldo::aws {

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // A reply that delivers no byte for this long fails with ReadTimeoutError.
  std::chrono::milliseconds read_timeout{60'000};
  std::string ca_bundle;  // AWS_CA_BUNDLE; empty: the system's trust store
  // No attempt (connecting, sending and reading the whole reply) lasts longer than this, even
  // when bytes keep arriving; it then fails with ReadTimeoutError (ConnectTimeoutError while
  // still connecting).
  std::chrono::milliseconds attempt_deadline{15 * 60'000};
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Throws EndpointConnectionError, ConnectTimeoutError, ReadTimeoutError or
  // ConnectionClosedError when no reply arrives.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(TransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  HttpResponse send(const HttpRequest& request) override;

 private:
  TransportOptions options_;
  std::mutex mutex_;
  void* handle_ = nullptr;  // CURL*
};

// The URL without its query (for error texts: a presigned query holds a signature).
std::string url_for_display(const HttpRequest& request);

}  // namespace tarnveldo::aws
