// `tarnveldo dashboard FILE` as a user runs it: the real binary in a child process, its own
// TMPDIR, real HTTP requests to 127.0.0.1, Ctrl+C.

#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/cli_run.hpp"
#include "support/files.hpp"
#include "support/moto.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace dashboard_cmd_test {

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarnveldo::testing::run_tarnveldo;
using tarnveldo::testing::TempDir;

const std::string kScan = R"({"tenant_id": "acme", "findings": [{"resource_id": "vol-SECRETSCAN"}]})";

using tarnveldo::testing::read_file;

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("tarnveldo-browser-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// A listening socket on 127.0.0.1:port, held while alive.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

// A run of the dashboard command in the background.
class Served {
 public:
  Served(const std::string& binary, const std::vector<std::string>& args, const fs::path& tmpdir, const fs::path& err,
         const std::vector<std::string>& extra_env = {})
      : err_(err) {
    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"TMPDIR=" + tmpdir.string(), "HOME=" + tmpdir.string()};
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    if (std::none_of(env_text.begin(), env_text.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; })) {
      env_text.push_back("PATH=/usr/bin:/bin");
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Served() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the command says it serves (or has ended); the port from its URL, else 0.
  int wait_ready() {
    for (int i = 0; i < 600; ++i) {
      std::string text = read_file(err_);
      std::smatch m;
      if (text.find("Press Ctrl+C to stop") != std::string::npos &&
          std::regex_search(text, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)\\?\\S*&token=([0-9a-f]+)"))) {
        token_ = m[2];
        return std::stoi(m[1]);
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  // Sends `signal` and returns the exit status.
  int stop(int signal) {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int exit_status() const { return exit_status_; }
  std::string err() const { return read_file(err_); }
  // The run's token, from the printed address (after wait_ready).
  const std::string& token() const { return token_; }

 private:
  pid_t pid_ = -1;
  std::string token_;
  int exit_status_ = -1;
  fs::path err_;
};

class DashboardCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binary copied beside a fixture bundle, so that it serves that bundle.
    fs::create_directories(app_ / "dashboard_dist" / "assets");
    fs::copy_file(TARNVELDO_CLI_PATH, binary());
    tmp_.write("app/dashboard_dist/index.html", "<html>fixture index</html>");
    tmp_.write("app/dashboard_dist/assets/app.js", "console.log('fixture');");
    tmp_.write("app/dashboard_dist/demo_output.json", "{\"bundled\": true}");
    scan_ = tmp_.write("results/scan 01&x.json", kScan);
    fs::create_directories(tmpdir_);
    tmp_.write("served-tmp/secret.txt", "OUTSIDE-SECRET");
  }
  std::string binary() const { return (app_ / "tarnveldo").string(); }
  std::unique_ptr<Served> serve(std::vector<std::string> extra, const std::string& err_name = "err.txt") {
    std::vector<std::string> args = {"dashboard", scan_.string(), "--no-open"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Served>(binary(), args, tmpdir_, tmp_.path() / err_name);
  }
  TempDir tmp_;
  fs::path app_ = tmp_.path() / "app";
  fs::path tmpdir_ = tmp_.path() / "served-tmp";
  fs::path scan_;
};

// `path` with the run's token added to its query, as the printed address carries it.
std::string with_token(const std::string& path, const std::string& token) {
  return path + (path.find('?') == std::string::npos ? "?token=" : "&token=") + token;
}

httplib::Result get(int port, const std::string& path, const std::string& host = "", const std::string& method = "GET",
                    const httplib::Headers& extra = {}) {
  httplib::Client http("127.0.0.1", port);
  httplib::Headers headers = extra;
  if (!host.empty()) headers.emplace("Host", host);
  if (method == "HEAD") return http.Head(path, headers);
  if (method == "POST") return http.Post(path, headers, "x", "text/plain");
  return http.Get(path, headers);
}

// A connection to 127.0.0.1:port that sends nothing (-1 when it cannot connect).
int silent_connection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` as it stands and returns all the server writes until it closes the connection
// (so the server closes first, and its end of the connection waits out TIME_WAIT).
std::string raw_exchange(int port, const std::string& request) {
  int fd = silent_connection(port);
  if (fd < 0) return {};
  (void)::send(fd, request.data(), request.size(), 0);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

TEST_F(DashboardCli, ServesTheBundleAndTheScanUntilCtrlC) {
  const int port = tarnveldo::testing::free_port();
  auto run = serve({"--port", std::to_string(port)});
  ASSERT_EQ(run->wait_ready(), port) << run->err();
  const std::string err = run->err();
  EXPECT_NE(err.find("Serving " + scan_.string() + " at http://127.0.0.1:" + std::to_string(port) +
                     "?embedded=1&name=scan%2001%26x.json"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Warning: Port 6420 is occupied, using " + std::to_string(port)), std::string::npos);
  const auto made = leftovers(tmpdir_);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(fs::status(made[0]).permissions() & fs::perms::all, fs::perms::owner_all);

  struct Case {
    std::string path;
    std::string body;
  };
  const std::string index = "<html>fixture index</html>";
  const std::string token = run->token();
  ASSERT_EQ(token.size(), 48u) << err;
  EXPECT_NE(err.find("?embedded=1&name=scan%2001%26x.json&token=" + token + "\n"), std::string::npos) << err;
  for (const auto& c : std::vector<Case>{{"/", index},
                                         {"/assets/app.js", "console.log('fixture');"},
                                         {"/findings/42", index},
                                         {"/demo_output.json", kScan},
                                         {"/?embedded=1&name=x.json", index},
                                         {"/assets", index},
                                         {"/assets/", index},
                                         {"/../secret.txt", index},
                                         {"/%2e%2e/secret.txt", index},
                                         {"/assets/..%2f..%2fsecret.txt", index},
                                         {"/demo_output.json%00", index},
                                         {"/%00/../demo_output.json", index}}) {
    auto r = get(port, with_token(c.path, token));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_EQ(r->get_header_value("Connection"), "close") << c.path;
  }
  EXPECT_EQ(get(port, with_token("/assets/app.js", token))->get_header_value("Content-Type"), "text/javascript");
  EXPECT_EQ(get(port, with_token("/", token), "", "HEAD")->status, 200);
  EXPECT_EQ(get(port, with_token("/findings/42", token), "", "HEAD")->status, 404);
  EXPECT_EQ(get(port, with_token("/", token), "", "POST")->status, 501);

  // Only the loopback names on this port; a rebinding page's name gets nothing.
  for (const std::string& host :
       std::vector<std::string>{"evil.example:" + std::to_string(port), "127.0.0.1:1", "127.0.0.1"}) {
    auto r = get(port, with_token("/demo_output.json", token), host);
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 403) << host;
    EXPECT_EQ(r->body.find("SECRETSCAN"), std::string::npos) << host;
  }
  EXPECT_EQ(get(port, with_token("/demo_output.json", token), "LocalHost:" + std::to_string(port))->body, kScan);
  // Bound to 127.0.0.1 only.
  httplib::Client other("127.0.0.2", port);
  other.set_connection_timeout(2, 0);
  EXPECT_FALSE(other.Get("/"));

  // An idle connection does not hold up another request.
  {
    int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto r = get(port, with_token("/demo_output.json", token));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kScan);
    ::close(idle);
  }

  EXPECT_EQ(run->stop(SIGINT), 0);
  EXPECT_NE(run->err().find("\n\nShutting down...\n"), std::string::npos) << run->err();
  EXPECT_TRUE(leftovers(tmpdir_).empty());
  EXPECT_EQ(read_file(app_ / "dashboard_dist" / "demo_output.json"), "{\"bundled\": true}");
}

TEST_F(DashboardCli, EveryRequestNeedsTheRunsToken) {
  const int port = tarnveldo::testing::free_port();
  auto run = serve({"--port", std::to_string(port)});
  ASSERT_EQ(run->wait_ready(), port) << run->err();
  const std::string token = run->token();
  ASSERT_EQ(token.size(), 48u);
  const std::string cookie = "tarnveldo_dashboard_" + std::to_string(port);
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';

  struct Case {
    std::string what;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"no token", "/demo_output.json", {}, 403},
           {"no token, the page", "/?embedded=1&name=x.json", {}, 403},
           {"no token, a bundle file", "/assets/app.js", {}, 403},
           {"no token, a POST", "/", {}, 403},
           {"an empty token", "/demo_output.json?token=", {}, 403},
           {"a wrong token", with_token("/demo_output.json", wrong), {}, 403},
           {"the token cut short", with_token("/demo_output.json", token.substr(0, 47)), {}, 403},
           {"the token and more", with_token("/demo_output.json", token + "0"), {}, 403},
           {"a wrong cookie", "/demo_output.json", {{"Cookie", cookie + "=" + wrong}}, 403},
           {"the token in another port's cookie", "/demo_output.json",
            {{"Cookie", "tarnveldo_dashboard_1=" + token}}, 403},
           {"the token in the query", with_token("/demo_output.json", token), {}, 200},
           {"the token in the page's address", with_token("/?embedded=1&name=x.json", token), {}, 200},
           {"the token in the cookie", "/demo_output.json", {{"Cookie", "a=1; " + cookie + "=" + token + "; b=2"}}, 200},
       }) {
    auto r = c.what.find("POST") != std::string::npos ? get(port, c.path, "", "POST", c.headers)
                                                        : get(port, c.path, "", "GET", c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 403) {
      EXPECT_EQ(r->body, "Forbidden: open the address that tarnveldo dashboard printed; it carries the token.\n")
          << c.what;
      EXPECT_FALSE(r->has_header("Set-Cookie")) << c.what;
    }
  }
  // The printed address sets the cookie that the page's own requests then carry.
  auto page = get(port, with_token("/?embedded=1&name=x.json", token));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Set-Cookie"), cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(get(port, "/demo_output.json", "", "GET", {{"Cookie", cookie + "=" + token}})->body, kScan);

  // A new run has a new token; the old one opens nothing there.
  EXPECT_EQ(run->stop(SIGINT), 0);
  auto again = serve({"--port", std::to_string(port)});
  ASSERT_EQ(again->wait_ready(), port) << again->err();
  EXPECT_NE(again->token(), token);
  EXPECT_EQ(get(port, with_token("/demo_output.json", token))->status, 403);
  EXPECT_EQ(get(port, with_token("/demo_output.json", again->token()))->status, 200);
}

TEST_F(DashboardCli, ARestartKeepsItsPortWhileAnotherRunTakesTheNext) {
  const int port = tarnveldo::testing::free_port();
  auto first = serve({"--port", std::to_string(port)});
  ASSERT_EQ(first->wait_ready(), port) << first->err();
  // A browser visit: the server closes the connection after its reply, so its end waits out
  // TIME_WAIT for a minute after the run stops.
  const std::string reply =
      raw_exchange(port, "GET " + with_token("/demo_output.json", first->token()) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(port) + "\r\n\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  // A second run meanwhile does not share the port: it takes the next one.
  auto second = serve({"--port", std::to_string(port)}, "err2.txt");
  const int second_port = second->wait_ready();
  EXPECT_GT(second_port, port) << second->err();
  EXPECT_EQ(second->stop(SIGINT), 0);
  EXPECT_EQ(first->stop(SIGINT), 0);
  // The port is in TIME_WAIT: a plain bind, without SO_REUSEADDR, is refused.
  EXPECT_LT(PortHolder(port).fd, 0);

  auto restarted = serve({"--port", std::to_string(port)});
  EXPECT_EQ(restarted->wait_ready(), port) << restarted->err();
  EXPECT_NE(restarted->err().find("Warning: Port 6420 is occupied, using " + std::to_string(port) + "."),
            std::string::npos);
  EXPECT_EQ(get(port, with_token("/demo_output.json", restarted->token()))->body, kScan);
}

TEST_F(DashboardCli, SilentConnectionsDoNotHoldARequestBack) {
  const int port = tarnveldo::testing::free_port();
  auto run = serve({"--port", std::to_string(port)});
  ASSERT_EQ(run->wait_ready(), port) << run->err();
  // Twenty connections that never send a request (four workers waiting five seconds on each
  // held a request back for 25 s); the request is answered well within ten.
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    const int fd = silent_connection(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(10, 0);
  auto r = http.Get(with_token("/demo_output.json", run->token()));
  for (int fd : silent) ::close(fd);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, kScan);
}

TEST_F(DashboardCli, EveryReplySaysConnectionCloseOnce) {
  const int port = tarnveldo::testing::free_port();
  auto run = serve({"--port", std::to_string(port)});
  ASSERT_EQ(run->wait_ready(), port) << run->err();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = run->token();
  for (const std::string& request : std::vector<std::string>{
           "GET " + with_token("/", token) + " HTTP/1.1\r\n" + host + "\r\n",
           "GET " + with_token("/demo_output.json", token) + " HTTP/1.1\r\n" + host + "\r\n",
           "GET " + with_token("/missing/route", token) + " HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n",
           "HEAD " + with_token("/findings/42", token) + " HTTP/1.1\r\n" + host + "\r\n",
           "POST " + with_token("/", token) + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
           "GET /demo_output.json HTTP/1.1\r\n" + host + "\r\n",
           "GET " + with_token("/", token) + " HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       }) {
    const std::string reply = raw_exchange(port, request);
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    ASSERT_FALSE(head.empty()) << request;
    const std::regex connection("\r\nconnection:", std::regex::icase);
    EXPECT_EQ(std::distance(std::sregex_iterator(head.begin(), head.end(), connection), std::sregex_iterator()), 1)
        << request << "\n" << head;
    EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << head;
  }
}

TEST_F(DashboardCli, TakesTheNextFreePortAndFailsWhenAllTenAreTaken) {
  const int port = tarnveldo::testing::free_port();
  {
    PortHolder held(port);
    ASSERT_GE(held.fd, 0);
    auto run = serve({"--port", std::to_string(port)});
    const int used = run->wait_ready();
    ASSERT_GT(used, port) << run->err();
    EXPECT_LT(used, port + 10);
    EXPECT_NE(run->err().find("using " + std::to_string(used) + "."), std::string::npos);
    EXPECT_EQ(run->stop(SIGTERM), 128 + SIGTERM);
    EXPECT_TRUE(leftovers(tmpdir_).empty());
  }
  // Ten ports in a row held: find a run of ten free ones first.
  int start = 0;
  std::vector<std::unique_ptr<PortHolder>> holders;
  for (int base = 20000; base < 60000 && holders.size() < 10; base += 10) {
    holders.clear();
    for (int p = base; p < base + 10; ++p) {
      auto h = std::make_unique<PortHolder>(p);
      if (h->fd < 0) break;
      holders.push_back(std::move(h));
    }
    start = base;
  }
  ASSERT_EQ(holders.size(), 10u);
  auto result = run_tarnveldo({"dashboard", scan_.string(), "--no-open", "--port", std::to_string(start)},
                              {{"TMPDIR", tmpdir_.string()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: No available port in range " + std::to_string(start) + "-" +
                            std::to_string(start + 9)),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(leftovers(tmpdir_).empty());
}

TEST_F(DashboardCli, EveryFailureEndsWithOneErrorAndNothingLeftBehind) {
  tmp_.write("bad/empty.json", "");
  tmp_.write("bad/latin1.json", "\"caf\xe9\"");
  fs::create_directories(tmp_.path() / "bad" / "dir.json");
  struct Case {
    std::string file;
    std::string message;
  };
  const std::string bad = (tmp_.path() / "bad").string();
  for (const auto& c : std::vector<Case>{{bad + "/missing[x].json", "Error: File not found: " + bad + "/missing[x].json"},
                                         {bad + "/empty.json", "Error: Invalid JSON in " + bad +
                                          "/empty.json: line 1, column 1: unexpected end of input; expected '[', '{', or a literal\n"},
                                         {bad + "/latin1.json", "is not UTF-8 text"},
                                         {bad + "/dir.json", "is a directory"}}) {
    auto r = run_tarnveldo({"dashboard", c.file, "--no-open"}, {{"TMPDIR", tmpdir_.string()}});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Serving"), std::string::npos);
  }
  // No bundle beside the binary.
  fs::remove_all(app_ / "dashboard_dist");
  {
    auto run = serve({});
    EXPECT_EQ(run->wait_ready(), 0);
    EXPECT_EQ(run->exit_status(), 1);
    EXPECT_NE(run->err().find("Error: Dashboard assets not found.\n"
                              "Run scripts/bundle_dashboard to build and bundle the dashboard."),
              std::string::npos)
        << run->err();
  }
  EXPECT_TRUE(leftovers(tmpdir_).empty());

  for (const char* port : {"0", "65527", "x"}) {
    auto usage = run_tarnveldo({"dashboard", scan_.string(), "--no-open", "--port", port});
    EXPECT_EQ(usage.status, 2) << port;
  }
}

// Whether any process of the machine has `text` in its arguments.
bool in_some_process_arguments(const std::string& text) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::stringstream arguments;
    arguments << in.rdbuf();
    if (arguments.str().find(text) != std::string::npos) return true;
  }
  return false;
}

// The browser is opened on a launch page that only the user can read and that sends the browser
// on to the printed address: the token is in no process's arguments (another local user reads
// them from /proc/PID/cmdline). The launch page lies in XDG_RUNTIME_DIR, else in the temporary
// folder, and is gone with the served copy when the command ends: on Ctrl+C, and when its
// terminal closes (SIGHUP).
TEST_F(DashboardCli, OpensTheBrowserOnAPrivateLaunchPageNotOnTheTokenedAddress) {
  // An xdg-open that records its arguments, the mode of the file it is given and its content.
  const fs::path record = tmp_.path() / "opened";
  fs::create_directories(record);
  const fs::path stub = tmp_.write("bin/xdg-open",
                                   "#!/bin/sh\n"
                                   "cd '" + record.string() + "' || exit 1\n"
                                   "printf '%s\\n' \"$@\" > args\n"
                                   "stat -c %a \"$1\" > mode\n"
                                   "cat \"$1\" > page\n"
                                   "echo done > done\n");
  fs::permissions(stub, fs::perms::owner_all);
  const fs::path runtime = tmp_.path() / "run-user";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);

  struct Case {
    std::string name;
    std::vector<std::string> env;
    fs::path folder;
    int stop_signal = SIGINT;
    int status = 0;
  };
  for (const auto& c : std::vector<Case>{
           {"runtime folder", {"XDG_RUNTIME_DIR=" + runtime.string()}, runtime},
           {"no runtime folder: the temporary one", {}, tmpdir_},
           {"the terminal closes", {"XDG_RUNTIME_DIR=" + runtime.string()}, runtime, SIGHUP, 128 + SIGHUP},
       }) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(record)) fs::remove(e.path());
    std::vector<std::string> env = c.env;
    env.push_back("PATH=" + (tmp_.path() / "bin").string() + ":/usr/bin:/bin");
    const int port = tarnveldo::testing::free_port();
    std::vector<std::string> args = {"dashboard", scan_.string(), "--port", std::to_string(port)};
    auto run = std::make_unique<Served>(binary(), args, tmpdir_, tmp_.path() / "err.txt", env);
    ASSERT_EQ(run->wait_ready(), port) << run->err();
    for (int i = 0; i < 200 && !fs::exists(record / "done"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(record / "done")) << run->err();
    const std::string token = run->token();
    ASSERT_EQ(token.size(), 48u);
    std::smatch printed;
    const std::string err = run->err();
    ASSERT_TRUE(std::regex_search(err, printed, std::regex("at (http://\\S+&token=[0-9a-f]+)\n"))) << err;

    // One argument, the launch page, without the token; no process has the token in its arguments.
    const std::string args_seen = read_file(record / "args");
    EXPECT_EQ(args_seen.find(token), std::string::npos) << args_seen;
    const fs::path page = args_seen.substr(0, args_seen.size() - 1);
    EXPECT_EQ(args_seen, page.string() + "\n");
    EXPECT_EQ(page.parent_path(), c.folder) << page;
    EXPECT_TRUE(std::regex_match(page.filename().string(), std::regex("tarnveldo-dashboard-.+\\.html"))) << page;
    EXPECT_FALSE(in_some_process_arguments(token));
    // Only the user can read it, and it sends the browser on to the printed address.
    EXPECT_EQ(read_file(record / "mode"), "600\n");
    EXPECT_EQ(fs::status(page).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string html = read_file(record / "page");
    std::smatch refresh;
    ASSERT_TRUE(std::regex_search(html, refresh, std::regex("<meta http-equiv=\"refresh\" content=\"0;url=([^\"]*)\">")))
        << html;
    EXPECT_EQ(std::regex_replace(refresh[1].str(), std::regex("&amp;"), "&"), printed[1].str());
    const std::string target = printed[1].str();
    EXPECT_EQ(get(port, "/" + target.substr(target.find('?')))->body, "<html>fixture index</html>");

    EXPECT_EQ(leftovers(tmpdir_).size(), 1u);
    EXPECT_EQ(run->stop(c.stop_signal), c.status);
    EXPECT_FALSE(fs::exists(page));
    EXPECT_TRUE(leftovers(tmpdir_).empty());
  }
}

// Connections that send their request a byte at a time, each byte well within the read timeout,
// hold a worker only until their header's 10 s are up: with all sixteen workers held by them (and
// one more waiting), a request is still answered, and each of them is dropped.
TEST_F(DashboardCli, SlowClientsAreDroppedWhenTheirHeaderTakesTooLong) {
  const int port = tarnveldo::testing::free_port();
  auto run = serve({"--port", std::to_string(port)});
  ASSERT_EQ(run->wait_ready(), port) << run->err();
  const std::string slow_request = "GET " + with_token("/demo_output.json", run->token()) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(port) + "\r\nX-Padding: " + std::string(200, 'x') + "\r\n\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 17; ++i) {
    const int fd = silent_connection(port);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::vector<std::size_t> sent(slow.size(), 0);
  std::thread trickle([&] {
    for (std::size_t at = 0; !stop && at < slow_request.size(); ++at) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (sent[i] == at && ::send(slow[i], slow_request.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) sent[i] = at + 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30, 0);
  auto r = http.Get(with_token("/demo_output.json", run->token()));
  // Each slow connection is closed by the server, its request unanswered (at most a 400).
  for (int fd : slow) {
    timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << std::strerror(errno);
    EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 400", 0) == 0) << reply;
  }
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kScan);
  // None of them got its whole request through.
  for (std::size_t count : sent) EXPECT_LT(count, slow_request.size());
}

TEST(DashboardBundle, LoadsNothingFromTheNetworkAndDeclaresItsPolicy) {
  const fs::path bundle = fs::path(TARNVELDO_CLI_PATH).parent_path() / "dashboard_dist";
  ASSERT_TRUE(fs::exists(bundle / "index.html"));
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(bundle)) {
    if (e.is_regular_file()) all += read_file(e.path());
  }
  EXPECT_EQ(all.find("http:"), std::string::npos);
  EXPECT_EQ(all.find("https:"), std::string::npos);
  EXPECT_FALSE(std::regex_search(all, std::regex(R"((src|href)\s*=\s*["']//|url\(\s*["']?//)")));
  const std::string index = read_file(bundle / "index.html");
  EXPECT_NE(index.find(R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'">)"), std::string::npos);
  EXPECT_EQ(index.find("<script>"), std::string::npos);
  EXPECT_EQ(index.find("<style"), std::string::npos);
}

}  // namespace

}  // namespace dashboard_cmd_test
