#include "support/pdf_tools.hpp"

#include <unistd.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/files.hpp"

namespace tarnveldo::testing {

CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.out.append(buf.data(), n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

CommandRun run_command_apart(const std::string& command, const std::filesystem::path& dir) {
  const std::filesystem::path err = dir / "stderr.txt";
  CommandRun run = run_command(command + " 2>" + shell_quote(err.string()));
  run.err = read_file(err);
  return run;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string pdf_tool(const std::string& tool, const std::string& pdf, const std::string& after_file) {
  static std::atomic<int> counter{0};
  const auto file = std::filesystem::temp_directory_path() /
                    ("tarnveldo_pdf_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".pdf");
  {
    std::ofstream out(file, std::ios::binary);
    out << pdf;
  }
  CommandRun run = run_command(tool + " " + shell_quote(file.string()) + " " + after_file + " 2>/dev/null");
  std::filesystem::remove(file);
  if (run.status != 0) throw std::runtime_error(tool + " failed with status " + std::to_string(run.status));
  return run.out;
}

std::string pdf_text_layout(const std::string& pdf) { return pdf_tool("pdftotext -layout", pdf, "-"); }

std::string pdf_text_collapsed(const std::string& pdf) {
  const std::string raw = pdf_text_layout(pdf);
  std::string out;
  bool blank = false;
  for (char c : raw) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\f' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace tarnveldo::testing
