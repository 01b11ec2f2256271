#pragma once
// AWS-ELB-001: load balancers (application, network, gateway) that serve nothing: no traffic
// over 14 days and either no target group or no healthy target. Priced at the load balancer's
// hourly price over 730 hours.

#include <nlohmann/json.hpp>

#include <string>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::aws {
class Client;
}
namespace tarnveldo::pricing {
class SnapshotSlot;
}

namespace tarnveldo::rules::idle {

// The CloudWatch "LoadBalancer" dimension of a load balancer ARN: what follows the first
// "loadbalancer/", or the ARN itself when it holds none.
std::string get_lb_name_from_arn(const std::string& arn);

// The tags of one load balancer (DescribeTags); an empty mapping when no description matches the
// ARN. A failed read throws.
nlohmann::ordered_json extract_tags_from_elbv2(aws::Client& elbv2, const std::string& resource_arn);

// USD per hour of one load balancer of `lb_type` in `region`: the pricing snapshot's "elb" price
// for the type's variant, else the built-in price with a warning, once per scan when the scan's
// `notices` are given (see warn_builtin_price). Never fails.
double get_lb_hourly_price(const std::string& lb_type, const std::string& region,
                           core::ScanNotices* notices = nullptr);
// The same over a given snapshot slot.
double get_lb_hourly_price(pricing::SnapshotSlot& snapshot, const std::string& lb_type, const std::string& region,
                           core::ScanNotices* notices = nullptr);

class IdleLoadBalancer final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::idle
