/*
 * Checks the rule for S3 buckets without requests, from listing and region through tags,
 * request-metrics configuration, CloudWatch reads and cost to the finding and its review text. The
 * main test takes S3 replies from a fake endpoint and metrics from moto, while the failure tests
 * use the fake for everything. Replies for one bucket share a key and are handed out in the order
 * they were queued, so the set-up code has to follow the order in which the rule reads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "support/s3_replies.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/s3_buckets.hpp"

namespace bucket_idle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-S3-005";

using s3_replies::kIdentity;
using s3_replies::kNoTagSet;
using s3_replies::listing;
using s3_replies::location;
using s3_replies::bucket_dimension;
using s3_replies::tagging;

// A configuration without a Filter covers the whole bucket. That is what makes a count of zero
// requests meaningful for the bucket.
const std::string kWholeBucketMetrics =
    "<ListMetricsConfigurationsResult><IsTruncated>false</IsTruncated><MetricsConfiguration><Id>EntireBucket</Id>"
    "</MetricsConfiguration></ListMetricsConfigurationsResult>";
const std::string kNoNotifications = "<NotificationConfiguration/>";

// A bucket of the scanned region with a whole-bucket request-metrics configuration and no tags.
void examined_bucket(FakeAws& fake, const std::string& name) {
  // All three replies have the same key, because the path does not tell the location, tagging and
  // metrics requests apart. They must be queued in the order the rule asks. The empty location
  // means us-east-1, and the 404 is S3's way of saying that a bucket has no tags, so it must not
  // count as a failed read.
  fake.on_xml("GET /" + name, location(""));
  fake.on_xml("GET /" + name, kNoTagSet, 404);
  fake.on_xml("GET /" + name, kWholeBucketMetrics);
}
}  // namespace

// S3 gives no constraint for us-east-1, so a missing, null or empty value all mean that region.
// "EU" is an old name for eu-west-1. The match is on exact case, and any other text, such as "eu",
// is passed through as it stands.
TEST(IdleS3Bucket, BucketRegionFromLocation) {
  struct Case {
    json answer;
    const char* region;
  };
  const std::vector<Case> cases = {
      {json::object(), "us-east-1"},
      {{{"LocationConstraint", nullptr}}, "us-east-1"},
      {{{"LocationConstraint", ""}}, "us-east-1"},
      {{{"LocationConstraint", "EU"}}, "eu-west-1"},
      {{{"LocationConstraint", "eu-west-1"}}, "eu-west-1"},
      {{{"LocationConstraint", "us-west-2"}}, "us-west-2"},
      {{{"LocationConstraint", "eu"}}, "eu"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::region_of_location(c.answer), c.region) << c.answer.dump();
}

// S3 answers from the fake endpoint (moto cannot hold request-metrics configurations); the
// storage and request metrics from moto.
TEST(IdleS3Bucket, RegionsTagsMetricsConfigurationsAndMoney) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  // The 500 GiB of Glacier storage must stay out of the size and the cost of b-idle. The one
  // request of b-busy lies 59 days back, just inside the 60-day lookback, and is enough to keep
  // the bucket out of the findings. The five requests of b-mixed belong to a filter on part of the
  // bucket.
  MotoServer::instance()->seed(R"(
import datetime
SCAN = datetime.datetime(2030, 3, 1, tzinfo=datetime.timezone.utc)
cw = boto3.client("cloudwatch", region_name=region)
def point(bucket, metric, days_back, value, **dims):
    dimensions = [{"Name": "BucketName", "Value": bucket}] + [{"Name": k, "Value": v} for k, v in dims.items()]
    cw.put_metric_data(Namespace="AWS/S3", MetricData=[{"MetricName": metric, "Value": value,
        "Timestamp": SCAN - datetime.timedelta(days=days_back), "Dimensions": dimensions}])
point("b-idle", "NumberOfObjects", 1, 1234.0, StorageType="AllStorageTypes")
point("b-idle", "BucketSizeBytes", 1, 100 * 1073741824.0, StorageType="StandardStorage")
point("b-idle", "BucketSizeBytes", 1, 500 * 1073741824.0, StorageType="GlacierStorage")
point("b-mixed", "NumberOfObjects", 1, 10.0, StorageType="AllStorageTypes")
point("b-mixed", "AllRequests", 3, 5.0, FilterId="logs-only")
point("b-busy", "NumberOfObjects", 1, 5.0, StorageType="AllStorageTypes")
point("b-busy", "AllRequests", 59, 1.0, FilterId="EntireBucket")
point("b-only-filtered", "NumberOfObjects", 1, 5.0, StorageType="AllStorageTypes")
)");
  FakeAws fake;
  // The listing comes in two pages, with buckets to report on both, so b-mixed is found only if
  // the token is followed.
  fake.on_xml("GET /", listing({"b-idle", "b-west", "b-eu", "b-exempt", "b-parked"}, "page-2"));
  fake.on_xml("GET /", listing({"b-mixed", "b-only-filtered", "b-empty", "b-busy", "b-nometrics"}));
  examined_bucket(fake, "b-idle");
  fake.on_xml("GET /b-idle", "<NotificationConfiguration><TopicConfiguration><Id>t</Id><Topic>arn:aws:sns:us-east-1:1:t"
                             "</Topic><Event>s3:ObjectCreated:*</Event></TopicConfiguration></NotificationConfiguration>");
  // One reply is enough for b-west and b-eu: their location puts them outside the scanned region,
  // and nothing more is asked about them.
  fake.on_xml("GET /b-west", location("us-west-2"));
  fake.on_xml("GET /b-eu", location("EU"));
  fake.on_xml("GET /b-exempt", location(""));
  // The exemption date lies after the scan time, so it is still in force. The parked value below
  // has spaces and a capital letter and must be accepted all the same.
  fake.on_xml("GET /b-exempt", tagging("tarnveldo:exempt", "2031-01-01"));
  fake.on_xml("GET /b-parked", location(""));
  fake.on_xml("GET /b-parked", tagging("tarnveldo:parked", " True "));
  fake.on_xml("GET /b-mixed", location(""));
  fake.on_xml("GET /b-mixed", tagging("Team", "data"));
  fake.on_xml("GET /b-mixed",
              "<ListMetricsConfigurationsResult><MetricsConfiguration><Id>logs-only</Id><Filter><Prefix>logs/</Prefix>"
              "</Filter></MetricsConfiguration><MetricsConfiguration><Id>whole</Id></MetricsConfiguration>"
              "</ListMetricsConfigurationsResult>");
  // An EventBridge configuration alone does not raise the blast radius: this bucket is expected at
  // LOW with no dependencies, unlike b-idle with its SNS topic.
  fake.on_xml("GET /b-mixed", "<NotificationConfiguration><EventBridgeConfiguration/></NotificationConfiguration>");
  fake.on_xml("GET /b-only-filtered", location(""));
  fake.on_xml("GET /b-only-filtered", kNoTagSet, 404);
  // Both configurations are filtered, one by prefix and one by tag. Neither can show that the
  // whole bucket is unused, so the bucket is not reported although it holds objects and no
  // requests were recorded.
  fake.on_xml("GET /b-only-filtered",
              "<ListMetricsConfigurationsResult><MetricsConfiguration><Id>a</Id><Filter><Prefix>a/</Prefix></Filter>"
              "</MetricsConfiguration><MetricsConfiguration><Id>b</Id><Filter><Tag><Key>k</Key><Value>v</Value></Tag>"
              "</Filter></MetricsConfiguration></ListMetricsConfigurationsResult>");
  // No metrics are seeded for b-empty, so no object count is found for it. Neither this bucket nor
  // b-busy gets a notification reply, since both drop out before that read.
  examined_bucket(fake, "b-empty");
  examined_bucket(fake, "b-busy");
  fake.on_xml("GET /b-nometrics", location(""));
  fake.on_xml("GET /b-nometrics", kNoTagSet, 404);
  fake.on_xml("GET /b-nometrics", "<ListMetricsConfigurationsResult/>");

  // S3 calls go to the fake, and the other services to moto.
  auto session = mixed_session({{"s3", fake.url()}});
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.8);
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-03-01T00:00:00Z"), true, estimator));
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  ASSERT_FALSE(run.failure) << *run.failure;
  // The order is that of the listing across both pages.
  ASSERT_EQ(ids(run.findings), (std::vector<std::string>{"b-idle", "b-mixed"}));

  // Every listed bucket is asked for its location; only those of the region are read further.
  std::map<std::string, int> calls;
  // Requests are counted by path without the query, so the two listing pages both count under "/",
  // and a bucket's location and tag requests add up under its name.
  for (const auto& r : fake.requests()) ++calls[r.path];
  EXPECT_EQ(calls["/"], 2);
  EXPECT_EQ(calls["/b-west"], 1);
  EXPECT_EQ(calls["/b-eu"], 1);
  EXPECT_EQ(calls["/b-exempt"], 2);  // location and tags, no metrics configuration
  EXPECT_EQ(calls["/b-parked"], 2);
  for (const auto& r : fake.requests()) {
    if (r.path == "/") {
      EXPECT_EQ(r.query_value("max-buckets"), "10000");
    }
  }

  // The cost counts the standard storage alone: 100 GiB at 0.023 a month are 2.3. The adjusted
  // value is that amount after the estimator's discount, taken from the same estimator so that the
  // test does not repeat its formula.
  const auto& idle = run.findings[0];
  EXPECT_EQ(idle.confidence, core::Confidence::HIGH);
  EXPECT_EQ(idle.blast_radius, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(idle.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(idle.estimated_monthly_waste_usd, 2.3);
  EXPECT_EQ(idle.adjusted_monthly_waste_usd, estimator->apply_discount(2.3));
  EXPECT_EQ(idle.evidence.dump(),
            nlohmann::ordered_json({{"bucket_name", "b-idle"},
                                    {"bucket_size_gb", 100.0},
                                    {"object_count", 1234},
                                    {"total_requests_60d", 0},
                                    {"has_request_metrics", true},
                                    {"metrics_filter_id", "EntireBucket"},
                                    {"lookback_days", 60},
                                    {"blast_radius_reason", "Bucket has event notifications configured (SNS/SQS/Lambda)"},
                                    {"cost_estimate_quality", "approximate"}})
                .dump());

  // The whole-bucket configuration after a filtered one is the one read: the filtered requests
  // do not count. No STANDARD bytes: 0.0, still reported.
  const auto& mixed = run.findings[1];
  EXPECT_EQ(mixed.evidence["metrics_filter_id"], "whole");
  EXPECT_EQ(mixed.evidence["bucket_size_gb"], 0.0);
  EXPECT_EQ(mixed.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(mixed.adjusted_monthly_waste_usd, estimator->apply_discount(0.0));
  EXPECT_EQ(mixed.blast_radius, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(mixed.evidence["blast_radius_reason"], "No downstream dependencies detected");
  EXPECT_EQ(mixed.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(mixed.tags, (nlohmann::ordered_json{{"Team", "data"}}));
}

namespace {
// A CloudWatch error in JSON form; the S3 errors in these tests are XML, as each service answers
// in its own format.
const std::string kDenied = R"({"__type":"AccessDenied","message":"denied"})";
// Builds a reply with a single datapoint. The statistic is the member name that carries the value,
// so it must match the one the rule asks for. The fixed timestamp lies inside the 60 days before
// the scan.
std::string points(const std::string& statistic, double value) {
  return R"({"Datapoints":[{"Timestamp":1898000000,")" + statistic + "\":" + nlohmann::json(value).dump() + "}]}";
}
}  // namespace

// Failed reads (all on the fake endpoint): counts skip only their bucket, a size or notification
// read keeps its fallback; the rule fails either way with every finding.
TEST(IdleS3Bucket, FailedReadsSkipOrFallBack) {
  // The values stand in the order in which the reads happen for a bucket. The first two are needed
  // to decide whether it is idle; the last two only describe a bucket already found idle.
  enum class Fails { kObjects, kRequests, kSize, kNotifications };
  struct Case {
    const char* name;
    Fails fails;
    std::vector<std::string> reported;
    const char* failure;
  };
  // Without a count it is unknown whether b2 is idle, so it is left out and named as skipped. With
  // an unread size or notification configuration it is still reported, and the failure text names
  // the value that was replaced.
  const std::vector<Case> cases = {
      {"object count", Fails::kObjects, {"b1", "b3"}, "b2 (skipped)"},
      {"request count", Fails::kRequests, {"b1", "b3"}, "b2 (skipped)"},
      {"stored bytes", Fails::kSize, {"b1", "b2", "b3"}, "b2 (stored bytes)"},
      {"notifications", Fails::kNotifications, {"b1", "b2", "b3"}, "b2 (notification configuration)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("GET /", listing({"b1", "b2", "b3"}));
    // Just b2 fails. b1 before it and b3 after it show that the scan neither loses earlier
    // findings nor stops at the failure.
    for (const std::string name : {"b1", "b2", "b3"}) {
      const bool failing = name == "b2";
      examined_bucket(fake, name);
      // A skipped bucket is not read any further, so the loop moves on without queuing the later
      // replies.
      if (failing && c.fails == Fails::kObjects) {
        fake.on_json_matching("GetMetricStatistics", bucket_dimension(name), kDenied, 400);
        continue;
      }
      // The three metric reads of a bucket are matched by the bucket name alone, so their meaning
      // comes from their order: object count, then requests, then stored bytes.
      fake.on_json_matching("GetMetricStatistics", bucket_dimension(name), points("Maximum", 3.0));
      if (failing && c.fails == Fails::kRequests) {
        fake.on_json_matching("GetMetricStatistics", bucket_dimension(name), kDenied, 400);
        continue;
      }
      // A successful reply without datapoints means zero requests and makes the bucket idle. It
      // must stay distinct from the denied reply above, which means that the count is unknown.
      fake.on_json_matching("GetMetricStatistics", bucket_dimension(name), R"({"Datapoints":[]})");
      if (failing && c.fails == Fails::kSize) {
        fake.on_json_matching("GetMetricStatistics", bucket_dimension(name), kDenied, 400);
      } else {
        fake.on_json_matching("GetMetricStatistics", bucket_dimension(name), points("Maximum", 1024 * 1073741824.0));
      }
      if (failing && c.fails == Fails::kNotifications) {
        fake.on_xml("GET /" + name, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>", 403);
      } else {
        fake.on_xml("GET /" + name, kNoNotifications);
      }
    }
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(at("2030-03-01T00:00:00Z")));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    EXPECT_EQ(ids(run.findings), c.reported);
    ASSERT_TRUE(run.failure);
    EXPECT_THAT(*run.failure, ::testing::HasSubstr(c.failure));
    for (const auto& f : run.findings) {
      const bool unread_size = c.fails == Fails::kSize && f.resource_id == "b2";
      // 1024 GiB at 0.023 are 23.552, rounded to 23.55. An unread size falls back to 0.0 and the
      // cost with it.
      EXPECT_EQ(f.estimated_monthly_waste_usd, unread_size ? 0.0 : 23.55) << f.resource_id;
      EXPECT_EQ(f.evidence["bucket_size_gb"], unread_size ? 0.0 : 1024.0);
      EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::LOW);
      EXPECT_EQ(f.evidence["object_count"], 3);
    }
  }
}

// Without the bucket list there is nothing to fall back on, so the scan throws instead of
// returning an empty result. The second half runs the rule in eu-west-1 on one old bucket.
TEST(IdleS3Bucket, ListingFailureFailsTheRuleAndEuBucketsBelongToIreland) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_xml("GET /", "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", 403);
  auto session = fake.session();
  EXPECT_THROW(rule(kRule)->scan(session, "us-east-1", "t", scan_options(at("2030-03-01T00:00:00Z"))),
               aws::ServiceError);

  // A legacy "EU" bucket is examined in the eu-west-1 scan; 10 MiB round to 0.0.
  FakeAws ireland;
  ireland.on_xml("GetCallerIdentity", kIdentity);
  ireland.on_xml("GET /", listing({"old-eu"}));
  ireland.on_xml("GET /old-eu", location("EU"));
  ireland.on_xml("GET /old-eu", kNoTagSet, 404);
  // An empty Filter element restricts nothing, so this counts as a whole-bucket configuration. It
  // has no Id, which is why metrics_filter_id is null below.
  ireland.on_xml("GET /old-eu",
                 "<ListMetricsConfigurationsResult><MetricsConfiguration><Filter/></MetricsConfiguration>"
                 "</ListMetricsConfigurationsResult>");
  // The three replies are taken in the order of the reads: one object, no requests, then the
  // stored bytes. 10 MiB are about 0.0098 GiB, so the cost is far below a cent and comes out as
  // 0.0, and the bucket is still reported.
  ireland.on_json("GetMetricStatistics", points("Maximum", 1.0));
  ireland.on_json("GetMetricStatistics", R"({"Datapoints":[]})");
  ireland.on_json("GetMetricStatistics", points("Maximum", 10 * 1048576.0));
  ireland.on_xml("GET /old-eu", kNoNotifications);
  // The session and the scan must name the same region as the location maps to; in a us-east-1
  // scan this bucket would be passed over.
  auto eu_session = ireland.session("eu-west-1");
  const RuleRun run = run_rule(kRule, eu_session, scan_options(at("2030-03-01T00:00:00Z")), "eu-west-1");
  EXPECT_TRUE(ireland.problems().empty()) << ::testing::PrintToString(ireland.problems());
  ASSERT_FALSE(run.failure) << *run.failure;
  ASSERT_EQ(ids(run.findings), std::vector<std::string>{"old-eu"});
  EXPECT_EQ(run.findings[0].evidence["metrics_filter_id"], nullptr);
  EXPECT_EQ(run.findings[0].estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(run.findings[0].region, "eu-west-1");
  // Without a filter id the request count is read by bucket name alone.
  int metric_calls = 0;
  for (const auto& r : ireland.requests()) {
    if (r.operation != "GetMetricStatistics") continue;
    // The second metric read is the request count. It must name the metric but carry no FilterId
    // dimension, because there is no id to give.
    if (++metric_calls == 2) {
      EXPECT_THAT(r.body, ::testing::HasSubstr("AllRequests"));
      EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("FilterId")));
    }
  }
}

// The review text is built from the finding alone, using the bucket's name and the size in its
// evidence, so no session is needed. The full text is compared because indentation carries meaning
// in YAML.
TEST(IdleS3Bucket, ReviewWorkflow) {
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1",
                                        .resource_id = "old-assets", .resource_type = "s3:bucket", .rule_id = kRule,
                                        .evidence = {{"bucket_size_gb", 12.3}}});
  const auto r = rule(kRule)->generate_remediation(finding);
  EXPECT_EQ(*r.duvovav,
            "name: review-idle-old-assets\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        S3 bucket old-assets (12.3 GB) has had zero requests\n"
            "        for 60+ days. Review for archival or deletion.\n"
            "  - approve:\n"
            "      timeout: 48h\n");
  EXPECT_EQ(r.cli_script, std::nullopt);
  EXPECT_EQ(r.terraform, std::nullopt);
  EXPECT_TRUE(r.reversible);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.rollback_steps, std::vector<std::string>{"No action taken — advisory only"});
  EXPECT_EQ(r.risk_summary, "Advisory — review bucket contents before taking action");
  // The same finding is reused with new evidence, so the text must be built afresh on each call. A
  // size of 5.0 keeps its decimal, while missing evidence gives the integer fallback "0 GB" and no
  // error.
  finding.evidence = {{"bucket_size_gb", 5.0}};
  EXPECT_THAT(*rule(kRule)->generate_remediation(finding).duvovav, ::testing::HasSubstr("(5.0 GB)"));
  finding.evidence = nlohmann::ordered_json::object();
  EXPECT_THAT(*rule(kRule)->generate_remediation(finding).duvovav,
              ::testing::HasSubstr("S3 bucket old-assets (0 GB) has had zero requests\n"));
}

}  // namespace bucket_idle_test
