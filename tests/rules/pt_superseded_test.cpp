/*
 * Runs the superseded-model rule for Bedrock provisioned throughputs against canned AWS replies
 * and checks its findings, its advisory text and how it fails. A test queues JSON replies on a
 * FakeAws, builds a price snapshot in memory, and passes both to the rule through the scan helper.
 * The throughput listing decides which models are looked at, the foundation-model listing which
 * newer versions count, the tags who owns the throughput, and the snapshot whether the newer
 * version is cheaper. The price slot has to stay alive while a rule built from it is in use, so
 * the tests hold it in a local variable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_aws.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/pricing/snapshot.hpp"
#include "tarnveldo/rules/modernization/pt_superseded.hpp"

namespace pt_superseded_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using rules::modernization::base_model_id;
using rules::modernization::SupersededBedrockModelPT;

namespace {

// Used to narrow captured log lines to those the rule itself writes, so warnings from other
// loggers do not count.
const char* kLogger = "tarnveldo.rules.modernization.pt_superseded";
// These method-and-path strings are the keys under which FakeAws stores replies and counts calls.
// The same constant serves both, so a count of 0 means that the call was not made, not that the
// key was misspelt.
const char* kListing = "GET /provisioned-model-throughputs";
const char* kModels = "GET /foundation-models";
const char* kTags = "POST /listTagsForResource";
// The text after this prefix becomes the finding's resource id; the tests cut the prefix off again
// to match findings to records.
const std::string kArnPrefix = "arn:aws:bedrock:us-east-1:123456789012:provisioned-model/";
// Three versions of one model family, oldest first. The rule reports newer versions in the
// opposite order, newest first, so 3.5 v2 comes before 3.5 v1 in the expected lists.
const std::string kSonnet3 = "anthropic.claude-3-sonnet-20240229-v1:0";
const std::string kSonnet35v1 = "anthropic.claude-3-5-sonnet-20240620-v1:0";
const std::string kSonnet35v2 = "anthropic.claude-3-5-sonnet-20241022-v2:0";

// Wraps hourly prices, keyed by model id and then commitment, into a loader for us-east-1. The
// lambda holds its own shared_ptr to the loader, so the prices outlive this function.
std::unique_ptr<pricing::SnapshotSlot> snapshot(const json& prices) {
  auto loader = std::make_shared<const pricing::SnapshotLoader>(pricing::SnapshotLoader::from_json(
      {{"version", 1}, {"bedrock_provisioned_throughput", {{"prices", {{"us-east-1", prices}}}}}}));
  return std::make_unique<pricing::SnapshotSlot>([loader] { return loader; });
}

// Builds a listing record in service with one model unit. Keys in extra replace the defaults or
// are added to them: {"status", "Creating"} overwrites InService. There is no commitmentDuration
// by default, which the rule reports as NoCommitment.
json pt(const std::string& id, const std::string& model, json extra = json::object()) {
  json record = {{"provisionedModelArn", kArnPrefix + id},
                 {"modelArn", "arn:aws:bedrock:us-east-1::foundation-model/" + model},
                 {"modelUnits", 1},
                 {"status", "InService"}};
  record.update(extra);
  return record;
}

// A single page without a nextToken, so the rule has nothing further to fetch.
std::string listing(const std::vector<json>& pts) { return json{{"provisionedModelSummaries", pts}}.dump(); }

std::string models(const std::vector<std::string>& ids) {
  // Starting from an array makes an empty id list serialise as [] and not as null, which the
  // "empty" listing case relies on.
  json list = json::array();
  for (const auto& id : ids) list.push_back({{"modelId", id}, {"modelArn", "arn:x/" + id}});
  return json{{"modelSummaries", list}}.dump();
}

// Turns a partial failure into data: the findings made so far plus the failure message. Other
// exceptions pass through, which the test of a refused throughput listing depends on. On success
// failure stays empty.
RuleRun scan(const core::BaseRule& rule, aws::Session& session) {
  RuleRun run;
  try {
    run.findings = rule.scan(session, "us-east-1", "acme", scan_options(at("2030-01-15T00:00:00Z")));
  } catch (const core::PartialRuleFailure& e) {
    run.findings = e.findings();
    run.failure = e.what();
  }
  return run;
}

}  // namespace

TEST(SupersededBedrockModelPT, BaseModelIds) {
  // A qualifier is a colon, digits and a lower-case k at the very end. "model:28k:200k" therefore
  // loses just ":200k", while ":0" in a version, "model:k" without digits and "model:28K" in upper
  // case stay as they are. An id that is nothing but a qualifier becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"anthropic.claude-3-sonnet-20240229-v1:0:28k", kSonnet3},
      {"amazon.nova-pro-v1:0:300k", "amazon.nova-pro-v1:0"},
      {kSonnet3, kSonnet3},
      {"model:28k:200k", "model:28k"},  // one qualifier only
      {"model:k", "model:k"},
      {"model:28K", "model:28K"},
      {"model-28k", "model-28k"},
      {":28k", ""},
      {"", ""},
  };
  for (const auto& [id, base] : cases) EXPECT_EQ(base_model_id(id), base) << id;
}

// The sonnet throughput against full, partial, empty and failed foundation-model listings.
TEST(SupersededBedrockModelPT, NewerVersionsFollowTheRegionsListing) {
  // versions is ordered, since its first entry is also the expected recommendation. probe is the
  // evidence flag for a usable foundation-model listing; failed says whether the rule ends in a
  // partial failure.
  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::vector<std::string> versions;  // empty: no finding
    bool probe;
    bool failed;
  };
  // A listing with models in it limits the candidates to what the region offers, so "other models"
  // gives no finding at all. An empty listing and a refused one both fall back to the catalog and
  // report both newer versions with the probe flag false, but just the refused one fails the rule.
  // "qualified only" shows that a listed ":200k" variant counts for its base model.
  const std::vector<Case> cases = {
      {"full", 200, models({kSonnet35v2, kSonnet35v1, kSonnet3, "amazon.nova-pro-v1:0"}), {kSonnet35v2, kSonnet35v1},
       true, false},
      {"partial", 200, models({kSonnet35v1, kSonnet3}), {kSonnet35v1}, true, false},
      {"qualified only", 200, models({kSonnet35v1 + ":200k"}), {kSonnet35v1}, true, false},
      {"other models", 200, models({"amazon.nova-pro-v1:0"}), {}, true, false},
      {"empty", 200, models({}), {kSonnet35v2, kSonnet35v1}, false, false},
      {"refused", 403, R"({"__type":"AccessDeniedException","message":"no"})", {kSonnet35v2, kSonnet35v1}, false, true},
  };
  auto slot = snapshot(json::object());
  for (const auto& c : cases) {
    // A new fake per case keeps queued replies and call counts from leaking into the next one.
    FakeAws fake;
    fake.on_json(kListing, listing({pt("pt-1", kSonnet3)}));
    fake.on_json(kModels, c.reply, c.status);
    fake.on_json(kTags, "{}");
    auto session = fake.session();
    // The sink has to exist before the scan starts, or the warning would be written before
    // anything captures it.
    log::CaptureSink sink;
    const auto run = scan(SupersededBedrockModelPT(*slot), session);
    EXPECT_EQ(run.failure.has_value(), c.failed) << c.name;
    // The warning and the failure go together: an empty listing falls back to the catalog without
    // this line.
    EXPECT_EQ(sink.contains("AWS-BEDROCK-002: list_foundation_models unavailable; falling back to catalog-only check"),
              c.failed)
        << c.name;
    // Tags are read once a newer version is known, so a throughput without one costs no tag call.
    if (c.versions.empty()) {
      EXPECT_TRUE(run.findings.empty()) << c.name;
      EXPECT_EQ(fake.count(kTags), 0u) << c.name;
      continue;
    }
    // findings[0] is read next, so a wrong size has to end the test here instead of indexing an
    // empty vector.
    ASSERT_EQ(run.findings.size(), 1u) << c.name;
    const auto& e = run.findings[0].evidence;
    EXPECT_EQ(e["newer_versions_available"], c.versions) << c.name;
    EXPECT_EQ(e["recommended_version"], c.versions.front()) << c.name;
    EXPECT_EQ(e["foundation_models_probe_succeeded"], c.probe) << c.name;
  }
}

// One finding in full: evidence, fields and the advisory.
TEST(SupersededBedrockModelPT, FindingAndAdvisory) {
  FakeAws fake;
  // The throughput runs on the ":28k" variant. It has to be matched to its family by its base id,
  // yet keep the full id in the evidence and in the price lookup.
  fake.on_json(kListing, listing({pt("pt-abc", kSonnet3 + ":28k", {{"commitmentDuration", "SixMonths"}})}));
  // The newer version is listed plain and as ":200k", but must appear once in
  // newer_versions_available. The throughput's own variant is listed too and must not count as
  // newer.
  fake.on_json(kModels, models({kSonnet35v2, kSonnet35v2 + ":200k", kSonnet3 + ":28k"}));
  // The tag value is empty on purpose: the presence of the key is enough for OWNED.
  fake.on_json(kTags, R"({"tags":[{"key":"cost-centre","value":""}]})");
  auto session = fake.session();
  // The current price is stored under the qualified id and the newer one under the base id. At
  // SixMonths that is 40.0 against 35.5, so cheaper_available is true and the confidence MEDIUM.
  auto slot = snapshot({{kSonnet3 + ":28k", {{"SixMonths", 40.0}}}, {kSonnet35v2, {{"SixMonths", 35.5}}}});
  const SupersededBedrockModelPT rule(*slot);
  const auto run = scan(rule, session);
  EXPECT_EQ(run.failure, std::nullopt);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
  ASSERT_EQ(run.findings.size(), 1u);
  const auto& f = run.findings[0];
  EXPECT_EQ(f.rule_id, "AWS-BEDROCK-002");
  EXPECT_EQ(f.resource_id, "pt-abc");
  // The scan helper sets no account id in the options, and the finding then carries "unknown".
  EXPECT_EQ(f.account_id, "unknown");
  EXPECT_EQ(f.category, core::Category::MODERNIZATION);
  EXPECT_EQ(f.confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::HIGH);
  // Even with both hourly prices known, no monthly waste is claimed; the prices appear in the
  // evidence alone.
  EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.pricing_basis, "bedrock-pt-snapshot");
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::OWNED);
  // Comparing the dumped text checks key order and number format as well as values: ordered_json
  // keeps insertion order, and 40.0 must not turn into 40.
  EXPECT_EQ(f.evidence.dump(),
            OrderedJson({{"provisioned_model_arn", kArnPrefix + "pt-abc"},
                         {"provisioned_model_id", "pt-abc"},
                         {"model_id", kSonnet3 + ":28k"},
                         {"family", "claude-sonnet"},
                         {"commitment_duration", "SixMonths"},
                         {"model_units", 1},
                         {"newer_versions_available", {kSonnet35v2}},
                         {"recommended_version", kSonnet35v2},
                         {"current_hourly_price_usd", 40.0},
                         {"recommended_hourly_price_usd", 35.5},
                         {"cheaper_available", true},
                         {"foundation_models_probe_succeeded", true},
                         {"lookback_days", 0},
                         {"blast_radius_reason",
                          "Switching to a newer model version is a behavioural change: output characteristics, "
                          "prompt compatibility, and evaluation metrics must be re-validated before cutover. A "
                          "parallel PT reservation is typically maintained during the validation window. No customer "
                          "data is destroyed by this advisory."},
                         {"cost_estimate_quality", "rough"}})
                .dump());
  ASSERT_TRUE(f.remediation.has_value());
  const auto& r = *f.remediation;
  // The proposal is advice to read, so neither a script nor Terraform is offered and the text sits
  // in duvovav alone.
  EXPECT_EQ(r.cli_script, std::nullopt);
  EXPECT_EQ(r.terraform, std::nullopt);
  EXPECT_EQ(*r.duvovav,
            "# Bedrock Model Version Advisory\n"
            "# PT: pt-abc\n"
            "# Current model: anthropic.claude-3-sonnet-20240229-v1:0:28k (family: claude-sonnet)\n"
            "# Recommended:   anthropic.claude-3-5-sonnet-20241022-v2:0\n"
            "# Actions to evaluate:\n"
            "#   1. Run regression tests against the newer model version\n"
            "#   2. Compare prompt compatibility and output quality\n"
            "#   3. Confirm MU pricing for the newer version in your region\n"
            "#   4. Plan a parallel PT reservation during cutover\n"
            "#   5. Only after validation, let the current PT lapse at term end\n");
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.preconditions.size(), 4u);

  // Without its evidence keys the advisory reads "unknown" and names the resource id.
  const auto bare = rule.generate_remediation(core::Finding::create(
      {.tenant_id = "t", .account_id = "1", .region = "us-east-1", .resource_id = "pt-x",
       .resource_type = "bedrock:provisioned-throughput", .rule_id = "AWS-BEDROCK-002"}));
  EXPECT_THAT(*bare.duvovav, ::testing::StartsWith("# Bedrock Model Version Advisory\n# PT: pt-x\n"
                                                   "# Current model: unknown (family: unknown)\n"
                                                   "# Recommended:   unknown\n"));
  // A semicolon in the resource id is refused with an exception; it is not escaped or written into
  // the advisory.
  EXPECT_THROW(rule.generate_remediation(core::Finding::create(
                   {.tenant_id = "t", .account_id = "1", .region = "us-east-1", .resource_id = "pt;reboot",
                    .resource_type = "bedrock:provisioned-throughput", .rule_id = "AWS-BEDROCK-002"})),
               ValueError);
}

// Which throughputs are reported, how prices set the confidence, and the owner keys.
TEST(SupersededBedrockModelPT, ModelsPricesStatusAndOwners) {
  // An empty confidence means that no finding is expected, and owner is then not looked at. A null
  // tags differs from an empty object: the object still queues a reply, because the rule is
  // expected to ask and find no tags.
  struct Case {
    json record;
    json tags;  // null: no tag read expected
    std::optional<core::Confidence> confidence;
    std::optional<core::OwnershipSignal> owner;
  };
  // MEDIUM needs a strictly lower price for the newer version: 25.0 against 30.0 qualifies, 20.0
  // against 20.0 and 6.0 against 5.0 do not, and a missing current price also gives LOW. Owner
  // keys are matched by exact case, so "costcentre" and "OWNER" leave the throughput UNOWNED.
  // "exempt" has its tags read and is then dropped, as its date lies after the scan time.
  const std::vector<Case> cases = {
      {pt("newest", kSonnet35v2), nullptr, std::nullopt, std::nullopt},
      {pt("opus", "anthropic.claude-3-opus-20240229-v1:0"), nullptr, std::nullopt, std::nullopt},
      {pt("custom", "my-custom-model"), nullptr, std::nullopt, std::nullopt},
      {pt("creating", kSonnet3, {{"status", "Creating"}}), nullptr, std::nullopt, std::nullopt},
      {pt("cheaper", kSonnet3, {{"commitmentDuration", "OneMonth"}}), json::object(), core::Confidence::MEDIUM,
       core::OwnershipSignal::UNOWNED},
      {pt("equal", kSonnet3, {{"commitmentDuration", "SixMonths"}}), json{{"CostCentre", ""}},
       core::Confidence::LOW, core::OwnershipSignal::OWNED},
      {pt("dearer", "", {{"modelArn", ""}, {"foundationModelArn", "x/anthropic.claude-3-haiku-20240307-v1:0"}}),
       json::object(), core::Confidence::LOW, core::OwnershipSignal::UNOWNED},
      {pt("single", "meta.llama3-8b-instruct-v1:0"), nullptr, std::nullopt, std::nullopt},
      {pt("unpriced", kSonnet35v1), json{{"costcentre", "x"}, {"OWNER", "y"}}, core::Confidence::LOW,
       core::OwnershipSignal::UNOWNED},
      {pt("exempt", kSonnet3), json{{"tarnveldo:exempt", "2031-01-01"}}, std::nullopt, std::nullopt},
  };
  // Catalog-only: an empty listing. NoCommitment is the commitment of records without one.
  auto slot = snapshot({{kSonnet3, {{"OneMonth", 30.0}, {"SixMonths", 20.0}}},
                        {kSonnet35v2, {{"OneMonth", 25.0}, {"SixMonths", 20.0}, {"NoCommitment", 12.0}}},
                        {"anthropic.claude-3-haiku-20240307-v1:0", {{"NoCommitment", 5.0}}},
                        {"anthropic.claude-3-5-haiku-20241022-v1:0", {{"NoCommitment", 6.0}}}});
  FakeAws fake;
  std::vector<json> records;
  for (const auto& c : cases) {
    records.push_back(c.record);
    // Replies are handed out in the order queued, so one is added just for records whose tags
    // should be read. A stray tag read would take the reply meant for a later throughput.
    if (!c.tags.is_null()) {
      json list = json::array();
      for (const auto& [key, value] : c.tags.items()) list.push_back({{"key", key}, {"value", value}});
      fake.on_json(kTags, json{{"tags", list}}.dump());
    }
  }
  fake.on_json(kListing, listing(records));
  fake.on_json(kModels, models({}));
  auto session = fake.session();
  const auto run = scan(SupersededBedrockModelPT(*slot), session);
  EXPECT_EQ(run.failure, std::nullopt);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
  std::map<std::string, core::Finding> found;
  for (const auto& f : run.findings) found.emplace(f.resource_id, f);
  for (const auto& c : cases) {
    const std::string id = c.record["provisionedModelArn"].get<std::string>().substr(kArnPrefix.size());
    // This stops the test before found.at(id), which would throw for a missing id.
    ASSERT_EQ(found.contains(id), c.confidence.has_value()) << id;
    if (!c.confidence) continue;
    EXPECT_EQ(found.at(id).confidence, *c.confidence) << id;
    // cheaper_available must be true exactly for the MEDIUM cases, so an unknown price counts as
    // not cheaper.
    EXPECT_EQ(found.at(id).evidence["cheaper_available"], *c.confidence == core::Confidence::MEDIUM) << id;
    EXPECT_EQ(found.at(id).ownership_signal, *c.owner) << id;
  }
  // Both prices come from the throughput's own commitment, OneMonth here; the SixMonths column
  // would give 20.0 for both models.
  EXPECT_EQ(found.at("cheaper").evidence["current_hourly_price_usd"], 30.0);
  EXPECT_EQ(found.at("cheaper").evidence["recommended_hourly_price_usd"], 25.0);
  // A missing current price is written as null, while the recommended price is still reported.
  EXPECT_EQ(found.at("unpriced").evidence["current_hourly_price_usd"], nullptr);
  EXPECT_EQ(found.at("unpriced").evidence["recommended_hourly_price_usd"], 12.0);
  // With modelArn empty the id comes from foundationModelArn, from the part after the slash.
  EXPECT_EQ(found.at("dearer").evidence["model_id"], "anthropic.claude-3-haiku-20240307-v1:0");
  EXPECT_EQ(found.at("dearer").evidence["commitment_duration"], "NoCommitment");
  EXPECT_EQ(found.at("dearer").evidence["recommended_hourly_price_usd"], 6.0);
}

// No throughput: no foundation-model call. A listing that fails fails the rule after the
// warning; a region without Bedrock is skipped with a debug line.
TEST(SupersededBedrockModelPT, EmptyFailedAndUnavailableListings) {
  auto slot = snapshot(json::object());
  {
    FakeAws fake;
    fake.on_json(kListing, listing({}));
    auto session = fake.session();
    EXPECT_TRUE(scan(SupersededBedrockModelPT(*slot), session).findings.empty());
    EXPECT_EQ(fake.count(kModels), 0u);
    EXPECT_EQ(fake.problems(), std::vector<std::string>{});
  }
  {
    FakeAws fake;
    fake.on_json(kListing, R"({"__type":"AccessDeniedException","message":"no"})", 403);
    auto session = fake.session();
    log::CaptureSink sink;
    // A refused throughput listing leaves nothing to report on, so the service error itself leaves
    // scan instead of becoming a partial failure.
    EXPECT_THROW(scan(SupersededBedrockModelPT(*slot), session), aws::ServiceError);
    EXPECT_TRUE(sink.contains("AWS-BEDROCK-002: list_provisioned_model_throughputs failed in us-east-1. Required "
                              "IAM: bedrock:ListProvisionedModelThroughputs. (AccessDeniedException)"));
  }
  {
    FakeAws fake;
    // This error is taken to mean that the region lacks Bedrock, not that the call went wrong, so
    // the result is an empty and successful run.
    fake.on_json(kListing, R"({"__type":"ValidationException","message":"Bedrock is not available here"})", 400);
    auto session = fake.session();
    log::CaptureSink sink;
    const auto run = scan(SupersededBedrockModelPT(*slot), session);
    EXPECT_TRUE(run.findings.empty());
    EXPECT_EQ(run.failure, std::nullopt);
    EXPECT_TRUE(sink.find(spdlog::level::warn, kLogger).empty());
    EXPECT_TRUE(sink.contains("AWS-BEDROCK-002: Skipping us-east-1: Bedrock unavailable"));
  }
}

}  // namespace pt_superseded_test
