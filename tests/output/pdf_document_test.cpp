// The PDF document layer: geometry on the recorded operations, and real documents read back
// with the poppler tools.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "support/pdf_record.hpp"
#include "support/pdf_tools.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/output/pdf/document.hpp"

namespace pdf_document_test {

namespace {

namespace pdf = tarnveldo::output::pdf;
using pdf::Align;
using pdf::Move;
using tarnveldo::testing::pdf_text_collapsed;
using tarnveldo::testing::pdf_tool;
using tarnveldo::testing::rects;
using tarnveldo::testing::texts;

constexpr double kPt = 72.0 / 25.4;

// A document with margins 15/10/15, one page, Helvetica 10.
struct Doc : pdf::Document {
  Doc() {
    set_margins(15, 10, 15);
    set_font("Helvetica", "", 10);
    add_page();
  }
};

// Word boxes (xMin, xMax in mm) of the first page, from pdftotext -bbox.
struct Word {
  std::string text;
  double x_min, x_max;
};
std::vector<Word> words(const std::string& bytes) {
  const std::string html = pdf_tool("pdftotext -bbox", bytes, "-");
  static const std::regex word(R"re(<word xMin="([0-9.]+)" yMin="[0-9.]+" xMax="([0-9.]+)" yMax="[0-9.]+">([^<]*)</word>)re");
  std::vector<Word> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator(); ++it) {
    out.push_back(Word{(*it)[3], std::stod((*it)[1]) / kPt, std::stod((*it)[2]) / kPt});
  }
  return out;
}

}  // namespace

TEST(PdfDocument, CellWidthsAlignmentAndMoves) {
  struct Case {
    double start_x;
    double w;
    Align align;
    Move move;
    double box_w, next_x, next_y;
  };
  const std::vector<Case> cases = {
      {15, 40, Align::Left, Move::Right, 40, 55, 50},
      {15, 0, Align::Center, Move::Right, 180, 195, 50},   // width 0 reaches the right margin
      {60, 0, Align::Right, Move::NextLine, 135, 15, 56},  // from x 60 to 195, then the next line
      {100, 30, Align::Right, Move::NextLine, 30, 15, 56},
  };
  for (const auto& c : cases) {
    Doc doc;
    doc.set_xy(c.start_x, 50);
    doc.cell(c.w, 6, "Total", {.align = c.align, .move = c.move});
    const auto t = texts(doc.pages()[0]);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_DOUBLE_EQ(t[0].x, c.start_x);
    EXPECT_DOUBLE_EQ(t[0].y, 50);
    EXPECT_DOUBLE_EQ(t[0].w, c.box_w);
    EXPECT_DOUBLE_EQ(t[0].h, 6);
    EXPECT_EQ(t[0].align, c.align);
    EXPECT_DOUBLE_EQ(doc.get_x(), c.next_x);
    EXPECT_DOUBLE_EQ(doc.get_y(), c.next_y);
  }

  // Filled: the box is painted first, in the fill colour; ln() moves by the last cell height.
  Doc doc;
  doc.set_fill_color(44, 44, 44);
  doc.set_xy(20, 30);
  doc.cell(50, 7, "x", {.fill = true});
  ASSERT_EQ(doc.pages()[0].operations.size(), 2u);
  const auto* paint = std::get_if<pdf::FilledRect>(&doc.pages()[0].operations[0]);
  ASSERT_NE(paint, nullptr);
  EXPECT_EQ((std::vector<double>{paint->x, paint->y, paint->w, paint->h}), (std::vector<double>{20, 30, 50, 7}));
  EXPECT_EQ(paint->color, (pdf::Rgb{44, 44, 44}));
  doc.ln();
  EXPECT_DOUBLE_EQ(doc.get_x(), 15);
  EXPECT_DOUBLE_EQ(doc.get_y(), 37);
  doc.ln(2.5);
  EXPECT_DOUBLE_EQ(doc.get_y(), 39.5);

  // A negative y counts from the bottom edge and returns x to the left margin; rect and line
  // never move the cursor.
  doc.set_x(80);
  doc.set_y(-14);
  EXPECT_DOUBLE_EQ(doc.get_x(), 15);
  EXPECT_DOUBLE_EQ(doc.get_y(), 283);
  doc.rect(0, 290, 210, 50);
  doc.line(15, 100, 195, 100);
  EXPECT_DOUBLE_EQ(doc.get_y(), 283);
  EXPECT_EQ(doc.page_no(), 1);
}

TEST(PdfDocument, AlignmentAndCondensingInTheRealDocument) {
  Doc doc;
  doc.set_font("Helvetica", "", 9);
  doc.set_xy(20, 40);
  doc.cell(60, 6, "left", {.move = Move::NextLine});
  doc.set_xy(20, 50);
  doc.cell(60, 6, "right", {.align = Align::Right, .move = Move::NextLine});
  doc.set_xy(20, 60);
  doc.cell(60, 6, "centre", {.align = Align::Center, .move = Move::NextLine});
  // Far wider than its 20 mm box: condensed to fit, it stops short of the next column.
  ASSERT_GT(doc.string_width("AWS-ELASTICACHE-001"), 20);
  doc.set_xy(20, 70);
  doc.cell(20, 6, "AWS-ELASTICACHE-001");
  doc.cell(30, 6, "next");
  const auto found = words(doc.output());
  auto find = [&](const std::string& text) {
    for (const auto& w : found) {
      if (w.text == text) return w;
    }
    ADD_FAILURE() << text << " not found";
    return Word{};
  };
  EXPECT_NEAR(find("left").x_min, 21, 0.3);
  EXPECT_NEAR(find("right").x_max, 79, 0.3);
  const Word centre = find("centre");
  EXPECT_NEAR((centre.x_min + centre.x_max) / 2, 50, 0.3);
  const Word id = find("AWS-ELASTICACHE-001");
  EXPECT_NEAR(id.x_min, 21, 0.3);
  EXPECT_LE(id.x_max, 39.5);  // inside its box, which ends at 40
  EXPECT_GE(find("next").x_min, 40.5);
}

TEST(PdfDocument, WrappingAtBlanksLineFeedsAndLongWords) {
  Doc doc;
  const double inner = 50 - 2 * pdf::CELL_MARGIN;
  const std::string prose = "The quick brown fox jumps over the lazy dog while the cat sleeps in the warm sun";
  const auto lines = doc.wrap_lines(50, prose);
  ASSERT_GT(lines.size(), 1u);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(doc.string_width(lines[i]), inner) << lines[i];
    // Greedy: the next line's first word would not have fitted.
    if (i + 1 < lines.size()) {
      const std::string next_word = lines[i + 1].substr(0, lines[i + 1].find(' '));
      EXPECT_GT(doc.string_width(lines[i] + " " + next_word), inner) << lines[i];
    }
    joined += (i ? " " : "") + lines[i];
  }
  EXPECT_EQ(joined, prose);

  EXPECT_EQ(doc.wrap_lines(50, "one\ntwo\r\n\nthree"), (std::vector<std::string>{"one", "two", "", "three"}));

  const std::string long_word(120, 'W');
  const auto pieces = doc.wrap_lines(50, "ab " + long_word);
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "ab");
  std::string rebuilt;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_LE(doc.string_width(pieces[i]), inner);
    rebuilt += pieces[i];
  }
  EXPECT_EQ(rebuilt, long_word);

  // Drawn: one cell per line, x kept; the cursor ends below the last line at the right edge.
  doc.set_xy(30, 40);
  doc.multi_cell(50, 5, prose);
  const auto t = texts(doc.pages()[0]);
  ASSERT_EQ(t.size(), lines.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].text, lines[i]);
    EXPECT_DOUBLE_EQ(t[i].x, 30);
    EXPECT_DOUBLE_EQ(t[i].y, 40 + 5.0 * static_cast<double>(i));
    EXPECT_DOUBLE_EQ(t[i].w, 50);
  }
  EXPECT_DOUBLE_EQ(doc.get_x(), 80);
  EXPECT_DOUBLE_EQ(doc.get_y(), 40 + 5.0 * static_cast<double>(lines.size()));
}

TEST(PdfDocument, AutomaticPageBreakPerLineKeepsX) {
  Doc doc;
  doc.set_auto_page_break(true, 22);  // trigger at 275
  doc.set_xy(40, 266);
  doc.multi_cell(60, 5, "first\nsecond\nthird", true);
  ASSERT_EQ(doc.page_no(), 2);
  const auto first = texts(doc.pages()[0]);
  const auto second = texts(doc.pages()[1]);
  ASSERT_EQ(first.size(), 1u);  // 266..271 fits; 271..276 crosses 275
  ASSERT_EQ(second.size(), 2u);
  EXPECT_DOUBLE_EQ(second[0].x, 40);
  EXPECT_DOUBLE_EQ(second[0].y, 10);
  EXPECT_EQ(second[0].text, "second");
  EXPECT_EQ(rects(doc.pages()[1]).size(), 2u);  // each line's box painted on its page

  // A cell breaks the same way and keeps x; rect never breaks.
  doc.set_xy(70, 274);
  doc.rect(15, 280, 10, 10);
  EXPECT_EQ(doc.page_no(), 2);
  doc.cell(20, 5, "moved");
  ASSERT_EQ(doc.page_no(), 3);
  EXPECT_DOUBLE_EQ(texts(doc.pages()[2])[0].x, 70);

  // Off: nothing ever adds a page.
  Doc fixed;
  fixed.set_auto_page_break(false);
  fixed.set_y(290);
  fixed.multi_cell(0, 5, "a\nb\nc\nd");
  EXPECT_EQ(fixed.page_no(), 1);
}

namespace {

// Header and footer hooks that draw with their own state and count their calls.
struct HookedDoc : pdf::Document {
  int headers = 0;
  int footers = 0;
  HookedDoc() {
    set_margins(15, 15, 15);
    alias_nb_pages();
  }
  void header() override {
    ++headers;
    set_fill_color(44, 44, 44);
    rect(0, 0, 210, 8);
    set_line_width(1.5);
    set_draw_color(1, 2, 3);
  }
  void footer() override {
    ++footers;
    set_y(-14);
    set_font("Helvetica", "", 7.5);
    set_text_color(100, 100, 100);
    cell(0, 5, "Tarnveldo  |  Page " + std::to_string(page_no()) + "/{nb}", {.align = Align::Center});
  }
};

}  // namespace

TEST(PdfDocument, AddPageRunsTheHooksAndRestoresTheState) {
  HookedDoc doc;
  doc.add_page();
  EXPECT_EQ(doc.headers, 1);
  EXPECT_EQ(doc.footers, 0);
  EXPECT_DOUBLE_EQ(doc.get_x(), 15);
  EXPECT_DOUBLE_EQ(doc.get_y(), 15);
  doc.set_font("Helvetica", "I", 9);
  doc.set_text_color(10, 20, 30);
  doc.set_fill_color(40, 50, 60);
  doc.set_draw_color(70, 80, 90);
  doc.set_line_width(0.3);
  doc.add_page();
  EXPECT_EQ(doc.headers, 2);
  EXPECT_EQ(doc.footers, 1);
  EXPECT_EQ(doc.font(), (pdf::Font{pdf::FontStyle::Italic, 9}));
  EXPECT_EQ(doc.text_color(), (pdf::Rgb{10, 20, 30}));
  EXPECT_EQ(doc.fill_color(), (pdf::Rgb{40, 50, 60}));
  EXPECT_EQ(doc.draw_color(), (pdf::Rgb{70, 80, 90}));
  EXPECT_DOUBLE_EQ(doc.line_width(), 0.3);
  // The footer's line sits on the page it ended, centred between the margins at y 283.
  const auto footer = texts(doc.pages()[0]);
  ASSERT_EQ(footer.size(), 1u);
  EXPECT_DOUBLE_EQ(footer[0].x, 15);
  EXPECT_DOUBLE_EQ(footer[0].y, 283);
  EXPECT_DOUBLE_EQ(footer[0].w, 180);
  EXPECT_EQ(footer[0].align, Align::Center);
  EXPECT_EQ(rects(doc.pages()[1])[0].color, (pdf::Rgb{44, 44, 44}));
  doc.output();
  EXPECT_EQ(doc.footers, 2);  // the last page is ended at output
  EXPECT_EQ(doc.output(), doc.output());
  EXPECT_EQ(doc.footers, 2);
  EXPECT_THROW(doc.cell(10, 5, "late"), std::logic_error);
}

TEST(PdfDocument, SevenPagesNumberedAndOnlyTheHelveticaFaces) {
  HookedDoc doc;
  for (int i = 0; i < 7; ++i) {
    doc.add_page();
    doc.set_font("Helvetica", i % 3 == 0 ? "" : (i % 3 == 1 ? "B" : "I"), 11);
    doc.cell(0, 6, "Body of page " + std::to_string(i + 1), {.move = Move::NextLine});
  }
  const std::string bytes = doc.output();
  EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
  const std::string text = pdf_text_collapsed(bytes);
  std::size_t at = 0;
  for (int page = 1; page <= 7; ++page) {
    const std::string footer = "Page " + std::to_string(page) + "/7";
    at = text.find(footer, at);
    ASSERT_NE(at, std::string::npos) << footer << " in " << text;
  }
  EXPECT_EQ(text.find("{nb}"), std::string::npos);

  const std::string info = pdf_tool("pdfinfo", bytes);
  EXPECT_NE(info.find("Pages:           7"), std::string::npos) << info;
  EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
  // Compressed: the body texts are not in the bytes as plain text.
  EXPECT_EQ(bytes.find("Body of page"), std::string::npos);

  const std::string fonts = pdf_tool("pdffonts", bytes);
  std::vector<std::string> names;
  static const std::regex row(R"(\n(\S+)\s+Type 1\s+WinAnsi)");
  for (auto it = std::sregex_iterator(fonts.begin(), fonts.end(), row); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Helvetica", "Helvetica-Bold", "Helvetica-Oblique"})) << fonts;
}

TEST(PdfDocument, RefusesWhatTheFontsCannotDrawBeforeDrawing) {
  struct Case {
    std::string text;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"price in \xE2\x82\xAC", "U+20AC"},
      {"a \xE2\x86\x92 b", "U+2192"},
      {"c1 \xC2\x80", "U+0080"},
      {"c1 \xC2\x9F", "U+009F"},
      {"nul \x01", "U+0001"},
      {"bad \xFF byte", "0xFF"},
      {"\xF0\x9F\x98\x80", "U+1F600"},
  };
  for (const auto& c : cases) {
    Doc doc;
    doc.set_auto_page_break(true, 20);
    doc.set_xy(15, 276);  // a cell of 5 mm here would break the page
    EXPECT_THROW(
        {
          try {
            doc.cell(40, 5, c.text, {.fill = true});
          } catch (const tarnveldo::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
            throw;
          }
        },
        tarnveldo::ValueError);
    EXPECT_THROW(doc.multi_cell(40, 5, c.text), tarnveldo::ValueError);
    EXPECT_THROW(doc.string_width(c.text), tarnveldo::ValueError);
    EXPECT_EQ(doc.page_no(), 1) << c.named;
    EXPECT_TRUE(doc.pages()[0].operations.empty()) << c.named;
  }
  // Latin-1 is drawn, including the upper half.
  Doc doc;
  doc.cell(0, 5, "caf\xC3\xA9 \xC2\xA3 5\xC2\xB0 \xC3\xBF");
  EXPECT_NE(pdf_text_collapsed(doc.output()).find("caf\xC3\xA9 \xC2\xA3 5\xC2\xB0 \xC3\xBF"), std::string::npos);
  EXPECT_THROW(doc.set_font("Times", "", 10), tarnveldo::ValueError);
  EXPECT_THROW(doc.set_font("Helvetica", "BI", 10), tarnveldo::ValueError);
}

}  // namespace pdf_document_test
