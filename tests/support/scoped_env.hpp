#pragma once
// Test helpers for code that reads the process environment and the user's home directory.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tarnveldo::testing {

// Sets or unsets environment variables and restores the previous values when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Unsets every variable whose name starts with `prefix` ("AWS_").
  void unset_prefix(const std::string& prefix);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory under the system temp dir, removed when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to `relative` (parents created); returns the full path. `mode` as chmod.
  std::filesystem::path write(const std::string& relative, const std::string& text, unsigned mode = 0600);

 private:
  std::filesystem::path path_;
};

// An isolated AWS user: every AWS_* variable unset, HOME pointing at a temporary directory,
// instance metadata off (so that no test waits on 169.254.169.254).
class AwsUserEnv {
 public:
  AwsUserEnv();
  ScopedEnv& env() { return env_; }
  TempDir& home() { return home_; }
  void write_config(const std::string& text);
  void write_credentials(const std::string& text);

 private:
  ScopedEnv env_;
  TempDir home_;
};

}  // namespace tarnveldo::testing
