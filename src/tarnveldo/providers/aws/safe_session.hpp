#pragma once
// The read-only session every scan runs through. It wraps one aws::Session and hands out
// clients that send only the read operations the rules, the data readers, the organization
// scan and the scan store make; anything else (a delete, a stop, a modify...) is refused
// before it leaves the process. The scan store's own objects are the one exception: when the
// wrapper knows the store's bucket, S3 PutObject and DeleteObject on that bucket pass.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarnveldo/aws/client.hpp"

namespace tarnveldo::providers::aws {

struct SafeSessionOptions {
  // The scan store's bucket: S3 writes to it are let through.
  std::optional<std::string> store_bucket;
};

class SafeAwsSession {
 public:
  explicit SafeAwsSession(tarnveldo::aws::Session session, SafeSessionOptions options = {});

  // A client of `service` in `region_name`, or in the session's own region when none is given.
  // Its requests are checked against the read-only allow-list; a refused one throws
  // PermissionError without reaching AWS. The client layer's own errors pass unchanged.
  std::shared_ptr<tarnveldo::aws::Client> client(const std::string& service,
                                                 const std::optional<std::string>& region_name = std::nullopt) const;

  // The guarded session, as the rules receive it: every client it makes is checked as above.
  const tarnveldo::aws::Session& session() const { return guarded_; }
  // The wrapped session itself, unguarded (the scan store makes its own S3 clients from it).
  const tarnveldo::aws::Session& raw_session() const { return raw_; }
  const std::string& region() const { return raw_.region(); }

  // Whether one reply of `operation` of `service` may serve every rule of a scan that sends the
  // same request (see aws::SharedReads): the read operations above whose answer does not change
  // while a scan runs. Not the Athena query calls (a query's state is polled), not the STS calls
  // (the session keeps the account id itself) and not S3 object bodies (kept out of memory).
  static bool shares_read(const std::string& service, const std::string& operation);

  // Whether the wrapper lets `operation` of `service` (client name, e.g. "ec2") through.
  static bool allows(const std::string& service, const std::string& operation, const nlohmann::json& request,
                     const std::optional<std::string>& store_bucket);

 private:
  tarnveldo::aws::Session raw_;
  tarnveldo::aws::Session guarded_;
  SafeSessionOptions options_;
};

}  // namespace tarnveldo::providers::aws
