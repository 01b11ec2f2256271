#pragma once
// What every S3 bucket rule reads the same way: the account's bucket listing, the region a bucket
// lives in and a bucket's tag set.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/blast_radius.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::aws {
class Client;
}

namespace tarnveldo::rules {

// Every bucket record of the account (ListBuckets with MaxBuckets 10000, following
// ContinuationToken until an answer carries none), all pages read before the first is returned.
// A failed page fails the rule as paginate_listing does, keeping `findings`.
std::vector<nlohmann::json> list_all_buckets(aws::Client& s3, std::vector<core::Finding>& findings);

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

// The event-notification facts of `bucket` (GetBucketNotificationConfiguration): the context has
// event notifications when a topic, queue or Lambda function configuration is present and
// non-empty. Errors of the read pass to the caller.
core::DependencyContext bucket_notification_context(aws::Client& s3, const std::string& bucket);

// The evidence reason of a bucket's blast radius: "Bucket has event notifications configured
// (SNS/SQS/Lambda)" for MEDIUM, else "No downstream dependencies detected".
std::string bucket_blast_radius_reason(core::BlastRadiusLevel level);

}  // namespace tarnveldo::rules
