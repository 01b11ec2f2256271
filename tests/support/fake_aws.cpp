#include "support/fake_aws.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>

#include <httplib.h>

#include "support/moto.hpp"
#include "support/http_text.hpp"

namespace tarnveldo::testing {

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::map<std::string, std::string> parse_form(const std::string& body) {
  std::map<std::string, std::string> out;
  std::stringstream ss(body);
  for (std::string part; std::getline(ss, part, '&');) {
    auto eq = part.find('=');
    if (eq == std::string::npos) out[percent_decode(part)] = "";
    else out[percent_decode(part.substr(0, eq))] = percent_decode(part.substr(eq + 1));
  }
  return out;
}

// Sends `req` on to `base_url` as it came (method, target, headers, body) and puts the answer
// into `res`; a connection failure answers 599.
void forward(const std::string& base_url, const httplib::Request& req, httplib::Response& res) {
  httplib::Client client(base_url);
  httplib::Request sent;
  sent.method = req.method;
  sent.path = req.target;
  sent.body = req.body;
  for (const auto& [name, value] : req.headers) {
    const std::string key = lower(name);
    if (key == "host" || key == "content-length" || key == "connection" || key.rfind("remote_", 0) == 0 ||
        key.rfind("local_", 0) == 0) {
      continue;
    }
    sent.headers.emplace(name, value);
  }
  auto answer = client.send(sent);
  if (!answer) {
    res.status = 599;
    res.set_content("could not pass the request on to " + base_url, "text/plain");
    return;
  }
  res.status = answer->status;
  for (const auto& [name, value] : answer->headers) {
    const std::string key = lower(name);
    if (key == "content-length" || key == "transfer-encoding" || key == "connection" || key == "keep-alive") continue;
    res.set_header(name, value);
  }
  res.body = answer->body;
}

const std::regex& auth_pattern() {
  static const std::regex re(
      "^AWS4-HMAC-SHA256 Credential=([^/ ]+)/([0-9]{8})/([a-z0-9-]+)/([a-z0-9-]+)/aws4_request, "
      "SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$");
  return re;
}
}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string RecordedRequest::form_value(const std::string& key) const {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

std::string RecordedRequest::query_value(const std::string& key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return {};
}

std::string RecordedRequest::signed_service() const {
  std::smatch m;
  std::string auth = header("authorization");
  return std::regex_match(auth, m, auth_pattern()) ? m[4].str() : std::string();
}

std::string RecordedRequest::signed_region() const {
  std::smatch m;
  std::string auth = header("authorization");
  return std::regex_match(auth, m, auth_pattern()) ? m[3].str() : std::string();
}

std::string sigv4_header_problem(const RecordedRequest& request) {
  std::string auth = request.header("authorization");
  if (auth.empty()) return "no Authorization header";
  std::smatch m;
  if (!std::regex_match(auth, m, auth_pattern())) return "malformed Authorization header";
  std::string date = request.header("x-amz-date");
  if (date.size() != 16 || date.substr(0, 8) != m[2].str() || date[8] != 'T' || date.back() != 'Z') {
    return "X-Amz-Date does not match the credential scope";
  }
  std::string signed_headers = ";" + m[5].str() + ";";
  for (const char* h : {";host;", ";x-amz-date;"}) {
    if (signed_headers.find(h) == std::string::npos) return std::string("header not signed: ") + h;
  }
  return {};
}

FakeAws::FakeAws() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.client_port = req.remote_port;
    r.method = req.method;
    r.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) r.headers[lower(k)] = v;
    r.body = req.body;
    if (lower(r.header("content-type")).rfind("application/x-www-form-urlencoded", 0) == 0) r.form = parse_form(req.body);
    std::string target = r.header("x-amz-target");
    if (!target.empty()) r.operation = target.substr(target.rfind('.') + 1);
    else if (r.form.count("Action")) r.operation = r.form["Action"];
    else r.operation = r.method + " " + r.path;

    std::lock_guard lock(mutex_);
    if (std::string p = sigv4_header_problem(r); !p.empty()) problems_.push_back(r.operation + ": " + p);
    if (!expected_service_.empty() && r.signed_service() != expected_service_) {
      problems_.push_back(r.operation + ": signed for service " + r.signed_service());
    }
    if (!expected_region_.empty() && r.signed_region() != expected_region_) {
      problems_.push_back(r.operation + ": signed for region " + r.signed_region());
    }
    requests_.push_back(r);
    auto& queue = replies_[r.operation];
    FakeReply reply;
    auto matching = std::find_if(matching_replies_.begin(), matching_replies_.end(), [&](const MatchingReply& m) {
      return m.operation == r.operation && r.body.find(m.needle) != std::string::npos;
    });
    if (matching != matching_replies_.end()) {
      reply = std::move(matching->reply);
      matching_replies_.erase(matching);
    } else if (!queue.empty()) {
      reply = queue.front();
      queue.pop_front();
    } else if (auto standing = standing_replies_.find(r.operation); standing != standing_replies_.end()) {
      reply = standing->second;
    } else if (!pass_to_url_.empty()) {
      const std::string base_url = pass_to_url_;
      mutex_.unlock();
      forward(base_url, req, res);
      mutex_.lock();
      return;
    } else {
      problems_.push_back("no reply queued for " + r.operation);
      res.status = 599;
      res.set_content("no reply queued for " + r.operation, "text/plain");
      return;
    }
    if (reply.never) {
      std::unique_lock held(mutex_, std::adopt_lock);
      stopping_cv_.wait(held, [this] { return stopping_; });
      held.release();
      res.status = 599;
      return;
    }
    const std::string request_id = "req-" + std::to_string(requests_.size());
    if (const auto pause = reply.delay + latency_; pause.count() > 0) {
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      mutex_.unlock();
      std::this_thread::sleep_for(pause);
      mutex_.lock();
      --in_flight_;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!res.has_header("x-amzn-RequestId") && !res.has_header("x-amz-request-id")) res.set_header("x-amzn-RequestId", request_id);
    if (r.method == "HEAD") {
      res.body.clear();
    } else if (reply.reset) {
      // The status line and headers go out, promising a body of which no byte comes: the
      // provider refuses to write, and the server closes the connection.
      res.set_content_provider(
          std::max<std::size_t>(reply.body.size(), 1), "application/octet-stream",
          [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    } else {
      res.body = reply.body;
    }
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  server_->Patch(".*", handler);
  // httplib answers HEAD through the GET handler.
  // Enough threads for every connection a parallel scan keeps open (each holds a thread while
  // it is kept alive), and a listen backlog of 128 instead of the library's 5, which refuses
  // connections opened at once by many threads. The backlog is compiled into the library, so
  // the listening socket is found through the socket options hook and listen() is called again.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Connections stay open for many requests, as AWS's do (the library closes them after 5).
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000);
  auto listen_socket = std::make_shared<socket_t>(INVALID_SOCKET);
  server_->set_socket_options([listen_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    *listen_socket = sock;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (*listen_socket != INVALID_SOCKET) ::listen(*listen_socket, 128);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAws::~FakeAws() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeAws::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAws::on(const std::string& operation, FakeReply reply) {
  std::lock_guard lock(mutex_);
  replies_[operation].push_back(std::move(reply));
}

void FakeAws::on_matching(const std::string& operation, const std::string& needle, FakeReply reply) {
  std::lock_guard lock(mutex_);
  matching_replies_.push_back(MatchingReply{operation, needle, std::move(reply)});
}

void FakeAws::on_json_matching(const std::string& operation, const std::string& needle, const std::string& body,
                               int status) {
  on_matching(operation, needle, FakeReply{status, body, {{"Content-Type", "application/x-amz-json-1.1"}}});
}

void FakeAws::always(const std::string& operation, FakeReply reply) {
  std::lock_guard lock(mutex_);
  standing_replies_[operation] = std::move(reply);
}

void FakeAws::pass_to(const std::string& base_url) {
  std::lock_guard lock(mutex_);
  pass_to_url_ = base_url;
}

void FakeAws::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mutex_);
  latency_ = latency;
}

std::size_t FakeAws::count(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) { return r.operation == operation; }));
}

std::size_t FakeAws::connection_count() const {
  std::lock_guard lock(mutex_);
  std::set<int> ports;
  for (const auto& r : requests_) ports.insert(r.client_port);
  return ports.size();
}

std::size_t FakeAws::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

void FakeAws::on_xml(const std::string& operation, const std::string& body, int status) {
  on(operation, FakeReply{status, body, {{"Content-Type", "text/xml"}}});
}

void FakeAws::on_json(const std::string& operation, const std::string& body, int status) {
  on(operation, FakeReply{status, body, {{"Content-Type", "application/x-amz-json-1.1"}}});
}

std::vector<RecordedRequest> FakeAws::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeAws::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

void FakeAws::expect_signing(const std::string& service, const std::string& region) {
  std::lock_guard lock(mutex_);
  expected_service_ = service;
  expected_region_ = region;
}

aws::Session FakeAws::session(const std::string& region, std::vector<std::chrono::milliseconds>* sleeps) const {
  aws::SessionOptions options;
  options.credentials = std::make_shared<aws::StaticCredentialsProvider>("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  options.region = region;
  options.endpoints.endpoint_url = url();
  options.endpoints.read_environment = false;
  options.retry = aws::RetryConfig{"standard", 3};
  // Parallel runs may pause at once.
  auto sleeps_mutex = std::make_shared<std::mutex>();
  options.sleeper = [sleeps, sleeps_mutex](std::chrono::milliseconds d) {
    std::lock_guard lock(*sleeps_mutex);
    if (sleeps) sleeps->push_back(d);
  };
  options.jitter = [] { return 0.5; };
  return aws::Session(std::move(options));
}

}  // namespace tarnveldo::testing
