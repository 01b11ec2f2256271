#include "support/scoped_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tarnveldo::testing {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  if (saved_.contains(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::unset_prefix(const std::string& prefix) {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind(prefix, 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : names) unset(n);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnveldo-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& text, unsigned mode) {
  std::filesystem::path file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(file.c_str(), mode);
  return file;
}

AwsUserEnv::AwsUserEnv() {
  env_.unset_prefix("AWS_");
  env_.set("HOME", home_.path().string());
  env_.set("AWS_EC2_METADATA_DISABLED", "true");
}

void AwsUserEnv::write_config(const std::string& text) { home_.write(".aws/config", text); }
void AwsUserEnv::write_credentials(const std::string& text) { home_.write(".aws/credentials", text); }

}  // namespace tarnveldo::testing
