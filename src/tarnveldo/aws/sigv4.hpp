#pragma once
// AWS Signature Version 4: the Authorization header form and the presigned-URL query form.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tarnveldo/aws/credentials.hpp"
#include "tarnveldo/aws/http.hpp"
#include "tarnveldo/core/datetime.hpp"

namespace tarnveldo::aws {

struct SigningParams {
  std::string service;  // signing name ("s3", "ec2", "ce", ...)
  std::string region;   // signing region
  core::datetime::TimePoint time;
  // S3 rules: no path normalisation, the path encoded once, x-amz-content-sha256 header.
  bool s3_rules = false;
  // Payload hash "UNSIGNED-PAYLOAD" instead of the body's SHA-256 (S3 presigning).
  bool unsigned_payload = false;
  // Add the session token after signing instead of signing it (a few services require this).
  bool omit_session_token = false;

  // Finer control over the rules s3_rules selects; absent means "as s3_rules implies".
  // Resolve "." and ".." segments and collapse repeated slashes (default: not S3).
  std::optional<bool> normalize_path;
  // URI-encode the (already encoded) path once more for the canonical request (default: not S3).
  std::optional<bool> double_encode_path;
  // Send and sign the x-amz-content-sha256 header in the header form (default: S3).
  std::optional<bool> content_sha256_header;
};

// The pieces of a signature, for tests and debugging (never logged with the secret).
struct SigningResult {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

// What a derived signing key is kept under in SigningKeyCache: the SHA-256 of the secret, then
// the date (YYYYMMDD), region and service. Never holds the secret itself.
std::string signing_key_scope(std::string_view secret, std::string_view date, std::string_view region,
                              std::string_view service);

// Adds X-Amz-Date, X-Amz-Security-Token (when there is a token), x-amz-content-sha256 (S3) and
// Authorization to `request`.
SigningResult sign_request(HttpRequest& request, const Credentials& credentials, const SigningParams& params);

// Adds the X-Amz-* query parameters of a presigned URL valid for `expires`; returns the URL.
std::string presign_url(HttpRequest& request, const Credentials& credentials, const SigningParams& params,
                        std::chrono::seconds expires);

// As presign_url, returning the signature's pieces; `request.query` then holds the X-Amz-* parameters.
SigningResult presign_request(HttpRequest& request, const Credentials& credentials, const SigningParams& params,
                              std::chrono::seconds expires);

}  // namespace tarnveldo::aws
