#include "tarnveldo/rules/idle/function_idle.hpp"

#include <chrono>
#include <cmath>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/core/signalcheck.hpp"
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
  static const log::Logger instance = log::get("tarnveldo.rules.idle.function_idle");
  return instance;
}

constexpr const char* kRuleId = "AWS-LAMBDA-001";
constexpr long long kLookbackDays = 30;
constexpr double kProvisionedConcurrencyCostPerGbSecond = 4.646e-06;
constexpr long long kSecondsPerMonth = 2592000;  // 30 days

long long integer_field(const json& record, std::string_view key, long long fallback) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) throw TypeError("'" + std::string(key) + "' must be a whole number");
  return it->get<long long>();
}

// Invocations over the window, the fraction dropped.
long long total_invocations(aws::Client& cloudwatch, const std::string& function_name, dt::TimePoint scan_time) {
  const json reply = cloudwatch.call(
      "GetMetricStatistics",
      {
          {"Namespace", "AWS/Lambda"},
          {"MetricName", "Invocations"},
          {"Dimensions", json::array({{{"Name", "FunctionName"}, {"Value", function_name}}})},
          {"StartTime", dt::iso_z(scan_time - std::chrono::days(kLookbackDays))},
          {"EndTime", dt::iso_z(scan_time)},
          {"Period", kLookbackDays * 86400},
          {"Statistics", {"Sum"}},
      });
  std::vector<double> sums;
  for (const auto& point : list_field(reply, "Datapoints")) {
    auto sum = point.find("Sum");
    if (sum == point.end() || sum->is_null()) continue;
    if (!sum->is_number()) throw TypeError("Sum must be a number");
    sums.push_back(sum->get<double>());
  }
  const double total = core::neumaier_sum(sums);
  if (!std::isfinite(total)) throw ValueError("non-finite invocation total");
  return static_cast<long long>(std::trunc(total));
}

// The provisioned-concurrency configurations of a function (every page).
std::vector<json> provisioned_concurrency_configs(aws::Client& lambda, const std::string& function_name) {
  std::vector<json> configs;
  lambda.paginate("ListProvisionedConcurrencyConfigs", {{"FunctionName", function_name}}, [&](const json& page) {
    auto it = page.find("ProvisionedConcurrencyConfigs");
    if (it == page.end() || it->is_null()) return;
    if (!it->is_array()) throw TypeError("ProvisionedConcurrencyConfigs must be a list");
    for (const auto& config : *it) configs.push_back(config);
  });
  return configs;
}

// The concurrency a configuration holds: what is allocated, else what was requested.
long long concurrency_units(const json& config) {
  if (!config.is_object()) throw TypeError("a provisioned-concurrency configuration must be a mapping");
  auto allocated = config.find("AllocatedProvisionedConcurrentExecutions");
  if (allocated != config.end() && allocated->is_number_integer()) return allocated->get<long long>();
  return integer_field(config, "RequestedProvisionedConcurrentExecutions", 0);
}

std::optional<dt::TimePoint> last_modified_time(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string normalised = text;
  for (std::size_t pos = normalised.find("+0000"); pos != std::string::npos; pos = normalised.find("+0000", pos + 6)) {
    normalised.replace(pos, 5, "+00:00");
  }
  auto parsed = dt::parse_iso8601(normalised);
  if (!parsed) return std::nullopt;
  return parsed->utc();
}

}  // namespace

const core::RuleMetadata& IdleLambdaFunction::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "lambda:function",
      .category = core::Category::IDLE,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("lambda", "list_functions", "fixed", 1, "Paginated list of all Lambda functions"),
              core::ApiCallDescriptor("lambda", "get_function", "per_resource", 1, "Fetch tags per function"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "Invocations metric per function over 30-day lookback"),
              core::ApiCallDescriptor("lambda", "list_provisioned_concurrency_configs", "per_resource_conditional", 1,
                                      "Check provisioned concurrency only for functions with zero invocations"),
          },
  };
  return meta;
}

std::vector<core::Finding> IdleLambdaFunction::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id,
                                                    const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto lambda = session.client("lambda", region);
  auto cloudwatch = session.client("cloudwatch", region);
  const std::string account_id = caller_account_id(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  paginate_listing(*lambda, "ListFunctions", json::object(), findings, [&](const json& page) {
    for (const auto& function : list_field(page, "Functions")) {
      const std::string name = required_text(function, "FunctionName");
      guard.run(name, [&] {
        const std::string arn = required_text(function, "FunctionArn");
        const std::string runtime = text_field(function, "Runtime", "unknown");
        const long long memory_mb = integer_field(function, "MemorySize", 128);
        const long long code_size = integer_field(function, "CodeSize", 0);
        const std::string last_modified = text_field(function, "LastModified");

        // Without its tags the function's exemption cannot be checked: a failed read skips it.
        const OrderedJson tags = lambda_function_tags(*lambda, name, logger());
        if (ctx.exempt_or_parked(tags)) return;

        if (total_invocations(*cloudwatch, name, ctx.scan_time()) > 0) return;

        // Provisioned concurrency only prices the finding: when it cannot be read, the function is
        // still reported, unpriced.
        std::vector<json> configs;
        long long units = 0;
        try {
          configs = provisioned_concurrency_configs(*lambda, name);
          for (const auto& config : configs) units += concurrency_units(config);
        } catch (const std::exception& e) {
          guard.fallback(name, "provisioned concurrency", e);
          configs.clear();
          units = 0;
        }
        const bool has_provisioned_concurrency = !configs.empty();

        const bool is_untagged = !has_owner_key(tags);
        const std::vector<core::ConfidenceSignal> signals{
            {"no_invocations", true, 0.7, 1.0},
            {"ownership", is_untagged, 0.3, is_untagged ? 1.0 : 0.3},
        };
        const core::SignalQualityResult age =
            core::assess_resource_age(last_modified_time(last_modified), ctx.scan_time(), kLookbackDays);

        // Provisioned concurrency is billed per allocated unit: units x GB x price x seconds.
        double monthly_waste = 0.0;
        if (has_provisioned_concurrency) {
          monthly_waste = core::round_half_even(static_cast<double>(units) *
                                                    (static_cast<double>(memory_mb) / 1024.0) *
                                                    kProvisionedConcurrencyCostPerGbSecond *
                                                    static_cast<double>(kSecondsPerMonth),
                                                4);
        }
        OrderedJson extra = OrderedJson::object();
        if (has_provisioned_concurrency) extra["has_provisioned_concurrency"] = true;

        findings.push_back(build.finding({
            .resource_id = arn,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = core::BlastRadiusLevel::LOW,
            .evidence =
                {
                    {"function_name", name},
                    {"function_arn", arn},
                    {"runtime", runtime},
                    {"memory_mb", memory_mb},
                    {"code_size_bytes", code_size},
                    {"last_modified", last_modified},
                    {"total_invocations_30d", 0},
                    {"age_days_since_last_modified", core::round_half_even(age.observed, 1)},
                    {"age_coverage_ratio", core::round_half_even(age.coverage_ratio, 3)},
                    {"age_coverage_sufficient", age.is_sufficient},
                },
            .tail = {.lookback_days = kLookbackDays,
                     .blast_radius_reason =
                         "Function has not been invoked in 30+ days; likely safe to delete but verify no scheduled "
                         "triggers"},
            .quality = age,
            .extra_evidence = std::move(extra),
            .monthly_waste = monthly_waste,
            .discount = Discount::kPositiveWaste,
            .ownership = is_untagged ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation IdleLambdaFunction::generate_remediation(const core::Finding& finding) const {
  using remediation::sanitize_shell_arg;
  auto name_it = finding.evidence.find("function_name");
  const std::string name = name_it == finding.evidence.end() ? sanitize_shell_arg(std::string_view(finding.resource_id))
                                                             : sanitize_shell_arg(*name_it);
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& region = subject.region;
  const std::string& rule = subject.rule;
  const std::string suffix = terraform_suffix(name);

  std::string script = short_script_banner(subject, name) + join_lines({
      "",
      yes_prompt_lines("Delete Lambda function " + name + "?"),
      "",
      "aws lambda delete-function --function-name " + name + " --region " + region,
      "echo \"Deleted Lambda function " + name + "\"",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = terraform_compact_removal(rule, name, "aws_lambda_function.idle_" + suffix,
                                             {"# Import the function into state before destroying:",
                                              "# terraform import aws_lambda_function.idle_" + suffix + " " + name}),
      .duvovav = workflow_text({
          .name = "remediate-" + name,
          .manual_trigger = true,
          .channel = "slack",
          .message = {"Idle Lambda function " + name + " in " + region, "Zero invocations in last 30 days"},
          .approvers = "resource-owner",
          .action = "aws lambda delete-function --function-name " + name + " --region " + region,
      }),
      .preconditions = {"Verify function is not triggered by CloudWatch Events/EventBridge rules",
                        "Check for API Gateway integrations", "Export function code if not in source control"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Warning: function deletion is permanent",
                         "Recreate from source code if available in version control"},
      .reversible = false,
      .risk_summary = "Function deletion is permanent. Verify no scheduled triggers or API integrations.",
  };
}

core::BlastRadiusLevel IdleLambdaFunction::assess_blast_radius(aws::Session&, const nlohmann::json& resource,
                                                               const std::string&) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::idle

using tarnveldo::rules::idle::IdleLambdaFunction;
TARNVELDO_REGISTER_RULE(IdleLambdaFunction);
