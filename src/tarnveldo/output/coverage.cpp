#include "tarnveldo/output/coverage.hpp"

#include <algorithm>

#include "tarnveldo/output/boardpdf.hpp"
#include "tarnveldo/rules/registry.hpp"

namespace tarnveldo::output {

namespace detail {

const std::map<std::string, std::string, std::less<>>& rule_descriptions() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"AWS-AMI-001", "Machine images at least 30 days old that no instance uses, still paying for their snapshots."},
      {"AWS-BEDROCK-001", "Bedrock provisioned throughput whose model units stay mostly unused."},
      {"AWS-BEDROCK-002", "Bedrock provisioned throughput on a model that a newer version of its family supersedes."},
      {"AWS-BEDROCK-003", "Bedrock custom and imported models that are hardly ever invoked."},
      {"AWS-BEDROCK-004", "Bedrock on-demand traffic bunched into a few hours a day that batch inference could serve."},
      {"AWS-BEDROCK-005", "Bedrock spend concentrated on the catalog's top-tier models."},
      {"AWS-CT-001", "CloudTrail trails that duplicate a multi-region trail of the account."},
      {"AWS-CWL-001", "CloudWatch log groups that have received no events for more than 30 days."},
      {"AWS-CWL-002", "CloudWatch log groups holding data with no retention policy, so their storage only grows."},
      {"AWS-DDB-001", "DynamoDB tables that consumed no read or write capacity for 30 days."},
      {"AWS-DDB-002", "DynamoDB tables on provisioned capacity without auto scaling."},
      {"AWS-EBS-001", "EBS volumes attached to no instance."},
      {"AWS-EBS-002", "EBS volumes on a costlier type than their use needs, such as gp2 instead of gp3."},
      {"AWS-EBS-003", "io1 volumes that io2 would replace at the same price with higher durability."},
      {"AWS-EC2-001", "EC2 instances that have stayed stopped for a week or more while their volumes are billed."},
      {"AWS-EC2-002", "Running EC2 instances whose CPU stays low enough for a smaller size."},
      {"AWS-EC2-003", "EC2 instances running around the clock although they are busy only in office hours."},
      {"AWS-EC2-004", "EC2 instances on an older instance family with a current replacement."},
      {"AWS-EC2-005", "x86 EC2 instances whose family has a Graviton counterpart."},
      {"AWS-ECR-001", "ECR repositories without a lifecycle policy, so old images pile up."},
      {"AWS-ECS-001", "Fargate services running a fixed number of tasks without auto scaling."},
      {"AWS-ECS-002", "Fargate tasks on x86 that could run on Graviton capacity for less."},
      {"AWS-EIP-001", "Elastic IP addresses associated with nothing."},
      {"AWS-ELASTICACHE-001", "Long-running ElastiCache clusters that no reserved node covers."},
      {"AWS-ELB-001", "Load balancers that serve no traffic and have no healthy target."},
      {"AWS-LAMBDA-001", "Lambda functions not invoked in the last 30 days."},
      {"AWS-LAMBDA-003", "Lambda functions on x86 that could run on Graviton (arm64) for less."},
      {"AWS-NGW-001", "NAT gateways that carried almost no traffic for 14 days."},
      {"AWS-RDS-001", "RDS instances whose CPU stays low enough for a smaller class."},
      {"AWS-RDS-002", "RDS instances on an older instance class with a newer replacement."},
      {"AWS-RDS-003", "RDS instances on an engine version that incurs Extended Support fees."},
      {"AWS-RI-001", "Reserved instances whose utilisation stays below target."},
      {"AWS-RI-002", "EC2 reserved instances whose term ends soon."},
      {"AWS-RS-001", "Redshift clusters with no pause and resume schedule, running around the clock."},
      {"AWS-RS-002", "Redshift clusters with almost no CPU use and no connections."},
      {"AWS-S3-001", "Empty S3 buckets without a lifecycle configuration."},
      {"AWS-S3-002", "Large S3 buckets in Standard storage without lifecycle tiering or Intelligent-Tiering."},
      {"AWS-S3-003", "S3 buckets holding stale incomplete multipart uploads that no lifecycle rule aborts."},
      {"AWS-S3-004", "Versioned S3 buckets whose noncurrent versions never expire or move to cheaper storage."},
      {"AWS-S3-005", "S3 buckets holding data that no request has touched for 60 days."},
      {"AWS-SECRETS-001", "Secrets Manager secrets that nobody has read for 90 days or more."},
      {"AWS-SG-001", "Security groups that no network interface or rule uses."},
      {"AWS-SM-001", "SageMaker notebook instances whose CPU stays near idle."},
      {"AWS-SM-002", "SageMaker endpoints that received no invocations."},
      {"AWS-SM-003", "SageMaker Studio apps left running past the stale threshold."},
      {"AWS-SM-004", "SageMaker training jobs that ran on demand instead of managed spot capacity."},
      {"AWS-SNAP-001", "EBS snapshots whose source volume is gone."},
      {"AWS-SP-001", "Savings Plans whose utilisation stays below target."},
      {"AWS-SP-002", "Spend that Savings Plans leave largely uncovered."},
  };
  return table;
}

}  // namespace detail

nlohmann::ordered_json get_rule_coverage_data() {
  auto rules = rules::all_rules();  // ordered by rule id
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
    return static_cast<int>(a->metadata().category) < static_cast<int>(b->metadata().category);
  });
  const auto& descriptions = detail::rule_descriptions();
  auto rows = nlohmann::ordered_json::array();
  for (const auto& rule : rules) {
    const auto& meta = rule->metadata();
    const auto category = core::to_string(meta.category);
    const auto label = boardpdf::detail::find_entry(boardpdf::detail::CATEGORY_LABELS, category);
    const auto found = descriptions.find(meta.rule_id);
    nlohmann::ordered_json row;
    row["rule_id"] = meta.rule_id;
    row["category_label"] = label ? std::string(*label) : std::string(category);
    row["description"] = found == descriptions.end() ? std::string() : found->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarnveldo::output
