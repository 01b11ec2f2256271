#include "tarnveldo/rules/overprovisioned/table_fixed_capacity.hpp"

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

namespace tarnveldo::rules::overprovisioned {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.overprovisioned.table_fixed_capacity");
  return instance;
}

constexpr const char* kRuleId = "AWS-DDB-002";
constexpr int kHoursPerMonth = 730;
// Read and write capacity units cost the same per hour.
constexpr double kDdbRcuPerHour = 0.00065;
constexpr double kDdbWcuPerHour = 0.00065;
constexpr double kWasteFraction = 0.3;
constexpr const char* kReadDimension = "dynamodb:table:ReadCapacityUnits";
constexpr const char* kWriteDimension = "dynamodb:table:WriteCapacityUnits";

long long count_field(const json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw TypeError("'" + std::string(key) + "' must be a whole number");
  return it->get<long long>();
}

const json& object_field(const json& record, std::string_view key) {
  static const json empty = json::object();
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return empty;
  if (!it->is_object()) throw TypeError("'" + std::string(key) + "' must be a mapping");
  return *it;
}

long long evidence_count(const core::Finding& finding, std::string_view key, long long fallback) {
  auto it = finding.evidence.find(key);
  if (it == finding.evidence.end()) return fallback;
  if (!it->is_number_integer()) throw TypeError("evidence '" + std::string(key) + "' must be a whole number");
  return it->get<long long>();
}

// The register and policy commands of one dimension ("read" or "write").
std::vector<std::string> script_block(const std::string& word, const char* dimension, const char* metric,
                                      const ScalingBounds& bounds, const std::string& table) {
  const std::string dimension_line = std::string("  --scalable-dimension ") + dimension + " \\";
  return {
      "# Register " + word + " capacity as a scalable target",
      "aws application-autoscaling register-scalable-target \\",
      "  --service-namespace dynamodb \\",
      "  --resource-id \"table/$TABLE_NAME\" \\",
      dimension_line,
      "  --min-capacity " + std::to_string(bounds.min_capacity) + " \\",
      "  --max-capacity " + std::to_string(bounds.max_capacity) + " \\",
      "  --region $REGION",
      "",
      "# Attach target-tracking scaling policy for " + word + " capacity",
      "aws application-autoscaling put-scaling-policy \\",
      "  --service-namespace dynamodb \\",
      "  --resource-id \"table/$TABLE_NAME\" \\",
      dimension_line,
      "  --policy-name \"" + table + "-" + word + "-autoscaling\" \\",
      "  --policy-type TargetTrackingScaling \\",
      std::string("  --target-tracking-scaling-policy-configuration "
                  "'{\"TargetValue\":70.0,\"PredefinedMetricSpecification\":{\"PredefinedMetricType\":\"") +
          metric + "\"}}' \\",
      "  --region $REGION",
      "",
  };
}

std::vector<std::string> terraform_block(const std::string& word, const char* dimension, const char* metric,
                                         const ScalingBounds& bounds, const std::string& table) {
  const std::string dimension_line = std::string("#   scalable_dimension = \"") + dimension + "\"";
  return {
      "# resource \"aws_appautoscaling_target\" \"ddb_" + word + "\" {",
      "#   max_capacity       = " + std::to_string(bounds.max_capacity),
      "#   min_capacity       = " + std::to_string(bounds.min_capacity),
      "#   resource_id        = \"table/" + table + "\"",
      dimension_line,
      "#   service_namespace  = \"dynamodb\"",
      "# }",
      "",
      "# resource \"aws_appautoscaling_policy\" \"ddb_" + word + "\" {",
      "#   name               = \"" + table + "-" + word + "-autoscaling\"",
      "#   policy_type        = \"TargetTrackingScaling\"",
      "#   resource_id        = \"table/" + table + "\"",
      dimension_line,
      "#   service_namespace  = \"dynamodb\"",
      "#   target_tracking_scaling_policy_configuration {",
      "#     predefined_metric_specification {",
      std::string("#       predefined_metric_type = \"") + metric + "\"",
      "#     }",
      "#     target_value = 70",
      "#   }",
      "# }",
  };
}

// The workflow's registration of one dimension, as lines of the execute action.
void add_workflow_registration(std::vector<std::string>& action, const char* dimension, const ScalingBounds& bounds,
                               const std::string& table, const std::string& region) {
  action.insert(action.end(), {
                                  "aws application-autoscaling register-scalable-target \\",
                                  "  --service-namespace dynamodb \\",
                                  "  --resource-id table/" + table + " \\",
                                  std::string("  --scalable-dimension ") + dimension + " \\",
                                  "  --min-capacity " + std::to_string(bounds.min_capacity) + " \\",
                                  "  --max-capacity " + std::to_string(bounds.max_capacity) + " \\",
                                  "  --region " + region,
                              });
}

}  // namespace

const core::RuleMetadata& DynamoDBWithoutAutoscaling::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "dynamodb:table",
      .category = core::Category::OVERPROVISIONED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("dynamodb", "list_tables", "fixed", 1, "Paginated list of DynamoDB tables"),
              core::ApiCallDescriptor("dynamodb", "describe_table", "per_resource", 1, "Describe per table"),
              core::ApiCallDescriptor("dynamodb", "list_tags_of_resource", "per_resource", 1,
                                      "Tag fetch per provisioned table"),
              core::ApiCallDescriptor("application-autoscaling", "describe_scalable_targets", "per_resource", 1,
                                      "Check autoscaling targets per provisioned table"),
          },
  };
  return meta;
}

std::vector<core::Finding> DynamoDBWithoutAutoscaling::scan(aws::Session& session, const std::string& region,
                                                            const std::string& tenant_id,
                                                            const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto dynamodb = session.client("dynamodb", region);
  auto autoscaling = session.client("application-autoscaling", region);
  const std::string account_id = caller_account_id(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());
  std::vector<core::Finding> findings;

  paginate_listing(*dynamodb, "ListTables", json::object(), findings, [&](const json& page) {
    for (const auto& name : list_field(page, "TableNames")) {
      if (!name.is_string()) throw TypeError("TableNames must hold text");
      const std::string table_name = name.get<std::string>();
      guard.run(table_name, [&] {
        json described;
        try {
          described = dynamodb->call("DescribeTable", {{"TableName", table_name}});
        } catch (const std::exception& e) {
          logger()->debug("describe_table failed for {}: {}", table_name, describe_exception(e));
          throw;
        }
        const json& table = object_field(described, "Table");
        const std::string table_arn = text_field(table, "TableArn");
        const long long item_count = count_field(table, "ItemCount");
        if (text_field(table, "TableStatus") != "ACTIVE") return;
        if (text_field(object_field(table, "BillingModeSummary"), "BillingMode", "PROVISIONED") == "PAY_PER_REQUEST") {
          return;
        }
        const json& throughput = object_field(table, "ProvisionedThroughput");
        const long long rcu = count_field(throughput, "ReadCapacityUnits");
        const long long wcu = count_field(throughput, "WriteCapacityUnits");
        if (rcu == 0 && wcu == 0) return;

        // Tags decide the exemption: a failed read skips the table.
        OrderedJson tags = OrderedJson::object();
        if (!table_arn.empty()) {
          try {
            tags = dynamodb_table_tags(*dynamodb, table_arn);
          } catch (const std::exception& e) {
            logger()->debug("list_tags_of_resource failed for {}: {}", table_arn, describe_exception(e));
            throw;
          }
        }
        if (ctx.exempt_or_parked(tags)) return;

        // Only an answer from AWS can show that a dimension has no autoscaling.
        const std::string scaling_id = "table/" + table_name;
        bool has_read = false, has_write = false;
        try {
          for (const auto& dimension : scalable_target_dimensions(*autoscaling, "dynamodb", scaling_id)) {
            if (dimension == kReadDimension) has_read = true;
            if (dimension == kWriteDimension) has_write = true;
          }
        } catch (const std::exception& e) {
          logger()->debug("describe_scalable_targets failed for {}: {}", scaling_id, describe_exception(e));
          throw;
        }
        if (has_read && has_write) return;

        const bool untagged_owner = !has_owner_key(tags);
        const long long total = rcu + wcu;
        const bool both_missing = !has_read && !has_write;
        const std::vector<core::ConfidenceSignal> signals{
            {.name = "no_autoscaling", .value = both_missing, .weight = 0.5, .score = both_missing ? 1.0 : 0.6},
            {.name = "high_capacity", .value = total, .weight = 0.3, .score = total > 100 ? 1.0 : total > 10 ? 0.6 : 0.3},
            {.name = "ownership", .value = untagged_owner, .weight = 0.2, .score = untagged_owner ? 1.0 : 0.3},
        };
        const double provisioned =
            (static_cast<double>(rcu) * kDdbRcuPerHour + static_cast<double>(wcu) * kDdbWcuPerHour) * kHoursPerMonth;

        findings.push_back(build.finding({
            .resource_id = table_name,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = core::BlastRadiusLevel::MEDIUM,
            .evidence =
                {
                    {"table_name", table_name},
                    {"table_arn", table_arn},
                    {"billing_mode", "PROVISIONED"},
                    {"read_capacity_units", rcu},
                    {"write_capacity_units", wcu},
                    {"has_read_autoscaling", has_read},
                    {"has_write_autoscaling", has_write},
                    {"item_count", item_count},
                },
            .tail = {.lookback_days = 0,
                     .blast_radius_reason =
                         "Enabling autoscaling is non-disruptive and allows capacity to scale with demand",
                     .cost_estimate_quality = "rough"},
            .monthly_waste = core::round_half_even(provisioned * kWasteFraction, 4),
            .ownership = untagged_owner ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation DynamoDBWithoutAutoscaling::generate_remediation(const core::Finding& finding) const {
  auto name = finding.evidence.find("table_name");
  const std::string table = name == finding.evidence.end()
                                ? remediation::sanitize_shell_arg(std::string_view(finding.resource_id))
                                : remediation::sanitize_shell_arg(*name);
  const std::string region = remediation::sanitize_shell_arg(std::string_view(finding.region));
  const long long rcu = evidence_count(finding, "read_capacity_units", 5);
  const long long wcu = evidence_count(finding, "write_capacity_units", 5);
  auto flag = [&](std::string_view key) {
    auto it = finding.evidence.find(key);
    return it == finding.evidence.end() ? OrderedJson(false) : *it;
  };
  const OrderedJson read_flag = flag("has_read_autoscaling");
  const OrderedJson write_flag = flag("has_write_autoscaling");
  const bool read_missing = !(read_flag.is_boolean() && read_flag.get<bool>());
  const bool write_missing = !(write_flag.is_boolean() && write_flag.get<bool>());
  const ScalingBounds read_bounds = scaling_bounds(rcu, 4, 4);
  const ScalingBounds write_bounds = scaling_bounds(wcu, 4, 4);
  const std::string rule = kRuleId;

  // The opening ends with its line feed; the one that joins it to the next line leaves a blank line.
  std::vector<std::string> cli_lines = {
      script_opening({short_title_line(rule, "Enable autoscaling for " + table), "# Region: " + region}),
      "TABLE_NAME=\"" + table + "\"",
      "REGION=\"" + region + "\"",
      "ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region $REGION)",
      "",
  };
  std::vector<std::string> tf_lines = {
      short_title_line(rule, "Enable autoscaling for " + table),
      "# Add the following resources to your Terraform configuration:",
      "",
  };
  std::vector<std::string> registrations;
  if (read_missing) {
    for (auto& line : script_block("read", kReadDimension, "DynamoDBReadCapacityUtilization", read_bounds, table)) {
      cli_lines.push_back(std::move(line));
    }
    for (auto& line : terraform_block("read", kReadDimension, "DynamoDBReadCapacityUtilization", read_bounds, table)) {
      tf_lines.push_back(std::move(line));
    }
    tf_lines.emplace_back();
    add_workflow_registration(registrations, kReadDimension, read_bounds, table, region);
  }
  if (write_missing) {
    for (auto& line : script_block("write", kWriteDimension, "DynamoDBWriteCapacityUtilization", write_bounds, table)) {
      cli_lines.push_back(std::move(line));
    }
    for (auto& line :
         terraform_block("write", kWriteDimension, "DynamoDBWriteCapacityUtilization", write_bounds, table)) {
      tf_lines.push_back(std::move(line));
    }
    add_workflow_registration(registrations, kWriteDimension, write_bounds, table, region);
  }
  cli_lines.push_back("echo \"Autoscaling enabled for " + table + "\"");

  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = join_lines_unterminated(cli_lines),
      .terraform = join_lines_unterminated(tf_lines),
      .duvovav = workflow_text({
          .name = "enable-autoscaling-" + table,
          .message = {"DynamoDB table " + table + " has no autoscaling.",
                      "Read: " + std::to_string(rcu) + " RCU (autoscaling: " + plain_text(read_flag) + ")",
                      "Write: " + std::to_string(wcu) + " WCU (autoscaling: " + plain_text(write_flag) + ")"},
          .action_lines = std::move(registrations),
      }),
      .preconditions = {"Verify application can handle capacity fluctuations", "Set appropriate min/max capacity values"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Deregister scalable targets: aws application-autoscaling deregister-scalable-target",
                         "Reset provisioned capacity to original values if needed"},
      .reversible = true,
      .risk_summary = "Adding autoscaling is non-disruptive. Capacity adjusts to demand.",
  };
}

core::BlastRadiusLevel DynamoDBWithoutAutoscaling::assess_blast_radius(aws::Session&, const nlohmann::json& resource,
                                                                       const std::string&) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::overprovisioned

using tarnveldo::rules::overprovisioned::DynamoDBWithoutAutoscaling;
TARNVELDO_REGISTER_RULE(DynamoDBWithoutAutoscaling);
