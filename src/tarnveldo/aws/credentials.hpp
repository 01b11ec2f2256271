#pragma once
// AWS credentials and the providers that resolve them.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"

namespace tarnveldo::aws {

// The SigV4 signing keys derived from one set of credentials (four HMACs over the secret, the
// date, the region and the service), kept for as long as those credentials live so that each
// request does not derive its key again. Thread-safe. An entry is found by a digest of the secret
// and the scope: the secret itself is not kept here, and a copy of the credentials whose secret
// was replaced never finds the key of the old one.
class SigningKeyCache {
 public:
  // At most this many keys (dates x regions x services); past it the cache starts again.
  static constexpr std::size_t kCapacity = 512;

  // The key of `scope` (see signing_key_scope), deriving it with `derive` when it is not kept.
  std::string get(const std::string& scope, const std::function<std::string()>& derive);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> keys_;
};

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  std::optional<core::datetime::TimePoint> expiration;
  // Where they came from ("env", "shared-credentials-file", "assume-role", ...), never secret.
  std::string source;
  // Shared by every copy of these credentials; new credentials (a refresh) start a new one.
  std::shared_ptr<SigningKeyCache> signing_keys = std::make_shared<SigningKeyCache>();
};

// Resolves credentials, refreshing temporary ones before they expire. Thread-safe: one
// provider serves every worker thread of a scan.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Throws aws::NoCredentialsError (or a more specific error) when none can be had.
  virtual Credentials get() = 0;
};

// A configured source failed (bad profile, failing credential_process, refused endpoint...).
// The text names the profile and the source, never a key or a token.
class CredentialsError : public Error {
 public:
  using Error::Error;
};

// Long-term keys (or a fixed set of temporary ones) given explicitly.
class StaticCredentialsProvider : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials credentials);
  StaticCredentialsProvider(std::string access_key_id, std::string secret_access_key,
                            std::string session_token = {});
  Credentials get() override { return credentials_; }

 private:
  Credentials credentials_;
};

// AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN, or the older
// AWS_SECURITY_TOKEN); nullopt when neither key is set. Only one of the two set is an error
// (CredentialsError "Partial credentials found in env, missing: ..."), as in the AWS SDKs:
// never a silent fall-through to another identity.
std::optional<Credentials> environment_credentials();

using Clock = std::function<core::datetime::TimePoint()>;

// Caches temporary credentials and fetches new ones before they expire: always when less
// than `mandatory` remains (a failure then raises), and by one thread when less than `advisory`
// remains (a failure then keeps the current credentials). Credentials without an expiration
// are kept for good. Concurrent callers share one fetch.
class RefreshingCredentialsProvider : public CredentialsProvider {
 public:
  using Fetch = std::function<Credentials()>;
  struct Options {
    std::chrono::seconds advisory{15 * 60};
    std::chrono::seconds mandatory{5 * 60};
    Clock clock;  // defaults to the system clock
  };
  // `description` names the source in log lines ("assume-role for profile dev").
  RefreshingCredentialsProvider(Fetch fetch, std::string description);
  RefreshingCredentialsProvider(Fetch fetch, std::string description, Options options);
  Credentials get() override;

 private:
  Fetch fetch_;
  std::string description_;
  Options options_;
  std::mutex fetch_mutex_;  // one fetch at a time
  std::mutex state_mutex_;  // guards credentials_
  std::optional<Credentials> credentials_;

  std::optional<Credentials> current();
  Credentials store(Credentials fresh);
};

// --- Sources that speak HTTP to a local credentials endpoint ----------------------------------

struct ContainerCredentialsOptions {
  // Base URL for AWS_CONTAINER_CREDENTIALS_RELATIVE_URI.
  std::string relative_base = "http://169.254.170.2";
  std::chrono::milliseconds timeout{2000};
  int attempts = 3;
};

// Container credentials (ECS task role, EKS pod identity): configured when
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or AWS_CONTAINER_CREDENTIALS_FULL_URI is set. A full
// URI must name a loopback address or one of the container hosts (169.254.170.2,
// 169.254.170.23, fd00:ec2::23). The token of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE (or
// AWS_CONTAINER_AUTHORIZATION_TOKEN) is sent as the Authorization header.
bool container_credentials_configured();
Credentials fetch_container_credentials(const ContainerCredentialsOptions& options = {});

struct InstanceMetadataOptions {
  // Defaults: AWS_EC2_METADATA_SERVICE_ENDPOINT or http://169.254.169.254; the timeout and
  // attempts of AWS_METADATA_SERVICE_TIMEOUT / AWS_METADATA_SERVICE_NUM_ATTEMPTS, else 1 s, 1.
  std::optional<std::string> endpoint;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<int> attempts;
};

// EC2 instance metadata (IMDSv2 token, then the instance role's credentials). nullopt when no
// metadata service answers or the instance has no role; AWS_EC2_METADATA_DISABLED=true turns
// the source off.
bool instance_metadata_disabled();
std::optional<Credentials> fetch_instance_metadata_credentials(const InstanceMetadataOptions& options = {});

// --- credential_process -----------------------------------------------------------------------

// Splits a command line the way a POSIX shell splits words (quotes and backslashes), without
// expanding anything. Raises CredentialsError on an unterminated quote.
std::vector<std::string> split_command_line(const std::string& command);

// Runs `command` (from the user's own profile) without a shell, reads its JSON (Version 1) on
// standard output and returns the credentials. Its standard error goes to ours. `profile`
// names the profile in error texts.
Credentials run_credential_process(const std::string& command, const std::string& profile);

}  // namespace tarnveldo::aws
