#pragma once
// The accounts of an AWS Organization and sessions in its member accounts through an assumed
// role. The organization scan is the caller: it discovers the accounts once, then assumes the
// scanning role in each member account from its worker threads.

#include <optional>
#include <string>
#include <vector>

#include "tarnveldo/providers/aws/safe_session.hpp"
#include "tarnveldo/providers/aws/session_name.hpp"

namespace tarnveldo::providers::aws {

// One member account of the organization.
struct AccountInfo {
  std::string account_id;
  std::string account_name;  // empty when the listing gives none
  std::string email;         // empty when the listing gives none
  std::string status;        // "ACTIVE" for every account discover_accounts returns

  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// Lifetime of a member-role session's credentials, asked for on every AssumeRole.
inline constexpr int MEMBER_ROLE_DURATION_SECONDS = 3600;

// The organization's active accounts, in the order Organizations lists them (ListAccounts in
// us-east-1, every page). An account is active when its "State" is "ACTIVE", or, when the
// entry carries no "State", when its "Status" is "ACTIVE".
// Throws PermissionError when the Organizations client cannot be made or the listing is denied,
// ValueError when no account is active; any other listing error reaches the caller unchanged.
std::vector<AccountInfo> discover_accounts(const SafeAwsSession& session);

// "arn:aws:iam::" + account_id + ":role/" + role_name.
std::string member_role_arn(const std::string& account_id, const std::string& role_name);

// A session acting as `role_name` in `account_id`, assumed through STS (us-east-1) with the
// management `session`, the session name TARNVELDO_SESSION_NAME, 3600 seconds and the external
// id when one is given and not empty. The role is assumed once here (so a refusal surfaces
// now) and again, with the same parameters, before its credentials expire, so a long account
// scan never runs on expired credentials. The new session has no region of its own.
// Throws ValueError for an account id that is not 12 digits (before calling AWS),
// PermissionError when the assumption is denied; other errors reach the caller unchanged.
SafeAwsSession assume_role_session(const SafeAwsSession& session, const std::string& account_id,
                                   const std::string& role_name,
                                   const std::optional<std::string>& external_id = std::nullopt);

}  // namespace tarnveldo::providers::aws
