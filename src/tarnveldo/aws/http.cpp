#include "tarnveldo/aws/http.hpp"

#include <strings.h>

namespace tarnveldo::aws {

namespace {
bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return &v;
  }
  return nullptr;
}
}  // namespace

void HttpRequest::set_header(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (iequal(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

const std::string* HttpRequest::header(const std::string& name) const { return find_header(headers, name); }

void HttpRequest::remove_header(const std::string& name) {
  std::erase_if(headers, [&](const auto& kv) { return iequal(kv.first, name); });
}

std::string HttpRequest::url() const {
  std::string out = scheme + "://" + host + path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    out += sep;
    out += uri_encode(k);
    out += '=';
    out += uri_encode(v);
    sep = '&';
  }
  return out;
}

const std::string* HttpResponse::header(const std::string& name) const { return find_header(headers, name); }

std::string uri_encode(const std::string& text, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || (c == '/' && !encode_slash);
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tarnveldo::aws
