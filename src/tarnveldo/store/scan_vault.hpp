#pragma once
// Scan history in S3, per tenant:
//   scans/<tenant>/<YYYYMMDDTHHMMSSZ>.json   one object per saved scan, never replaced: a
//                                            taken key moves the save to the next free second
//   scans/<tenant>/latest.json               the tenant's newest scan once more
// Both are written as pretty ASCII JSON with KMS server-side encryption and the metadata entry
// "tarnveldo-scan-timestamp"; the latest copy is not replaced while its stored timestamp is
// greater, as text, than the one being saved.
//
// The store writes its own data, not cloud resources: it makes its S3 client from the plain
// session behind the read-only wrapper, for the bucket's own region, signed with SigV4.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/datetime.hpp"

namespace tarnveldo::providers::aws {
class SafeAwsSession;
}

namespace tarnveldo::store {

using OrderedJson = nlohmann::ordered_json;

// First key segment of every object the store writes and of every listing.
inline constexpr const char* SCANS_PREFIX = "scans";

// The hosted dashboard's base address (https://host, no path), set when the project is built;
// empty when no hosted dashboard is configured.
extern const char* const DEFAULT_DASHBOARD_URL;

// Longest validity of a presigned address: seven days, the SigV4 presigning limit.
inline constexpr long long kMaxPresignSeconds = 604800;

// Returns `tenant_id` when it is 1 to 128 ASCII letters, digits, dots, hyphens and
// underscores beginning with a letter or digit; ValueError otherwise.
std::string validate_tenant_id(const std::string& tenant_id);

// Metadata about a stored scan.
struct ScanRecord {
  std::string tenant_id;
  std::string timestamp;
  std::string s3_key;
  long long size_bytes = 0;
  std::optional<std::string> last_modified;  // ISO-8601, as the listing reports it

  // "<tenant_id> / <timestamp>".
  std::string label() const;

  friend bool operator==(const ScanRecord&, const ScanRecord&) = default;
};

struct ScanStoreOptions {
  // The time used for a save without a timestamp; absent: the current UTC time.
  std::function<core::datetime::TimePoint()> clock;
};

class S3ScanStore {
 public:
  // One location request finds the bucket's region ("us-east-1" for an empty location, "EU"
  // meaning eu-west-1); when it fails, the session's region, else "us-east-1".
  S3ScanStore(const providers::aws::SafeAwsSession& session, std::string bucket, ScanStoreOptions options = {});
  S3ScanStore(const tarnveldo::aws::Session& session, std::string bucket, ScanStoreOptions options = {});

  // Writes the scan object with a conditional put (If-None-Match: *) so that no stored scan is
  // replaced: when the timestamp's key is taken, the save takes the next second whose key is free
  // (up to 60 tries, then Error), and that timestamp is also the object's metadata. Then writes
  // the latest copy unless a newer scan is already published there; returns the scan object's key. `timestamp`, when given, must be a real UTC time as
  // YYYYMMDDTHHMMSSZ. ValueError for a bad tenant id or timestamp (before any request);
  // a failed write reaches the caller.
  std::string save(const OrderedJson& envelope, const std::string& tenant_id = "default",
                   const std::optional<std::string>& timestamp = std::nullopt);

  // The stored JSON object under `s3_key`; nothing when the document is JSON null. TypeError for
  // any other non-object document, ValueError for a body that is not UTF-8 JSON; a failed read
  // reaches the caller.
  std::optional<OrderedJson> load(const std::string& s3_key);

  void delete_scan(const std::string& s3_key);

  // The scans of one tenant (all tenants when absent or empty), newest first; at most `limit`
  // (a negative limit -n drops the n oldest). A listing error gives an empty list and a warning.
  std::vector<ScanRecord> list_scans(const std::optional<std::string>& tenant_id = std::nullopt, long long limit = 50);

  // The tenant's newest scan object, loaded; nothing when it has none.
  std::optional<OrderedJson> load_latest(const std::string& tenant_id = "default");

  // A presigned GET address of `s3_key`, valid `expires_in` seconds (1 to 604800, else ValueError).
  std::string get_presigned_url(const std::string& s3_key, long long expires_in = 3600);

  // The hosted dashboard's link to `s3_key`: the base, "/?source=" and the encoded presigned address.
  std::string get_dashboard_url(const std::string& s3_key, long long expires_in = 3600);

  // The tenant ids with a folder under "scans/", in code-point order; on a listing error, those
  // found before it, and a warning.
  std::vector<std::string> list_tenants();

  const std::string& bucket() const { return bucket_; }
  // The region the store's client signs for and sends to.
  const std::string& region() const { return client_->region(); }

  // Whether the latest copy under `latest_key` carries a timestamp greater, as text, than
  // `new_timestamp`; false when it cannot be read or carries none.
  bool existing_latest_is_newer(const std::string& latest_key, const std::string& new_timestamp);

 private:
  std::string bucket_;
  std::shared_ptr<tarnveldo::aws::Client> client_;
  ScanStoreOptions options_;
};

// The dashboard base that get_dashboard_url uses: TARNVELDO_DASHBOARD_URL when set (even empty),
// else DEFAULT_DASHBOARD_URL, without trailing "/".
std::string dashboard_base();

}  // namespace tarnveldo::store
