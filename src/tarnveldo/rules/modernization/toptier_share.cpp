#include "tarnveldo/rules/modernization/toptier_share.hpp"

#include <algorithm>
#include <memory>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/providers/aws/modelcatalog.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"

namespace tarnveldo::rules::modernization {
namespace {

using nlohmann::json;
using providers::aws::is_top_tier;
using providers::aws::TOP_TIER_MODELS;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.modernization.toptier_share");
  return instance;
}

constexpr const char* kRuleId = "AWS-BEDROCK-005";
// Length of the spend window in days.
constexpr long long kLookbackDays = 30;
// Top-tier share above which the confidence is MEDIUM.
constexpr double kMediumThreshold = 0.6;
// Top-tier share below which no finding is made.
constexpr double kLowThreshold = 0.4;

constexpr const char* kBlastRadiusReason =
    "This finding does not propose any action. It flags an observation (cost concentration on top-tier models) "
    "for the customer to discuss with their AI engineering team. No resource is modified.";

// The catalog model whose id after its first "." occurs in the usage type, or "other".
std::string model_of(const std::string& usage_type) {
  for (const auto& candidate : TOP_TIER_MODELS) {
    const auto dot = candidate.find('.');
    const std::string_view tail = dot == std::string::npos ? std::string_view(candidate)
                                                           : std::string_view(candidate).substr(dot + 1);
    if (usage_type.find(tail) != std::string::npos) return candidate;
  }
  return "other";
}


}  // namespace

SpendByModel aggregate_by_model(const json& ce_response) {
  if (!ce_response.is_object()) {
    throw TypeError(std::string("ce_response must be a mapping, not ") + ce_response.type_name());
  }
  SpendByModel spend;
  for (const auto& entry : list_field(ce_response, "ResultsByTime")) {
    for (const auto& group : list_field(entry, "Groups")) {
      const CostGroup cost = read_cost_group(group);
      if (!cost.amount || *cost.amount <= 0.0) continue;
      spend.total += *cost.amount;
      const std::string bucket = model_of(cost.key);
      auto it = std::find_if(spend.per_model.begin(), spend.per_model.end(),
                             [&](const auto& booked) { return booked.first == bucket; });
      if (it == spend.per_model.end()) {
        spend.per_model.emplace_back(bucket, *cost.amount);
      } else {
        it->second += *cost.amount;
      }
    }
  }
  return spend;
}

const core::RuleMetadata& TopTierBedrockConcentration::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "bedrock:usage-profile",
      .category = core::Category::MODERNIZATION,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("ce", "get_cost_and_usage", "fixed", 1,
                                      "Billable: Bedrock cost grouped by USAGE_TYPE over 30 days"),
          },
      .is_global = true,
  };
  return meta;
}

std::vector<core::Finding> TopTierBedrockConcentration::scan(aws::Session& session, const std::string& region,
                                                             const std::string& tenant_id,
                                                             const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  const std::string account_id = options.account_id_or_unknown();
  std::shared_ptr<aws::Client> ce;
  try {
    ce = session.client("ce", "us-east-1");
  } catch (const std::exception& e) {
    logger()->warn("{}: CE client not available ({})", kRuleId, error_class_name(e));
    return {};
  }
  // The spend is what this rule lists: an answer it could not read is never "no concentration".
  json response;
  try {
    response = bedrock_cost_by_usage_type(*ce, ctx.scan_time());
  } catch (const std::exception& e) {
    logger()->warn("{}", failed_read_warning(
                             kRuleId, e,
                             {.service = "Cost Explorer",
                              .attempts = ce->max_attempts(),
                              .denied = "AWS-BEDROCK-005: CE get_cost_and_usage failed ({}). Required IAM: "
                                        "ce:GetCostAndUsage.",
                              .failed = "AWS-BEDROCK-005: CE get_cost_and_usage failed ({})."}));
    throw;
  }

  const SpendByModel spend = aggregate_by_model(response);
  if (spend.total <= 0.0) return {};
  double top_tier_cost = 0.0;
  OrderedJson top_tier_models = OrderedJson::array();
  OrderedJson other_models = OrderedJson::array();
  std::vector<std::string> keys;
  for (const auto& [model, amount] : spend.per_model) {
    if (is_top_tier(model)) top_tier_cost += amount;
    keys.push_back(model);
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) (is_top_tier(key) ? top_tier_models : other_models).push_back(key);

  const double ratio = top_tier_cost / spend.total;
  if (ratio < kLowThreshold) return {};

  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  std::string resource_id = "bedrock-usage-";
  resource_id.append(account_id);
  return {build.finding({
      .resource_id = std::move(resource_id),
      .confidence = ratio > kMediumThreshold ? core::Confidence::MEDIUM : core::Confidence::LOW,
      .blast_radius = core::BlastRadiusLevel::LOW,
      .evidence =
          {
              {"top_tier_share_pct", core::round_half_even(ratio * 100.0, 1)},
              {"top_tier_cost_usd", core::round_half_even(top_tier_cost, 2)},
              {"total_bedrock_cost_usd", core::round_half_even(spend.total, 2)},
              {"top_tier_models_observed", std::move(top_tier_models)},
              {"other_models_observed", std::move(other_models)},
              {"top_tier_catalog", TOP_TIER_MODELS},
              {"threshold_medium_pct", core::round_half_even(kMediumThreshold * 100.0, 1)},
              {"threshold_low_pct", core::round_half_even(kLowThreshold * 100.0, 1)},
          },
      .tail = {.lookback_days = kLookbackDays,
               .blast_radius_reason = kBlastRadiusReason,
               .cost_estimate_quality = "rough"},
      .discount = Discount::kNone,
      .pricing_basis = "ce-amortized",
      .ownership = core::OwnershipSignal::UNKNOWN,
      .attach_remediation = true,
      .note_expired_exemption = false,
  })};
}

core::Remediation TopTierBedrockConcentration::generate_remediation(const core::Finding& finding) const {
  std::string share = "# Top-tier share: ";
  share.append(evidence_text(finding, "top_tier_share_pct", "0"))
      .append("% of $")
      .append(evidence_text(finding, "total_bedrock_cost_usd", "0"))
      .append("/mo Bedrock spend");
  std::string observation = join_lines({
      "# Bedrock Top-Tier Concentration Observation",
      share,
      "# This is NOT a recommendation to switch models \u2014 that",
      "# decision requires task-quality benchmarks Tarnveldo cannot",
      "# produce. It is a conversation starter:",
      "#   1. Which use cases run on top-tier models today?",
      "#   2. Have lower-tier models been evaluated for any of them?",
      "#   3. Is prompt caching enabled where viable?",
      "#   4. Is batch inference viable for any of these flows?",
  });
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .duvovav = std::move(observation),
      .preconditions = {"Review list of active use cases and their model selection rationale",
                        "Confirm whether eval harnesses exist for lower-tier comparison",
                        "Identify which workloads are latency-sensitive vs batch-compatible"},
      .estimated_effort_minutes = 45,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk \u2014 advisory only. This finding proposes no action; it surfaces a data "
                      "point for the AI engineering team to consider.",
  };
}

core::BlastRadiusLevel TopTierBedrockConcentration::assess_blast_radius(aws::Session&, const json& resource,
                                                                        const std::string&) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::modernization

using tarnveldo::rules::modernization::TopTierBedrockConcentration;
TARNVELDO_REGISTER_RULE(TopTierBedrockConcentration);
