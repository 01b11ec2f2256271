#include "tarnveldo/rules/idle/notebook_idle.hpp"

#include <algorithm>
#include <map>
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
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::idle {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.idle.notebook_idle");
  return instance;
}

constexpr const char* kRuleId = "AWS-SM-001";
constexpr long long kLookbackDays = 7;
// Hourly periods: CloudWatch answers at most 1,440 datapoints per request, so 60 days at most.
constexpr long long kMaxLookbackDays = 60;
constexpr double kCpuIdleThresholdPct = 5.0;
constexpr int kHoursPerMonth = 730;
constexpr double kDefaultHourlyPrice = 0.115;

const SageMakerListing kListing{
    .operation = "ListNotebookInstances",
    .list_key = "NotebookInstances",
    .name_key = "NotebookInstanceName",
    .arn_key = "NotebookInstanceArn",
    .status_key = "NotebookInstanceStatus",
    .noun = "notebook",
};

const std::map<std::string, double, std::less<>>& hourly_prices() {
  static const std::map<std::string, double, std::less<>> prices = {
      {"ml.t3.medium", 0.05},    {"ml.t3.large", 0.1},     {"ml.t3.xlarge", 0.2},    {"ml.t3.2xlarge", 0.4},
      {"ml.m5.large", 0.115},    {"ml.m5.xlarge", 0.23},   {"ml.m5.2xlarge", 0.461}, {"ml.m5.4xlarge", 0.922},
      {"ml.c5.large", 0.102},    {"ml.c5.xlarge", 0.204},  {"ml.p3.2xlarge", 3.825}, {"ml.p3.8xlarge", 15.3},
      {"ml.g4dn.xlarge", 0.736}, {"ml.g4dn.2xlarge", 0.94},
  };
  return prices;
}

}  // namespace

double notebook_hourly_price(const std::string& instance_type) {
  auto it = hourly_prices().find(instance_type);
  return it == hourly_prices().end() ? kDefaultHourlyPrice : it->second;
}

const core::RuleMetadata& IdleSageMakerNotebook::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "sagemaker:notebook-instance",
      .category = core::Category::IDLE,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("sagemaker", "list_notebook_instances", "fixed", 1,
                                      "Paginated list of notebook instances"),
              core::ApiCallDescriptor("sagemaker", "list_tags", "per_resource", 1, "Fetch tags per notebook"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "CPUUtilization metric over 7-day lookback"),
          },
  };
  return meta;
}

const std::vector<core::ThresholdDeclaration>& IdleSageMakerNotebook::threshold_declarations() const {
  static const std::vector<core::ThresholdDeclaration> declarations = {
      {.key = "lookback_days",
       .kind = core::ThresholdKind::Whole,
       .range = core::ThresholdRange::between(1, kMaxLookbackDays),
       .default_value = kLookbackDays,
       .description = "Days of hourly CPU readings averaged for each notebook instance in service."},
      {.key = "cpu_threshold_pct",
       .kind = core::ThresholdKind::Number,
       .range = core::ThresholdRange::between(0, 100),
       .default_value = kCpuIdleThresholdPct,
       .description = "Mean CPU utilisation in percent below which a notebook instance is reported; 0 reports none, "
                      "which turns the rule off."},
  };
  return declarations;
}

std::vector<core::Finding> IdleSageMakerNotebook::scan(aws::Session& session, const std::string& region,
                                                       const std::string& tenant_id,
                                                       const core::ScanOptions& options) const {
  const long long lookback_days = BaseRule::threshold(options, "lookback_days").get<long long>();
  const json threshold_value = BaseRule::threshold(options, "cpu_threshold_pct");
  const double threshold = threshold_value.get<double>();

  const ScanContext ctx(options);
  auto sagemaker = session.client("sagemaker", region);
  providers::aws::CloudWatchMetricsCollector cw(session, region);
  const std::string account_id = caller_account_id(session, region);

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  for_each_listed(*sagemaker, kListing, guard, findings, [&](const ListedResource& notebook) {
    const std::string& name = notebook.name;
    const std::string instance_type = text_field(notebook.record, "InstanceType", "ml.t3.medium");
    // Without its tags the notebook's exemption cannot be checked: a failed read skips it.
    const std::optional<OrderedJson> in_scope = in_service_tags(*sagemaker, kListing, notebook, ctx, logger());
    if (!in_scope) return;
    const OrderedJson& tags = *in_scope;

    json points;
    try {
      points = cw.get_metric_statistics({
          .metric_namespace = "AWS/SageMaker",
          .metric_name = "CPUUtilization",
          .dimensions = json::array({{{"Name", "NotebookInstanceName"}, {"Value", name}}}),
          .statistics = std::vector<std::string>{"Average"},
          .period_seconds = 3600,
          .lookback_days = lookback_days,
          .scan_time = ctx.scan_time(),
      });
    } catch (const std::exception& e) {
      logger()->debug("CloudWatch unavailable for notebook {}: {}", name, describe_exception(e));
      throw;
    }
    // No datapoints is no evidence of idleness: the notebook is not reported.
    if (points.empty()) {
      logger()->debug("CloudWatch unavailable for notebook {}", name);
      return;
    }
    std::vector<double> averages;
    for (const auto& point : points) {
      auto average = point.find("Average");
      averages.push_back(average != point.end() && average->is_number() ? average->get<double>() : 0.0);
    }
    const double avg_cpu = core::neumaier_sum(averages) / static_cast<double>(averages.size());
    if (!(avg_cpu < threshold)) return;

    const bool is_untagged = !has_owner_key(tags);
    const std::vector<core::ConfidenceSignal> signals{
        {"avg_cpu_below_threshold", avg_cpu < threshold, 0.6, std::max(0.0, 1.0 - avg_cpu / threshold)},
        {"ownership", is_untagged, 0.4, is_untagged ? 1.0 : 0.3},
    };

    findings.push_back(build.finding({
        .resource_id = name,
        .tags = tags,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = core::BlastRadiusLevel::LOW,
        .evidence =
            {
                {"notebook_name", name},
                {"notebook_arn", notebook.arn},
                {"instance_type", instance_type},
                {"status", notebook.status},
                {"avg_cpu_pct", core::round_half_even(avg_cpu, 2)},
                {"cpu_threshold_pct", threshold_value},
            },
        .tail = {.lookback_days = lookback_days,
                 .blast_radius_reason = "Notebook can be stopped without data loss; EBS volume persists "
                                        "independently and can be reattached when restarted"},
        .monthly_waste = core::round_half_even(notebook_hourly_price(instance_type) * kHoursPerMonth, 2),
        .ownership = is_untagged ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED,
    }));
  });
  return guard.finish(std::move(findings));
}

core::Remediation IdleSageMakerNotebook::generate_remediation(const core::Finding& finding) const {
  ProposalTexts texts = sagemaker_proposal(
      rule_id(), finding,
      {
          .describe_command = "describe-notebook-instance",
          .name_option = "--notebook-instance-name",
          .status_query = "NotebookInstanceStatus",
          .noun = "Notebook",
          .prompt = "Stop notebook instance",
          .action_command = "stop-notebook-instance",
          .done_message = "Stop requested for ",
          .done_tail = ". Poll describe-notebook-instance for Status=Stopped.",
          .terraform_comment = "# Consider removing the notebook from Terraform or adding an\n"
                               "# idle-shutdown lifecycle configuration instead of destroying.\n",
          .terraform_type = "aws_sagemaker_notebook_instance",
          .subject = "Idle SageMaker notebook ",
          .detail_line = "Avg CPU " + evidence_or_unknown(finding, "avg_cpu_pct") + "% over last " +
                         evidence_or_unknown(finding, "lookback_days") + " days",
      });
  return with_texts(std::move(texts), {
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Notebook is still in InService state", "No scheduled jobs depend on this notebook being online"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Start notebook again via start-notebook-instance",
                         "EBS volume and files persist while stopped — no data loss"},
      .reversible = true,
      .risk_summary = "Stopping an InService notebook interrupts any running kernels. EBS volume and files persist, "
                      "so restarting is safe.",
  });
}

core::BlastRadiusLevel IdleSageMakerNotebook::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                  const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::idle

using tarnveldo::rules::idle::IdleSageMakerNotebook;
TARNVELDO_REGISTER_RULE(IdleSageMakerNotebook);
