#include "support/files.hpp"

#include <fstream>
#include <sstream>

namespace tarnveldo::testing {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarnveldo::testing
