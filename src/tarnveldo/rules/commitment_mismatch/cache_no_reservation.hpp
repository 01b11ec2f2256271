#pragma once
// AWS-ELASTICACHE-001: ElastiCache clusters that have run for at least 90 days with nodes that no
// active reserved cache node of the region covers. Reservations are size-flexible: they cover
// nodes of any size of their node family by normalized units, Redis OSS reservations Valkey and
// Redis OSS nodes, Memcached reservations Memcached nodes. The waste is the 30 % of the uncovered
// nodes' on-demand monthly cost that a reservation would save. Regional; advisory: the proposal
// is guidance only. Honours no exemption tags.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::commitment_mismatch {

// USD per node-hour of an ElastiCache node type on demand: the built-in table's price, 0.1 for
// any other type (the empty one included).
double cache_node_hourly_price(std::string_view node_type);

class ElastiCacheClustersWithoutReservedNodes final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::commitment_mismatch
