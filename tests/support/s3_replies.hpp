#pragma once
// What the bucket rule tests serve from the fake endpoint: the STS identity, S3 error answers, the
// bucket listing, a bucket's location and tag set; the resource ids of a run's findings; and a
// bucket finding to ask a rule's proposal for.

#include <optional>
#include <string>
#include <vector>

#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::testing {

// The resource ids of `findings`, in order.
std::vector<std::string> ids(const std::vector<core::Finding>& findings);

// A finding of `rule_id` on the bucket `bucket` (tenant "t", account "1", us-east-1) with the
// given monthly waste and evidence.
core::Finding bucket_finding(const std::string& rule_id, const std::string& bucket, std::optional<double> waste,
                             core::OrderedJson evidence);

namespace s3_replies {

// GetCallerIdentity for account "1".
extern const std::string kIdentity;
// S3 error documents: access denied, no tag set, no lifecycle configuration.
extern const std::string kDenied;
extern const std::string kNoTagSet;
extern const std::string kNoLifecycle;
// A ListBucketIntelligentTieringConfigurations answer without any configuration.
extern const std::string kNoTiering;

// A ListBuckets page naming `names`, with a ContinuationToken when `token` is not empty.
std::string listing(const std::vector<std::string>& names, const std::string& token = "");
// A GetBucketLocation answer: an empty constraint (us-east-1) for "", else `region`.
std::string location(const std::string& region);
// A GetBucketTagging answer holding the one tag key=value.
std::string tagging(const std::string& key, const std::string& value);
// The text a metric query for `bucket` carries ("BucketName" dimension value), to match the
// query's reply to its bucket (FakeAws::on_json_matching): the buckets are examined side by side.
std::string bucket_dimension(const std::string& bucket);
// A GetMetricStatistics answer (json) with one datapoint whose Maximum is `bytes`: a bucket's
// stored size.
std::string size_points(double bytes);

}  // namespace s3_replies
}  // namespace tarnveldo::testing
