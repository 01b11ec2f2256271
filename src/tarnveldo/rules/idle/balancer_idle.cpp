#include "tarnveldo/rules/idle/balancer_idle.hpp"

#include <fmt/format.h>

#include <map>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/core/signalcheck.hpp"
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

namespace dt = core::datetime;
using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.idle.balancer_idle");
  return instance;
}

constexpr const char* kRuleId = "AWS-ELB-001";
constexpr int kHoursPerMonth = 730;
constexpr long long kLookbackDays = 14;

// Load balancer type as AWS reports it -> price variant asked of the snapshot.
const std::map<std::string, std::string, std::less<>> kLbTypeToVariant = {
    {"application", "alb"}, {"network", "nlb"}, {"gateway", "gateway"}};
// Built-in USD per hour by load balancer type.
const std::map<std::string, double, std::less<>> kLbHourlyPricesFallback = {
    {"application", 0.0225}, {"network", 0.0225}, {"gateway", 0.0125}};
constexpr double kLbHourlyPriceDefault = 0.0225;

pricing::SnapshotSlot& elb_snapshot() {
  static pricing::SnapshotSlot slot;
  return slot;
}

// Where the traffic of a load balancer type is measured.
struct TrafficMetric {
  const char* metric_namespace;
  const char* metric_name;
};

TrafficMetric traffic_metric(const std::string& lb_type) {
  if (lb_type == "application") return {"AWS/ApplicationELB", "RequestCount"};
  // Gateway load balancers publish their flows in their own namespace, not in AWS/NetworkELB.
  if (lb_type == "gateway") return {"AWS/GatewayELB", "ActiveFlowCount"};
  return {"AWS/NetworkELB", "ActiveFlowCount"};
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<dt::TimePoint> created_time(const json& lb) {
  auto it = lb.find("CreatedTime");
  if (it == lb.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError("CreatedTime must be a time text");
  auto t = dt::parse_timestamp(it->get<std::string>());
  if (!t) throw ValueError("unreadable CreatedTime " + it->dump());
  return t;
}

struct TargetCounts {
  long long target_groups = 0;
  long long total = 0;
  long long healthy = 0;
};

}  // namespace

std::string get_lb_name_from_arn(const std::string& arn) {
  static const std::string marker = "loadbalancer/";
  auto pos = arn.find(marker);
  if (pos == std::string::npos) return arn;
  return arn.substr(pos + marker.size());
}

nlohmann::ordered_json extract_tags_from_elbv2(aws::Client& elbv2, const std::string& resource_arn) {
  const json reply = elbv2.call("DescribeTags", {{"ResourceArns", {resource_arn}}});
  for (const auto& description : list_field(reply, "TagDescriptions")) {
    if (text_field(description, "ResourceArn") == resource_arn) {
      return extract_tags(list_field(description, "Tags"));
    }
  }
  return nlohmann::ordered_json::object();
}

double get_lb_hourly_price(pricing::SnapshotSlot& snapshot, const std::string& lb_type, const std::string& region,
                           core::ScanNotices* notices) {
  auto variant = kLbTypeToVariant.find(lb_type);
  const std::string variant_text = variant == kLbTypeToVariant.end() ? "alb" : variant->second;
  if (auto price = snapshot_price(snapshot, logger(), "Failed to load pricing snapshot for ELB lookup", "elb", region,
                                  variant_text)) {
    return *price;
  }
  auto fallback = kLbHourlyPricesFallback.find(lb_type);
  const double price = fallback == kLbHourlyPricesFallback.end() ? kLbHourlyPriceDefault : fallback->second;
  warn_builtin_price(snapshot, logger(), notices, "the built-in load balancer prices",
                     fmt::format("Using hardcoded fallback price ${:.4f}/hr for {} LB in {}", price, lb_type, region));
  return price;
}

double get_lb_hourly_price(const std::string& lb_type, const std::string& region, core::ScanNotices* notices) {
  return get_lb_hourly_price(elb_snapshot(), lb_type, region, notices);
}

const core::RuleMetadata& IdleLoadBalancer::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "elbv2:loadbalancer",
      .category = core::Category::IDLE,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("elbv2", "describe_load_balancers", "fixed", 1,
                                      "Paginated list of all load balancers"),
              core::ApiCallDescriptor("elbv2", "describe_tags", "per_resource", 1, "Fetch tags per load balancer"),
              core::ApiCallDescriptor("elbv2", "describe_target_groups", "per_resource", 1,
                                      "Check if load balancer has target groups"),
              core::ApiCallDescriptor("elbv2", "describe_target_health", "per_resource", 1,
                                      "Check healthy target count per target group"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "Request/flow count metric per load balancer"),
          },
  };
  return meta;
}

std::vector<core::Finding> IdleLoadBalancer::scan(aws::Session& session, const std::string& region,
                                                  const std::string& tenant_id,
                                                  const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto elbv2 = session.client("elbv2", region);
  const std::string account_id = caller_account_id(session, region);
  providers::aws::CloudWatchMetricsCollector cw(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  paginate_listing(*elbv2, "DescribeLoadBalancers", json::object(), findings, [&](const json& page) {
    for (const auto& lb : list_field(page, "LoadBalancers")) {
      const std::string lb_arn = required_text(lb, "LoadBalancerArn");
      guard.run(lb_arn, [&] {
        const std::string lb_name = text_field(lb, "LoadBalancerName");
        const std::string lb_type = lower(text_field(lb, "Type", "application"));
        const std::optional<dt::TimePoint> lb_created = created_time(lb);

        // Without its tags the load balancer's exemption cannot be checked: a failed read skips it.
        const OrderedJson tags = extract_tags_from_elbv2(*elbv2, lb_arn);
        if (ctx.exempt_or_parked(tags)) return;

        // Every target group of the load balancer, to the last page.
        std::vector<std::string> target_group_arns;
        try {
          elbv2->paginate("DescribeTargetGroups", {{"LoadBalancerArn", lb_arn}}, [&](const json& tg_page) {
            for (const auto& group : list_field(tg_page, "TargetGroups")) {
              target_group_arns.push_back(required_text(group, "TargetGroupArn"));
            }
          });
        } catch (const std::exception& e) {
          // Asked by load balancer, "not found" means the load balancer has no target group.
          if (!is_absent_answer(e, {"TargetGroupNotFound"})) throw;
          target_group_arns.clear();
        }

        // Target health decides whether the load balancer is idle: any group whose health cannot
        // be read leaves the load balancer unjudged.
        TargetCounts counts;
        counts.target_groups = static_cast<long long>(target_group_arns.size());
        for (const auto& tg_arn : target_group_arns) {
          const json health = elbv2->call("DescribeTargetHealth", {{"TargetGroupArn", tg_arn}});
          for (const auto& description : list_field(health, "TargetHealthDescriptions")) {
            ++counts.total;
            auto th = description.find("TargetHealth");
            const std::string state = th == description.end() || !th->is_object() ? "" : text_field(*th, "State");
            if (state == "healthy") ++counts.healthy;
          }
        }
        const bool no_target_groups = counts.target_groups == 0;
        const bool no_healthy = counts.healthy == 0;
        if (!no_target_groups && !no_healthy) return;

        const TrafficMetric metric = traffic_metric(lb_type);
        const auto traffic = cw.get_average_and_max({
            .metric_namespace = metric.metric_namespace,
            .metric_name = metric.metric_name,
            .dimensions = json::array({{{"Name", "LoadBalancer"}, {"Value", get_lb_name_from_arn(lb_arn)}}}),
            .lookback_days = kLookbackDays,
            .scan_time = ctx.scan_time(),
        });
        const bool no_requests = !traffic.maximum || *traffic.maximum == 0.0;
        // A load balancer that carried traffic is in use, with or without target groups (redirects
        // and fixed responses serve requests without any target).
        if (!no_requests) return;

        const std::vector<core::ConfidenceSignal> signals{
            {.name = "no_targets", .value = no_target_groups, .weight = 0.4, .score = no_target_groups ? 1.0 : 0.0},
            {.name = "no_healthy_targets", .value = no_healthy, .weight = 0.3, .score = no_healthy ? 1.0 : 0.0},
            {.name = "no_requests", .value = no_requests, .weight = 0.3, .score = no_requests ? 1.0 : 0.0},
        };
        const core::SignalQualityResult age = core::assess_resource_age(lb_created, ctx.scan_time(), kLookbackDays);

        findings.push_back(build.finding({
            .resource_id = lb_arn,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = core::BlastRadiusLevel::MEDIUM,
            .evidence =
                {
                    {"lb_name", lb_name},
                    {"lb_type", lb_type},
                    {"target_group_count", counts.target_groups},
                    {"healthy_target_count", counts.healthy},
                    {"total_target_count", counts.total},
                    {"no_requests_14d", no_requests},
                    {"age_days", core::round_half_even(age.observed, 1)},
                    {"age_coverage_ratio", core::round_half_even(age.coverage_ratio, 3)},
                    {"age_coverage_sufficient", age.is_sufficient},
                },
            .tail = {.lookback_days = kLookbackDays,
                     .blast_radius_reason = "Load balancer may have DNS records or client integrations"},
            .quality = age,
            .monthly_waste = get_lb_hourly_price(lb_type, region, ctx.notices()) * kHoursPerMonth,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation IdleLoadBalancer::generate_remediation(const core::Finding& finding) const {
  using remediation::sanitize_shell_arg;
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& arn = subject.id;
  const std::string& region = subject.region;
  const std::string& rule = subject.rule;

  std::string script = script_banner(subject) + join_lines({
      "",
      "LB_ARN=\"" + arn + "\"",
      "REGION=\"" + region + "\"",
      "",
      approval_gate_lines({"About to DELETE load balancer $LB_ARN"}),
      "",
      "aws elbv2 delete-load-balancer --load-balancer-arn $LB_ARN --region $REGION",
      "echo \"Deleted load balancer at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
  });
  auto name_it = finding.evidence.find("lb_name");
  const std::string name =
      name_it == finding.evidence.end() ? sanitize_shell_arg(std::string_view("")) : sanitize_shell_arg(*name_it);
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = terraform_removal(rule, name, "aws_lb.idle_" + terraform_suffix(name.empty() ? "unknown" : name)),
      .duvovav = workflow_text({
          .name = "remediate-" + (name.empty() ? std::string("lb") : name),
          .manual_trigger = true,
          .channel = "slack",
          .message = {"Idle load balancer " + name + " in " + region, "Monthly waste: $" + subject.waste},
          .approvers = "resource-owner",
          .action = "aws elbv2 delete-load-balancer --load-balancer-arn " + arn + " --region " + region,
      }),
      .preconditions = {"No DNS records point to this load balancer", "No active connections remain"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Recreate load balancer with same listener and target group configuration"},
      .reversible = true,
      .risk_summary = "None — load balancer has no active targets",
  };
}

core::BlastRadiusLevel IdleLoadBalancer::assess_blast_radius(aws::Session&, const nlohmann::json& resource,
                                                             const std::string&) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::idle

using tarnveldo::rules::idle::IdleLoadBalancer;
TARNVELDO_REGISTER_RULE(IdleLoadBalancer);
