#pragma once
// The standard credentials chain and the role-based sources built on STS.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tarnveldo/aws/credentials.hpp"
#include "tarnveldo/aws/profile_config.hpp"

namespace tarnveldo::aws {

// Calls one STS operation ("AssumeRole", "AssumeRoleWithWebIdentity") in `region` and returns
// its response tree. `credentials` signs the call; null means an unsigned call (web identity).
using StsCall = std::function<nlohmann::json(const std::string& operation, const nlohmann::json& request,
                                             std::shared_ptr<CredentialsProvider> credentials,
                                             const std::string& region)>;

// The STS caller of the client layer (aws::Session / aws::Client with the standard endpoint
// resolution, so AWS_ENDPOINT_URL_STS and AWS_ENDPOINT_URL apply).
StsCall default_sts_call();

struct AssumeRoleParams {
  std::string role_arn;
  std::string role_session_name;  // empty: "tarnveldo-session-<unix time>"
  std::optional<int> duration_seconds;
  std::optional<std::string> external_id;  // sent only when not empty
  std::string region = "us-east-1";        // where STS is called
};

struct RoleProviderOptions {
  StsCall sts;  // empty: default_sts_call()
  RefreshingCredentialsProvider::Options refresh;
};

// Assumes a role with the credentials of `source` and assumes it again, with the same
// parameters, before the temporary credentials expire.
class AssumeRoleProvider : public CredentialsProvider {
 public:
  AssumeRoleProvider(std::shared_ptr<CredentialsProvider> source, AssumeRoleParams params,
                     RoleProviderOptions options = {});
  Credentials get() override { return refreshing_->get(); }
  const AssumeRoleParams& params() const { return params_; }

 private:
  AssumeRoleParams params_;
  std::unique_ptr<RefreshingCredentialsProvider> refreshing_;
};

struct WebIdentityParams {
  std::string role_arn;
  std::string token_file;         // read again for every call (the platform rotates it)
  std::string role_session_name;  // empty: "tarnveldo-session-<unix time>"
  std::optional<int> duration_seconds;
  std::string region = "us-east-1";
};

// AssumeRoleWithWebIdentity with the token of a file, renewed before expiry.
class WebIdentityProvider : public CredentialsProvider {
 public:
  explicit WebIdentityProvider(WebIdentityParams params, RoleProviderOptions options = {});
  Credentials get() override { return refreshing_->get(); }

 private:
  WebIdentityParams params_;
  std::unique_ptr<RefreshingCredentialsProvider> refreshing_;
};

struct ChainOptions {
  // An explicit profile (the command line's --profile): the environment's keys are then
  // passed over, as the AWS CLI does. Absent: AWS_PROFILE / AWS_DEFAULT_PROFILE / "default".
  std::optional<std::string> profile;
  RoleProviderOptions roles;
  ContainerCredentialsOptions container;
  InstanceMetadataOptions instance_metadata;
};

// The credentials a profile configures: static keys, role_arn with source_profile or
// credential_source, web identity, credential_process. nullptr when the profile configures
// none; CredentialsError for a configuration that cannot work (cycle, mfa_serial, missing
// source, ...). `config` must outlive nothing: what is needed is copied.
std::shared_ptr<CredentialsProvider> profile_credentials_provider(const SharedConfig& config,
                                                                  const std::string& profile,
                                                                  const ChainOptions& options = {});

// The standard chain: environment, profile, web identity from the environment, container,
// instance metadata. The source is chosen on the first get() and kept; temporary credentials
// refresh before they expire. get() raises NoCredentialsError when no source has any.
std::shared_ptr<CredentialsProvider> default_credentials_provider(const ChainOptions& options);
std::shared_ptr<CredentialsProvider> default_credentials_provider(const std::optional<std::string>& profile = std::nullopt);

// Credentials from an STS response tree ({"Credentials": {...}}); `source` labels them.
Credentials credentials_from_sts(const nlohmann::json& response, const std::string& source);

}  // namespace tarnveldo::aws
