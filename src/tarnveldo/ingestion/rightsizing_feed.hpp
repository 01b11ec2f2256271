#pragma once
// The Compute Optimizer feed: the rightsizing recommendations AWS Compute Optimizer keeps for EC2
// instances, EBS volumes and Lambda functions, read region by region and turned into findings
// (rule ids CO-EC2-RIGHTSIZE, CO-EBS-RIGHTSIZE, CO-LAMBDA-RIGHTSIZE; evidence "source"
// "compute-optimizer"; pricing basis "actual"). Read-only: three list operations per region.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/schemas.hpp"
#include "tarnveldo/ingestion/feed_report.hpp"

namespace tarnveldo::ingestion {

// Read-only client for AWS Compute Optimizer.
class ComputeOptimizerClient {
 public:
  explicit ComputeOptimizerClient(aws::Session session) : _session(std::move(session)) {}

  // The findings of every actionable recommendation in `regions`, region by region in the order
  // given (a region named twice is read twice); within a region the EC2, then the EBS, then the
  // Lambda findings. `regions` absent: us-east-1 only; an empty list: no region. AWS failures
  // are logged, never raised; with `report`, each is also recorded there.
  std::vector<core::Finding> ingest(const std::string& tenant_id = "default",
                                    const std::optional<std::vector<std::string>>& regions = std::nullopt,
                                    FeedReport* report = nullptr) const;

  // One listing of one resource kind through a client already made for `region` (which serves
  // the warning text only: findings take their region from the ARN).
  std::vector<core::Finding> _ingest_ec2(aws::Client& client, const std::string& tenant_id, const std::string& region,
                                         FeedReport* report = nullptr) const;
  std::vector<core::Finding> _ingest_ebs(aws::Client& client, const std::string& tenant_id, const std::string& region,
                                         FeedReport* report = nullptr) const;
  std::vector<core::Finding> _ingest_lambda(aws::Client& client, const std::string& tenant_id,
                                            const std::string& region, FeedReport* report = nullptr) const;

 private:
  aws::Session _session;
};

// One record of each kind as the service returns it; nothing when the record is skipped (no
// ARN, or a finding value that is not actionable). A record of the wrong shape throws.
std::optional<core::Finding> _map_ec2_recommendation(const nlohmann::json& rec, const std::string& tenant_id);
std::optional<core::Finding> _map_ebs_recommendation(const nlohmann::json& rec, const std::string& tenant_id);
std::optional<core::Finding> _map_lambda_recommendation(const nlohmann::json& rec, const std::string& tenant_id);

}  // namespace tarnveldo::ingestion
