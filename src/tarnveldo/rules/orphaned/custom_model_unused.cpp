#include "tarnveldo/rules/orphaned/custom_model_unused.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/providers/aws/modelcatalog.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/bedrock_throughputs.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::orphaned {
namespace {

using nlohmann::json;
namespace dt = core::datetime;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.orphaned.custom_model_unused");
  return instance;
}

constexpr const char* kRuleId = "AWS-BEDROCK-003";
constexpr long long kLookbackDays = 30;
constexpr double kMinAgeDays = 30.0;
constexpr long long kLowInvocationCeiling = 10;

// The text under `key`, or under `fallback_key` when that one is absent or empty.
std::string first_text(const json& summary, std::string_view key, std::string_view fallback_key) {
  std::string value = text_field(summary, key);
  return value.empty() ? text_field(summary, fallback_key) : value;
}

// A model's creation time; nothing when it is absent, empty or not ISO-8601 (a time without a
// zone is UTC).
std::optional<dt::TimePoint> creation_time(const json& summary) {
  auto it = summary.find("creationTime");
  if (it == summary.end() || it->is_null()) return std::nullopt;
  const std::string text = plain_text(*it);
  if (text.empty()) return std::nullopt;
  auto parsed = dt::parse_iso8601(text);
  if (!parsed) return std::nullopt;
  return parsed->utc();
}

// Every model summary of one Bedrock listing, all pages read.
void list_models(aws::Client& bedrock, const std::string& operation, std::vector<json>& models,
                 std::vector<core::Finding>& findings) {
  paginate_listing(bedrock, operation, json::object(), findings, [&](const json& page) {
    for (const auto& summary : list_field(page, "modelSummaries")) models.push_back(summary);
  });
}

// The invocations of a model over the 30 days up to the scan time, truncated to a whole number.
// A failed read raises MetricReadError: it is never zero invocations.
long long sum_invocations(providers::aws::CloudWatchMetricsCollector& cw, const std::string& model_id,
                          dt::TimePoint scan_time) {
  const json& points = cw.get_metric_statistics({
      .metric_namespace = "AWS/Bedrock",
      .metric_name = "Invocations",
      .dimensions = json::array({{{"Name", "ModelId"}, {"Value", model_id}}}),
      .statistics = std::vector<std::string>{"Sum"},
      .period_seconds = 86400,
      .lookback_days = kLookbackDays,
      .scan_time = scan_time,
  });
  double total = 0.0;
  for (const auto& point : points) {
    auto sum = point.find("Sum");
    if (sum != point.end() && sum->is_number()) total += sum->get<double>();
  }
  return static_cast<long long>(std::trunc(total));
}

// The models that a provisioned throughput serves or is being set up to serve: the model ARNs
// ("modelArn", and "desiredModelArn" while it changes model) of every throughput in service,
// updating or creating, and the model ids those ARNs end in. A failed or expired throughput
// serves nothing.
struct ServedModels {
  std::set<std::string> arns;
  std::set<std::string> ids;

  bool serves(const std::string& model_arn, const std::string& model_id) const {
    return (!model_arn.empty() && arns.contains(model_arn)) || ids.contains(model_id);
  }
};

ServedModels served_models(const std::vector<json>& throughputs) {
  ServedModels served;
  for (const auto& throughput : throughputs) {
    const std::string status = text_field(throughput, "status");
    if (status != "InService" && status != "Updating" && status != "Creating") continue;
    for (const char* key : {"modelArn", "desiredModelArn"}) {
      const std::string arn = text_field(throughput, key);
      if (arn.empty()) continue;
      served.arns.insert(arn);
      served.ids.insert(providers::aws::strip_arn(arn));
    }
  }
  return served;
}

// What the invocation count rests on, said in the evidence so a reader weighs it.
std::string usage_signal(const std::string& model_id) {
  std::string text = "unconfirmed: invocations were read from AWS/Bedrock Invocations with ModelId=";
  text.append(model_id).append(
      "; AWS does not document the ModelId value its metrics carry for custom and imported models, so "
      "use through provisioned throughput or under another identifier may not be counted");
  return text;
}

}  // namespace

std::string extract_model_id(std::string_view arn) {
  if (arn.empty()) return "unknown";
  return providers::aws::strip_arn(arn);
}

const core::RuleMetadata& UnusedCustomBedrockModel::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "bedrock:custom-model",
      .category = core::Category::ORPHANED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("bedrock", "list_custom_models", "fixed", 1,
                                      "Enumerate custom models (fine-tunes) in the region"),
              core::ApiCallDescriptor("bedrock", "list_imported_models", "fixed", 1,
                                      "Enumerate imported models in the region"),
              core::ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                                      "Provisioned throughputs serving the models (read once per scan)"),
              core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                      "Invocations (Sum) per model over 30 days"),
          },
      .is_global = false,
  };
  return meta;
}

std::vector<core::Finding> UnusedCustomBedrockModel::scan(aws::Session& session, const std::string& region,
                                                          const std::string& tenant_id,
                                                          const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  std::shared_ptr<aws::Client> bedrock;
  try {
    bedrock = session.client("bedrock", region);
  } catch (const std::exception& e) {
    logger()->warn("AWS-BEDROCK-003: Bedrock client not available in {} ({}): {}", region, error_class_name(e),
                   describe_exception(e));
    return {};
  }
  const FindingBuilder build(*this, ctx, tenant_id, options.account_id_or_unknown(), region);
  ResourceGuard guard(logger(), rule_id());
  std::vector<core::Finding> findings;

  // The custom models are the main listing: any failure but "Bedrock is not offered here" fails
  // the rule.
  std::vector<json> custom;
  try {
    list_models(*bedrock, "ListCustomModels", custom, findings);
  } catch (const std::exception& e) {
    if (!providers::aws::is_bedrock_unavailable_error(e)) throw;
    logger()->debug("AWS-BEDROCK-003: Skipping {}: Bedrock unavailable", region);
    custom.clear();
  }
  // The imported models: a failed page keeps the models of the earlier pages and the rule ends
  // partial.
  std::vector<json> imported;
  try {
    list_models(*bedrock, "ListImportedModels", imported, findings);
  } catch (const std::exception& e) {
    if (providers::aws::is_bedrock_unavailable_error(e)) {
      logger()->debug("AWS-BEDROCK-003: Skipping {}: Bedrock unavailable", region);
      imported.clear();
    } else {
      guard.fallback(region, "ListImportedModels", e);
    }
  }
  if (custom.empty() && imported.empty()) return guard.finish(std::move(findings));

  // A model that a provisioned throughput serves is in use, whatever its invocation metric says.
  // The listing is the one the throughput rules read (the scan sends it once). Without it no
  // model can be called unused: each model that would be reported is skipped instead.
  ServedModels served;
  std::exception_ptr throughputs_failed;
  try {
    std::vector<json> throughputs;
    if (list_provisioned_throughputs(*bedrock, logger(), kRuleId, region, throughputs)) {
      served = served_models(throughputs);
    }
  } catch (const std::exception&) {
    throughputs_failed = std::current_exception();
  }

  providers::aws::CloudWatchMetricsCollector cw(session, region);
  const auto evaluate = [&](const json& summary, const char* model_kind) {
    const std::string model_arn = first_text(summary, "modelArn", "modelId");
    const std::string model_name = first_text(summary, "modelName", "importedModelName");
    const std::string model_id = extract_model_id(model_arn);
    const std::string base_model_arn = text_field(summary, "baseModelArn");
    guard.run(model_id, [&] {
      const std::optional<dt::TimePoint> created = creation_time(summary);
      if (!created) {
        logger()->debug("AWS-BEDROCK-003: unknown creationTime for {} — skipping", model_id);
        return;
      }
      const double age_days = age_in_days(ctx.scan_time(), *created);
      if (age_days < kMinAgeDays) return;
      if (served.serves(model_arn, model_id)) return;

      // Without its tags a model's exemption cannot be checked: with a checker the model is
      // skipped; without one it is judged untagged. Either way the rule ends partial.
      OrderedJson tags = OrderedJson::object();
      try {
        tags = bedrock_tags(*bedrock, model_arn);
      } catch (const std::exception& e) {
        if (ctx.checker()) throw;
        guard.fallback(model_id, "tags", e);
      }
      if (ctx.checker() && ctx.checker()->is_exempt(tags, ctx.scan_time())) return;

      const long long invocations = sum_invocations(cw, model_id, ctx.scan_time());
      // AWS documents the ModelId dimension of the Invocations metric but not the value it takes
      // for custom and imported models (a model served through provisioned throughput is invoked
      // by that throughput's ARN). Zero invocations under the model id is therefore not proof of
      // disuse: an unused model is never more than MEDIUM confidence.
      core::Confidence confidence;
      if (invocations == 0) {
        confidence = core::Confidence::MEDIUM;
      } else if (invocations <= kLowInvocationCeiling) {
        confidence = core::Confidence::LOW;
      } else {
        return;  // in use
      }
      if (throughputs_failed) std::rethrow_exception(throughputs_failed);
      const bool owned = has_owner_key(tags, {"Owner", "owner", "Team", "team", "CostCentre", "cost-centre"});

      findings.push_back(build.finding({
          .resource_id = model_id,
          .tags = tags,
          .confidence = confidence,
          .blast_radius = core::BlastRadiusLevel::HIGH,
          .evidence =
              {
                  {"model_arn", model_arn},
                  {"model_id", model_id},
                  {"model_name", model_name},
                  {"model_kind", model_kind},
                  {"base_model_arn", base_model_arn},
                  {"creation_time", dt::isoformat(*created)},
                  {"age_days", core::round_half_even(age_days, 1)},
                  {"invocations_last_30d", invocations},
                  {"usage_signal", usage_signal(model_id)},
              },
          .tail = {.lookback_days = kLookbackDays,
                   .blast_radius_reason =
                       "Custom models represent sunk training cost — the fine-tuning job that produced them cannot "
                       "be replayed without the original training data. Deletion is irreversible. Verify the "
                       "original training artefacts (JSONL files, evaluation data) are archived and no downstream "
                       "application references this model before deleting.",
                   .cost_estimate_quality = "rough"},
          .discount = Discount::kNone,
          .pricing_basis = "bedrock-custom-model-storage",
          .ownership = owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED,
          .attach_remediation = true,
          .note_expired_exemption = false,
      }));
    });
  };
  for (const auto& summary : custom) evaluate(summary, "custom");
  for (const auto& summary : imported) evaluate(summary, "imported");
  return guard.finish(std::move(findings));
}

core::Remediation UnusedCustomBedrockModel::generate_remediation(const core::Finding& finding) const {
  const std::string model_id = remediation::sanitize_shell_arg(finding.resource_id);
  const std::string region = remediation::sanitize_shell_arg(finding.region);
  const auto& evidence = finding.evidence;
  auto name = evidence.find("model_name");
  const std::string model_name = remediation::sanitize_shell_arg(name == evidence.end() ? OrderedJson("unknown") : *name);
  // The kind is written as "custom" or "imported", never as the evidence holds it: the same test
  // picks the delete subcommand.
  auto kind_value = evidence.find("model_kind");
  const bool custom = kind_value == evidence.end() || (kind_value->is_string() && *kind_value == "custom");
  const std::string kind = custom ? "custom" : "imported";
  auto count = evidence.find("invocations_last_30d");
  const std::string invocations = count == evidence.end() ? std::string("0") : amount_text(*count);
  auto age_value = evidence.find("age_days");
  const std::string age = age_value == evidence.end() ? std::string("0") : amount_text(*age_value);

  const std::string title = short_title_line(rule_id(), "Delete " + kind + " Bedrock model");
  std::string model_line = "# Model: ";
  model_line.append(model_name).append(" (").append(model_id).append(")");
  std::string age_line = "# Age: ";
  age_line.append(age).append(" days | Invocations (30d): ").append(invocations);
  std::string id_line = "MODEL_ID=\"";
  id_line.append(model_id).append("\"");
  std::string region_line = "REGION=\"";
  region_line.append(region).append("\"");
  std::string prompt = "Delete ";
  prompt.append(kind).append(" model $MODEL_ID (IRREVERSIBLE)? Type DELETE: ");
  std::string command = "aws bedrock ";
  command.append(custom ? "delete-custom-model" : "delete-imported-model").append(" \\");
  std::string done = "echo \"Deleted ";
  done.append(kind).append(" model $MODEL_ID.\"");

  std::string summary_title = "# Unused Bedrock ";
  summary_title.append(kind).append(" model");
  std::string summary_age = "# Age: ";
  summary_age.append(age).append(" days, Invocations (30d): ").append(invocations);

  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = script_opening({title, model_line, age_line, "#",
                                    "# WARNING: Deletion is effectively irreversible. The fine-tuning job",
                                    "# that produced this model cannot be replayed without the original",
                                    "# training data. Re-creating the model requires re-training and",
                                    "# re-validating from scratch. Confirm evaluation artefacts,",
                                    "# training JSONL, and downstream application references before",
                                    "# proceeding."}) +
                    join_lines({"", id_line, region_line, "", typed_prompt_lines(prompt, "DELETE"), "", command,
                                "    --model-identifier \"$MODEL_ID\" --region \"$REGION\"", done}),
      .duvovav = join_lines({summary_title, model_line, summary_age, "# Action: Archive training artefacts, then delete."}),
      .preconditions = {"Training data archived to durable storage (JSONL, evaluation sets)",
                        "Sunk training cost acknowledged and signed off",
                        "Evaluation artefacts saved (quality benchmarks, eval runs)",
                        "No downstream application references this model ID",
                        "Team owner notified and sign-off recorded"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"WARNING: Deletion is effectively irreversible. Re-creating requires re-running the "
                         "fine-tuning job with the original training data and re-validating from scratch."},
      .reversible = false,
      .risk_summary = "High risk: deletion cannot be undone. Verify training artefacts are archived and no "
                      "application depends on the model ID before proceeding.",
  };
}

core::BlastRadiusLevel UnusedCustomBedrockModel::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                     const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::UnusedCustomBedrockModel;
TARNVELDO_REGISTER_RULE(UnusedCustomBedrockModel);
