// Credentials from the local endpoints of the platform: container credentials and EC2
// instance metadata.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "tarnveldo/aws/credentials.hpp"
#include "tarnveldo/aws/detail/metadata_http.hpp"
#include "tarnveldo/aws/profile_config.hpp"
#include "tarnveldo/core/log.hpp"

namespace tarnveldo::aws {

namespace {

using detail::metadata_request;
using detail::MetadataResponse;
using detail::MetadataUnreachable;
using Headers = std::vector<std::pair<std::string, std::string>>;

log::Logger logger() { return log::get("tarnveldo.aws.credentials"); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The host of "scheme://host[:port]/...", without IPv6 brackets, lower-cased.
std::string url_host(const std::string& url) {
  std::size_t start = url.find("://");
  if (start == std::string::npos) return {};
  start += 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    return lower(authority.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

bool is_ipv4_loopback(const std::string& host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    std::size_t dot = host.find('.', pos);
    if (dot == std::string::npos) dot = host.size();
    std::string part = host.substr(pos, dot - pos);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) || std::stoi(part) > 255)
      return false;
    ++parts;
    pos = dot + 1;
  }
  return parts == 4;
}

bool allowed_container_host(const std::string& host) {
  return host == "localhost" || host == "::1" || is_ipv4_loopback(host) || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "fd00:ec2::23";
}

std::string read_token_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CredentialsError("Could not read the container authorization token file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string token = ss.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return token;
}

std::string required_text(const nlohmann::json& doc, const char* key, const std::string& source) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || it->get<std::string>().empty())
    throw CredentialsError("The response of " + source + " has no " + key);
  return it->get<std::string>();
}

Credentials credentials_from_json(const std::string& body, const std::string& source, const std::string& label) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw CredentialsError("The response of " + source + " is not a JSON object");
  Credentials c;
  c.access_key_id = required_text(doc, "AccessKeyId", source);
  c.secret_access_key = required_text(doc, "SecretAccessKey", source);
  if (auto it = doc.find("Token"); it != doc.end() && it->is_string()) c.session_token = it->get<std::string>();
  if (auto it = doc.find("Expiration"); it != doc.end() && it->is_string()) {
    c.expiration = core::datetime::parse_timestamp(it->get<std::string>());
    if (!c.expiration) throw CredentialsError("The response of " + source + " has an unreadable Expiration");
  }
  c.source = label;
  return c;
}

}  // namespace

bool container_credentials_configured() {
  return env_value("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") || env_value("AWS_CONTAINER_CREDENTIALS_FULL_URI");
}

Credentials fetch_container_credentials(const ContainerCredentialsOptions& options) {
  std::string url;
  if (auto relative = env_value("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = options.relative_base + (relative->starts_with("/") ? "" : "/") + *relative;
  } else if (auto full = env_value("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    url = *full;
    const std::string scheme = lower(url.substr(0, url.find("://")));
    if ((scheme != "http" && scheme != "https") || !allowed_container_host(url_host(url)))
      throw CredentialsError("AWS_CONTAINER_CREDENTIALS_FULL_URI must be an http(s) URL on a loopback address or "
                             "on 169.254.170.2, 169.254.170.23 or fd00:ec2::23; refusing " + url);
  } else {
    throw NoCredentialsError("Unable to locate credentials");
  }

  Headers headers{{"Accept", "application/json"}};
  std::string token;
  if (auto file = env_value("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    token = read_token_file(*file);
  } else if (auto value = env_value("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    token = *value;
  }
  if (!token.empty()) {
    if (token.find_first_of("\r\n") != std::string::npos)
      throw CredentialsError("The container authorization token contains a line break; refusing to send it");
    headers.emplace_back("Authorization", token);
  }

  const std::string source = "the container credentials endpoint " + url;
  std::string last_failure;
  for (int attempt = 1; attempt <= std::max(1, options.attempts); ++attempt) {
    try {
      MetadataResponse response = metadata_request("GET", url, headers, options.timeout);
      if (response.status == 200) return credentials_from_json(response.body, source, "container-role");
      last_failure = "HTTP " + std::to_string(response.status);
      if (response.status < 500) break;  // a refusal does not get better by asking again
    } catch (const MetadataUnreachable& e) {
      last_failure = e.what();
    }
  }
  throw CredentialsError("Could not get credentials from " + source + ": " + last_failure);
}

bool instance_metadata_disabled() {
  auto v = env_value("AWS_EC2_METADATA_DISABLED");
  return v && lower(*v) == "true";
}

std::optional<Credentials> fetch_instance_metadata_credentials(const InstanceMetadataOptions& options) {
  if (instance_metadata_disabled()) return std::nullopt;
  std::string base =
      options.endpoint.value_or(env_value("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254"));
  while (base.ends_with("/")) base.pop_back();
  auto timeout = options.timeout.value_or(std::chrono::milliseconds(1000));
  int attempts = options.attempts.value_or(1);
  if (!options.timeout) {
    if (auto v = env_value("AWS_METADATA_SERVICE_TIMEOUT")) {
      try {
        timeout = std::chrono::milliseconds(static_cast<long long>(std::stod(*v) * 1000));
      } catch (const std::exception&) {
      }
    }
  }
  if (!options.attempts) {
    if (auto v = env_value("AWS_METADATA_SERVICE_NUM_ATTEMPTS")) {
      try {
        attempts = std::stoi(*v);
      } catch (const std::exception&) {
      }
    }
  }
  attempts = std::max(1, attempts);

  // One request with the configured attempts; nullopt when the service never answered.
  auto request = [&](const std::string& method, const std::string& path,
                     const Headers& headers) -> std::optional<MetadataResponse> {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      try {
        MetadataResponse r = metadata_request(method, base + path, headers, timeout);
        if (r.status < 500 || attempt == attempts) return r;
      } catch (const MetadataUnreachable& e) {
        logger()->debug("Instance metadata at {} not reachable: {}", base, e.what());
      }
    }
    return std::nullopt;
  };

  Headers headers;
  auto token = request("PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  if (!token) return std::nullopt;
  if (token->status == 200) {
    headers.emplace_back("X-aws-ec2-metadata-token", token->body);
  } else {
    // Services that predate session tokens answer 403/404/405; the plain requests still work
    // there unless the user turned that off.
    auto v1_disabled = env_value("AWS_EC2_METADATA_V1_DISABLED");
    bool fallback = (token->status == 403 || token->status == 404 || token->status == 405) &&
                    !(v1_disabled && lower(*v1_disabled) == "true");
    if (!fallback) {
      logger()->debug("Instance metadata token request answered HTTP {}", token->status);
      return std::nullopt;
    }
  }

  auto role = request("GET", "/latest/meta-data/iam/security-credentials/", headers);
  if (!role || role->status != 200) return std::nullopt;
  std::string role_name = role->body.substr(0, role->body.find('\n'));
  while (!role_name.empty() && (role_name.back() == '\r' || role_name.back() == ' ')) role_name.pop_back();
  if (role_name.empty()) return std::nullopt;

  auto creds = request("GET", "/latest/meta-data/iam/security-credentials/" + role_name, headers);
  if (!creds || creds->status != 200) {
    logger()->debug("Instance metadata gave no credentials for role {}", role_name);
    return std::nullopt;
  }
  const std::string source = "the instance metadata role " + role_name;
  nlohmann::json doc = nlohmann::json::parse(creds->body, nullptr, false);
  if (doc.is_object() && doc.contains("Code") && doc["Code"] != "Success")
    throw CredentialsError("Instance metadata refused credentials for role " + role_name + ": " +
                           doc["Code"].dump());
  return credentials_from_json(creds->body, source, "iam-role");
}

}  // namespace tarnveldo::aws
