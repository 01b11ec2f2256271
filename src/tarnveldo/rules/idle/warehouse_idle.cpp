#include "tarnveldo/rules/idle/warehouse_idle.hpp"

#include <algorithm>
#include <map>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/core/signalcheck.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::idle {
namespace {

using nlohmann::json;
using providers::aws::CloudWatchMetricsCollector;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.idle.warehouse_idle");
  return instance;
}

constexpr const char* kRuleId = "AWS-RS-002";
constexpr long long kLookbackDays = 14;
constexpr double kCpuIdleThreshold = 5.0;       // percent, strictly below
constexpr double kConnectionsThreshold = 1.0;   // connections, strictly below
constexpr double kHoursPerMonth = 730.0;

// On-demand USD per node-hour by node type.
const std::map<std::string, double, std::less<>> kHourlyPrices = {
    {"dc2.large", 0.25}, {"dc2.8xlarge", 4.8}, {"ra3.xlplus", 1.086}, {"ra3.4xlarge", 3.26}, {"ra3.16xlarge", 13.04}};
constexpr double kHourlyPriceDefault = 1.0;

std::vector<double> statistic_values(const json& datapoints, const char* statistic) {
  std::vector<double> values;
  for (const auto& point : datapoints) {
    auto it = point.find(statistic);
    if (it != point.end() && it->is_number()) values.push_back(it->get<double>());
  }
  return values;
}

double mean(const std::vector<double>& values) {
  return core::neumaier_sum(values) / static_cast<double>(values.size());
}


std::optional<core::Finding> evaluate_cluster(const json& cluster, const std::string& cluster_id,
                                              CloudWatchMetricsCollector& cw, const FindingBuilder& build,
                                              const ScanContext& ctx) {
  if (text_field(cluster, "ClusterStatus") != "available") return std::nullopt;
  const OrderedJson tags = extract_tags(list_field(cluster, "Tags"));
  if (ctx.exempt_or_parked(tags)) return std::nullopt;

  const json dimensions = json::array({{{"Name", "ClusterIdentifier"}, {"Value", cluster_id}}});
  const json cpu = cw.get_metric_statistics({
      .metric_namespace = "AWS/Redshift",
      .metric_name = "CPUUtilization",
      .dimensions = dimensions,
      .statistics = std::vector<std::string>{"Average", "Maximum"},
      .period_seconds = 86400,
      .lookback_days = kLookbackDays,
      .scan_time = ctx.scan_time(),
  });
  if (cpu.empty()) return std::nullopt;
  const std::vector<double> cpu_averages = statistic_values(cpu, "Average");
  const std::vector<double> cpu_maximums = statistic_values(cpu, "Maximum");
  if (cpu_averages.empty()) return std::nullopt;
  const double avg_cpu = mean(cpu_averages);
  const double max_cpu = cpu_maximums.empty() ? avg_cpu : *std::max_element(cpu_maximums.begin(), cpu_maximums.end());
  if (avg_cpu >= kCpuIdleThreshold) return std::nullopt;

  const json connections = cw.get_metric_statistics({
      .metric_namespace = "AWS/Redshift",
      .metric_name = "DatabaseConnections",
      .dimensions = dimensions,
      .statistics = std::vector<std::string>{"Average"},
      .period_seconds = 86400,
      .lookback_days = kLookbackDays,
      .scan_time = ctx.scan_time(),
  });
  const std::vector<double> conn_averages = statistic_values(connections, "Average");
  const double avg_connections = conn_averages.empty() ? 0.0 : mean(conn_averages);
  if (avg_connections >= kConnectionsThreshold) return std::nullopt;

  const std::string node_type = text_field(cluster, "NodeType", "unknown");
  auto nodes_it = cluster.find("NumberOfNodes");
  const long long nodes = nodes_it == cluster.end() || nodes_it->is_null() ? 1 : nodes_it->get<long long>();
  const double monthly_waste =
      core::round_half_even(static_cast<double>(nodes) * get_redshift_hourly_price(node_type) * kHoursPerMonth, 2);

  const core::OwnershipSignal ownership = determine_ownership(tags);
  const bool owned = ownership == core::OwnershipSignal::OWNED;
  const std::vector<core::ConfidenceSignal> signals{
      {.name = "low_cpu", .value = avg_cpu, .weight = 0.5, .score = avg_cpu < 2.0 ? 1.0 : 0.7},
      {.name = "low_connections", .value = avg_connections, .weight = 0.3, .score = avg_connections < 0.5 ? 1.0 : 0.7},
      {.name = "ownership",
       .value = ownership == core::OwnershipSignal::UNOWNED,
       .weight = 0.2,
       .score = owned ? 0.5 : 1.0},
  };
  const core::SignalQualityResult density = core::assess_sample_density(
      static_cast<long long>(std::min(cpu_averages.size(), conn_averages.size())), kLookbackDays, 1);

  return build.finding({
      .resource_id = cluster_id,
      .tags = tags,
      .confidence = core::ConfidenceEngine().evaluate(signals),
      .blast_radius = core::BlastRadiusLevel::HIGH,
      .evidence =
          {
              {"cluster_identifier", cluster_id},
              {"node_type", node_type},
              {"number_of_nodes", nodes},
              {"avg_cpu_pct", core::round_half_even(avg_cpu, 2)},
              {"max_cpu_pct", core::round_half_even(max_cpu, 2)},
              {"avg_connections", core::round_half_even(avg_connections, 2)},
              {"cpu_datapoints", cpu_averages.size()},
              {"connection_datapoints", conn_averages.size()},
              {"sample_coverage_ratio", core::round_half_even(density.coverage_ratio, 3)},
              {"sample_density_sufficient", density.is_sufficient},
          },
      .tail = {.lookback_days = kLookbackDays,
               .blast_radius_reason = "Redshift clusters hold analytical data. Deletion loses cluster configuration "
                                      "and requires data reload."},
      .quality = density,
      .monthly_waste = monthly_waste,
      .ownership = ownership,
      .attach_remediation = true,
  });
}

}  // namespace

double get_redshift_hourly_price(const std::string& node_type) {
  auto it = kHourlyPrices.find(node_type);
  return it == kHourlyPrices.end() ? kHourlyPriceDefault : it->second;
}

const core::RuleMetadata& IdleRedshiftCluster::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "redshift:cluster",
      .category = core::Category::IDLE,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.get(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("redshift", "describe_clusters", "fixed", 1,
                                      "Paginated list of all Redshift clusters"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "CPUUtilization metric per cluster over 14-day lookback"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "DatabaseConnections metric per cluster over 14-day lookback"),
          },
  };
  return meta;
}

std::vector<core::Finding> IdleRedshiftCluster::scan(aws::Session& session, const std::string& region,
                                                     const std::string& tenant_id,
                                                     const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto redshift = session.client("redshift", region);
  const std::string account_id = caller_account_id(session, region);
  CloudWatchMetricsCollector cw(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  paginate_listing(*redshift, "DescribeClusters", json::object(), findings, [&](const json& page) {
    for (const auto& cluster : list_field(page, "Clusters")) {
      const std::string cluster_id = required_text(cluster, "ClusterIdentifier");
      guard.run(cluster_id, [&] {
        if (auto finding = evaluate_cluster(cluster, cluster_id, cw, build, ctx)) findings.push_back(std::move(*finding));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation IdleRedshiftCluster::generate_remediation(const core::Finding&) const {
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Review query history for periodic batch workloads",
                        "Check if cluster is used for DR/testing purposes",
                        "Consider Redshift Serverless as cost-effective alternative"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Restore cluster from final snapshot if deleted in error"},
      .reversible = false,
      .risk_summary = "Cluster contains analytical data. Verify no active workloads before taking action.",
  };
}

core::BlastRadiusLevel IdleRedshiftCluster::assess_blast_radius(aws::Session&, const nlohmann::json& resource,
                                                                const std::string&) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tarnveldo::rules::idle

using tarnveldo::rules::idle::IdleRedshiftCluster;
TARNVELDO_REGISTER_RULE(IdleRedshiftCluster);
