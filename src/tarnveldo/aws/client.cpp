#include "tarnveldo/aws/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>
#include <tuple>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/aws/protocols.hpp"
#include "tarnveldo/aws/session_setup.hpp"
#include "tarnveldo/aws/sigv4.hpp"
#include "tarnveldo/core/log.hpp"

namespace tarnveldo::aws {

namespace dt = core::datetime;

// The clients one session has made, keyed by service, region and attempts setting. Held by the
// session handles, not by the State the clients themselves hold, so that no cycle keeps either
// alive.
struct Session::ClientCache {
  std::mutex mutex;
  std::map<std::tuple<std::string, std::string, std::optional<int>>, std::shared_ptr<Client>> clients;
};

namespace {

// The account id of one set of credentials, once known.
struct AccountIdSlot {
  std::mutex mutex;  // held while asking, so that concurrent first callers share one answer
  std::optional<std::string> account_id;
};

}  // namespace

struct Session::State {
  SessionOptions options;
  RetryConfig retry;
  TransportOptions transport;
  std::shared_ptr<AccountIdSlot> account = std::make_shared<AccountIdSlot>();
  std::shared_ptr<SharedReads> reads;  // none: every call is sent
  std::shared_ptr<RequestSlots> slots;  // none: requests in flight are not bounded
};

namespace {

log::Logger logger() {
  static log::Logger l = log::get("tarnveldo.aws.client");
  return l;
}

std::string getenv_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

double default_jitter() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

bool dns_compatible_bucket(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;  // dots break TLS names
  }
  return b.front() != '-' && b.back() != '-';
}

// A value at a dotted path ("ResultSet.Rows"); "a || b" takes the first present alternative.
const json* lookup_path(const json& root, const std::string& expr) {
  size_t start = 0;
  while (start <= expr.size()) {
    size_t bar = expr.find("||", start);
    std::string alt = expr.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    alt.erase(0, alt.find_first_not_of(' '));
    alt.erase(alt.find_last_not_of(' ') + 1);
    const json* cur = &root;
    size_t pos = 0;
    while (cur && pos <= alt.size()) {
      size_t dot = alt.find('.', pos);
      std::string key = alt.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
      if (!cur->is_object()) {
        cur = nullptr;
        break;
      }
      auto it = cur->find(key);
      cur = it == cur->end() ? nullptr : &*it;
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    if (cur && !cur->is_null()) return cur;
    if (bar == std::string::npos) break;
    start = bar + 2;
  }
  return nullptr;
}

// S3 listings asked with encoding-type=url: the names come back percent-encoded.
void decode_s3_listing(const std::string& op, json& out) {
  auto decode = [](json& obj, const char* key) {
    if (auto it = obj.find(key); it != obj.end() && it->is_string()) *it = url_decode(it->get<std::string>());
  };
  auto decode_items = [&](const char* list, const char* key) {
    if (auto it = out.find(list); it != out.end() && it->is_array()) {
      for (auto& item : *it) decode(item, key);
    }
  };
  if (op == "ListObjectsV2" || op == "ListObjects") {
    for (const char* k : {"Delimiter", "Prefix", "StartAfter", "Marker", "NextMarker"}) decode(out, k);
    decode_items("Contents", "Key");
    decode_items("CommonPrefixes", "Prefix");
  } else if (op == "ListMultipartUploads") {
    for (const char* k : {"Delimiter", "KeyMarker", "NextKeyMarker", "Prefix"}) decode(out, k);
    decode_items("Uploads", "Key");
    decode_items("CommonPrefixes", "Prefix");
  } else if (op == "ListObjectVersions") {
    for (const char* k : {"Delimiter", "KeyMarker", "NextKeyMarker", "Prefix"}) decode(out, k);
    decode_items("Versions", "Key");
    decode_items("DeleteMarkers", "Key");
    decode_items("CommonPrefixes", "Prefix");
  }
}

bool s3_url_encoded_listing(const std::string& client, const std::string& op) {
  return client == "s3" && (op == "ListObjectsV2" || op == "ListObjects" || op == "ListMultipartUploads" ||
                            op == "ListObjectVersions");
}

}  // namespace

RetryConfig retry_config_from_environment() {
  RetryConfig config;
  std::string mode = getenv_str("AWS_RETRY_MODE");
  if (!mode.empty()) config.mode = checked_retry_mode(mode, "AWS_RETRY_MODE");
  config.max_attempts = config.mode == "legacy" ? 5 : 3;
  std::string attempts = getenv_str("AWS_MAX_ATTEMPTS");
  if (!attempts.empty()) {
    auto n = parse_positive_whole(attempts);
    if (!n) {
      throw ValueError("AWS_MAX_ATTEMPTS must be a whole number of at least 1, got \"" + log::escape_control(attempts) +
                       "\"");
    }
    config.max_attempts = *n;
  }
  return config;
}

std::string checked_retry_mode(const std::string& mode, const std::string& where) {
  if (mode == "legacy" || mode == "standard" || mode == "adaptive") return mode;
  throw ValueError(where + " must be one of standard, adaptive or legacy, got \"" + log::escape_control(mode) + "\"");
}

// ---------------------------------------------------------------------------------------
// Session

Session::Session(SessionOptions options) {
  auto state = std::make_shared<State>();
  state->retry = options.retry ? *options.retry : retry_config_from_environment();
  if (options.transport) {
    state->transport = *options.transport;
  } else {
    state->transport.ca_bundle = getenv_str("AWS_CA_BUNDLE");
  }
  if (!options.sleeper) options.sleeper = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options.clock) options.clock = dt::now_utc;
  if (!options.jitter) options.jitter = default_jitter;
  state->options = std::move(options);
  state_ = std::move(state);
  clients_ = std::make_shared<ClientCache>();
}

Session Session::from_keys(const std::string& access_key_id, const std::string& secret_access_key,
                           const std::string& session_token, const std::string& region) {
  SessionOptions options;
  Credentials c;
  c.access_key_id = access_key_id;
  c.secret_access_key = secret_access_key;
  c.session_token = session_token;
  c.source = "explicit";
  options.credentials = std::make_shared<StaticCredentialsProvider>(std::move(c));
  options.region = region;
  return Session(std::move(options));
}

Session Session::from_default_chain(const std::optional<std::string>& profile) {
  return Session(session_options_for_profile(profile));
}

std::shared_ptr<Client> Session::client(const std::string& service, const std::string& region,
                                        const ClientOptions& options) const {
  const ServiceModel& model = service_model(service);
  std::string client_region = region.empty() ? state_->options.region : region;
  auto key = std::make_tuple(model.client, client_region, options.max_attempts);
  ClientCache& cache = *clients_;
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.clients.find(key); it != cache.clients.end()) return it->second;
  }
  // Made outside the lock (resolving the endpoint reads the environment); when two threads
  // race, the first one stored wins and both return it.
  auto made = std::make_shared<Client>(state_, model, std::move(client_region), options);
  std::lock_guard lock(cache.mutex);
  return cache.clients.try_emplace(std::move(key), std::move(made)).first->second;
}

std::string Session::account_id(const std::function<std::string()>& ask) const {
  AccountIdSlot& slot = *state_->account;
  std::lock_guard lock(slot.mutex);
  if (!slot.account_id) slot.account_id = ask();
  return *slot.account_id;
}

const std::string& Session::region() const { return state_->options.region; }

void Session::pause(std::chrono::milliseconds duration) const { state_->options.sleeper(duration); }

std::shared_ptr<CredentialsProvider> Session::credentials_provider() const { return state_->options.credentials; }

Session Session::derived(const std::function<void(State&)>& change) const {
  auto state = std::make_shared<State>(*state_);
  change(*state);
  Session other = *this;
  other.state_ = std::move(state);
  other.clients_ = std::make_shared<ClientCache>();
  return other;
}

Session Session::with_guard(OperationGuard guard) const {
  return derived([&](State& state) { state.options.guard = std::move(guard); });
}

Session Session::with_shared_reads(SharedReads::Predicate shared) const {
  return derived([&](State& state) { state.reads = std::make_shared<SharedReads>(std::move(shared)); });
}

std::shared_ptr<SharedReads> Session::shared_reads() const { return state_->reads; }

Session Session::with_request_limit(std::size_t limit) const {
  return derived([&](State& state) { state.slots = std::make_shared<RequestSlots>(limit); });
}

std::shared_ptr<RequestSlots> Session::request_slots() const { return state_->slots; }

Session Session::with_credentials(std::shared_ptr<CredentialsProvider> credentials, std::string region) const {
  return derived([&](State& state) {
    state.options.credentials = std::move(credentials);
    state.options.region = std::move(region);
    state.options.guard = nullptr;
    state.account = std::make_shared<AccountIdSlot>();
    state.reads = nullptr;
    state.slots = nullptr;
  });
}

// ---------------------------------------------------------------------------------------
// Client

namespace {

int client_max_attempts(const ClientOptions& options, const RetryConfig& session_retry) {
  if (!options.max_attempts) return std::max(1, session_retry.max_attempts);
  if (*options.max_attempts < 1) {
    throw ValueError("max_attempts must be at least 1, got " + std::to_string(*options.max_attempts));
  }
  return *options.max_attempts;
}

}  // namespace

Client::Client(std::shared_ptr<const Session::State> state, const ServiceModel& model, std::string region,
               const ClientOptions& options)
    : state_(std::move(state)),
      model_(model),
      region_(std::move(region)),
      max_attempts_(client_max_attempts(options, state_->retry)),
      endpoint_(resolve_endpoint(model_, region_, state_->options.endpoints)),
      transport_(state_->transport) {}

ResolvedEndpoint Client::endpoint_for(const json& params) const {
  if (model_.client != "s3" || !params.is_object() || !params.contains("Bucket")) return endpoint_;
  std::lock_guard lock(bucket_mutex_);
  auto it = bucket_regions_.find(params["Bucket"].get<std::string>());
  if (it == bucket_regions_.end()) return endpoint_;
  if (endpoint_.custom) {
    ResolvedEndpoint ep = endpoint_;
    ep.signing_region = it->second;
    return ep;
  }
  return s3_regional_endpoint(it->second);
}

HttpRequest Client::build_request(const Operation& op, const json& params, const ResolvedEndpoint& endpoint) const {
  HttpRequest request;
  request.scheme = endpoint.scheme;
  request.host = endpoint.host;
  serialize_request(model_, op, params, endpoint.base_path, request);
  // S3 virtual-host addressing: the bucket moves from the path into the host name.
  if (model_.client == "s3" && params.is_object() && params.contains("Bucket") &&
      op.request_uri.rfind("/{Bucket}", 0) == 0) {
    const std::string bucket = params["Bucket"].get<std::string>();
    const std::string& style = state_->options.s3_addressing_style;
    bool virtual_host = style == "virtual" || (style == "auto" && !endpoint.custom);
    if (virtual_host && dns_compatible_bucket(bucket)) {
      const std::string prefix = endpoint.base_path + "/" + uri_encode(bucket);
      if (request.path.rfind(prefix, 0) == 0) {
        request.path = endpoint.base_path + request.path.substr(prefix.size());
        if (request.path.empty() || request.path[0] != '/') request.path.insert(0, "/");
        request.host = bucket + "." + endpoint.host;
      }
    }
  }
  return request;
}

std::string Client::signing_name() const { return model_.signing_name.empty() ? model_.endpoint_prefix : model_.signing_name; }

void Client::sign(HttpRequest& request, const ResolvedEndpoint& endpoint) {
  if (!state_->options.credentials) throw NoCredentialsError("Unable to locate credentials");
  Credentials credentials = state_->options.credentials->get();
  SigningParams params;
  params.service = signing_name();
  params.region = endpoint.signing_region;
  params.time = state_->options.clock();
  params.s3_rules = model_.client == "s3";
  sign_request(request, credentials, params);
}

std::chrono::milliseconds Client::backoff(int attempt) const {
  // Full jitter over an exponential base of 1 s, capped at 20 s.
  double base_ms = 1000.0 * static_cast<double>(1LL << std::min(attempt - 1, 20));
  double delay = std::min(state_->options.jitter() * base_ms, 20'000.0);
  return std::chrono::milliseconds(static_cast<long long>(delay));
}

json Client::call(const std::string& operation, const json& request_in) {
  const Operation& op = model_.operation(operation);
  json params = request_in.is_null() ? json::object() : request_in;
  if (state_->options.guard) state_->options.guard(model_.client, op.name, params);
  validate_params(op, params);
  SharedReads* reads = state_->reads.get();
  if (!reads || !reads->shares(model_.client, op.name)) return send(op, std::move(params));
  // One read of the scan: S3 answers the same from every region, the other services per region.
  const std::string region = model_.client == "s3" ? std::string() : region_;
  std::string request_text;
  try {
    request_text = params.dump();
  } catch (const json::exception&) {
    return send(op, std::move(params));  // text that is not UTF-8 has no key; sent as it is
  }
  const std::string key =
      model_.client + '\n' + region + '\n' + op.name + '\n' + std::to_string(max_attempts_) + '\n' + request_text;
  return reads->read(key, [&] { return send(op, params); });
}

json Client::send(const Operation& op, json params) {
  const std::string& operation = op.name;
  const bool decode_keys = s3_url_encoded_listing(model_.client, op.name) && !params.contains("EncodingType");
  if (decode_keys) params["EncodingType"] = "url";

  ResolvedEndpoint endpoint = endpoint_for(params);
  const int max_attempts = max_attempts_;
  bool redirected = false;
  for (int attempt = 1;; ++attempt) {
    HttpRequest request = build_request(op, params, endpoint);
    sign(request, endpoint);
    logger()->debug("{} {} in {} (attempt {})", model_.client, operation, endpoint.signing_region, attempt);
    HttpResponse response;
    try {
      // A slot is held while the request is on the wire, not while pausing between attempts.
      const RequestSlots::Held slot = state_->slots ? state_->slots->acquire() : RequestSlots::Held();
      response = transport_.send(request);
    } catch (const ClientSideError& e) {
      if (attempt >= max_attempts) throw;
      logger()->debug("{} {}: {}; retrying", model_.client, operation, e.what());
      state_->options.sleeper(backoff(attempt));
      continue;
    }
    if (response.status >= 200 && response.status < 300) {
      json out = parse_response(model_, op, response);
      if (decode_keys) {
        decode_s3_listing(op.name, out);
        out.erase("EncodingType");
      }
      out["ResponseMetadata"] = {{"RequestId", header_request_id(response)},
                                 {"HTTPStatusCode", response.status},
                                 {"RetryAttempts", attempt - 1}};
      return out;
    }
    ErrorInfo error = parse_error(model_, response);
    // S3: a bucket in another region answers with its region; follow it once.
    if (model_.client == "s3" && !redirected && params.contains("Bucket") && !error.bucket_region.empty() &&
        error.bucket_region != endpoint.signing_region &&
        (response.status == 301 || response.status == 307 || response.status == 400)) {
      redirected = true;
      {
        std::lock_guard lock(bucket_mutex_);
        bucket_regions_[params["Bucket"].get<std::string>()] = error.bucket_region;
      }
      logger()->debug("bucket {} lives in {}; resending there", params["Bucket"].get<std::string>(), error.bucket_region);
      endpoint = endpoint_for(params);
      --attempt;
      continue;
    }
    if (is_retryable_reply(error.code, response.status) && attempt < max_attempts) {
      logger()->debug("{} {} failed with {} ({}); retrying", model_.client, operation, error.code, response.status);
      state_->options.sleeper(backoff(attempt));
      continue;
    }
    throw ServiceError(error.code, error.message, response.status, error.request_id, operation);
  }
}

void Client::paginate(const std::string& operation, const json& request,
                      const std::function<void(const json& page)>& on_page, const PaginateOptions& options) {
  const Operation& op = model_.operation(operation);
  if (!op.paginator) throw OperationNotFoundError("Operation cannot be paginated: " + operation);
  const Paginator& pg = *op.paginator;
  json params = request.is_null() ? json::object() : request;
  if (options.page_size && !pg.limit_key.empty()) params[pg.limit_key] = *options.page_size;
  std::vector<json> sent(pg.input_tokens.size(), json());
  for (size_t i = 0; i < pg.input_tokens.size(); ++i) {
    if (auto it = params.find(pg.input_tokens[i]); it != params.end()) sent[i] = *it;
  }
  for (;;) {
    json page = call(operation, params);
    on_page(page);
    if (!pg.more_results.empty()) {
      const json* more = lookup_path(page, pg.more_results);
      if (!more || !more->is_boolean() || !more->get<bool>()) return;
    }
    std::vector<json> next(pg.output_tokens.size(), json());
    bool any = false;
    for (size_t i = 0; i < pg.output_tokens.size(); ++i) {
      const json* t = lookup_path(page, pg.output_tokens[i]);
      if (t && !(t->is_string() && t->get<std::string>().empty())) {
        next[i] = *t;
        any = true;
      }
    }
    if (!any) return;
    if (next == sent) {
      std::string shown = next.size() == 1 ? next[0].dump() : json(next).dump();
      throw PaginationError("The same next token was received twice: " + shown);
    }
    for (size_t i = 0; i < pg.input_tokens.size() && i < next.size(); ++i) {
      if (next[i].is_null()) params.erase(pg.input_tokens[i]);
      else params[pg.input_tokens[i]] = next[i];
    }
    sent = next;
  }
}

std::vector<json> Client::paginate_all(const std::string& operation, const json& request, const PaginateOptions& options) {
  std::vector<json> pages;
  paginate(operation, request, [&](const json& page) { pages.push_back(page); }, options);
  return pages;
}

std::string Client::presigned_url(const std::string& operation, const json& params, std::chrono::seconds expires) {
  const Operation& op = model_.operation(operation);
  if (state_->options.guard) state_->options.guard(model_.client, op.name, params);
  validate_params(op, params);
  ResolvedEndpoint endpoint = endpoint_for(params);
  HttpRequest request = build_request(op, params, endpoint);
  if (!state_->options.credentials) throw NoCredentialsError("Unable to locate credentials");
  SigningParams sp;
  sp.service = signing_name();
  sp.region = endpoint.signing_region;
  sp.time = state_->options.clock();
  sp.s3_rules = model_.client == "s3";
  sp.unsigned_payload = model_.client == "s3";
  return presign_url(request, state_->options.credentials->get(), sp, expires);
}

}  // namespace tarnveldo::aws
