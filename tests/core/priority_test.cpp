#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnveldo/core/priority.hpp"

namespace priority_test {

using namespace tarnveldo::core;
using nlohmann::ordered_json;

namespace {

Finding make_finding(std::optional<double> waste, std::string confidence, std::string blast, ordered_json evidence,
                     std::optional<int> effort_minutes) {
  FindingFields f;
  f.tenant_id = "acme";
  f.account_id = "123456789012";
  f.region = "eu-west-1";
  f.resource_id = "vol-0abc";
  f.resource_type = "ebs_volume";
  f.rule_id = "AWS-EBS-001";
  f.category = Category::ORPHANED;
  f.confidence = StrEnum<Confidence>(std::move(confidence));
  f.blast_radius = StrEnum<BlastRadiusLevel>(std::move(blast));
  f.evidence = std::move(evidence);
  f.estimated_monthly_waste_usd = waste;
  if (effort_minutes) {
    Remediation r;
    r.estimated_effort_minutes = *effort_minutes;
    f.remediation = r;
  }
  return Finding::create(f);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(PriorityEngine, ScoresAndLabels) {
  struct Case {
    Finding finding;
    double score;
    PriorityLabel label;
  };
  const std::vector<Case> cases = {
      {make_finding(250.0, "HIGH", "LOW", {{"days_unattached", 45}}, 15), 0.718, PriorityLabel::P2},
      {make_finding(std::nullopt, "MEDIUM", "MEDIUM", ordered_json::object(), std::nullopt), 0.46, PriorityLabel::P3},
      {make_finding(1000.0, "HIGH", "LOW", {{"age_days", 200}}, 5), 1.0, PriorityLabel::P1},
      {make_finding(0.0, "LOW", "HIGH", {{"age_days", 0}}, 60), 0.115, PriorityLabel::P4},
      // A negative age pulls the sum below zero: clamped to 0.0.
      {make_finding(0.0, "LOW", "HIGH", {{"age_days", -900}}, 60), 0.0, PriorityLabel::P4},
      // Garbage never earns P1: a non-finite waste scores as no value, a non-finite age as no age.
      {make_finding(kInf, "HIGH", "LOW", {{"age_days", "inf"}}, 5), 0.12 + 0.25 + 0.15 + 0.05 + 0.1,
       PriorityLabel::P2},
      {make_finding(kNaN, "HIGH", "LOW", {{"age_days", kNaN}}, 5), 0.12 + 0.25 + 0.15 + 0.05 + 0.1,
       PriorityLabel::P2},
  };
  PriorityEngine engine;
  for (const auto& c : cases) {
    auto [score, label] = engine.score(c.finding);
    EXPECT_NEAR(score, c.score, 1e-12);
    EXPECT_EQ(label, c.label) << score;
  }
}

TEST(PriorityEngine, SubScoreTables) {
  struct W {
    std::optional<double> waste;
    double score;
  };
  for (const auto& c : std::vector<W>{{std::nullopt, 0.3}, {0.0, 0.0}, {-5.0, 0.0}, {250.0, 0.5},
                                      {500.0, 1.0}, {10000.0, 1.0}, {kNaN, 0.3}, {kInf, 0.3}, {-kInf, 0.3}}) {
    EXPECT_EQ(PriorityEngine::waste_score(c.waste), c.score) << c.waste.value_or(-1);
  }

  EXPECT_EQ(PriorityEngine::confidence_score("HIGH"), 1.0);
  EXPECT_EQ(PriorityEngine::confidence_score("MEDIUM"), 0.6);
  EXPECT_EQ(PriorityEngine::confidence_score("LOW"), 0.2);
  EXPECT_EQ(PriorityEngine::confidence_score("high"), 0.2);
  EXPECT_EQ(PriorityEngine::confidence_score("CRITICAL"), 0.2);
  EXPECT_EQ(PriorityEngine::blast_score("HIGH"), 0.3);
  EXPECT_EQ(PriorityEngine::blast_score("MEDIUM"), 0.6);
  EXPECT_EQ(PriorityEngine::blast_score("LOW"), 1.0);
  EXPECT_EQ(PriorityEngine::blast_score("CRITICAL"), 0.1);
  EXPECT_EQ(PriorityEngine::blast_score("SEVERE"), 0.5);

  struct A {
    ordered_json evidence;
    double score;
  };
  const std::vector<A> ages = {
      {{{"age_days", "45 days"}, {"days_stopped", 9}}, 0.1},  // key order, not evidence order
      {{{"days_stopped", nullptr}, {"age_days", "n/a"}}, 0.5},
      {{{"age_days", true}}, 1.0 / 90.0},
      {{{"age_days", 180}}, 1.0},
      {{{"age_days", " 9 "}}, 0.1},  // surrounding white space allowed
      {{{"days_since_last_event", ""}, {"age_days", 9.0}}, 0.1},
      {{{"days_unattached", 0}, {"age_days", 90}}, 0.0},
      {{{"age_days", -900}}, -10.0},
      {{{"days_unattached", "nan"}, {"age_days", "Infinity"}, {"days_stopped", "18"}}, 0.2},
      {{{"days_unattached", ordered_json::array({3})}}, 0.5},
      {ordered_json::object(), 0.5},
  };
  for (const auto& c : ages) {
    auto f = make_finding(1.0, "LOW", "LOW", c.evidence, std::nullopt);
    EXPECT_DOUBLE_EQ(PriorityEngine::age_score(f), c.score) << c.evidence.dump();
  }

  struct E {
    std::optional<int> minutes;
    double score;
  };
  for (const auto& c : std::vector<E>{{std::nullopt, 0.5}, {0, 1.0}, {5, 1.0}, {6, 0.968}, {29, 0.232},
                                      {30, 0.2}, {45, 0.2}}) {
    auto f = make_finding(1.0, "LOW", "LOW", ordered_json::object(), c.minutes);
    EXPECT_NEAR(PriorityEngine::effort_score(f), c.score, 1e-15) << c.minutes.value_or(-1);
  }
}

TEST(PriorityEngine, LabelThresholdsAreInclusive) {
  // Each raw sum lands exactly on a threshold in double precision, or just below one.
  struct Case {
    std::optional<double> waste;
    std::string confidence, blast;
    double age_days;
    int effort;
    double score;
    PriorityLabel label;
  };
  const std::vector<Case> cases = {
      {375.0, "HIGH", "LOW", 0, 5, 0.8, PriorityLabel::P1},
      {375.0, "HIGH", "LOW", 0, 6, 0.7968000000000001, PriorityLabel::P2},
      {0.0, "HIGH", "LOW", 90, 5, 0.6, PriorityLabel::P2},
      {0.0, "MEDIUM", "MEDIUM", 9, 5, 0.35, PriorityLabel::P3},
      {0.0, "MEDIUM", "MEDIUM", 8.99, 5, 0.3499888888888889, PriorityLabel::P4},
  };
  PriorityEngine engine;
  for (const auto& c : cases) {
    auto [score, label] = engine.score(make_finding(c.waste, c.confidence, c.blast, {{"age_days", c.age_days}}, c.effort));
    EXPECT_EQ(score, c.score);
    EXPECT_EQ(label, c.label) << score;
  }
}

TEST(PriorityEngine, ScoreBatchRoundsInPlaceAndReturnsTheSameList) {
  std::vector<Finding> findings = {
      make_finding(std::nullopt, "MEDIUM", "MEDIUM", ordered_json::object(), std::nullopt),
      make_finding(250.0, "HIGH", "LOW", {{"days_unattached", 45}}, 15),
  };
  PriorityEngine engine;
  auto& same = engine.score_batch(findings);
  EXPECT_EQ(&same, &findings);
  EXPECT_EQ(findings[0].priority_score, 0.46);
  EXPECT_EQ(findings[0].priority_label, "P3");
  EXPECT_EQ(findings[1].priority_score, 0.718);
  EXPECT_EQ(findings[1].priority_label, "P2");
  // score itself is not rounded.
  EXPECT_EQ(engine.score(findings[0]).first, 0.45999999999999996);

  std::vector<Finding> empty;
  EXPECT_EQ(&engine.score_batch(empty), &empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace priority_test
