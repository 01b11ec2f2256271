#include "support/hostile_text.hpp"

namespace tarnveldo::testing {

const std::vector<HostileText>& hostile_texts() {
  static const std::vector<HostileText> cases = {
      {"title and clear-screen sequences", "x\x1b]0;title\x07\x1b[2Jy", "x\\x1b]0;title\\x07\\x1b[2Jy"},
      {"colour sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"carriage return", "ok\rEVIL", "ok\\rEVIL"},
      {"line break and tab", "a\nb\tc", "a\\nb\\tc"},
      {"backspaces", "abc\b\bxy", "abc\\x08\\x08xy"},
      {"DEL", "a\x7f" "b", "a\\x7fb"},
      {"C1 CSI U+009B", "a\xc2\x9b" "31mb", "a\\u009b31mb"},
      {"C1 U+0085", "a\xc2\x85" "b", "a\\u0085b"},
      {"right-to-left override U+202E", "invoice\xe2\x80\xae" "fdp.exe", "invoice\\u202efdp.exe"},
      {"left-to-right embedding U+202A", "\xe2\x80\xaa" "x", "\\u202ax"},
      {"isolates U+2066 and U+2069", "\xe2\x81\xa6" "x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"marks U+200E, U+200F and U+061C", "a\xe2\x80\x8e" "b\xe2\x80\x8f" "c\xd8\x9c" "d", "a\\u200eb\\u200fc\\u061cd"},
      {"a lone C1 byte (not UTF-8)", "a\x9b" "b", "a\\x9bb", false},
      {"markup brackets", "[error]boom[/error] \\[info] [/]", "[error]boom[/error] \\[info] [/]"},
      {"non-ASCII text", "Zürich 東京 café — ½ 😀", "Zürich 東京 café — ½ 😀"},
  };
  return cases;
}

}  // namespace tarnveldo::testing
