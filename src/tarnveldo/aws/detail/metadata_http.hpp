#pragma once
// A tiny HTTP client for the local credential endpoints (instance metadata, container
// credentials): one request, short timeouts, no proxy, no redirects.

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarnveldo::aws::detail {

struct MetadataResponse {
  int status = 0;
  std::string body;
};

// The endpoint could not be reached (refused, timed out, unresolvable).
class MetadataUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

MetadataResponse metadata_request(const std::string& method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::chrono::milliseconds timeout);

}  // namespace tarnveldo::aws::detail
