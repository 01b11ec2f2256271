#include "tarnveldo/iam/accesspolicy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string_view>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/providers/aws/session_name.hpp"

namespace tarnveldo::iam {

namespace perms = tarnveldo::providers::aws;
using nlohmann::ordered_json;

namespace {

constexpr const char* kPolicyVersion = "2012-10-17";

const char* const kMissingBucketMessage =
    "include_scan_vault=True requires scan_vault_bucket to be a non-empty bucket name. The S3 statement is "
    "scoped to that bucket so s3:PutObject/s3:GetObject/s3:ListBucket are never paired with Resource: '*'. "
    "Pass --s3-store-bucket NAME (or omit --s3-store).";

std::string shown(const std::string& value) { return "'" + log::escape_control(value) + "'"; }

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Plain code-point order: std::string compares its bytes as unsigned char, which for UTF-8 is
// code-point order; the actions are ASCII in any case.
ordered_json sorted_array(const std::set<std::string>& actions) {
  ordered_json out = ordered_json::array();
  for (const auto& a : actions) out.push_back(a);
  return out;
}

void add(std::set<std::string>& actions, perms::PermissionList list) {
  for (auto a : list) actions.emplace(a);
}

void check_vault_bucket(bool include_scan_vault, const std::optional<std::string>& bucket) {
  if (!include_scan_vault) return;
  if (!bucket || bucket->empty()) throw ValueError(kMissingBucketMessage);
  check_bucket_name(*bucket);
}

// YAML reads some plain scalars as something other than the text (true, null, 0x10, @x is not
// even valid): such a value is written in single quotes. Role names cannot hold a quote.
std::string yaml_scalar(const std::string& value) {
  static const std::set<std::string> special = {"y",   "yes", "n",    "no",    "on",   "off",
                                                "true", "false", "null", "~"};
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool plain = !value.empty() && (std::isalpha(static_cast<unsigned char>(value[0])) || value[0] == '_') &&
                     !special.count(lower);
  return plain ? value : "'" + value + "'";
}

std::string action_lines(const ordered_json& actions) {
  std::string out;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i) out += "\n";
    out += "                  - " + actions[i].get<std::string>();
  }
  return out;
}

}  // namespace

void check_bucket_name(const std::string& bucket) {
  const bool ok = bucket.size() >= 3 && bucket.size() <= 63 && is_lower_or_digit(bucket.front()) &&
                  is_lower_or_digit(bucket.back()) &&
                  std::all_of(bucket.begin(), bucket.end(), [](char c) { return is_lower_or_digit(c) || c == '.' || c == '-'; });
  if (!ok) {
    throw ValueError("scan_vault_bucket " + shown(bucket) +
                     " is not a valid S3 bucket name: use 3 to 63 lower-case letters, digits, dots and hyphens, "
                     "starting and ending with a letter or digit.");
  }
}

void check_role_name(const std::string& role_name) {
  const bool ok = !role_name.empty() && role_name.size() <= 64 &&
                  std::all_of(role_name.begin(), role_name.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("+=,.@_-").find(c) != std::string_view::npos;
                  });
  if (!ok) {
    throw ValueError("role_name " + shown(role_name) +
                     " is not a valid IAM role name: use 1 to 64 letters, digits and the characters +=,.@_-");
  }
}

void check_account_id(const std::string& account_id) {
  const bool ok = account_id.size() == 12 &&
                  std::all_of(account_id.begin(), account_id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) throw ValueError("management_account_id " + shown(account_id) + " is not an AWS account id: use its 12 digits.");
}

ordered_json generate_iam_policy(const IamPolicyOptions& options) {
  check_vault_bucket(options.include_scan_vault, options.scan_vault_bucket);

  std::set<std::string> actions;
  add(actions, perms::COMMON_PERMISSIONS);
  if (options.include_pricing) add(actions, perms::PRICING_PERMISSIONS);
  if (options.include_ingestion) add(actions, perms::INGESTION_PERMISSIONS);
  if (options.include_cur) add(actions, perms::CUR_PERMISSIONS);
  if (options.include_org) add(actions, perms::ORG_PERMISSIONS);
  if (options.include_tagging) add(actions, perms::TAGGING_PERMISSIONS);
  if (options.include_bedrock) add(actions, perms::BEDROCK_PERMISSIONS);

  const std::vector<std::string> targets = options.rule_ids && !options.rule_ids->empty()
                                               ? *options.rule_ids
                                               : perms::RULE_PERMISSIONS.rule_ids();
  for (const auto& id : targets) {
    if (auto list = perms::RULE_PERMISSIONS.find(id)) add(actions, *list);
  }

  ordered_json statements = ordered_json::array();
  statements.push_back(ordered_json{{"Sid", "TarnveldoScanReadOnly"},
                                    {"Effect", "Allow"},
                                    {"Action", sorted_array(actions)},
                                    {"Resource", "*"}});
  if (options.include_scan_vault) {
    std::set<std::string> vault;
    add(vault, perms::SCAN_VAULT_PERMISSIONS);
    const std::string arn = "arn:aws:s3:::" + *options.scan_vault_bucket;
    statements.push_back(ordered_json{{"Sid", "TarnveldoScanHistoryBucket"},
                                      {"Effect", "Allow"},
                                      {"Action", sorted_array(vault)},
                                      {"Resource", ordered_json::array({arn, arn + "/*"})}});
  }
  return ordered_json{{"Version", kPolicyVersion}, {"Statement", std::move(statements)}};
}

std::string format_policy_json(const ordered_json& policy) { return core::json_text::pretty(policy, 2); }

ordered_json generate_member_role_policy(const std::string& management_account_id, const std::string& role_name,
                                         const std::optional<std::string>& external_id) {
  check_account_id(management_account_id);
  check_role_name(role_name);

  ordered_json string_equals{{"sts:RoleSessionName", std::string(perms::TARNVELDO_SESSION_NAME)}};
  if (external_id && !external_id->empty()) string_equals["sts:ExternalId"] = *external_id;
  ordered_json trust{
      {"Version", kPolicyVersion},
      {"Statement", ordered_json::array({ordered_json{
                        {"Sid", "AllowManagementAccountAssume"},
                        {"Effect", "Allow"},
                        {"Principal", ordered_json{{"AWS", "arn:aws:iam::" + management_account_id + ":root"}}},
                        {"Action", "sts:AssumeRole"},
                        {"Condition", ordered_json{{"StringEquals", std::move(string_equals)}}},
                    }})},
  };

  IamPolicyOptions permissions;
  permissions.include_pricing = true;
  permissions.include_ingestion = true;
  permissions.include_cur = true;
  permissions.include_scan_vault = false;
  permissions.include_org = false;
  return ordered_json{{"role_name", role_name},
                      {"trust_policy", std::move(trust)},
                      {"permissions_policy", generate_iam_policy(permissions)}};
}

std::string generate_single_account_cfn(const CfnOptions& options) {
  IamPolicyOptions policy_options;
  policy_options.rule_ids = options.rule_ids;
  policy_options.include_pricing = options.include_pricing;
  policy_options.include_ingestion = options.include_ingestion;
  policy_options.include_cur = options.include_cur;
  policy_options.include_scan_vault = options.include_scan_vault;
  policy_options.include_tagging = options.include_tagging;
  policy_options.include_bedrock = options.include_bedrock;
  policy_options.include_org = false;
  policy_options.scan_vault_bucket = options.scan_vault_bucket;
  const ordered_json policy = generate_iam_policy(policy_options);
  check_role_name(options.role_name);

  std::string bucket_lines;
  if (options.include_scan_vault) {
    const std::string& bucket = *options.scan_vault_bucket;
    bucket_lines = "        - PolicyName: TarnveldoScanHistoryBucket\n"
                   "          PolicyDocument:\n"
                   "            Version: '2012-10-17'\n"
                   "            Statement:\n"
                   "              - Sid: TarnveldoScanHistoryBucket\n"
                   "                Effect: Allow\n"
                   "                Action:\n" +
                   action_lines(policy["Statement"][1]["Action"]) + "\n" +
                   "                Resource:\n"
                   "                  - arn:aws:s3:::" + bucket + "\n" +
                   "                  - arn:aws:s3:::" + bucket + "/*\n";
  }

  return "AWSTemplateFormatVersion: '2010-09-09'\n"
         "Description: >-\n"
         "  Tarnveldo read-only IAM role for single-account scanning.\n"
         "  Generated by tarnveldo iam-policy --cfn.\n"
         "\n"
         "Parameters:\n"
         "  RoleName:\n"
         "    Type: String\n"
         "    Default: " + yaml_scalar(options.role_name) + "\n" +
         "    Description: Name of the IAM role to create\n"
         "\n"
         "Resources:\n"
         "  TarnveldoReadOnlyRole:\n"
         "    Type: AWS::IAM::Role\n"
         "    Properties:\n"
         "      RoleName: !Ref RoleName\n"
         "      AssumeRolePolicyDocument:\n"
         "        Version: '2012-10-17'\n"
         "        Statement:\n"
         "          - Sid: AllowLocalAssume\n"
         "            Effect: Allow\n"
         "            Principal:\n"
         "              AWS: !Sub 'arn:aws:iam::${AWS::AccountId}:root'\n"
         "            Action: sts:AssumeRole\n"
         "      Policies:\n"
         "        - PolicyName: TarnveldoScanReadOnly\n"
         "          PolicyDocument:\n"
         "            Version: '2012-10-17'\n"
         "            Statement:\n"
         "              - Sid: TarnveldoScanReadOnly\n"
         "                Effect: Allow\n"
         "                Action:\n" +
         action_lines(policy["Statement"][0]["Action"]) + "\n" +
         "                Resource: '*'\n" + bucket_lines +
         "      Tags:\n"
         "        - Key: tarnveldo:managed\n"
         "          Value: 'true'\n"
         "        - Key: tarnveldo:purpose\n"
         "          Value: single-account-scan\n"
         "\n"
         "Outputs:\n"
         "  RoleArn:\n"
         "    Description: ARN of the Tarnveldo read-only role\n"
         "    Value: !GetAtt TarnveldoReadOnlyRole.Arn\n"
         "  RoleName:\n"
         "    Description: Name of the Tarnveldo read-only role\n"
         "    Value: !Ref TarnveldoReadOnlyRole\n";
}

}  // namespace tarnveldo::iam
