/*
 * Exercises the scan rule AWS-BEDROCK-003, which reports Bedrock custom and imported models that
 * are at least 30 days old and have had few or no invocations. Most tests queue JSON replies on a
 * fake AWS endpoint by operation, run the rule at a fixed scan time, then compare the findings,
 * the failure text and the recorded requests. One test seeds moto instead, and one runs the
 * command line tool against the clock. Replies for one operation are handed out in the order they
 * were queued, so tag and metric replies have to follow the order in which the rule visits the
 * models.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"

namespace custom_model_unused_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {
const char* kRule = "AWS-BEDROCK-003";
// Model ages and the 30-day metric window are both counted back from this instant, which keeps the
// age boundaries exact.
const char* kScan = "2030-01-15T00:00:00Z";
// Bedrock is a REST service, so its operations are keyed by method and path, while the CloudWatch
// metric read below is keyed by its action name.
const char* kCustom = "GET /custom-models";
const char* kImported = "GET /imported-models";
const char* kTags = "POST /listTagsForResource";
const char* kMetrics = "GetMetricStatistics";
const char* kThroughputs = "GET /provisioned-model-throughputs";
// The error type sits in the body, so this text can serve as a refusal from either service; the
// tests pair it with status 403 or 400.
const char* kDenied = R"({"__type":"AccessDeniedException","message":"denied"})";

// The default kind itself contains a slash, so the id is what follows the last slash and not what
// follows the first. The tests recover it with rfind for that reason.
std::string arn(const std::string& id, const std::string& kind = "custom-model/amazon.titan-text-express-v1:0:8k") {
  return "arn:aws:bedrock:us-east-1:123456789012:" + kind + "/" + id;
}

// A model summary created `days` before the scan time.
json summary(const std::string& id, double days, const std::string& kind = "custom-model/amazon.titan-text-express-v1:0:8k") {
  // The age may be fractional, and a floating-point duration does not convert implicitly to a
  // whole-number one, hence the cast. For 29.99 days the offset is 2,591,136 seconds, 864 short of
  // the 30-day limit.
  const auto created = at(kScan) - std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::duration<double>(days * 86400.0));
  // The name is made to differ from the id, so a check on the id also shows that the name was not
  // sent in its place.
  return {{"modelArn", arn(id, kind)}, {"modelName", id + "-name"}, {"baseModelArn", "arn:base"},
          {"creationTime", core::datetime::iso_z(created)}};
}

json tags(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json list = json::array();
  for (const auto& [k, v] : pairs) list.push_back({{"key", k}, {"value", v}});
  return json{{"tags", list}};
}

// Builds a metric reply with one datapoint per value. All points share one timestamp, so the
// results rest on the sums alone.
json sums(std::initializer_list<json> values) {
  json points = json::array();
  for (const auto& v : values) {
    json p = {{"Timestamp", 1894500000}};
    // A null value gives a datapoint with no Sum at all, which the rule has to count as nothing
    // instead of failing on it.
    if (!v.is_null()) p["Sum"] = v;
    points.push_back(p);
  }
  return json{{"Datapoints", points}};
}

// Status and error type are the same for every reply built here, so only the message can tell a
// region without Bedrock from a bad request.
FakeReply validation(const std::string& message) {
  return FakeReply{400, json{{"message", message}}.dump(), {{"x-amzn-ErrorType", "ValidationException"}}};
}

// The region's provisioned throughputs, none unless given.
void answer_throughputs(FakeAws& fake, const json& summaries = json::array()) {
  // A standing reply is not used up by a request, unlike the queued ones, so one call covers
  // however many times the listing is read.
  fake.always(kThroughputs, {.body = json{{"provisionedModelSummaries", summaries}}.dump(),
                             .headers = {{"Content-Type", "application/json"}}});
}

// Keeps the order of the findings, so comparing the result checks the reporting order as well as
// the set.
std::vector<std::string> ids(const std::vector<core::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}
}  // namespace

// Custom models from moto: moto answers ListImportedModels with HTTP 500, which leaves the rule
// partial with every finding it made.
TEST(UnusedCustomBedrockModel, MotoCustomModelsAndInvocations) {
  TARNVELDO_REQUIRE_MOTO();
  // The moto instance is shared, so whatever it already holds is cleared before this test seeds
  // its own models.
  MotoServer::instance()->reset();
  // The seed script gives the models no creation time, so they are as old as the test run. Moving
  // the scan 45 days ahead is what makes them old enough to report.
  const auto scan = std::chrono::floor<std::chrono::seconds>(core::datetime::now_utc()) + std::chrono::days(45);
  // SCAN is written into the script from the C++ value, so the datapoints fall one and two days
  // before the scan and inside its window. The four models cover no invocations, 2 + 3 = 5, 6 + 6
  // = 12, and an exemption tag that runs to 2099.
  MotoServer::instance()->seed("import datetime\nSCAN = datetime.datetime.fromisoformat(\"" +
                               core::datetime::isoformat(scan) + "\")\n" + R"(
br = boto3.client("bedrock", region_name=region)
cw = boto3.client("cloudwatch", region_name=region)
def model(name, tags=(), daily_invocations=()):
    br.create_model_customization_job(
        jobName=name + "-job", customModelName=name, roleArn="arn:aws:iam::123456789012:role/bedrock",
        baseModelIdentifier="amazon.titan-text-express-v1", trainingDataConfig={"s3Uri": "s3://data/train.jsonl"},
        outputDataConfig={"s3Uri": "s3://data/out/"}, hyperParameters={"epochCount": "1"},
        customModelTags=[{"key": k, "value": v} for k, v in tags])
    for day, count in enumerate(daily_invocations, start=1):
        cw.put_metric_data(Namespace="AWS/Bedrock", MetricData=[{"MetricName": "Invocations", "Value": count,
            "Timestamp": SCAN - datetime.timedelta(days=day), "Dimensions": [{"Name": "ModelId", "Value": name}]}])
model("support-bot-v1")
model("claims-tuned", tags=[("CostCentre", "")], daily_invocations=[2, 3])
model("search-ranker", daily_invocations=[6, 6])
model("legal-summaries", tags=[("tarnveldo:exempt", "2099-01-01")])
)");
  // moto lists no provisioned throughputs: the fake answers that listing (with none) and passes
  // every other Bedrock request on to moto.
  FakeAws throughputs;
  throughputs.pass_to(MotoServer::instance()->url());
  answer_throughputs(throughputs);
  auto session = mixed_session({{"bedrock", throughputs.url()}});
  core::ScanOptions options = scan_options(scan);
  options.account_id = "123456789012";
  const RuleRun run = run_rule(kRule, session, options);
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("ListImportedModels"));
  // One listing serves the whole run; it is not repeated for each model.
  EXPECT_EQ(throughputs.count(kThroughputs), 1u);
  // The search-ranker model is left out because 12 invocations is above the limit of 10, and
  // legal-summaries because of its exemption. The assertion stops the test here on a mismatch,
  // since the code below indexes both findings.
  ASSERT_EQ(ids(run.findings), (std::vector<std::string>{"support-bot-v1", "claims-tuned"}));

  const core::Finding& unused = run.findings[0];
  EXPECT_EQ(unused.confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(unused.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(unused.account_id, "123456789012");
  EXPECT_EQ(unused.resource_type, "bedrock:custom-model");
  EXPECT_EQ(unused.blast_radius, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(unused.pricing_basis, "bedrock-custom-model-storage");
  EXPECT_EQ(unused.finding_class, "hygiene");
  // The pricing basis is named but no amount is given, so both waste figures have to stay unset
  // and not become zero.
  EXPECT_FALSE(unused.estimated_monthly_waste_usd);
  EXPECT_FALSE(unused.adjusted_monthly_waste_usd);
  std::vector<std::string> keys;
  for (const auto& [key, value] : unused.evidence.items()) keys.push_back(key);
  // The evidence keeps insertion order, so this fixes the order of the keys as well as their
  // names, and an added key fails the test too.
  EXPECT_EQ(keys, (std::vector<std::string>{"model_arn", "model_id", "model_name", "model_kind", "base_model_arn",
                                            "creation_time", "age_days", "invocations_last_30d", "usage_signal",
                                            "lookback_days",
                                            "blast_radius_reason", "cost_estimate_quality"}));
  EXPECT_EQ(unused.evidence["model_arn"], "arn:aws:bedrock:us-east-1:123456789012:custom-model/support-bot-v1");
  EXPECT_EQ(unused.evidence["model_kind"], "custom");
  EXPECT_THAT(unused.evidence["creation_time"].get<std::string>(), ::testing::EndsWith("+00:00"));
  // The tolerance of 0.1 day, 2.4 hours, absorbs the time between taking the clock reading and
  // moto creating the model.
  EXPECT_NEAR(unused.evidence["age_days"].get<double>(), 45.0, 0.1);
  EXPECT_EQ(unused.evidence["invocations_last_30d"], 0);
  EXPECT_THAT(unused.evidence["usage_signal"].get<std::string>(),
              ::testing::StartsWith("unconfirmed: invocations were read from AWS/Bedrock Invocations with "
                                    "ModelId=support-bot-v1; "));
  EXPECT_EQ(unused.evidence["cost_estimate_quality"], "rough");
  ASSERT_TRUE(unused.remediation && unused.remediation->cli_script);
  // This header is stamped on when the rule runs. The generator's own script, compared in full in
  // DeleteProposal, begins without it.
  EXPECT_THAT(*unused.remediation->cli_script,
              ::testing::StartsWith("#!/bin/bash\n# =====================================================\n"
                                    "# PROPOSED REMEDIATION -- generated by Tarnveldo\n"));
  EXPECT_FALSE(unused.remediation->terraform);

  const core::Finding& light = run.findings[1];
  // Five invocations are some use but not more than ten, which lowers the confidence without
  // dropping the finding.
  EXPECT_EQ(light.confidence, core::Confidence::LOW);
  EXPECT_EQ(light.evidence["invocations_last_30d"], 5);
  EXPECT_EQ(light.ownership_signal, core::OwnershipSignal::OWNED);  // CostCentre, even empty
  EXPECT_EQ(light.tags.dump(), R"({"CostCentre":""})");
}

// The age test, the invocation tiers and the owner keys, on two pages of custom models and one
// imported model from the fake endpoint.
TEST(UnusedCustomBedrockModel, AgeInvocationTiersAndOwners) {
  // One model and what the rule should make of it. The position of a case matters: it decides the
  // page the model is listed on, the turn of its replies and the place of its finding.
  struct Case {
    json model;
    json tags;     // null: no tag read expected
    // Has to be set whenever tags is set, because the two replies are queued together.
    json metrics;  // the GetMetricStatistics reply
    // No value means that the model must not be reported.
    std::optional<core::Confidence> confidence;
    core::OwnershipSignal ownership = core::OwnershipSignal::UNOWNED;
  };
  json unreadable = summary("bad-time", 40);
  unreadable["creationTime"] = "";
  // The rows sit on the limits: 29.99 days is too young and 30.0 is old enough; 4 + 6 = 10 is
  // still reported and 11 is not; 5.5 + 5.4 = 10.9 is cut to 10 and so stays in. Owner and
  // cost-centre mark a model as owned but OWNER does not, so the match depends on case. The
  // imported model has to stay last.
  const std::vector<Case> cases = {
      {summary("young", 29.99), nullptr, nullptr, std::nullopt},
      {summary("at-30", 30.0), tags({}), sums({}), core::Confidence::MEDIUM},
      {summary("at-60", 60.0), tags({}), sums({0, nullptr}), core::Confidence::MEDIUM},
      // Which ModelId AWS publishes custom models' invocations under is undocumented: no
      // silence, however long, makes an unused model more than MEDIUM.
      {summary("past-60", 60.1), tags({{"Owner", ""}}), sums({}), core::Confidence::MEDIUM,
       core::OwnershipSignal::OWNED},
      {summary("ten", 40), tags({{"OWNER", "x"}}), sums({4, 6}), core::Confidence::LOW},
      {unreadable, nullptr, nullptr, std::nullopt},
      {summary("eleven", 40), tags({}), sums({11}), std::nullopt},
      {summary("ten-point-nine", 40), tags({{"cost-centre", "x"}}), sums({5.5, 5.4}), core::Confidence::LOW,
       core::OwnershipSignal::OWNED},
      {summary("point-four", 400), tags({}), sums({0.4}), core::Confidence::MEDIUM},
      {summary("imp", 45, "imported-model"), tags({}), sums({}), core::Confidence::MEDIUM},
  };
  FakeAws fake;
  json page1 = json::array(), page2 = json::array();
  // Stops one short of the end, because the last case belongs to the imported listing. The first
  // five models go on page one and the other four on page two.
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) (i < 5 ? page1 : page2).push_back(cases[i].model);
  fake.on_json(kCustom, json{{"modelSummaries", page1}, {"nextToken", "p2"}}.dump());
  fake.on_json(kCustom, json{{"modelSummaries", page2}}.dump());
  fake.on_json(kImported, json{{"modelSummaries", {cases.back().model}}}.dump());
  answer_throughputs(fake);
  // Only models whose tags and metrics are read get replies. Queueing some for a skipped model
  // would hand every later model the replies of the one before it.
  for (const auto& c : cases) {
    if (c.tags.is_null()) continue;
    fake.on_json(kTags, c.tags.dump());
    fake.on_json(kMetrics, c.metrics.dump());
  }
  auto session = fake.session();
  const RuleRun run = run_rule(kRule, session, scan_options(at(kScan)));
  // This also shows that the bad-time model is passed over without making the run partial.
  ASSERT_FALSE(run.failure) << *run.failure;
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());

  // The pointers stay valid because the case list is const and does not change. Expected findings
  // come in case order, seven of the ten.
  std::vector<const Case*> reported;
  for (const auto& c : cases) {
    if (c.confidence) reported.push_back(&c);
  }
  ASSERT_EQ(run.findings.size(), reported.size());
  for (std::size_t i = 0; i < reported.size(); ++i) {
    const core::Finding& f = run.findings[i];
    const std::string model_arn = reported[i]->model["modelArn"];
    SCOPED_TRACE(model_arn);
    EXPECT_EQ(f.resource_id, model_arn.substr(model_arn.rfind('/') + 1));
    EXPECT_EQ(f.evidence["model_arn"], model_arn);
    EXPECT_EQ(f.confidence, *reported[i]->confidence);
    EXPECT_EQ(f.ownership_signal, reported[i]->ownership);
    ASSERT_TRUE(f.remediation);
    // Generating the proposal again from the finding alone must give the same script, so the
    // generator may not depend on anything else from the scan.
    EXPECT_EQ(*f.remediation->cli_script,
              *core::BaseRule::stamp_proposal_headers(rule(kRule)->generate_remediation(f)).cli_script);
  }
  // Custom models first, then the imported one; 10.9 invocations count as 10, 0.4 as none.
  EXPECT_EQ(run.findings.back().evidence["model_kind"], "imported");
  // The indexes count reported models only: 1 is at-60, 3 is ten, 4 is ten-point-nine and 5 is
  // point-four.
  EXPECT_EQ(run.findings[1].evidence["age_days"], 60.0);
  EXPECT_EQ(run.findings[3].evidence["invocations_last_30d"], 10);
  EXPECT_EQ(run.findings[4].evidence["invocations_last_30d"], 10);
  EXPECT_EQ(run.findings[5].evidence["invocations_last_30d"], 0);

  // The second page was asked for with the first page's token; the metric request reads daily
  // sums over the 30 days up to the scan time for the model id.
  std::vector<RecordedRequest> listings, metrics, tag_reads;
  for (const auto& request : fake.requests()) {
    if (request.operation == kCustom) listings.push_back(request);
    if (request.operation == kMetrics) metrics.push_back(request);
    if (request.operation == kTags) tag_reads.push_back(request);
  }
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[1].query_value("nextToken"), "p2");
  // Ten models less young and bad-time makes eight reads. The eleven model is among them, since
  // its use is known only once its metric has been read.
  ASSERT_EQ(tag_reads.size(), 8u);
  EXPECT_EQ(json::parse(tag_reads[0].body), (json{{"resourceARN", arn("at-30")}}));
  ASSERT_EQ(metrics.size(), 8u);
  const json asked = json::parse(metrics[0].body);
  EXPECT_EQ(asked["Namespace"], "AWS/Bedrock");
  EXPECT_EQ(asked["MetricName"], "Invocations");
  // The dimension carries the bare id, neither the ARN that the tag read uses nor the model name,
  // which would be at-30-name.
  EXPECT_EQ(asked["Dimensions"], (json::array({{{"Name", "ModelId"}, {"Value", "at-30"}}})));
  EXPECT_EQ(asked["Statistics"], json::array({"Sum"}));
  EXPECT_EQ(asked["Period"], 86400);
  EXPECT_EQ(asked["EndTime"].get<double>() - asked["StartTime"].get<double>(), 30 * 86400.0);
}

// Which listing failures are a region without Bedrock, which fail the rule and which leave it
// partial.
TEST(UnusedCustomBedrockModel, ListingFailures) {
  // These two replies differ in their message only, so the rule has to read the text to choose
  // between a region without Bedrock and a real failure.
  const FakeReply unavailable = validation("Bedrock is not available in this region");
  const FakeReply bad_token = validation("The provided pagination token is invalid");
  const std::string one_imported = json{{"modelSummaries", {summary("imp", 45, "imported-model")}}}.dump();
  // The replies to each listing are given in page order, and partial tells whether the run should
  // end with a failure text beside its findings.
  struct Case {
    const char* name;
    std::vector<FakeReply> custom;
    std::vector<FakeReply> imported;
    std::vector<std::string> expected;
    bool partial;
  };
  // A refused imported listing leaves the run partial but keeps what was found before it: in the
  // third case the model from page one is still reported although page two fails.
  const std::vector<Case> cases = {
      {"not offered here", {unavailable}, {unavailable}, {}, false},
      {"custom listing not offered, imported models listed", {unavailable}, {FakeReply{200, one_imported, {}}}, {"imp"},
       false},
      {"imported page 2 fails after page 1",
       {FakeReply{200, R"({"modelSummaries":[]})", {}}},
       {FakeReply{200, json{{"modelSummaries", {summary("imp", 45, "imported-model")}}, {"nextToken", "t"}}.dump(), {}},
        bad_token},
       {"imp"},
       true},
      {"imported listing denied", {FakeReply{200, R"({"modelSummaries":[]})", {}}}, {FakeReply{403, kDenied, {}}}, {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    for (const auto& reply : c.custom) fake.on(kCustom, reply);
    for (const auto& reply : c.imported) fake.on(kImported, reply);
    answer_throughputs(fake);
    // One tag reply and one metric reply for each model that should be reported; in these cases no
    // other model is listed.
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      fake.on_json(kTags, tags({}).dump());
      fake.on_json(kMetrics, sums({}).dump());
    }
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(at(kScan)));
    EXPECT_EQ(ids(run.findings), c.expected);
    EXPECT_EQ(run.failure.has_value(), c.partial);
    if (run.failure) {
      EXPECT_THAT(*run.failure, ::testing::HasSubstr("ListImportedModels"));
    }
    EXPECT_EQ(fake.count(kMetrics), c.expected.size());
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  }

  // The main listing denied fails the rule outright.
  FakeAws denied;
  // Unlike a refused imported listing, this one ends the run with an exception, and the imported
  // listing is then not even requested.
  denied.on_json(kCustom, kDenied, 403);
  auto session = denied.session();
  EXPECT_THROW(run_rule(kRule, session, scan_options(at(kScan))), aws::ServiceError);
  EXPECT_EQ(denied.count(kImported), 0u);

  // No Bedrock endpoint to connect to: a region without Bedrock.
  FakeAws closed_metrics;
  // Bedrock points at a local port where nothing is expected to listen, while CloudWatch gets a
  // working fake, so the last check can show that no metric request was sent.
  auto unreachable = mixed_session({{"bedrock", "http://127.0.0.1:1"}, {"cloudwatch", closed_metrics.url()}});
  const RuleRun offline = run_rule(kRule, unreachable, scan_options(at(kScan)));
  EXPECT_TRUE(offline.findings.empty());
  EXPECT_FALSE(offline.failure);
  EXPECT_TRUE(closed_metrics.requests().empty());
}

// A failed invocation read is never zero invocations, and a failed tag read is never an
// untagged model that an exemption could have spared.
TEST(UnusedCustomBedrockModel, FailedReadsSkipOrKeepAndEndPartial) {
  // Describes what happens to the first of two models; reported says whether it still appears
  // among the findings. The second model is always read normally and always reported.
  struct Case {
    const char* name;
    // With an exemption checker, unknown tags might hide an exemption, so the model is skipped.
    // Without one, the tags matter only for ownership and the model is still reported.
    bool checker;
    bool tags_fail;
    bool metrics_fail;
    bool reported;
  };
  const Case cases[] = {
      {"metrics denied", true, false, true, false},
      {"tags denied, checker given", true, true, false, false},
      {"tags denied, no checker", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    // The model that fails is listed first, which shows that the rule carries on to the next one.
    fake.on_json(kCustom, json{{"modelSummaries", {summary("failing", 45), summary("fine", 45)}}}.dump());
    fake.on_json(kImported, R"({"modelSummaries":[]})");
    answer_throughputs(fake);
    if (c.tags_fail) {
      fake.on_json(kTags, kDenied, 403);
    } else {
      fake.on_json(kTags, tags({}).dump());
    }
    // With a checker, a refused tag read ends the work on that model before its metrics are read.
    // A reply queued for it here would be left over.
    if (!c.tags_fail || !c.checker) {
      if (c.metrics_fail) {
        fake.on_json(kMetrics, kDenied, 400);
      } else {
        fake.on_json(kMetrics, sums({}).dump());
      }
    }
    // These go behind the replies above and so belong to the second model.
    fake.on_json(kTags, tags({}).dump());
    fake.on_json(kMetrics, sums({}).dump());
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(at(kScan), c.checker));
    // All three cases end partial, even the one that reports both models, and the text has to name
    // the model whose read failed.
    ASSERT_TRUE(run.failure);
    EXPECT_THAT(*run.failure, ::testing::HasSubstr("failing"));
    const std::vector<std::string> expected =
        c.reported ? std::vector<std::string>{"failing", "fine"} : std::vector<std::string>{"fine"};
    EXPECT_EQ(ids(run.findings), expected);
    if (c.reported) {
      // With its tags unread, the model counts as unowned.
      EXPECT_EQ(run.findings[0].ownership_signal, core::OwnershipSignal::UNOWNED);
    }
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  }
}

// Through `tarnveldo scan`: a custom model that a provisioned throughput in service (or being
// created or updated to it) serves is in use, whatever its invocation metric says; a throughput
// that failed serves nothing. When the throughputs cannot be read, no model is called unused: the
// models that would have been reported are skipped and the rule is listed as failed (exit 3).
TEST(UnusedCustomBedrockModel, ModelsServedByProvisionedThroughputThroughTheCli) {
  // The command line below sets no scan time, so the models are dated back from the current time
  // and not from the fixed one.
  const auto now = core::datetime::now_utc();
  auto model = [&](const std::string& id) {
    return json{{"modelArn", arn(id)}, {"modelName", id},
                {"creationTime", core::datetime::iso_z(now - std::chrono::days(45))}};
  };
  // The key chooses the field that holds the model ARN. The updating throughput names its model
  // only as the desired one, so the rule has to look at that field too.
  auto throughput = [](const std::string& name, const std::string& status, const char* key, const std::string& model_arn) {
    return json{{"provisionedModelName", name},
                {"provisionedModelArn", "arn:aws:bedrock:us-east-1:123456789012:provisioned-model/" + name},
                {"foundationModelArn", "arn:aws:bedrock:us-east-1::foundation-model/amazon.titan-text-express-v1:0:8k"},
                {key, model_arn},
                {"modelUnits", 1},
                {"status", status}};
  };
  // Three throughputs each keep one model in use. The failed one does not, so the model behind it
  // is reported together with the one that has no throughput.
  const json throughputs = json::array({
      throughput("pt-live", "InService", "modelArn", arn("served-in-service")),
      throughput("pt-moving", "Updating", "desiredModelArn", arn("served-while-updating")),
      throughput("pt-new", "Creating", "modelArn", arn("served-once-created")),
      throughput("pt-broken", "Failed", "modelArn", arn("behind-failed-throughput")),
  });
  const std::vector<std::string> models = {"served-in-service", "served-while-updating", "served-once-created",
                                           "behind-failed-throughput", "not-served"};
  // An empty throughput list and a refused one are kept apart: the first proves that nothing is
  // served, the second proves nothing.
  struct Case {
    const char* name;
    std::optional<json> throughputs;  // nothing: the listing is denied
    int status;
    std::vector<std::string> reported;
  };
  const std::vector<Case> cases = {
      {"throughputs read", throughputs, 0, {"behind-failed-throughput", "not-served"}},
      {"no throughput at all", json::array(), 0, models},
      {"throughput listing denied", std::nullopt, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    // The command line names no account, so the identity call is given an answer, in the XML that
    // STS uses.
    fake.always("GetCallerIdentity", {.body = "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012"
                                              "</Account></GetCallerIdentityResult></GetCallerIdentityResponse>"});
    json summaries = json::array();
    for (const auto& id : models) summaries.push_back(model(id));
    fake.on_json(kCustom, json{{"modelSummaries", summaries}}.dump());
    fake.on_json(kImported, R"({"modelSummaries":[]})");
    if (c.throughputs) {
      answer_throughputs(fake, *c.throughputs);
    } else {
      fake.always(kThroughputs, {.status = 403, .body = kDenied, .headers = {{"x-amzn-ErrorType", "AccessDeniedException"}}});
    }
    fake.always(kTags, {.body = tags({}).dump()});
    fake.always(kMetrics, {.body = sums({}).dump()});
    // The environment directs the tool's AWS calls to the fake, so the run covers argument
    // parsing, JSON output and exit status together.
    const CliRun r = run_tarnveldo({"scan", "--rules", kRule, "--region", "us-east-1"}, endpoint_env(fake.url()));
    ASSERT_EQ(r.status, c.status) << r.err;
    const json envelope = json::parse(r.out);
    std::vector<std::string> reported;
    for (const auto& f : envelope.at("findings")) reported.push_back(f.at("resource_id"));
    EXPECT_EQ(reported, c.reported);
    if (c.status == 3) {
      ASSERT_EQ(envelope.at("failed_rules").size(), 1u);
      EXPECT_EQ(envelope["failed_rules"][0].at("rule_id"), kRule);
      // Every model is skipped: none can be told apart from one a throughput serves.
      EXPECT_THAT(envelope["failed_rules"][0].at("error").get<std::string>(),
                  ::testing::HasSubstr("5 resource(s) skipped"));
      EXPECT_THAT(r.err, ::testing::HasSubstr("list_provisioned_model_throughputs failed in us-east-1"));
    } else {
      EXPECT_EQ(envelope.at("failed_rules"), json::array());
    }
    // A served model costs no invocation read.
    EXPECT_EQ(fake.count(kMetrics), c.throughputs && !c.throughputs->empty() ? 2u : 5u);
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  }
}

// Calls the generator directly on a handmade finding. The finding's own rule_id is a dummy, and
// the script still carries AWS-BEDROCK-003, so that text does not come from the finding.
TEST(UnusedCustomBedrockModel, DeleteProposal) {
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-west-2",
                                        .resource_id = "a1b2c3d4e5f6", .resource_type = "bedrock:custom-model",
                                        .rule_id = "whatever",
                                        .evidence = {{"model_name", "support-bot-v1"},
                                                     {"model_kind", "custom"},
                                                     {"age_days", 61.0},
                                                     {"invocations_last_30d", 0}}});
  const auto r = rule(kRule)->generate_remediation(finding);
  // The script is compared whole. Id and region are set once as variables that the command uses,
  // and any answer other than DELETE leaves with status 0 before the command is reached. The age
  // keeps its decimal, 61.0.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo — AWS-BEDROCK-003: Delete custom Bedrock model\n"
            "# Model: support-bot-v1 (a1b2c3d4e5f6)\n"
            "# Age: 61.0 days | Invocations (30d): 0\n"
            "#\n"
            "# WARNING: Deletion is effectively irreversible. The fine-tuning job\n"
            "# that produced this model cannot be replayed without the original\n"
            "# training data. Re-creating the model requires re-training and\n"
            "# re-validating from scratch. Confirm evaluation artefacts,\n"
            "# training JSONL, and downstream application references before\n"
            "# proceeding.\n"
            "set -euo pipefail\n"
            "\n"
            "MODEL_ID=\"a1b2c3d4e5f6\"\n"
            "REGION=\"us-west-2\"\n"
            "\n"
            "read -p \"Delete custom model $MODEL_ID (IRREVERSIBLE)? Type DELETE: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"DELETE\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws bedrock delete-custom-model \\\n"
            "    --model-identifier \"$MODEL_ID\" --region \"$REGION\"\n"
            "echo \"Deleted custom model $MODEL_ID.\"\n");
  // This text holds comment lines only, so it gives advice and carries out nothing.
  EXPECT_EQ(*r.duvovav,
            "# Unused Bedrock custom model\n"
            "# Model: support-bot-v1 (a1b2c3d4e5f6)\n"
            "# Age: 61.0 days, Invocations (30d): 0\n"
            "# Action: Archive training artefacts, then delete.\n");
  EXPECT_FALSE(r.terraform);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.preconditions.size(), 5u);
  EXPECT_EQ(r.preconditions[4], "Team owner notified and sign-off recorded");
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"WARNING: Deletion is effectively irreversible. Re-creating requires re-running "
                                      "the fine-tuning job with the original training data and re-validating from "
                                      "scratch."}));
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  // Stamping must not invent a terraform text where there was none, nor change the other note.
  const auto stamped = core::BaseRule::stamp_proposal_headers(r);
  EXPECT_FALSE(stamped.terraform);
  EXPECT_EQ(stamped.duvovav, r.duvovav);

  // The kind written is "custom" only for exactly "custom" or no kind; anything else is an
  // imported model, whatever the evidence says.
  struct Kind {
    OrderedJson value;  // null: no "model_kind"
    const char* written;
  };
  // The value is compared and never copied into the script. The long string with a quote and the
  // number 7 both come out as the plain word imported, and a value that is not a string must not
  // throw.
  const Kind kinds[] = {{"imported", "imported"},
                        {nullptr, "custom"},
                        {"Custom", "imported"},
                        {"custom\"; rm -rf / #", "imported"},
                        {7, "imported"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.value.dump());
    auto f = finding;
    // Null stands for a missing key here, so the key is erased and not stored as null.
    if (k.value.is_null()) {
      f.evidence.erase("model_kind");
    } else {
      f.evidence["model_kind"] = k.value;
    }
    const auto out = rule(kRule)->generate_remediation(f);
    const std::string kind = k.written;
    // The kind appears in the command, the title, the prompt and the closing message, and these
    // have to agree, or the user would confirm one thing and delete another.
    EXPECT_THAT(*out.cli_script, ::testing::HasSubstr("\naws bedrock delete-" + kind + "-model \\\n"));
    EXPECT_THAT(*out.cli_script, ::testing::HasSubstr(": Delete " + kind + " Bedrock model\n"));
    EXPECT_THAT(*out.cli_script, ::testing::HasSubstr("\"Delete " + kind + " model $MODEL_ID (IRREVERSIBLE)?"));
    EXPECT_THAT(*out.cli_script, ::testing::HasSubstr("\necho \"Deleted " + kind + " model $MODEL_ID.\"\n"));
    EXPECT_THAT(*out.duvovav, ::testing::StartsWith("# Unused Bedrock " + kind + " model\n"));
    EXPECT_THAT(*out.cli_script, ::testing::Not(::testing::HasSubstr("rm -rf")));
    EXPECT_EQ(bash_syntax_problem(*out.cli_script), "");
  }

  // Missing keys take their defaults; an age that is not a number must pass the whitelist.
  auto bare = finding;
  bare.evidence = OrderedJson::object();
  const auto defaults = rule(kRule)->generate_remediation(bare);
  // The default age prints as 0 without a decimal, unlike the 61.0 above.
  EXPECT_THAT(*defaults.cli_script, ::testing::HasSubstr("\n# Model: unknown (a1b2c3d4e5f6)\n# Age: 0 days | "
                                                         "Invocations (30d): 0\n"));
  EXPECT_THAT(*defaults.duvovav, ::testing::HasSubstr("\n# Age: 0 days, Invocations (30d): 0\n"));
  // The age goes into a comment line of the script. A line break in it would end that comment and
  // turn the rest into a command, so the generator throws instead of writing it.
  bare.evidence["age_days"] = "45\nrm -rf ~";
  EXPECT_THROW(rule(kRule)->generate_remediation(bare), ValueError);
  // The evidence is cleared again so that the resource id is the one thing left that can cause the
  // throw.
  bare.evidence = OrderedJson::object();
  bare.resource_id = "id;reboot";
  EXPECT_THROW(rule(kRule)->generate_remediation(bare), ValueError);
}

}  // namespace custom_model_unused_test
