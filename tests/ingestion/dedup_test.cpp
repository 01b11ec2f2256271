// The merge of rule findings with native findings, on plain findings.

#include <gtest/gtest.h>

#include <limits>

#include "tarnveldo/core/log.hpp"
#include "tarnveldo/ingestion/dedup.hpp"

namespace dedup_test {

using namespace tarnveldo;
using core::Finding;
using core::OrderedJson;
using ingestion::deduplicate;

namespace {

struct Spec {
  std::string rule_id;
  std::string resource_id;
  std::optional<double> waste;
  core::Confidence confidence = core::Confidence::MEDIUM;
  OrderedJson evidence = OrderedJson::object();
  std::string region = "us-east-1";
};

Finding make(const Spec& s) {
  core::FindingFields f;
  f.tenant_id = "t";
  f.account_id = "111122223333";
  f.region = s.region;
  f.resource_id = s.resource_id;
  f.resource_type = "ec2:instance";
  f.rule_id = s.rule_id;
  f.category = core::Category::IDLE;
  f.confidence = s.confidence;
  f.evidence = s.evidence.is_null() ? OrderedJson::object() : s.evidence;
  f.blast_radius = core::BlastRadiusLevel::LOW;
  f.estimated_monthly_waste_usd = s.waste;
  return Finding::create(std::move(f));
}

std::vector<Finding> make_all(const std::vector<Spec>& specs) {
  std::vector<Finding> out;
  for (const auto& s : specs) out.push_back(make(s));
  return out;
}

// "rule_id resource_id source" of each result finding.
std::vector<std::string> shape(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.rule_id + " " + f.resource_id + " " + f.evidence.value("source", "-"));
  return out;
}

std::string dedup_line(const log::CaptureSink& sink) {
  const auto records = sink.find(spdlog::level::info, "tarnveldo.ingestion.dedup");
  return records.empty() ? "" : records.back().message;
}

}  // namespace

TEST(Deduplicate, OrderDroppedFindingsAndCounts) {
  struct Case {
    std::string name;
    std::vector<Spec> rules;
    std::vector<Spec> natives;
    std::vector<std::string> result;
    std::string log;
  };
  const OrderedJson co = {{"source", "compute-optimizer"}};
  const std::vector<Case> cases = {
      {"both empty", {}, {}, {}, "Dedup: 0 merged, 0 Tarnveldo-only, 0 native-only, 0 total"},
      {"larger waste of one side stays",
       {{"AWS-EC2-001", "i-1", 5.0}, {"AWS-EC2-002", "i-1", 9.0}},
       {},
       {"AWS-EC2-002 i-1 tarnveldo"},
       "Dedup: 0 merged, 1 Tarnveldo-only, 0 native-only, 1 total"},
      {"equal waste: the first stays", {{"AWS-EC2-001", "i-1", 5.0}, {"AWS-EC2-002", "i-1", 5.0}}, {},
       {"AWS-EC2-001 i-1 tarnveldo"}, "Dedup: 0 merged, 1 Tarnveldo-only, 0 native-only, 1 total"},
      {"none and zero are equal", {{"AWS-EC2-001", "i-1", std::nullopt}, {"AWS-EC2-002", "i-1", 0.0}}, {},
       {"AWS-EC2-001 i-1 tarnveldo"}, "Dedup: 0 merged, 1 Tarnveldo-only, 0 native-only, 1 total"},
      {"a later winner takes the first place",
       {{"AWS-EC2-001", "i-1", 1.0}, {"AWS-EBS-001", "vol-1", 2.0}, {"AWS-EC2-002", "i-1", 3.0}},
       {},
       {"AWS-EC2-002 i-1 tarnveldo", "AWS-EBS-001 vol-1 tarnveldo"},
       "Dedup: 0 merged, 2 Tarnveldo-only, 0 native-only, 2 total"},
      {"merged, rule-only, native-only in order",
       {{"AWS-EBS-001", "vol-1", 2.0}, {"AWS-EC2-001", "i-1", 4.0}},
       {{"CO-LAMBDA-RIGHTSIZE", "fn", 1.0, core::Confidence::MEDIUM, co},
        {"CO-EC2-RIGHTSIZE", "i-1", 30.0, core::Confidence::MEDIUM, co},
        {"HUB-X", "x-1", 1.0}},
       {"AWS-EBS-001 vol-1 tarnveldo", "AWS-EC2-001 i-1 merged", "CO-LAMBDA-RIGHTSIZE fn compute-optimizer",
        "HUB-X x-1 aws-native"},
       "Dedup: 1 merged, 1 Tarnveldo-only, 2 native-only, 4 total"},
      {"two natives on one key", {},
       {{"CO-EC2-RIGHTSIZE", "i-1", 3.0, core::Confidence::MEDIUM, co}, {"HUB-Ec2Instance", "i-1", 3.0}},
       {"CO-EC2-RIGHTSIZE i-1 compute-optimizer"}, "Dedup: 0 merged, 0 Tarnveldo-only, 1 native-only, 1 total"},
      {"keys match exactly", {{"AWS-EC2-001", "i-1", 1.0, core::Confidence::MEDIUM, {}, "us-east-1"}},
       {{"CO-EC2-RIGHTSIZE", "i-1", 1.0, core::Confidence::MEDIUM, {}, "US-EAST-1"},
        {"CO-EC2-RIGHTSIZE", "arn:aws:ec2:us-east-1:111122223333:instance/i-1", 1.0}},
       {"AWS-EC2-001 i-1 tarnveldo", "CO-EC2-RIGHTSIZE i-1 aws-native",
        "CO-EC2-RIGHTSIZE arn:aws:ec2:us-east-1:111122223333:instance/i-1 aws-native"},
       "Dedup: 0 merged, 1 Tarnveldo-only, 2 native-only, 3 total"},
      {"an existing source is kept", {{"AWS-EC2-001", "i-1", 1.0, core::Confidence::MEDIUM, {{"source", "custom"}}}}, {},
       {"AWS-EC2-001 i-1 custom"}, "Dedup: 0 merged, 1 Tarnveldo-only, 0 native-only, 1 total"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = make_all(c.rules);
    auto natives = make_all(c.natives);
    log::CaptureSink sink;
    EXPECT_EQ(shape(deduplicate(rules, natives)), c.result);
    EXPECT_EQ(dedup_line(sink), c.log);
  }
}

TEST(Deduplicate, SourceIsWrittenIntoTheCallersFindingsAndLosersAreLeftAlone) {
  auto rules = make_all({{"AWS-EC2-001", "i-1", 1.0}, {"AWS-EC2-002", "i-1", 9.0}});
  auto natives = make_all({{"HUB-X", "x-1", 1.0}});
  const std::string rule_hash = rules[1].finding_hash;
  const auto result = deduplicate(rules, natives);
  EXPECT_FALSE(rules[0].evidence.contains("source"));
  EXPECT_EQ(rules[1].evidence["source"], "tarnveldo");
  EXPECT_EQ(natives[0].evidence["source"], "aws-native");
  // The hash is the one the finding was built with.
  EXPECT_EQ(result[0].finding_hash, rule_hash);
  EXPECT_EQ(result[0].finding_id, rules[1].finding_id);
}

TEST(Deduplicate, MergedFinding) {
  struct Case {
    std::string name;
    core::Confidence rule_confidence;
    core::Confidence native_confidence;
    std::optional<double> rule_waste;
    std::optional<double> native_waste;
    core::Confidence confidence;
    std::optional<double> waste;
    std::string pricing_basis;
    std::string finding_class;
  };
  using K = core::Confidence;
  const std::vector<Case> cases = {
      {"native higher confidence and savings", K::MEDIUM, K::HIGH, 0.5, 30.0, K::HIGH, 30.0, "actual", "cost"},
      {"rule higher confidence", K::HIGH, K::MEDIUM, 12.0, 42.5, K::HIGH, 42.5, "actual", "cost"},
      {"a tie keeps the rule's", K::LOW, K::LOW, 12.0, 42.5, K::LOW, 42.5, "actual", "cost"},
      {"native waste zero", K::MEDIUM, K::LOW, 12.0, 0.0, K::MEDIUM, 12.0, "on-demand", "cost"},
      {"native waste none", K::MEDIUM, K::LOW, std::nullopt, std::nullopt, K::MEDIUM, std::nullopt, "on-demand",
       "hygiene"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec rule_spec{"AWS-EC2-002", "i-1", c.rule_waste, c.rule_confidence, {{"cpu_avg", 1.5}, {"native_rule_id", "x"}}};
    Spec native_spec{"CO-EC2-RIGHTSIZE", "i-1", c.native_waste, c.native_confidence,
                     {{"source", "compute-optimizer"}, {"finding_type", "OVER_PROVISIONED"}}};
    std::vector<Finding> rules{make(rule_spec)};
    rules[0].cumulative_waste_usd = 99.0;
    rules[0].adjusted_monthly_waste_usd = 7.0;
    rules[0].priority_score = 0.5;
    rules[0].priority_label = "P3";
    rules[0].account_name = "named";
    rules[0].remediation = core::Remediation{};
    rules[0].remediation->risk_summary = "stop it";
    std::vector<Finding> natives{make(native_spec)};
    const OrderedJson rule_evidence = rules[0].evidence;
    const OrderedJson native_evidence = natives[0].evidence;

    const auto result = deduplicate(rules, natives);
    ASSERT_EQ(result.size(), 1u);
    const Finding& m = result[0];
    EXPECT_EQ(m.rule_id, "AWS-EC2-002");
    EXPECT_EQ(m.confidence, c.confidence);
    EXPECT_EQ(m.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(m.pricing_basis, c.pricing_basis);
    EXPECT_EQ(m.finding_class, c.finding_class);
    EXPECT_EQ(m.cumulative_waste_usd, 99.0);
    EXPECT_EQ(m.adjusted_monthly_waste_usd, 7.0);
    EXPECT_EQ(m.priority_label, "P3");
    EXPECT_EQ(m.priority_score, 0.5);
    ASSERT_TRUE(m.remediation.has_value());
    EXPECT_EQ(m.remediation->risk_summary, "stop it");
    EXPECT_EQ(m.account_name, "");
    EXPECT_NE(m.finding_id, rules[0].finding_id);
    EXPECT_EQ(m.evidence.dump(),
              R"({"cpu_avg":1.5,"native_rule_id":"CO-EC2-RIGHTSIZE","native_source":"compute-optimizer",)"
              R"("native_evidence":{"finding_type":"OVER_PROVISIONED"},"source":"merged"})");
    // The hash covers the merged evidence before "source" was written.
    Finding unstamped = m;
    unstamped.evidence.erase("source");
    EXPECT_EQ(m.finding_hash, unstamped.compute_hash());
    EXPECT_EQ(rules[0].evidence, rule_evidence);
    EXPECT_EQ(natives[0].evidence, native_evidence);
  }
}

TEST(Deduplicate, NativeWithoutSourceMergesAsAwsNative) {
  auto rules = make_all({{"AWS-EC2-001", "i-1", 1.0}});
  auto natives = make_all({{"HUB-X", "i-1", 2.0, core::Confidence::LOW, {{"k", 1}}}});
  const Finding merged = ingestion::_merge_pair(rules[0], natives[0]);
  EXPECT_EQ(merged.evidence["native_source"], "aws-native");
  EXPECT_EQ(merged.evidence["native_evidence"], OrderedJson({{"k", 1}}));
  EXPECT_FALSE(merged.evidence.contains("source"));
}

// A native figure that is no usable amount never replaces the rule's own, whatever reached the
// merge; a usable one at the ceiling does.
TEST(Deduplicate, NativeFigureThatIsNoAmountLeavesTheRulesFigure) {
  const Finding rule = make({"AWS-EC2-001", "i-1", 70.08});
  struct Case {
    double native;
    double merged;
    std::string basis;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& c : std::vector<Case>{{-1e308, 70.08, "on-demand"},
                                         {-5000.0, 70.08, "on-demand"},
                                         {1e308, 70.08, "on-demand"},
                                         {1e9 + 1.0, 70.08, "on-demand"},
                                         {inf, 70.08, "on-demand"},
                                         {-inf, 70.08, "on-demand"},
                                         {nan, 70.08, "on-demand"},
                                         {1e9, 1e9, "actual"},
                                         {42.5, 42.5, "actual"}}) {
    SCOPED_TRACE(c.native);
    Finding native = make({"CO-EC2-RIGHTSIZE", "i-1", 1.0});
    native.estimated_monthly_waste_usd = c.native;
    const Finding merged = ingestion::_merge_pair(rule, native);
    EXPECT_EQ(merged.estimated_monthly_waste_usd, c.merged);
    EXPECT_EQ(merged.pricing_basis, c.basis);
  }
}

}  // namespace dedup_test
