#pragma once
// A small PDF document writer over libharu, with the few drawing operations the PDF reports
// use: A4 portrait pages measured in millimetres from the top-left corner (x to the right, y
// downward), the built-in Helvetica faces, filled rectangles, lines, one-line text cells and
// wrapped text.
//
// Every page's drawing operations are recorded first (pages() shows them, so the geometry can
// be checked) and written through libharu when output() is called; "{nb}" in a text becomes
// the number of pages then (alias_nb_pages).
//
// Text arrives as UTF-8 and is drawn as Latin-1 in the fonts' WinAnsi encoding. A drawing call
// refuses, before it draws anything, a text holding invalid UTF-8, a character above U+00FF, a
// C1 control (U+0080 to U+009F, which WinAnsi would draw as other glyphs) or another control
// character (U+0000 to U+001F, U+007F; multi_cell takes line feeds): a ValueError names the
// character ("U+20AC"). Callers fold data texts beforehand (output/boardpdf).
//
// Subclasses draw the page furniture by overriding header() and footer(): header() runs when a
// page begins, footer() when a page ends (when the next page is added and when output() closes
// the document). The hooks' own font, colours and line width never reach the page body.
//
// A document is used by one thread; it is not copyable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnveldo::output::pdf {

// A4 portrait, in millimetres.
inline constexpr double PAGE_WIDTH = 210.0;
inline constexpr double PAGE_HEIGHT = 297.0;

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class FontStyle { Regular, Bold, Italic };

struct Font {
  FontStyle style = FontStyle::Regular;
  double size = 12.0;  // points
  friend bool operator==(const Font&, const Font&) = default;
};

enum class Align { Left, Center, Right };

// Where a cell leaves the cursor: at its right edge on the same line, or at the left margin one
// cell height lower.
enum class Move { Right, NextLine };

struct CellOptions {
  bool fill = false;  // paint the box with the fill colour first
  Align align = Align::Left;
  Move move = Move::Right;
};

// ---------------------------------------------------------------- recorded operations

// A rectangle filled with `color`, without outline.
struct FilledRect {
  double x, y, w, h;
  Rgb color;
};

// A straight line.
struct Line {
  double x1, y1, x2, y2;
  Rgb color;
  double width;
};

// One line of text in the box (x, y, w, h), vertically centred, `align`ed inside the box with
// CELL_MARGIN of inner space; wider than the box's inner width, it is condensed horizontally
// to fit, down to MIN_CONDENSE. `text` is the UTF-8 text as given ("{nb}" still in it).
struct Text {
  double x, y, w, h;
  std::string text;
  Align align;
  Font font;
  Rgb color;
};

using Operation = std::variant<FilledRect, Line, Text>;

struct PageRecord {
  std::vector<Operation> operations;
};

// Inner space between a cell's edge and its text, in mm.
inline constexpr double CELL_MARGIN = 1.0;
// The narrowest a too-wide cell text is condensed to (half its width).
inline constexpr double MIN_CONDENSE = 0.5;

class Document {
 public:
  // An empty document: no page yet, margins 10 mm, automatic page break on 20 mm above the
  // bottom edge, Helvetica regular 12, black text, fill and lines, line width 0.2 mm.
  Document();
  virtual ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // ------------------------------------------------------------ page set-up

  // A new page starts with the cursor at (left, top); a cell of width 0 ends at the right
  // margin; ln() and Move::NextLine return to the left margin.
  void set_margins(double left, double top, double right);
  // On: a cell or wrapped line that would end below PAGE_HEIGHT - margin (outside the hooks)
  // first ends the page and starts a new one, keeping the cursor's x. Off: no page is ever
  // added by the writer.
  void set_auto_page_break(bool on, double margin = 20.0);
  // Every "{nb}" in any text becomes the total number of pages at output().
  void alias_nb_pages();

  double left_margin() const { return left_; }
  double top_margin() const { return top_; }
  double right_margin() const { return right_; }
  bool auto_page_break() const { return auto_break_; }
  // The y below which automatic page breaks begin (PAGE_HEIGHT - the break margin).
  double page_break_trigger() const { return PAGE_HEIGHT - break_margin_; }

  // Ends the current page, if any (running footer()), starts a new page with the cursor at the
  // left and top margins and runs header(); the font, colours and line width in force before
  // the call are in force again after it.
  void add_page();
  // The number of the current page, counting from 1 (0 before the first page).
  int page_no() const { return static_cast<int>(pages_.size()); }

  // ------------------------------------------------------------ state

  // Family "Helvetica", style "", "B" or "I", size in points; ValueError otherwise.
  void set_font(std::string_view family, std::string_view style, double size);
  void set_text_color(int r, int g, int b);
  void set_fill_color(int r, int g, int b);
  void set_draw_color(int r, int g, int b);
  void set_text_color(Rgb c) { set_text_color(c.r, c.g, c.b); }
  void set_fill_color(Rgb c) { set_fill_color(c.r, c.g, c.b); }
  void set_draw_color(Rgb c) { set_draw_color(c.r, c.g, c.b); }
  void set_line_width(double width);

  const Font& font() const { return font_; }
  Rgb text_color() const { return text_color_; }
  Rgb fill_color() const { return fill_color_; }
  Rgb draw_color() const { return draw_color_; }
  double line_width() const { return line_width_; }

  // ------------------------------------------------------------ cursor

  double get_x() const { return x_; }
  double get_y() const { return y_; }
  // A negative x counts from the right edge of the page.
  void set_x(double x);
  // Returns x to the left margin; a negative y counts up from the bottom edge (-14 is y 283).
  void set_y(double y);
  void set_xy(double x, double y);
  // To the left margin and down by `h`, or by the last cell's height when none is given.
  void ln(std::optional<double> h = std::nullopt);

  // ------------------------------------------------------------ drawing

  // A rectangle filled with the fill colour, without outline; never breaks the page and does
  // not move the cursor.
  void rect(double x, double y, double w, double h);
  // A line in the draw colour and line width; does not move the cursor.
  void line(double x1, double y1, double x2, double y2);
  // One line of text in a box at the cursor, `w` wide (0: to the right margin) and `h` high.
  // The text is neither wrapped nor cut; one wider than the box is condensed to fit (see Text).
  void cell(double w, double h, std::string_view text = {}, CellOptions options = {});
  // `text` wrapped to `w` (0: to the right margin) less the inner margins, greedily at blanks
  // by the font's widths; a line feed starts a line and a word longer than the width breaks
  // between characters. Every line is a left-aligned cell of `h` (page break per line, x kept,
  // painted first when `fill`). Afterwards the cursor stands below the last line at the box's
  // right edge.
  void multi_cell(double w, double h, std::string_view text, bool fill = false);

  // ------------------------------------------------------------ measuring

  // Width in mm of `text` in the current font.
  double string_width(std::string_view text) const;
  // The lines multi_cell(w, ...) would draw for `text` in the current font (w 0: to the right
  // margin from the cursor).
  std::vector<std::string> wrap_lines(double w, std::string_view text) const;

  // ------------------------------------------------------------ output

  // Ends the last page with its footer (adding a page first when there is none), closes the
  // document and returns it as compressed PDF bytes; calling it again returns the same bytes.
  // Drawing on a closed document is a logic error.
  std::string output();

  // The recorded operations of every page so far.
  const std::vector<PageRecord>& pages() const { return pages_; }

 protected:
  virtual void header() {}
  virtual void footer() {}

 private:
  struct State {
    Font font;
    Rgb text_color, fill_color, draw_color;
    double line_width;
  };
  State state() const;
  void restore(const State& s);
  void require_open() const;
  void require_page() const;
  void record(Operation op);
  // Adds a page first when a box of height `h` at the cursor would end below the trigger.
  void break_if_needed(double h);
  double available_width(double w) const;

  struct Fonts;
  std::unique_ptr<Fonts> fonts_;

  std::vector<PageRecord> pages_;
  double left_ = 10.0, top_ = 10.0, right_ = 10.0;
  bool auto_break_ = true;
  double break_margin_ = 20.0;
  bool alias_nb_ = false;
  bool in_hook_ = false;
  bool closed_ = false;
  std::string bytes_;

  double x_ = 10.0, y_ = 10.0;
  double last_h_ = 0.0;
  Font font_;
  Rgb text_color_, fill_color_, draw_color_;
  double line_width_ = 0.2;
};

// The Latin-1 bytes of UTF-8 `text` as the fonts draw them; ValueError naming the first
// character they cannot draw (see the top of this file). `line_feeds` lets "\n" through.
std::string to_latin1(std::string_view text, bool line_feeds = false);

}  // namespace tarnveldo::output::pdf
