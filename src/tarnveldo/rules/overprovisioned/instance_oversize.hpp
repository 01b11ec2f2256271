#pragma once
// AWS-EC2-002: running EC2 instances whose CPU stayed low over 14 days. The next smaller size the
// family has is proposed (no finding without one) and the monthly saving priced from the EC2
// hourly prices below, which the always-on EC2 rule prices its instances with too. A saving is
// priced only when the smaller type costs less: otherwise, or without both prices, the finding
// carries no money.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <unordered_map>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::pricing {
class SnapshotSlot;
}

namespace tarnveldo::rules::overprovisioned {

// The built-in on-demand USD per hour of EC2 instance types in us-east-1, the fallback for every
// region.
const std::unordered_map<std::string, double>& ec2_hourly_prices();

// On-demand USD per hour of one EC2 instance type in `region`: the pricing snapshot's
// "ec2_instance" price of that region and type (a price of zero included), else the built-in
// us-east-1 price with a warning: "No price snapshot given: using the built-in us-east-1 EC2
// instance prices in every region" when no snapshot was given, else "Using hardcoded us-east-1
// price for TYPE (region REGION not in snapshot)"; each once per scan when the scan's `notices`
// are given, else every time. Nothing (no log line) for a type neither knows. A snapshot that
// cannot be created or asked is logged at debug level and counts as no snapshot price; its
// creation is tried again next call. Types match exactly, case included. Safe to call from
// several threads at once.
std::optional<double> get_hourly_price(const std::string& instance_type, const std::string& region = "us-east-1",
                                       core::ScanNotices* notices = nullptr);
// The same over a given snapshot slot.
std::optional<double> get_hourly_price(pricing::SnapshotSlot& snapshot, const std::string& instance_type,
                                       const std::string& region, core::ScanNotices* notices = nullptr);

// The next smaller instance type of the same family that EC2 offers (pricing/catalogue.hpp),
// sizes ordered nano, micro, small, medium, large, xlarge, then N-xlarge by N, then metal. A size
// the family lacks is skipped, whether or not a price table or snapshot knows it
// ("r5.24xlarge" -> "r5.16xlarge", "c5.9xlarge" -> "c5.4xlarge", "c5.metal" -> "c5.24xlarge");
// nothing when the family offers no smaller size ("m5.large", "t3.nano"), for a family the
// catalogue lacks, a size off that order or a type that is not FAMILY.SIZE.
std::optional<std::string> get_next_size_down(const std::string& instance_type);

class OversizedEC2Instance final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  // The stop / modify / start resize to the finding's recommended type. ValueError when the
  // finding has no recommended type (present but null or empty): no resize without a target.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::overprovisioned
