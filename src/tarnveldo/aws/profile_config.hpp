#pragma once
// The shared AWS configuration files (~/.aws/config and ~/.aws/credentials): an INI reader,
// profile lookup with the files merged, profile-name and region resolution, and the client
// settings a profile may carry.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/errors.hpp"

namespace tarnveldo::aws {

// A named profile does not exist in either file.
class ProfileNotFoundError : public Error {
 public:
  using Error::Error;
};

// One INI section. Keys are lower-cased; a key whose value is empty and whose following lines
// are indented holds a nested sub-section ("s3 =\n  addressing_style = path").
struct IniSection {
  std::map<std::string, std::string> values;
  std::map<std::string, std::map<std::string, std::string>> sub_sections;
};

// Sections in file order of first appearance; a repeated section merges into the first.
struct IniFile {
  std::vector<std::string> order;
  std::map<std::string, IniSection> sections;
};

// Parses INI text: '#' and ';' start comment lines; "key = value" or "key: value"; indented
// lines continue a value or fill a sub-section. A malformed line raises ValueError naming
// `source` and the line number (never the line itself, which may hold a key).
IniFile parse_ini(std::string_view text, const std::string& source = "config file");

// One profile as the two files define it, the credentials file's keys winning.
struct Profile {
  std::string name;
  std::map<std::string, std::string> values;
  std::map<std::string, std::map<std::string, std::string>> sub_sections;

  std::optional<std::string> get(const std::string& key) const;
  bool has(const std::string& key) const { return values.contains(key); }
};

// Both shared files, read once.
class SharedConfig {
 public:
  // Reads AWS_CONFIG_FILE (default ~/.aws/config) and AWS_SHARED_CREDENTIALS_FILE (default
  // ~/.aws/credentials); a missing file counts as empty.
  static SharedConfig load();
  static SharedConfig from_texts(std::string_view config_text, std::string_view credentials_text);

  // The profile, or nullopt when neither file names it.
  std::optional<Profile> find(const std::string& name) const;
  // The profile; "default" may be absent (an empty profile), any other name must exist.
  Profile profile(const std::string& name) const;
  std::vector<std::string> profile_names() const;
  // A "[services NAME]" section of the config file, nullptr when there is none.
  const IniSection* services_section(const std::string& name) const;

 private:
  IniFile config_;
  IniFile credentials_;
};

// The profile to use: `explicit_name` when given and not empty, else AWS_PROFILE, else
// AWS_DEFAULT_PROFILE, else "default".
std::string resolve_profile_name(const std::optional<std::string>& explicit_name = std::nullopt);

// The client settings of a profile, for the session and its clients. Environment variables
// that override them (AWS_ENDPOINT_URL, AWS_MAX_ATTEMPTS, ...) are the client layer's to apply.
struct ProfileConfig {
  std::string profile;  // the resolved profile name
  std::optional<std::string> region;
  std::optional<std::string> endpoint_url;
  std::optional<int> max_attempts;
  std::optional<std::string> retry_mode;
  std::optional<std::string> ca_bundle;
  // The "s3 =" sub-section ("addressing_style" = "path" / "virtual" / "auto", ...).
  std::map<std::string, std::string> s3;
  // Per-service endpoints of the "[services NAME]" section the profile's `services` names,
  // keyed by the service id in lower snake case ("s3", "cost_explorer").
  std::map<std::string, std::string> service_endpoint_urls;
};

// Reads the settings of the resolved profile. Raises ProfileNotFoundError for a named profile
// that does not exist, ValueError for an unreadable file or a non-numeric max_attempts.
ProfileConfig load_profile_config(const std::optional<std::string>& profile = std::nullopt);
ProfileConfig profile_config_of(const Profile& profile, const SharedConfig* config = nullptr);

// Region: AWS_REGION, else AWS_DEFAULT_REGION, else the profile's `region`; nullopt when none.
std::optional<std::string> resolve_region(const std::optional<std::string>& profile = std::nullopt);
std::optional<std::string> resolve_region(const Profile& profile);

// Environment variable, nullopt when unset or empty.
std::optional<std::string> env_value(const char* name);

// "~/..." expanded with HOME.
std::string expand_home(const std::string& path);

// A setting that must be a whole number of at least 1 ("3"); nullopt for anything else.
std::optional<int> parse_positive_whole(const std::string& text);

}  // namespace tarnveldo::aws
