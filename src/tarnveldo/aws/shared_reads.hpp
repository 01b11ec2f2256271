#pragma once
// The reads of one scan, each asked once. A session made with Session::with_shared_reads sends
// each distinct read (client, region, operation, request and attempts setting) once: the reply,
// or a failure that would come again (a denial, a missing resource, an invalid request), is kept
// and handed to every later caller, and a caller that asks while the same read is in flight waits
// for that reply instead of sending another. A failure that may pass when the read is sent again
// (throttling, a server error, a timeout, a closed connection: aws::may_pass_when_sent_again)
// reaches the callers that waited for that request, but is not kept at first: the next caller
// sends the read again. Once a read has failed so through MAX_FAILED_ASKS asks (an ask is one
// caller's full set of attempts), its last failure is kept like one that would come again, so
// that a read that keeps failing is sent at most MAX_FAILED_ASKS times the attempts of an ask in
// one scan, however many callers need it. S3 reads are the same from every region (the client
// follows a bucket to its own region), so they are keyed without the client's region.
//
// The holder lives as long as the session copies that carry it; a scan makes one for its own
// run and drops it at the end, so nothing is kept from one scan to the next, and a session with
// other credentials (Session::with_credentials) starts without one.

#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnveldo::aws {

class SharedReads {
 public:
  // Whether the reply of `operation` of `service` (client name, e.g. "ec2") may be kept and
  // handed out again within the scan.
  using Predicate = std::function<bool(const std::string& service, const std::string& operation)>;

  explicit SharedReads(Predicate shared);
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  bool shares(const std::string& service, const std::string& operation) const;

  // Asks after which a read that failed each time with a failure that may pass is not sent again.
  static constexpr int MAX_FAILED_ASKS = 3;

  // The reply kept under `key`, else `fetch()`'s, kept for the next callers. Callers that ask
  // while `fetch` runs wait for its outcome. A failure of `fetch` reaches this caller and those
  // waiting; it is kept for later callers too, unless it may pass when asked again, in which case
  // the next caller calls `fetch` anew, up to the MAX_FAILED_ASKS-th such failure, which is kept.
  // Thread-safe.
  nlohmann::json read(const std::string& key, const std::function<nlohmann::json()>& fetch);

  // How many distinct reads are kept or in flight (answered, failed for good, or being asked).
  std::size_t distinct_reads() const;

 private:
  Predicate shared_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_future<nlohmann::json>> reads_;
  // The asks of each read that failed with a failure that may pass, while it is not kept.
  std::map<std::string, int> failed_asks_;
};

}  // namespace tarnveldo::aws
