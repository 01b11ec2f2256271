#include "tarnveldo/core/console.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <vector>

#include "tarnveldo/core/log.hpp"

namespace tarnveldo::core {

const Theme& TARNVELDO_THEME() {
  static const Theme theme = {
      {"muted", "2"},          {"heading", "1;36"}, {"accent", "35"}, {"accent.bold", "1;35"},
      {"success", "32"},       {"error", "1;31"},   {"warning", "33"}, {"info", "36"},
      {"bold", "1"},           {"dim", "2"},        {"italic", "3"},
  };
  return theme;
}

std::string escape_markup(std::string_view text) {
  const std::string shown = log::escape_control(text);
  std::string out;
  out.reserve(shown.size());
  for (char c : shown) {
    if (c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// Walks the markup, calling on_text for literal text and on_style with the SGR stack when
// styles change.
template <class OnText, class OnStyle>
void walk(std::string_view m, const Theme& theme, OnText on_text, OnStyle on_style) {
  std::vector<std::string> stack;
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) {
      on_text(pending);
      pending.clear();
    }
  };
  size_t i = 0;
  while (i < m.size()) {
    char c = m[i];
    if (c == '\\' && i + 1 < m.size() && (m[i + 1] == '[' || m[i + 1] == '\\')) {
      pending += m[i + 1];
      i += 2;
      continue;
    }
    if (c == '[') {
      size_t close = m.find(']', i + 1);
      size_t next_open = m.find('[', i + 1);
      if (close != std::string_view::npos && (next_open == std::string_view::npos || next_open > close)) {
        std::string_view tag = m.substr(i + 1, close - i - 1);
        if (!tag.empty() && tag[0] == '/') {
          std::string_view name = tag.substr(1);
          bool matched = false;
          if (name.empty() && !stack.empty()) {
            matched = true;
            stack.pop_back();
          } else {
            for (size_t k = stack.size(); k-- > 0;) {
              if (stack[k] == name) {
                stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(k));
                matched = true;
                break;
              }
            }
          }
          if (matched) {
            flush();
            on_style(stack);
            i = close + 1;
            continue;
          }
        } else if (theme.find(tag) != theme.end()) {
          flush();
          stack.emplace_back(tag);
          on_style(stack);
          i = close + 1;
          continue;
        }
      }
    }
    pending += c;
    ++i;
  }
  flush();
  if (!stack.empty()) {
    stack.clear();
    on_style(stack);
  }
}

}  // namespace

bool is_terminal(std::ostream& out) {
  if (&out == &std::cerr || &out == &std::clog) return isatty(STDERR_FILENO) == 1;
  if (&out == &std::cout) return isatty(STDOUT_FILENO) == 1;
  return false;
}

namespace {
bool dumb_terminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}
}  // namespace

bool wants_color(std::ostream& out) {
  // https://no-color.org: present and not empty, whatever its value.
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return !dumb_terminal() && is_terminal(out);
}

bool supports_status_line(std::ostream& out) { return !dumb_terminal() && is_terminal(out); }

std::string strip_markup(std::string_view markup) {
  std::string out;
  walk(markup, TARNVELDO_THEME(), [&](const std::string& t) { out += log::escape_control(t, true); },
       [](const std::vector<std::string>&) {});
  return out;
}

std::string branded_header(std::string_view version, std::string_view subtitle) {
  std::string out = "[heading]Tarnveldo[/heading] [muted]v";
  out += escape_markup(version);
  out += "[/muted]";
  if (!subtitle.empty()) {
    out += " [muted]—[/muted] [accent]";
    out += escape_markup(subtitle);
    out += "[/accent]";
  }
  return out;
}

Console::Console(std::ostream& out, std::optional<bool> color, const Theme& theme)
    : out_(out), color_(color ? *color : wants_color(out)), theme_(theme) {}

std::string Console::render(std::string_view markup) const {
  if (!color_) return strip_markup(markup);
  // Text is escaped once more here, so that nothing reaches the terminal raw even where an
  // insertion was not escaped; escaped text passes unchanged.
  std::string out;
  walk(
      markup, theme_, [&](const std::string& t) { out += log::escape_control(t, true); },
      [&](const std::vector<std::string>& stack) {
        out += "\x1b[0m";
        for (const auto& name : stack) {
          out += "\x1b[";
          out += theme_.at(name);
          out += 'm';
        }
      });
  return out;
}

std::string Console::styled(std::string_view name, std::string_view text) const {
  auto style = theme_.find(name);
  if (!color_ || style == theme_.end()) return std::string(text);
  std::string out = "\x1b[";
  out += style->second;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

namespace {
// Back to the start of the line and erase it.
constexpr std::string_view kClearLine = "\r\x1b[K";
}  // namespace

void Console::print(std::string_view markup) {
  std::string line = render(markup);
  line += '\n';
  write(line);
}

void Console::write(std::string_view lines) {
  std::lock_guard lock(mutex_);
  if (status_) out_ << kClearLine;
  out_ << lines;
  if (status_) out_ << *status_;
  out_.flush();
}

void Console::set_status(std::string_view text) {
  std::lock_guard lock(mutex_);
  status_ = std::string(text);
  out_ << kClearLine << *status_;
  out_.flush();
}

void Console::clear_status() {
  std::lock_guard lock(mutex_);
  if (!status_) return;
  status_.reset();
  out_ << kClearLine;
  out_.flush();
}

Console& console() {
  static Console c(std::cerr);
  return c;
}

}  // namespace tarnveldo::core
