#include "tarnveldo/cli/dashboard_cmd.hpp"

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "tarnveldo/aws/http.hpp"
#include "tarnveldo/cli/commands.hpp"
#include "tarnveldo/core/console.hpp"
#include "tarnveldo/core/crypto.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_error.hpp"
#include "tarnveldo/core/json_limits.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/shipped_files.hpp"
#include "tarnveldo/output/html_template.hpp"
#include "tarnveldo/version.hpp"

extern char** environ;

namespace tarnveldo::cli {

namespace fs = std::filesystem;
using core::console;
using core::escape_markup;

namespace {

// The served directory and the browser's launch page, removed at process exit whichever way the
// command ends.
std::mutex g_tmp_mutex;
fs::path g_tmp_dir;
fs::path g_launch_page;

void remove_tmp_files() {
  std::lock_guard lock(g_tmp_mutex);
  std::error_code ignored;
  if (!g_tmp_dir.empty()) fs::remove_all(g_tmp_dir, ignored);
  if (!g_launch_page.empty()) fs::remove(g_launch_page, ignored);
  g_tmp_dir.clear();
  g_launch_page.clear();
}

void remove_tmp_files_at_exit() {
  static const bool registered = [] { return std::atexit(remove_tmp_files) == 0; }();
  (void)registered;
}

fs::path make_tmp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tarnveldo-browser-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw RuntimeError("cannot create a temporary directory: " + std::string(std::strerror(errno)));
  }
  std::lock_guard lock(g_tmp_mutex);
  g_tmp_dir = pattern;
  remove_tmp_files_at_exit();
  return g_tmp_dir;
}

std::string read_file(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw RuntimeError(path + " is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeError("cannot read " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw RuntimeError("cannot read " + path);
  return ss.str();
}

bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!core::json_text::try_decode_utf8(text, i)) return false;
  }
  return true;
}

std::string content_type(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".ico", "image/x-icon"},      {".txt", "text/plain"},      {".woff2", "font/woff2"}};
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The file under `root` that a decoded request path names: empty, "." and ".." segments are
// dropped, a segment holding NUL names nothing. Nothing when no regular file is there.
std::optional<fs::path> resolve(const fs::path& root, const std::string& decoded_path) {
  fs::path out = root;
  std::size_t start = 0;
  while (start <= decoded_path.size()) {
    std::size_t slash = decoded_path.find('/', start);
    if (slash == std::string::npos) slash = decoded_path.size();
    const std::string segment = decoded_path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == "." || segment == "..") continue;
    if (segment.find('\0') != std::string::npos || segment.find('\\') != std::string::npos) return std::nullopt;
    out /= segment;
  }
  std::error_code ec;
  auto status = fs::symlink_status(out, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  return out;
}

// The file as it is, never compressed: the HTTP library compresses a text or JSON body for a
// client that accepts it, and brotli takes half a minute over the 16 MB of a 10,000-finding
// scan, which the loopback would carry in milliseconds. A body given with its length is sent
// unchanged.
void serve_file(const fs::path& file, httplib::Response& res) {
  auto body = std::make_shared<std::string>();
  try {
    *body = read_file(file.string());
  } catch (const std::exception&) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.set_content_provider(body->size(), content_type(file),
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                           });
}

// "name" percent-encoded as a query value: every byte but ASCII letters, digits, "-._~"; the
// run's token last.
std::string browser_url(int port, const std::string& input_file, const std::string& token) {
  std::string url = "http://127.0.0.1:";
  url += std::to_string(port);
  url += "?embedded=1&name=";
  url += tarnveldo::aws::uri_encode(fs::path(input_file).filename().string(), true);
  url += "&token=";
  url += token;
  return url;
}

// Equal texts, compared in a time that does not tell how much of a guess was right.
bool same_secret(const std::string& given, const std::string& secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (given[i] ^ secret[i]));
  }
  return diff == 0;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"); empty when it is not there.
std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::size_t first = header.find_first_not_of(' ', start);
    if (first < end && header.compare(first, name.size() + 1, name + "=") == 0) {
      return header.substr(first + name.size() + 1, end - first - name.size() - 1);
    }
    start = end + 1;
  }
  return {};
}

// The listening socket's only option. SO_REUSEADDR lets the port be bound again while connections
// of an earlier run wait out TIME_WAIT (a restart within a minute of a browser visit keeps the
// port, and with it the page's localStorage), and still refuses a port that another socket
// listens on. SO_REUSEPORT, the HTTP library's default, would let a second server share the port.
void listen_socket_options(int fd) {
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The folder of the launch page: the user's runtime folder (XDG_RUNTIME_DIR, private to the user)
// when it names one, else the temporary folder.
fs::path launch_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime != nullptr && fs::path(runtime).is_absolute() && fs::is_directory(runtime, ec)) return runtime;
  return fs::temp_directory_path();
}

// Writes the launch page: a file that only this user can read (created 0600, never an existing
// one), which sends the browser on to `url`. The browser is opened on this file, so the address
// with its token appears in no process's arguments, where every local user could read it.
fs::path write_launch_page(const std::string& url) {
  std::string pattern = (launch_folder() / "tarnveldo-dashboard-XXXXXX.html").string();
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) throw RuntimeError("cannot create " + pattern + ": " + std::strerror(errno));
  {
    std::lock_guard lock(g_tmp_mutex);
    g_launch_page = pattern;
    remove_tmp_files_at_exit();
  }
  const std::string href = output::html::escape_html(url);
  const std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + href + "\">\n"
                           "<title>Tarnveldo dashboard</title>\n</head>\n<body>\n"
                           "<p><a href=\"" + href + "\">Open the Tarnveldo dashboard</a></p>\n</body>\n</html>\n";
  std::size_t written = 0;
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  while (ok && written < page.size()) {
    const ssize_t n = ::write(fd, page.data() + written, page.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) throw RuntimeError("cannot write " + pattern + ": " + std::strerror(error));
  return pattern;
}

void open_browser(const fs::path& launch_page) {
  pid_t pid = 0;
  std::string program = "xdg-open";
  std::string arg = launch_page.string();
  char* argv[] = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The opener starts without the command's blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  (void)posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

// How long a request's header may take to arrive, from the connection's start to its empty line.
// Each read also waits at most the server's read timeout, but a client that sends a byte now and
// then would meet every read's timeout and hold its worker for as long as it liked; with this
// bound, incomplete requests hold the workers for ten seconds at most.
constexpr std::chrono::seconds kHeaderDeadline{10};

// One connection's socket as the HTTP library reads and writes it: each read waits at most the
// read timeout and never past the connection's header deadline (a GET's header is the last thing
// read from it); each write waits at most the write timeout.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, std::chrono::steady_clock::time_point deadline, std::chrono::microseconds read_timeout,
                   std::chrono::microseconds write_timeout)
      : sock_(sock), deadline_(deadline), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto wait = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout_));
    return wait_for(POLLIN, wait);
  }
  bool is_writable() const override {
    return wait_for(POLLOUT, std::chrono::duration_cast<std::chrono::milliseconds>(write_timeout_));
  }
  ssize_t read(char* ptr, std::size_t size) override {
    if (size == 0) return 0;
    if (begin_ == end_) {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool wait_for(short events, std::chrono::milliseconds wait) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(wait.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  int sock_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// When the connection that this worker thread serves was accepted.
thread_local std::chrono::steady_clock::time_point t_accepted;

// The server's workers. The library hands each connection over right after accepting it; the
// time of that is the connection's start, so a connection that waited for a free worker has
// less time left for its header, and one whose time has passed meanwhile is dropped at once.
class Workers final : public httplib::ThreadPool {
 public:
  using httplib::ThreadPool::ThreadPool;
  void enqueue(std::function<void()> fn) override {
    httplib::ThreadPool::enqueue([fn = std::move(fn), accepted = std::chrono::steady_clock::now()] {
      t_accepted = accepted;
      fn();
    });
  }
};

// The HTTP library's server, with one request per connection read through ConnectionStream.
class DashboardServer final : public httplib::Server {
 public:
  DashboardServer() {
    new_task_queue = [] { return new Workers(16); };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    ConnectionStream stream(sock, t_accepted + kHeaderDeadline,
                            seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                            seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    bool served = false;
    if (svr_sock_ != INVALID_SOCKET && stream.is_readable()) {
      bool connection_closed = false;
      served = process_request(stream, true, connection_closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }
};

}  // namespace

fs::path dashboard_dist() { return core::shipped_folder("dashboard_dist", "index.html"); }

int find_available_port(int start, const std::function<bool(int)>& bind, int max_attempts) {
  for (int port = start; port < start + max_attempts; ++port) {
    if (bind(port)) return port;
  }
  throw RuntimeError("No available port in range " + std::to_string(start) + "-" +
                     std::to_string(start + max_attempts - 1));
}

int run_browser(const std::string& input_file, int port, bool no_open, const fs::path& dist) {
  auto& out = console();
  const std::string shown = escape_markup(input_file);
  std::error_code ec;
  if (!fs::exists(input_file, ec)) {
    out.print("[error]Error:[/error] File not found: " + shown);
    return 1;
  }
  const std::string text = read_file(input_file);
  if (!valid_utf8(text)) throw RuntimeError(input_file + " is not UTF-8 text");
  try {
    // Any JSON value within the nesting bound passes; nothing of it is read here.
    core::json_limits::check_depth(text, input_file);
    const auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const core::json_limits::TooDeep& e) {
    out.print("[error]Error:[/error] " + escape_markup(e.what()));
    return 1;
  } catch (const nlohmann::json::exception& e) {
    out.print("[error]Error:[/error] Invalid JSON in " + shown + ": " + escape_markup(core::json_error_text(e)));
    return 1;
  }
  if (!fs::exists(dist / "index.html", ec)) {
    out.print("[error]Error:[/error] Dashboard assets not found.");
    out.print("[muted]Run scripts/bundle_dashboard to build and bundle the dashboard.[/muted]");
    return 1;
  }

  // Ctrl+C, SIGTERM and the closing of the terminal (SIGHUP) are taken by the waiting thread
  // below (sigwait), in every thread, from here on: the temporary directory and the launch page
  // are then always removed by the exit hook.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const fs::path tmp_dir = make_tmp_dir();
  fs::copy(dist, tmp_dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy_file(input_file, tmp_dir / "demo_output.json", fs::copy_options::overwrite_existing);

  DashboardServer server;
  server.set_socket_options(listen_socket_options);
  // One request per connection, and a connection that sends nothing (a half-open one, or a
  // browser's speculative connection) holds its worker for a second at most: twenty of them
  // delay a request by about a second, not by their number times the library's five seconds.
  // One that sends its header slowly is dropped when the header deadline passes. Sixteen
  // workers (DashboardServer).
  server.set_read_timeout(1, 0);

  // The server binds each port it tries itself and keeps the first it gets: no probe socket,
  // so nothing can take the port between the choice and the serving.
  int actual_port = 0;
  try {
    actual_port = find_available_port(port, [&server](int p) { return server.bind_to_port("127.0.0.1", p); });
  } catch (const RuntimeError& e) {
    out.print("[error]Error:[/error] " + escape_markup(e.what()));
    return 1;
  }
  if (actual_port != DEFAULT_PORT) {
    out.print("[warning]Warning:[/warning] Port " + std::to_string(DEFAULT_PORT) + " is occupied, using " +
              std::to_string(actual_port) + ". Dashboard localStorage history from port " +
              std::to_string(DEFAULT_PORT) + " will not be available.");
  }

  // Every request carries the run's token: in the query of the printed address, or in the
  // cookie that the first such request sets (the page's own files and its fetch of the scan).
  // Another user of this machine can reach 127.0.0.1 too, so the token goes only where that user
  // cannot read it: this user's terminal and a launch page that only this user can read; never
  // the arguments of a process (the browser opener's included), which every user can list.
  const std::string token = core::random_hex(24);
  const std::string port_text = std::to_string(actual_port);
  const std::string cookie = "tarnveldo_dashboard_" + port_text;
  server.set_pre_routing_handler([port_text, token, cookie](const httplib::Request& req, httplib::Response& res) {
    // No Connection header here: with one request per connection the library sends
    // "Connection: close" with every reply itself.
    // Only the loopback names: a page elsewhere that rebinds its own name to 127.0.0.1 is refused.
    const std::string host = lower(req.get_header_value("Host"));
    if (host != "127.0.0.1:" + port_text && host != "localhost:" + port_text) {
      res.status = 403;
      res.set_content("Forbidden\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool token_in_query = req.has_param("token") && same_secret(req.get_param_value("token"), token);
    if (!token_in_query && !same_secret(cookie_value(req.get_header_value("Cookie"), cookie), token)) {
      res.status = 403;
      res.set_content("Forbidden: open the address that tarnveldo dashboard printed; it carries the token.\n",
                      "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (token_in_query) res.set_header("Set-Cookie", cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 501;
      res.set_content("Not Implemented\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get(".*", [tmp_dir](const httplib::Request& req, httplib::Response& res) {
    auto file = resolve(tmp_dir, req.path);
    if (req.method == "HEAD") {
      // A static server: the file, or a directory's index.html; otherwise nothing there.
      if (!file) file = resolve(tmp_dir, req.path + "/index.html");
      if (!file) {
        res.status = 404;
        return;
      }
      serve_file(*file, res);
      return;
    }
    serve_file(file ? *file : tmp_dir / "index.html", res);
  });
  server.set_logger([](const httplib::Request&, const httplib::Response&) {});
  std::atomic<bool> loop_ended{false};
  std::thread thread([&server, &loop_ended] {
    server.listen_after_bind();
    loop_ended = true;
  });
  // The library's stop does nothing until the loop runs: a Ctrl+C right after the start would
  // leave the loop waiting for a connection for ever.
  while (!server.is_running() && !loop_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string url = browser_url(actual_port, input_file, token);
  out.print(core::branded_header(kVersion, "dashboard browser"));
  out.print("Serving [info]" + shown + "[/info] at [heading]" + escape_markup(url) + "[/heading]");
  out.print("[muted]Press Ctrl+C to stop[/muted]");
  if (!no_open) {
    fs::path launch_page;
    try {
      launch_page = write_launch_page(url);
    } catch (const RuntimeError& e) {
      out.print("[warning]Warning:[/warning] The browser is not opened: " + escape_markup(e.what()));
    }
    if (!launch_page.empty()) open_browser(launch_page);
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  if (signal_number == SIGINT) {
    out.print("");
    out.print("[muted]Shutting down...[/muted]");
  }
  server.stop();
  thread.join();
  return signal_number == SIGINT ? 0 : 128 + signal_number;
}

namespace {

struct DashboardArgs {
  std::string file;
  int port = DEFAULT_PORT;
  bool no_open = false;
};

std::function<int()> setup_dashboard(CLI::App& app) {
  auto args = std::make_shared<DashboardArgs>();
  auto* cmd = app.add_subcommand("dashboard", "Open a scan result file in the dashboard, served on 127.0.0.1.");
  cmd->add_option("FILE", args->file, "Scan result JSON file (tarnveldo scan -o FILE)")->required();
  cmd->add_option("--port", args->port, "First port to try (ten are tried, from this one up)")
      ->check(CLI::Range(1, 65526))
      ->capture_default_str();
  cmd->add_flag("--no-open", args->no_open, "Do not open a browser; only print the address");
  cmd->footer("Serves until Ctrl+C. Exit status: 0 after Ctrl+C; 1 when the file, the dashboard bundle or the "
              "port fails; 2 usage error.");
  return [args] { return run_browser(args->file, args->port, args->no_open); };
}

[[maybe_unused]] const bool registered = register_command("dashboard", setup_dashboard);

}  // namespace

}  // namespace tarnveldo::cli
