// Organization scan throughput: 50 member accounts against a loopback fake AWS endpoint that
// answers every call after a fixed delay. Each account costs one AssumeRole and two calls of
// the rule, so the scan should take about (calls per account x delay x accounts / max_workers)
// plus the three set-up calls (two GetCallerIdentity, one ListAccounts) made one after another.
//
//   make bench   (or build/bench/bench_org_sweep)

#include <benchmark/benchmark.h>

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <streambuf>
#include <thread>

#include "tarnveldo/core/console.hpp"
#include "tarnveldo/core/rulebase.hpp"
#include "tarnveldo/providers/aws/org_sweep.hpp"

namespace {

using namespace std::chrono_literals;
namespace paws = tarnveldo::providers::aws;

constexpr int kAccounts = 50;
constexpr int kCallsPerAccount = 3;  // AssumeRole + the rule's two calls
constexpr int kSetupCalls = 3;       // GetCallerIdentity twice, ListAccounts once
constexpr auto kDelay = 20ms;

std::string form_value(const std::string& body, const std::string& key) {
  const std::string needle = key + "=";
  std::size_t at = 0;
  while ((at = body.find(needle, at)) != std::string::npos) {
    if (at == 0 || body[at - 1] == '&') {
      std::size_t end = body.find('&', at);
      return body.substr(at + needle.size(), end == std::string::npos ? std::string::npos : end - at - needle.size());
    }
    at += needle.size();
  }
  return {};
}

// A loopback AWS endpoint: STS, Organizations and EC2 answers after kDelay each.
class SlowFakeAws {
 public:
  SlowFakeAws() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(128); };
    server_.set_tcp_nodelay(true);
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(kDelay);
      ++calls_;
      const std::string target = req.get_header_value("X-Amz-Target");
      if (target.find("ListAccounts") != std::string::npos) {
        std::string accounts;
        for (int i = 0; i < kAccounts; ++i) {
          accounts += std::string(accounts.empty() ? "" : ",") + R"({"Id":")" + account_id(i) +
                      R"(","Name":"acct-)" + std::to_string(i) + R"(","Status":"ACTIVE","State":"ACTIVE"})";
        }
        res.set_content(R"({"Accounts":[)" + accounts + "]}", "application/x-amz-json-1.1");
        return;
      }
      const std::string action = form_value(req.body, "Action");
      if (action == "GetCallerIdentity") {
        res.set_content("<GetCallerIdentityResponse><GetCallerIdentityResult><Account>999999999999</Account>"
                        "<Arn>arn:aws:iam::999999999999:user/bench</Arn><UserId>U</UserId></GetCallerIdentityResult>"
                        "</GetCallerIdentityResponse>",
                        "text/xml");
      } else if (action == "AssumeRole") {
        res.set_content("<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIABENCH</AccessKeyId>"
                        "<SecretAccessKey>s</SecretAccessKey><SessionToken>t</SessionToken>"
                        "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
                        "</AssumeRoleResponse>",
                        "text/xml");
      } else if (action == "DescribeVolumes") {
        res.set_content("<DescribeVolumesResponse><volumeSet/></DescribeVolumesResponse>", "text/xml");
      } else if (action == "DescribeAddresses") {
        res.set_content("<DescribeAddressesResponse><addressesSet/></DescribeAddressesResponse>", "text/xml");
      } else {
        res.status = 400;
        res.set_content("<Response><Errors><Error><Code>Unexpected</Code><Message>" + action +
                            "</Message></Error></Errors></Response>",
                        "text/xml");
      }
    });
    // A listen backlog of 128 instead of the library's compiled-in 5, which overflows when many
    // workers connect at once: the listening socket is found through the socket options hook
    // and listen() is called again on it.
    auto listen_socket = std::make_shared<socket_t>(INVALID_SOCKET);
    server_.set_socket_options([listen_socket](socket_t sock) {
      httplib::default_socket_options(sock);
      *listen_socket = sock;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (*listen_socket != INVALID_SOCKET) ::listen(*listen_socket, 128);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~SlowFakeAws() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  long calls() const { return calls_; }
  static std::string account_id(int i) { return std::to_string(100000000000LL + i); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<long> calls_{0};
};

// Two EC2 listings per account and region.
class TwoCallRule : public tarnveldo::core::BaseRule {
 public:
  const tarnveldo::core::RuleMetadata& metadata() const override {
    static const tarnveldo::core::RuleMetadata m{"AWS-BEN-001", "bench", tarnveldo::core::Category::IDLE,
                                                 tarnveldo::core::Cloud::AWS, {}, {}, false};
    return m;
  }
  std::vector<tarnveldo::core::Finding> scan(tarnveldo::aws::Session& session, const std::string& region,
                                             const std::string&, const tarnveldo::core::ScanOptions&) const override {
    auto ec2 = session.client("ec2", region);
    ec2->call("DescribeVolumes");
    ec2->call("DescribeAddresses");
    return {};
  }
  tarnveldo::core::Remediation generate_remediation(const tarnveldo::core::Finding&) const override { return {}; }
  tarnveldo::core::BlastRadiusLevel assess_blast_radius(tarnveldo::aws::Session&, const nlohmann::json&,
                                                        const std::string&) const override {
    return tarnveldo::core::BlastRadiusLevel::LOW;
  }
};

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

void BM_OrgSweep50Accounts(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  SlowFakeAws fake;
  tarnveldo::aws::SessionOptions options;
  options.credentials = std::make_shared<tarnveldo::aws::StaticCredentialsProvider>("AKIDBENCH", "secret");
  options.region = "us-east-1";
  options.endpoints.endpoint_url = fake.url();
  paws::SafeAwsSession session{tarnveldo::aws::Session(options)};

  NullBuffer null_buffer;
  std::ostream null_stream(&null_buffer);
  tarnveldo::core::Console console(null_stream, false);
  paws::OrgSweepOptions sweep_options;
  sweep_options.max_workers = workers;
  sweep_options.console = &console;
  paws::OrgSweep sweep(session, "TarnveldoReadOnly", {std::make_shared<const TwoCallRule>()}, sweep_options);

  std::size_t scanned = 0;
  double wall_ms = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = sweep.scan(std::vector<std::string>{"us-east-1"});
    wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    scanned = result.account_results.size();
  }
  const double delay_ms = std::chrono::duration<double, std::milli>(kDelay).count();
  const double ideal_ms = kCallsPerAccount * delay_ms * kAccounts / workers;
  state.counters["accounts"] = static_cast<double>(scanned);
  state.counters["ideal_ms"] = ideal_ms;
  state.counters["setup_ms"] = kSetupCalls * delay_ms;
  // Wall time over the ideal; the target is at most 1.5.
  state.counters["ratio"] = wall_ms / static_cast<double>(state.iterations()) / ideal_ms;
  state.counters["calls_per_scan"] = static_cast<double>(fake.calls()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OrgSweep50Accounts)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
