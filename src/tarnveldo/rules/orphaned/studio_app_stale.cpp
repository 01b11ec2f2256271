#include "tarnveldo/rules/orphaned/studio_app_stale.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/remediation/sanitize.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"

namespace tarnveldo::rules::orphaned {
namespace {

using nlohmann::json;
namespace dt = core::datetime;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.orphaned.studio_app_stale");
  return instance;
}

constexpr const char* kRuleId = "AWS-SM-003";
constexpr long long kStaleHoursThreshold = 24;
constexpr int kHoursPerMonth = 730;
constexpr double kDefaultHourlyPrice = 0.115;
// What an app is priced as when its instance type cannot be read.
constexpr const char* kFallbackInstanceType = "ml.t3.medium";

bool is_billable_app_type(const std::string& app_type) {
  return app_type == "JupyterServer" || app_type == "KernelGateway" || app_type == "JupyterLab" ||
         app_type == "CodeEditor";
}

const std::map<std::string, double, std::less<>>& hourly_prices() {
  // "system" is the instance type of a Studio Classic JupyterServer app, which is not billed as an
  // instance.
  static const std::map<std::string, double, std::less<>> prices = {
      {"ml.t3.medium", 0.05},    {"ml.t3.large", 0.1},     {"ml.m5.large", 0.115},   {"ml.m5.xlarge", 0.23},
      {"ml.m5.2xlarge", 0.461},  {"ml.c5.large", 0.102},   {"ml.c5.xlarge", 0.204},  {"ml.g4dn.xlarge", 0.736},
      {"ml.g4dn.2xlarge", 0.94}, {"ml.p3.2xlarge", 3.825}, {"system", 0.0},
  };
  return prices;
}

// The creation time of an app; nothing when absent or empty. ValueError when it is not ISO-8601.
std::optional<dt::TimePoint> creation_time(const json& app) {
  auto it = app.find("CreationTime");
  if (it == app.end() || it->is_null()) return std::nullopt;
  const std::string text = plain_text(*it);
  if (text.empty()) return std::nullopt;
  auto parsed = dt::parse_iso8601(text);
  if (!parsed) throw ValueError("Invalid isoformat string: '" + text + "'");
  return parsed->utc();
}

// An evidence value in its plain text form, passed through the shell-argument whitelist.
std::string sanitized_evidence(const core::Finding& finding, std::string_view key) {
  auto it = finding.evidence.find(key);
  return remediation::sanitize_shell_arg(it == finding.evidence.end() ? std::string() : plain_text(*it));
}

}  // namespace

double studio_hourly_price(const std::string& instance_type) {
  auto it = hourly_prices().find(instance_type);
  return it == hourly_prices().end() ? kDefaultHourlyPrice : it->second;
}

const core::RuleMetadata& StaleSageMakerStudioApp::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "sagemaker:app",
      .category = core::Category::ORPHANED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("sagemaker", "list_apps", "fixed", 1, "Paginated list of all Studio apps"),
              core::ApiCallDescriptor("sagemaker", "describe_app", "per_resource", 1,
                                      "Fetch ResourceSpec (instance type) per app"),
          },
  };
  return meta;
}

const std::vector<core::ThresholdDeclaration>& StaleSageMakerStudioApp::threshold_declarations() const {
  static const std::vector<core::ThresholdDeclaration> declarations = {
      {.key = "stale_hours",
       .kind = core::ThresholdKind::Number,
       .range = core::ThresholdRange::above(0),
       .default_value = kStaleHoursThreshold,
       .description = "Hours a Studio app must have been running before it is reported (fractions of an hour allowed)."},
  };
  return declarations;
}

std::vector<core::Finding> StaleSageMakerStudioApp::scan(aws::Session& session, const std::string& region,
                                                         const std::string& tenant_id,
                                                         const core::ScanOptions& options) const {
  const json stale_value = threshold(options, "stale_hours");
  const double stale_hours = stale_value.get<double>();

  const ScanContext ctx(options);
  auto sagemaker = session.client("sagemaker", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  paginate_listing(*sagemaker, "ListApps", json::object(), findings, [&](const json& page) {
    for (const auto& app : list_field(page, "Apps")) {
      const std::string app_type = text_field(app, "AppType");
      const std::string status = text_field(app, "Status");
      const std::string app_name = text_field(app, "AppName");
      const std::string domain_id = text_field(app, "DomainId");
      const std::string user_profile = text_field(app, "UserProfileName");
      const bool of_user_profile = !user_profile.empty();
      const std::string owner = of_user_profile ? user_profile : text_field(app, "SpaceName");
      if (status != "InService" || !is_billable_app_type(app_type)) continue;

      std::string resource_id = domain_id;
      resource_id.append("/").append(owner).append("/").append(app_type).append("/").append(app_name);
      guard.run(resource_id, [&] {
        const std::optional<dt::TimePoint> created = creation_time(app);
        if (!created) return;
        const double hours_running = std::chrono::duration<double>(ctx.scan_time() - *created).count() / 3600.0;
        if (hours_running < stale_hours) return;

        // The instance type only prices the app: when it cannot be read the app is still
        // reported, priced as the smallest Studio instance, and the rule ends partial.
        std::string instance_type = kFallbackInstanceType;
        json request = {{"DomainId", domain_id}, {"AppType", app_type}, {"AppName", app_name}};
        request[of_user_profile ? "UserProfileName" : "SpaceName"] = owner;
        try {
          const json described = sagemaker->call("DescribeApp", request);
          auto resources = described.find("ResourceSpec");
          if (resources != described.end() && resources->is_object()) {
            instance_type = text_field(*resources, "InstanceType", kFallbackInstanceType);
          }
        } catch (const std::exception& e) {
          logger()->debug("Failed to describe Studio app {}: {}", app_name, describe_exception(e));
          guard.fallback(resource_id, "instance type", e);
        }

        if (ctx.checker() && ctx.checker()->is_exempt(OrderedJson::object(), ctx.scan_time())) return;

        const std::vector<core::ConfidenceSignal> signals{
            {"hours_running", hours_running, 0.8, std::min(hours_running / (stale_hours * 3), 1.0)},
            {"jupyter_or_kernel", true, 0.2, 1.0},
        };
        findings.push_back(build.finding({
            .resource_id = resource_id,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = core::BlastRadiusLevel::LOW,
            .evidence =
                {
                    {"app_type", app_type},
                    {"app_name", app_name},
                    {"domain_id", domain_id},
                    {"user_profile_or_space", owner},
                    {"instance_type", instance_type},
                    {"hours_running", core::round_half_even(hours_running, 1)},
                    {"stale_hours_threshold", stale_value},
                    {"creation_time", dt::isoformat(*created)},
                },
            .tail = {.lookback_days = 0,
                     .blast_radius_reason = "Deleting a running app closes the user's notebook session; unsaved "
                                            "work in the kernel is lost but persistent files remain",
                     .cost_estimate_quality = "approximate"},
            .extra_evidence = {{"owner_kind", of_user_profile ? "user_profile" : "space"}},
            .monthly_waste = core::round_half_even(studio_hourly_price(instance_type) * kHoursPerMonth, 2),
            .discount = Discount::kAnyWaste,
            .ownership = core::OwnershipSignal::UNKNOWN,
            .note_expired_exemption = false,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation StaleSageMakerStudioApp::generate_remediation(const core::Finding& finding) const {
  const std::string domain_id = sanitized_evidence(finding, "domain_id");
  const std::string app_type = sanitized_evidence(finding, "app_type");
  const std::string app_name = sanitized_evidence(finding, "app_name");
  const std::string owner = sanitized_evidence(finding, "user_profile_or_space");
  const std::string region = remediation::sanitize_shell_arg(finding.region);

  // A space's app is named by its space; every other app by its user profile.
  auto kind = finding.evidence.find("owner_kind");
  const bool of_space = kind != finding.evidence.end() && kind->is_string() && kind->get<std::string>() == "space";
  std::string delete_command = "aws sagemaker delete-app --domain-id ";
  delete_command.append(domain_id)
      .append(of_space ? " --space-name " : " --user-profile-name ")
      .append(owner)
      .append(" --app-type ")
      .append(app_type)
      .append(" --app-name ")
      .append(app_name)
      .append(" --region ")
      .append(region);

  const std::string title = short_title_line(rule_id(), app_name);
  std::string question = "Delete SageMaker Studio app ";
  question.append(app_name).append(" (").append(app_type).append(")?");
  std::string done = "echo \"Delete requested for ";
  done.append(app_name).append(". User will need to relaunch to resume work.\"");

  auto hours = finding.evidence.find("hours_running");
  std::string subject = "Stale SageMaker Studio app ";
  subject.append(app_name).append(" (").append(app_type).append(") in ").append(region);
  std::string running = "Running for ";
  running.append(hours == finding.evidence.end() ? std::string("?") : amount_text(*hours)).append(" hours");

  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = script_opening({title}) + join_lines({"", yes_prompt_lines(question), "", delete_command, done}),
      .terraform = join_lines({title, "# SageMaker Studio apps are ephemeral session resources and typically",
                               "# not managed in Terraform. Prefer the AWS CLI for cleanup."}),
      .duvovav = workflow_text({
          .name = "remediate-" + app_name,
          .manual_trigger = true,
          .channel = "slack",
          .message = {std::move(subject), std::move(running)},
          .timeout = "24h",
          .approvers = "resource-owner",
          .action = delete_command,
      }),
      .preconditions = {"User is not actively running notebooks in this app",
                        "Unsaved kernel state has been checkpointed or discarded"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"User can re-open their Studio workspace and launch a new app",
                         "Persistent files in EFS/S3 are unaffected"},
      .reversible = true,
      .risk_summary = "Deleting an app ends the user's active kernel session. Unsaved work in notebook cells is lost; "
                      "persistent files in Studio EFS survive.",
  };
}

core::BlastRadiusLevel StaleSageMakerStudioApp::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                    const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::StaleSageMakerStudioApp;
TARNVELDO_REGISTER_RULE(StaleSageMakerStudioApp);
