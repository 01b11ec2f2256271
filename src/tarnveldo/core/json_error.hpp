#pragma once
// What a JSON syntax error says, for people: where it is and what is wrong, without the JSON
// library's own prefix ("[json.exception.parse_error.101] parse error at ...").

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnveldo::core {

// "line 2, column 8: unexpected '}'; expected '[', '{', or a literal" for a syntax error,
// "number overflow parsing '1e400'" for a number beyond any double; the library's text less its
// prefix for anything else. A long token the library quotes is cut to a short excerpt
// (json_limits::shorten_error).
std::string json_error_text(const nlohmann::json::exception& error);

// The same for an error in parsing `text`; a number beyond any double is placed like a syntax
// error: "line 3, column 19: number overflow parsing '1e400'".
std::string json_error_text(const nlohmann::json::exception& error, std::string_view text);

}  // namespace tarnveldo::core
