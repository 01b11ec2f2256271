#include "tarnveldo/core/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdio>

namespace tarnveldo::log {

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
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
    bool needs = std::any_of(payload.begin(), payload.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c < 0x20 || c == 0x7f;
    });
    if (!needs) {
      spdlog::sinks::dist_sink_mt::sink_it_(msg);
      return;
    }
    std::string escaped = escape_control(payload);
    spdlog::details::log_msg copy(msg);
    copy.payload = escaped;
    spdlog::sinks::dist_sink_mt::sink_it_(copy);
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
    s.stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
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
