#include "tarnveldo/pricing/cost_estimator.hpp"

#include <cmath>
#include <string>

#include "tarnveldo/core/errors.hpp"

namespace tarnveldo::pricing {

namespace {

constexpr double kHoursPerMonth = 730.0;

enum class Unit { Hour, GbMonth };

struct KindUnit {
  std::string_view kind;
  Unit unit;
};

constexpr KindUnit kUnits[] = {
    {"ec2_instance", Unit::Hour},     {"rds_instance", Unit::Hour},   {"elb", Unit::Hour},
    {"nat_gateway", Unit::Hour},      {"eip", Unit::Hour},            {"ec2_volume", Unit::GbMonth},
    {"ebs_snapshot", Unit::GbMonth},  {"cloudwatch_log_group", Unit::GbMonth},
};

struct BuiltInPrice {
  std::string_view kind;
  std::string_view variant;
  double price;  // in the kind's unit
};

// Public on-demand list prices, us-east-1.
constexpr BuiltInPrice kBuiltIn[] = {
    {"ec2_volume", "gp2", 0.10},      {"ec2_volume", "gp3", 0.08},
    {"ec2_volume", "io1", 0.125},     {"ec2_volume", "io2", 0.125},
    {"ec2_volume", "st1", 0.045},     {"ec2_volume", "sc1", 0.015},
    {"ec2_volume", "standard", 0.05}, {"cloudwatch_log_group", "storage_per_gb_month", 0.03},
    {"eip", "_default", 0.005},
};

std::optional<Unit> unit_of(std::string_view kind) {
  for (const auto& u : kUnits) {
    if (u.kind == kind) return u.unit;
  }
  return std::nullopt;
}

std::optional<double> built_in(std::string_view kind, std::string_view variant) {
  for (const auto& p : kBuiltIn) {
    if (p.kind == kind && p.variant == variant) return p.price;
  }
  return std::nullopt;
}

}  // namespace

CostEstimator::CostEstimator(double discount_factor, std::shared_ptr<const SnapshotLoader> snapshot)
    : discount_factor_(discount_factor),
      snapshot_(snapshot ? std::move(snapshot) : std::make_shared<const SnapshotLoader>()) {
  if (!std::isfinite(discount_factor) || discount_factor <= 0.0 || discount_factor > 1.0) {
    throw ValueError("discount_factor must be a number greater than 0 and at most 1");
  }
}

std::optional<double> CostEstimator::estimate_monthly_waste(std::string_view kind, std::string_view region,
                                                            std::optional<std::string_view> variant,
                                                            double quantity) const {
  if (!std::isfinite(quantity) || quantity < 0.0) {
    throw ValueError("quantity must be a finite number of zero or more");
  }
  auto unit = unit_of(kind);
  if (!unit) return std::nullopt;
  const std::string_view v = variant.value_or("_default");
  auto price = snapshot_->get_price(kind, region, v);
  if (!price) price = built_in(kind, v);
  if (!price) return std::nullopt;
  return *unit == Unit::Hour ? *price * kHoursPerMonth * quantity : *price * quantity;
}

double CostEstimator::apply_discount(double monthly_usd) const { return monthly_usd * discount_factor_; }

}  // namespace tarnveldo::pricing
