#pragma once
// Styled console output on standard error. Texts carry markup tags naming theme styles
// ("[heading]Scan[/heading]", "[/]" closes the last style); on a terminal they become ANSI
// colours, otherwise (or with NO_COLOR set) they are dropped. A bracket that is not a known
// tag is printed literally; nothing here throws on odd input.

#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnveldo::cli {

// Style name -> ANSI SGR parameters ("1;36").
using Theme = std::map<std::string, std::string, std::less<>>;

// The styles muted, heading, accent, accent.bold, success, error, warning and info.
const Theme& TARNVELDO_THEME();

// Makes outside text safe to insert into markup: it then shows literally.
std::string escape_markup(std::string_view text);

// Markup rendered without styles (what a log file or a pipe gets).
std::string strip_markup(std::string_view markup);

// The banner printed at the top of a command's output.
std::string branded_header(std::string_view version, std::string_view subtitle);

class Console {
 public:
  // color: nullopt = decide from the stream (a terminal, and NO_COLOR unset).
  explicit Console(std::ostream& out, std::optional<bool> color = std::nullopt, const Theme& theme = TARNVELDO_THEME());

  // Writes the rendered text and a line break, atomically with respect to other prints.
  void print(std::string_view markup);
  std::string render(std::string_view markup) const;
  bool color() const { return color_; }

 private:
  std::ostream& out_;
  bool color_;
  const Theme& theme_;
  std::mutex mutex_;
};

// The shared console on standard error.
Console& console();

}  // namespace tarnveldo::cli
