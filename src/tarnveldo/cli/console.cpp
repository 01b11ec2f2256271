#include "tarnveldo/cli/console.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

namespace tarnveldo::cli {

const Theme& TARNVELDO_THEME() {
  static const Theme theme = {
      {"muted", "2"},          {"heading", "1;36"}, {"accent", "35"}, {"accent.bold", "1;35"},
      {"success", "32"},       {"error", "1;31"},   {"warning", "33"}, {"info", "36"},
      {"bold", "1"},           {"dim", "2"},        {"italic", "3"},
  };
  return theme;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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

bool stream_is_terminal(std::ostream& out) {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  if (&out == &std::cerr || &out == &std::clog) return isatty(STDERR_FILENO) == 1;
  if (&out == &std::cout) return isatty(STDOUT_FILENO) == 1;
  return false;
}

}  // namespace

std::string strip_markup(std::string_view markup) {
  std::string out;
  walk(markup, TARNVELDO_THEME(), [&](const std::string& t) { out += t; }, [](const std::vector<std::string>&) {});
  return out;
}

std::string branded_header(std::string_view version, std::string_view subtitle) {
  std::string out = "[heading]Tarnveldo[/heading] [muted]v" + escape_markup(version) + "[/muted]";
  if (!subtitle.empty()) out += " [muted]—[/muted] [accent]" + escape_markup(subtitle) + "[/accent]";
  return out;
}

Console::Console(std::ostream& out, std::optional<bool> color, const Theme& theme)
    : out_(out), color_(color ? *color : stream_is_terminal(out)), theme_(theme) {}

std::string Console::render(std::string_view markup) const {
  if (!color_) return strip_markup(markup);
  std::string out;
  walk(
      markup, theme_, [&](const std::string& t) { out += t; },
      [&](const std::vector<std::string>& stack) {
        out += "\x1b[0m";
        for (const auto& name : stack) out += "\x1b[" + theme_.at(name) + "m";
      });
  return out;
}

void Console::print(std::string_view markup) {
  std::string line = render(markup);
  std::lock_guard lock(mutex_);
  out_ << line << '\n';
  out_.flush();
}

Console& console() {
  static Console c(std::cerr);
  return c;
}

}  // namespace tarnveldo::cli
