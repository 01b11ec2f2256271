#include "support/cli_run.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace tarnveldo::testing {

CliRun run_tarnveldo(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {TARNVELDO_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env);
}

CliRun run_program(const std::vector<std::string>& program_argv, const std::map<std::string, std::string>& env) {
  TempDir tmp;
  std::map<std::string, std::string> settings = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", tmp.path().string()},
      {"AWS_CONFIG_FILE", "/dev/null"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
      {"AWS_EC2_METADATA_DISABLED", "true"},
  };
  for (const auto& [k, v] : env) settings[k] = v;
  std::vector<std::string> env_words;
  for (const auto& [k, v] : settings) env_words.push_back(k + "=" + v);
  std::vector<std::string> argv_words = program_argv;
  std::vector<char*> argv, envp;
  for (auto& w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  const auto out_path = tmp.path() / "stdout";
  const auto err_path = tmp.path() / "stderr";
  CliRun result;
  pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr) ||
        !std::freopen("/dev/null", "r", stdin)) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
  }
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::string faketime_library() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime",
                          "/usr/lib/faketime", "/usr/local/lib/faketime"}) {
    const auto path = std::filesystem::path(dir) / "libfaketime.so.1";
    if (std::filesystem::exists(path)) return path.string();
  }
  return "";
}

const std::map<std::string, std::string>& unreachable_aws_env() {
  static const std::map<std::string, std::string> env = {
      {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}, {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
      {"AWS_SECRET_ACCESS_KEY", "secret"},        {"AWS_REGION", "us-east-1"},
      {"AWS_MAX_ATTEMPTS", "1"},
  };
  return env;
}

std::map<std::string, std::string> endpoint_env(const std::string& endpoint_url,
                                                const std::map<std::string, std::string>& services,
                                                const std::string& region) {
  std::map<std::string, std::string> env = {
      {"AWS_ENDPOINT_URL", endpoint_url}, {"AWS_ACCESS_KEY_ID", "AKIDTEST"}, {"AWS_SECRET_ACCESS_KEY", "secret"},
      {"AWS_REGION", region},             {"AWS_MAX_ATTEMPTS", "1"},
  };
  for (const auto& [service, url] : services) env["AWS_ENDPOINT_URL_" + service] = url;
  return env;
}

}  // namespace tarnveldo::testing
