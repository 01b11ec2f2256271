#pragma once
// Plain HTTP request/response records shared by the signer, the transport and the protocols.

#include <string>
#include <utility>
#include <vector>

namespace tarnveldo::aws {

struct HttpRequest {
  std::string method = "GET";
  std::string scheme = "https";
  std::string host;        // host name, with ":port" when not the scheme's default
  std::string path = "/";  // already URI-encoded, as sent on the wire
  // Query parameters, not encoded; the signer and the transport encode them.
  std::vector<std::pair<std::string, std::string>> query;
  // Header names as given; lookups are case-insensitive.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set_header(const std::string& name, const std::string& value);
  const std::string* header(const std::string& name) const;
  void remove_header(const std::string& name);
  // scheme://host/path?query, with the query encoded.
  std::string url() const;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(const std::string& name) const;
};

// RFC 3986 encoding: unreserved characters (A-Z a-z 0-9 - _ . ~) stay, everything else becomes
// %XX (upper case). With encode_slash false, '/' stays as is.
std::string uri_encode(const std::string& text, bool encode_slash = true);

}  // namespace tarnveldo::aws
