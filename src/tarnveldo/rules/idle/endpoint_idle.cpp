#include "tarnveldo/rules/idle/endpoint_idle.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/idle/sagemaker_listing.hpp"
#include "tarnveldo/rules/idle/sagemaker_proposal.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::idle {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.idle.endpoint_idle");
  return instance;
}

constexpr const char* kRuleId = "AWS-SM-002";
constexpr long long kLookbackDays = 7;
// CloudWatch keeps hourly datapoints for 455 days (15 months); a longer window would claim days
// for which nothing is kept.
constexpr long long kMaxLookbackDays = 455;
constexpr int kHoursPerMonth = 730;
constexpr double kDefaultHourlyPrice = 0.128;

const SageMakerListing kListing{
    .operation = "ListEndpoints",
    .list_key = "Endpoints",
    .name_key = "EndpointName",
    .arn_key = "EndpointArn",
    .status_key = "EndpointStatus",
    .noun = "endpoint",
};

const std::map<std::string, double, std::less<>>& hourly_prices() {
  static const std::map<std::string, double, std::less<>> prices = {
      {"ml.t2.medium", 0.065},   {"ml.t2.large", 0.128},     {"ml.t2.xlarge", 0.256},   {"ml.m5.large", 0.128},
      {"ml.m5.xlarge", 0.256},   {"ml.m5.2xlarge", 0.512},   {"ml.m5.4xlarge", 1.024},  {"ml.c5.large", 0.119},
      {"ml.c5.xlarge", 0.238},   {"ml.c5.2xlarge", 0.476},   {"ml.g4dn.xlarge", 0.736}, {"ml.g4dn.2xlarge", 1.052},
      {"ml.g5.xlarge", 1.408},   {"ml.p3.2xlarge", 4.284},
  };
  return prices;
}

// A whole number under `key`, `fallback` when absent or null; TypeError otherwise.
long long whole_field(const json& record, std::string_view key, long long fallback) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) throw TypeError(std::string(key) + " is not a whole number");
  return it->get<long long>();
}

// A production variant served without instances: a ServerlessConfig and no instance type.
bool is_serverless(const json& variant) {
  auto config = variant.find("ServerlessConfig");
  return config != variant.end() && config->is_object() && text_field(variant, "InstanceType").empty();
}

// A value of a serverless variant's configuration as listed, null when absent.
OrderedJson serverless_value(const json& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? OrderedJson(nullptr) : OrderedJson(*it);
}

// The variant names of a list of production variants, in order, each once.
void add_variant_names(const json& variants, std::vector<std::string>& names) {
  for (const auto& variant : variants) {
    const std::string name = text_field(variant, "VariantName");
    if (name.empty()) continue;
    bool known = false;
    for (const auto& n : names) known = known || n == name;
    if (!known) names.push_back(name);
  }
}

}  // namespace

double endpoint_hourly_price(const std::string& instance_type) {
  auto it = hourly_prices().find(instance_type);
  return it == hourly_prices().end() ? kDefaultHourlyPrice : it->second;
}

const core::RuleMetadata& IdleSageMakerEndpoint::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "sagemaker:endpoint",
      .category = core::Category::IDLE,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("sagemaker", "list_endpoints", "fixed", 1, "Paginated list of endpoints"),
              core::ApiCallDescriptor("sagemaker", "describe_endpoint", "per_resource", 1,
                                      "Fetch endpoint config and production variants"),
              core::ApiCallDescriptor("sagemaker", "describe_endpoint_config", "per_resource", 1,
                                      "Fetch production variant instance types and counts"),
              core::ApiCallDescriptor("sagemaker", "list_tags", "per_resource", 1, "Fetch tags per endpoint"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "Invocations metric over lookback"),
          },
  };
  return meta;
}

const std::vector<core::ThresholdDeclaration>& IdleSageMakerEndpoint::threshold_declarations() const {
  static const std::vector<core::ThresholdDeclaration> declarations = {
      {.key = "lookback_days",
       .kind = core::ThresholdKind::Whole,
       .range = core::ThresholdRange::between(1, kMaxLookbackDays),
       .default_value = kLookbackDays,
       .description = "Days back from the scan in which an endpoint in service must have had no invocation to be reported."},
  };
  return declarations;
}

std::vector<core::Finding> IdleSageMakerEndpoint::scan(aws::Session& session, const std::string& region,
                                                       const std::string& tenant_id,
                                                       const core::ScanOptions& options) const {
  const long long lookback_days = threshold(options, "lookback_days").get<long long>();

  const ScanContext ctx(options);
  auto sagemaker = session.client("sagemaker", region);
  providers::aws::CloudWatchMetricsCollector cw(session, region);
  const std::string account_id = caller_account_id(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  for_each_listed(*sagemaker, kListing, guard, findings, [&](const ListedResource& endpoint) {
    const std::string& name = endpoint.name;
    // Without its tags the endpoint's exemption cannot be checked: a failed read skips it.
    const std::optional<OrderedJson> in_scope = in_service_tags(*sagemaker, kListing, endpoint, ctx, logger());
    if (!in_scope) return;
    const OrderedJson& tags = *in_scope;

    // The configuration: its name and production variants price the endpoint; the variant
    // names (from the endpoint, else from its configuration) address its invocation metrics.
    json config_name = nullptr;
    json variants = json::array();
    std::vector<std::string> variant_names;
    try {
      const json described = sagemaker->call("DescribeEndpoint", {{"EndpointName", name}});
      const std::string config = text_field(described, "EndpointConfigName");
      if (described.contains("EndpointConfigName") && !described["EndpointConfigName"].is_null()) {
        config_name = config;
      }
      add_variant_names(list_field(described, "ProductionVariants"), variant_names);
      if (!config.empty()) {
        const json configuration = sagemaker->call("DescribeEndpointConfig", {{"EndpointConfigName", config}});
        variants = list_field(configuration, "ProductionVariants");
      }
    } catch (const std::exception& e) {
      logger()->debug("Failed to describe endpoint config for {}: {}", name, describe_exception(e));
      variants = json::array();
      // Without a variant name no invocation metric can be read: the endpoint is skipped.
      if (variant_names.empty()) throw;
      guard.fallback(name, "endpoint configuration", e);
    }
    add_variant_names(variants, variant_names);
    if (variant_names.empty()) {
      logger()->debug("CloudWatch unavailable for endpoint {}", name);
      return;
    }

    // A serverless variant runs no instance: it bills nothing while idle unless it keeps
    // provisioned concurrency warm, and that has no price here, so an endpoint with such a
    // variant is reported without a monthly figure. One whose variants all bill nothing while
    // idle is not reported, and its invocations are not read.
    double hourly = 0.0;
    bool bills_while_idle = variants.empty();
    bool unpriced = false;
    OrderedJson summary = OrderedJson::array();
    for (const auto& variant : variants) {
      auto variant_name = variant.find("VariantName");
      const OrderedJson name_value = variant_name == variant.end() ? OrderedJson(nullptr) : OrderedJson(*variant_name);
      if (is_serverless(variant)) {
        const json& config = variant.at("ServerlessConfig");
        OrderedJson entry = {
            {"variant_name", name_value},
            {"memory_size_mb", serverless_value(config, "MemorySizeInMB")},
            {"max_concurrency", serverless_value(config, "MaxConcurrency")},
        };
        const long long provisioned = whole_field(config, "ProvisionedConcurrency", 0);
        if (provisioned > 0) {
          entry["provisioned_concurrency"] = provisioned;
          bills_while_idle = true;
          unpriced = true;
        }
        summary.push_back(std::move(entry));
        continue;
      }
      bills_while_idle = true;
      const std::string instance_type = text_field(variant, "InstanceType", "ml.m5.large");
      const long long count = whole_field(variant, "InitialInstanceCount", 1);
      hourly += endpoint_hourly_price(instance_type) * static_cast<double>(count);
      summary.push_back({
          {"variant_name", name_value},
          {"instance_type", instance_type},
          {"instance_count", count},
      });
    }
    if (!bills_while_idle) return;
    if (hourly == 0.0 && variants.empty()) hourly = kDefaultHourlyPrice;
    std::optional<double> monthly_waste;
    if (!unpriced) monthly_waste = core::round_half_even(hourly * kHoursPerMonth, 2);

    double invocations = 0.0;
    for (const auto& variant_name : variant_names) {
      try {
        const json& points = cw.get_metric_statistics({
            .metric_namespace = "AWS/SageMaker",
            .metric_name = "Invocations",
            .dimensions = json::array({{{"Name", "EndpointName"}, {"Value", name}},
                                       {{"Name", "VariantName"}, {"Value", variant_name}}}),
            .statistics = std::vector<std::string>{"Sum"},
            .period_seconds = lookback_days * 86400,
            .lookback_days = lookback_days,
            .scan_time = ctx.scan_time(),
        });
        for (const auto& point : points) {
          auto sum = point.find("Sum");
          if (sum != point.end() && !sum->is_null()) invocations += sum->get<double>();
        }
      } catch (const std::exception& e) {
        logger()->debug("CloudWatch unavailable for endpoint {}: {}", name, describe_exception(e));
        throw;
      }
    }
    if (std::trunc(invocations) > 0) return;

    const bool is_owned = has_owner_key(tags);
    const std::vector<core::ConfidenceSignal> signals{
        {"no_invocations", true, 0.7, 1.0},
        {"ownership", !is_owned, 0.3, is_owned ? 0.3 : 1.0},
    };

    findings.push_back(build.finding({
        .resource_id = name,
        .tags = tags,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = core::BlastRadiusLevel::MEDIUM,
        .evidence =
            {
                {"endpoint_name", name},
                {"endpoint_arn", endpoint.arn},
                {"endpoint_config_name", config_name},
                {"status", endpoint.status},
                {"production_variants", summary},
                {"total_invocations_lookback", 0},
            },
        .tail = {.lookback_days = lookback_days,
                 .blast_radius_reason = "Endpoints serve client inference traffic; deletion breaks any caller "
                                        "still invoking it even if CloudWatch shows zero invocations",
                 .cost_estimate_quality = variants.empty() || unpriced ? "rough" : "approximate"},
        .monthly_waste = monthly_waste,
        .ownership = is_owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED,
    }));
  });
  return guard.finish(std::move(findings));
}

core::Remediation IdleSageMakerEndpoint::generate_remediation(const core::Finding& finding) const {
  ProposalTexts texts = sagemaker_proposal(
      rule_id(), finding,
      {
          .describe_command = "describe-endpoint",
          .name_option = "--endpoint-name",
          .status_query = "EndpointStatus",
          .noun = "Endpoint",
          .prompt = "Delete endpoint",
          .action_command = "delete-endpoint",
          .done_message = "Deleted endpoint ",
          .done_tail = ". EndpointConfig and Model objects persist and can redeploy.",
          .terraform_comment = "",
          .terraform_type = "aws_sagemaker_endpoint",
          .subject = "Idle SageMaker endpoint ",
          .detail_line = "Zero invocations over last " + evidence_or_unknown(finding, "lookback_days") + " days",
      });
  return with_texts(std::move(texts), {
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"No clients are still calling this endpoint",
                        "EndpointConfig and Model resources still exist (preserved for redeploy)"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate endpoint from preserved EndpointConfig via create-endpoint",
                         "Verify clients can reach the new endpoint URL before enabling traffic"},
      .reversible = true,
      .risk_summary = "Clients still invoking this endpoint will fail until a replacement is deployed. "
                      "EndpointConfig and Model are preserved, so redeploy is straightforward.",
  });
}

core::BlastRadiusLevel IdleSageMakerEndpoint::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                  const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tarnveldo::rules::idle

using tarnveldo::rules::idle::IdleSageMakerEndpoint;
TARNVELDO_REGISTER_RULE(IdleSageMakerEndpoint);
