#include "tarnveldo/core/shipped_files.hpp"

#include <system_error>

namespace tarnveldo::core {

namespace fs = std::filesystem;

std::filesystem::path shipped_folder(std::string_view name, std::string_view marker) {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fs::path(name);
  const auto holds_files = [&](const fs::path& folder) {
    return marker.empty() ? fs::is_directory(folder, ec) : fs::exists(folder / marker, ec);
  };
  fs::path beside = exe.parent_path() / name;
  if (holds_files(beside)) return beside;
  fs::path installed = exe.parent_path().parent_path() / "share" / "tarnveldo" / name;
  if (holds_files(installed)) return installed;
  return beside;
}

}  // namespace tarnveldo::core
