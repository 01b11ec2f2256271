#include "tarnveldo/rules/overprovisioned/fargate_fixed_count.hpp"

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/ecs_services.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::overprovisioned {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.overprovisioned.fargate_fixed_count");
  return instance;
}

constexpr const char* kRuleId = "AWS-ECS-001";
constexpr double kFargateMonthlyCostPerTask = 36.0;
constexpr double kWasteFraction = 0.3;

long long count_field(const json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw TypeError("'" + std::string(key) + "' must be a whole number");
  return it->get<long long>();
}

// A whole number from the evidence, `fallback` when the key is missing.
long long evidence_count(const core::Finding& finding, std::string_view key, long long fallback) {
  auto it = finding.evidence.find(key);
  if (it == finding.evidence.end()) return fallback;
  if (!it->is_number_integer()) throw TypeError("evidence '" + std::string(key) + "' must be a whole number");
  return it->get<long long>();
}

std::string evidence_arg(const core::Finding& finding, std::string_view key) {
  auto it = finding.evidence.find(key);
  if (it == finding.evidence.end()) return remediation::sanitize_shell_arg(std::string_view("unknown"));
  return remediation::sanitize_shell_arg(*it);
}

}  // namespace

const core::RuleMetadata& ECSFargateServiceWithoutAutoscaling::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ecs:service",
      .category = core::Category::OVERPROVISIONED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("ecs", "list_clusters", "fixed", 1, "Paginated list of ECS clusters"),
              core::ApiCallDescriptor("ecs", "list_services", "per_resource", 1, "Paginated service list per cluster"),
              core::ApiCallDescriptor("ecs", "describe_services", "per_resource", 1,
                                      "Describe services in batches of 10 per cluster"),
              core::ApiCallDescriptor("ecs", "list_tags_for_resource", "per_resource", 1, "Tag fetch per Fargate service"),
              core::ApiCallDescriptor("application-autoscaling", "describe_scalable_targets", "per_resource", 1,
                                      "Check autoscaling per service"),
          },
  };
  return meta;
}

std::vector<core::Finding> ECSFargateServiceWithoutAutoscaling::scan(aws::Session& session, const std::string& region,
                                                                     const std::string& tenant_id,
                                                                     const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto ecs = session.client("ecs", region);
  auto autoscaling = session.client("application-autoscaling", region);
  const std::string account_id = caller_account_id(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());
  std::vector<core::Finding> findings;

  auto evaluate = [&](const json& service, const std::string& cluster_name) {
    const std::string service_name = text_field(service, "serviceName", "unknown");
    const std::string service_arn = text_field(service, "serviceArn");
    const long long desired = count_field(service, "desiredCount");
    if (text_field(service, "status") != "ACTIVE" || desired == 0 || !is_fargate_service(service)) return;

    // Tags decide the exemption: a failed read skips the service.
    OrderedJson tags = OrderedJson::object();
    if (!service_arn.empty()) {
      try {
        tags = extract_tags_lenient(list_field(ecs->call("ListTagsForResource", {{"resourceArn", service_arn}}), "tags"),
                                    "key", "value");
      } catch (const std::exception& e) {
        logger()->debug("list_tags_for_resource failed for {}: {}", service_arn, describe_exception(e));
        throw;
      }
    }
    if (ctx.exempt_or_parked(tags)) return;

    // Only an answer from AWS can show that the service has no autoscaling.
    std::string scaling_id = "service/";
    scaling_id.append(cluster_name).append("/").append(service_name);
    try {
      if (!scalable_target_dimensions(*autoscaling, "ecs", scaling_id).empty()) return;
    } catch (const std::exception& e) {
      logger()->debug("describe_scalable_targets failed for {}: {}", scaling_id, describe_exception(e));
      throw;
    }

    const bool untagged_owner = !has_owner_key(tags);
    const std::vector<core::ConfidenceSignal> signals{
        {.name = "no_autoscaling", .value = true, .weight = 0.5, .score = 1.0},
        {.name = "task_count", .value = desired, .weight = 0.3, .score = desired > 2 ? 1.0 : 0.6},
        {.name = "ownership", .value = untagged_owner, .weight = 0.2, .score = untagged_owner ? 1.0 : 0.3},
    };
    const double monthly =
        core::round_half_even(static_cast<double>(desired) * kFargateMonthlyCostPerTask * kWasteFraction, 2);
    const std::string blast_reason = "Enabling autoscaling is non-disruptive and allows task count to scale with demand";
    std::string resource_id = service_arn;
    if (resource_id.empty()) resource_id.append(cluster_name).append("/").append(service_name);

    findings.push_back(build.finding({
        .resource_id = std::move(resource_id),
        .tags = tags,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = core::BlastRadiusLevel::MEDIUM,
        // Every key in this rule's order (the window last); the common tail keeps these places.
        .evidence =
            {
                {"cluster_name", cluster_name},
                {"service_name", service_name},
                {"service_arn", service_arn},
                {"launch_type", "FARGATE"},
                {"desired_count", desired},
                {"running_count", count_field(service, "runningCount")},
                {"has_autoscaling", false},
                {"blast_radius_reason", blast_reason},
                {"cost_estimate_quality", "rough"},
                {"lookback_days", 0},
            },
        .tail = {.lookback_days = 0, .blast_radius_reason = blast_reason, .cost_estimate_quality = "rough"},
        .monthly_waste = monthly,
        .ownership = untagged_owner ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED,
    }));
  };

  for_each_ecs_service(*ecs, guard, logger(), findings,
                       [&](const json& service, const std::string&, const std::string& cluster_name) {
                         std::string id = text_field(service, "serviceArn");
                         if (id.empty()) {
                           id.append(cluster_name).append("/").append(text_field(service, "serviceName", "unknown"));
                         }
                         guard.run(id, [&] { evaluate(service, cluster_name); });
                       });
  return guard.finish(std::move(findings));
}

core::Remediation ECSFargateServiceWithoutAutoscaling::generate_remediation(const core::Finding& finding) const {
  const std::string cluster = evidence_arg(finding, "cluster_name");
  const std::string service = evidence_arg(finding, "service_name");
  const std::string region = remediation::sanitize_shell_arg(std::string_view(finding.region));
  const long long desired = evidence_count(finding, "desired_count", 1);
  const ScalingBounds bounds = scaling_bounds(desired, 2, 3);
  const std::string min_capacity = std::to_string(bounds.min_capacity);
  const std::string max_capacity = std::to_string(bounds.max_capacity);
  const std::string rule = kRuleId;

  std::string script = script_opening({
      short_title_line(rule, "Enable autoscaling for " + service),
      "# Cluster: " + cluster + "  Region: " + region,
  });
  script += join_lines({
      "",
      "CLUSTER=\"" + cluster + "\"",
      "SERVICE=\"" + service + "\"",
      "REGION=\"" + region + "\"",
      "ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region $REGION)",
      "",
      "# Register the ECS service task count as a scalable target",
      "aws application-autoscaling register-scalable-target \\",
      "  --service-namespace ecs \\",
      "  --resource-id \"service/$CLUSTER/$SERVICE\" \\",
      "  --scalable-dimension ecs:service:DesiredCount \\",
      "  --min-capacity " + min_capacity + " \\",
      "  --max-capacity " + max_capacity + " \\",
      "  --region $REGION",
      "",
      "# Attach a target-tracking policy (target 70% CPU utilization)",
      "aws application-autoscaling put-scaling-policy \\",
      "  --service-namespace ecs \\",
      "  --resource-id \"service/$CLUSTER/$SERVICE\" \\",
      "  --scalable-dimension ecs:service:DesiredCount \\",
      "  --policy-name \"$SERVICE-cpu-autoscaling\" \\",
      "  --policy-type TargetTrackingScaling \\",
      "  --target-tracking-scaling-policy-configuration "
      "'{\"TargetValue\":70.0,\"PredefinedMetricSpecification\":{\"PredefinedMetricType\":"
      "\"ECSServiceAverageCPUUtilization\"}}' \\",
      "  --region $REGION",
      "",
      "echo \"Autoscaling enabled for $SERVICE in $CLUSTER\"",
  });
  // The Terraform resource names hold only identifier characters whatever the service is called.
  const std::string address = "ecs_" + terraform_suffix(service);
  std::string terraform = join_lines({
      short_title_line(rule, "Enable autoscaling for " + service),
      "# Add the following resources to your Terraform configuration:",
      "",
      "# resource \"aws_appautoscaling_target\" \"" + address + "\" {",
      "#   max_capacity       = " + max_capacity,
      "#   min_capacity       = " + min_capacity,
      "#   resource_id        = \"service/" + cluster + "/" + service + "\"",
      "#   scalable_dimension = \"ecs:service:DesiredCount\"",
      "#   service_namespace  = \"ecs\"",
      "# }",
      "",
      "# resource \"aws_appautoscaling_policy\" \"" + address + "_cpu\" {",
      "#   name               = \"" + service + "-cpu-autoscaling\"",
      "#   policy_type        = \"TargetTrackingScaling\"",
      "#   resource_id        = aws_appautoscaling_target." + address + ".resource_id",
      "#   scalable_dimension = aws_appautoscaling_target." + address + ".scalable_dimension",
      "#   service_namespace  = aws_appautoscaling_target." + address + ".service_namespace",
      "#   target_tracking_scaling_policy_configuration {",
      "#     predefined_metric_specification {",
      "#       predefined_metric_type = \"ECSServiceAverageCPUUtilization\"",
      "#     }",
      "#     target_value = 70",
      "#   }",
      "# }",
  });
  std::string deregister = "Deregister scalable target: aws application-autoscaling deregister-scalable-target "
                           "--service-namespace ecs --resource-id service/";
  deregister.append(cluster).append("/").append(service).append(" --scalable-dimension ecs:service:DesiredCount");
  std::string reset = "Reset desired count if needed: aws ecs update-service --cluster ";
  reset.append(cluster).append(" --service ").append(service).append(" --desired-count ").append(
      std::to_string(desired));
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = std::move(terraform),
      .duvovav = workflow_text({
          .name = "enable-ecs-autoscaling-" + service,
          .message = {"ECS Fargate service " + service + " (cluster: " + cluster + ")",
                      "has no autoscaling. Desired tasks: " + std::to_string(desired) + "."},
          .action_lines = {{
              "aws application-autoscaling register-scalable-target \\",
              "  --service-namespace ecs \\",
              "  --resource-id service/" + cluster + "/" + service + " \\",
              "  --scalable-dimension ecs:service:DesiredCount \\",
              "  --min-capacity " + min_capacity + " \\",
              "  --max-capacity " + max_capacity + " \\",
              "  --region " + region,
          }},
      }),
      .preconditions = {"Verify service can handle task count changes without connection disruption",
                        "Set appropriate min/max task counts based on observed load patterns",
                        "Ensure ECS service IAM role has application-autoscaling permissions"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {std::move(deregister), std::move(reset)},
      .reversible = true,
      .risk_summary = "Adding autoscaling is non-disruptive. Task count will scale with CPU demand.",
  };
}

core::BlastRadiusLevel ECSFargateServiceWithoutAutoscaling::assess_blast_radius(aws::Session&,
                                                                                const nlohmann::json& resource,
                                                                                const std::string&) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::overprovisioned

using tarnveldo::rules::overprovisioned::ECSFargateServiceWithoutAutoscaling;
TARNVELDO_REGISTER_RULE(ECSFargateServiceWithoutAutoscaling);
