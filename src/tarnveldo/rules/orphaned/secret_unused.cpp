#include "tarnveldo/rules/orphaned/secret_unused.hpp"

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::orphaned {
namespace {

using nlohmann::json;
namespace dt = core::datetime;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.orphaned.secret_unused");
  return instance;
}

constexpr const char* kRuleId = "AWS-SECRETS-001";
constexpr double kSecretCostPerMonth = 0.40;
constexpr long long kAccessLookbackDays = 90;

// The last access of a secret, or nothing when it counts as never read (absent, null or not
// readable as an ISO-8601 date or date-time; a time without a zone is UTC).
std::optional<dt::TimePoint> last_access(const json& secret, const std::string& secret_name) {
  auto it = secret.find("LastAccessedDate");
  if (it == secret.end() || it->is_null()) return std::nullopt;
  const std::string raw = plain_text(*it);
  if (auto value = dt::parse_iso8601(raw)) return value->utc();
  if (auto value = dt::parse_timestamp(raw)) return value;
  logger()->debug("Could not parse LastAccessedDate for {}: {}", secret_name, raw);
  return std::nullopt;
}

}  // namespace

const core::RuleMetadata& UnusedSecret::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "secretsmanager:secret",
      .category = core::Category::ORPHANED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("secretsmanager", "list_secrets", "fixed", 1,
                                      "Paginated list of all secrets (includes LastAccessedDate)"),
          },
  };
  return meta;
}

std::vector<core::Finding> UnusedSecret::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto secrets = session.client("secretsmanager", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  paginate_listing(*secrets, "ListSecrets", json::object(), findings, [&](const json& page) {
    for (const auto& secret : list_field(page, "SecretList")) {
      // Scheduled for deletion already.
      if (auto deleted = secret.find("DeletedDate"); deleted != secret.end() && !deleted->is_null()) continue;
      const std::string secret_name = text_field(secret, "Name", "unknown");
      const std::string secret_arn = text_field(secret, "ARN", "unknown");
      guard.run(secret_arn, [&] {
        const OrderedJson tags = extract_tags_lenient(list_field(secret, "Tags"));
        if (ctx.checker() && ctx.checker()->is_exempt(tags, ctx.scan_time())) {
          logger()->debug("Skipping exempt secret {}", secret_name);
          return;
        }

        const std::optional<dt::TimePoint> accessed = last_access(secret, secret_name);
        std::optional<double> days_since_access;
        if (accessed) {
          days_since_access = std::chrono::duration<double>(ctx.scan_time() - *accessed).count() / 86400.0;
          if (*days_since_access < static_cast<double>(kAccessLookbackDays)) return;
        }

        auto rotation = secret.find("RotationEnabled");
        const bool rotation_enabled = rotation != secret.end() && rotation->is_boolean() && rotation->get<bool>();
        const bool is_untagged = !has_owner_key(tags, {"Owner", "owner", "Team", "team", "CreatedBy", "created-by"});
        const double access_score = (!days_since_access || *days_since_access > 180.0) ? 1.0 : 0.7;
        const std::vector<core::ConfidenceSignal> signals{
            {.name = "no_recent_access", .value = true, .weight = 0.5, .score = access_score},
            {.name = "rotation_disabled",
             .value = !rotation_enabled,
             .weight = 0.2,
             .score = rotation_enabled ? 0.3 : 1.0},
            {.name = "ownership", .value = is_untagged, .weight = 0.3, .score = is_untagged ? 1.0 : 0.3},
        };

        findings.push_back(build.finding({
            .resource_id = secret_arn,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = core::BlastRadiusLevel::HIGH,
            .evidence =
                {
                    {"secret_name", secret_name},
                    {"secret_arn", secret_arn},
                    {"last_accessed_date", accessed ? OrderedJson(dt::isoformat(*accessed)) : OrderedJson(nullptr)},
                    {"days_since_access", days_since_access
                                              ? OrderedJson(core::round_half_even(*days_since_access, 1))
                                              : OrderedJson(nullptr)},
                    {"created_date", evidence_time(secret, "CreatedDate").value_or("")},
                    {"rotation_enabled", rotation_enabled},
                },
            .tail = {.lookback_days = kAccessLookbackDays,
                     .blast_radius_reason =
                         "Deleting a secret that is still referenced by applications will cause authentication "
                         "failures. Secret names cannot be reused for 7 days after deletion.",
                     .cost_estimate_quality = "exact"},
            .monthly_waste = kSecretCostPerMonth,
            .discount = Discount::kAnyWaste,
            .ownership = is_untagged ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED,
            .note_expired_exemption = false,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation UnusedSecret::generate_remediation(const core::Finding& finding) const {
  auto name = finding.evidence.find("secret_name");
  const std::string secret_name =
      remediation::sanitize_shell_arg(name != finding.evidence.end() ? *name : OrderedJson("unknown"));
  std::string rollback =
      "Restore the secret within the 7-30 day recovery window using: aws secretsmanager restore-secret --secret-id \"";
  rollback.append(secret_name).append("\"");
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Search codebase for references to this secret name/ARN",
                        "Verify no Lambda functions or ECS tasks reference this secret",
                        "Check CloudTrail for recent GetSecretValue API calls"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {std::move(rollback)},
      .reversible = true,
      .risk_summary = "Secret deletion breaks any application referencing it. AWS has a 7-30 day recovery window.",
  };
}

core::BlastRadiusLevel UnusedSecret::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                         const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::UnusedSecret;
TARNVELDO_REGISTER_RULE(UnusedSecret);
