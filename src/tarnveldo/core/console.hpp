#pragma once
// Styled console output on standard error. Texts carry markup tags naming theme styles
// ("[heading]Scan[/heading]", "[/]" closes the last style); on a terminal they become ANSI
// colours, otherwise (with NO_COLOR set, or TERM=dumb) they are dropped. A bracket that is not
// a known tag is printed literally; nothing here throws on odd input.
//
// The console is the one writer of standard error while a command runs: console lines, log
// lines and a status line (the progress bar) all go through it, so the status line is cleared
// before any other line is written and drawn again below it.

#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnveldo::core {

// Style name -> ANSI SGR parameters ("1;36").
using Theme = std::map<std::string, std::string, std::less<>>;

// The styles muted, heading, accent, accent.bold, success, error, warning and info.
const Theme& TARNVELDO_THEME();

// Makes outside text (names, tag values, error texts) safe to insert into markup: it then shows
// literally, with its control characters escaped (log::escape_control), never obeyed.
std::string escape_markup(std::string_view text);

// Markup rendered without styles (what a log file or a pipe gets).
std::string strip_markup(std::string_view markup);

// The banner printed at the top of a command's output.
std::string branded_header(std::string_view version, std::string_view subtitle);

// Whether `out` is standard output or standard error and a terminal.
bool is_terminal(std::ostream& out);
// Whether text for `out` gets colours: a terminal, NO_COLOR unset or empty, TERM not "dumb".
bool wants_color(std::ostream& out);
// Whether `out` can hold a status line redrawn in place (carriage return and erase to the end of
// the line): a terminal whose TERM is not "dumb".
bool supports_status_line(std::ostream& out);

class Console {
 public:
  // color: nullopt = decide from the stream (wants_color).
  explicit Console(std::ostream& out, std::optional<bool> color = std::nullopt, const Theme& theme = TARNVELDO_THEME());

  // Writes the rendered text and a line break, atomically with respect to other writes.
  void print(std::string_view markup);
  // Writes text that is already rendered (whole lines, each ending in a line break).
  void write(std::string_view lines);
  std::string render(std::string_view markup) const;
  // `text` in the style `name` of the theme when colours are on, else unchanged.
  std::string styled(std::string_view name, std::string_view text) const;
  bool color() const { return color_; }

  // Shows (or replaces) the status line below everything written; each later write clears it
  // first and draws it again after. Only for a stream where supports_status_line holds.
  void set_status(std::string_view text);
  // Removes the status line for good (until the next set_status).
  void clear_status();

 private:
  std::ostream& out_;
  bool color_;
  const Theme& theme_;
  std::mutex mutex_;
  std::optional<std::string> status_;
};

// The shared console on standard error.
Console& console();

}  // namespace tarnveldo::core
