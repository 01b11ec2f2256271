#include "tarnveldo/aws/credentials_chain.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "tarnveldo/core/log.hpp"

namespace tarnveldo::aws {

namespace {

log::Logger logger() { return log::get("tarnveldo.aws.credentials"); }

std::string default_session_name() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return "tarnveldo-session-" + std::to_string(seconds);
}

StsCall sts_of(const RoleProviderOptions& options) { return options.sts ? options.sts : default_sts_call(); }

std::string read_web_identity_token(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CredentialsError("Could not read the web identity token file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string token = ss.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) throw CredentialsError("The web identity token file " + path + " is empty");
  return token;
}

std::optional<int> duration_of(const Profile& profile) {
  auto v = profile.get("duration_seconds");
  if (!v || v->empty()) return std::nullopt;
  auto n = parse_positive_whole(*v);
  if (!n) throw CredentialsError("Profile (" + profile.name + ") has an invalid duration_seconds \"" + *v + "\"");
  return n;
}

std::string sts_region(const Profile& profile) { return resolve_region(profile).value_or("us-east-1"); }

std::string non_empty(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// A provider whose first get() runs `resolve` to choose the source; a failed choice is tried
// again on the next get().
class LazyProvider : public CredentialsProvider {
 public:
  using Resolve = std::function<std::shared_ptr<CredentialsProvider>()>;
  explicit LazyProvider(Resolve resolve) : resolve_(std::move(resolve)) {}
  Credentials get() override {
    std::shared_ptr<CredentialsProvider> chosen;
    {
      std::lock_guard lock(mutex_);
      if (!chosen_) chosen_ = resolve_();
      chosen = chosen_;
    }
    return chosen->get();
  }

 private:
  Resolve resolve_;
  std::mutex mutex_;
  std::shared_ptr<CredentialsProvider> chosen_;
};

std::shared_ptr<CredentialsProvider> refreshing(RefreshingCredentialsProvider::Fetch fetch, std::string description,
                                                const ChainOptions& options) {
  return std::make_shared<RefreshingCredentialsProvider>(std::move(fetch), std::move(description),
                                                         options.roles.refresh);
}

std::shared_ptr<CredentialsProvider> container_provider(const ChainOptions& options) {
  auto container = options.container;
  return refreshing([container] { return fetch_container_credentials(container); }, "container credentials",
                    options);
}

std::shared_ptr<CredentialsProvider> instance_metadata_provider(const ChainOptions& options, std::string context) {
  auto imds = options.instance_metadata;
  return refreshing(
      [imds, context] {
        auto c = fetch_instance_metadata_credentials(imds);
        if (!c) throw CredentialsError(context + ": no credentials from the EC2 instance metadata service");
        return *c;
      },
      "EC2 instance metadata", options);
}

class ProfileResolver {
 public:
  ProfileResolver(const SharedConfig& config, const ChainOptions& options) : config_(config), options_(options) {}

  // nullptr when the profile configures no credentials.
  std::shared_ptr<CredentialsProvider> resolve(const std::string& name) {
    Profile profile = config_.profile(name);
    visited_.push_back(name);

    if (auto role_arn = profile.get("role_arn"); role_arn && !role_arn->empty()) {
      return role_provider(profile, *role_arn);
    }
    if (auto keys = static_keys(profile)) return std::make_shared<StaticCredentialsProvider>(*keys);
    if (auto command = profile.get("credential_process"); command && !command->empty()) {
      std::string cmd = *command, pname = profile.name;
      return refreshing([cmd, pname] { return run_credential_process(cmd, pname); },
                        "credential_process of profile " + pname, options_);
    }
    if (profile.has("sso_session") || profile.has("sso_start_url")) {
      throw CredentialsError("Profile (" + name +
                             ") signs in through IAM Identity Center (SSO), which tarnveldo does not do itself; "
                             "export temporary credentials to the environment (aws configure export-credentials "
                             "--profile " + name + " --format env) or use credential_process");
    }
    return nullptr;
  }

 private:
  const SharedConfig& config_;
  const ChainOptions& options_;
  std::vector<std::string> visited_;

  std::optional<Credentials> static_keys(const Profile& profile) {
    auto key = profile.get("aws_access_key_id");
    auto secret = profile.get("aws_secret_access_key");
    const bool has_key = key && !key->empty(), has_secret = secret && !secret->empty();
    if (!has_key && !has_secret) return std::nullopt;
    if (!has_key || !has_secret)
      throw CredentialsError("Profile (" + profile.name + ") has only one of aws_access_key_id and "
                             "aws_secret_access_key");
    Credentials c;
    c.access_key_id = *key;
    c.secret_access_key = *secret;
    c.session_token = non_empty(profile.get("aws_session_token"));
    if (c.session_token.empty()) c.session_token = non_empty(profile.get("aws_security_token"));
    c.source = "shared-config";
    return c;
  }

  std::string visited_text() const {
    std::string out;
    for (const auto& v : visited_) out += (out.empty() ? "" : ", ") + v;
    return out;
  }

  std::shared_ptr<CredentialsProvider> role_provider(const Profile& profile, const std::string& role_arn) {
    const std::string& name = profile.name;
    if (auto mfa = profile.get("mfa_serial"); mfa && !mfa->empty())
      throw CredentialsError("Profile (" + name + ") needs an MFA code (mfa_serial) to assume " + role_arn +
                             "; tarnveldo runs unattended and cannot prompt for one. Assume the role beforehand "
                             "and pass the temporary credentials through the environment");

    if (auto token_file = profile.get("web_identity_token_file"); token_file && !token_file->empty()) {
      WebIdentityParams p;
      p.role_arn = role_arn;
      p.token_file = expand_home(*token_file);
      p.role_session_name = non_empty(profile.get("role_session_name"));
      p.duration_seconds = duration_of(profile);
      p.region = sts_region(profile);
      return std::make_shared<WebIdentityProvider>(p, options_.roles);
    }

    auto source_profile = profile.get("source_profile");
    auto credential_source = profile.get("credential_source");
    const bool has_source = source_profile && !source_profile->empty();
    const bool has_credential_source = credential_source && !credential_source->empty();
    if (has_source && has_credential_source)
      throw CredentialsError("Profile (" + name + ") has both source_profile and credential_source; use one");
    if (!has_source && !has_credential_source)
      throw CredentialsError("Profile (" + name + ") has role_arn but neither source_profile nor credential_source");

    std::shared_ptr<CredentialsProvider> source;
    if (has_source) {
      const std::string& source_name = *source_profile;
      if (source_name == name) {
        // A profile may name itself as the source of the keys it holds.
        auto keys = static_keys(profile);
        if (!keys)
          throw CredentialsError("Profile (" + name + ") names itself as source_profile but has no static keys");
        source = std::make_shared<StaticCredentialsProvider>(*keys);
      } else {
        if (std::find(visited_.begin(), visited_.end(), source_name) != visited_.end())
          throw CredentialsError("Infinite loop in credential configuration: profile (" + name +
                                 ") names source_profile (" + source_name +
                                 "), which was already visited. Visited profiles: " + visited_text());
        if (!config_.find(source_name))
          throw CredentialsError("The source_profile (" + source_name + ") of profile (" + name +
                                 ") could not be found");
        source = resolve(source_name);
        if (!source)
          throw CredentialsError("The source_profile (" + source_name + ") of profile (" + name +
                                 ") has no credentials");
      }
    } else {
      source = credential_source_provider(name, *credential_source);
    }

    AssumeRoleParams p;
    p.role_arn = role_arn;
    p.role_session_name = non_empty(profile.get("role_session_name"));
    p.duration_seconds = duration_of(profile);
    p.external_id = profile.get("external_id");
    p.region = sts_region(profile);
    return std::make_shared<AssumeRoleProvider>(source, p, options_.roles);
  }

  std::shared_ptr<CredentialsProvider> credential_source_provider(const std::string& name, const std::string& kind) {
    const std::string context = "credential_source " + kind + " of profile (" + name + ")";
    if (kind == "Environment") {
      auto c = environment_credentials();
      if (!c)
        throw CredentialsError(context + ": AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set");
      return std::make_shared<StaticCredentialsProvider>(*c);
    }
    if (kind == "Ec2InstanceMetadata") return instance_metadata_provider(options_, context);
    if (kind == "EcsContainer") {
      if (!container_credentials_configured())
        throw CredentialsError(context + ": AWS_CONTAINER_CREDENTIALS_RELATIVE_URI / _FULL_URI is not set");
      return container_provider(options_);
    }
    throw CredentialsError("Profile (" + name + ") has an unsupported credential_source \"" + kind +
                           "\"; valid values are Environment, Ec2InstanceMetadata and EcsContainer");
  }
};

}  // namespace

Credentials credentials_from_sts(const nlohmann::json& response, const std::string& source) {
  auto it = response.find("Credentials");
  if (it == response.end() || !it->is_object()) throw CredentialsError("The " + source + " response has no Credentials");
  const auto& creds = *it;
  auto text = [&](const char* key) {
    auto v = creds.find(key);
    if (v == creds.end() || !v->is_string() || v->get<std::string>().empty())
      throw CredentialsError(std::string("The ") + source + " response has no Credentials." + key);
    return v->get<std::string>();
  };
  Credentials c;
  c.access_key_id = text("AccessKeyId");
  c.secret_access_key = text("SecretAccessKey");
  c.session_token = text("SessionToken");
  c.expiration = core::datetime::parse_timestamp(text("Expiration"));
  if (!c.expiration) throw CredentialsError("The " + source + " response has an unreadable Credentials.Expiration");
  c.source = source;
  return c;
}

AssumeRoleProvider::AssumeRoleProvider(std::shared_ptr<CredentialsProvider> source, AssumeRoleParams params,
                                       RoleProviderOptions options)
    : params_(std::move(params)) {
  if (params_.role_session_name.empty()) params_.role_session_name = default_session_name();
  StsCall sts = sts_of(options);
  AssumeRoleParams p = params_;
  refreshing_ = std::make_unique<RefreshingCredentialsProvider>(
      [source, p, sts] {
        nlohmann::json request = {{"RoleArn", p.role_arn}, {"RoleSessionName", p.role_session_name}};
        if (p.duration_seconds) request["DurationSeconds"] = *p.duration_seconds;
        if (p.external_id && !p.external_id->empty()) request["ExternalId"] = *p.external_id;
        return credentials_from_sts(sts("AssumeRole", request, source, p.region), "assume-role");
      },
      "assume-role " + params_.role_arn, options.refresh);
}

WebIdentityProvider::WebIdentityProvider(WebIdentityParams params, RoleProviderOptions options)
    : params_(std::move(params)) {
  if (params_.role_session_name.empty()) params_.role_session_name = default_session_name();
  StsCall sts = sts_of(options);
  WebIdentityParams p = params_;
  refreshing_ = std::make_unique<RefreshingCredentialsProvider>(
      [p, sts] {
        nlohmann::json request = {{"RoleArn", p.role_arn},
                                  {"RoleSessionName", p.role_session_name},
                                  {"WebIdentityToken", read_web_identity_token(p.token_file)}};
        if (p.duration_seconds) request["DurationSeconds"] = *p.duration_seconds;
        return credentials_from_sts(sts("AssumeRoleWithWebIdentity", request, nullptr, p.region),
                                    "assume-role-with-web-identity");
      },
      "web identity " + params_.role_arn, options.refresh);
}

std::shared_ptr<CredentialsProvider> profile_credentials_provider(const SharedConfig& config,
                                                                  const std::string& profile,
                                                                  const ChainOptions& options) {
  ProfileResolver resolver(config, options);
  return resolver.resolve(profile);
}

std::shared_ptr<CredentialsProvider> default_credentials_provider(const ChainOptions& options) {
  return std::make_shared<LazyProvider>([options]() -> std::shared_ptr<CredentialsProvider> {
    const bool explicit_profile = options.profile && !options.profile->empty();
    if (!explicit_profile) {
      if (auto env = environment_credentials()) {
        logger()->debug("Using credentials from the environment");
        return std::make_shared<StaticCredentialsProvider>(*env);
      }
    }

    const std::string name = resolve_profile_name(options.profile);
    SharedConfig config = SharedConfig::load();
    if (auto provider = profile_credentials_provider(config, name, options)) {
      logger()->debug("Using credentials of profile {}", name);
      return provider;
    }

    auto token_file = env_value("AWS_WEB_IDENTITY_TOKEN_FILE");
    auto role_arn = env_value("AWS_ROLE_ARN");
    if (token_file && role_arn) {
      WebIdentityParams p;
      p.role_arn = *role_arn;
      p.token_file = *token_file;
      p.role_session_name = env_value("AWS_ROLE_SESSION_NAME").value_or("");
      auto profile = config.find(name);
      p.region = profile ? sts_region(*profile) : resolve_region(Profile{name, {}, {}}).value_or("us-east-1");
      logger()->debug("Using web identity credentials for {}", p.role_arn);
      return std::make_shared<WebIdentityProvider>(p, options.roles);
    }

    if (container_credentials_configured()) {
      logger()->debug("Using container credentials");
      return container_provider(options);
    }

    if (!instance_metadata_disabled()) {
      if (auto first = fetch_instance_metadata_credentials(options.instance_metadata)) {
        logger()->debug("Using EC2 instance metadata credentials");
        auto imds = options.instance_metadata;
        // The probe's credentials serve the first get(); later fetches ask the service again.
        auto pending = std::make_shared<std::optional<Credentials>>(std::move(first));
        auto provider = std::make_shared<RefreshingCredentialsProvider>(
            [imds, pending] {
              if (*pending) {
                Credentials c = std::move(**pending);
                pending->reset();
                return c;
              }
              auto c = fetch_instance_metadata_credentials(imds);
              if (!c) throw CredentialsError("The EC2 instance metadata service no longer gives credentials");
              return *c;
            },
            "EC2 instance metadata", options.roles.refresh);
        return provider;
      }
    }
    throw NoCredentialsError("Unable to locate credentials");
  });
}

std::shared_ptr<CredentialsProvider> default_credentials_provider(const std::optional<std::string>& profile) {
  ChainOptions options;
  options.profile = profile;
  return default_credentials_provider(options);
}

}  // namespace tarnveldo::aws
