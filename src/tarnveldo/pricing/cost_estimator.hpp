#pragma once
// Monthly cost of a wasted resource and the customer's discount on it. Prices come from the
// pricing snapshot when it has them, else from built-in on-demand list prices (us-east-1,
// applied to every region). Immutable once built: one estimator serves every rule and thread.

#include <memory>
#include <optional>
#include <string_view>

#include "tarnveldo/pricing/snapshot.hpp"

namespace tarnveldo::pricing {

class CostEstimator {
 public:
  // `discount_factor` multiplies every amount in apply_discount (1.0: list price; 0.8: a 20 %
  // negotiated discount); it must lie in (0, 1]. Without `snapshot`, the configured one is used.
  explicit CostEstimator(double discount_factor = 1.0, std::shared_ptr<const SnapshotLoader> snapshot = nullptr);

  // USD per month of `quantity` units of `kind` in `region` ("_default" variant when none is
  // given): hourly kinds (instances, load balancers, NAT gateways, Elastic IPs) over 730 hours
  // per unit, storage kinds (volumes, snapshots, log data) per GB-month. nullopt when neither the
  // snapshot nor the built-in table has a price. ValueError for a negative or non-finite quantity.
  std::optional<double> estimate_monthly_waste(std::string_view kind, std::string_view region,
                                               std::optional<std::string_view> variant = std::nullopt,
                                               double quantity = 1.0) const;

  // `monthly_usd` after the discount.
  double apply_discount(double monthly_usd) const;

  double discount_factor() const { return discount_factor_; }

 private:
  double discount_factor_;
  std::shared_ptr<const SnapshotLoader> snapshot_;
};

}  // namespace tarnveldo::pricing
