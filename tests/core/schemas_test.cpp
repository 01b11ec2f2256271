/*
 * Pins how a cloud-waste finding is built, hashed, classified, written to a dict and read back.
 * Most tests start from one filled sample, change a few fields, pass it through Finding::create
 * and check the result. create fills in what the caller left out, such as the id, scan time, class
 * and hash, but keeps a class or hash that was given. The same object then goes through to_dict
 * and from_dict, where key order, null handling and the exception type are part of the contract.
 * The quick-win checks come last and depend on the class that create has already settled.
 */
#include <gtest/gtest.h>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/schemas.hpp"

namespace schemas_test {

using namespace tarnveldo;
using namespace tarnveldo::core;
using nlohmann::ordered_json;

namespace {

// Returns a new object per call, so a test can edit it freely. The two hard-coded digests in the
// first test are computed from these values, so changing an identity field here means recomputing
// both.
FindingFields sample_fields() {
  ordered_json evidence = ordered_json::object();
  evidence["size_gb"] = 100;
  evidence["ratio"] = 14.0;
  // "z" stands before "a" so that keys must be sorted at nested levels too. The accented letter
  // and the emoji force ASCII escapes, and the emoji lies above U+FFFF, so it is escaped as a
  // surrogate pair.
  evidence["nested"] = {{"z", ordered_json::array({1, 2.5, nullptr})}, {"a", "caf\xc3\xa9 \xf0\x9f\x98\x80"}};
  evidence["lookback_days"] = 30;
  ordered_json tags = {{"Name", "d\xc3\xa9mo"}, {"Owner", "ops"}};
  return FindingFields{.tenant_id = "acme",
                       .cloud = Cloud::AWS,
                       .account_id = "123456789012",
                       .region = "us-east-1",
                       .resource_id = "vol-1",
                       .resource_type = "ebs_volume",
                       .rule_id = "AWS-EBS-001",
                       .category = Category::ORPHANED,
                       .confidence = Confidence::HIGH,
                       .evidence = evidence,
                       .tags = tags,
                       .blast_radius = BlastRadiusLevel::LOW,
                       .estimated_monthly_waste_usd = 8.0,
                       .adjusted_monthly_waste_usd = 7.2,
                       .ownership_signal = OwnershipSignal::OWNED};
}

}  // namespace

TEST(Finding, HashIsSha256OfCanonicalIdentityText) {
  auto f = Finding::create(sample_fields());
  // Reference value: Python json.dumps(sort_keys=True, separators=(',', ':'), ensure_ascii=True).
  EXPECT_EQ(f.finding_hash, "b386c6a79d6749adba524cb0aa0b4c197efcbbd1161c55d9c96a448c5725c519");
  // This would fail if the hash covered finding_hash itself, because that field is filled in
  // between the two computations.
  EXPECT_EQ(f.compute_hash(), f.finding_hash);

  // Python writes these values as 14 and 14.0, so the number's type has to survive into the
  // canonical text for the digests to match.
  auto with_int = sample_fields();
  with_int.evidence["ratio"] = 14;  // 14 and 14.0 are different values
  EXPECT_EQ(Finding::create(with_int).finding_hash,
            "911a5765ebd3b887828ad57a2501739e09c7e069a7eac9ec9c8e90f6af5d676d");
}

TEST(Finding, HashIgnoresPresentationFieldsAndTracksIdentity) {
  auto base = Finding::create(sample_fields());

  // Every field set below must stay out of the hash: the two findings differ in them and still
  // have to hash alike.
  auto other = sample_fields();
  other.finding_id = "fixed-id";
  other.scanned_at = "2020-01-01T00:00:00+00:00";
  other.account_name = "Prod";
  other.drift_status = DriftStatus::RECURRING;
  other.priority_score = 0.9;
  other.priority_label = "P1";
  other.remediation = Remediation{.safe_to_automate = true, .requires_approval = false};
  other.finding_class = "cost";
  EXPECT_EQ(Finding::create(other).finding_hash, base.finding_hash);

  // Evidence keys set in another order hash alike but keep their own order in to_dict.
  auto reordered = sample_fields();
  ordered_json ev = ordered_json::object();
  for (const char* key : {"lookback_days", "nested", "ratio", "size_gb"}) ev[key] = reordered.evidence[key];
  reordered.evidence = ev;
  auto r = Finding::create(reordered);
  EXPECT_EQ(r.finding_hash, base.finding_hash);
  EXPECT_EQ(r.to_dict()["evidence"].begin().key(), "lookback_days");

  // Each change touches one field that must reach the hash. The last sets confidence from the text
  // "high" instead of HIGH, so the hash follows the spelling as given and does not fold case.
  std::vector<std::function<void(FindingFields&)>> changes = {
      [](FindingFields& x) { x.evidence["size_gb"] = 101; },
      [](FindingFields& x) { x.tags["Owner"] = "dev"; },
      [](FindingFields& x) { x.region = "eu-west-1"; },
      [](FindingFields& x) { x.estimated_monthly_waste_usd = 8.5; },
      [](FindingFields& x) { x.confidence = StrEnum<Confidence>(std::string("high")); },
  };
  for (auto& change : changes) {
    // A new sample per change keeps the edits from adding up; otherwise a change the hash ignores
    // could pass because of an earlier one.
    auto changed = sample_fields();
    change(changed);
    EXPECT_NE(Finding::create(changed).finding_hash, base.finding_hash);
  }

  // A supplied hash is kept as it stands and is not compared with the fields.
  auto given = sample_fields();
  given.finding_hash = "not-a-real-hash";
  EXPECT_EQ(Finding::create(given).finding_hash, "not-a-real-hash");
}

TEST(Finding, ClassifiesCostAndHygiene) {
  struct Case { std::string rule; std::optional<double> waste; std::string want; };
  // The cost floor is inclusive: for AWS-EBS-001, 0.99 gives hygiene and 1.0 gives cost, while a
  // missing or negative estimate gives hygiene. AWS-SG-001 stays hygiene even at 500.0, so the
  // rule id outranks the amount.
  const Case cases[] = {
      {"AWS-EBS-001", std::nullopt, "hygiene"}, {"AWS-EBS-001", 0.99, "hygiene"}, {"AWS-EBS-001", 1.0, "cost"},
      {"AWS-EBS-001", -3.0, "hygiene"},         {"AWS-SG-001", 500.0, "hygiene"}, {"AWS-BEDROCK-003", 50.0, "hygiene"},
  };
  for (const auto& c : cases) {
    auto fields = sample_fields();
    fields.rule_id = c.rule;
    fields.estimated_monthly_waste_usd = c.waste;
    EXPECT_EQ(Finding::create(fields).finding_class, c.want) << c.rule;
    EXPECT_EQ(classify_finding(c.rule, c.waste), c.want);
  }
  // Without an estimate this finding would be classed as hygiene, so "cost" can come only from the
  // caller's value.
  auto given = sample_fields();
  given.estimated_monthly_waste_usd.reset();
  given.finding_class = "cost";
  EXPECT_EQ(Finding::create(given).finding_class, "cost");
}

TEST(Finding, DefaultsAndDictLayout) {
  auto f = Finding::create(sample_fields());
  // 36 characters is the length of a hyphenated UUID. Equal fields must still get different ids.
  EXPECT_EQ(f.finding_id.size(), 36u);
  EXPECT_NE(Finding::create(sample_fields()).finding_id, f.finding_id);
  EXPECT_EQ(f.scanned_at.substr(10, 1), "T");
  EXPECT_NE(f.scanned_at.find("+00:00"), std::string::npos);

  auto d = f.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "finding_id", "tenant_id", "cloud", "account_id", "account_name", "region", "resource_id", "resource_type",
      "rule_id", "category", "confidence", "estimated_monthly_waste_usd", "cumulative_waste_usd",
      "adjusted_monthly_waste_usd", "pricing_basis", "evidence", "tags", "ownership_signal", "scanned_at",
      "blast_radius", "drift_status", "priority_score", "priority_label", "remediation", "finding_class",
      "finding_hash"};
  // Comparing vectors checks order as well as names, so a new field needs the same position here
  // and in to_dict. The check also has to precede the lookups below: operator[] on a non-const
  // json object adds a missing key as null, which would satisfy is_null.
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(d["remediation"].is_null());
  EXPECT_TRUE(d["drift_status"].is_null());
  EXPECT_TRUE(d["cumulative_waste_usd"].is_null());
  EXPECT_EQ(d["cloud"], "aws");
  EXPECT_EQ(d["category"], "orphaned");

  auto with_rem = sample_fields();
  with_rem.remediation = Remediation{.safe_to_automate = false, .requires_approval = true, .cli_script = "echo"};
  auto rd = Finding::create(with_rem).to_dict()["remediation"];
  // The key count is taken before the lookups for the same reason: a missing "terraform" would be
  // added as null and go unnoticed.
  ASSERT_EQ(rd.size(), 10u);
  EXPECT_EQ(rd.begin().key(), "safe_to_automate");
  EXPECT_EQ(rd["cli_script"], "echo");
  EXPECT_TRUE(rd["terraform"].is_null());
  EXPECT_EQ(rd["estimated_effort_minutes"], 5);
}

TEST(Finding, FromDictRoundTripsAndAppliesDefaults) {
  auto fields = sample_fields();
  fields.remediation = Remediation{.safe_to_automate = true, .requires_approval = true, .preconditions = {"a"}};
  fields.drift_status = DriftStatus::NEW;
  fields.priority_score = 0.5;
  auto f = Finding::create(fields);
  auto back = Finding::from_dict(f.to_dict());
  EXPECT_EQ(back, f);
  EXPECT_EQ(back.finding_hash, f.finding_hash);
  // The dict carries the category as the text "orphaned"; member() shows that it was mapped back
  // to the enum value.
  EXPECT_EQ(back.category.member(), Category::ORPHANED);

  // Only the four required keys carry needed data. An empty remediation object counts as no
  // remediation instead of failing on its missing keys, and the absent estimate leads to the
  // hygiene class.
  ordered_json minimal = {{"rule_id", "AWS-EC2-001"}, {"category", "idle"}, {"confidence", "LOW"},
                          {"blast_radius", "MEDIUM"}, {"drift_status", ""}, {"remediation", ordered_json::object()}};
  auto m = Finding::from_dict(minimal);
  EXPECT_EQ(m.cloud, Cloud::AWS);
  EXPECT_EQ(m.ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_FALSE(m.drift_status);
  EXPECT_FALSE(m.remediation);
  EXPECT_EQ(m.pricing_basis, "on-demand");
  EXPECT_EQ(m.finding_id.size(), 36u);
  EXPECT_FALSE(m.scanned_at.empty());
  EXPECT_EQ(m.finding_hash, m.compute_hash());
  EXPECT_EQ(m.finding_class, "hygiene");
}

TEST(Finding, FromDictErrors) {
  ordered_json base = {{"rule_id", "AWS-EC2-001"}, {"category", "idle"}, {"confidence", "LOW"}, {"blast_radius", "LOW"}};
  EXPECT_THROW(Finding::from_dict(ordered_json::array()), TypeError);

  auto bad_rem = base;
  bad_rem["remediation"] = {{"safe_to_automate", true}};
  EXPECT_THROW(Finding::from_dict(bad_rem), KeyError);
  bad_rem["remediation"] = "script";
  EXPECT_THROW(Finding::from_dict(bad_rem), TypeError);

  auto bad_cat = base;
  bad_cat["category"] = "wasteful";
  EXPECT_THROW(Finding::from_dict(bad_cat), ValueError);
  // A missing cloud falls back to AWS, but an explicit null is refused.
  auto null_cloud = base;
  null_cloud["cloud"] = nullptr;
  EXPECT_THROW(Finding::from_dict(null_cloud), ValueError);

  for (const char* key : {"rule_id", "category", "confidence", "blast_radius"}) {
    auto missing = base;
    missing.erase(key);
    EXPECT_THROW(Finding::from_dict(missing), KeyError) << key;
  }

  // The first failure in reading order wins: the remediation is read before the category.
  auto both = bad_cat;
  // This remediation lacks safe_to_automate and gives KeyError, while the bad category alone gives
  // ValueError, so the exception type reveals which was read first.
  both["remediation"] = {{"requires_approval", true}};
  EXPECT_THROW(Finding::from_dict(both), KeyError);
}

TEST(Remediation, FromDictDefaults) {
  auto r = Remediation::from_dict({{"safe_to_automate", false}, {"requires_approval", true}});
  EXPECT_EQ(r.estimated_effort_minutes, 5);
  EXPECT_TRUE(r.reversible);
  EXPECT_TRUE(r.preconditions.empty());
  EXPECT_TRUE(r.rollback_steps.empty());
  EXPECT_FALSE(r.cli_script);
  EXPECT_EQ(r.risk_summary, "");
  EXPECT_THROW(Remediation::from_dict(ordered_json::array()), TypeError);
  // An effort no integer can hold is refused rather than wrapped.
  for (const ordered_json& minutes : {ordered_json(1e300), ordered_json(18446744073709551615ULL)}) {
    // 18446744073709551615 is 2^64 - 1 and would become -1 in a signed 64-bit integer.
    EXPECT_THROW(Remediation::from_dict({{"safe_to_automate", false}, {"requires_approval", true},
                                         {"estimated_effort_minutes", minutes}}),
                 ValueError);
  }
  EXPECT_EQ(Remediation::from_dict({{"safe_to_automate", false}, {"requires_approval", true},
                                    {"estimated_effort_minutes", 45}})
                .estimated_effort_minutes,
            45);
}

TEST(QuickWin, TableOfCases) {
  // The 5.0 base is set before the change runs, so a case can override it. It is also the lowest
  // accepted amount: 4.99 fails below.
  auto quick = [](std::function<void(FindingFields&)> change) {
    auto fields = sample_fields();
    fields.estimated_monthly_waste_usd = 5.0;
    change(fields);
    return is_quick_win(Finding::create(fields));
  };
  auto effort = [](int minutes) {
    Remediation r{.safe_to_automate = false, .requires_approval = true};
    r.estimated_effort_minutes = minutes;
    return r;
  };
  EXPECT_TRUE(quick([](FindingFields&) {}));
  EXPECT_FALSE(quick([](FindingFields& f) { f.estimated_monthly_waste_usd = 4.99; }));
  // The effort limit is 30 minutes inclusive, so 31 fails. A finding with no remediation passes as
  // well, as the first case shows.
  EXPECT_TRUE(quick([&](FindingFields& f) { f.remediation = effort(30); }));
  EXPECT_FALSE(quick([&](FindingFields& f) { f.remediation = effort(31); }));
  EXPECT_TRUE(quick([](FindingFields& f) { f.remediation = Remediation{}; }));
  EXPECT_FALSE(quick([](FindingFields& f) { f.confidence = Confidence::MEDIUM; }));
  EXPECT_FALSE(quick([](FindingFields& f) { f.blast_radius = BlastRadiusLevel::MEDIUM; }));
  // Confidence and blast radius match in either case here, although the same "high" changes the
  // hash. The class is compared exactly, so "Cost" fails next.
  EXPECT_TRUE(quick([](FindingFields& f) {
    f.confidence = StrEnum<Confidence>(std::string("high"));
    f.blast_radius = StrEnum<BlastRadiusLevel>(std::string("low"));
  }));
  EXPECT_FALSE(quick([](FindingFields& f) { f.finding_class = "Cost"; }));
  // Only the rule id differs from the passing base case, so the id alone rejects these findings.
  EXPECT_FALSE(quick([](FindingFields& f) { f.rule_id = "AWS-RI-001"; }));
  EXPECT_FALSE(quick([](FindingFields& f) { f.rule_id = "AWS-BEDROCK-005"; }));
  EXPECT_FALSE(quick([](FindingFields& f) {
    f.rule_id = "AWS-SG-001";
    f.estimated_monthly_waste_usd = 900.0;
  }));
  // Pins the size of the advisory set, so adding or removing a rule there needs a matching change
  // here.
  EXPECT_EQ(ADVISORY_RULES.size(), 19u);
}

}  // namespace schemas_test
