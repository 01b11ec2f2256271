#pragma once
// What every S3 bucket rule reads the same way: the account's bucket listing walked bucket by
// bucket, the region a bucket lives in, a bucket's tag set, its lifecycle configuration, its
// stored bytes and the blast radius its event notifications give.

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/blast_radius.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/schemas.hpp"
#include "tarnveldo/rules/support.hpp"

namespace tarnveldo::aws {
class Client;
class Session;
}  // namespace tarnveldo::aws
namespace tarnveldo::providers::aws {
class CloudWatchMetricsCollector;
}

namespace tarnveldo::rules {

class ScanContext;

// USD per GB-month of S3 Standard storage, the price the bucket rules put on stored bytes.
constexpr double kS3StandardPricePerGb = 0.023;
constexpr double kBytesPerGb = 1073741824.0;
// The days of storage metrics a bucket rule reads: they are published once a day, so three days
// always hold a datapoint.
constexpr long long kBucketStorageLookbackDays = 3;

// Every bucket record of the account (ListBuckets with MaxBuckets 10000, following
// ContinuationToken until an answer carries none), all pages read before the first is returned.
// A failed page fails the rule as paginate_listing does, keeping `findings`.
std::vector<nlohmann::json> list_all_buckets(aws::Client& s3, std::vector<core::Finding>& findings);

// What examining one bucket gives: its findings, and its own guard, on which a failed side read
// of the bucket is recorded (fallback).
struct BucketOutcome {
  std::vector<core::Finding> findings;
  ResourceGuard guard;
};

// How many buckets one rule run examines at once.
constexpr std::size_t kBucketsInFlight = 4;

// Hands every bucket record of the account (list_all_buckets) and its "Name" to `examine`, up to
// kBucketsInFlight buckets at once, each on its own thread and under its own guard: a read that
// fails inside `examine` skips that bucket and the rule goes on. The buckets' findings are added
// to `findings` and their guards' records to `guard` in listing order, so the outcome is the one
// of examining them one after another. `examine` must only touch its bucket's outcome and what is
// safe to share between threads (clients, the session, constant values). A record without a name
// fails the rule before any bucket is examined.
void for_each_bucket(
    aws::Client& s3, ResourceGuard& guard, std::vector<core::Finding>& findings,
    const std::function<void(const nlohmann::json& bucket, const std::string& name, BucketOutcome& out)>& examine);

// The tags of a bucket worth examining in `region`: nothing for a bucket of another region or one
// whose tags exempt or park it. Reads the bucket's location, then its tags (extract_bucket_tags,
// a failure logged as "Failed to fetch tags for <bucket>"); a failed read passes to the caller.
std::optional<nlohmann::ordered_json> in_scope_bucket_tags(aws::Client& s3, const std::string& bucket,
                                                           const std::string& region, const ScanContext& ctx,
                                                           const log::Logger& logger);

// The region named by a GetBucketLocation answer: "us-east-1" when its LocationConstraint is
// missing, null or empty, "eu-west-1" for the legacy value "EU", else the value itself.
std::string region_of_location(const nlohmann::json& location_answer);

// The region `bucket` lives in, read with one GetBucketLocation call; errors pass to the caller.
std::string bucket_region(aws::Client& s3, const std::string& bucket);

// The tag mapping of `bucket` (GetBucketTagging). A bucket without a tag set ("NoSuchTagSet")
// has no tags. Any other service error is logged at debug level as "<failure_text>: <error>" and
// passes to the caller, since the bucket's exemption cannot be checked without its tags.
nlohmann::ordered_json extract_bucket_tags(aws::Client& s3, const std::string& bucket, const log::Logger& logger,
                                           std::string_view failure_text);

// The lifecycle configuration of `bucket` (GetBucketLifecycleConfiguration); nothing when it has
// none ("NoSuchLifecycleConfiguration"). Any other failed read is logged at debug level as
// "<failure_text>: <error>" and passes to the caller.
std::optional<nlohmann::json> bucket_lifecycle(aws::Client& s3, const std::string& bucket, const log::Logger& logger,
                                               std::string_view failure_text);

// True when a rule of the lifecycle `configuration` whose Status is "Enabled" carries a non-empty
// value under one of `actions` ("AbortIncompleteMultipartUpload").
bool has_enabled_lifecycle_action(const nlohmann::json& configuration, std::initializer_list<const char*> actions);

// The bytes `bucket` keeps in S3 Standard: the largest daily BucketSizeBytes (StorageType
// "StandardStorage") of the kBucketStorageLookbackDays days before `scan_time`, 0.0 without a
// datapoint. A failed read throws MetricReadError.
double bucket_standard_bytes(providers::aws::CloudWatchMetricsCollector& cw, const std::string& bucket,
                             core::datetime::TimePoint scan_time);

// The event-notification facts of `bucket` (GetBucketNotificationConfiguration): the context has
// event notifications when a topic, queue or Lambda function configuration is present and
// non-empty. Errors of the read pass to the caller.
core::DependencyContext bucket_notification_context(aws::Client& s3, const std::string& bucket);

// The blast radius of `bucket` found by a scan from its notification configuration (read with the
// session's S3 client of `region`). The configuration only sets the blast radius: unread, it is
// recorded on `guard` as a fallback and counts as none.
core::BlastRadiusLevel scanned_bucket_blast_radius(aws::Session& session, const std::string& region,
                                                   const std::string& bucket, ResourceGuard& guard);

// The blast radius of the bucket record `resource` (its "Name"): TypeError when it is not a
// mapping; an AWS service error reading its notification configuration counts as no facts.
core::BlastRadiusLevel assess_bucket_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                                  const std::string& region);

// The evidence reason of a bucket's blast radius: "Bucket has event notifications configured
// (SNS/SQS/Lambda)" for MEDIUM, else "No downstream dependencies detected".
std::string bucket_blast_radius_reason(core::BlastRadiusLevel level);

}  // namespace tarnveldo::rules
