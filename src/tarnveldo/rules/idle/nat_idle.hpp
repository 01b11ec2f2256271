#pragma once
// AWS-NGW-001: available NAT gateways that sent less than one mebibyte towards their
// destinations over 14 days. Priced at the gateway's hourly price over 730 hours.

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

// How many route tables hold a route to the NAT gateway; a failed lookup throws.
long long route_tables_reference_ngw(aws::Client& ec2, const std::string& ngw_id);

// USD per hour of one NAT gateway in `region`: the pricing snapshot's "nat_gateway" price, else
// the built-in price with a warning, once per scan when the scan's `notices` are given (see
// warn_builtin_price). Never fails.
double get_ngw_hourly_price(const std::string& region, core::ScanNotices* notices = nullptr);
double get_ngw_hourly_price(pricing::SnapshotSlot& snapshot, const std::string& region,
                            core::ScanNotices* notices = nullptr);

class IdleNATGateway final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::idle
