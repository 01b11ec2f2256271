#pragma once
// AWS credentials and the providers that resolve them.

#include <memory>
#include <optional>
#include <string>

#include "tarnveldo/core/datetime.hpp"

namespace tarnveldo::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  std::optional<core::datetime::TimePoint> expiration;
  // Where they came from ("env", "shared-credentials-file", "assume-role", ...), never secret.
  std::string source;
};

// Resolves credentials, refreshing temporary ones before they expire. Thread-safe: one
// provider serves every worker thread of a scan.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Throws aws::NoCredentialsError (or a more specific error) when none can be had.
  virtual Credentials get() = 0;
};

}  // namespace tarnveldo::aws
