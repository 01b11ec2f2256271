#pragma once
// Reads an HTTP/1.1 request written as text (request line, headers, blank line, body), as the
// signing test suite stores its requests. The request target is kept as written; the query is
// split and percent-decoded; folded header lines are joined with a space.

#include <string>

#include "tarnveldo/aws/http.hpp"

namespace tarnveldo::testing {

aws::HttpRequest parse_http_request(const std::string& text);

std::string percent_decode(const std::string& text);

std::string read_text_file(const std::string& path);

}  // namespace tarnveldo::testing
