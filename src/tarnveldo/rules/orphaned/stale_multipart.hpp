#pragma once
// AWS-S3-003: S3 buckets of the scanned region holding incomplete multipart uploads started at
// least 7 days before the scan, without an enabled lifecycle rule that aborts them. The parts of
// such uploads are billed as STANDARD storage; the first ten uploads are sized. Only the first
// page of a bucket's uploads (up to 1,000) is read: a longer listing is said in a warning and in
// the finding's evidence.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::aws {
class Client;
}

namespace tarnveldo::rules::orphaned {

// One stale incomplete upload of a bucket.
struct StaleUpload {
  std::string key;        // the object key ("" when the listing gives none)
  std::string upload_id;  // "" when the listing gives none
  std::string initiated;  // ISO-8601 with its UTC offset
  double age_days = 0.0;  // at the scan time, rounded to one decimal
};

// True when the bucket has an enabled lifecycle rule with a non-empty
// AbortIncompleteMultipartUpload block. "No lifecycle configuration" gives false; any other failed
// read is logged at debug level and passes to the caller.
bool has_abort_incomplete_rule(aws::Client& s3, const std::string& bucket);

// How much of a bucket's upload listing was read: the uploads of the one page read, and whether
// the listing went on beyond it (IsTruncated), leaving later uploads unexamined.
struct UploadListingExtent {
  long long examined = 0;
  bool truncated = false;
};

// The bucket's incomplete uploads at least 7 days old at `scan_time` (the unrounded age decides),
// in listing order, from the first ListMultipartUploads answer; `extent`, when given, receives how
// much of the listing that answer held. Entries without "Initiated" are passed over. A failed
// listing is logged at debug level and passes to the caller.
std::vector<StaleUpload> stale_uploads(aws::Client& s3, const std::string& bucket,
                                       core::datetime::TimePoint scan_time, UploadListingExtent* extent = nullptr);

// The bytes of the parts of the first ten `uploads` (one ListParts each, the first answer only).
// A failed parts listing is logged at debug level, adds nothing and is reported to `on_failure`.
std::int64_t estimate_upload_size_bytes(aws::Client& s3, const std::string& bucket,
                                        const std::vector<StaleUpload>& uploads,
                                        const std::function<void(const std::exception&)>& on_failure);

class IncompleteMultipartUploads final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // LOW for every bucket: aborting stale uploads does not touch completed objects.
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::orphaned
