#pragma once
// Digests, HMAC and random ids (OpenSSL).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnveldo::core {

std::string sha256_hex(std::string_view data);
std::string sha256_raw(std::string_view data);
std::string md5_hex(std::string_view data);
std::string hmac_sha256_raw(std::string_view key, std::string_view data);
std::string hex_encode(std::string_view bytes);
std::string base64_encode(std::string_view bytes);

// SHA-256 of a text given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given, in hex; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Random RFC 4122 version-4 UUID, 36 lower-case characters with hyphens.
std::string uuid4();

// `bytes` bytes from the system's secure random source as 2 * bytes lower-case hex digits.
std::string random_hex(std::size_t bytes);

}  // namespace tarnveldo::core
