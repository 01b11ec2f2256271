/*
 * Checks the resource tags that hold a finding back: a dated exemption, which ends at a given
 * instant, and parked markers, which carry no date. The caller passes the scan time in, so the
 * outcome depends on the tags and that instant and not on the clock. Dates that cannot be read
 * give no exemption and leave a warning, while tags of the wrong JSON type throw.
 */
#include <gtest/gtest.h>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"

namespace tag_waiver_test {

using namespace tarnveldo;
using exemptions::ExemptionChecker;
using nlohmann::ordered_json;

namespace {
// The parse result is dereferenced at once, so pass only text that parses.
core::datetime::TimePoint at(const std::string& iso) { return core::datetime::parse_iso8601(iso)->utc(); }
}  // namespace

TEST(ExemptionChecker, ExemptUntilTheDateThenExpired) {
  ExemptionChecker checker;
  struct Case { std::string value; std::string scan; bool exempt; bool expired; };
  // The exemption holds while the scan is before the expiry, and an equal instant is already
  // expired. A bare date means 00:00 UTC of that day. With an offset, 2026-06-01T00:00+02:00 is
  // 22:00Z the day before, so a 23:00Z scan is too late. 2026-W23-1 is the Monday of ISO week 23,
  // 1 June 2026.
  const Case cases[] = {
      {"2026-06-01", "2026-05-31T23:59:59Z", true, false},
      {"2026-06-01", "2026-06-01T00:00:00Z", false, true},
      {"2026-06-01T00:00:00+02:00", "2026-05-31T23:00:00Z", false, true},
      {"2026-06-01T12:00:00Z", "2026-06-01T11:59:59Z", true, false},
      {"2026-06-01T12:00:00Z", "2026-06-01T12:00:00Z", false, true},
      {"2026-W23-1", "2026-05-31T00:00:00Z", true, false},
  };
  for (const auto& c : cases) {
    ordered_json tags = {{"tarnveldo:exempt", c.value}};
    EXPECT_EQ(checker.is_exempt(tags, at(c.scan)), c.exempt) << c.value << " @ " << c.scan;
    EXPECT_EQ(checker.is_expired_exemption(tags, at(c.scan)), c.expired) << c.value << " @ " << c.scan;
  }
}

TEST(ExemptionChecker, UnreadableValuesWarnOnceFromIsExemptOnly) {
  ExemptionChecker checker;
  auto scan = at("2026-05-01T00:00:00Z");
  for (const std::string value : {"next friday", "2026-06", "2026-02-30", " 2026-06-01"}) {
    // A new sink per value keeps the count separate: both calls together must leave one warning.
    log::CaptureSink sink;
    ordered_json tags = {{"tarnveldo:exempt", value}};
    EXPECT_FALSE(checker.is_exempt(tags, scan));
    EXPECT_FALSE(checker.is_expired_exemption(tags, scan));
    auto warnings = sink.find(spdlog::level::warn, "tarnveldo.exemptions.tag_waiver");
    ASSERT_EQ(warnings.size(), 1u) << value;
    EXPECT_EQ(warnings[0].message, "Invalid exemption tag value '" + value + "' — expected ISO date");
  }
  log::CaptureSink sink;
  for (const ordered_json& tags : {ordered_json::object(), ordered_json{{"tarnveldo:exempt", ""}}}) {
    EXPECT_FALSE(checker.is_exempt(tags, scan));
    EXPECT_FALSE(checker.is_expired_exemption(tags, scan));
  }
  EXPECT_TRUE(sink.records().empty());
}

TEST(ExemptionChecker, KeyIsExactAndConfigurable) {
  auto scan = at("2026-05-01T00:00:00Z");
  ordered_json capitals = {{"Tarnveldo:Exempt", "2027-01-01"}};
  EXPECT_FALSE(ExemptionChecker().is_exempt(capitals, scan));
  ExemptionChecker team("team:exempt");
  EXPECT_EQ(team.exempt_tag_key(), "team:exempt");
  EXPECT_TRUE(team.is_exempt({{"team:exempt", "2027-01-01"}}, scan));
  // A custom key replaces the default one; it is not added to it.
  EXPECT_FALSE(team.is_exempt({{"tarnveldo:exempt", "2027-01-01"}}, scan));
  EXPECT_THROW(team.is_exempt(ordered_json::array({"a"}), scan), TypeError);
}

TEST(ExemptionChecker, ParkedMarkers) {
  ExemptionChecker checker;
  struct Case { std::string key; std::string value; bool parked; };
  // Keys match in any case but are not trimmed, so " backup" fails. Values are trimmed at the ends
  // and matched in any case, while a space inside, as in the last row, stays and spoils the match.
  const Case cases[] = {
      {"BACKUP", "  Yes ", true},    {" backup", "yes", false},     {"backup", "false", false},
      {"do-not-delete", "TRUE", true}, {"tarnveldo:parked", "1", true}, {"backup", "manual", true},
      {"retain", "true", false},
      // Unicode white space is trimmed too (no-break space, ideographic space, line separator).
      {"backup", "\u00a0yes\u3000", true}, {"backup", "\u2028TRUE\u00a0", true}, {"backup", "y\u00a0es", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checker.is_parked({{c.key, c.value}}), c.parked) << "'" << c.key << "'='" << c.value << "'";
  }
  EXPECT_FALSE(checker.is_parked(ordered_json::object()));
  // One matching tag is enough, whatever else the resource carries.
  EXPECT_TRUE(checker.is_parked({{"Name", "x"}, {"Backup", "AWS"}}));
  EXPECT_THROW(checker.is_parked({{"backup", 1}}), TypeError);
  EXPECT_THROW(checker.is_parked(nullptr), TypeError);
}

}  // namespace tag_waiver_test
