// The demo's full scan, every registered rule over one and over three regions, against the
// demo's seeded emulator (moto_server and the demo's companion endpoint, started and stopped by
// scripts/demo_emulator) through a recording proxy on 127.0.0.1: a first scan records every reply,
// the measured scans get the recorded replies after a fixed latency, so that the emulator's own
// speed drops out. Nothing leaves the machine.
//
// The scans run as the demo's does, under `faketime -f +45d` (the program starts itself again
// under it; the emulator keeps the real clock): they send the requests and make the findings of
// the demo's command line. Some requests name times set from the scan's clock, which moves from
// one scan to the next (CloudWatch windows, the training jobs created since a day); the proxy
// knows each such time by its distance from the request's signing time, so that these requests
// are replayed like any other.
//
// Prints per scan: the requests, the exact repeats (same operation, account, region and
// parameters as an earlier request of the scan) per operation, the most and the mean requests in
// flight, the wall time, the sequential bound (requests x latency), the 8-worker bound (that over
// 8 requests in flight at all times; the scan allows up to MAX_REQUESTS_IN_FLIGHT, and keeps about
// 8 on the wire on average) and the longest chain: the longest time one (rule, region) run takes
// when it runs alone, on a session of its own, which bounds the full scan from below.
//
// Goal: 0 exact repeats, and wall time at most 1.15 x max(longest chain, 8-worker bound).
//
//   make bench   (or build/bench/bench_demo_scan; CI: --benchmark_min_time=0.01, one round)

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/model.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace paws = tarnveldo::providers::aws;
using Clock = std::chrono::steady_clock;

constexpr auto kLatency = 30ms;
// The requests in flight the goal's bound is stated for.
constexpr std::size_t kWorkers = 8;
const std::vector<std::string> kOneRegion = {"us-east-1"};
const std::vector<std::string> kThreeRegions = {"us-east-1", "eu-west-1", "us-west-2"};

const fs::path kRoot = TARNVELDO_SOURCE_DIR;

// ---------------------------------------------------------------------------------------
// The emulator: scripts/demo_emulator, stopped with SIGTERM when the benchmark ends.

class Emulator {
 public:
  Emulator() {
    dir_ = fs::temp_directory_path() / ("tarnveldo-bench-demo-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string script = (kRoot / "scripts/demo_emulator").string();
    const std::string ready = (dir_ / "endpoint").string();
    char* argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>(ready.c_str()), nullptr};
    // The emulator seeds and answers at the real clock, as in the demo: faketime stays with the scan.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      if (var.rfind("LD_PRELOAD=", 0) == 0 || var.rfind("FAKETIME", 0) == 0) continue;
      env.push_back(*e);
    }
    env.push_back(nullptr);
    if (posix_spawn(&pid_, script.c_str(), nullptr, nullptr, argv, env.data()) != 0) {
      error_ = "could not start " + script;
      return;
    }
    for (int i = 0; i < 1200 && !fs::exists(ready); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "scripts/demo_emulator stopped before the account was seeded";
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::ifstream in(ready);
    std::getline(in, endpoint_);
    if (endpoint_.empty()) error_ = "scripts/demo_emulator gave no endpoint";
  }
  ~Emulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string endpoint_;
  std::string error_;
};

// ---------------------------------------------------------------------------------------
// The proxy: records each distinct request's reply once, then answers it after kLatency.

// The value of `name` in a SigV4 Authorization header's credential scope
// ("Credential=AKID/20261217/us-east-1/ec2/aws4_request"): 0 access key, 2 region, 3 service.
std::string scope_part(const std::string& authorization, int index) {
  auto at = authorization.find("Credential=");
  if (at == std::string::npos) return "";
  std::string scope = authorization.substr(at + 11, authorization.find_first_of(", ", at) - at - 11);
  std::vector<std::string> parts;
  std::stringstream in(scope);
  for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
  return index < static_cast<int>(parts.size()) ? parts[static_cast<std::size_t>(index)] : "";
}

// A REST operation's name from the service's model: the operation whose method, path template
// and literal query keys match, the one with most literal parts winning.
std::string rest_operation(const std::string& service, const httplib::Request& req) {
  const tarnveldo::aws::ServiceModel* model = nullptr;
  try {
    model = &tarnveldo::aws::service_model(service);
  } catch (const std::exception&) {
    return req.method + " " + req.path;
  }
  auto split = [](const std::string& path) {
    std::vector<std::string> out;
    std::stringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  const auto segments = split(req.path);
  std::string best = req.method + " " + req.path;
  int best_score = -1;
  for (const auto& [name, op] : model->operations) {
    if (op.method != req.method) continue;
    const auto q = op.request_uri.find('?');
    const auto templ = split(op.request_uri.substr(0, q));
    int score = 0;
    bool match = true;
    std::size_t i = 0;
    for (; i < templ.size() && match; ++i) {
      const std::string& t = templ[i];
      if (t.size() > 2 && t.front() == '{' && t[t.size() - 2] == '+') {
        match = segments.size() > i;
        i = segments.size();
        break;
      }
      if (i >= segments.size()) {
        match = false;
      } else if (t.front() == '{') {
        // a label matches any one segment
      } else if (t == segments[i]) {
        ++score;
      } else {
        match = false;
      }
    }
    if (!match || (i < segments.size())) continue;
    if (q != std::string::npos) {
      std::stringstream in(op.request_uri.substr(q + 1));
      for (std::string item; std::getline(in, item, '&');) {
        const std::string key = item.substr(0, item.find('='));
        if (!req.has_param(key)) match = false;
        else ++score;
      }
    }
    if (match && score > best_score) {
      best_score = score;
      best = name;
    }
  }
  return best;
}

struct RequestKey {
  std::string operation;  // "ec2:DescribeInstances"
  std::string exact;      // account, region, service, operation and parameters
};

// A JSON request body with each top-level time in it (a CloudWatch window's "StartTime" and
// "EndTime", a listing's "CreationTimeAfter": all set from the scan's clock) given as its distance
// from the request's signing time ("X-Amz-Date", "20270201T041015Z") in whole hours, so that the
// same request of a later scan has the same key. Other bodies as they are.
std::string clock_free_body(const std::string& body, const std::string& amz_date) {
  if (body.empty() || body.front() != '{') return body;
  nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!request.is_object() ||
      std::sscanf(amz_date.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &year, &month, &day, &hour, &minute, &second) != 6) {
    return body;
  }
  const auto signed_at = std::chrono::sys_days{std::chrono::year{year} / month / day} + std::chrono::hours{hour} +
                         std::chrono::minutes{minute} + std::chrono::seconds{second};
  const double signed_seconds = std::chrono::duration<double>(signed_at.time_since_epoch()).count();
  bool changed = false;
  for (auto& [name, value] : request.items()) {
    // Times go as epoch seconds (a number within ten years of the signing time) or as ISO-8601.
    std::optional<double> seconds;
    if (value.is_number() && std::abs(value.get<double>() - signed_seconds) < 10 * 366 * 86400.0) {
      seconds = value.get<double>();
    } else if (value.is_string()) {
      const auto parsed = tarnveldo::core::datetime::parse_iso8601(value.get<std::string>());
      if (parsed && parsed->has_time) seconds = std::chrono::duration<double>(parsed->utc().time_since_epoch()).count();
    }
    if (!seconds) continue;
    value = "signing time " + std::to_string(std::llround((*seconds - signed_seconds) / 3600.0)) + " h";
    changed = true;
  }
  return changed ? request.dump() : body;
}

RequestKey key_of(const httplib::Request& req) {
  const std::string authorization = req.get_header_value("Authorization");
  const std::string service = scope_part(authorization, 3);
  std::string operation;
  if (std::string target = req.get_header_value("X-Amz-Target"); !target.empty()) {
    operation = target.substr(target.rfind('.') + 1);
  } else if (req.has_param("Action")) {
    operation = req.get_param_value("Action");
  } else if (auto at = req.body.find("Action="); at != std::string::npos) {
    operation = req.body.substr(at + 7, req.body.find('&', at) - at - 7);
  } else {
    operation = rest_operation(service == "monitoring" ? "cloudwatch" : service, req);
  }
  // The parameters: the query without the signing ones, and the body.
  std::string query;
  for (const auto& [k, v] : std::multimap<std::string, std::string>(req.params.begin(), req.params.end())) {
    if (k.rfind("X-Amz-", 0) == 0) continue;
    query += k + "=" + v + "&";
  }
  RequestKey key;
  key.operation = service + ":" + operation;
  const std::string body = clock_free_body(req.body, req.get_header_value("X-Amz-Date"));
  key.exact = scope_part(authorization, 0) + "\n" + scope_part(authorization, 2) + "\n" + key.operation + "\n" +
              req.method + " " + req.path + "?" + query + "\n" + body;
  return key;
}

struct Recorded {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What one measured scan sent.
struct ScanTraffic {
  std::size_t requests = 0;
  std::size_t unrecorded = 0;  // not seen while recording: sent on to the emulator
  std::map<std::string, std::size_t> unrecorded_operations;
  std::map<std::string, std::size_t> repeats;  // by operation
  std::size_t max_in_flight = 0;
  Clock::duration busy{};  // the sum of every request's time in the proxy
};

class Proxy {
 public:
  explicit Proxy(const std::string& upstream) : upstream_(upstream) {
    // A thread per open connection: the scan keeps a few keep-alive connections per (service,
    // region) client, well over a hundred over three regions, and a connection waiting for a free
    // thread would stall the scan for the proxy's sake.
    server_.new_task_queue = [] { return new httplib::ThreadPool(512); };
    // Each reply goes out at once: without it a reply waits on the client's delayed
    // acknowledgement of the request, and the benchmark measures that wait.
    server_.set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Proxy() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Recording: every request goes to the emulator and its reply is kept, at no added latency.
  void record() {
    std::lock_guard lock(mutex_);
    replaying_ = false;
  }
  // Replaying: recorded replies after kLatency; the traffic counted from here on.
  void replay() {
    std::lock_guard lock(mutex_);
    replaying_ = true;
    traffic_ = ScanTraffic{};
    seen_.clear();
  }
  ScanTraffic traffic() const {
    std::lock_guard lock(mutex_);
    return traffic_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    const auto started = Clock::now();
    const RequestKey key = key_of(req);
    std::optional<Recorded> reply;
    bool replaying = false;
    {
      std::lock_guard lock(mutex_);
      replaying = replaying_;
      if (replaying_) {
        ++traffic_.requests;
        if (!seen_.insert(key.exact).second) ++traffic_.repeats[key.operation];
        traffic_.max_in_flight = std::max(traffic_.max_in_flight, ++in_flight_);
        if (auto it = recorded_.find(key.exact); it != recorded_.end()) reply = it->second;
        else {
          ++traffic_.unrecorded;
          ++traffic_.unrecorded_operations[key.operation];
        }
      }
    }
    if (!reply) reply = forward(req);
    if (replaying) std::this_thread::sleep_for(kLatency);
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (req.method != "HEAD") res.body = reply->body;
    std::lock_guard lock(mutex_);
    recorded_.try_emplace(key.exact, *reply);
    if (replaying) {
      --in_flight_;
      traffic_.busy += Clock::now() - started;
    }
  }

  Recorded forward(const httplib::Request& req) const {
    httplib::Client upstream(upstream_);
    upstream.set_read_timeout(120, 0);
    httplib::Headers headers;
    for (const auto& [k, v] : req.headers) {
      if (k == "Host" || k == "Content-Length" || k == "REMOTE_ADDR" || k == "REMOTE_PORT" ||
          k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "Connection")
        continue;
      headers.emplace(k, v);
    }
    std::string target = req.target;
    const std::string type = req.get_header_value("Content-Type");
    httplib::Result result = [&] {
      if (req.method == "GET") return upstream.Get(target, headers);
      if (req.method == "HEAD") return upstream.Head(target, headers);
      if (req.method == "DELETE") return upstream.Delete(target, headers, req.body, type);
      if (req.method == "PUT") return upstream.Put(target, headers, req.body, type);
      return upstream.Post(target, headers, req.body, type);
    }();
    Recorded out;
    if (!result) {
      out.status = 502;
      out.body = "proxy: no reply from the emulator";
      return out;
    }
    out.status = result->status;
    out.body = result->body;
    for (const auto& [k, v] : result->headers) {
      if (k == "Content-Length" || k == "Transfer-Encoding" || k == "Connection" || k == "Keep-Alive") continue;
      out.headers.emplace_back(k, v);
    }
    return out;
  }

  std::string upstream_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  bool replaying_ = false;
  std::map<std::string, Recorded> recorded_;
  std::set<std::string> seen_;
  std::size_t in_flight_ = 0;
  ScanTraffic traffic_;
};

// ---------------------------------------------------------------------------------------
// The rules, each run timed: the longest (rule, region) run bounds the scan's wall time.

struct RunTime {
  std::string rule_id;
  std::string region;
  Clock::duration took{};
};

class RunTimes {
 public:
  void add(RunTime run) {
    std::lock_guard lock(mutex_);
    runs_.push_back(std::move(run));
  }
  RunTime longest() const {
    std::lock_guard lock(mutex_);
    RunTime out;
    for (const auto& run : runs_) {
      if (run.took > out.took) out = run;
    }
    return out;
  }
  Clock::duration total() const {
    std::lock_guard lock(mutex_);
    Clock::duration out{};
    for (const auto& run : runs_) out += run.took;
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RunTime> runs_;
};

class TimedRule : public tarnveldo::core::BaseRule {
 public:
  TimedRule(tarnveldo::rules::RulePtr rule, std::shared_ptr<RunTimes> times)
      : rule_(std::move(rule)), times_(std::move(times)) {}
  const tarnveldo::core::RuleMetadata& metadata() const override { return rule_->metadata(); }
  const std::vector<tarnveldo::core::ThresholdDeclaration>& threshold_declarations() const override {
    return rule_->threshold_declarations();
  }
  std::vector<tarnveldo::core::Finding> scan(tarnveldo::aws::Session& session, const std::string& region,
                                             const std::string& tenant_id,
                                             const tarnveldo::core::ScanOptions& options) const override {
    const auto started = Clock::now();
    struct Stamp {
      const TimedRule& self;
      const std::string& region;
      Clock::time_point started;
      ~Stamp() { self.times_->add(RunTime{self.rule_id(), region, Clock::now() - started}); }
    } stamp{*this, region, started};
    return rule_->scan(session, region, tenant_id, options);
  }
  tarnveldo::core::Remediation generate_remediation(const tarnveldo::core::Finding& finding) const override {
    return rule_->generate_remediation(finding);
  }
  tarnveldo::core::BlastRadiusLevel assess_blast_radius(tarnveldo::aws::Session& session, const nlohmann::json& resource,
                                                        const std::string& region) const override {
    return rule_->assess_blast_radius(session, resource, region);
  }

 private:
  tarnveldo::rules::RulePtr rule_;
  std::shared_ptr<RunTimes> times_;
};

// ---------------------------------------------------------------------------------------

struct Setup {
  std::unique_ptr<Emulator> emulator;
  std::unique_ptr<Proxy> proxy;
  std::string error;
};

Setup& setup() {
  static Setup s = [] {
    Setup out;
    out.emulator = std::make_unique<Emulator>();
    if (!out.emulator->error().empty()) {
      out.error = out.emulator->error();
      return out;
    }
    out.proxy = std::make_unique<Proxy>(out.emulator->endpoint());
    // The demo's own dummy credentials, and nothing of the user's AWS configuration.
    ::setenv("AWS_ACCESS_KEY_ID", "demo-access-key", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "demo-secret-key", 1);
    ::setenv("AWS_REGION", "us-east-1", 1);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    ::setenv("AWS_CONFIG_FILE", "/dev/null", 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/dev/null", 1);
    ::unsetenv("AWS_PROFILE");
    ::unsetenv("AWS_SESSION_TOKEN");
    ::setenv("AWS_ENDPOINT_URL", out.proxy->endpoint().c_str(), 1);
    return out;
  }();
  return s;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct ScanOutcome {
  Clock::duration wall{};
  double cpu = 0;  // seconds of the process's CPU time (the proxy's included)
  Clock::duration runs{};  // the rule runs' times added up
  std::size_t findings = 0;
  std::vector<std::string> failed;
  RunTime longest;
};

// One full scan, as the command line runs it: the account id asked once through the session,
// then every rule in every region with the command line's cost estimator, exemption checker and
// scan notices, at the process's clock (45 days ahead, as the demo scans).
ScanOutcome scan(const std::vector<std::string>& regions, tarnveldo::core::datetime::TimePoint scan_time) {
  auto times = std::make_shared<RunTimes>();
  tarnveldo::core::RuleList rules;
  for (const auto& rule : tarnveldo::rules::all_rules()) rules.push_back(std::make_shared<TimedRule>(rule, times));
  const auto started = Clock::now();
  const double cpu_started = cpu_seconds();
  paws::SafeAwsSession session(tarnveldo::aws::Session::from_default_chain());
  tarnveldo::aws::Session guarded = session.session();
  tarnveldo::core::ScanOptions options;
  options.account_id = tarnveldo::rules::caller_account_id(guarded, "");
  options.scan_time = scan_time;
  options.notices = std::make_shared<tarnveldo::core::ScanNotices>();
  paws::AWSScanner scanner(session, rules, std::make_shared<const tarnveldo::pricing::CostEstimator>(),
                           std::make_shared<const tarnveldo::exemptions::ExemptionChecker>());
  paws::ScanResult result = scanner.scan_with_status(regions, {}, options);
  ScanOutcome out;
  out.wall = Clock::now() - started;
  out.cpu = cpu_seconds() - cpu_started;
  out.runs = times->total();
  out.findings = result.findings.size();
  for (const auto& f : result.failed_rules) out.failed.push_back(f.rule_id + " in " + f.region + ": " + f.error);
  out.longest = times->longest();
  return out;
}

// The critical path: each (rule, region) run of the scan timed alone, on a session of its own
// (so it sends every read it needs itself, and waits on no other run); the longest bounds the
// full scan's wall time from below. Longest first.
std::vector<RunTime> chains(const std::vector<std::string>& regions, tarnveldo::core::datetime::TimePoint scan_time) {
  paws::SafeAwsSession account(tarnveldo::aws::Session::from_default_chain());
  tarnveldo::core::ScanOptions options;
  tarnveldo::aws::Session guarded = account.session();
  options.account_id = tarnveldo::rules::caller_account_id(guarded, "");
  options.scan_time = scan_time;
  std::vector<RunTime> out;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    for (const auto& rule : tarnveldo::rules::all_rules()) {
      if (rule->is_global() && r > 0) continue;
      paws::SafeAwsSession session(tarnveldo::aws::Session::from_default_chain());
      options.notices = std::make_shared<tarnveldo::core::ScanNotices>();
      paws::AWSScanner scanner(session, {rule}, std::make_shared<const tarnveldo::pricing::CostEstimator>(),
                               std::make_shared<const tarnveldo::exemptions::ExemptionChecker>(), "default", 1);
      const auto started = Clock::now();
      scanner.scan_with_status(std::vector<std::string>{regions[r]}, {}, options);
      out.push_back(RunTime{rule->rule_id(), regions[r], Clock::now() - started});
    }
  }
  std::sort(out.begin(), out.end(), [](const RunTime& a, const RunTime& b) { return a.took > b.took; });
  return out;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_DemoScan(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto& regions = state.range(0) == 1 ? kOneRegion : kThreeRegions;
  s.proxy->record();
  scan(regions, tarnveldo::core::datetime::now_utc());
  ScanOutcome outcome;
  ScanTraffic traffic;
  for (auto _ : state) {
    s.proxy->replay();
    // As the command line: the scan's time is the moment it starts.
    outcome = scan(regions, tarnveldo::core::datetime::now_utc());
    traffic = s.proxy->traffic();
    state.SetIterationTime(std::chrono::duration<double>(outcome.wall).count());
  }
  const std::vector<RunTime> runs_alone = chains(regions, tarnveldo::core::datetime::now_utc());
  const RunTime chain = runs_alone.empty() ? RunTime{} : runs_alone.front();
  const double latency = ms(kLatency);
  const double sequential = static_cast<double>(traffic.requests) * latency;
  const double parallel = sequential / static_cast<double>(kWorkers);
  const double critical = ms(chain.took);
  const double bound = std::max(critical, parallel);
  std::size_t repeats = 0;
  for (const auto& [op, n] : traffic.repeats) repeats += n;

  std::printf("\n%zu region(s): %zu findings, %zu failed rule runs\n", regions.size(), outcome.findings,
              outcome.failed.size());
  for (const auto& f : outcome.failed) std::printf("    %.160s\n", f.c_str());
  std::printf("  requests               %zu (%zu not recorded, sent on)\n", traffic.requests, traffic.unrecorded);
  for (const auto& [op, n] : traffic.unrecorded_operations) std::printf("    %-44s %zu\n", op.c_str(), n);
  std::printf("  exact repeats          %zu\n", repeats);
  for (const auto& [op, n] : traffic.repeats) std::printf("    %-44s %zu\n", op.c_str(), n);
  std::printf("  in flight              max %zu, mean %.2f\n", traffic.max_in_flight, ms(traffic.busy) / ms(outcome.wall));
  std::printf("  wall time              %.0f ms (CPU %.0f ms; rule runs %.0f ms in all)\n", ms(outcome.wall),
              outcome.cpu * 1000.0, ms(outcome.runs));
  std::printf("  sequential bound       %.0f ms (requests x %.0f ms); wall %.2f x\n", sequential, latency,
              ms(outcome.wall) / sequential);
  std::printf("  %zu-worker bound        %.0f ms (%.0f ms at the scan's limit of %zu in flight)\n", kWorkers, parallel,
              sequential / static_cast<double>(paws::MAX_REQUESTS_IN_FLIGHT), paws::MAX_REQUESTS_IN_FLIGHT);
  std::printf("  longest chain          %.0f ms (%s in %s run alone, about %.0f requests)\n", critical,
              chain.rule_id.c_str(), chain.region.c_str(), critical / latency);
  for (std::size_t i = 1; i < std::min<std::size_t>(runs_alone.size(), 5); ++i)
    std::printf("                         %.0f ms (%s in %s)\n", ms(runs_alone[i].took), runs_alone[i].rule_id.c_str(),
                runs_alone[i].region.c_str());
  std::printf("  longest run in scan    %.0f ms (%s in %s)\n", ms(outcome.longest.took),
              outcome.longest.rule_id.c_str(), outcome.longest.region.c_str());
  std::printf("  wall / max(longest chain, %zu-worker bound) = %.2f (goal <= 1.15)\n\n", kWorkers,
              ms(outcome.wall) / bound);

  state.counters["requests"] = static_cast<double>(traffic.requests);
  state.counters["repeats"] = static_cast<double>(repeats);
  state.counters["max_in_flight"] = static_cast<double>(traffic.max_in_flight);
  state.counters["bound_ratio"] = ms(outcome.wall) / bound;
}

BENCHMARK(BM_DemoScan)->Arg(1)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Runs the benchmark under `faketime -f +45d`, as the demo runs its scan: started without it, the
// program starts itself again under it. The steady clock the benchmark times with stays real.
int main(int argc, char** argv) {
  if (!std::getenv("FAKETIME")) {
    ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    std::error_code error;
    const std::string self = fs::read_symlink("/proc/self/exe", error).string();
    std::vector<char*> args = {const_cast<char*>("faketime"), const_cast<char*>("-f"), const_cast<char*>("+45d"),
                               const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("faketime", args.data());
    std::fprintf(stderr, "bench_demo_scan: cannot run faketime (%s); run scripts/install-deps\n", std::strerror(errno));
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
