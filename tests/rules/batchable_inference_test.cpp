// AWS-BEDROCK-004: batch-compatible Bedrock on-demand traffic. Metrics and Cost Explorer results
// from moto for the main path; the project's fake endpoint for exact answers and failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/overprovisioned/batchable_inference.hpp"

namespace batchable_inference_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using rules::overprovisioned::compute_concentration;
using rules::overprovisioned::Concentration;
using rules::overprovisioned::discover_active_models;
using rules::overprovisioned::timestamp_to_hour;

namespace {

// The rule id is looked up by name in these tests, passed to the CLI as a --rules value, and
// expected as the prefix of the captured log lines.
const char* kRule = "AWS-BEDROCK-004";
// The scan time is pinned so that the lookback window and the expected scanned_at text do not
// depend on the day the tests run. The CLI test below has no such pin and seeds its traffic
// relative to the current time.
const char* kScanTime = "2030-01-15T00:00:00Z";
// 2030-01-14T00:00:00Z in epoch seconds.
constexpr long long kDayBeforeScan = 1894492800;

// Queues GetCostAndUsage results in moto; each is the answer to the next request with a new body.
void queue_cost_results(const json& results) {
  httplib::Client http(MotoServer::instance()->url());
  // The body wraps the list in a "results" member. Each element of the list stands for one whole
  // GetCostAndUsage reply, so a spend of two pages needs two elements, the first carrying a
  // NextPageToken.
  auto res = http.Post("/moto-api/static/ce/cost-and-usage-results", json{{"results", results}}.dump(),
                       "application/json");
  // The fatal gtest assertions return from the enclosing function, so this helper has to return
  // void. They end the helper and not the test that called it.
  ASSERT_TRUE(res) << "moto unreachable";
  ASSERT_EQ(res->status, 201) << res->body;
}

// Builds one Cost Explorer group. The amount is passed as JSON so that a case can give the text
// form Cost Explorer uses, including text that is no number. With null keys the "Keys" member is
// left out altogether, which is a different input from an empty list.
json group(const json& keys, const json& amount) {
  json g = {{"Metrics", {{"UnblendedCost", {{"Amount", amount}, {"Unit", "USD"}}}}}};
  if (!keys.is_null()) g["Keys"] = keys;
  return g;
}

// The three nested braces make ResultsByTime an array holding one object. With one pair fewer,
// nlohmann::json would build a plain object, because a list of string-keyed pairs becomes an
// object.
std::string cost_answer(const json& groups) { return json{{"ResultsByTime", {{{"Groups", groups}}}}}.dump(); }

// One model listed, its invocations at the given hours of the day before the scan.
void queue_traffic(FakeAws& fake, const std::vector<std::pair<int, double>>& hours_and_sums) {
  fake.on_json("ListMetrics",
               R"({"Metrics":[{"Namespace":"AWS/Bedrock","MetricName":"Invocations",
                   "Dimensions":[{"Name":"ModelId","Value":"amazon.nova-lite-v1:0"}]}]})");
  // Starting from an explicit array keeps "Datapoints" a JSON list even when no hours are given; a
  // default-constructed json would be written as null.
  json points = json::array();
  // The input is a list of pairs and not a map, so the same hour may come twice. {7, 40.0} and {7,
  // 2.0} give two datapoints that the rule has to add up to 42.
  for (const auto& [hour, sum] : hours_and_sums) {
    points.push_back({{"Timestamp", kDayBeforeScan + hour * 3600}, {"Sum", sum}});
  }
  fake.on_json("GetMetricStatistics", json{{"Datapoints", points}}.dump());
}

std::size_t requests_of(const FakeAws& fake, const std::string& operation) { return fake.count(operation); }

}  // namespace

// Checks the window search alone, without AWS. The profile maps an hour of the day to its
// invocations, and the result is the smallest number of consecutive hours holding at least 95 % of
// them, with the share they really hold. Shares are compared exactly, so a change in how the sums
// are formed can show up here.
TEST(BatchableInference, ShortestCircularWindowHoldingNinetyFivePercent) {
  struct Case {
    const char* name;
    std::map<int, double> profile;
    double share;
    int window;
  };
  // In the 95 % case 25 + 25 + 25 + 20 is 95 of 100, which already suffices. With 94.9 the window
  // must stretch from hour 10 to hour 18, nine hours, since hours 14 to 17 add nothing. The
  // midnight case would need all 24 hours if the search did not wrap from 23 to 0. A total of zero
  // gives share 0 and the full 24 hours, which cannot pass as concentrated.
  const std::vector<Case> cases = {
      {"all in one hour", {{5, 120.0}}, 1.0, 1},
      {"22:00 to 01:59 across midnight", {{22, 30.0}, {23, 30.0}, {0, 20.0}, {1, 20.0}}, 1.0, 4},
      {"exactly 95 % in four hours", {{10, 25.0}, {11, 25.0}, {12, 25.0}, {13, 20.0}, {18, 5.0}}, 0.95, 4},
      {"94.9 % in four hours needs nine", {{10, 25.0}, {11, 25.0}, {12, 25.0}, {13, 19.9}, {18, 5.1}}, 1.0, 9},
      {"even over six hours", {{8, 10.0}, {9, 10.0}, {10, 10.0}, {11, 10.0}, {12, 10.0}, {13, 10.0}}, 1.0, 6},
      {"empty profile", {}, 0.0, 24},
      {"nothing counted", {{3, 0.0}}, 0.0, 24},
  };
  for (const auto& c : cases) {
    const Concentration result = compute_concentration(c.profile);
    EXPECT_EQ(result.share, c.share) << c.name;
    EXPECT_EQ(result.window_hours, c.window) << c.name;
  }
}

// The hour is taken from the timestamp's text, and input that does not have that form gives 0
// instead of an error. A number is such input too, even one that would be a valid epoch time.
TEST(BatchableInference, HourOfADatapointTimestamp) {
  EXPECT_EQ(timestamp_to_hour("2030-01-14T03:59:59Z"), 3);
  EXPECT_EQ(timestamp_to_hour("2030-01-14T03:10:00.500Z"), 3);
  // The hour as written, not converted to UTC.
  EXPECT_EQ(timestamp_to_hour("2030-01-14T22:15:00+02:00"), 22);
  EXPECT_EQ(timestamp_to_hour("yesterday at noon"), 0);
  EXPECT_EQ(timestamp_to_hour(1894492800), 0);
}

// A model is found through a ModelId dimension with a non-empty value, so the metric without
// dimensions, the empty value and the ModelGroup dimension add nothing. The result is a sorted
// set, so m2, listed on both pages, appears once and m1 comes first although it was listed last.
TEST(BatchableInference, DiscoversOnlyNamedModels) {
  FakeAws fake;
  fake.on_json("ListMetrics", R"({"Metrics":[
      {"MetricName":"Invocations"},
      {"MetricName":"Invocations","Dimensions":[{"Name":"ModelId","Value":""}]},
      {"MetricName":"Invocations","Dimensions":[{"Name":"ModelGroup","Value":"g"}]},
      {"MetricName":"Invocations","Dimensions":[{"Name":"ModelId","Value":"m2"}]}],
    "NextToken":"t2"})");
  // The second page has no NextToken, which ends the paging. Without following the token from the
  // first page, m1 would be missed.
  fake.on_json("ListMetrics", R"({"Metrics":[{"Dimensions":[{"Name":"ModelId","Value":"m1"}]},
                                             {"Dimensions":[{"Name":"ModelId","Value":"m2"}]}]})");
  auto session = fake.session();
  EXPECT_EQ(discover_active_models(*session.client("cloudwatch", "us-east-1")), (std::set<std::string>{"m1", "m2"}));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The whole body is compared, so adding another filter to the first ListMetrics request would
  // fail here. The second request is checked for its token alone.
  EXPECT_EQ(json::parse(requests[0].body), json::parse(R"({"Namespace":"AWS/Bedrock","MetricName":"Invocations"})"));
  EXPECT_EQ(json::parse(requests[1].body)["NextToken"], "t2");
}

// Two models and four days add up at the same hours; a zero model is listed but counts nothing;
// a negative sum, a metric without ModelId and a datapoint older than 14 days are left out. The
// spend comes in two pages, the first with two periods. The spend is the account's, so two
// scanned regions give one finding for the account, their traffic summed, the spend counted once.
TEST(BatchableInference, ConcentratedTrafficInTwoRegionsFromMoto) {
  TARNVELDO_REQUIRE_MOTO();
  // Moto keeps metrics and queued cost results between tests, so the totals below hold only when
  // it starts empty.
  MotoServer::instance()->reset();
  // The script uses boto3 and region without defining them, so the seeding helper has to supply
  // both. Per region, hour 2 gets 4 x 50 = 200, hour 3 gets 4 x (50 + 30) = 320 and hour 4 gets 4
  // x 30 = 120, together 640. Hours 2 and 3 alone hold 520 of 641, about 81 %, so the window needs
  // the third hour. 640 of 641 is 99.84 %, reported as 99.8.
  const std::string seed = R"(
import datetime
data = []
def put(dims, day, hour, value, month=1, year=2030):
    data.append({"MetricName": "Invocations", "Value": value,
                 "Timestamp": datetime.datetime(year, month, day, hour, 10), "Dimensions": dims})
def model(name):
    return [{"Name": "ModelId", "Value": name}]
for day in range(10, 14):
    put(model("anthropic.claude-3-haiku-20240307-v1:0"), day, 2, 50)
    put(model("anthropic.claude-3-haiku-20240307-v1:0"), day, 3, 50)
    put(model("amazon.nova-lite-v1:0"), day, 3, 30)
    put(model("amazon.nova-lite-v1:0"), day, 4, 30)
put(model("amazon.nova-lite-v1:0"), 12, 15, 1)
put(model("amazon.nova-lite-v1:0"), 12, 20, -7)
put(model("meta.llama3-8b-instruct-v1:0"), 11, 9, 0)
put([{"Name": "ModelGroup", "Value": "batch"}], 11, 12, 1000)
put(model("amazon.nova-lite-v1:0"), 20, 12, 1000, month=12, year=2029)
boto3.client("cloudwatch", region_name=region).put_metric_data(Namespace="AWS/Bedrock", MetricData=data)
)";
  // Both regions get the same data, so the expected total is 2 x 641 = 1282 while the share and
  // the window are those of a single region.
  MotoServer::instance()->seed(seed, "us-east-1");
  MotoServer::instance()->seed(seed, "eu-west-1");
  // The two periods cover 16 and 14 days, a 30-day month of spend against 14 days of traffic. The
  // 900 for provisioned throughput must not count, and the second page must be added to the first:
  // leaving out its 12.25 - 2.75 would put the total at 90.5, below the MEDIUM tier.
  queue_cost_results(json::parse(R"([
    {"ResultsByTime": [
       {"TimePeriod": {"Start": "2029-12-16", "End": "2030-01-01"},
        "Groups": [{"Keys": ["USE1-Claude3Haiku-input-tokens"], "Metrics": {"UnblendedCost": {"Amount": "60.5", "Unit": "USD"}}},
                   {"Keys": ["USE1-ProvisionedThroughput-Commit1Month"], "Metrics": {"UnblendedCost": {"Amount": "900", "Unit": "USD"}}}]},
       {"TimePeriod": {"Start": "2030-01-01", "End": "2030-01-15"},
        "Groups": [{"Keys": ["USE1-NovaLite-output-tokens"], "Metrics": {"UnblendedCost": {"Amount": "30", "Unit": "USD"}}}]}],
     "NextPageToken": "page-2"},
    {"ResultsByTime": [
       {"TimePeriod": {"Start": "2030-01-01", "End": "2030-01-15"},
        "Groups": [{"Keys": ["USE1-Claude3Haiku-output-tokens"], "Metrics": {"UnblendedCost": {"Amount": "12.25", "Unit": "USD"}}},
                   {"Keys": ["USE1-Credit"], "Metrics": {"UnblendedCost": {"Amount": "-2.75", "Unit": "USD"}}}]}]}
  ])"));

  auto session = moto_session();
  auto options = scan_options(at(kScanTime));
  options.account_id = "123456789012";
  // The order matters: the finding carries the first of these regions, and regions_observed is
  // expected in this order and not sorted.
  options.regions = std::vector<std::string>{"us-east-1", "eu-west-1"};
  // A global rule is run once for the account and goes through options.regions itself. The region
  // handed to run_rule below is therefore not the limit of what is read.
  EXPECT_TRUE(rule(kRule)->is_global());
  const auto run = run_rule(kRule, session, options, "us-east-1", "acme");
  EXPECT_EQ(run.failure, std::nullopt);
  ASSERT_EQ(run.findings.size(), 1u);

  // The id is built from the account and not from a region, which is what keeps two regions from
  // giving two findings for the same spend. MEDIUM confidence comes from a spend of exactly 100.0,
  // the lower edge of that tier.
  const auto& f = run.findings[0];
  EXPECT_EQ(f.resource_id, "bedrock-ondemand-123456789012");
  EXPECT_EQ(f.region, "us-east-1");
  EXPECT_EQ(f.account_id, "123456789012");
  EXPECT_EQ(f.tenant_id, "acme");
  EXPECT_EQ(f.resource_type, "bedrock:on-demand-usage");
  EXPECT_EQ(f.category, core::Category::OVERPROVISIONED);
  EXPECT_EQ(f.confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.pricing_basis, "ce-amortized");
  // The possible savings appear in the evidence alone. Both waste fields stay empty and the class
  // is "hygiene", so the 50.0 does not enter the finding as measured waste.
  EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.finding_class, "hygiene");
  EXPECT_EQ(f.tags, core::OrderedJson::object());
  EXPECT_EQ(f.scanned_at, "2030-01-15T00:00:00+00:00");
  // 641 invocations in each region, 640 of them from 02:00 to 04:59; spend 60.5 + 30 + 12.25 - 2.75.
  EXPECT_EQ(f.evidence.dump(),
            R"({"models_observed":["amazon.nova-lite-v1:0","anthropic.claude-3-haiku-20240307-v1:0",)"
            R"("meta.llama3-8b-instruct-v1:0"],"regions_observed":["us-east-1","eu-west-1"],)"
            R"("total_invocations_14d":1282,"concentration_pct":99.8,)"
            R"("window_hours":3,"concentration_threshold_pct":95.0,"window_threshold_hours":4,)"
            R"("on_demand_monthly_spend_usd":100.0,"potential_batch_savings_usd":50.0,"batch_savings_ratio":0.5,)"
            R"("lookback_days":14,"blast_radius_reason":"Moving a workload from on-demand invoke to Batch Inference )"
            R"(introduces asynchronous processing and latency-tolerance requirements the application may not )"
            R"(currently handle. No data is destroyed. Cutover requires application-level changes, not )"
            "infrastructure changes \u2014 hence MEDIUM rather than HIGH.\",\"cost_estimate_quality\":\"rough\"}");

  ASSERT_TRUE(f.remediation.has_value());
  const core::Remediation& r = *f.remediation;
  EXPECT_EQ(r.cli_script, std::nullopt);
  EXPECT_EQ(r.terraform, std::nullopt);
  // The whole text is compared, including its last line break. Its share, window and savings must
  // agree with the evidence: 99.8, 3 and 50.0.
  EXPECT_EQ(*r.duvovav,
            "# Bedrock Batch Inference Opportunity\n"
            "# Observed concentration: 99.8% of invocations in 3h window\n"
            "# Estimated savings (up to 50% of on-demand): ~$50.0/mo\n"
            "# Actions to evaluate:\n"
            "#   1. Identify which workloads can tolerate batch latency\n"
            "#   2. Review Bedrock Batch Inference prerequisites and limits\n"
            "#   3. Pilot batch mode on one workload, compare results + cost\n"
            "#   4. Migrate approved workloads; keep on-demand for interactive\n"
            "# Docs: https://docs.aws.amazon.com/bedrock/latest/userguide/batch-inference.html\n");
  // The proposal has no script to run, so there is nothing to roll back: the rollback steps are
  // empty while the finding still counts as reversible. Approval is required all the same.
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                 "Confirm batch-compatible workloads exist (identify via app-level logs)",
                                 "Validate latency tolerance with product stakeholders",
                                 "Review Bedrock Batch Inference quotas and supported models",
                                 "Plan input/output S3 bucket structure for batch jobs"}));
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_TRUE(r.rollback_steps.empty());
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary,
            "No execution risk \u2014 advisory only. Cutover requires application-level changes and "
            "latency-tolerance validation.");
}

// Through `tarnveldo scan` against moto: the account's Bedrock spend (150.0) is reported once,
// with savings of 75.0, however many regions are scanned and whichever of them carry the traffic.
TEST(BatchableInference, OneFindingPerAccountThroughTheCli) {
  TARNVELDO_REQUIRE_MOTO();
  // The scanned regions and those with traffic are kept apart so that a case can have the first
  // scanned region empty. The finding must then still be filed under the first region while the
  // evidence names the second.
  struct Case {
    const char* name;
    std::vector<std::string> regions;  // scanned, in order
    std::vector<std::string> traffic;  // regions with concentrated invocations
  };
  const std::vector<Case> cases = {
      {"one region", {"us-east-1"}, {"us-east-1"}},
      {"two regions", {"us-east-1", "eu-west-1"}, {"us-east-1", "eu-west-1"}},
      {"traffic only in the second region", {"us-east-1", "eu-west-1"}, {"eu-west-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty moto. Otherwise the last case would still see the us-east-1
    // traffic of the case before it, and regions_observed would name both regions.
    MotoServer::instance()->reset();
    for (const auto& region : c.traffic) {
      // No scan time is passed to the CLI, so the data is placed relative to the current time.
      // Going back 2 to 5 days keeps it inside the 14-day lookback at whatever hour the test runs.
      // Four days x two hours x 25 give 200 invocations per region, all within two hours.
      MotoServer::instance()->seed(R"(
import datetime
now = datetime.datetime.now(datetime.timezone.utc)
data = []
for days in range(2, 6):
    for hour in (2, 3):
        data.append({"MetricName": "Invocations", "Value": 25,
                     "Timestamp": (now - datetime.timedelta(days=days)).replace(hour=hour, minute=10),
                     "Dimensions": [{"Name": "ModelId", "Value": "amazon.nova-lite-v1:0"}]})
boto3.client("cloudwatch", region_name=region).put_metric_data(Namespace="AWS/Bedrock", MetricData=data)
)",
                                   region);
    }
    // One result is queued per case, whatever the number of regions. Its period does not match the
    // time of the run, and the amount is still expected in full, since the rule adds up what the
    // reply holds.
    queue_cost_results(json::parse(R"([{"ResultsByTime": [{"TimePeriod": {"Start": "2030-01-01", "End": "2030-01-31"},
        "Groups": [{"Keys": ["USE1-NovaLite-input-tokens"], "Metrics": {"UnblendedCost": {"Amount": "150", "Unit": "USD"}}}]}]}])"));
    std::vector<std::string> args = {"scan", "--rules", kRule};
    // The option is repeated for each region, in the order of the case, so the first one given is
    // the region the finding is filed under.
    for (const auto& region : c.regions) {
      args.push_back("--region");
      args.push_back(region);
    }
    const CliRun r = run_tarnveldo(args, endpoint_env(MotoServer::instance()->url()));
    // These are fatal assertions because the lines after them parse the output and take the first
    // finding, which would fail in a less telling way.
    ASSERT_EQ(r.status, 0) << r.err;
    const json envelope = json::parse(r.out);
    const json& findings = envelope.at("findings");
    ASSERT_EQ(findings.size(), 1u) << findings.dump(1);
    const json& f = findings[0];
    EXPECT_EQ(f.at("resource_id"), "bedrock-ondemand-123456789012");
    // In the last case this is us-east-1, although the next check expects eu-west-1 as the one
    // region with traffic.
    EXPECT_EQ(f.at("region"), c.regions.front());
    EXPECT_EQ(f.at("evidence").at("regions_observed"), json(c.traffic));
    EXPECT_EQ(f.at("evidence").at("total_invocations_14d"), 200 * static_cast<long long>(c.traffic.size()));
    EXPECT_EQ(f.at("evidence").at("on_demand_monthly_spend_usd"), 150.0);
    EXPECT_EQ(f.at("evidence").at("potential_batch_savings_usd"), 75.0);
    EXPECT_THAT(f.at("remediation").at("duvovav").get<std::string>(),
                ::testing::HasSubstr("# Estimated savings (up to 50% of on-demand): ~$75.0/mo\n"));
    // The region without traffic in the last case must not count as a failed read.
    EXPECT_EQ(envelope.at("failed_rules"), json::array());
  }
}

// The spend decides the confidence; commitment and provisioned-throughput usage types are left
// out in any letter case, credits count, and an unreadable amount is skipped.
TEST(BatchableInference, SpendTiersAndUsageTypes) {
  // The spend and savings are the values expected in the evidence, rounded to cents. The
  // confidence must follow from the spend alone, since the traffic is the same in all cases.
  struct Case {
    const char* name;
    json groups;
    core::Confidence confidence;
    double spend;
    double savings;
  };
  // Half of 99.99 is 49.995 and is expected as 49.99. In the last case 80 - 5 + 10 gives 85: the
  // group without keys counts, since nothing marks it as commitment usage, while "12 USD", "nan"
  // and the group without metrics add nothing. Counting either the 500 or the 700 would lift the
  // case to MEDIUM.
  const std::vector<Case> cases = {
      {"just under the tier", json::array({group({"USE1-NovaLite-input-tokens"}, "99.99")}),
       core::Confidence::LOW, 99.99, 49.99},
      {"at the tier", json::array({group({"USE1-NovaLite-input-tokens"}, "60"), group({"x"}, "40")}),
       core::Confidence::MEDIUM, 100.0, 50.0},
      {"left out, credits and unreadable amounts",
       json::array({group({"USE1-NovaLite-input-tokens"}, "80"), group({"USE1-CommitmentFee"}, "500"),
                    group({"USE1-provisionedTHROUGHPUT-units"}, "700"), group({"credit"}, "-5"),
                    group({"unreadable"}, "12 USD"), group({"not finite"}, "nan"),
                    group(nullptr, "10"), {{"Keys", {"no-metrics"}}}}),
       core::Confidence::LOW, 85.0, 42.5},
  };
  for (const auto& c : cases) {
    FakeAws fake;
    // Both datapoints fall in hour 7, so the traffic is 42 invocations with a window of one hour
    // and a share of 100 %. That passes the concentration test and lets the spend be read.
    queue_traffic(fake, {{7, 40.0}, {7, 2.0}});
    fake.on_json("GetCostAndUsage", cost_answer(c.groups));
    auto session = fake.session();
    // The rule is called directly and the options carry no account id, hence the account "unknown"
    // below.
    const auto findings = rule(kRule)->scan(session, "us-east-1", "t", scan_options(at(kScanTime)));
    // The fake's own problem list is checked before the finding, so that a request it could not
    // answer shows up as such and not as a puzzling result.
    EXPECT_EQ(fake.problems(), std::vector<std::string>{}) << c.name;
    ASSERT_EQ(findings.size(), 1u) << c.name;
    const auto& f = findings[0];
    EXPECT_EQ(f.confidence, c.confidence) << c.name;
    EXPECT_EQ(f.evidence.at("on_demand_monthly_spend_usd"), c.spend) << c.name;
    EXPECT_EQ(f.evidence.at("potential_batch_savings_usd"), c.savings) << c.name;
    EXPECT_EQ(f.evidence.at("concentration_pct"), 100.0) << c.name;
    EXPECT_EQ(f.evidence.at("window_hours"), 1) << c.name;
    EXPECT_EQ(f.evidence.at("total_invocations_14d"), 42) << c.name;
    EXPECT_EQ(f.account_id, "unknown") << c.name;
    EXPECT_EQ(requests_of(fake, "GetCostAndUsage"), 1u) << c.name;
  }
}

// Traffic that counts nothing or is spread out makes no finding and asks Cost Explorer nothing.
TEST(BatchableInference, NoFindingWithoutConcentratedTraffic) {
  // The six-hour case is expected to fail on its window: five hours hold 83.3 %, so six are
  // needed, above the limit of four. It also shows that the hour of each datapoint survives the
  // client, since timestamps that all fell to hour 0 would look like a one-hour window and give a
  // finding.
  const std::vector<std::pair<const char*, std::vector<std::pair<int, double>>>> cases = {
      {"zero sums", {{3, 0.0}, {4, 0.0}}},
      {"negative sums", {{3, -5.0}}},
      {"even over six hours", {{8, 10.0}, {9, 10.0}, {10, 10.0}, {11, 10.0}, {12, 10.0}, {13, 10.0}}},
  };
  for (const auto& [name, points] : cases) {
    FakeAws fake;
    queue_traffic(fake, points);
    auto session = fake.session();
    EXPECT_TRUE(rule(kRule)->scan(session, "us-east-1", "t", scan_options(at(kScanTime))).empty()) << name;
    // The metric was read once and the decision fell on its result, before the spend. Reading the
    // spend first would give the same empty result but fail the next check.
    EXPECT_EQ(requests_of(fake, "GetMetricStatistics"), 1u) << name;
    EXPECT_EQ(requests_of(fake, "GetCostAndUsage"), 0u) << name;
  }
  FakeAws fake;
  fake.on_json("ListMetrics", R"({"Metrics":[]})");
  auto session = fake.session();
  EXPECT_TRUE(rule(kRule)->scan(session, "us-east-1", "t", scan_options(at(kScanTime))).empty());
  EXPECT_EQ(fake.requests().size(), 1u) << "no model: no metric read, no spend query";
}

// A model list that cannot be read whole fails the region: nothing is read with part of it.
TEST(BatchableInference, FailedModelListingFailsTheRegion) {
  FakeAws fake;
  // The first page is valid and names a model, so a scan that kept what it had would go on with
  // m1. The refused second page must end the scan before any metric is read.
  fake.on_json("ListMetrics", R"({"Metrics":[{"Dimensions":[{"Name":"ModelId","Value":"m1"}]}],"NextToken":"t2"})");
  fake.on_json("ListMetrics", R"({"__type":"AccessDenied","message":"not allowed"})", 403);
  auto session = fake.session();
  // The sink has to exist before the scan, because the line it is asked for is written while the
  // scan runs.
  log::CaptureSink sink;
  EXPECT_THROW(rule(kRule)->scan(session, "us-east-1", "t", scan_options(at(kScanTime))), aws::ServiceError);
  EXPECT_EQ(requests_of(fake, "GetMetricStatistics"), 0u);
  EXPECT_TRUE(sink.contains("AWS-BEDROCK-004: list_metrics failed (AccessDenied): ")) << "debug line";
}

// A model whose invocations cannot be read leaves the region without a finding and fails the rule.
TEST(BatchableInference, FailedMetricReadFailsTheRegion) {
  FakeAws fake;
  fake.on_json("ListMetrics", R"({"Metrics":[{"Dimensions":[{"Name":"ModelId","Value":"m1"}]},
                                             {"Dimensions":[{"Name":"ModelId","Value":"m2"}]}]})");
  // One read succeeds and the other fails. The nine invocations of the first lie in a single hour
  // and would make a finding by themselves, so an empty result shows that partial traffic is not
  // used.
  fake.on_json("GetMetricStatistics", json{{"Datapoints", {{{"Timestamp", kDayBeforeScan}, {"Sum", 9.0}}}}}.dump());
  fake.on_json("GetMetricStatistics", R"({"__type":"InvalidParameterValue","message":"bad"})", 400);
  auto session = fake.session();
  const auto run = run_rule(kRule, session, scan_options(at(kScanTime)));
  EXPECT_TRUE(run.findings.empty());
  ASSERT_TRUE(run.failure.has_value());
  // The failure names the resource the finding would have had. Its last part is "unknown" because
  // no account id was given.
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("bedrock-ondemand-unknown"));
  EXPECT_EQ(requests_of(fake, "GetCostAndUsage"), 0u);
}

// Cost Explorer refused: the finding stands, LOW and without spend, and the rule still fails.
TEST(BatchableInference, FailedSpendReadKeepsTheFindingAndFailsTheRule) {
  FakeAws fake;
  // All traffic lies in one hour, so the finding is already certain when the spend is asked for.
  // That is why a failure at that point can leave it standing.
  queue_traffic(fake, {{23, 12.0}});
  fake.on_json("GetCostAndUsage", R"({"__type":"AccessDeniedException","Message":"User is not authorized"})", 400);
  auto session = fake.session();
  log::CaptureSink sink;
  const auto run = run_rule(kRule, session, scan_options(at(kScanTime)));
  ASSERT_EQ(run.findings.size(), 1u);
  // Findings and failure are both set in this run: a caller must not take a failure to mean that
  // there are no findings.
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("1 read(s) replaced by fallback values"));
  const auto& f = run.findings[0];
  EXPECT_EQ(f.confidence, core::Confidence::LOW);
  // Comparing the dumped text tells 0.0 from the integer 0, which a comparison of JSON numbers
  // would treat as equal. The advisory text prints the same value as "$0.0".
  EXPECT_EQ(f.evidence.at("on_demand_monthly_spend_usd").dump(), "0.0");
  EXPECT_EQ(f.evidence.at("potential_batch_savings_usd").dump(), "0.0");
  EXPECT_THAT(*f.remediation->duvovav, ::testing::HasSubstr("\n# Estimated savings (up to 50% of on-demand): ~$0.0/mo\n"));
  EXPECT_TRUE(sink.contains("AWS-BEDROCK-004: CE get_cost_and_usage failed (AccessDeniedException): "));
}

// The text is built from a finding's evidence alone, with no scan before it. Numbers appear as
// their JSON type writes them: 100.0 keeps its decimal, while a missing member falls back to the
// integer 0 and prints as "0%", "0h" and "$0".
TEST(BatchableInference, AdvisoryTextFromTheEvidence) {
  struct Case {
    core::OrderedJson evidence;
    const char* concentration;
    const char* savings;
  };
  const std::vector<Case> cases = {
      {{{"concentration_pct", 97.2}, {"window_hours", 3}, {"potential_batch_savings_usd", 61.25}},
       "# Observed concentration: 97.2% of invocations in 3h window",
       "# Estimated savings (up to 50% of on-demand): ~$61.25/mo"},
      {{{"concentration_pct", 100.0}, {"window_hours", 1}, {"potential_batch_savings_usd", 1234.5}},
       "# Observed concentration: 100.0% of invocations in 1h window",
       "# Estimated savings (up to 50% of on-demand): ~$1234.5/mo"},
      {core::OrderedJson::object(), "# Observed concentration: 0% of invocations in 0h window",
       "# Estimated savings (up to 50% of on-demand): ~$0/mo"},
  };
  for (const auto& c : cases) {
    const auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                                .resource_id = "bedrock-ondemand-us-east-1", .rule_id = kRule,
                                                .evidence = c.evidence});
    const core::Remediation r = rule(kRule)->generate_remediation(finding);
    std::vector<std::string> lines;
    std::string line;
    // A line is stored when its line break is reached, so text after the last break stays in
    // "line". The check for an empty rest therefore proves that the text ends with a break.
    for (char ch : *r.duvovav) {
      if (ch == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
    EXPECT_TRUE(line.empty()) << "the last line ends with a line break";
    // This has to be fatal, because the next checks index into the list.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1], c.concentration);
    EXPECT_EQ(lines[2], c.savings);
    // Stamping headers must return this proposal unchanged.
    EXPECT_EQ(core::BaseRule::stamp_proposal_headers(r), r);
  }
  // No answers are queued on this fake, since the level is expected from the argument alone. An
  // object gives MEDIUM even when empty; a JSON value of another kind, here an array, is a
  // TypeError.
  FakeAws fake;
  auto session = fake.session();
  EXPECT_EQ(rule(kRule)->assess_blast_radius(session, json::object(), "us-east-1"), core::BlastRadiusLevel::MEDIUM);
  EXPECT_THROW(rule(kRule)->assess_blast_radius(session, json::array(), "us-east-1"), TypeError);
}

}  // namespace batchable_inference_test
