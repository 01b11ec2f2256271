#pragma once
// One named logger per module ("tarnveldo.rules.idle.nat_idle"), all writing through one
// shared sink that escapes control characters in messages. Console output is off until the
// command line enables it; tests attach a CaptureSink to read what was logged.

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnveldo::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one module, created on first use (thread-safe).
Logger get(const std::string& name);

// Sends log lines at `level` and above to standard error (the command line's --verbose/--debug).
void enable_stderr(spdlog::level::level_enum level);

// Makes outside text safe to show on a terminal or in a log: everything a terminal would obey
// instead of show is escaped. C0 controls and DEL become \n, \r, \t or \xHH; C1 controls
// (U+0080-U+009F) and the bidirectional controls (the marks U+061C, U+200E, U+200F, the
// embeddings and overrides U+202A-U+202E, the isolates U+2066-U+2069) become \uHHHH; a byte
// that is not part of well-formed UTF-8 becomes \xHH.
// Every other character, any other Unicode text included, is kept as it is. With
// keep_line_breaks, '\n' stays a line break (multi-line console text). The one escaping of
// logged values, console insertions and error lines.
std::string escape_control(std::string_view text, bool keep_line_breaks = false);

struct Record {
  std::string logger;
  spdlog::level::level_enum level;
  std::string message;
};

// Records every log line while alive (tests).
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Records of one logger, or at one level (any logger when `logger` is empty).
  std::vector<Record> find(spdlog::level::level_enum level, std::string_view logger = {}) const;
  bool contains(std::string_view fragment) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnveldo::log
