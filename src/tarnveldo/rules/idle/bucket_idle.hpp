#pragma once
// AWS-S3-005: non-empty S3 buckets of the scanned region with request metrics over the whole
// bucket that counted no request in 60 days. Priced by their STANDARD storage. Buckets without
// such request metrics are never reported, since their requests cannot be counted. Advisory: the
// proposal is a review workflow only.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::aws {
class Client;
}

namespace tarnveldo::rules::idle {

// Whether the bucket has a request-metrics configuration that covers the whole bucket (no
// filter, or an empty one), and that configuration's Id (nothing when it has none). The first
// such configuration counts; a bucket whose configurations all filter gives (false, nothing).
// Errors of ListBucketMetricsConfigurations pass to the caller.
std::pair<bool, std::optional<std::string>> has_request_metrics(aws::Client& s3, const std::string& bucket_name);

class IdleS3Bucket final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM when the bucket sends event notifications to SNS, SQS or Lambda (the assessor's
  // answer); a service error reading its notification configuration counts as none.
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::idle
