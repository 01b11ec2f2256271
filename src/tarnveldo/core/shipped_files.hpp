#pragma once
// Folders of data files that ship with the executable (report templates, the dashboard bundle).

#include <filesystem>
#include <string_view>

namespace tarnveldo::core {

// The folder `name` beside the real path of the running executable (/proc/self/exe); when that
// one does not hold the files but "../share/tarnveldo/<name>" from the executable does (an
// installed layout), that one; when neither does, the one beside the executable. A folder holds
// the files when `marker`, a file inside it, exists, or, with no marker, when it is a directory.
// Without a readable executable path, `name` relative to the working directory.
std::filesystem::path shipped_folder(std::string_view name, std::string_view marker = {});

}  // namespace tarnveldo::core
