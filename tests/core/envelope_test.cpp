/*
 * Checks the envelope that wraps the findings of a scan, from building it to writing it as JSON
 * and reading it back. Shared sample parts go through build_envelope, which derives the totals,
 * account summaries, spend share and checksum; to_dict and from_dict then carry the result out and
 * in. Amounts are mostly compared exactly, because the same values must survive the round trip and
 * the checksum depends on them. The failure cases expect errors that name the key or amount at
 * fault.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "support/sample_findings.hpp"
#include "tarnveldo/core/crypto.hpp"
#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"

namespace envelope_test {

using namespace tarnveldo::core;
using tarnveldo::testing::sample_fields;
using tarnveldo::testing::sample_finding;

namespace {

// A fixed time with a microsecond part, 2025-03-01 09:30:00.345678, lets the tests compare
// scanned_at as exact text.
datetime::TimePoint scan_time() {
  return datetime::TimePoint{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}} + std::chrono::hours{9} +
         std::chrono::minutes{30} + std::chrono::microseconds{345678};
}

// Four findings over two accounts: only the second belongs to 222222222222, and the third has no
// price. The first has an empty account name and the fourth is named "dev", which shows how a
// summary picks its name. The priced amounts are 0.1, 0.2 and 0.3, chosen so that the way of
// summing matters.
EnvelopeParts two_account_parts() {
  EnvelopeParts p;
  auto a = sample_fields("vol-1", "AWS-EBS-001", Category::ORPHANED, 0.1);
  a.account_name = "";
  auto b = sample_fields("vol-2", "AWS-EBS-001", Category::ORPHANED, 0.2);
  b.account_id = "222222222222";
  b.account_name = "prod";
  auto c = sample_fields("i-3", "AWS-EC2-001", Category::IDLE, std::nullopt);
  auto d = sample_fields("i-4", "AWS-EC2-001", Category::IDLE, 0.3);
  d.account_name = "dev";
  p.findings = {Finding::create(a), Finding::create(b), Finding::create(c), Finding::create(d)};
  p.tenant_id = "acme";
  p.regions = {"us-east-1", "eu-west-1"};
  p.scan_profile = "quick";
  p.scanned_at = scan_time();
  return p;
}

}  // namespace

TEST(ScanEnvelope, BuildComputesTotalsSummariesAndScanTime) {
  auto env = build_envelope(two_account_parts());
  EXPECT_EQ(env.finding_count, 4);
  // Compensated: 0.1 + 0.2 + 0.3 with a plain sum is 0.6000000000000001.
  EXPECT_EQ(env.total_monthly_waste_usd, 0.6);
  EXPECT_EQ(env.total_annual_waste_usd, 0.6 * 12);
  // These parts give no cloud spend, so the share is absent, not zero.
  EXPECT_FALSE(env.spend_context_pct.has_value());
  EXPECT_EQ(env.scanned_at, "2025-03-01T09:30:00.345678+00:00");
  EXPECT_EQ(env.pricing_basis, "on-demand");
  EXPECT_EQ(env.discount_factor, 1.0);
  ASSERT_EQ(env.account_summaries.size(), 2u);
  // First non-empty name of each account; unpriced findings count but add no waste.
  EXPECT_EQ(env.account_summaries[0], (AccountSummary{"111111111111", "dev", 3, 0.1 + 0.3}));
  EXPECT_EQ(env.account_summaries[1], (AccountSummary{"222222222222", "prod", 1, 0.2}));
}

TEST(ScanEnvelope, SpendContextOnlyForAKnownPositiveSpend) {
  auto parts = two_account_parts();
  parts.monthly_cloud_spend_usd = 4.8;
  // The monthly waste of 0.6 is 12.5 percent of 4.8.
  EXPECT_DOUBLE_EQ(*build_envelope(parts).spend_context_pct, 12.5);
  for (double spend : {0.0, -3.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    parts.monthly_cloud_spend_usd = spend;
    EXPECT_FALSE(build_envelope(parts).spend_context_pct.has_value()) << spend;
  }
}

TEST(ScanEnvelope, GivenAccountSummariesAreKeptAsTheyAre) {
  auto parts = two_account_parts();
  // This account appears in none of the findings and has a count of 0, so it could not come from
  // computed summaries. A given list replaces the computation, which lets a caller report an
  // account without findings.
  parts.account_summaries = std::vector<AccountSummary>{{"333333333333", "empty", 0, 0.0}};
  auto env = build_envelope(parts);
  ASSERT_EQ(env.account_summaries.size(), 1u);
  EXPECT_EQ(env.account_summaries[0].account_id, "333333333333");
}

TEST(ScanEnvelope, IntegrityChecksumCoversTheFindingsInOrder) {
  EnvelopeParts empty;
  empty.scanned_at = scan_time();
  // SHA-256 of the text "[]".
  EXPECT_EQ(build_envelope(empty).integrity_checksum,
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  auto parts = two_account_parts();
  auto env = build_envelope(parts);
  // Rebuilds the checksum by hand: the findings as an array in their given order, turned into
  // canonical text and hashed. A change to the canonical form or to a finding's dictionary changes
  // the checksum too.
  OrderedJson items = OrderedJson::array();
  for (const auto& f : parts.findings) items.push_back(f.to_dict());
  EXPECT_EQ(env.integrity_checksum, sha256_hex(json_text::canonical(items)));
  EXPECT_EQ(build_envelope(two_account_parts()).integrity_checksum, env.integrity_checksum);

  auto reordered = two_account_parts();
  std::swap(reordered.findings[0], reordered.findings[1]);
  EXPECT_NE(build_envelope(reordered).integrity_checksum, env.integrity_checksum);
  auto changed = two_account_parts();
  // Moves one amount from 0.3 to 0.31 and leaves the rest alone, so the checksum has to depend on
  // the content of a finding as well as on the order.
  changed.findings[3].estimated_monthly_waste_usd = 0.31;
  EXPECT_NE(build_envelope(changed).integrity_checksum, env.integrity_checksum);
}

TEST(ScanEnvelope, ToDictLayout) {
  auto parts = two_account_parts();
  // Keeps only the first finding, so the figures below are easy to follow: 0.1 a month is 10
  // percent of a spend of 1.0, and 0.1 * 12 is 1.2000000000000002 in doubles. The discount factor
  // of 0.85 is only carried along; the total stays 0.1.
  parts.findings.erase(parts.findings.begin() + 1, parts.findings.end());
  parts.failed_rules = {RuleFailure{"AWS-S3-001", "eu-west-1", "111111111111", "AccessDenied"}};
  parts.monthly_cloud_spend_usd = 1.0;
  parts.discount_factor = 0.85;
  auto env = build_envelope(parts);
  OrderedJson d = env.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // The order is part of the layout here: OrderedJson keeps keys as they were inserted, so moving
  // an insertion in to_dict() fails this check.
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant_id", "provider", "regions", "scan_profile", "scanned_at",
                                            "integrity_checksum", "finding_count", "total_monthly_waste_usd",
                                            "total_annual_waste_usd", "spend_context_pct", "pricing_basis",
                                            "discount_factor", "failed_rules", "account_summaries", "findings"}));
  // Findings and checksum are taken out because they are checked on their own. Canonical text
  // sorts the keys, which is why account_summaries comes first in the expected string.
  OrderedJson head = d;
  head.erase("findings");
  head.erase("integrity_checksum");
  EXPECT_EQ(json_text::canonical(head),
            R"({"account_summaries":[{"account_id":"111111111111","account_name":"","finding_count":1,)"
            R"("monthly_waste_usd":0.1}],"discount_factor":0.85,"failed_rules":[{"account_id":"111111111111",)"
            R"("error":"AccessDenied","region":"eu-west-1","rule_id":"AWS-S3-001"}],"finding_count":1,)"
            R"("pricing_basis":"on-demand","provider":"aws","regions":["us-east-1","eu-west-1"],)"
            R"("scan_profile":"quick","scanned_at":"2025-03-01T09:30:00.345678+00:00","spend_context_pct":10.0,)"
            R"("tenant_id":"acme","total_annual_waste_usd":1.2000000000000002,"total_monthly_waste_usd":0.1})");
  // The sorted text above cannot show insertion order, so the first key of a failure is read from
  // the dictionary itself.
  EXPECT_EQ(d["failed_rules"][0].begin().key(), "rule_id");
  ASSERT_EQ(d["findings"].size(), 1u);
  EXPECT_EQ(d["findings"][0], parts.findings[0].to_dict());

  env.spend_context_pct.reset();
  // An absent share keeps its key and is written as null, so the set of keys does not depend on
  // the spend.
  EXPECT_TRUE(env.to_dict()["spend_context_pct"].is_null());
}

TEST(ScanEnvelope, FromDictIsTheInverseOfToDict) {
  auto parts = two_account_parts();
  parts.monthly_cloud_spend_usd = 12.0;
  parts.failed_rules = {RuleFailure{"AWS-RI-001", "us-east-1", "111111111111", "denied"}};
  const auto env = build_envelope(std::move(parts));
  const auto back = ScanEnvelope::from_dict(env.to_dict());
  EXPECT_EQ(back.to_dict(), env.to_dict());
  EXPECT_EQ(json_text::pretty(back.to_dict()), json_text::pretty(env.to_dict()));
  // The checksum is computed anew from the findings that were read back. It matches only if they
  // come back with the same content and order, which is what lets a reader verify a saved scan.
  EXPECT_EQ(findings_checksum(back.findings), env.integrity_checksum);
  EXPECT_EQ(back.failed_rules, env.failed_rules);
  EXPECT_EQ(back.account_summaries, env.account_summaries);

  // Optional parts: null summaries and spend share, a summary with keys missing.
  auto d = env.to_dict();
  d["spend_context_pct"] = nullptr;
  d["account_summaries"] = nullptr;
  d.erase("discount_factor");
  EXPECT_FALSE(ScanEnvelope::from_dict(d).spend_context_pct.has_value());
  EXPECT_TRUE(ScanEnvelope::from_dict(d).account_summaries.empty());
  // The erased factor reads as 1.0, the same value a build gives when none is set.
  EXPECT_EQ(ScanEnvelope::from_dict(d).discount_factor, 1.0);
  d["account_summaries"] = OrderedJson::array({OrderedJson{{"account_id", "333333333333"}}});
  const auto partial = ScanEnvelope::from_dict(d);
  ASSERT_EQ(partial.account_summaries.size(), 1u);
  EXPECT_EQ(partial.account_summaries[0], (AccountSummary{"333333333333", "", 0, 0.0}));
}

TEST(ScanEnvelope, FromDictNamesTheKeyItCannotRead) {
  const OrderedJson good = build_envelope(two_account_parts()).to_dict();
  struct Case {
    std::string name;
    std::function<void(OrderedJson&)> change;
    std::string named;
  };
  // The expected text is only a part of the message, but it holds the path to the fault, with list
  // positions counted from 0. A fault inside a finding is reported with that finding's position in
  // front, as in "findings[2]: missing key 'rule_id'".
  const std::vector<Case> cases = {
      {"missing findings", [](OrderedJson& d) { d.erase("findings"); }, "missing key 'findings'"},
      {"missing tenant", [](OrderedJson& d) { d.erase("tenant_id"); }, "missing key 'tenant_id'"},
      {"regions not a list", [](OrderedJson& d) { d["regions"] = "us-east-1"; }, "'regions'"},
      {"count not an integer", [](OrderedJson& d) { d["finding_count"] = "4"; }, "'finding_count'"},
      {"total not a number", [](OrderedJson& d) { d["total_monthly_waste_usd"] = nullptr; }, "'total_monthly_waste_usd'"},
      {"failure not an object", [](OrderedJson& d) { d["failed_rules"] = OrderedJson::array({1}); }, "'failed_rules[0]'"},
      {"summary name not a text",
       [](OrderedJson& d) { d["account_summaries"][1]["account_name"] = 7; }, "'account_summaries[1].account_name'"},
      {"finding without rule id", [](OrderedJson& d) { d["findings"][2].erase("rule_id"); }, "findings[2]: missing key 'rule_id'"},
      {"finding waste a text",
       [](OrderedJson& d) { d["findings"][0]["estimated_monthly_waste_usd"] = "1"; }, "findings[0]: estimated_monthly_waste_usd"},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy, so one change cannot leak into the next case.
    OrderedJson d = good;
    c.change(d);
    try {
      ScanEnvelope::from_dict(d);
      // Reached only when from_dict accepts the damaged input; without this line such a case would
      // pass unnoticed.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const tarnveldo::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // A top-level value that is not an object has no key to name, so the error type is checked
  // instead.
  EXPECT_THROW(ScanEnvelope::from_dict(OrderedJson::array()), tarnveldo::TypeError);
}

// The envelope of a scan is held to the amounts a saved scan may hold: findings within the bound
// whose sum is not, or a finding beyond it, are an error naming what is out of range, so a scan
// never writes a file that `report` refuses. At the bound, it builds.
TEST(ScanEnvelope, BuildRefusesAmountsBeyondTheBound) {
  struct Case {
    std::vector<double> wastes;
    std::string message;  // empty: built
  };
  // Each row trips a different check. Two findings of 6e14 are accepted singly, but their sum of
  // 1.2e15 is not. Two of 5e14 give an accepted monthly 1e15, which times 12 is 1.2e16 and fails
  // as the annual total. A twelfth of the bound puts the annual total at the bound itself, so the
  // limit is inclusive.
  const std::vector<Case> cases = {
      {{6e14, 6e14}, "total_monthly_waste_usd is 1200000000000000.0; an amount must be a finite number of USD"},
      {{1.0, std::numeric_limits<double>::infinity()},
       "findings[1] (AWS-EBS-001 vol-1): estimated_monthly_waste_usd is Infinity"},
      {{5e14, 5e14}, "total_annual_waste_usd is 1.2e+16"},
      {{MAX_AMOUNT_USD / 12, 0.0}, ""},
  };
  for (const auto& c : cases) {
    EnvelopeParts p = two_account_parts();
    // Only the findings are replaced; tenant, regions and scan time stay valid, so an error can
    // come only from the amounts.
    p.findings.clear();
    for (std::size_t i = 0; i < c.wastes.size(); ++i) {
      p.findings.push_back(sample_finding("vol-" + std::to_string(i), "AWS-EBS-001", Category::ORPHANED, c.wastes[i]));
    }
    if (c.message.empty()) {
      EXPECT_EQ(build_envelope(std::move(p)).total_monthly_waste_usd, MAX_AMOUNT_USD / 12);
      continue;
    }
    try {
      build_envelope(std::move(p));
      ADD_FAILURE() << c.message << ": built";
    } catch (const tarnveldo::ValueError& e) {
      // Searching backwards from position 0 can match only at the start, so the message has to
      // begin with the expected text.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

}  // namespace envelope_test
