// Converting a large saved scan with `tarnveldo report --format json`, side by side with
// python3's json.load of the same file in the same run: the CPU time (user + system) and the
// peak memory (maximum resident set) of each, as the kernel counts them for a child process.
// The goal: the conversion needs at most 2 x the CPU time of json.load and at most 2 x the
// file's size in memory, and gives the file back byte for byte (its checksum still holds).
//
// The scan (100,000 findings, about 300 MB, unless TARNVELDO_BENCH_FINDINGS says otherwise; CI
// runs a short round) is written first by the tool's own JSON output, as `scan --format json`
// saves it, into a temporary folder that is removed afterwards.
//
//   make bench   (or build/bench/bench_report_conversion)

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/output/formatters.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnveldo;
using core::OrderedJson;

int finding_count() {
  const char* value = std::getenv("TARNVELDO_BENCH_FINDINGS");
  if (value == nullptr || *value == '\0') return 100'000;
  return std::max(1, std::atoi(value));
}

// A finding as an idle-instance rule reports it: daily metrics, attached volumes, tags and a
// remediation; one in seven without a price, a few non-ASCII texts.
core::Finding make_finding(int i) {
  core::FindingFields f;
  f.tenant_id = "bench";
  f.account_id = std::to_string(100000000000LL + i % 25);
  f.account_name = i % 5 ? "team-" + std::to_string(i % 25) : "\u00e9quipe-" + std::to_string(i % 25);
  f.region = i % 2 ? "us-east-1" : "eu-west-1";
  char id[32];
  std::snprintf(id, sizeof id, "i-%017x", static_cast<unsigned>(i) * 2654435761u);
  f.resource_id = std::string("arn:aws:ec2:") + f.region + ":" + f.account_id + ":instance/" + id;
  f.resource_type = "ec2:instance";
  f.rule_id = "AWS-EC2-00" + std::to_string(1 + i % 5);
  f.category = core::Category::IDLE;
  f.confidence = i % 3 ? core::Confidence::HIGH : core::Confidence::MEDIUM;
  f.blast_radius = core::BlastRadiusLevel::LOW;
  if (i % 7) f.estimated_monthly_waste_usd = 3.25 * (i % 400) + 0.5;
  OrderedJson cpu = OrderedJson::array();
  OrderedJson network = OrderedJson::array();
  for (int d = 0; d < 14; ++d) {
    cpu.push_back(0.37 + ((i * 7 + d) % 13) / 10.0);
    network.push_back(1000 + (i * 31 + d * 17) % 90000);
  }
  OrderedJson volumes = OrderedJson::array();
  for (int k = 0; k < 2; ++k) {
    std::snprintf(id, sizeof id, "vol-%017x", static_cast<unsigned>(i * 2 + k));
    volumes.push_back(OrderedJson{{"volume_id", id}, {"size_gib", 100 + k}, {"type", "gp3"}, {"delete_on_termination", k == 0}});
  }
  f.evidence = OrderedJson{{"instance_type", "m5.2xlarge"},
                           {"state", "running"},
                           {"launch_time", "2024-11-02T08:15:00+00:00"},
                           {"cpu_utilization_daily", cpu},
                           {"network_in_bytes_daily", network},
                           {"metrics", {{"period_seconds", 86400}, {"statistic", "Average"}, {"window_days", 14}}},
                           {"attached_volumes", volumes},
                           {"note", "CPU below 5 % for 14 days \u2192 stop candidate"}};
  f.tags = OrderedJson{{"Name", f.resource_id},
                       {"team", "platform"},
                       {"env", i % 3 ? "prod" : "dev"},
                       {"cost-center", "cc-" + std::to_string(i % 40)},
                       {"owner", "user" + std::to_string(i % 90) + "@example.com"}};
  f.priority_label = "P" + std::to_string(1 + i % 4);
  f.priority_score = 1.0 - (i % 100) / 100.0;
  f.remediation = core::Remediation{.requires_approval = true,
                                    .cli_script = "#!/bin/bash\nset -euo pipefail\naws ec2 stop-instances --instance-ids " +
                                                  std::string(id),
                                    .estimated_effort_minutes = 15,
                                    .rollback_steps = {"Start the instance again.", "Restore its tags."},
                                    .risk_summary = "Low risk: the instance is stopped, not deleted."};
  f.scanned_at = "2026-03-14T09:30:00.123456+00:00";
  return core::Finding::create(std::move(f));
}

void write_scan(const fs::path& file, int findings) {
  core::EnvelopeParts parts;
  parts.tenant_id = "bench";
  parts.regions = {"us-east-1", "eu-west-1"};
  parts.scan_profile = "full";
  parts.findings.reserve(static_cast<size_t>(findings));
  for (int i = 0; i < findings; ++i) parts.findings.push_back(make_finding(i));
  const std::string text = output::JsonFormatter().format(core::build_envelope(std::move(parts)));
  std::ofstream(file, std::ios::binary) << text;
}

struct ChildUse {
  int status = -1;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  double peak_mb = 0;
};

// Runs `argv` with its standard error in `err_file`, and reports what the kernel counted for it.
ChildUse run_child(const std::vector<std::string>& argv, const fs::path& err_file) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ChildUse use;
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return use;
  use.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  use.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  use.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  use.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  return use;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_ReportJsonConversion(benchmark::State& state) {
  const int findings = finding_count();
  char pattern[] = "/tmp/tarnveldo-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  const fs::path dir = pattern;
  const fs::path scan = dir / "scan.json";
  const fs::path out = dir / "out.json";
  write_scan(scan, findings);
  const double file_mb = static_cast<double>(fs::file_size(scan)) / (1024.0 * 1024.0);
  ChildUse tool;
  ChildUse python;
  for (auto _ : state) {
    tool = run_child({TARNVELDO_CLI_PATH, "report", scan.string(), "--format", "json", "-o", out.string()}, dir / "tool.err");
    python = run_child({"python3", "-c", "import json, sys; json.load(open(sys.argv[1]))", scan.string()}, dir / "python.err");
    state.SetIterationTime(tool.wall_seconds);
  }
  std::string problem;
  if (tool.status != 0) {
    problem = "tarnveldo report failed: " + read_all(dir / "tool.err").substr(0, 300);
  } else if (read_all(dir / "tool.err").find("integrity checksum") != std::string::npos) {
    problem = "the checksum of the written scan no longer matches";
  } else if (read_all(out) != read_all(scan)) {
    problem = "the converted scan differs from the file";
  } else if (python.status != 0) {
    problem = "python3 json.load failed: " + read_all(dir / "python.err").substr(0, 300);
  }
  fs::remove_all(dir);
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  state.counters["findings"] = findings;
  state.counters["file_mb"] = file_mb;
  state.counters["cpu_s"] = tool.cpu_seconds;
  state.counters["python_cpu_s"] = python.cpu_seconds;
  state.counters["cpu_x_python"] = tool.cpu_seconds / python.cpu_seconds;  // goal: <= 2
  state.counters["peak_mb"] = tool.peak_mb;
  state.counters["python_peak_mb"] = python.peak_mb;
  state.counters["peak_x_file"] = tool.peak_mb / file_mb;  // goal: <= 2
}
BENCHMARK(BM_ReportJsonConversion)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
