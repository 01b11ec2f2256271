#include "tarnveldo/rules/modernization/pt_superseded.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/pricing/snapshot.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/providers/aws/modelcatalog.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/bedrock_throughputs.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::modernization {
namespace {

using nlohmann::json;
using ModelSet = std::set<std::string, std::less<>>;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.modernization.pt_superseded");
  return instance;
}

constexpr const char* kRuleId = "AWS-BEDROCK-002";

pricing::SnapshotSlot& module_snapshot() {
  static pricing::SnapshotSlot slot;
  return slot;
}

// The model ids the region lists, each also under its base id. A refused or unreachable listing
// is recorded as a fallback and gives the empty set, so the catalog alone decides.
ModelSet list_foundation_models(aws::Client& bedrock, const std::string& region, ResourceGuard& guard) {
  json reply;
  try {
    reply = bedrock.call("ListFoundationModels");
  } catch (const aws::ServiceError& e) {
    logger()->debug("{}: list_foundation_models unavailable; falling back to catalog-only check: {}", kRuleId,
                    describe_exception(e));
    guard.fallback(region, "foundation-model listing", e);
    return {};
  } catch (const aws::ClientSideError& e) {
    logger()->debug("{}: list_foundation_models unavailable; falling back to catalog-only check: {}", kRuleId,
                    describe_exception(e));
    guard.fallback(region, "foundation-model listing", e);
    return {};
  }
  ModelSet models;
  for (const auto& summary : list_field(reply, "modelSummaries")) {
    const std::string model_id = text_field(summary, "modelId");
    if (model_id.empty()) continue;
    models.insert(base_model_id(model_id));
    models.insert(model_id);
  }
  return models;
}

// The newer versions of `base` that the catalog alone names: the versions before it in the first
// vendor table whose list for `family` holds it.
std::vector<std::string> catalog_newer_versions(const std::string& base, const std::string& family) {
  for (const auto& [vendor, table] : providers::aws::ALL_FAMILIES) {
    for (const auto& [key, candidates] : *table) {
      if (key != family) continue;
      auto it = std::find(candidates.begin(), candidates.end(), base);
      if (it != candidates.end()) return {candidates.begin(), it};
      break;
    }
  }
  return {};
}

OrderedJson price_value(const std::optional<double>& price) {
  return price ? OrderedJson(*price) : OrderedJson(nullptr);
}

}  // namespace

std::string base_model_id(std::string_view model_id) {
  if (model_id.size() < 3 || model_id.back() != 'k') return std::string(model_id);
  std::size_t i = model_id.size() - 1;
  std::size_t digits = 0;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(model_id[i - 1]))) {
    --i;
    ++digits;
  }
  if (digits == 0 || i == 0 || model_id[i - 1] != ':') return std::string(model_id);
  return std::string(model_id.substr(0, i - 1));
}

SupersededBedrockModelPT::SupersededBedrockModelPT() : snapshot_(&module_snapshot()) {}
SupersededBedrockModelPT::SupersededBedrockModelPT(pricing::SnapshotSlot& snapshot) : snapshot_(&snapshot) {}

const core::RuleMetadata& SupersededBedrockModelPT::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "bedrock:provisioned-throughput",
      .category = core::Category::MODERNIZATION,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                                      "Enumerate PT reservations in the region"),
              core::ApiCallDescriptor("bedrock", "list_foundation_models", "fixed", 1,
                                      "Enumerate models GA in the region"),
          },
  };
  return meta;
}

std::vector<core::Finding> SupersededBedrockModelPT::scan(aws::Session& session, const std::string& region,
                                                          const std::string& tenant_id,
                                                          const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  std::shared_ptr<aws::Client> bedrock;
  try {
    bedrock = session.client("bedrock", region);
  } catch (const std::exception& e) {
    logger()->warn("{}: Bedrock client not available in {} ({})", kRuleId, region, error_class_name(e));
    return {};
  }
  std::vector<json> throughputs;
  if (!list_provisioned_throughputs(*bedrock, logger(), kRuleId, region, throughputs)) return {};
  if (throughputs.empty()) return {};

  const FindingBuilder build(*this, ctx, tenant_id, options.account_id_or_unknown(), region);
  ResourceGuard guard(logger(), rule_id());
  const ModelSet available = list_foundation_models(*bedrock, region, guard);
  std::vector<core::Finding> findings;

  for (const auto& pt : throughputs) {
    const std::string pt_arn = text_field(pt, "provisionedModelArn");
    const std::string pt_id = providers::aws::strip_arn(pt_arn);
    const std::string resource_id = pt_id.empty() ? pt_arn : pt_id;
    guard.run(resource_id, [&] {
      const std::string model_id = throughput_model_id(pt, "");
      const std::string status = text_field(pt, "status", "unknown");
      const std::string commitment = text_field(pt, "commitmentDuration", "NoCommitment");
      const long long model_units = throughput_model_units(pt);
      if (status != "InService") return;

      // A throughput names a context-window variant of its model; the catalog knows base ids.
      const std::string base = base_model_id(model_id);
      const auto family = providers::aws::classify_family(base);
      if (!family) return;
      const std::vector<std::string> versions =
          available.empty() ? catalog_newer_versions(base, *family) : providers::aws::newer_versions(base, available);
      if (versions.empty()) return;

      const OrderedJson tags = bedrock_tags(*bedrock, pt_arn);
      if (ctx.checker() && ctx.checker()->is_exempt(tags, ctx.scan_time())) return;

      const auto snapshot = snapshot_->get();
      const std::optional<double> current_price = snapshot->get_bedrock_pt_price(model_id, commitment, region);
      const std::optional<double> newer_price = snapshot->get_bedrock_pt_price(versions.front(), commitment, region);
      const bool cheaper = current_price && newer_price && *newer_price < *current_price;

      findings.push_back(build.finding({
          .resource_id = resource_id,
          .tags = tags,
          .confidence = cheaper ? core::Confidence::MEDIUM : core::Confidence::LOW,
          .blast_radius = core::BlastRadiusLevel::HIGH,
          .evidence =
              {
                  {"provisioned_model_arn", pt_arn},
                  {"provisioned_model_id", pt_id},
                  {"model_id", model_id},
                  {"family", *family},
                  {"commitment_duration", commitment},
                  {"model_units", model_units},
                  {"newer_versions_available", versions},
                  {"recommended_version", versions.front()},
                  {"current_hourly_price_usd", price_value(current_price)},
                  {"recommended_hourly_price_usd", price_value(newer_price)},
                  {"cheaper_available", cheaper},
                  {"foundation_models_probe_succeeded", !available.empty()},
              },
          .tail = {.lookback_days = 0,
                   .blast_radius_reason =
                       "Switching to a newer model version is a behavioural change: output characteristics, prompt "
                       "compatibility, and evaluation metrics must be re-validated before cutover. A parallel PT "
                       "reservation is typically maintained during the validation window. No customer data is "
                       "destroyed by this advisory.",
                   .cost_estimate_quality = "rough"},
          .pricing_basis = "bedrock-pt-snapshot",
          .ownership = has_throughput_owner_key(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED,
          .attach_remediation = true,
          .note_expired_exemption = false,
      }));
    });
  }
  return guard.finish(std::move(findings));
}

core::Remediation SupersededBedrockModelPT::generate_remediation(const core::Finding& finding) const {
  const OrderedJson& evidence = finding.evidence;
  const auto value_or = [&](const char* key, OrderedJson fallback) {
    auto it = evidence.find(key);
    return it == evidence.end() ? fallback : *it;
  };
  const std::string pt_id = remediation::sanitize_shell_arg(value_or("provisioned_model_id", finding.resource_id));
  const std::string current = remediation::sanitize_shell_arg(value_or("model_id", "unknown"));
  const std::string recommended = remediation::sanitize_shell_arg(value_or("recommended_version", "unknown"));
  const std::string family = remediation::sanitize_shell_arg(value_or("family", "unknown"));
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .duvovav = join_lines({
          "# Bedrock Model Version Advisory",
          "# PT: " + pt_id,
          "# Current model: " + current + " (family: " + family + ")",
          "# Recommended:   " + recommended,
          "# Actions to evaluate:",
          "#   1. Run regression tests against the newer model version",
          "#   2. Compare prompt compatibility and output quality",
          "#   3. Confirm MU pricing for the newer version in your region",
          "#   4. Plan a parallel PT reservation during cutover",
          "#   5. Only after validation, let the current PT lapse at term end",
      }),
      .preconditions = {"Run evaluation benchmarks against the newer model version",
                        "Compare MU pricing at the same commitment duration",
                        "Plan parallel PT reservation during cutover validation",
                        "Budget approval for potential overlapping commitments"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk — advisory only. Model swap itself is a behavioural change requiring "
                      "regression testing.",
  };
}

core::BlastRadiusLevel SupersededBedrockModelPT::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                     const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tarnveldo::rules::modernization

using tarnveldo::rules::modernization::SupersededBedrockModelPT;
TARNVELDO_REGISTER_RULE(SupersededBedrockModelPT);
