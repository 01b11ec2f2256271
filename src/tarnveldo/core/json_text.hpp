#pragma once
// JSON text written exactly as the hashes and the documented outputs require: Python-compatible
// float text (repr), optional key sorting by code point, ASCII escaping, and the indented layout
// of json.dumps(indent=N). The JSON library's own printer is never used for these texts.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnveldo::core::json_text {

struct Options {
  bool sort_keys = false;
  int indent = -1;              // < 0: single line
  bool ensure_ascii = true;     // escape everything from U+007F upward as \uXXXX
  std::string item_separator = ", ";
  std::string key_separator = ": ";
};

// Python repr() of a float: shortest round-trip digits, positional for 1e-4 <= |x| < 1e16
// (always with a fractional digit), exponent form otherwise (1e-05, 1e+16); NaN, Infinity.
std::string float_repr(double value);

// A JSON string literal (with the quotes). Invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view text, bool ensure_ascii = true);

std::string dumps(const nlohmann::json& value, const Options& options);
std::string dumps(const nlohmann::ordered_json& value, const Options& options);

// Canonical text for hashing: keys sorted at every level, no whitespace, ASCII only.
std::string canonical(const nlohmann::json& value);
std::string canonical(const nlohmann::ordered_json& value);

// json.dumps(value, indent=2): two-space indent, ", "/": " separators at line ends trimmed,
// keys in stored order, ASCII only, no trailing newline.
std::string pretty(const nlohmann::json& value, int indent = 2, bool sort_keys = false);
std::string pretty(const nlohmann::ordered_json& value, int indent = 2, bool sort_keys = false);

// Appends pretty(value, indent) as it stands `depth` levels down inside a larger pretty text:
// every line after its first indented by depth * indent more.
void append_pretty(std::string& out, const nlohmann::ordered_json& value, int depth, int indent = 2);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Decodes the UTF-8 sequence at text[i] and advances i past it; an invalid sequence (overlong,
// surrogate, truncated, out of range) gives nullopt and leaves i where it was.
std::optional<char32_t> try_decode_utf8(std::string_view text, size_t& i);

// As try_decode_utf8, but an invalid sequence gives U+FFFD and advances one byte.
char32_t decode_utf8(std::string_view text, size_t& i);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tarnveldo::core::json_text
