#include "support/moto.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <httplib.h>

#include "tarnveldo/core/errors.hpp"

namespace tarnveldo::testing {

namespace fs = std::filesystem;

namespace {

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

std::string home_shim(const std::string& name) {
  const char* home = std::getenv("HOME");
  if (!home) return {};
  fs::path p = fs::path(home) / ".pyenv" / "shims" / name;
  return access(p.c_str(), X_OK) == 0 ? p.string() : std::string();
}

int run_capture(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The Python that has moto and boto3: moto_server's own interpreter first.
std::string find_python(const std::string& moto_path) {
  std::vector<std::string> candidates;
  std::ifstream in(moto_path);
  std::string first;
  if (std::getline(in, first) && first.rfind("#!", 0) == 0) {
    std::string interp = first.substr(2);
    interp.erase(0, interp.find_first_not_of(' '));
    if (!interp.empty()) candidates.push_back(interp);
  }
  if (auto shim = home_shim("python3"); !shim.empty()) candidates.push_back(shim);
  candidates.push_back("python3");
  for (const auto& py : candidates) {
    std::string out;
    if (run_capture(py + " -c 'import moto, boto3' 2>/dev/null", out) == 0) return py;
  }
  return {};
}

}  // namespace

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

namespace {
std::string g_reason;
// Actions moto serves before it starts checking: the three that create the admin keys.
constexpr int kSetupActions = 3;
}

MotoServer* MotoServer::instance() {
  static std::unique_ptr<MotoServer> server = [] {
    std::unique_ptr<MotoServer> s(new MotoServer());
    if (!s->start(g_reason, -1)) s.reset();
    return s;
  }();
  return server.get();
}

MotoServer* MotoServer::instance_with_auth() {
  static std::unique_ptr<MotoServer> server = [] {
    std::unique_ptr<MotoServer> s(new MotoServer());
    if (!s->start(g_reason, kSetupActions) || !s->create_admin_keys(g_reason)) s.reset();
    return s;
  }();
  return server.get();
}

bool MotoServer::create_admin_keys(std::string& reason) {
  try {
    std::string out = seed(R"(
iam = boto3.client('iam', region_name='us-east-1')
iam.create_user(UserName='tester')
iam.put_user_policy(UserName='tester', PolicyName='all', PolicyDocument=json.dumps(
    {'Version': '2012-10-17', 'Statement': [{'Effect': 'Allow', 'Action': '*', 'Resource': '*'}]}))
key = iam.create_access_key(UserName='tester')['AccessKey']
print(key['AccessKeyId'] + ' ' + key['SecretAccessKey'])
)");
    auto space = out.find(' ');
    access_key_id = out.substr(0, space);
    secret_access_key = out.substr(space + 1);
    while (!secret_access_key.empty() && std::isspace(static_cast<unsigned char>(secret_access_key.back()))) {
      secret_access_key.pop_back();
    }
    return !access_key_id.empty() && !secret_access_key.empty();
  } catch (const std::exception& e) {
    reason = e.what();
    return false;
  }
}

const std::string& MotoServer::unavailable_reason() { return g_reason; }

bool MotoServer::start(std::string& reason, int no_auth_actions) {
  moto_path_ = find_on_path("moto_server");
  if (moto_path_.empty()) moto_path_ = home_shim("moto_server");
  if (moto_path_.empty()) {
    reason = "moto_server not found on PATH nor in $HOME/.pyenv/shims";
    return false;
  }
  python_ = find_python(moto_path_);
  const int port = free_port();
  pid_t pid = fork();
  if (pid < 0) {
    reason = "fork failed";
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    // The server goes when the test process goes, even when it is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    setenv("MOTO_EC2_LOAD_DEFAULT_AMIS", "false", 1);
    if (no_auth_actions >= 0) setenv("INITIAL_NO_AUTH_ACTION_COUNT", std::to_string(no_auth_actions).c_str(), 1);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    if (devnull) {
      dup2(fileno(devnull), 1);
      dup2(fileno(devnull), 2);
    }
    std::string port_text = std::to_string(port);
    execl(moto_path_.c_str(), moto_path_.c_str(), "-H", "127.0.0.1", "-p", port_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  url_ = "http://127.0.0.1:" + std::to_string(port);
  httplib::Client probe("127.0.0.1", port);
  probe.set_connection_timeout(1, 0);
  for (int i = 0; i < 300; ++i) {
    if (auto r = probe.Get("/moto-api/data.json")) {
      if (r->status == 200) return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      reason = "moto_server exited at start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  reason = "moto_server did not answer within 30 s";
  return false;
}

MotoServer::~MotoServer() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

void MotoServer::reset() {
  httplib::Client c(url_);
  auto r = c.Post("/moto-api/reset");
  if (!r || r->status != 200) throw RuntimeError("moto reset failed");
}

std::string MotoServer::seed(const std::string& script, const std::string& region) const {
  if (python_.empty()) throw RuntimeError("no Python with boto3 and moto found for seeding");
  fs::path file = fs::temp_directory_path() / ("tarnveldo-seed-" + std::to_string(getpid()) + "-" +
                                               std::to_string(std::hash<std::string>{}(script)) + ".py");
  {
    std::ofstream out(file);
    out << "import boto3, json, os\nregion = " << "'" << region << "'\n" << script << "\n";
  }
  std::string command = "env AWS_ENDPOINT_URL=" + shell_quote(url_) +
                        " AWS_ACCESS_KEY_ID=testing AWS_SECRET_ACCESS_KEY=testing AWS_DEFAULT_REGION=" +
                        shell_quote(region) + " " + python_ + " " + shell_quote(file.string()) + " 2>&1";
  std::string output;
  int rc = run_capture(command, output);
  fs::remove(file);
  if (rc != 0) throw RuntimeError("seeding script failed: " + output);
  return output;
}

aws::Session moto_session(const std::string& region) {
  MotoServer* moto = MotoServer::instance();
  aws::SessionOptions options;
  options.credentials = std::make_shared<aws::StaticCredentialsProvider>("testing", "testing");
  options.region = region;
  if (moto) options.endpoints.endpoint_url = moto->url();
  options.sleeper = [](std::chrono::milliseconds) {};
  return aws::Session(std::move(options));
}

}  // namespace tarnveldo::testing
