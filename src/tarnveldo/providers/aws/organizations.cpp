#include "tarnveldo/providers/aws/organizations.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include "tarnveldo/aws/credentials_chain.hpp"
#include "tarnveldo/aws/profile_config.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"

namespace tarnveldo::providers::aws {

namespace {

log::Logger logger() {
  static log::Logger l = log::get("tarnveldo.providers.aws.organizations");
  return l;
}

// AWS's ways of saying "access denied": the AccessDenied error codes, or a message saying the
// caller is not authorized (in any letter case).
bool is_access_denial(const std::string& text) {
  if (text.find("AccessDenied") != std::string::npos) return true;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("not authorized") != std::string::npos;
}

std::string text_field(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_active(const nlohmann::json& entry) {
  if (auto state = entry.find("State"); state != entry.end() && !state->is_null()) {
    return state->is_string() && state->get<std::string>() == "ACTIVE";
  }
  return text_field(entry, "Status") == "ACTIVE";
}

bool is_account_id(const std::string& id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<AccountInfo> discover_accounts(const SafeAwsSession& session) {
  std::shared_ptr<tarnveldo::aws::Client> client;
  try {
    client = session.client("organizations", "us-east-1");
  } catch (const std::exception&) {
    throw PermissionError(
        "Could not create Organizations client. Ensure you are running from the management account or a "
        "delegated administrator.",
        std::current_exception());
  }

  std::vector<AccountInfo> accounts;
  try {
    client->paginate("ListAccounts", nlohmann::json::object(), [&](const nlohmann::json& page) {
      auto list = page.find("Accounts");
      if (list == page.end() || !list->is_array()) return;
      for (const auto& entry : *list) {
        if (!entry.is_object() || !is_active(entry)) continue;
        auto id = entry.find("Id");
        if (id == entry.end() || !id->is_string()) throw KeyError("'Id'");
        accounts.push_back(AccountInfo{id->get<std::string>(), text_field(entry, "Name"), text_field(entry, "Email"),
                                       "ACTIVE"});
      }
    });
  } catch (const std::exception& e) {
    if (is_access_denial(e.what())) {
      throw PermissionError(
          "Access denied for organizations:ListAccounts. Ensure the current credentials belong to the management "
          "account or a delegated administrator with Organizations access.",
          std::current_exception());
    }
    throw;
  }

  if (accounts.empty()) throw ValueError("No active accounts found in the AWS Organization.");
  logger()->info("Discovered {} active accounts in organization", accounts.size());
  return accounts;
}

std::string member_role_arn(const std::string& account_id, const std::string& role_name) {
  return "arn:aws:iam::" + account_id + ":role/" + role_name;
}

SafeAwsSession assume_role_session(const SafeAwsSession& session, const std::string& account_id,
                                   const std::string& role_name, const std::optional<std::string>& external_id) {
  if (!is_account_id(account_id)) {
    throw ValueError("Invalid AWS account id '" + account_id + "': an account id is 12 digits.");
  }
  const std::string role_arn = member_role_arn(account_id, role_name);

  tarnveldo::aws::AssumeRoleParams params;
  params.role_arn = role_arn;
  params.role_session_name = std::string(TARNVELDO_SESSION_NAME);
  params.duration_seconds = MEMBER_ROLE_DURATION_SECONDS;
  if (external_id && !external_id->empty()) params.external_id = external_id;
  params.region = "us-east-1";

  // Every assumption (the first and each renewal) goes through the management session's own
  // STS client, so its credentials, endpoint and connection settings apply.
  tarnveldo::aws::RoleProviderOptions options;
  SafeAwsSession management = session;
  options.sts = [management](const std::string& operation, const nlohmann::json& request,
                             std::shared_ptr<tarnveldo::aws::CredentialsProvider>, const std::string& region) {
    return management.client("sts", region)->call(operation, request);
  };
  auto provider = std::make_shared<tarnveldo::aws::AssumeRoleProvider>(session.raw_session().credentials_provider(),
                                                                       params, options);
  try {
    provider->get();
  } catch (const std::exception& e) {
    if (is_access_denial(e.what())) {
      throw PermissionError("Cannot assume role " + role_arn + ". Ensure the role exists and trusts the management account.",
                            std::current_exception());
    }
    throw;
  }

  // The member session reaches AWS the way the management session does (same endpoints and
  // connection settings) but carries only the role's credentials, and the default region.
  return SafeAwsSession(session.raw_session().with_credentials(std::move(provider),
                                                               tarnveldo::aws::resolve_region().value_or(std::string())));
}

}  // namespace tarnveldo::providers::aws
