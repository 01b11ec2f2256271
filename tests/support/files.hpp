#pragma once
// Reads files that a test or the program under test wrote.

#include <filesystem>
#include <string>

namespace tarnveldo::testing {

// The whole content of `file`, byte for byte; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace tarnveldo::testing
