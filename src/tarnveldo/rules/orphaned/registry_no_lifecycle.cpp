#include "tarnveldo/rules/orphaned/registry_no_lifecycle.hpp"

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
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

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.orphaned.registry_no_lifecycle");
  return instance;
}

constexpr const char* kRuleId = "AWS-ECR-001";
// USD per GB-month of stored images; a GB here is 2^30 bytes.
constexpr double kEcrCostPerGb = 0.1;
constexpr double kBytesPerGb = 1073741824.0;

}  // namespace

const core::RuleMetadata& ECRNoLifecyclePolicy::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ecr:repository",
      .category = core::Category::ORPHANED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
              core::ApiCallDescriptor("ecr", "describe_repositories", "fixed", 1,
                                      "Paginated; returns all ECR repositories in the region"),
              core::ApiCallDescriptor("ecr", "list_tags_for_resource", "per_resource", 1,
                                      "1 call per repository for exemption/ownership check"),
              core::ApiCallDescriptor("ecr", "get_lifecycle_policy", "per_resource", 1,
                                      "1 call per repository to check for lifecycle policy"),
              core::ApiCallDescriptor("ecr", "describe_images", "per_resource_conditional", 1,
                                      "Paginated; 1+ calls per repository without a lifecycle policy to calculate "
                                      "image count and total size"),
          },
  };
  return meta;
}

std::vector<core::Finding> ECRNoLifecyclePolicy::scan(aws::Session& session, const std::string& region,
                                                      const std::string& tenant_id,
                                                      const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto ecr = session.client("ecr", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  paginate_listing(*ecr, "DescribeRepositories", json::object(), findings, [&](const json& page) {
    for (const auto& repo : list_field(page, "repositories")) {
      const std::string name = text_field(repo, "repositoryName", "unknown");
      guard.run(name, [&] {
        const std::string arn = text_field(repo, "repositoryArn", "unknown");

        // Without its tags a repository's exemption cannot be checked: it is then skipped. With
        // no exemption checker the tags only decide ownership, and the rule goes on without them.
        OrderedJson tags = OrderedJson::object();
        try {
          tags = extract_tags_lenient(list_field(ecr->call("ListTagsForResource", {{"resourceArn", arn}}), "tags"));
        } catch (const std::exception& e) {
          if (ctx.checker()) throw;
          guard.fallback(name, "tags", e);
        }
        if (ctx.checker() && ctx.checker()->is_exempt(tags, ctx.scan_time())) return;

        // A policy in place: nothing to report. Any error but "no policy" skips the repository.
        try {
          ecr->call("GetLifecyclePolicy", {{"repositoryName", name}});
          return;
        } catch (const std::exception& e) {
          if (!is_absent_answer(e, {"LifecyclePolicyNotFoundException"})) throw;
        }

        // A page that fails leaves the totals of the pages before it.
        long long image_count = 0;
        double total_bytes = 0.0;
        try {
          ecr->paginate("DescribeImages", {{"repositoryName", name}}, [&](const json& images) {
            for (const auto& image : list_field(images, "imageDetails")) {
              ++image_count;
              auto size = image.find("imageSizeInBytes");
              if (size != image.end() && size->is_number()) total_bytes += size->get<double>();
            }
          });
        } catch (const std::exception& e) {
          guard.fallback(name, "images", e);
        }

        const double total_size_gb = total_bytes / kBytesPerGb;
        const double monthly_waste = core::round_half_even(total_size_gb * kEcrCostPerGb, 2);
        const std::vector<core::ConfidenceSignal> signals{
            {.name = "no_lifecycle_policy", .value = true, .weight = 0.5, .score = 1.0},
            {.name = "total_size_gb",
             .value = total_size_gb,
             .weight = 0.3,
             .score = std::min(total_size_gb / 5.0, 1.0)},
            {.name = "image_count",
             .value = image_count,
             .weight = 0.2,
             .score = std::min(static_cast<double>(image_count) / 50.0, 1.0)},
        };
        const std::optional<std::string> created_at = evidence_time(repo, "createdAt");

        findings.push_back(build.finding({
            .resource_id = name,
            .tags = tags,
            .confidence = core::ConfidenceEngine().evaluate(signals),
            .blast_radius = core::BlastRadiusLevel::LOW,
            .evidence =
                {
                    {"repository_name", name},
                    {"repository_uri", text_field(repo, "repositoryUri")},
                    {"image_count", image_count},
                    {"total_size_gb", core::round_half_even(total_size_gb, 2)},
                    {"created_at", created_at ? OrderedJson(*created_at) : OrderedJson(nullptr)},
                    {"has_lifecycle_policy", false},
                },
            .tail = {.lookback_days = 0,
                     .blast_radius_reason = "Adding a lifecycle policy prunes old images; active images referenced "
                                            "by running containers are not affected"},
            .monthly_waste = monthly_waste > 0.0 ? std::optional<double>(monthly_waste) : std::nullopt,
            .discount = Discount::kPositiveWaste,
            .ownership = has_owner_key(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED,
            .note_expired_exemption = false,
        }));
      });
    }
  });
  return guard.finish(std::move(findings));
}

core::Remediation ECRNoLifecyclePolicy::generate_remediation(const core::Finding& finding) const {
  auto name_value = finding.evidence.find("repository_name");
  const std::string repo =
      remediation::sanitize_shell_arg(name_value != finding.evidence.end() ? *name_value : OrderedJson("unknown"));
  const std::string region = remediation::sanitize_shell_arg(std::string_view(finding.region));
  const std::string& rule = rule_id();

  std::string script = script_opening({short_title_line(rule, "Add lifecycle policy to " + repo)});
  script += join_lines({
      "",
      "POLICY='{\"rules\":[{\"rulePriority\":1,\"description\":\"Expire untagged images after 14 days\","
      "\"selection\":{\"tagStatus\":\"untagged\",\"countType\":\"sinceImagePushed\",\"countUnit\":\"days\","
      "\"countNumber\":14},\"action\":{\"type\":\"expire\"}}]}'",
      "",
      yes_prompt_lines("Add lifecycle policy to " + repo + "?"),
      "",
      "aws ecr put-lifecycle-policy --repository-name " + repo + " --lifecycle-policy-text \"$POLICY\" --region " +
          region,
      "echo \"Lifecycle policy added to " + repo + "\"",
  });
  std::string terraform = join_lines({
      short_title_line(rule, repo),
      "# Add lifecycle policy to ECR repository:",
      "# resource \"aws_ecr_lifecycle_policy\" \"" + terraform_suffix(repo) + "\" {",
      "#   repository = \"" + repo + "\"",
      "#   policy     = jsonencode({",
      "#     rules = [{",
      "#       rulePriority = 1",
      "#       description  = \"Expire untagged images after 14 days\"",
      "#       selection = {",
      "#         tagStatus   = \"untagged\"",
      "#         countType   = \"sinceImagePushed\"",
      "#         countUnit   = \"days\"",
      "#         countNumber = 14",
      "#       }",
      "#       action = { type = \"expire\" }",
      "#     }]",
      "#   })",
      "# }",
  });
  return core::Remediation{
      .safe_to_automate = true,
      .requires_approval = false,
      .cli_script = std::move(script),
      .terraform = std::move(terraform),
      .duvovav = workflow_text({
          .name = "add-lifecycle-" + repo,
          .notice = "ECR repository " + repo + " has no lifecycle policy",
          .action = "aws ecr put-lifecycle-policy --repository-name " + repo + " --region " + region +
                    " --lifecycle-policy-text '...'",
      }),
      .preconditions = {"Review which images are still in use before applying policy",
                        "Ensure CI/CD pipelines tag images appropriately"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Delete the lifecycle policy with aws ecr delete-lifecycle-policy"},
      .reversible = true,
      .risk_summary = "Low risk — only prunes untagged images older than 14 days",
  };
}

core::BlastRadiusLevel ECRNoLifecyclePolicy::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                                 const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::ECRNoLifecyclePolicy;
TARNVELDO_REGISTER_RULE(ECRNoLifecyclePolicy);
