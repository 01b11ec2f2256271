#pragma once
// The IAM material a customer sets up before scanning: the read-only permission policy of the
// scanning role, the member-account role of an organization scan (trust and permission
// policies) and a CloudFormation template that creates the scanning role in one account.
// Everything here is pure: no AWS call, no file, no state.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnveldo::iam {

inline constexpr const char* kDefaultRoleName = "TarnveldoReadOnly";

struct IamPolicyOptions {
  // The rules whose permissions the role needs; nullopt or empty: every rule. An id the
  // permissions table does not know adds nothing.
  std::optional<std::vector<std::string>> rule_ids;
  bool include_pricing = true;
  bool include_ingestion = false;
  bool include_cur = false;
  // Adds a second statement granting the scan-history store's actions on `scan_vault_bucket`.
  bool include_scan_vault = false;
  bool include_org = false;
  bool include_tagging = false;
  bool include_bedrock = false;
  // Required (a valid S3 bucket name) when include_scan_vault is set; ignored otherwise.
  std::optional<std::string> scan_vault_bucket;
};

// {"Version": "2012-10-17", "Statement": [read statement, bucket statement?]}. ValueError when
// the bucket statement is asked for without a valid bucket name.
nlohmann::ordered_json generate_iam_policy(const IamPolicyOptions& options = {});

// JSON text with a two-space indent, members in stored order, non-ASCII as \u escapes, no
// trailing line break.
std::string format_policy_json(const nlohmann::ordered_json& policy);

// {"role_name", "trust_policy", "permissions_policy"} of the role the organization scan assumes
// in each member account. The trust policy admits only the management account's sessions named
// after the scanner, and also requires `external_id` when one is given (non-empty).
// ValueError for an account id that is not 12 digits or an invalid role name.
nlohmann::ordered_json generate_member_role_policy(const std::string& management_account_id,
                                                   const std::string& role_name = kDefaultRoleName,
                                                   const std::optional<std::string>& external_id = std::nullopt);

struct CfnOptions {
  std::optional<std::vector<std::string>> rule_ids;
  bool include_pricing = true;
  bool include_ingestion = false;
  bool include_cur = false;
  bool include_scan_vault = false;
  bool include_tagging = false;
  bool include_bedrock = false;
  std::string role_name = kDefaultRoleName;
  std::optional<std::string> scan_vault_bucket;
};

// CloudFormation template (YAML text, ending with a line feed) that creates the scanning role
// with the policy of generate_iam_policy (never the organization actions).
std::string generate_single_account_cfn(const CfnOptions& options = {});

// The naming checks applied above; each throws ValueError naming the refused value.
void check_bucket_name(const std::string& bucket);
void check_role_name(const std::string& role_name);
void check_account_id(const std::string& account_id);

}  // namespace tarnveldo::iam
