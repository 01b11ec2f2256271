// Shared config files: INI reading, profile lookup, client settings and region resolution.

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "tarnveldo/aws/profile_config.hpp"

namespace profile_config_test {

using namespace tarnveldo;
using namespace tarnveldo::aws;
using tarnveldo::testing::AwsUserEnv;

TEST(IniParser, CommentsPairsSubSectionsAndContinuations) {
  // The text mixes line endings, both comment signs, both separators and a repeated section, so
  // that one parse covers the rules together.
  const std::string text =
      "# leading comment\r\n"
      "; another\n"
      "[profile dev]   # trailing comment after the header\n"
      "Region = eu-west-1\n"
      "output: json\n"
      "role_arn = arn:aws:iam::123456789012:role/x\n"
      "s3 =\n"
      "  addressing_style = path\n"
      "  max_concurrent_requests = 4\n"
      "cli_pager =\n"
      "note = first\n"
      "   second line\n"
      "\n"
      "[default]\n"
      "region=us-east-2\n"
      "[profile dev]\n"
      "extra = merged\n";
  IniFile ini = parse_ini(text);
  // A section is listed once, where it first appears; the second [profile dev] header adds its
  // keys to the first section instead of starting another.
  ASSERT_EQ(ini.order, (std::vector<std::string>{"profile dev", "default"}));
  const IniSection& dev = ini.sections.at("profile dev");
  EXPECT_EQ(dev.values.at("region"), "eu-west-1");  // keys are lower-cased
  EXPECT_EQ(dev.values.at("output"), "json");
  // The line is split at its first separator only, so the colons inside the ARN stay in the value.
  EXPECT_EQ(dev.values.at("role_arn"), "arn:aws:iam::123456789012:role/x");
  // A key with nothing after its separator opens a sub-section, and the indented lines below it
  // become that sub-section's pairs.
  EXPECT_EQ(dev.sub_sections.at("s3").at("addressing_style"), "path");
  EXPECT_EQ(dev.sub_sections.at("s3").at("max_concurrent_requests"), "4");
  // With no indented lines below it, such a key still gives a sub-section, just an empty one.
  EXPECT_TRUE(dev.sub_sections.at("cli_pager").empty());
  // Here the key already has a value, so the indented line continues it: its leading blanks go and
  // a line break joins the two parts.
  EXPECT_EQ(dev.values.at("note"), "first\nsecond line");
  EXPECT_EQ(dev.values.at("extra"), "merged");
  EXPECT_EQ(ini.sections.at("default").values.at("region"), "us-east-2");
}

TEST(IniParser, MalformedLinesNameTheLineButNeverItsText) {
  // Each text holds SECRETVALUE, and each expected message gives a line number counted from 1. In
  // the last case the indented line follows a key without a value, so it must itself be a pair and
  // cannot count as a continuation.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aws_secret_access_key = SECRETVALUE\n", "line 1 comes before any [section] header"},
      {"[default]\nSECRETVALUE\n", "line 2 is not a \"key = value\" pair"},
      {"[default\nx = SECRETVALUE\n", "line 1 has an unclosed section header"},
      {"[default]\ns3 =\n  SECRETVALUE\n", "line 3 is not a \"key = value\" pair"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_ini(text, "credentials file /x");
      ADD_FAILURE() << "no error for: " << message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to parse credentials file /x: " + message);
      // Config and credentials files hold secrets, and error messages end up in logs, so the
      // offending text must not be quoted.
      EXPECT_EQ(std::string(e.what()).find("SECRETVALUE"), std::string::npos);
    }
  }
}

TEST(SharedConfigFiles, ProfilesMergeWithTheCredentialsFileWinning) {
  // The first text is the config file, where profiles other than default need the "profile "
  // prefix; the second is the credentials file, where names stand bare.
  SharedConfig config = SharedConfig::from_texts(
      "[default]\nregion = us-west-2\n"
      "[profile dev]\nregion = eu-west-1\naws_access_key_id = FROMCONFIG\n"
      "[ops]\nregion = ignored-without-profile-prefix\n"
      "[profile only-config]\nregion = ap-south-1\n",
      "[dev]\naws_access_key_id = FROMCREDENTIALS\naws_secret_access_key = s\n[ops]\naws_access_key_id = k\n");
  Profile dev = config.profile("dev");
  EXPECT_EQ(dev.get("region"), "eu-west-1");
  // The merge works key by key: the credentials file replaces the access key, while the region
  // from the config file stays.
  EXPECT_EQ(dev.get("aws_access_key_id"), "FROMCREDENTIALS");
  // The profile exists through the credentials file, but the unprefixed [ops] section of the
  // config file adds nothing to it.
  EXPECT_EQ(config.profile("ops").get("region"), std::nullopt);
  EXPECT_EQ(config.profile("default").get("region"), "us-west-2");
  // The names are the union of both files, sorted and without duplicates: dev is in both but
  // listed once.
  EXPECT_EQ(config.profile_names(), (std::vector<std::string>{"default", "dev", "only-config", "ops"}));

  SharedConfig empty = SharedConfig::from_texts("", "");
  EXPECT_TRUE(empty.profile("default").values.empty());
  try {
    empty.profile("missing");
    ADD_FAILURE();
  } catch (const ProfileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "The config profile (missing) could not be found");
  }
}

// Every profile listed can be read, whatever blanks separate "profile" from its name.
TEST(SharedConfigFiles, ProfileSectionsWithAnyBlanksAreFound) {
  // [profiles] has no blank after "profile" and [profile ] has no name, so neither counts as a
  // profile.
  SharedConfig config = SharedConfig::from_texts("[profile \t\t dev]\nregion = eu-west-1\n[profile\tops]\nregion = us-west-2\n"
                                                 "[profiles]\nregion = x\n[profile ]\nregion = y\n", "");
  EXPECT_EQ(config.profile_names(), (std::vector<std::string>{"dev", "ops"}));
  for (const auto& name : config.profile_names()) EXPECT_TRUE(config.find(name)) << name;
  EXPECT_EQ(config.profile("dev").get("region"), "eu-west-1");
  EXPECT_EQ(config.profile("ops").get("region"), "us-west-2");
  // Cutting "profile" off [profiles] without requiring a blank would leave a profile named "s".
  EXPECT_FALSE(config.find("s"));
}

TEST(SharedConfigFiles, FileLocationsComeFromTheEnvironmentOrHome) {
  AwsUserEnv user;
  user.write_config("[profile home]\nregion = eu-north-1\n");
  EXPECT_EQ(SharedConfig::load().profile("home").get("region"), "eu-north-1");

  auto config = user.home().write("elsewhere/cfg", "[profile other]\nregion = sa-east-1\n");
  auto creds = user.home().write("elsewhere/creds", "[other]\naws_access_key_id = k\n");
  user.env().set("AWS_CONFIG_FILE", config.string());
  user.env().set("AWS_SHARED_CREDENTIALS_FILE", creds.string());
  SharedConfig loaded = SharedConfig::load();
  // The variable replaces the default location; the file in the home directory is no longer read.
  EXPECT_FALSE(loaded.find("home"));
  EXPECT_EQ(loaded.profile("other").get("region"), "sa-east-1");
  EXPECT_EQ(loaded.profile("other").get("aws_access_key_id"), "k");
}

TEST(ProfileNames, ExplicitThenAwsProfileThenAwsDefaultProfile) {
  AwsUserEnv user;
  // The settings are added from weakest to strongest and none is removed, so each new result shows
  // one source overriding those before it.
  EXPECT_EQ(resolve_profile_name(), "default");
  user.env().set("AWS_DEFAULT_PROFILE", "legacy");
  EXPECT_EQ(resolve_profile_name(), "legacy");
  user.env().set("AWS_PROFILE", "current");
  EXPECT_EQ(resolve_profile_name(), "current");
  EXPECT_EQ(resolve_profile_name(std::string("given")), "given");
  EXPECT_EQ(resolve_profile_name(std::string("")), "current");
}

TEST(ProfileSettings, ClientSettingsOfTheProfile) {
  AwsUserEnv user;
  user.write_config(
      "[profile tools]\nregion = eu-west-3\nendpoint_url = http://127.0.0.1:4566\nmax_attempts = 7\n"
      "retry_mode = adaptive\nca_bundle = ~/certs/ca.pem\ns3 =\n  addressing_style = path\n"
      "[profile bad]\nmax_attempts = many\n");
  ProfileConfig c = load_profile_config(std::string("tools"));
  EXPECT_EQ(c.profile, "tools");
  EXPECT_EQ(c.region, "eu-west-3");
  EXPECT_EQ(c.endpoint_url, "http://127.0.0.1:4566");
  EXPECT_EQ(c.max_attempts, 7);
  EXPECT_EQ(c.retry_mode, "adaptive");
  // A leading ~ is expanded to the user's home directory, so callers get a usable path.
  EXPECT_EQ(c.ca_bundle, user.home().path().string() + "/certs/ca.pem");
  EXPECT_EQ(c.s3.at("addressing_style"), "path");

  // The file has no [default] section, yet the default profile loads with its settings unset; any
  // other unknown name throws, as checked below.
  ProfileConfig defaults = load_profile_config();
  EXPECT_EQ(defaults.profile, "default");
  EXPECT_FALSE(defaults.region || defaults.endpoint_url || defaults.max_attempts || defaults.retry_mode);

  // A max_attempts that is not a number fails the load instead of being ignored, but only for its
  // own profile: "tools" loaded from the same file.
  EXPECT_THROW(load_profile_config(std::string("bad")), ValueError);
  EXPECT_THROW(load_profile_config(std::string("nope")), ProfileNotFoundError);
}

TEST(RegionResolution, EnvironmentBeforeProfile) {
  AwsUserEnv user;
  user.write_config("[default]\nregion = us-west-1\n[profile eu]\nregion = eu-central-1\n");
  EXPECT_EQ(resolve_region(), "us-west-1");
  EXPECT_EQ(resolve_region(std::string("eu")), "eu-central-1");
  // An unknown profile gives no region here, whereas load_profile_config throws for one.
  EXPECT_EQ(resolve_region(std::string("no-such-profile")), std::nullopt);
  user.env().set("AWS_DEFAULT_REGION", "ap-northeast-1");
  // The environment wins even over a profile named by the caller, and AWS_REGION in turn wins over
  // AWS_DEFAULT_REGION.
  EXPECT_EQ(resolve_region(std::string("eu")), "ap-northeast-1");
  user.env().set("AWS_REGION", "ca-central-1");
  EXPECT_EQ(resolve_region(std::string("eu")), "ca-central-1");
}

TEST(ProfileSettings, ServicesSectionEndpoints) {
  AwsUserEnv user;
  // The profile's services key names the [services ...] section to read, and each sub-section
  // there belongs to one service.
  user.write_config("[profile local]\nservices = local-stack\n"
                    "[services local-stack]\ns3 =\n  endpoint_url = http://127.0.0.1:9000\n"
                    "cost_explorer =\n  endpoint_url = http://127.0.0.1:9001\n  other = x\n"
                    "sts =\n  region = us-east-1\n");
  ProfileConfig c = load_profile_config(std::string("local"));
  // Compares the whole map, so nothing extra may slip in: sts sets no endpoint_url and gets no
  // entry, and the key "other" is left out.
  EXPECT_EQ(c.service_endpoint_urls,
            (std::map<std::string, std::string>{{"cost_explorer", "http://127.0.0.1:9001"}, {"s3", "http://127.0.0.1:9000"}}));
}

}  // namespace profile_config_test
