#pragma once
// AWS sessions and model-driven service clients:
//   aws::Session session(options);
//   auto ec2 = session.client("ec2", "eu-west-1");
//   json volumes = ec2->call("DescribeVolumes", {{"MaxResults", 100}});
//   ec2->paginate("DescribeInstances", {}, [](const json& page) { ... });

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnveldo/aws/credentials.hpp"
#include "tarnveldo/aws/endpoints.hpp"
#include "tarnveldo/aws/http.hpp"
#include "tarnveldo/aws/model.hpp"
#include "tarnveldo/aws/request_slots.hpp"
#include "tarnveldo/aws/shared_reads.hpp"
#include "tarnveldo/aws/transport.hpp"
#include "tarnveldo/core/datetime.hpp"

namespace tarnveldo::aws {

using json = nlohmann::json;

struct RetryConfig {
  std::string mode = "standard";  // "standard", "legacy" or "adaptive" (treated as standard)
  int max_attempts = 3;           // total attempts, the first included
};

// The retry settings of the environment: AWS_RETRY_MODE and AWS_MAX_ATTEMPTS (legacy mode
// defaults to 5 attempts, the others to 3). The modes are those the AWS SDKs know: "standard",
// "legacy" (5 attempts unless told otherwise) and "adaptive", which is taken as "standard" (no
// client-side rate limiting). ValueError, naming the variable, for any other mode and for a
// number of attempts that is not a whole number of at least 1.
RetryConfig retry_config_from_environment();

// `mode` when it is one of the retry modes above, else ValueError naming `where`.
std::string checked_retry_mode(const std::string& mode, const std::string& where);

// Called before a client sends a request (every call and page, and every presigned URL) with
// the client's service name ("ec2"), the operation ("DescribeVolumes") and the request tree;
// throwing refuses the request before anything is sent.
using OperationGuard =
    std::function<void(const std::string& service, const std::string& operation, const json& request)>;

struct SessionOptions {
  std::shared_ptr<CredentialsProvider> credentials;  // none: every call fails with NoCredentialsError
  std::string region;                                // default region of clients
  EndpointConfig endpoints;
  std::optional<RetryConfig> retry;                  // absent: from the environment
  std::optional<TransportOptions> transport;         // absent: defaults, AWS_CA_BUNDLE honoured
  // "auto" (virtual-host style on AWS endpoints for DNS-compatible buckets, path style on
  // custom endpoints), "path" or "virtual".
  std::string s3_addressing_style = "auto";
  // Injected for tests: the pause between attempts, the signing clock and the jitter source
  // (a value in [0, 1)).
  std::function<void(std::chrono::milliseconds)> sleeper;
  std::function<core::datetime::TimePoint()> clock;
  std::function<double()> jitter;
  OperationGuard guard;  // none: every modelled operation is sent
};

// Settings of one client that take precedence over the session's (and the environment's).
struct ClientOptions {
  // Total attempts of each call, the first included (>= 1); 1 leaves every retry to the caller.
  std::optional<int> max_attempts;
};

struct PaginateOptions {
  std::optional<long long> page_size;  // sent as the paginator's limit key
};

class Client;

class Session {
 public:
  explicit Session(SessionOptions options = {});

  // A session over explicit keys (an assumed role's temporary credentials), no profile.
  static Session from_keys(const std::string& access_key_id, const std::string& secret_access_key,
                           const std::string& session_token = "", const std::string& region = "");

  // A session set up like the AWS CLI's for `profile` (absent: AWS_PROFILE or "default"): the
  // default credentials chain, region, endpoint, retry and TLS settings of the environment
  // and the shared config files.
  static Session from_default_chain(const std::optional<std::string>& profile = std::nullopt);

  // The client of `service` ("ec2", "s3", ...) for `region` (the session's region when empty).
  // Made on first use and then shared: every later call with the same service, region and
  // options, from any copy of this session and any thread, returns the same client (clients
  // are thread-safe and keep their own connection pool). Throws UnknownServiceError,
  // UnknownEndpointError, NoRegionError, and ValueError for a max_attempts below 1.
  std::shared_ptr<Client> client(const std::string& service, const std::string& region = "",
                                 const ClientOptions& options = {}) const;

  // The account id of the session's credentials: `ask` is called (STS GetCallerIdentity) until
  // it answers once, and that answer is kept for the session (and the sessions with_guard
  // makes from it). A failure is not kept: the error reaches the caller and the next call asks
  // again. Concurrent first callers wait for one answer instead of each asking.
  std::string account_id(const std::function<std::string()>& ask) const;

  const std::string& region() const;
  std::shared_ptr<CredentialsProvider> credentials_provider() const;

  // Waits as the session's clients wait between attempts (the injected sleeper, if any); for
  // callers that retry on their own schedule.
  void pause(std::chrono::milliseconds duration) const;

  // The same session (credentials, region, endpoints, connection settings, account id) whose
  // clients pass every request through `guard` first; it makes clients of its own.
  Session with_guard(OperationGuard guard) const;
  // The same session (guard included) whose clients send each read that `shared` names once
  // for all copies of the returned session (see SharedReads); it makes clients of its own. For
  // one scan: the reads are kept while a copy of the returned session lives.
  Session with_shared_reads(SharedReads::Predicate shared) const;
  // The reads the session shares, or nullptr when it shares none.
  std::shared_ptr<SharedReads> shared_reads() const;
  // The same session (guard and shared reads included) whose clients, in all copies of the
  // returned session, have at most `limit` requests in flight at once (see RequestSlots); it
  // makes clients of its own.
  Session with_request_limit(std::size_t limit) const;
  // The slots the session's requests take, or nullptr when they are not bounded.
  std::shared_ptr<RequestSlots> request_slots() const;
  // The same endpoints and connection settings with other credentials and default region (an
  // assumed role's session); no guard, no shared reads, no request bound, clients and account id
  // of its own.
  Session with_credentials(std::shared_ptr<CredentialsProvider> credentials, std::string region) const;

  struct State;

 private:
  struct ClientCache;
  // A copy of this session whose state is this one's changed by `change`, with clients of its
  // own (a client carries the state it was made with).
  Session derived(const std::function<void(State&)>& change) const;

  std::shared_ptr<const State> state_;
  std::shared_ptr<ClientCache> clients_;
};

class Client {
 public:
  Client(std::shared_ptr<const Session::State> state, const ServiceModel& model, std::string region,
         const ClientOptions& options = {});

  // Every operation is thread-safe: one client serves any number of threads at once.

  // Calls one operation; the reply's tree, or ServiceError / a client-side error.
  json call(const std::string& operation, const json& request = json::object());

  // Calls the operation page by page, following the paginator's tokens, and hands each page to
  // `on_page` in order. Throws PaginationError when the service repeats a token.
  void paginate(const std::string& operation, const json& request, const std::function<void(const json& page)>& on_page,
                const PaginateOptions& options = {});
  std::vector<json> paginate_all(const std::string& operation, const json& request = json::object(),
                                 const PaginateOptions& options = {});

  // A presigned URL (S3 GetObject and the like) valid for `expires`.
  std::string presigned_url(const std::string& operation, const json& params, std::chrono::seconds expires);

  const std::string& region() const { return region_; }
  const std::string& service() const { return model_.client; }
  const ServiceModel& model() const { return model_; }
  // The endpoint the client sends to (before any bucket region redirect).
  const ResolvedEndpoint& endpoint() const { return endpoint_; }
  // Total attempts of each call, the first included.
  int max_attempts() const { return max_attempts_; }

 private:
  HttpRequest build_request(const Operation& op, const json& params, const ResolvedEndpoint& endpoint) const;
  ResolvedEndpoint endpoint_for(const json& params) const;
  std::string signing_name() const;
  void sign(HttpRequest& request, const ResolvedEndpoint& endpoint);
  std::chrono::milliseconds backoff(int attempt) const;
  json send(const Operation& op, json params);

  std::shared_ptr<const Session::State> state_;
  const ServiceModel& model_;
  std::string region_;
  int max_attempts_;
  ResolvedEndpoint endpoint_;
  CurlTransport transport_;
  mutable std::mutex bucket_mutex_;
  std::map<std::string, std::string> bucket_regions_;  // S3: buckets found in another region
};

}  // namespace tarnveldo::aws
