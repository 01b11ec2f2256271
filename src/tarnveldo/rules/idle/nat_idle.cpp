#include "tarnveldo/rules/idle/nat_idle.hpp"

#include <fmt/format.h>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/pricing/snapshot.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::idle {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.idle.nat_idle");
  return instance;
}

constexpr const char* kRuleId = "AWS-NGW-001";
constexpr int kHoursPerMonth = 730;
constexpr double kNgwHourlyPriceFallback = 0.045;
constexpr long long kLookbackDays = 14;
// One mebibyte: a gateway is idle when it sent strictly less over the window.
constexpr long long kLowBytesThreshold = 1048576;

pricing::SnapshotSlot& ngw_snapshot() {
  static pricing::SnapshotSlot slot;
  return slot;
}

}  // namespace

long long route_tables_reference_ngw(aws::Client& ec2, const std::string& ngw_id) {
  const json reply = ec2.call(
      "DescribeRouteTables", {{"Filters", json::array({{{"Name", "route.nat-gateway-id"}, {"Values", {ngw_id}}}})}});
  return static_cast<long long>(list_field(reply, "RouteTables").size());
}

double get_ngw_hourly_price(pricing::SnapshotSlot& snapshot, const std::string& region,
                            core::ScanNotices* notices) {
  if (auto price = snapshot_price(snapshot, logger(), "Failed to load pricing snapshot for NAT Gateway lookup",
                                  "nat_gateway", region)) {
    return *price;
  }
  warn_builtin_price(
      snapshot, logger(), notices, fmt::format("the built-in NAT Gateway price ${:.4f}/hr", kNgwHourlyPriceFallback),
      fmt::format("Using hardcoded fallback price ${:.4f}/hr for NAT Gateway in {}", kNgwHourlyPriceFallback, region));
  return kNgwHourlyPriceFallback;
}

double get_ngw_hourly_price(const std::string& region, core::ScanNotices* notices) {
  return get_ngw_hourly_price(ngw_snapshot(), region, notices);
}

const core::RuleMetadata& IdleNATGateway::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ec2:nat-gateway",
      .category = core::Category::IDLE,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("ec2", "describe_nat_gateways", "fixed", 1,
                                      "Paginated list of available NAT gateways"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "BytesOutToDestination metric per NAT gateway"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "ActiveConnectionCount metric per NAT gateway"),
              core::ApiCallDescriptor("ec2", "describe_route_tables", "per_resource", 1,
                                      "Check if any route tables reference the NAT gateway"),
          },
  };
  return meta;
}

std::vector<core::Finding> IdleNATGateway::scan(aws::Session& session, const std::string& region,
                                                const std::string& tenant_id, const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto ec2 = session.client("ec2", region);
  const std::string account_id = caller_account_id(session, region);
  providers::aws::CloudWatchMetricsCollector cw(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  const json request = {{"Filter", json::array({{{"Name", "state"}, {"Values", {"available"}}}})}};
  paginate_listing(*ec2, "DescribeNatGateways", request, findings, [&](const json& page) {
    for (const auto& gateway : list_field(page, "NatGateways")) {
      const std::string ngw_id = required_text(gateway, "NatGatewayId");
      guard.run(ngw_id, [&] {
        const OrderedJson tags = extract_tags(list_field(gateway, "Tags"));
        if (ctx.exempt_or_parked(tags)) return;

        const json dimensions = json::array({{{"Name", "NatGatewayId"}, {"Value", ngw_id}}});
        const json bytes_points = cw.get_metric_statistics({
            .metric_namespace = "AWS/NATGateway",
            .metric_name = "BytesOutToDestination",
            .dimensions = dimensions,
            .statistics = std::vector<std::string>{"Sum"},
            .period_seconds = 86400,
            .lookback_days = kLookbackDays,
            .scan_time = ctx.scan_time(),
        });
        // The integer 0 when no datapoint carries a Sum, a real total otherwise.
        json total_bytes_out = 0;
        if (!bytes_points.empty()) {
          std::vector<double> sums;
          for (const auto& point : bytes_points) {
            auto sum = point.find("Sum");
            if (sum != point.end() && sum->is_number()) sums.push_back(sum->get<double>());
          }
          if (!sums.empty()) total_bytes_out = core::neumaier_sum(sums);
        }
        const double bytes_out = total_bytes_out.get<double>();
        if (bytes_out >= static_cast<double>(kLowBytesThreshold)) return;

        const auto connections = cw.get_average_and_max({
            .metric_namespace = "AWS/NATGateway",
            .metric_name = "ActiveConnectionCount",
            .dimensions = dimensions,
            .lookback_days = kLookbackDays,
            .scan_time = ctx.scan_time(),
        });
        const bool no_connections = !connections.maximum || *connections.maximum == 0.0;

        double bytes_score = 1.0 - bytes_out / static_cast<double>(kLowBytesThreshold);
        if (!(bytes_score > 0.0)) bytes_score = 0.0;
        const std::vector<core::ConfidenceSignal> signals{
            {.name = "low_bytes_out", .value = total_bytes_out, .weight = 0.4, .score = bytes_score},
            {.name = "no_active_connections",
             .value = no_connections,
             .weight = 0.4,
             .score = no_connections ? 1.0 : 0.0},
            {.name = "observation_days",
             .value = kLookbackDays,
             .weight = 0.2,
             .score = std::min(static_cast<double>(kLookbackDays) / 14.0, 1.0)},
        };

        // The route tables only set the blast radius: when they cannot be read, the gateway is
        // still reported, as referenced by none.
        long long route_tables = 0;
        try {
          route_tables = route_tables_reference_ngw(*ec2, ngw_id);
        } catch (const std::exception& e) {
          guard.fallback(ngw_id, "route tables", e);
        }

        findings.push_back(build.finding({
            .resource_id = ngw_id,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = route_tables > 0 ? core::BlastRadiusLevel::HIGH : core::BlastRadiusLevel::MEDIUM,
            .evidence =
                {
                    {"ngw_id", ngw_id},
                    {"subnet_id", text_field(gateway, "SubnetId")},
                    {"vpc_id", text_field(gateway, "VpcId")},
                    {"total_bytes_out_14d", total_bytes_out},
                    {"total_mb_out_14d", core::round_half_even(bytes_out / 1048576.0, 2)},
                    {"max_active_connections",
                     connections.maximum ? OrderedJson(*connections.maximum) : OrderedJson(nullptr)},
                    {"route_tables_referencing", route_tables},
                },
            .tail = {.lookback_days = kLookbackDays,
                     .blast_radius_reason = route_tables > 0
                                                ? "Referenced by " + std::to_string(route_tables) + " route table(s)"
                                                : std::string("Not referenced in any route tables")},
            .monthly_waste = get_ngw_hourly_price(region, ctx.notices()) * kHoursPerMonth,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation IdleNATGateway::generate_remediation(const core::Finding& finding) const {
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& id = subject.id;
  const std::string& region = subject.region;
  const std::string& rule = subject.rule;

  std::string script = script_banner(subject) + join_lines({
      "",
      "NGW_ID=\"" + id + "\"",
      "REGION=\"" + region + "\"",
      "",
      "# Abort if any route tables still reference this NAT Gateway",
      "RT_COUNT=$(aws ec2 describe-route-tables \\",
      "  --filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\",
      "  --region $REGION \\",
      "  --query 'length(RouteTables)' --output text)",
      "if [ \"$RT_COUNT\" != \"0\" ] && [ -n \"$RT_COUNT\" ]; then",
      "  echo \"ERROR: $RT_COUNT route table(s) still reference $NGW_ID.\"",
      "  echo \"Remove those routes before deleting this NAT Gateway.\"",
      "  aws ec2 describe-route-tables \\",
      "    --filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\",
      "    --region $REGION \\",
      "    --query 'RouteTables[].RouteTableId' --output text",
      "  exit 1",
      "fi",
      "",
      approval_gate_lines({
          "About to DELETE NAT Gateway $NGW_ID in $REGION",
          "WARNING: This will break outbound internet for private subnets using this NGW",
      }),
      "",
      "aws ec2 delete-nat-gateway --nat-gateway-id $NGW_ID --region $REGION",
      "echo \"Deleted NAT Gateway $NGW_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = terraform_removal(rule, id, "aws_nat_gateway.idle_" + terraform_suffix(id)),
      .duvovav = workflow_text({
          .name = "remediate-" + id,
          .manual_trigger = true,
          .channel = "slack",
          .message = {"Idle NAT Gateway " + id + " in " + region, "Monthly waste: $" + subject.waste,
                      "WARNING: Removing may break private subnet internet access"},
          .approvers = "network-team",
          .action = "aws ec2 delete-nat-gateway --nat-gateway-id " + id + " --region " + region,
      }),
      .preconditions = {"No route tables reference this NAT Gateway",
                        "Private subnets have alternative outbound path or no longer need internet"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate NAT Gateway in the same subnet", "Update route tables to point to new NAT Gateway"},
      .reversible = true,
      .risk_summary = "Outbound connectivity loss for private subnets until recreated",
  };
}

core::BlastRadiusLevel IdleNATGateway::assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                                           const std::string& region) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  const std::string ngw_id = text_field(resource, "NatGatewayId");
  auto ec2 = session.client("ec2", region);
  try {
    return route_tables_reference_ngw(*ec2, ngw_id) > 0 ? core::BlastRadiusLevel::HIGH : core::BlastRadiusLevel::MEDIUM;
  } catch (const aws::ServiceError& e) {
    logger()->debug("Failed to check route tables for {}: {}", ngw_id, e.what());
    return core::BlastRadiusLevel::MEDIUM;
  }
}

}  // namespace tarnveldo::rules::idle

using tarnveldo::rules::idle::IdleNATGateway;
TARNVELDO_REGISTER_RULE(IdleNATGateway);
