/*
 * Checks the rule that finds Bedrock provisioned throughputs paid for but little used, from its
 * small helpers up to a run through the scanner. Bedrock calls go to a FakeAws that hands out
 * queued replies in order; utilisation metrics come either from a moto server seeded with hourly
 * values or from the same fake. The rule turns the p95 of those values into a confidence tier and
 * the unused share into unit-hours and, where fresh prices exist, into dollars. Replies must be
 * queued in the order in which the rule asks for them, and the moto server must be reset before it
 * is seeded, since the tests share one instance.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/pricing/snapshot.hpp"
#include "tarnveldo/providers/aws/safe_session.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"
#include "tarnveldo/rules/commitment_mismatch/pt_underuse.hpp"

namespace pt_underuse_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using rules::commitment_mismatch::compute_p95;
using rules::commitment_mismatch::extract_pt_id_from_arn;
using rules::commitment_mismatch::UnderUtilisedBedrockPT;

namespace {

const char* kLogger = "tarnveldo.rules.commitment_mismatch.pt_underuse";
// Midnight makes the 14-day window start exactly at 2030-01-01, where the seeded metrics begin.
// Snapshot ages are counted back from this moment too, so changing it shifts the expected ages and
// staleness.
const char* kScanTime = "2030-01-15T00:00:00Z";
const char* kListing = "GET /provisioned-model-throughputs";
const char* kTags = "POST /listTagsForResource";
const std::string kArnPrefix = "arn:aws:bedrock:us-east-1:123456789012:provisioned-model/";
// The default model of the test records, priced at 2.0 per unit-hour in the snapshot helper.
const std::string kModelArn = "arn:aws:bedrock:us-east-1::foundation-model/model-x";
const std::string kSonnet = "anthropic.claude-3-sonnet-20240229-v1:0";
// Priced at 20.5 where the plain id costs 1.0, so a lookup that dropped the ":28k" would be off by
// a factor of more than twenty and show up at once.
const std::string kSonnet28k = kSonnet + ":28k";

// A slot holding a snapshot whose Bedrock prices were taken on `as_of` (none: undated).
std::unique_ptr<pricing::SnapshotSlot> snapshot(std::optional<std::string> as_of, bool priced = true) {
  json section = json::object();
  // Without a date the snapshot still loads, but its age is unknown and the rule treats it as
  // stale.
  if (as_of) section["as_of"] = *as_of;
  // Context-window variants are priced apart, under the id the throughput reports.
  if (priced) {
    section["prices"] = {{"us-east-1",
                          {{"model-x", {{"NoCommitment", 2.0}}},
                           {kSonnet28k, {{"OneMonth", 20.5}}},
                           {kSonnet, {{"OneMonth", 1.0}}}}}};
  }
  auto loader = std::make_shared<const pricing::SnapshotLoader>(
      pricing::SnapshotLoader::from_json({{"version", 1}, {"bedrock_provisioned_throughput", section}}));
  // The lambda keeps a shared_ptr to the loader, so the slot can hand it out after this function
  // has returned. The caller has to keep the slot itself alive while a rule uses it.
  return std::make_unique<pricing::SnapshotSlot>([loader] { return loader; });
}

// Entries in extra overwrite the defaults key by key. A null entry is stored as null and does not
// remove the key, so a record without a field has to erase it afterwards.
json pt(const std::string& id, json extra = json::object()) {
  json record = {{"provisionedModelArn", kArnPrefix + id}, {"modelArn", kModelArn}, {"modelUnits", 1},
                 {"commitmentDuration", "NoCommitment"},   {"status", "InService"}};
  record.update(extra);
  return record;
}

// The nextToken key is left out when token is empty, which marks the last page.
std::string listing(const std::vector<json>& pts, const std::string& token = "") {
  json page = {{"provisionedModelSummaries", pts}};
  if (!token.empty()) page["nextToken"] = token;
  return page.dump();
}

// Turns a plain object of tags into the list of key and value pairs that the tag call returns. An
// empty object gives an empty list, not null.
std::string tag_reply(const json& tags) {
  json list = json::array();
  for (const auto& [key, value] : tags.items()) list.push_back({{"key", key}, {"value", value}});
  return json{{"tags", list}}.dump();
}

// Hourly ProvisionedModelThroughputUtilization averages in moto, one per hour from the start of
// the scan's 14-day window: `count` values of `value` for each throughput id.
void seed_utilisation(const std::vector<std::tuple<std::string, int, double>>& series) {
  // Values are planted at half past the hour, so one falls inside each hourly period and not on
  // its edge. With 336 values, 14 x 24, the last lands on 14 January at 23:30, just before the
  // scan time. They are sent 20 at a time.
  std::string script = R"(
import datetime
cw = boto3.client("cloudwatch")
start = datetime.datetime(2030, 1, 1, 0, 30)
def plant(pt_id, count, value):
    data = [{"MetricName": "ProvisionedModelThroughputUtilization", "Value": value,
             "Timestamp": start + datetime.timedelta(hours=h),
             "Dimensions": [{"Name": "ProvisionedModelId", "Value": pt_id}]} for h in range(count)]
    for i in range(0, len(data), 20):
        cw.put_metric_data(Namespace="AWS/Bedrock", MetricData=data[i:i + 20])
)";
  for (const auto& [id, count, value] : series) {
    // Dumping the id as JSON gives a quoted and escaped literal that Python reads as well. The
    // value goes the same way because std::to_string would pad it to six decimals.
    script.append("plant(").append(json(id).dump()).append(", ").append(std::to_string(count)).append(", ");
    script.append(json(value).dump()).append(")\n");
  }
  // Resetting first removes metrics left by an earlier test; done after the seeding it would wipe
  // the new ones.
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(script);
}

// Runs the rule and turns a partial failure into findings plus a message, while other exceptions
// pass through. With no estimator the findings carry no adjusted waste.
RuleRun scan(const core::BaseRule& rule, aws::Session& session,
             std::shared_ptr<const pricing::CostEstimator> estimator = nullptr) {
  RuleRun run;
  try {
    // The lambda is called on the spot, because the account id has to be set on the options before
    // they are passed on.
    run.findings = rule.scan(session, "us-east-1", "acme",
                             [&] {
                               auto options = scan_options(at(kScanTime), true, estimator);
                               options.account_id = "123456789012";
                               return options;
                             }());
  } catch (const core::PartialRuleFailure& e) {
    run.findings = e.findings();
    run.failure = e.what();
  }
  return run;
}

// emplace keeps the first finding for an id, so a duplicate would vanish here without a trace;
// tests that care about the number of findings compare sizes as well.
std::map<std::string, core::Finding> by_id(const std::vector<core::Finding>& findings) {
  std::map<std::string, core::Finding> out;
  for (const auto& f : findings) out.emplace(f.resource_id, f);
  return out;
}

}  // namespace

TEST(BedrockPTHelpers, P95AndThroughputIds) {
  // The values run downwards from n to 1, so the percentile comes out right only if compute_p95
  // orders them itself.
  auto ramp = [](int n) {
    std::vector<double> values;
    for (int i = n; i >= 1; --i) values.push_back(i);
    return values;
  };
  // The expected results fit index floor(0.95 x n) of the sorted values: 0.95 x 20 = 19 picks the
  // last of 20, and 0.95 x 336 = 319.2 picks index 319, whose value is 320. No values give no
  // result rather than 0, which would read as an idle throughput.
  EXPECT_EQ(compute_p95({}), std::nullopt);
  EXPECT_EQ(compute_p95(ramp(1)), 1.0);
  EXPECT_EQ(compute_p95(ramp(20)), 20.0);   // every count up to 20 gives the largest
  EXPECT_EQ(compute_p95(ramp(21)), 20.0);   // index 19
  EXPECT_EQ(compute_p95(ramp(336)), 320.0);  // index 319
  // The id is the text after the last slash, or the whole string if there is none. An empty ARN
  // gives "unknown", but an ARN ending in a slash gives an empty id.
  EXPECT_EQ(extract_pt_id_from_arn(""), "unknown");
  EXPECT_EQ(extract_pt_id_from_arn("a/b/pt-1"), "pt-1");
  EXPECT_EQ(extract_pt_id_from_arn("a/"), "");
  EXPECT_EQ(extract_pt_id_from_arn("pt-whole"), "pt-whole");
}

// The worked example: p95 10.0, one unit at 20.5 USD per unit-hour, fresh prices.
TEST(UnderUtilisedBedrockPT, WorkedExampleWithEvidenceAndProposal) {
  // Stands ahead of the seeding, which dereferences MotoServer::instance() without checking it.
  TARNVELDO_REQUIRE_MOTO();
  // A full window of equal values makes p95 and mean both 10.0 and the coverage 336 / 336 = 1.0,
  // so nothing lowers the confidence.
  seed_utilisation({{"pt-abc", 336, 10.0}});
  FakeAws fake;
  fake.on_json(kListing, listing({pt("pt-abc", {{"commitmentDuration", "OneMonth"},
                                                {"modelArn", "arn:aws:bedrock:us-east-1::foundation-model/" + kSonnet28k}})}));
  fake.on_json(kTags, tag_reply({{"team", "ml"}}));
  // Bedrock calls are routed to the fake, while the CloudWatch read goes to the seeded moto
  // server. That is why the fake sees two requests and no metric call.
  auto session = mixed_session({{"bedrock", fake.url()}});
  auto slot = snapshot("2030-01-10");
  const UnderUtilisedBedrockPT rule(*slot);
  const auto run = scan(rule, session, std::make_shared<const pricing::CostEstimator>(0.9));
  EXPECT_EQ(run.failure, std::nullopt);
  ASSERT_EQ(run.findings.size(), 1u);
  const auto& f = run.findings[0];
  EXPECT_EQ(f.resource_id, "pt-abc");
  EXPECT_EQ(f.account_id, "123456789012");
  EXPECT_EQ(f.confidence, core::Confidence::HIGH);
  EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.category, core::Category::COMMITMENT_MISMATCH);
  // Unused share 1 - 0.10 = 0.90, times 1 unit and 730 hours, is 657 unit-hours; at 20.5 USD that
  // makes 13468.5. The estimator's factor of 0.9 is applied to the adjusted figure and leaves this
  // one alone.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 13468.5);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, 13468.5 * 0.9);
  EXPECT_EQ(f.pricing_basis, "bedrock-pt-snapshot");
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(f.scanned_at, "2030-01-15T00:00:00+00:00");
  // The dumps are compared as text, so key order and number format count too: 10.0 must not become
  // 10. Adding or moving an evidence key in the rule means changing this list in the same place.
  EXPECT_EQ(f.evidence.dump(),
            OrderedJson({{"provisioned_model_arn", kArnPrefix + "pt-abc"},
                         {"provisioned_model_id", "pt-abc"},
                         {"model_id", kSonnet28k},
                         {"model_units", 1},
                         {"commitment_duration", "OneMonth"},
                         {"status", "InService"},
                         {"p95_utilization_pct", 10.0},
                         {"mean_utilization_pct", 10.0},
                         {"utilization_datapoints", 336},
                         {"wasted_mu_hours_per_month", 657.0},
                         {"monthly_waste_usd", 13468.5},
                         {"hourly_mu_price_usd", 20.5},
                         {"pricing_snapshot_stale", false},
                         {"pricing_snapshot_age_days", 5},
                         {"lookback_days", 14},
                         {"threshold_high_pct", 20.0},
                         {"threshold_medium_pct", 50.0},
                         {"threshold_low_pct", 80.0},
                         {"sample_coverage_ratio", 1.0},
                         {"sample_density_sufficient", true},
                         {"blast_radius_reason",
                          "Deleting an active Provisioned Throughput reservation before its commitment term ends may "
                          "incur AWS early-termination charges. Traffic currently routed to this PT will need "
                          "on-demand failover or will receive HTTP 429 errors. No customer data is destroyed."},
                         {"cost_estimate_quality", "approximate"}})
                .dump());
  // The tag read names the throughput's ARN; the metric read its id.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query_value("maxResults"), "100");
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(json::parse(requests[1].body), (json{{"resourceARN", kArnPrefix + "pt-abc"}}));

  ASSERT_TRUE(f.remediation.has_value());
  const auto& r = *f.remediation;
  // The shared header goes in after the shebang, which has to stay the first line to take effect.
  // The script checks that the throughput is still InService and asks for a typed YES before it
  // deletes, since the deletion cannot be undone.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n" + std::string(core::PROPOSAL_HEADER_BASH) +
                "# Tarnveldo — AWS-BEDROCK-001: Delete Provisioned Throughput pt-abc\n"
                "# Model: anthropic.claude-3-sonnet-20240229-v1:0:28k | Units: 1 | Commitment: OneMonth\n"
                "# p95 utilisation (14d): 10.0%\n"
                "#\n"
                "# WARNING: If this PT is still inside its OneMonth commitment term,\n"
                "# AWS may charge early-termination fees. Verify commitment end-date\n"
                "# before running this script. When in doubt, let the term expire and\n"
                "# simply do not renew.\n"
                "set -euo pipefail\n"
                "\n"
                "PT_ID=\"pt-abc\"\n"
                "REGION=\"us-east-1\"\n"
                "\n"
                "# Preflight: confirm PT is InService\n"
                "STATUS=$(aws bedrock get-provisioned-model-throughput \\\n"
                "    --provisioned-model-id \"$PT_ID\" --region \"$REGION\" \\\n"
                "    --query 'status' --output text)\n"
                "if [ \"$STATUS\" != \"InService\" ]; then\n"
                "  echo \"PT $PT_ID is in state '$STATUS', not InService. Aborting.\"\n"
                "  exit 1\n"
                "fi\n"
                "\n"
                "read -p \"Delete PT $PT_ID (irreversible; may incur term-end fees)? Type YES: \" CONFIRM\n"
                "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
                "\n"
                "aws bedrock delete-provisioned-model-throughput \\\n"
                "    --provisioned-model-id \"$PT_ID\" --region \"$REGION\"\n"
                "echo \"Deleted PT $PT_ID.\"\n");
  // An empty string means that bash found no syntax problem. The exact text above would not show a
  // quoting mistake that is present in both the rule and the expectation.
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  EXPECT_EQ(*r.duvovav,
            "# Bedrock PT Utilisation Alert\n"
            "# PT: pt-abc (anthropic.claude-3-sonnet-20240229-v1:0:28k, 1 MU, OneMonth)\n"
            "# p95 utilisation: 10.0% over 14 days\n"
            "# Action: do not renew at term end; route traffic to on-demand.\n");
  EXPECT_EQ(r.terraform, std::nullopt);
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 45);
  EXPECT_EQ(r.preconditions.size(), 4u);
  // The remediation in a finding already carries its headers, so stamping it again must leave it
  // unchanged.
  EXPECT_EQ(core::BaseRule::stamp_proposal_headers(r), r);  // stamped once only
  // The proposal depends on the finding alone: two calls must give equal results, with nothing
  // carried over between them.
  EXPECT_EQ(rule.generate_remediation(f), rule.generate_remediation(f));
}

// Proposals for findings that lack evidence keys: defaults from the finding, numbers as numbers.
TEST(UnderUtilisedBedrockPT, ProposalDefaultsAndRefusedValues) {
  // Built without a price slot, since proposals are written from the finding and look up no
  // prices.
  const UnderUtilisedBedrockPT rule;
  // Makes a minimal finding whose resource id and region are the fallbacks for missing evidence.
  auto finding = [](OrderedJson evidence, std::string id = "pt-x") {
    return core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                  .resource_id = std::move(id), .resource_type = "bedrock:provisioned-throughput",
                                  .rule_id = "AWS-BEDROCK-001", .evidence = std::move(evidence)});
  };
  // With no evidence the script takes the id from the finding's resource id and the numbers
  // default to 0. That default prints as "0%", whereas a measured 7.0 keeps its decimal and prints
  // as "7.0%".
  const auto bare = rule.generate_remediation(finding(OrderedJson::object()));
  EXPECT_THAT(*bare.cli_script, ::testing::HasSubstr("# Model: unknown | Units: 0 | Commitment: unknown\n"
                                                     "# p95 utilisation (14d): 0%\n"));
  EXPECT_THAT(*bare.cli_script, ::testing::HasSubstr("PT_ID=\"pt-x\"\nREGION=\"eu-west-1\"\n"));
  EXPECT_EQ(*bare.duvovav,
            "# Bedrock PT Utilisation Alert\n# PT: pt-x (unknown, 0 MU, unknown)\n# p95 utilisation: 0% over 14 "
            "days\n# Action: do not renew at term end; route traffic to on-demand.\n");
  // The id in the evidence wins over the finding's resource id, so the text names pt-abc and not
  // pt-x.
  const auto full = rule.generate_remediation(finding({{"provisioned_model_id", "pt-abc"},
                                                       {"model_id", "model-x"},
                                                       {"model_units", 2},
                                                       {"commitment_duration", "NoCommitment"},
                                                       {"p95_utilization_pct", 7.0}}));
  EXPECT_THAT(*full.cli_script, ::testing::HasSubstr("# Model: model-x | Units: 2 | Commitment: NoCommitment\n"
                                                     "# p95 utilisation (14d): 7.0%\n"));
  EXPECT_THAT(*full.duvovav, ::testing::HasSubstr("# PT: pt-abc (model-x, 2 MU, NoCommitment)\n"));
  // Values that end up in the shell script must be refused, not escaped. The units case matters
  // because a field meant as a number can arrive as a string.
  for (const OrderedJson& hostile : {OrderedJson{{"provisioned_model_id", "pt;rm -rf /"}},
                                     OrderedJson{{"model_units", "1; reboot"}},
                                     OrderedJson{{"commitment_duration", "$(id)"}}}) {
    EXPECT_THROW(rule.generate_remediation(finding(hostile)), ValueError) << hostile.dump();
  }
  FakeAws fake;
  auto session = fake.session();
  // The blast radius is a fixed MEDIUM: an empty record and an empty id are enough, and the
  // request count shows that AWS is not asked.
  EXPECT_EQ(rule.assess_blast_radius(session, json::object(), ""), core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(fake.requests().size(), 0u);
}

// The tiers at their edges, with fresh prices at 2.0 USD per unit-hour.
TEST(UnderUtilisedBedrockPT, UtilisationTiers) {
  TARNVELDO_REQUIRE_MOTO();
  struct Case {
    std::string id;
    double p95;
    std::optional<core::Confidence> confidence;
  };
  // The upper bounds are exclusive: below 20 is HIGH, below 50 MEDIUM, below 80 LOW, and from 80
  // on there is no finding. So 19.99 is HIGH while 20.0 is already MEDIUM.
  const std::vector<Case> cases = {{"pt-1999", 19.99, core::Confidence::HIGH}, {"pt-2000", 20.0, core::Confidence::MEDIUM},
                                   {"pt-4999", 49.99, core::Confidence::MEDIUM}, {"pt-5000", 50.0, core::Confidence::LOW},
                                   {"pt-7999", 79.99, core::Confidence::LOW},    {"pt-8000", 80.0, std::nullopt}};
  std::vector<std::tuple<std::string, int, double>> series;
  std::vector<json> pts;
  FakeAws fake;
  for (const auto& c : cases) {
    // 200 hours are above the 168 that the density guard asks for, so the tier under test is not
    // lowered. Equal values make the p95 the value itself.
    series.emplace_back(c.id, 200, c.p95);
    pts.push_back(pt(c.id));
    fake.on_json(kTags, "{}");
  }
  seed_utilisation(series);
  fake.on_json(kListing, listing(pts));
  auto session = mixed_session({{"bedrock", fake.url()}});
  auto slot = snapshot("2030-01-10");
  const auto found = by_id(scan(UnderUtilisedBedrockPT(*slot), session).findings);
  for (const auto& c : cases) {
    auto it = found.find(c.id);
    // Stops before it is dereferenced, in case an expected finding is missing.
    ASSERT_EQ(it != found.end(), c.confidence.has_value()) << c.id;
    if (!c.confidence) continue;
    EXPECT_EQ(it->second.confidence, *c.confidence) << c.id;
    EXPECT_EQ(it->second.evidence["p95_utilization_pct"], c.p95) << c.id;
    EXPECT_EQ(it->second.ownership_signal, core::OwnershipSignal::UNOWNED);
  }
  // (1 - 0.1999) x 1 unit x 730 hours, then at 2.0 USD.
  EXPECT_EQ(found.at("pt-1999").evidence["wasted_mu_hours_per_month"], 584.07);
  // The money follows from the rounded hours: 584.07 x 2.0 = 1168.14. The unrounded 584.073 would
  // give 1168.146 and round to 1168.15.
  EXPECT_EQ(found.at("pt-1999").estimated_monthly_waste_usd, 1168.14);
  EXPECT_EQ(found.at("pt-1999").adjusted_monthly_waste_usd, std::nullopt);  // no cost estimator
}

// Thin data and stale or missing prices: HIGH is lowered one step at most; only thin data
// writes its reason, also on findings it does not lower.
TEST(UnderUtilisedBedrockPT, SampleDensityAndPriceFreshnessGuards) {
  TARNVELDO_REQUIRE_MOTO();
  // The limit is half the window: 168 of 336 hours is dense enough and 167 is not. pt-thin-low
  // sits in the LOW tier, to show what the guard does where there is nothing to lower.
  seed_utilisation({{"pt-thin", 167, 10.0}, {"pt-full", 168, 10.0}, {"pt-thin-low", 167, 60.0}});
  auto fresh = snapshot("2030-01-10");
  // From 16 December to the scan on 15 January is 30 days, still fresh; one day earlier makes 31
  // and counts as stale.
  auto day30 = snapshot("2029-12-16");
  auto day31 = snapshot("2029-12-15");
  auto undated = snapshot(std::nullopt);
  // Dated but without prices, which separates a missing price from an old one.
  auto unpriced = snapshot("2030-01-10", false);
  // reason says whether confidence_downgrade_reason is expected. An empty waste means that no
  // dollar figure may be given, and a null age belongs to the undated snapshot.
  struct Case {
    const char* name;
    pricing::SnapshotSlot* slot;
    std::string id;
    core::Confidence confidence;
    bool reason;
    std::optional<double> waste;
    json age;
  };
  // p95 10 on one unit leaves 0.90 x 730 = 657 unit-hours, at 2.0 USD 1314. The thin low case has
  // p95 60: 0.40 x 730 = 292 hours, hence 584.
  const double full_waste = 657.0 * 2.0;
  // Thin data and a stale snapshot each turn HIGH into MEDIUM, and together they still stop at
  // MEDIUM. A fresh snapshot without a price leaves HIGH alone, because the utilisation is known
  // even though the cost is not.
  const std::vector<Case> cases = {
      {"thin", fresh.get(), "pt-thin", core::Confidence::MEDIUM, true, full_waste, 5},
      {"full", fresh.get(), "pt-full", core::Confidence::HIGH, false, full_waste, 5},
      {"thin low", fresh.get(), "pt-thin-low", core::Confidence::LOW, true, 584.0, 5},
      {"age 30", day30.get(), "pt-full", core::Confidence::HIGH, false, full_waste, 30},
      {"age 31", day31.get(), "pt-full", core::Confidence::MEDIUM, false, std::nullopt, 31},
      {"thin and stale", day31.get(), "pt-thin", core::Confidence::MEDIUM, true, std::nullopt, 31},
      {"undated", undated.get(), "pt-full", core::Confidence::MEDIUM, false, std::nullopt, nullptr},
      {"no price", unpriced.get(), "pt-full", core::Confidence::HIGH, false, std::nullopt, 5},
  };
  // The metrics are seeded once before the loop, since scans only read them; the fake is made anew
  // because its replies are used up.
  for (const auto& c : cases) {
    FakeAws fake;
    fake.on_json(kListing, listing({pt(c.id)}));
    fake.on_json(kTags, "{}");
    auto session = mixed_session({{"bedrock", fake.url()}});
    const auto run = scan(UnderUtilisedBedrockPT(*c.slot), session);
    ASSERT_EQ(run.findings.size(), 1u) << c.name;
    const auto& f = run.findings[0];
    EXPECT_EQ(f.confidence, c.confidence) << c.name;
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), c.reason) << c.name;
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste) << c.name;
    // A default OrderedJson is null: the evidence key stays present when there is no figure.
    EXPECT_EQ(f.evidence["monthly_waste_usd"], c.waste ? OrderedJson(*c.waste) : OrderedJson()) << c.name;
    EXPECT_EQ(f.evidence["cost_estimate_quality"], c.waste ? "approximate" : "rough") << c.name;
    EXPECT_EQ(f.evidence["pricing_snapshot_age_days"], c.age) << c.name;
    // The null test has to come first, as get<int>() throws on a null age.
    EXPECT_EQ(f.evidence["pricing_snapshot_stale"], c.age.is_null() || c.age.get<int>() > 30) << c.name;
    // A stale price is still shown in the evidence and merely not turned into waste, so the key is
    // null for the unpriced snapshot alone.
    EXPECT_EQ(f.evidence["hourly_mu_price_usd"], c.slot == unpriced.get() ? OrderedJson() : OrderedJson(2.0))
        << c.name;
    EXPECT_EQ(f.evidence["sample_density_sufficient"], !c.reason) << c.name;
  }
}

// Record fields, tags, status and exemptions: one scan over a listing of odd records.
TEST(UnderUtilisedBedrockPT, RecordFieldsTagsAndSkippedThroughputs) {
  TARNVELDO_REQUIRE_MOTO();
  // These are the ids the rule derives, not the ones passed to pt: "bare-arn" is an ARN without a
  // slash, and "unknown" stands for the empty ARN. Metrics are looked up by derived id, so a
  // series under another name would not be found.
  const std::vector<std::string> ids = {"pt-desired", "pt-nounits", "pt-fm", "pt-nomodel",
                                        "pt-owner",   "pt-cc",      "pt-case", "pt-exempt", "bare-arn", "unknown"};
  std::vector<std::tuple<std::string, int, double>> series;
  for (const auto& id : ids) series.emplace_back(id, 200, 10.0);
  // This throughput has low utilisation too, so its absence from the findings comes from its
  // status and not from missing data.
  series.emplace_back("pt-creating", 200, 10.0);
  seed_utilisation(series);
  FakeAws fake;
  fake.on_json(kListing,
               listing({pt("pt-desired", {{"modelUnits", 0}, {"desiredModelUnits", 2}}),
                        [] {
                          // The key has to be erased here, because pt can override a field but not
                          // drop it.
                          json r = pt("pt-nounits");
                          r.erase("modelUnits");
                          return r;
                        }(),
                        pt("pt-creating", {{"status", "Creating"}}),
                        pt("pt-fm", {{"modelArn", ""}, {"foundationModelArn", "arn:aws:bedrock:::foundation-model/fm-b"}}),
                        pt("pt-nomodel", {{"modelArn", nullptr}}), pt("pt-owner"), pt("pt-cc"), pt("pt-case"),
                        pt("pt-exempt"), pt("x", {{"provisionedModelArn", "bare-arn"}}),
                        pt("x", {{"provisionedModelArn", ""}})}));
  // Tag replies in listing order of the throughputs in service.
  for (const json& tags : {json::object(), json::object(), json::object(), json::object(),
                           json{{"Owner", ""}}, json{{"CostCentre", "42"}},
                           json{{"OWNER", "x"}, {"costcentre", "y"}, {"Cost-Centre", "z"}},
                           json{{"tarnveldo:exempt", "2031-01-01"}}, json{{"cost-centre", ""}}, json::object()}) {
    // Queued by position: the exempt tag is eighth because pt-exempt is the eighth throughput in
    // service. Adding a record to the listing means adding a reply at the matching place, or later
    // throughputs get the wrong tags.
    fake.on_json(kTags, tag_reply(tags));
  }
  auto session = mixed_session({{"bedrock", fake.url()}});
  auto slot = snapshot("2030-01-10");
  const auto run = scan(UnderUtilisedBedrockPT(*slot), session);
  EXPECT_EQ(run.failure, std::nullopt);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
  const auto found = by_id(run.findings);
  // Eleven records less the one being created and the exempt one. The count would also reveal two
  // records collapsing into one id.
  EXPECT_EQ(found.size(), 9u);
  EXPECT_FALSE(found.contains("pt-creating"));
  EXPECT_FALSE(found.contains("pt-exempt"));
  EXPECT_EQ(fake.count(kTags), 10u);  // none for the throughput being created

  // modelUnits is 0, so desiredModelUnits is used: 0.90 x 2 x 730 = 1314 unit-hours.
  EXPECT_EQ(found.at("pt-desired").evidence["model_units"], 2);
  EXPECT_EQ(found.at("pt-desired").evidence["wasted_mu_hours_per_month"], 1314.0);
  // With no unit count in the record the finding is still made, with 0 units and 0 hours, but the
  // waste stays empty instead of claiming 0 USD.
  EXPECT_EQ(found.at("pt-nounits").evidence["model_units"], 0);
  EXPECT_EQ(found.at("pt-nounits").evidence["wasted_mu_hours_per_month"], 0.0);
  EXPECT_EQ(found.at("pt-nounits").estimated_monthly_waste_usd, std::nullopt);
  // An empty modelArn gives way to foundationModelArn; a null one with no fallback leaves the
  // model "unknown".
  EXPECT_EQ(found.at("pt-fm").evidence["model_id"], "fm-b");
  EXPECT_EQ(found.at("pt-nomodel").evidence["model_id"], "unknown");
  EXPECT_EQ(found.at("bare-arn").evidence["provisioned_model_arn"], "bare-arn");
  EXPECT_EQ(found.at("unknown").evidence["provisioned_model_arn"], "");
  // Owner, CostCentre and cost-centre count as owner keys in exactly these spellings, even with an
  // empty value. pt-case carries three near misses and stays UNOWNED.
  const std::map<std::string, core::OwnershipSignal> owners = {
      {"pt-owner", core::OwnershipSignal::OWNED},
      {"pt-cc", core::OwnershipSignal::OWNED},
      {"pt-case", core::OwnershipSignal::UNOWNED},
      {"bare-arn", core::OwnershipSignal::OWNED},
      {"pt-fm", core::OwnershipSignal::UNOWNED}};
  for (const auto& [id, owner] : owners) EXPECT_EQ(found.at(id).ownership_signal, owner) << id;
}

// Failed reads: a metric read or a tag read skips its throughput and fails the rule with the
// other findings; datapoints without an Average make no finding and no failure.
TEST(UnderUtilisedBedrockPT, FailedReadsSkipTheThroughputAndFailTheRule) {
  FakeAws fake;
  fake.on_json(kListing, listing({pt("pt-denied"), pt("pt-ok"), pt("pt-notags"), pt("pt-noavg"), pt("pt-empty")}));
  // Tag replies are used up in listing order, so the third belongs to pt-notags. Its tag has no
  // value field, which makes the read fail with the message 'value'.
  fake.on_json(kTags, "{}");
  fake.on_json(kTags, "{}");
  fake.on_json(kTags, R"({"tags":[{"key":"Owner"}]})");
  fake.on_json(kTags, "{}");
  fake.on_json(kTags, "{}");
  // Four metric replies serve five throughputs: tags are read before metrics, so pt-notags is
  // skipped before its metric call. In order they go to pt-denied, pt-ok, pt-noavg and pt-empty.
  fake.on_json("GetMetricStatistics", R"({"__type":"AccessDenied","message":"no"})", 400);
  fake.on_json("GetMetricStatistics", R"({"Datapoints":[{"Timestamp":1894233600,"Average":5.0}]})");
  fake.on_json("GetMetricStatistics", R"({"Datapoints":[{"Timestamp":1894233600,"Maximum":5.0}]})");
  fake.on_json("GetMetricStatistics", R"({"Datapoints":[]})");
  // CloudWatch is routed to the fake as well, because these metric replies include an error and
  // odd datapoints. So this test needs no moto server.
  auto session = mixed_session({{"bedrock", fake.url()}, {"cloudwatch", fake.url()}});
  auto slot = snapshot("2030-01-10");
  log::CaptureSink sink;
  const auto run = scan(UnderUtilisedBedrockPT(*slot), session);
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_EQ(run.findings[0].resource_id, "pt-ok");
  // A p95 of 5.0 alone would be HIGH; a single datapoint is far below 168 and lowers it one step.
  EXPECT_EQ(run.findings[0].confidence, core::Confidence::MEDIUM);  // one hour of data
  ASSERT_TRUE(run.failure.has_value());
  // The two are pt-denied and pt-notags. pt-noavg and pt-empty were read without error and so do
  // not count as skipped.
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("2 resource(s) skipped"));
  const auto warnings = sink.find(spdlog::level::warn, kLogger);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0].message, ::testing::StartsWith("AWS-BEDROCK-001: skipped pt-denied"));
  EXPECT_THAT(warnings[1].message, ::testing::StartsWith("AWS-BEDROCK-001: skipped pt-notags"));
  EXPECT_TRUE(sink.contains("Failed to fetch tags for PT " + kArnPrefix + "pt-notags: 'value'"));
  EXPECT_TRUE(sink.contains("AWS-BEDROCK-001: No CloudWatch data for PT pt-empty — skipping"));
  // Datapoints did arrive for this throughput, they just lack an Average, so the message for an
  // empty reply would be wrong.
  EXPECT_FALSE(sink.contains("No CloudWatch data for PT pt-noavg"));
}

// A throughput id the shell whitelist refuses never reaches a script: the throughput is skipped
// and the rule fails.
TEST(UnderUtilisedBedrockPT, HostileThroughputIdFailsTheRule) {
  FakeAws fake;
  fake.on_json(kListing, listing({pt("pt$(reboot)")}));
  fake.on_json(kTags, "{}");
  // 5 percent utilisation would normally produce a finding, so its absence below comes from the
  // refused id.
  fake.on_json("GetMetricStatistics", R"({"Datapoints":[{"Timestamp":1894233600,"Average":5.0}]})");
  auto session = mixed_session({{"bedrock", fake.url()}, {"cloudwatch", fake.url()}});
  auto slot = snapshot("2030-01-10");
  const auto run = scan(UnderUtilisedBedrockPT(*slot), session);
  EXPECT_TRUE(run.findings.empty());
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("pt$(reboot)"));
}

// The listing: pages joined in order; a page that fails fails the rule (the scanner lists it);
// a region without Bedrock is skipped quietly.
TEST(UnderUtilisedBedrockPT, ListingPagesFailuresAndUnavailableRegions) {
  auto slot = snapshot("2030-01-10");
  {
    FakeAws fake;
    // Neither throughput is in service, so no tag or metric replies are needed and the listing
    // calls are the sole requests.
    fake.on_json(kListing, listing({pt("pt-1", {{"status", "Failed"}})}, "t2"));
    fake.on_json(kListing, listing({pt("pt-2", {{"status", "Updating"}})}, ""));
    auto session = fake.session();
    const auto run = scan(UnderUtilisedBedrockPT(*slot), session);
    EXPECT_TRUE(run.findings.empty());
    EXPECT_EQ(run.failure, std::nullopt);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The follow-up request has to carry the token from the first page and repeat the page size.
    EXPECT_EQ(requests[1].query_value("nextToken"), "t2");
    EXPECT_EQ(requests[1].query_value("maxResults"), "100");
  }
  {
    FakeAws fake;
    // Answered with a 400 like other bad requests, yet treated as a region to skip: no warning, no
    // failure, just a log line saying so.
    fake.on_json(kListing,
                 R"({"__type":"ValidationException","message":"The service is not available in this region"})", 400);
    log::CaptureSink sink;
    auto session = fake.session();
    const auto run = scan(UnderUtilisedBedrockPT(*slot), session);
    EXPECT_TRUE(run.findings.empty());
    EXPECT_EQ(run.failure, std::nullopt);
    EXPECT_TRUE(sink.find(spdlog::level::warn, kLogger).empty());
    EXPECT_TRUE(sink.contains("AWS-BEDROCK-001: Skipping us-east-1: Bedrock unavailable"));
  }
}

// A page that fails part-way fails the rule: the scanner lists it among the failed rules.
TEST(UnderUtilisedBedrockPT, FailingSecondListingPageIsARuleFailure) {
  TARNVELDO_REQUIRE_MOTO();
  // Bedrock alone is routed to the fake, so the rest of the session uses moto, cleared here of
  // earlier metrics.
  MotoServer::instance()->reset();
  auto slot = snapshot("2030-01-10");
  FakeAws fake;
  // The first page holds a throughput in service, so a rule that worked page by page would read
  // its tags before the second page fails.
  fake.on_json(kListing, listing({pt("pt-1")}, "t2"));
  fake.on_json(kListing, R"({"__type":"AccessDeniedException","message":"User is not authorized"})", 403);
  log::CaptureSink sink;
  // Goes through the real scanner and its session wrapper, not the local scan helper, to show that
  // the exception ends up in failed_rules instead of stopping the scan.
  providers::aws::AWSScanner scanner(providers::aws::SafeAwsSession(mixed_session({{"bedrock", fake.url()}})),
                                     core::RuleList{std::make_shared<const UnderUtilisedBedrockPT>(*slot)}, nullptr,
                                     nullptr, "acme");
  const auto result =
      scanner.scan_with_status(std::vector<std::string>{"us-east-1"}, {}, scan_options(at(kScanTime), false));
  ASSERT_EQ(result.failed_rules.size(), 1u);
  EXPECT_EQ(result.failed_rules[0].rule_id, "AWS-BEDROCK-001");
  EXPECT_TRUE(result.findings.empty());
  // No tag call for pt-1 shows that the listing is read to its end before the first throughput is
  // examined, so a broken listing gives no half-complete findings.
  EXPECT_EQ(fake.count(kTags), 0u);
  EXPECT_TRUE(sink.contains("AWS-BEDROCK-001: list_provisioned_model_throughputs failed in us-east-1. Required IAM: "
                            "bedrock:ListProvisionedModelThroughputs. (AccessDeniedException)"));
}

}  // namespace pt_underuse_test
