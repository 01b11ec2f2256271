// `tarnveldo iam-policy`: prints the IAM policy of the read-only scanning role, the
// CloudFormation template that creates it in one account (--cfn), or the member-account role
// of an organization scan (--member-role).

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnveldo/cli/commands.hpp"
#include "tarnveldo/core/console.hpp"
#include "tarnveldo/cli/output_file.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/iam/accesspolicy.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"

namespace tarnveldo::cli {

namespace {

struct IamPolicyArgs {
  std::vector<std::string> rules;
  bool no_pricing = false;
  bool ingestion = false;
  bool cur = false;
  bool org = false;
  bool tagging = false;
  bool bedrock = false;
  bool s3_store = false;
  std::optional<std::string> s3_store_bucket;
  bool cfn = false;
  std::string role_name = iam::kDefaultRoleName;
  bool member_role = false;
  std::string management_account_id;
  std::optional<std::string> external_id;
  std::string output;
};

// The chosen rule ids, each checked against the permissions table; nullopt for every rule.
std::optional<std::vector<std::string>> selected_rules(const std::vector<std::string>& given) {
  std::vector<std::string> ids;
  for (auto id : given) {
    const auto first = id.find_first_not_of(" \t");
    const auto last = id.find_last_not_of(" \t");
    id = first == std::string::npos ? "" : id.substr(first, last - first + 1);
    if (id.empty()) continue;
    if (!providers::aws::RULE_PERMISSIONS.contains(id)) {
      throw UsageError("Unknown rule id '" + log::escape_control(id) + "' in --rules.");
    }
    ids.push_back(id);
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

std::string render(const IamPolicyArgs& a) {
  if (a.member_role) {
    return iam::format_policy_json(iam::generate_member_role_policy(a.management_account_id, a.role_name, a.external_id)) +
           "\n";
  }
  if (a.cfn) {
    iam::CfnOptions o;
    o.rule_ids = selected_rules(a.rules);
    o.include_pricing = !a.no_pricing;
    o.include_ingestion = a.ingestion;
    o.include_cur = a.cur;
    o.include_scan_vault = a.s3_store;
    o.include_tagging = a.tagging;
    o.include_bedrock = a.bedrock;
    o.role_name = a.role_name;
    o.scan_vault_bucket = a.s3_store_bucket;
    return iam::generate_single_account_cfn(o);
  }
  iam::IamPolicyOptions o;
  o.rule_ids = selected_rules(a.rules);
  o.include_pricing = !a.no_pricing;
  o.include_ingestion = a.ingestion;
  o.include_cur = a.cur;
  o.include_scan_vault = a.s3_store;
  o.include_org = a.org;
  o.include_tagging = a.tagging;
  o.include_bedrock = a.bedrock;
  o.scan_vault_bucket = a.s3_store_bucket;
  return iam::format_policy_json(iam::generate_iam_policy(o)) + "\n";
}

// Checks a value the user gave with the library's own check, naming the option when it fails.
template <class Check>
void check_option(const char* option, Check check) {
  try {
    check();
  } catch (const ValueError& e) {
    throw UsageError(std::string(option) + ": " + e.what());
  }
}

int run_iam_policy(const IamPolicyArgs& args) {
  if (args.s3_store_bucket) check_option("--s3-store-bucket", [&] { iam::check_bucket_name(*args.s3_store_bucket); });
  check_option("--role-name", [&] { iam::check_role_name(args.role_name); });
  if (args.member_role) check_option("--management-account-id", [&] { iam::check_account_id(args.management_account_id); });
  const std::string text = render(args);
  write_output_file(text, args.output);
  if (!args.output.empty() && args.output != "-") core::console().print("Wrote " + core::escape_markup(args.output));
  return 0;
}

std::function<int()> setup_iam_policy(CLI::App& app) {
  auto args = std::make_shared<IamPolicyArgs>();
  auto* cmd = app.add_subcommand("iam-policy", "Print the IAM policy of the read-only scanning role (JSON), "
                                               "its CloudFormation template (--cfn) or the member-account role "
                                               "of an organization scan (--member-role)");
  auto* rules = cmd->add_option("--rules", args->rules, "Only the permissions of these rule ids (comma-separated; default: every rule)")
      ->delimiter(',');
  auto* no_pricing = cmd->add_flag("--no-pricing", args->no_pricing, "Leave out the Cost Explorer spend permissions");
  auto* ingestion =
      cmd->add_flag("--ingestion", args->ingestion, "Add the permissions of scan --ingest-native: reading Compute Optimizer and Cost Optimization Hub "
                    "recommendations, and the EC2 and Lambda reads Compute Optimizer needs to show them");
  auto* cur = cmd->add_flag("--cur", args->cur, "Add Cost and Usage Report (Athena) permissions");
  auto* org = cmd->add_flag("--org", args->org, "Add organization account discovery permissions");
  auto* tagging = cmd->add_flag("--tagging", args->tagging, "Add tag-read permissions of every scanned service");
  auto* bedrock = cmd->add_flag("--bedrock", args->bedrock, "Add Bedrock permissions");
  auto* store = cmd->add_flag("--s3-store", args->s3_store, "Add the scan-history bucket statement");
  auto* bucket = cmd->add_option("--s3-store-bucket", args->s3_store_bucket, "Name of the scan-history bucket");
  bucket->type_name("NAME");
  auto* cfn = cmd->add_flag("--cfn", args->cfn, "Print a CloudFormation template that creates the role");
  auto* role = cmd->add_option("--role-name", args->role_name, "Name of the role (with --cfn or --member-role)");
  role->type_name("NAME")->capture_default_str();
  auto* member = cmd->add_flag("--member-role", args->member_role,
                               "Print the member-account role (trust and permission policies) of an organization scan");
  auto* account = cmd->add_option("--management-account-id", args->management_account_id,
                                  "The organization's management account id (with --member-role)");
  account->type_name("ID");
  auto* external = cmd->add_option("--external-id", args->external_id,
                                   "External id the member role requires (with --member-role)");
  external->type_name("ID");
  cmd->add_option("-o,--output", args->output, "Write to FILE instead of standard output")->type_name("FILE");

  cfn->excludes(org)->excludes(member);
  member->needs(account);
  account->needs(member);
  external->needs(member);
  // The member role's permission policy is fixed (every rule, pricing, ingestion and cost-report
  // reads), so the selection options do not apply to it.
  for (auto* other : {rules, no_pricing, ingestion, cur, org, tagging, bedrock, store, bucket}) member->excludes(other);
  store->needs(bucket);
  bucket->needs(store);
  cmd->callback([role, cfn, member] {
    if (role->count() && !cfn->count() && !member->count()) {
      throw CLI::ValidationError("--role-name", "applies only with --cfn or --member-role");
    }
  });

  return [args] { return run_iam_policy(*args); };
}

static const bool registered = register_command("iam-policy", setup_iam_policy);

}  // namespace

}  // namespace tarnveldo::cli
