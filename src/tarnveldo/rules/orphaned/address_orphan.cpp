#include "tarnveldo/rules/orphaned/address_orphan.hpp"

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::orphaned {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.orphaned.address_orphan");
  return instance;
}

constexpr const char* kRuleId = "AWS-EIP-001";

}  // namespace

const core::RuleMetadata& OrphanedElasticIP::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "ec2:eip",
      .category = core::Category::ORPHANED,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.at(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
              core::ApiCallDescriptor("ec2", "describe_addresses", "fixed", 1, "Returns all EIPs in the region"),
          },
  };
  return meta;
}

std::vector<core::Finding> OrphanedElasticIP::scan(aws::Session& session, const std::string& region,
                                                   const std::string& tenant_id,
                                                   const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto ec2 = session.client("ec2", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  // One answer holds every address of the region.
  const json reply = ec2->call("DescribeAddresses");
  std::vector<core::Finding> findings;
  for (const auto& address : list_field(reply, "Addresses")) {
    // This key alone decides: an address naming an instance or an interface without an
    // association id counts as unassociated.
    if (!text_field(address, "AssociationId").empty()) continue;
    const std::string public_ip = text_field(address, "PublicIp", "unknown");
    const std::string resource_id = text_field(address, "AllocationId", public_ip);
    guard.run(resource_id, [&] {
      const OrderedJson tags = extract_tags(list_field(address, "Tags"));
      if (ctx.exempt_or_parked(tags)) return;

      std::optional<double> monthly;
      if (const auto* estimator = ctx.estimator()) {
        monthly = estimator->estimate_monthly_waste("eip", region, "_default", 1.0);
      }
      findings.push_back(build.finding({
          .resource_id = resource_id,
          .tags = tags,
          .confidence = core::Confidence::HIGH,
          .blast_radius = core::BlastRadiusLevel::LOW,
          .evidence =
              {
                  {"public_ip", public_ip},
                  {"allocation_id", resource_id},
                  {"domain", text_field(address, "Domain", "vpc")},
                  {"association_id", nullptr},
              },
          .tail = {.blast_radius_reason = "Elastic IPs have no downstream dependencies"},
          .monthly_waste = monthly,
          .discount = Discount::kAnyWaste,
          .write_lookback_days = false,
      }));
    });
  }
  return guard.finish(std::move(findings));
}

core::Remediation OrphanedElasticIP::generate_remediation(const core::Finding& finding) const {
  const ProposalSubject subject = proposal_subject(rule_id(), finding);
  const std::string& id = subject.id;
  const std::string& region = subject.region;

  std::string script = script_opening({finding_account_lines(subject), "#"});
  script += join_lines({
      "",
      "ALLOC_ID=\"" + id + "\"",
      "REGION=\"" + region + "\"",
      "",
      "# Precondition: verify EIP is still unassociated",
      "ASSOC=$(aws ec2 describe-addresses --allocation-ids $ALLOC_ID --region $REGION --query "
      "'Addresses[0].AssociationId' --output text 2>/dev/null)",
      "if [ \"$ASSOC\" != \"None\" ] && [ -n \"$ASSOC\" ]; then",
      "  echo \"EIP $ALLOC_ID is now associated ($ASSOC). Aborting.\"",
      "  exit 1",
      "fi",
      "",
      typed_prompt_lines("Release EIP $ALLOC_ID? Type YES to confirm: ", "YES"),
      "",
      "aws ec2 release-address --allocation-id $ALLOC_ID --region $REGION",
      "echo \"Released EIP $ALLOC_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
  });
  return core::Remediation{
      .safe_to_automate = true,
      .requires_approval = true,
      .cli_script = std::move(script),
      .terraform = terraform_removal(subject.rule, id, "aws_eip.orphaned_" + terraform_suffix(id)),
      .duvovav = workflow_text({
          .name = "remediate-" + id,
          .manual_trigger = true,
          .notice = "Orphaned EIP " + id + " — $" + subject.waste + "/mo",
          .action = "aws ec2 release-address --allocation-id " + id + " --region " + region,
      }),
      .preconditions = {"EIP is not associated to any instance or ENI"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"Allocate a new Elastic IP", "Update DNS records and dependent services with new IP"},
      .reversible = true,
      .risk_summary = "DNS or service disruption until new IP is allocated and configured",
  };
}

core::BlastRadiusLevel OrphanedElasticIP::assess_blast_radius(aws::Session&, const nlohmann::json& resource,
                                                              const std::string&) const {
  if (!resource.is_object()) throw TypeError("resource must be a mapping");
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::rules::orphaned

using tarnveldo::rules::orphaned::OrphanedElasticIP;
TARNVELDO_REGISTER_RULE(OrphanedElasticIP);
