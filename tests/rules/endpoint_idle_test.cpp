/*
 * Checks the rule that reports SageMaker endpoints which are in service but had no invocations in
 * a lookback window, prices them and proposes their deletion. Two tests seed a moto server with a
 * Python script and scan it, one in process and one through the command line. The tests on FakeAws
 * queue a reply for each request they expect, in the order the rule will take them, then look at
 * the findings, the failure text and the requests sent. In-process scans run at the fixed time
 * 2030-01-15T00:00:00Z, so a seeded timestamp falls on a known side of the window. The last test
 * hands a made-up finding to generate_remediation and compares the returned text word for word.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"

namespace endpoint_idle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-SM-002";
// Error body in the AWS JSON form, where __type carries the error code. It has to be queued
// together with status 400, as the tests below do, to stand for a refused call.
const char* kDenied = R"({"__type":"AccessDeniedException","message":"denied"})";

// Keeps the order and any duplicates of the findings, so comparing the result with a list checks
// the reporting order and the absence of extra findings in one step.
std::vector<std::string> ids(const std::vector<core::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

// Thresholds are keyed first by rule id and then by setting name, for example {"AWS-SM-002":
// {"lookback_days": 14}}. The scan time stays the same as in the tests that use default
// thresholds, so results differ through the thresholds alone.
core::ScanOptions with_thresholds(json thresholds) {
  core::ScanOptions options = scan_options(at("2030-01-15T00:00:00Z"));
  options.thresholds = std::move(thresholds);
  return options;
}

// Queued before each run_rule against the fake, because the account lookup is among the requests
// made there. Unlike the SageMaker and CloudWatch replies, this one is XML.
void answer_identity(FakeAws& fake) {
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
              "</GetCallerIdentityResponse>");
}
}  // namespace

TEST(IdleSageMakerEndpoint, MotoEndpointsInvocationsTagsAndWindow) {
  TARNVELDO_REQUIRE_MOTO();
  // Both moto tests create a model named m on the same server, so state left by an earlier test
  // has to go before the script runs.
  MotoServer::instance()->reset();
  // Each endpoint stands for one outcome. Invocations are recorded on the last variant only, so
  // busy-ep is in use through b while a stays silent. With the scan on 15 January, busy-ep was
  // called on the 13th, inside the default seven days, and quiet-lately on the 5th, outside them.
  // The exemption dates lie on either side of the scan: 2031 still holds, 2029 has run out.
  MotoServer::instance()->seed(R"(
import datetime
SCAN = datetime.datetime(2030, 1, 15, tzinfo=datetime.timezone.utc)
sm = boto3.client("sagemaker", region_name=region)
cw = boto3.client("cloudwatch", region_name=region)
sm.create_model(ModelName="m", ExecutionRoleArn="arn:aws:iam::123456789012:role/sm", PrimaryContainer={"Image": "img"})
def endpoint(name, variants, tags=(), calls=None, days_back=2):
    sm.create_endpoint_config(EndpointConfigName=name + "-config", ProductionVariants=[
        {"VariantName": v, "ModelName": "m", "InitialInstanceCount": n, "InstanceType": t} for v, t, n in variants])
    sm.create_endpoint(EndpointName=name, EndpointConfigName=name + "-config",
                       Tags=[{"Key": k, "Value": v} for k, v in tags])
    if calls is not None:
        cw.put_metric_data(Namespace="AWS/SageMaker", MetricData=[{"MetricName": "Invocations", "Value": calls,
            "Timestamp": SCAN - datetime.timedelta(days=days_back),
            "Dimensions": [{"Name": "EndpointName", "Value": name}, {"Name": "VariantName", "Value": variants[-1][0]}]}])
endpoint("churn-model-prod", [("AllTraffic", "ml.m5.xlarge", 1)])
endpoint("owned-ep", [("a", "ml.t2.medium", 1), ("b", "ml.p3.2xlarge", 1)], tags=[("Owner", "")])
endpoint("busy-ep", [("a", "ml.m5.large", 1), ("b", "ml.m5.large", 1)], calls=3)
endpoint("quiet-lately", [("AllTraffic", "ml.g4dn.2xlarge", 2)], calls=5, days_back=10)
endpoint("exempt-ep", [("AllTraffic", "ml.m5.large", 1)], tags=[("tarnveldo:exempt", "2031-01-01")])
endpoint("expired-ep", [("AllTraffic", "ml.g4dn.xlarge", 3)], tags=[("tarnveldo:exempt", "2029-01-01")])
)");
  auto session = moto_session();
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_FALSE(run.failure) << *run.failure;
  // The findings follow the order in which the endpoints were created. busy-ep is left out for its
  // three calls and exempt-ep for its exemption, which is still running.
  EXPECT_EQ(ids(run.findings), (std::vector<std::string>{"churn-model-prod", "owned-ep", "quiet-lately", "expired-ep"}));

  const auto& idle = run.findings[0];
  EXPECT_EQ(idle.confidence, core::Confidence::HIGH);
  EXPECT_EQ(idle.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(idle.blast_radius, core::BlastRadiusLevel::MEDIUM);
  // An exact comparison of doubles, so the rule has to deliver the figure to the cent, without a
  // remainder from the multiplication.
  EXPECT_EQ(idle.estimated_monthly_waste_usd, 186.88);
  EXPECT_EQ(idle.adjusted_monthly_waste_usd, std::nullopt);
  // Comparing the serialized text also fixes the order of the keys and the number types: as JSON
  // values 7 and 7.0 are equal, but their dumps differ.
  EXPECT_EQ(idle.evidence.dump(),
            nlohmann::ordered_json({
                {"endpoint_name", "churn-model-prod"},
                {"endpoint_arn", "arn:aws:sagemaker:us-east-1:123456789012:endpoint/churn-model-prod"},
                {"endpoint_config_name", "churn-model-prod-config"},
                {"status", "InService"},
                {"production_variants", nlohmann::ordered_json::array({{{"variant_name", "AllTraffic"},
                                                                        {"instance_type", "ml.m5.xlarge"},
                                                                        {"instance_count", 1}}})},
                {"total_invocations_lookback", 0},
                {"lookback_days", 7},
                {"blast_radius_reason", "Endpoints serve client inference traffic; deletion breaks any caller still "
                                        "invoking it even if CloudWatch shows zero invocations"},
                {"cost_estimate_quality", "approximate"},
            }).dump());
  EXPECT_EQ(run.findings[1].ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(run.findings[1].confidence, core::Confidence::MEDIUM);
  // The sum over both variants, one ml.t2.medium and one ml.p3.2xlarge; the pricing test below
  // expects the same figure for the same pair.
  EXPECT_EQ(run.findings[1].estimated_monthly_waste_usd, 3174.77);
  // The instance count multiplies the price: two ml.g4dn.2xlarge at 767.96 a month each give
  // 1535.92. In the same way the three ml.g4dn.xlarge of expired-ep, at 537.28 each, give 1611.84.
  EXPECT_EQ(run.findings[2].estimated_monthly_waste_usd, 1535.92);
  const auto& expired = run.findings[3];
  EXPECT_EQ(expired.estimated_monthly_waste_usd, 1611.84);
  // The evidence keeps insertion order, so these two checks show that the note on the expired
  // exemption is appended after the regular fields and leaves their order alone.
  EXPECT_EQ(expired.evidence.back(), true);
  EXPECT_EQ(std::prev(expired.evidence.end()).key(), "exempt_expired");

  // A 14-day window reaches the invocations of ten days ago; another rule's entry is ignored.
  const RuleRun wide = run_rule(kRule, session,
                                with_thresholds({{"AWS-SM-002", {{"lookback_days", 14}}},
                                                 {"AWS-SM-001", {{"lookback_days", 1}}}}));
  ASSERT_FALSE(wide.failure) << *wide.failure;
  // quiet-lately drops out because its five calls on 5 January now fall inside the window, which
  // starts on 1 January. The one-day setting for AWS-SM-001 would have left it in.
  EXPECT_EQ(ids(wide.findings), (std::vector<std::string>{"churn-model-prod", "owned-ep", "expired-ep"}));
  EXPECT_EQ(wide.findings[0].evidence["lookback_days"], 14);
}

// Through `tarnveldo scan` against moto: a serverless endpoint (a variant with ServerlessConfig
// and no instance type) is never priced as an instance. Idle without provisioned concurrency it
// bills nothing and is not reported; with provisioned concurrency it bills while idle, is
// reported without a monthly figure (no price is known for it) and its evidence shows its memory
// size and concurrency. An idle instance endpoint beside them keeps its instance price.
TEST(IdleSageMakerEndpoint, ServerlessEndpointsThroughTheCli) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(R"(
sm = boto3.client("sagemaker", region_name=region)
sm.create_model(ModelName="m", ExecutionRoleArn="arn:aws:iam::123456789012:role/sm", PrimaryContainer={"Image": "img"})
def endpoint(name, variant):
    sm.create_endpoint_config(EndpointConfigName=name + "-config",
                              ProductionVariants=[dict(VariantName="AllTraffic", ModelName="m", **variant)])
    sm.create_endpoint(EndpointName=name, EndpointConfigName=name + "-config")
endpoint("serverless-cold", {"ServerlessConfig": {"MemorySizeInMB": 2048, "MaxConcurrency": 5}})
endpoint("serverless-warm", {"ServerlessConfig": {"MemorySizeInMB": 4096, "MaxConcurrency": 20,
                                                  "ProvisionedConcurrency": 2}})
endpoint("instance-idle", {"InstanceType": "ml.m5.xlarge", "InitialInstanceCount": 1})
)");
  // No scan time is passed here, unlike in the in-process tests. The script records no invocations
  // at all, so the endpoints are idle whatever window the command looks at.
  const CliRun r =
      run_tarnveldo({"scan", "--rules", kRule, "--region", "us-east-1"}, endpoint_env(MotoServer::instance()->url()));
  ASSERT_EQ(r.status, 0) << r.err;
  const json envelope = json::parse(r.out);
  // The expected waste is held as JSON rather than as a double so that null can be compared like a
  // number.
  struct Expected {
    std::string endpoint;
    json waste;  // null: no monthly figure
    json variants;
    std::string quality;
  };
  // In creation order, with serverless-cold missing because it costs nothing while idle. An
  // unknown price also lowers the stated quality of the estimate from approximate to rough.
  const std::vector<Expected> expected = {
      {"serverless-warm",
       nullptr,
       json::array({{{"variant_name", "AllTraffic"},
                     {"memory_size_mb", 4096},
                     {"max_concurrency", 20},
                     {"provisioned_concurrency", 2}}}),
       "rough"},
      {"instance-idle",
       186.88,
       json::array({{{"variant_name", "AllTraffic"}, {"instance_type", "ml.m5.xlarge"}, {"instance_count", 1}}}),
       "approximate"},
  };
  const json& findings = envelope.at("findings");
  // Stops the test on a mismatch, since the loop below indexes findings by the positions in
  // expected.
  ASSERT_EQ(findings.size(), expected.size()) << findings.dump(1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& f = findings[i];
    SCOPED_TRACE(expected[i].endpoint);
    EXPECT_EQ(f.at("resource_id"), expected[i].endpoint);
    // at() throws when the key is absent, so for serverless-warm the field has to be present with
    // the value null; leaving it out of the output would not pass.
    EXPECT_EQ(f.at("estimated_monthly_waste_usd"), expected[i].waste);
    EXPECT_EQ(f.at("evidence").at("production_variants"), expected[i].variants);
    EXPECT_EQ(f.at("evidence").at("cost_estimate_quality"), expected[i].quality);
  }
  EXPECT_EQ(envelope.at("failed_rules"), json::array());
}

// The setting is checked before the scan talks to AWS. No reply is queued in the fake, and the
// request log has to be empty after all four attempts.
TEST(IdleSageMakerEndpoint, RefusedLookbackFailsTheRule) {
  FakeAws fake;
  auto session = fake.session();
  // 0 and 456 are integers outside the accepted range. The string "7" and the boolean true have
  // the wrong type and must not be converted to a number.
  for (const json& value : {json(0), json(456), json("7"), json(true)}) {
    SCOPED_TRACE(value.dump());
    try {
      // Calls scan directly instead of going through run_rule, so that the ValueError itself
      // arrives here and its text can be checked for both the rule id and the setting.
      rule(kRule)->scan(session, "us-east-1", "t", with_thresholds({{"AWS-SM-002", {{"lookback_days", value}}}}));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("AWS-SM-002"));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("lookback_days"));
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Invocations are read per production variant under exactly {EndpointName, VariantName}; the
// total is the sum over the variants.
TEST(IdleSageMakerEndpoint, InvocationsAreReadPerVariant) {
  struct Case {
    const char* name;
    std::vector<const char*> sums;  // one reply per variant
    bool reported;
  };
  // The second case would be reported wrongly if reading stopped after the silent first variant.
  // In the third, 0.25 and 0.5 add up to 0.75, which still counts as no invocation, and the
  // datapoint without a Sum adds nothing. The timestamp 1894500000 is 13 January 2030, 02:00 UTC,
  // inside the window.
  const std::vector<Case> cases = {
      {"no datapoints", {R"({"Datapoints":[]})", R"({"Datapoints":[]})"}, true},
      {"second variant invoked", {R"({"Datapoints":[]})", R"({"Datapoints":[{"Timestamp":1894500000,"Sum":3.0}]})"}, false},
      {"fractions below one", {R"({"Datapoints":[{"Timestamp":1894500000,"Sum":0.25}]})",
                               R"({"Datapoints":[{"Timestamp":1894500000,"Sum":0.5},{"Timestamp":1894500000}]})"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that neither queued replies nor recorded requests carry over
    // from the one before.
    FakeAws fake;
    answer_identity(fake);
    // The second endpoint is still being created and has to be passed over; the dimensions
    // expected at the end name ep alone.
    fake.on_json("ListEndpoints", R"({"Endpoints":[{"EndpointName":"ep","EndpointArn":"arn:ep","EndpointStatus":"InService"},
        {"EndpointName":"creating","EndpointArn":"arn:c","EndpointStatus":"Creating"}]})");
    fake.on_json("ListTags", R"({"Tags":[]})");
    // The endpoint description knows only blue, while the configuration lists blue and green. Both
    // have to be read, and blue only once although it appears in both replies.
    fake.on_json("DescribeEndpoint", R"({"EndpointConfigName":"cfg","ProductionVariants":[{"VariantName":"blue"}]})");
    fake.on_json("DescribeEndpointConfig", R"({"ProductionVariants":[{"VariantName":"blue","InstanceType":"ml.c5.large",
        "InitialInstanceCount":1},{"VariantName":"green","InstanceType":"ml.c5.xlarge","InitialInstanceCount":1}]})");
    // Replies for one operation are handed out in the order queued, so the first sum belongs to
    // blue and the second to green.
    for (const char* reply : c.sums) fake.on_json("GetMetricStatistics", reply);
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    EXPECT_FALSE(run.failure);
    EXPECT_EQ(run.findings.size(), c.reported ? 1u : 0u);
    std::vector<json> dimensions;
    for (const auto& r : fake.requests()) {
      if (r.operation != "GetMetricStatistics") continue;
      const json body = json::parse(r.body);
      // One period of 604800 seconds spans the whole seven-day window, so CloudWatch can answer
      // with a single sum instead of one for each day.
      EXPECT_EQ(body["Period"], 7 * 86400);
      EXPECT_EQ(body["Statistics"], json::array({"Sum"}));
      EXPECT_EQ(body["MetricName"], "Invocations");
      dimensions.push_back(body["Dimensions"]);
    }
    // Compared in order and in full: one request per variant, blue before green, with EndpointName
    // ahead of VariantName. A third dimension or a repeated read would fail here.
    EXPECT_EQ(dimensions, (std::vector<json>{
                              json::parse(R"([{"Name":"EndpointName","Value":"ep"},{"Name":"VariantName","Value":"blue"}])"),
                              json::parse(R"([{"Name":"EndpointName","Value":"ep"},{"Name":"VariantName","Value":"green"}])"),
                          }));
  }
}

// Pricing from the configuration, and what a failed or empty describe leaves.
TEST(IdleSageMakerEndpoint, PricingAndDescribeFailures) {
  // One endpoint with its two describe replies and what should come of them. partial says whether
  // the run also has to report a failure, which is independent of whether a finding is made.
  struct Case {
    const char* name;
    std::optional<std::string> endpoint;  // DescribeEndpoint reply; nullopt: denied
    std::optional<std::string> config;    // DescribeEndpointConfig reply; nullopt: denied; "": not asked
    std::optional<double> waste;          // nullopt: not reported
    const char* quality;
    json config_name;
    bool partial;
  };
  const std::string blue = R"({"EndpointConfigName":"cfg","ProductionVariants":[{"VariantName":"blue"}]})";
  // An unknown or absent instance type falls back to 93.44 a month, and an absent count is taken
  // as one. A count of zero is kept, so that endpoint is reported with 0.0. When the configuration
  // is denied but a variant name is known, idleness can still be established and the fallback
  // price is marked rough. With no variant name there is nothing to query in CloudWatch, hence no
  // finding.
  const std::vector<Case> cases = {
      {"several variants",
       blue, R"({"ProductionVariants":[{"VariantName":"blue","InstanceType":"ml.t2.medium","InitialInstanceCount":1},
                {"VariantName":"green","InstanceType":"ml.p3.2xlarge","InitialInstanceCount":1}]})",
       3174.77, "approximate", "cfg", false},
      {"unknown type", blue, R"({"ProductionVariants":[{"VariantName":"blue","InstanceType":"ml.r5.large","InitialInstanceCount":1}]})",
       93.44, "approximate", "cfg", false},
      {"missing fields", blue, R"({"ProductionVariants":[{}]})", 93.44, "approximate", "cfg", false},
      {"counts all zero", blue, R"({"ProductionVariants":[{"VariantName":"blue","InstanceType":"ml.g5.xlarge","InitialInstanceCount":0}]})",
       0.0, "approximate", "cfg", false},
      {"config denied, variant known", blue, std::nullopt, 93.44, "rough", "cfg", true},
      {"endpoint denied", std::nullopt, "", std::nullopt, "", nullptr, true},
      {"config denied, no variant known", R"({"EndpointConfigName":"cfg"})", std::nullopt, std::nullopt, "", nullptr, true},
      {"no configuration name, no variant", R"({})", "", std::nullopt, "", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    answer_identity(fake);
    fake.on_json("ListEndpoints", R"({"Endpoints":[{"EndpointName":"ep","EndpointArn":"arn:ep","EndpointStatus":"InService"}]})");
    fake.on_json("ListTags", R"({"Tags":[{"Key":"Team","Value":"ml"}]})");
    if (c.endpoint) {
      fake.on_json("DescribeEndpoint", *c.endpoint);
    } else {
      fake.on_json("DescribeEndpoint", kDenied, 400);
    }
    if (!c.config) {
      fake.on_json("DescribeEndpointConfig", kDenied, 400);
    } else if (!c.config->empty()) {
      fake.on_json("DescribeEndpointConfig", *c.config);
    }
    // One metric read per variant name known.
    const int reads = !c.waste ? 0 : std::string(c.name) == "several variants" ? 2 : 1;
    for (int i = 0; i < reads; ++i) fake.on_json("GetMetricStatistics", R"({"Datapoints":[]})");
    auto session = fake.session();
    // Has to exist before the rule runs, since the messages checked below are logged during the
    // run.
    log::CaptureSink sink;
    const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    // A denied describe makes the run partial even when the endpoint is still reported. An empty
    // but successful description does not; it leaves only the log message checked below.
    EXPECT_EQ(run.failure.has_value(), c.partial);
    if (!c.waste) {
      EXPECT_TRUE(run.findings.empty());
      if (!c.partial) {
        EXPECT_TRUE(sink.contains("CloudWatch unavailable for endpoint ep"));
      }
      // There is no finding to look at in these cases, so the checks on findings[0] have to be
      // passed over.
      continue;
    }
    ASSERT_EQ(run.findings.size(), 1u);
    const auto& f = run.findings[0];
    EXPECT_EQ(f.estimated_monthly_waste_usd, *c.waste);
    EXPECT_EQ(f.evidence["cost_estimate_quality"], c.quality);
    EXPECT_EQ(f.evidence["endpoint_config_name"], c.config_name);
    // The Team tag is the same in all cases, and the confidence stays at MEDIUM whether the price
    // is approximate or rough.
    EXPECT_EQ(f.confidence, core::Confidence::MEDIUM);
    if (c.partial) {
      EXPECT_TRUE(sink.contains("Failed to describe endpoint config for ep"));
    }
  }
}

// A failed tag or metric read skips only that endpoint; the rule ends partial with the others.
TEST(IdleSageMakerEndpoint, FailedReadSkipsOnlyThatEndpoint) {
  for (const std::string failing : {"ListTags", "GetMetricStatistics"}) {
    SCOPED_TRACE(failing);
    FakeAws fake;
    answer_identity(fake);
    // The two endpoints come on separate pages, so the failure on a must not keep the rule from
    // following NextToken to b.
    fake.on_json("ListEndpoints", R"({"Endpoints":[{"EndpointName":"a","EndpointArn":"arn:a","EndpointStatus":"InService"}],
                                      "NextToken":"p2"})");
    fake.on_json("ListEndpoints", R"({"Endpoints":[{"EndpointName":"b","EndpointArn":"arn:b","EndpointStatus":"InService"}]})");
    for (int i = 0; i < 2; ++i) {
      const bool fail = i == 0;
      // Tags are read before anything else about an endpoint, and a refusal ends the work on it.
      // Nothing more is queued for a, because b would otherwise be given the replies meant for a.
      if (fail && failing == "ListTags") {
        fake.on_json("ListTags", kDenied, 400);
        continue;
      }
      fake.on_json("ListTags", R"({"Tags":[]})");
      fake.on_json("DescribeEndpoint", R"({"EndpointConfigName":"cfg"})");
      fake.on_json("DescribeEndpointConfig", R"({"ProductionVariants":[{"VariantName":"v","InstanceType":"ml.m5.large"}]})");
      // In this variant a gets as far as the metric read and is refused there. Treating the
      // refusal as zero invocations would report a as idle.
      fake.on_json("GetMetricStatistics", fail ? kDenied : R"({"Datapoints":[]})", fail ? 400 : 200);
    }
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    ASSERT_TRUE(run.failure);
    EXPECT_THAT(*run.failure, ::testing::HasSubstr("1 resource(s) skipped"));
    EXPECT_EQ(ids(run.findings), std::vector<std::string>{"b"});
    // The configuration reply carries no InitialInstanceCount, yet the endpoint is priced and does
    // not come out at zero.
    EXPECT_EQ(run.findings[0].estimated_monthly_waste_usd, 93.44);
  }
}

TEST(IdleSageMakerEndpoint, DeleteProposal) {
  // The rule id in the finding is deliberately not the real one: the headings expected below still
  // say AWS-SM-002, so the rule writes its own id. Name and region are taken from the finding.
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                        .resource_id = "churn-model-prod", .resource_type = "sagemaker:endpoint",
                                        .rule_id = "whatever", .evidence = {{"lookback_days", 7}}});
  const auto r = rule(kRule)->generate_remediation(finding);
  // The order of the steps matters. With set -e a failed describe ends the script at the
  // assignment, a status other than InService exits with 1, and any answer but YES exits with 0,
  // all before the delete command is reached.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo — AWS-SM-002: churn-model-prod\n"
            "set -euo pipefail\n"
            "\n"
            "STATUS=$(aws sagemaker describe-endpoint --endpoint-name churn-model-prod --region eu-west-1 "
            "--query 'EndpointStatus' --output text)\n"
            "if [ \"$STATUS\" != \"InService\" ]; then\n"
            "  echo \"Endpoint churn-model-prod is $STATUS, not InService. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Delete endpoint churn-model-prod? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws sagemaker delete-endpoint --endpoint-name churn-model-prod --region eu-west-1\n"
            "echo \"Deleted endpoint churn-model-prod. EndpointConfig and Model objects persist and can redeploy.\"\n");
  // Hyphens in the endpoint name become underscores in the resource label, so churn-model-prod
  // turns into idle_churn_model_prod.
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo — AWS-SM-002: churn-model-prod\n"
            "removed {\n"
            "  from = aws_sagemaker_endpoint.idle_churn_model_prod\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  EXPECT_EQ(*r.duvovav,
            "name: remediate-churn-model-prod\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Idle SageMaker endpoint churn-model-prod in eu-west-1\n"
            "        Zero invocations over last 7 days\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws sagemaker delete-endpoint --endpoint-name churn-model-prod --region eu-west-1\n");
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  // Reversible although the endpoint is deleted, because its EndpointConfig and Model remain; the
  // rollback steps below start from them.
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"No clients are still calling this endpoint",
                                                       "EndpointConfig and Model resources still exist (preserved for redeploy)"}));
  EXPECT_EQ(r.rollback_steps, (std::vector<std::string>{"Recreate endpoint from preserved EndpointConfig via create-endpoint",
                                                        "Verify clients can reach the new endpoint URL before enabling traffic"}));
  EXPECT_EQ(r.risk_summary, "Clients still invoking this endpoint will fail until a replacement is deployed. "
                            "EndpointConfig and Model are preserved, so redeploy is straightforward.");
  // The lookback is written out as the evidence holds it, so a floating-point 7.0 keeps its
  // decimal and is not shortened to 7.
  finding.evidence = {{"lookback_days", 7.0}};
  EXPECT_THAT(*rule(kRule)->generate_remediation(finding).duvovav,
              ::testing::HasSubstr("\n        Zero invocations over last 7.0 days\n"));
  // Without lookback_days in the evidence the text shows a question mark; the proposal is still
  // produced, and no default of seven days is claimed.
  finding.evidence = nlohmann::ordered_json::object();
  EXPECT_THAT(*rule(kRule)->generate_remediation(finding).duvovav,
              ::testing::HasSubstr("\n        Zero invocations over last ? days\n"));
  // The name goes into shell commands, where a semicolon would end the command and start another.
  // Such a name is refused with an exception, so no script is returned for it.
  finding.resource_id = "ep;rm";
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
}

}  // namespace endpoint_idle_test
