#include "tarnveldo/rules/idle/table_idle.hpp"

#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/core/signalcheck.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::idle {
namespace {

namespace dt = core::datetime;
using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.idle.table_idle");
  return instance;
}

constexpr const char* kRuleId = "AWS-DDB-001";
constexpr long long kLookbackDays = 30;
constexpr int kHoursPerMonth = 730;
constexpr double kDdbRcuPerHour = 0.00065;
constexpr double kDdbWcuPerHour = 0.00065;
constexpr double kDdbStoragePerGbMonth = 0.25;
constexpr double kBytesPerGb = 1073741824.0;

// A whole-number field of a described table, `fallback` when absent or null.
long long whole_field(const json& record, std::string_view key, long long fallback) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  throw TypeError("'" + std::string(key) + "' must be a whole number");
}

const json& object_field(const json& record, std::string_view key) {
  static const json empty = json::object();
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return empty;
  if (!it->is_object()) throw TypeError("'" + std::string(key) + "' must be a mapping");
  return *it;
}

std::optional<dt::TimePoint> creation_time(const json& table) {
  const std::string text = text_field(table, "CreationDateTime");
  if (text.empty()) return std::nullopt;
  auto parsed = dt::parse_timestamp(text);
  if (!parsed) throw ValueError("CreationDateTime is not a time: '" + text + "'");
  return parsed;
}

// The sum of the daily sums of one DynamoDB metric over the window: the whole number 0 when
// CloudWatch holds no datapoint, a real number otherwise. A failed read throws MetricReadError.
json consumed_capacity(providers::aws::CloudWatchMetricsCollector& cw, const std::string& metric,
                       const std::string& table_name, dt::TimePoint scan_time) {
  const json& points = cw.get_metric_statistics({
      .metric_namespace = "AWS/DynamoDB",
      .metric_name = metric,
      .dimensions = json::array({{{"Name", "TableName"}, {"Value", table_name}}}),
      .statistics = std::vector<std::string>{"Sum"},
      .period_seconds = 86400,
      .lookback_days = kLookbackDays,
      .scan_time = scan_time,
  });
  if (points.empty()) return 0;
  std::vector<double> sums;
  for (const auto& point : points) {
    auto sum = point.find("Sum");
    if (sum == point.end() || sum->is_null()) {
      sums.push_back(0.0);
      continue;
    }
    if (!sum->is_number()) throw TypeError("Sum must be a number");
    sums.push_back(sum->get<double>());
  }
  return core::neumaier_sum(sums);
}

// The evidence value of `key`, else `fallback`, in its plain text form.
std::string evidence_text(const core::Finding& finding, std::string_view key, const std::string& fallback) {
  auto it = finding.evidence.find(key);
  if (it == finding.evidence.end()) return fallback;
  return plain_text(*it);
}

}  // namespace

std::optional<double> estimate_table_monthly_waste(const std::string& billing_mode, long long read_capacity_units,
                                                   long long write_capacity_units, long long table_size_bytes) {
  double monthly = 0.0;
  if (billing_mode == "PROVISIONED") {
    const auto reads = static_cast<double>(std::max(read_capacity_units, 0LL));
    const auto writes = static_cast<double>(std::max(write_capacity_units, 0LL));
    monthly = (reads * kDdbRcuPerHour + writes * kDdbWcuPerHour) * kHoursPerMonth;
  } else {
    monthly = static_cast<double>(table_size_bytes) / kBytesPerGb * kDdbStoragePerGbMonth;
  }
  if (!(monthly > 0.0)) return std::nullopt;
  return core::round_half_even(monthly, 4);
}

const core::RuleMetadata& IdleDynamoDBTable::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "dynamodb:table",
      .category = core::Category::IDLE,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("dynamodb", "list_tables", "fixed", 1, "Paginated list of DynamoDB tables"),
              core::ApiCallDescriptor("dynamodb", "describe_table", "per_resource", 1,
                                      "Describe per table for billing mode and capacity"),
              core::ApiCallDescriptor("dynamodb", "list_tags_of_resource", "per_resource", 1,
                                      "Tag fetch per active table"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "ConsumedReadCapacityUnits sum per table (30-day window)"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "ConsumedWriteCapacityUnits sum per table (30-day window)"),
          },
  };
  return meta;
}

std::vector<core::Finding> IdleDynamoDBTable::scan(aws::Session& session, const std::string& region,
                                                   const std::string& tenant_id,
                                                   const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto dynamodb = session.client("dynamodb", region);
  providers::aws::CloudWatchMetricsCollector cw(session, region);
  const std::string account_id = caller_account_id(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  paginate_listing(*dynamodb, "ListTables", json::object(), findings, [&](const json& page) {
    for (const auto& name_value : list_field(page, "TableNames")) {
      if (!name_value.is_string()) throw TypeError("TableNames must hold texts");
      const std::string table_name = name_value.get<std::string>();
      guard.run(table_name, [&] {
        json described;
        try {
          described = dynamodb->call("DescribeTable", {{"TableName", table_name}});
        } catch (const std::exception& e) {
          logger()->debug("describe_table failed for {}: {}", table_name, describe_exception(e));
          // A table deleted since the listing is gone, not unread.
          if (is_absent_answer(e, {"ResourceNotFoundException"})) return;
          throw;
        }
        const json& table = object_field(described, "Table");
        const std::string table_arn = text_field(table, "TableArn");
        const long long item_count = whole_field(table, "ItemCount", 0);
        const long long table_size_bytes = whole_field(table, "TableSizeBytes", 0);
        const std::string table_status = text_field(table, "TableStatus");
        const std::optional<dt::TimePoint> created = creation_time(table);
        if (table_status != "ACTIVE") return;

        const std::string billing_mode =
            text_field(object_field(table, "BillingModeSummary"), "BillingMode", "PROVISIONED");
        const json& throughput = object_field(table, "ProvisionedThroughput");
        const long long read_capacity_units = whole_field(throughput, "ReadCapacityUnits", 0);
        const long long write_capacity_units = whole_field(throughput, "WriteCapacityUnits", 0);

        // Without its tags the table's exemption cannot be checked: a failed read skips it.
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

        // Both metrics are always read; a failed read throws and skips the table.
        const json total_read = consumed_capacity(cw, "ConsumedReadCapacityUnits", table_name, ctx.scan_time());
        const json total_write = consumed_capacity(cw, "ConsumedWriteCapacityUnits", table_name, ctx.scan_time());
        if (total_read.get<double>() > 0.0 || total_write.get<double>() > 0.0) return;

        const bool is_untagged_owner = !has_owner_key(tags);
        const std::vector<core::ConfidenceSignal> signals{
            {"no_activity", true, 0.6, 1.0},
            {"ownership", is_untagged_owner, 0.4, is_untagged_owner ? 1.0 : 0.3},
        };
        const core::SignalQualityResult age = core::assess_resource_age(created, ctx.scan_time(), kLookbackDays);

        const bool provisioned = billing_mode == "PROVISIONED";
        OrderedJson units = OrderedJson::object();
        if (provisioned) {
          units["read_capacity_units"] = read_capacity_units;
          units["write_capacity_units"] = write_capacity_units;
        }

        findings.push_back(build.finding({
            .resource_id = table_name,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = core::BlastRadiusLevel::HIGH,
            .evidence =
                {
                    {"table_name", table_name},
                    {"table_arn", table_arn},
                    {"billing_mode", billing_mode},
                    {"item_count", item_count},
                    {"table_size_bytes", table_size_bytes},
                    {"total_read_consumed_30d", total_read},
                    {"total_write_consumed_30d", total_write},
                    {"age_days", core::round_half_even(age.observed, 1)},
                    {"age_coverage_ratio", core::round_half_even(age.coverage_ratio, 3)},
                    {"age_coverage_sufficient", age.is_sufficient},
                },
            .tail = {.lookback_days = kLookbackDays,
                     .blast_radius_reason =
                         "DynamoDB tables contain production data. Deletion is permanent and irreversible.",
                     .cost_estimate_quality = provisioned ? "approximate" : "rough"},
            .quality = age,
            .extra_evidence = std::move(units),
            .monthly_waste = estimate_table_monthly_waste(billing_mode, read_capacity_units, write_capacity_units,
                                                          table_size_bytes),
            .ownership = is_untagged_owner ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED,
            .note_expired_exemption = false,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation IdleDynamoDBTable::generate_remediation(const core::Finding& finding) const {
  const std::string table = evidence_text(finding, "table_name", finding.resource_id);
  const std::string billing_mode = evidence_text(finding, "billing_mode", "PROVISIONED");
  const std::string item_count = evidence_text(finding, "item_count", "0");
  std::string advisory = join_lines({
      "# DynamoDB Idle Table Advisory",
      "# Table: " + table,
      "# Billing mode: " + billing_mode,
      "# Item count: " + item_count,
      "# Actions to evaluate:",
      "#   1. Create an on-demand backup: aws dynamodb create-backup --table-name " + table + " --backup-name " +
          table + "-final-backup",
      "#   2. Verify no application code references this table",
      "#   3. Check for DynamoDB Streams consumers",
      "#   4. If safe to delete: aws dynamodb delete-table --table-name " + table,
      "# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .duvovav = std::move(advisory),
      .preconditions = {"Create on-demand backup before deletion", "Verify no application references this table",
                        "Check for DynamoDB Streams consumers"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Restore table from on-demand backup: aws dynamodb restore-table-from-backup"},
      .reversible = false,
      .risk_summary = "Table deletion is permanent. Data cannot be recovered. Create a backup first.",
  };
}

core::BlastRadiusLevel IdleDynamoDBTable::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                              const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tarnveldo::rules::idle

using tarnveldo::rules::idle::IdleDynamoDBTable;
TARNVELDO_REGISTER_RULE(IdleDynamoDBTable);
