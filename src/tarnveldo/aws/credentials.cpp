#include "tarnveldo/aws/credentials.hpp"

#include "tarnveldo/aws/profile_config.hpp"
#include "tarnveldo/core/log.hpp"

namespace tarnveldo::aws {

namespace {
log::Logger logger() { return log::get("tarnveldo.aws.credentials"); }
}  // namespace

std::string SigningKeyCache::get(const std::string& scope, const std::function<std::string()>& derive) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = keys_.find(scope); it != keys_.end()) return it->second;
  }
  // Derived outside the lock: two threads that miss together derive the same key.
  std::string key = derive();
  std::lock_guard lock(mutex_);
  if (keys_.size() >= kCapacity) keys_.clear();
  keys_.emplace(scope, key);
  return key;
}

std::size_t SigningKeyCache::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

StaticCredentialsProvider::StaticCredentialsProvider(Credentials credentials) : credentials_(std::move(credentials)) {
  if (credentials_.source.empty()) credentials_.source = "explicit";
}

StaticCredentialsProvider::StaticCredentialsProvider(std::string access_key_id, std::string secret_access_key,
                                                     std::string session_token)
    : StaticCredentialsProvider(
          Credentials{std::move(access_key_id), std::move(secret_access_key), std::move(session_token), {}, "explicit"}) {}

std::optional<Credentials> environment_credentials() {
  auto key = env_value("AWS_ACCESS_KEY_ID");
  auto secret = env_value("AWS_SECRET_ACCESS_KEY");
  if (!key && !secret) return std::nullopt;
  if (!key || !secret) {
    throw CredentialsError(std::string("Partial credentials found in env, missing: ") +
                           (key ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID"));
  }
  Credentials c;
  c.access_key_id = *key;
  c.secret_access_key = *secret;
  if (auto token = env_value("AWS_SESSION_TOKEN")) {
    c.session_token = *token;
  } else if (auto legacy = env_value("AWS_SECURITY_TOKEN")) {
    c.session_token = *legacy;
  }
  if (auto expiry = env_value("AWS_CREDENTIAL_EXPIRATION")) c.expiration = core::datetime::parse_timestamp(*expiry);
  c.source = "env";
  return c;
}

RefreshingCredentialsProvider::RefreshingCredentialsProvider(Fetch fetch, std::string description)
    : RefreshingCredentialsProvider(std::move(fetch), std::move(description), Options{}) {}

RefreshingCredentialsProvider::RefreshingCredentialsProvider(Fetch fetch, std::string description, Options options)
    : fetch_(std::move(fetch)), description_(std::move(description)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = core::datetime::now_utc;
}

std::optional<Credentials> RefreshingCredentialsProvider::current() {
  std::lock_guard lock(state_mutex_);
  return credentials_;
}

Credentials RefreshingCredentialsProvider::store(Credentials fresh) {
  std::lock_guard lock(state_mutex_);
  credentials_ = fresh;
  return fresh;
}

Credentials RefreshingCredentialsProvider::get() {
  auto remaining_below = [&](const Credentials& c, std::chrono::seconds margin) {
    return c.expiration && *c.expiration - options_.clock() < margin;
  };

  if (auto cached = current(); cached && !remaining_below(*cached, options_.mandatory)) {
    if (!remaining_below(*cached, options_.advisory)) return *cached;
    // Still valid for a while: one thread refreshes, the others go on with what they have.
    std::unique_lock fetching(fetch_mutex_, std::try_to_lock);
    if (!fetching.owns_lock()) return *cached;
    if (auto now_cached = current(); now_cached && !remaining_below(*now_cached, options_.advisory)) return *now_cached;
    try {
      return store(fetch_());
    } catch (const std::exception& e) {
      logger()->warn("Refreshing credentials from {} failed, using the current ones until they expire: {}",
                     description_, e.what());
      return *cached;
    }
  }

  std::lock_guard fetching(fetch_mutex_);
  // Another thread may have fetched while this one waited.
  if (auto cached = current(); cached && !remaining_below(*cached, options_.mandatory)) return *cached;
  logger()->debug("Fetching credentials from {}", description_);
  return store(fetch_());
}

}  // namespace tarnveldo::aws
