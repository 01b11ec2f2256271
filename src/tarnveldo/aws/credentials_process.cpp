// credential_process: an external command of the user's profile that prints credentials.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tarnveldo/aws/credentials.hpp"
#include "tarnveldo/core/json_limits.hpp"

extern char** environ;

namespace tarnveldo::aws {

std::vector<std::string> split_command_line(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      std::size_t close = command.find('\'', i + 1);
      if (close == std::string::npos) throw CredentialsError("The credential_process command has an unterminated quote");
      word += command.substr(i + 1, close - i - 1);
      in_word = true;
      i = close;
    } else if (c == '"') {
      in_word = true;
      std::size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes only these characters.
        if (command[j] == '\\' && j + 1 < command.size() && std::strchr("\\\"$`\n", command[j + 1])) ++j;
        word += command[j];
      }
      if (j >= command.size()) throw CredentialsError("The credential_process command has an unterminated quote");
      i = j;
    } else if (c == '\\') {
      in_word = true;
      if (i + 1 < command.size()) word += command[++i];
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

std::string required_text(const nlohmann::json& doc, const char* key, const std::string& where) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || it->get<std::string>().empty())
    throw CredentialsError(where + ": its output has no " + key);
  return it->get<std::string>();
}

}  // namespace

Credentials run_credential_process(const std::string& command, const std::string& profile) {
  const std::string where = "credential_process of profile (" + profile + ")";
  std::vector<std::string> args = split_command_line(command);
  if (args.empty()) throw CredentialsError(where + " is empty");

  Pipe out;
  if (::pipe2(out.fds, O_CLOEXEC) != 0) throw CredentialsError(where + ": could not create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw CredentialsError(where + ": could not run " + args[0] + ": " + std::strerror(rc));
  out.close_end(1);

  // The output holds the secret key: it stays in memory and is never logged or quoted.
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out.fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) throw CredentialsError(where + " was killed by signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw CredentialsError(where + " failed with exit status " + std::to_string(WEXITSTATUS(status)));

  try {
    core::json_limits::check_depth(output, where + " output");
  } catch (const core::json_limits::TooDeep& e) {
    throw CredentialsError(e.what());
  }
  nlohmann::json doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw CredentialsError(where + " did not print a JSON object");
  auto version = doc.find("Version");
  if (version == doc.end() || !version->is_number_integer() || version->get<long long>() != 1) {
    std::string shown = version == doc.end() ? "none" : version->dump();
    throw CredentialsError(where + ": unsupported Version " + shown + ", supported versions: 1");
  }
  Credentials c;
  c.access_key_id = required_text(doc, "AccessKeyId", where);
  c.secret_access_key = required_text(doc, "SecretAccessKey", where);
  if (auto it = doc.find("SessionToken"); it != doc.end() && it->is_string()) c.session_token = it->get<std::string>();
  if (auto it = doc.find("Expiration"); it != doc.end() && it->is_string()) {
    c.expiration = core::datetime::parse_timestamp(it->get<std::string>());
    if (!c.expiration) throw CredentialsError(where + ": its Expiration is not an ISO-8601 time");
  }
  c.source = "custom-process";
  return c;
}

}  // namespace tarnveldo::aws
