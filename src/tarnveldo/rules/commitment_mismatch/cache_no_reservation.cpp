#include "tarnveldo/rules/commitment_mismatch/cache_no_reservation.hpp"

#include <algorithm>
#include <map>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::commitment_mismatch {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.commitment_mismatch.cache_no_reservation");
  return instance;
}

constexpr const char* kRuleId = "AWS-ELASTICACHE-001";
constexpr double kMinAgeDays = 90.0;
constexpr double kFullAgeDays = 180.0;
constexpr double kDefaultHourlyPrice = 0.1;
constexpr double kReservedSavingsFraction = 0.3;
constexpr double kHoursPerMonth = 730.0;

const PriceTable& hourly_prices() {
  static const PriceTable table{
      {"cache.t3.micro", 0.017}, {"cache.t3.small", 0.034},  {"cache.t3.medium", 0.068},
      {"cache.m5.large", 0.154}, {"cache.m5.xlarge", 0.308}, {"cache.m5.2xlarge", 0.616},
      {"cache.r5.large", 0.206}, {"cache.r5.xlarge", 0.412}, {"cache.r5.2xlarge", 0.824},
  };
  return table;
}

// A node count under `key` as listed, 1 when absent; TypeError when it is not a whole number.
json node_count_field(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return 1;
  if (!it->is_number_integer()) throw TypeError(std::string("'") + key + "' is not a whole number: " + it->dump());
  return *it;
}

// The first non-empty value of "Owner", "owner" and "team" ("Team" is not an owner tag here).
bool has_cache_owner_tag(const OrderedJson& tags) {
  for (const char* key : {"Owner", "owner", "team"}) {
    auto it = tags.find(key);
    if (it != tags.end() && it->is_string() && !it->get<std::string>().empty()) return true;
  }
  return false;
}

std::string evidence_shell_text(const core::Finding& finding, const char* key) {
  return remediation::sanitize_shell_arg(finding.evidence.value(key, OrderedJson("unknown")));
}

}  // namespace

double cache_node_hourly_price(std::string_view node_type) {
  auto it = hourly_prices().find(node_type);
  return it == hourly_prices().end() ? kDefaultHourlyPrice : it->second;
}

const core::RuleMetadata& ElastiCacheClustersWithoutReservedNodes::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "elasticache:cluster",
      .category = core::Category::COMMITMENT_MISMATCH,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.get(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("elasticache", "describe_reserved_cache_nodes", "fixed", 1,
                                      "Paginated list of active reserved cache nodes"),
              core::ApiCallDescriptor("elasticache", "describe_cache_clusters", "fixed", 1,
                                      "Paginated list of all cache clusters"),
              core::ApiCallDescriptor("elasticache", "list_tags_for_resource", "per_resource", 1,
                                      "Tag fetch per flagged cluster"),
          },
  };
  return meta;
}

std::vector<core::Finding> ElastiCacheClustersWithoutReservedNodes::scan(aws::Session& session,
                                                                         const std::string& region,
                                                                         const std::string& tenant_id,
                                                                         const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto elasticache = session.client("elasticache", region);
  std::vector<core::Finding> findings;

  // The nodes each active reservation holds, by node type: a reservation covers as many running
  // nodes of its type in the region as it holds (CacheNodeCount, 1 when absent), no more. No
  // cluster is judged against an incomplete set.
  std::map<std::string, long long, std::less<>> reserved_nodes;
  try {
    paginate_listing(*elasticache, "DescribeReservedCacheNodes", json::object(), findings, [&](const json& page) {
      for (const auto& reservation : list_field(page, "ReservedCacheNodes")) {
        if (text_field(reservation, "State") != "active") continue;
        reserved_nodes[text_field(reservation, "CacheNodeType")] +=
            node_count_field(reservation, "CacheNodeCount").get<long long>();
      }
    });
  } catch (const std::exception&) {
    logger()->warn("AWS-ELASTICACHE-001: Could not describe reserved cache nodes \u2014 skipping reservation check");
    throw;
  }

  json clusters = json::array();
  try {
    paginate_listing(*elasticache, "DescribeCacheClusters", {{"ShowCacheNodeInfo", false}}, findings,
                     [&](const json& page) {
                       for (const auto& cluster : list_field(page, "CacheClusters")) clusters.push_back(cluster);
                     });
  } catch (const std::exception&) {
    logger()->warn("AWS-ELASTICACHE-001: Could not describe cache clusters \u2014 skipping");
    throw;
  }

  const FindingBuilder build(*this, ctx, tenant_id, options.account_id_or_unknown(), region);
  ResourceGuard guard(logger(), rule_id());
  // The reserved nodes of each type not yet matched with a judged cluster's nodes. They are
  // matched with the judged clusters in listing order, before any younger cluster of the type,
  // so that no cluster is called uncovered while a reservation could be covering it: a cluster is
  // reported only for the nodes left over.
  std::map<std::string, long long, std::less<>> unmatched = reserved_nodes;
  for (const auto& cluster : clusters) {
    const std::string cluster_id = text_field(cluster, "CacheClusterId", "unknown");
    guard.run(cluster_id, [&] {
      const std::string status = text_field(cluster, "CacheClusterStatus");
      if (status != "available" && status != "modifying") return;
      if (!cluster.contains("CacheClusterCreateTime") || cluster.at("CacheClusterCreateTime").is_null()) return;
      const double age_days = age_in_days(ctx.scan_time(), required_time(cluster, "CacheClusterCreateTime"));
      if (age_days < kMinAgeDays) return;
      const std::string node_type = text_field(cluster, "CacheNodeType");
      const json node_count = node_count_field(cluster, "NumCacheNodes");
      long long& free_reserved = unmatched[node_type];
      const long long nodes = node_count.get<long long>();
      const long long covered = std::clamp(free_reserved, 0LL, std::max(nodes, 0LL));
      free_reserved -= covered;
      const long long uncovered = nodes - covered;
      if (covered > 0 && uncovered <= 0) return;
      const long long reserved_of_type = reserved_nodes.contains(node_type) ? reserved_nodes.at(node_type) : 0;

      const std::string arn = text_field(cluster, "ARN");
      // A failed tag read keeps the cluster, reported without tags and without an owner.
      OrderedJson tags = OrderedJson::object();
      if (!arn.empty()) {
        try {
          const json reply = elasticache->call("ListTagsForResource", {{"ResourceName", arn}});
          tags = extract_tags(list_field(reply, "TagList"));
        } catch (const std::exception& e) {
          logger()->debug("AWS-ELASTICACHE-001: Could not fetch tags for {}: {}", cluster_id, describe_exception(e));
          tags = OrderedJson::object();
          guard.fallback(cluster_id, "tags", e);
        }
      }

      const double price = cache_node_hourly_price(node_type);
      // The per-node figure for every node the reservations leave uncovered.
      const double monthly_cost = static_cast<double>(uncovered) * price * kHoursPerMonth;
      const bool owned = has_cache_owner_tag(tags);
      const std::vector<core::ConfidenceSignal> signals{
          {"no_reservation", 1, 0.5, 1.0},
          {"cluster_age_days", age_days, 0.3, age_days >= kFullAgeDays ? 1.0 : 0.6},
          {"ownership", owned ? 1 : 0, 0.2, owned ? 1.0 : 0.5},
      };
      OrderedJson evidence = {
          {"cluster_id", cluster_id},
          {"cache_node_type", node_type},
          {"engine", text_field(cluster, "Engine", "unknown")},
          {"engine_version", text_field(cluster, "EngineVersion", "unknown")},
          {"num_cache_nodes", node_count},
          {"cluster_age_days", core::round_half_even(age_days, 1)},
          {"has_reservation", covered > 0},
      };
      // Where the type holds reserved nodes, the count that the waste rests on.
      if (reserved_of_type > 0) {
        evidence["reserved_nodes_of_type"] = reserved_of_type;
        evidence["uncovered_nodes"] = uncovered;
      }
      evidence["hourly_price_per_node_usd"] = price;
      findings.push_back(build.finding({
          .resource_id = cluster_id,
          .tags = tags,
          .confidence = core::ConfidenceEngine().evaluate(signals),
          .blast_radius = core::BlastRadiusLevel::MEDIUM,
          .evidence = std::move(evidence),
          .tail = {.lookback_days = core::round_half_even(age_days, 0),
                   .blast_radius_reason =
                       "Purchasing reserved nodes is a commitment decision. No resource changes needed.",
                   .cost_estimate_quality = "approximate"},
          .monthly_waste = core::round_half_even(monthly_cost * kReservedSavingsFraction, 2),
          .discount = Discount::kNone,
          .ownership = owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNKNOWN,
          .attach_remediation = true,
          .note_expired_exemption = false,
          .scanned_now = true,
      }));
    });
  }
  return guard.finish(std::move(findings));
}

core::Remediation ElastiCacheClustersWithoutReservedNodes::generate_remediation(const core::Finding& finding) const {
  const auto& evidence = finding.evidence;
  std::string cluster_line = "# Cluster:    ";
  cluster_line += evidence_shell_text(finding, "cluster_id");
  std::string type_line = "# Node type:  ";
  type_line.append(evidence_shell_text(finding, "cache_node_type")).append("  (");
  type_line.append(plain_text(evidence.value("num_cache_nodes", OrderedJson(1)))).append(" node(s)");
  // Partly covered by reserved nodes of its type: only the rest is the opportunity.
  if (evidence.contains("uncovered_nodes")) {
    type_line.append(", ").append(plain_text(evidence["uncovered_nodes"])).append(" not covered by reserved nodes");
  }
  type_line.append(")");
  std::string engine_line = "# Engine:     ";
  engine_line += evidence_shell_text(finding, "engine");
  std::string age_line = "# Cluster age: ";
  age_line.append(plain_text(evidence.value("cluster_age_days", OrderedJson("?")))).append(" days");
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .duvovav = join_lines({"# ElastiCache Reserved Node Opportunity", cluster_line, type_line, engine_line, age_line,
                             "#", "# Actions to evaluate:",
                             "#   1. Purchase a 1-year reserved cache node for this node type",
                             "#      (approx. 30-40% savings over on-demand)",
                             "#   2. Consider a 3-year term for even greater savings if the",
                             "#      workload is expected to run long-term", "#   3. Right-size the node type before committing"}),
      .preconditions = {"Review workload forecast for 1-3 year commitment",
                        "Compare reserved node pricing across payment options (no-upfront, partial-upfront, "
                        "all-upfront)",
                        "Check if cluster node type is still appropriate (right-size before reserving)"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "Purchasing reserved nodes is a commitment decision. No resource changes. AWS offers 1-year and "
                      "3-year terms.",
  };
}

core::BlastRadiusLevel ElastiCacheClustersWithoutReservedNodes::assess_blast_radius(aws::Session&,
                                                                                    const nlohmann::json&,
                                                                                    const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::commitment_mismatch

using tarnveldo::rules::commitment_mismatch::ElastiCacheClustersWithoutReservedNodes;
TARNVELDO_REGISTER_RULE(ElastiCacheClustersWithoutReservedNodes);
