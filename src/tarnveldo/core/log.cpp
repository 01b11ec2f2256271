#include "tarnveldo/core/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <cstdio>
#include <optional>

#include "tarnveldo/core/console.hpp"
#include "tarnveldo/core/json_text.hpp"

namespace tarnveldo::log {

std::string escape_control(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\n') {
        out += keep_line_breaks ? "\n" : "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const std::size_t start = i;
    const std::optional<char32_t> cp = core::json_text::try_decode_utf8(text, i);
    if (!cp) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
    } else if (*cp <= 0x9f || *cp == 0x061c || *cp == 0x200e || *cp == 0x200f || (*cp >= 0x202a && *cp <= 0x202e) ||
               (*cp >= 0x2066 && *cp <= 0x2069)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(*cp));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

namespace {

// Escapes the payload, then hands the line to the sinks attached to it.
class EscapingSink : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string escaped = escape_control(payload);
    if (escaped == payload) {
      spdlog::sinks::dist_sink_mt::sink_it_(msg);
      return;
    }
    spdlog::details::log_msg copy(msg);
    copy.payload = escaped;
    spdlog::sinks::dist_sink_mt::sink_it_(copy);
  }
};

// Log lines on standard error, written through the shared console so that they never land on
// the progress bar's line; the level is coloured only when the console uses colours.
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view text(formatted.data(), formatted.size());
    core::Console& console = core::console();
    if (!console.color() || msg.color_range_end <= msg.color_range_start) {
      console.write(text);
      return;
    }
    std::string line(text.substr(0, msg.color_range_start));
    line += console.styled(style_of(msg.level),
                           text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
    line += text.substr(msg.color_range_end);
    console.write(line);
  }
  void flush_() override {}

 private:
  static std::string_view style_of(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::critical:
      case spdlog::level::err: return "error";
      case spdlog::level::warn: return "warning";
      case spdlog::level::info: return "info";
      default: return "muted";
    }
  }
};

struct State {
  std::shared_ptr<EscapingSink> root = std::make_shared<EscapingSink>();
  std::shared_ptr<spdlog::sinks::sink> stderr_sink;
  std::mutex mutex;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

Logger get(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.root);
  logger->set_level(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

void enable_stderr(spdlog::level::level_enum level) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.stderr_sink) {
    s.stderr_sink = std::make_shared<ConsoleSink>();
    s.stderr_sink->set_pattern("%Y-%m-%d %H:%M:%S %^%l%$ %n: %v");
    s.root->add_sink(s.stderr_sink);
  }
  s.stderr_sink->set_level(level);
}

struct CaptureSink::Impl : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records.push_back(Record{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                             std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
  std::vector<Record> snapshot() {
    std::lock_guard lock(mutex_);
    return records;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    records.clear();
  }
};

CaptureSink::CaptureSink() : impl_(std::make_shared<Impl>()) { state().root->add_sink(impl_); }
CaptureSink::~CaptureSink() { state().root->remove_sink(impl_); }

std::vector<Record> CaptureSink::records() const { return impl_->snapshot(); }

std::vector<Record> CaptureSink::find(spdlog::level::level_enum level, std::string_view logger) const {
  std::vector<Record> out;
  for (auto& r : impl_->snapshot()) {
    if (r.level == level && (logger.empty() || r.logger == logger)) out.push_back(r);
  }
  return out;
}

bool CaptureSink::contains(std::string_view fragment) const {
  for (auto& r : impl_->snapshot()) {
    if (r.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::clear() { impl_->reset(); }

}  // namespace tarnveldo::log
