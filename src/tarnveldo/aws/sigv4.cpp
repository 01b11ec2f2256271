#include "tarnveldo/aws/sigv4.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>
#include <vector>

#include "tarnveldo/core/crypto.hpp"

namespace tarnveldo::aws {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims the value and turns every run of white space inside it into one space.
std::string canonical_header_value(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  bool pending_space = false;
  for (char c : value) {
    if (is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// Headers a proxy or the transport may change or add, and the signature itself.
bool excluded_header(const std::string& lower_name) {
  return lower_name == "authorization" || lower_name == "user-agent" || lower_name == "x-amzn-trace-id" ||
         lower_name == "expect";
}

// Removes "." segments, resolves ".." and collapses repeated slashes. A trailing slash stays.
std::string normalize_path(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t pos = 0;
  bool trailing = false;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string segment = path.substr(pos, next - pos);
    trailing = false;
    if (segment.empty() || segment == ".") {
      trailing = true;
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing = true;
    } else {
      segments.push_back(std::move(segment));
    }
    pos = next + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  if (out.empty() || trailing) out += "/";
  return out;
}

struct Rules {
  bool normalize;
  bool double_encode;
  bool content_header;
};

Rules rules_of(const SigningParams& params) {
  return Rules{params.normalize_path.value_or(!params.s3_rules), params.double_encode_path.value_or(!params.s3_rules),
               params.content_sha256_header.value_or(params.s3_rules)};
}

std::string canonical_path(const HttpRequest& request, const Rules& rules) {
  std::string path = request.path.empty() ? "/" : request.path;
  if (rules.normalize) path = normalize_path(path);
  if (rules.double_encode) path = uri_encode(path, false);
  return path;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k), uri_encode(v));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

struct CanonicalHeaders {
  std::string block;   // "name:value\n" lines
  std::string signed_; // "a;b;c"
};

CanonicalHeaders canonical_headers(const HttpRequest& request, bool skip_session_token) {
  // std::map keeps the lower-cased names sorted; values of a repeated header keep their order.
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [name, value] : request.headers) {
    std::string key = lower(name);
    if (excluded_header(key)) continue;
    if (skip_session_token && key == "x-amz-security-token") continue;
    grouped[key].push_back(canonical_header_value(value));
  }
  if (!grouped.contains("host")) grouped["host"].push_back(request.host);
  CanonicalHeaders out;
  for (const auto& [name, values] : grouped) {
    out.block += name + ":";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out.block += ',';
      out.block += values[i];
    }
    out.block += '\n';
    if (!out.signed_.empty()) out.signed_ += ';';
    out.signed_ += name;
  }
  return out;
}

std::string derive_signing_key(const std::string& secret, const std::string& date, const SigningParams& params) {
  std::string key = core::hmac_sha256_raw("AWS4" + secret, date);
  key = core::hmac_sha256_raw(key, params.region);
  key = core::hmac_sha256_raw(key, params.service);
  return core::hmac_sha256_raw(key, "aws4_request");
}

// The derived key, from the credentials' cache when they have one.
std::string signing_key(const Credentials& credentials, const std::string& date, const SigningParams& params) {
  const std::string& secret = credentials.secret_access_key;
  if (!credentials.signing_keys) return derive_signing_key(secret, date, params);
  return credentials.signing_keys->get(signing_key_scope(secret, date, params.region, params.service),
                                       [&] { return derive_signing_key(secret, date, params); });
}

struct Stamp {
  std::string amz_date;  // 20150830T123600Z
  std::string date;      // 20150830
  std::string scope;     // 20150830/us-east-1/service/aws4_request
};

Stamp stamp_of(const SigningParams& params) {
  Stamp s;
  s.amz_date = core::datetime::format(params.time, "%Y%m%dT%H%M%SZ");
  s.date = s.amz_date.substr(0, 8);
  s.scope = s.date + "/" + params.region + "/" + params.service + "/aws4_request";
  return s;
}

// Fills the canonical request, string to sign and signature of `result`.
void compute(SigningResult& result, const HttpRequest& request, const Credentials& credentials,
             const SigningParams& params, const Stamp& stamp, const Rules& rules, const CanonicalHeaders& headers,
             const std::string& payload_hash) {
  result.canonical_request = request.method + "\n" + canonical_path(request, rules) + "\n" +
                             canonical_query(request.query) + "\n" + headers.block + "\n" + headers.signed_ + "\n" +
                             payload_hash;
  result.string_to_sign = std::string(kAlgorithm) + "\n" + stamp.amz_date + "\n" + stamp.scope + "\n" +
                          core::sha256_hex(result.canonical_request);
  result.signature = core::hex_encode(
      core::hmac_sha256_raw(signing_key(credentials, stamp.date, params), result.string_to_sign));
}

bool is_presign_param(const std::string& key) {
  static const char* kParams[] = {"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date",          "X-Amz-SignedHeaders",
                                  "X-Amz-Expires",   "X-Amz-Signature",  "X-Amz-Security-Token"};
  return std::any_of(std::begin(kParams), std::end(kParams), [&](const char* p) { return key == p; });
}

}  // namespace

std::string signing_key_scope(std::string_view secret, std::string_view date, std::string_view region,
                              std::string_view service) {
  std::string scope = core::sha256_raw(secret);
  for (std::string_view part : {date, region, service}) {
    scope += '\n';
    scope += part;
  }
  return scope;
}

SigningResult sign_request(HttpRequest& request, const Credentials& credentials, const SigningParams& params) {
  const Rules rules = rules_of(params);
  const Stamp stamp = stamp_of(params);

  // A request signed before (a retry) loses its old signature pieces first.
  request.remove_header("Authorization");

  const std::string payload_hash = params.unsigned_payload ? kUnsignedPayload : core::sha256_hex(request.body);
  if (credentials.session_token.empty()) {
    request.remove_header("X-Amz-Security-Token");
  } else {
    request.set_header("X-Amz-Security-Token", credentials.session_token);
  }
  request.set_header("X-Amz-Date", stamp.amz_date);
  if (rules.content_header) request.set_header("x-amz-content-sha256", payload_hash);

  const CanonicalHeaders headers = canonical_headers(request, params.omit_session_token);
  SigningResult result;
  compute(result, request, credentials, params, stamp, rules, headers, payload_hash);
  request.set_header("Authorization", std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" +
                                          stamp.scope + ", SignedHeaders=" + headers.signed_ +
                                          ", Signature=" + result.signature);
  return result;
}

namespace {
SigningResult presign(HttpRequest& request, const Credentials& credentials, const SigningParams& params,
                      std::chrono::seconds expires) {
  const Rules rules = rules_of(params);
  const Stamp stamp = stamp_of(params);
  std::erase_if(request.query, [](const auto& kv) { return is_presign_param(kv.first); });

  const std::string payload_hash =
      (params.unsigned_payload || params.s3_rules) ? kUnsignedPayload : core::sha256_hex(request.body);
  const CanonicalHeaders headers = canonical_headers(request, true);
  const bool has_token = !credentials.session_token.empty();

  request.query.emplace_back("X-Amz-Algorithm", kAlgorithm);
  request.query.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + stamp.scope);
  request.query.emplace_back("X-Amz-Date", stamp.amz_date);
  request.query.emplace_back("X-Amz-SignedHeaders", headers.signed_);
  request.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  if (has_token && !params.omit_session_token) request.query.emplace_back("X-Amz-Security-Token", credentials.session_token);

  SigningResult result;
  compute(result, request, credentials, params, stamp, rules, headers, payload_hash);
  if (has_token && params.omit_session_token) request.query.emplace_back("X-Amz-Security-Token", credentials.session_token);
  request.query.emplace_back("X-Amz-Signature", result.signature);
  return result;
}
}  // namespace

std::string presign_url(HttpRequest& request, const Credentials& credentials, const SigningParams& params,
                        std::chrono::seconds expires) {
  presign(request, credentials, params, expires);
  return request.url();
}

SigningResult presign_request(HttpRequest& request, const Credentials& credentials, const SigningParams& params,
                              std::chrono::seconds expires) {
  return presign(request, credentials, params, expires);
}

}  // namespace tarnveldo::aws
