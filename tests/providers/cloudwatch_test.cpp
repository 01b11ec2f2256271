// CloudWatchMetricsCollector over real HTTP: moto serves metric data seeded with PutMetricData;
// the project's fake endpoint shows the exact requests, the cache and the failure path.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/providers/aws/cloudwatch.hpp"

namespace cloudwatch_test {

using namespace tarnveldo;
using providers::aws::AverageAndMax;
using providers::aws::CloudWatchMetricsCollector;
using providers::aws::MetricQuery;
using providers::aws::MetricReadError;
using nlohmann::json;
using tarnveldo::testing::at;
using tarnveldo::testing::FakeAws;

namespace {

const std::string LOGGER = "tarnveldo.providers.aws.cloudwatch";

json volume(const std::string& id) { return json::array({{{"Name", "VolumeId"}, {"Value", id}}}); }

MetricQuery read_ops(const std::string& volume_id, std::optional<core::datetime::TimePoint> scan_time) {
  return {.metric_namespace = "AWS/EBS", .metric_name = "VolumeReadOps", .dimensions = volume(volume_id),
          .scan_time = scan_time};
}

std::vector<std::string> warnings(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.find(spdlog::level::warn, LOGGER)) out.push_back(r.message);
  return out;
}

// The fake endpoint with the collector of its session; `metric_requests()` are the
// GetMetricStatistics bodies the fake received, in order.
struct Fixture {
  FakeAws fake;
  aws::Session session = fake.session("eu-west-1");
  CloudWatchMetricsCollector cw{session, "eu-west-1"};

  Fixture() { fake.expect_signing("monitoring", "eu-west-1"); }
  std::vector<json> metric_requests() const {
    std::vector<json> out;
    for (const auto& r : fake.requests()) {
      if (r.operation == "GetMetricStatistics") out.push_back(json::parse(r.body));
    }
    return out;
  }
};

}  // namespace

TEST(CloudWatchMetricsCollector, MotoDatapointsOfTheWindowInTimeOrder) {
  TARNVELDO_REQUIRE_MOTO();
  auto* moto = tarnveldo::testing::MotoServer::instance();
  moto->reset();
  moto->seed(R"(
import datetime
cw = boto3.client("cloudwatch")
def put(metric, volume, points):
    cw.put_metric_data(Namespace="AWS/EBS", MetricData=[
        {"MetricName": metric, "Timestamp": when, "Value": value,
         "Dimensions": [{"Name": "VolumeId", "Value": volume}]} for when, value in points])
D = datetime.datetime
put("VolumeReadOps", "vol-read", [(D(2030, 1, 10, 12, 0), 30.0), (D(2030, 1, 10, 12, 10), 10.0),
                                  (D(2030, 1, 3, 5, 0), 4.0), (D(2029, 12, 20, 8, 0), 1000.0)])
put("VolumeWriteOps", "vol-write", [(D(2030, 1, 7, 1, 0), 6.0), (D(2030, 1, 8, 1, 0), 8.0)])
)",
             "eu-west-1");
  auto session = tarnveldo::testing::moto_session("eu-west-1");
  CloudWatchMetricsCollector cw(session, "eu-west-1");
  const auto scan_time = at("2030-01-15T00:00:00Z");

  // Hourly Average and Maximum; the point from before the 14-day window is left out.
  const json& points = cw.get_metric_statistics(read_ops("vol-read", scan_time));
  ASSERT_EQ(points.size(), 2u) << points.dump();
  EXPECT_EQ(points[0]["Timestamp"], "2030-01-03T05:00:00Z");
  EXPECT_EQ(points[0]["Average"], 4.0);
  EXPECT_EQ(points[1]["Timestamp"], "2030-01-10T12:00:00Z");
  EXPECT_EQ(points[1]["Average"], 20.0);
  EXPECT_EQ(points[1]["Maximum"], 30.0);

  // Other statistics and periods, as asked.
  MetricQuery daily = read_ops("vol-read", scan_time);
  daily.statistics = std::vector<std::string>{"Sum", "SampleCount"};
  daily.period_seconds = 86400;
  const json& sums = cw.get_metric_statistics(daily);
  ASSERT_EQ(sums.size(), 2u) << sums.dump();
  EXPECT_EQ(sums[0]["Sum"], 4.0);
  EXPECT_EQ(sums[1]["Sum"], 40.0);
  EXPECT_EQ(sums[1]["SampleCount"], 2.0);
  EXPECT_FALSE(sums[1].contains("Average"));

  // The mean of the hourly averages (4 and 20), the largest maximum.
  const AverageAndMax read = cw.get_average_and_max(read_ops("vol-read", scan_time));
  EXPECT_EQ(read.average, 12.0);
  EXPECT_EQ(read.maximum, 30.0);
  const AverageAndMax none = cw.get_average_and_max(read_ops("vol-nothing", scan_time));
  EXPECT_FALSE(none.average);
  EXPECT_FALSE(none.maximum);

  // Read and write operations per second of one volume: each hour's Sum (4, and 30 + 10) over
  // 3600 s, averaged; a metric without data gives no value.
  const auto reads = cw.get_total_io_ops("vol-read", 14, scan_time);
  ASSERT_TRUE(reads.first);
  EXPECT_DOUBLE_EQ(*reads.first, (4.0 / 3600 + 40.0 / 3600) / 2);
  EXPECT_FALSE(reads.second);
  const auto writes = cw.get_total_io_ops("vol-write", 14, scan_time);
  EXPECT_FALSE(writes.first);
  ASSERT_TRUE(writes.second);
  EXPECT_DOUBLE_EQ(*writes.second, 7.0 / 3600);
  // A shorter window that ends before the writes holds none.
  EXPECT_EQ(cw.get_total_io_ops("vol-write", 3, at("2030-01-06T00:00:00Z")),
            std::make_pair(std::optional<double>(), std::optional<double>()));
}

TEST(CloudWatchMetricsCollector, MotoAnswerIsCachedForTheSameWindow) {
  TARNVELDO_REQUIRE_MOTO();
  auto* moto = tarnveldo::testing::MotoServer::instance();
  moto->reset();
  auto seed_day = [&](int day) {
    std::ostringstream script;
    script << R"(
import datetime
boto3.client("cloudwatch").put_metric_data(Namespace="AWS/EBS", MetricData=[
    {"MetricName": "VolumeReadOps", "Timestamp": datetime.datetime(2030, 1, )"
           << day << R"(, 12), "Value": 5.0,
     "Dimensions": [{"Name": "VolumeId", "Value": "vol-cached"}]}])
)";
    moto->seed(script.str(), "eu-west-1");
  };
  seed_day(4);
  auto session = tarnveldo::testing::moto_session("eu-west-1");
  CloudWatchMetricsCollector cw(session, "eu-west-1");
  const auto scan_time = at("2030-01-15T00:00:00Z");
  const json& first = cw.get_metric_statistics(read_ops("vol-cached", scan_time));
  ASSERT_EQ(first.size(), 1u);

  // New data after the first read: the same window answers from the cache, another one asks.
  seed_day(5);
  const json& again = cw.get_metric_statistics(read_ops("vol-cached", scan_time));
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(cw.get_metric_statistics(read_ops("vol-cached", at("2030-01-16T00:00:00Z"))).size(), 2u);
}

TEST(CloudWatchMetricsCollector, RequestCarriesExactlyTheQueryFields) {
  Fixture f;
  f.fake.on_json("GetMetricStatistics", R"({"Label": "VolumeReadOps", "Datapoints": []})");
  f.fake.on_json("GetMetricStatistics", R"({"Datapoints": []})");
  f.fake.on_json("GetMetricStatistics", R"({"Datapoints": []})");
  const json dims = json::parse(R"([{"Name": "VolumeId", "Value": "vol-1"}, {"Name": "Az", "Value": "b"}])");
  MetricQuery query{.metric_namespace = "AWS/EBS", .metric_name = "VolumeReadOps", .dimensions = dims,
                    .scan_time = at("2030-01-15T00:00:00Z")};
  EXPECT_TRUE(f.cw.get_metric_statistics(query).empty());

  // The caller's statistics in the caller's order, another period and a lookback of 0 (start
  // equals end; still sent).
  query.statistics = std::vector<std::string>{"Sum", "Maximum"};
  query.period_seconds = 300;
  query.lookback_days = 0;
  EXPECT_TRUE(f.cw.get_metric_statistics(query).empty());

  // Fractions of a second are kept, the window is not aligned to the period.
  query.statistics.reset();
  query.lookback_days = 1;
  query.scan_time = at("2030-01-15T10:17:03.250Z");
  EXPECT_TRUE(f.cw.get_metric_statistics(query).empty());

  const auto bodies = f.metric_requests();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], json::parse(R"({"Namespace": "AWS/EBS", "MetricName": "VolumeReadOps",
      "Dimensions": [{"Name": "VolumeId", "Value": "vol-1"}, {"Name": "Az", "Value": "b"}],
      "StartTime": 1893456000, "EndTime": 1894665600, "Period": 3600,
      "Statistics": ["Average", "Maximum"]})"));
  EXPECT_EQ(bodies[1]["Statistics"], json::parse(R"(["Sum", "Maximum"])"));
  EXPECT_EQ(bodies[1]["Period"], 300);
  EXPECT_EQ(bodies[1]["StartTime"], bodies[1]["EndTime"]);
  EXPECT_EQ(bodies[1]["EndTime"], 1894665600);
  EXPECT_EQ(bodies[2]["Statistics"], json::parse(R"(["Average", "Maximum"])"));
  EXPECT_DOUBLE_EQ(bodies[2]["EndTime"].get<double>(), 1894702623.25);
  EXPECT_DOUBLE_EQ(bodies[2]["StartTime"].get<double>(), 1894702623.25 - 86400);
  EXPECT_EQ(f.fake.requests()[0].header("x-amz-target"), "GraniteServiceVersion20100801.GetMetricStatistics");
  EXPECT_TRUE(f.fake.problems().empty()) << f.fake.problems().front();
}

TEST(CloudWatchMetricsCollector, SameKeySendsNoSecondRequest) {
  Fixture f;
  f.fake.on_json("GetMetricStatistics", R"({"Datapoints": [{"Timestamp": 1894924800, "Average": 1.0}]})");
  const auto scan_time = at("2030-01-15T00:00:00Z");
  const json dims = json::parse(R"([{"Name": "A", "Value": "1"}, {"Name": "B", "Value": "2"}])");
  MetricQuery query{.metric_namespace = "AWS/EC2", .metric_name = "CPUUtilization", .dimensions = dims,
                    .statistics = std::vector<std::string>{"Maximum", "Average"}, .scan_time = scan_time};
  const json& first = f.cw.get_metric_statistics(query);
  ASSERT_EQ(first.size(), 1u);

  // The same request, the dimensions or the statistics in another order: the very same list.
  MetricQuery reordered = query;
  reordered.dimensions = json::parse(R"([{"Name": "B", "Value": "2"}, {"Name": "A", "Value": "1"}])");
  reordered.statistics = std::vector<std::string>{"Average", "Maximum"};
  MetricQuery defaults = query;
  defaults.statistics.reset();
  for (const MetricQuery* q : {&query, &reordered, &defaults}) EXPECT_EQ(&f.cw.get_metric_statistics(*q), &first);
  EXPECT_EQ(f.metric_requests().size(), 1u);

  // Anything else in the key asks again.
  f.fake.on_json("GetMetricStatistics", R"({"Datapoints": []})");
  f.fake.on_json("GetMetricStatistics", R"({"Datapoints": []})");
  f.fake.on_json("GetMetricStatistics", R"({"Datapoints": []})");
  MetricQuery longer = query;
  longer.lookback_days = 7;
  MetricQuery coarser = query;
  coarser.period_seconds = 86400;
  MetricQuery other_value = query;
  other_value.dimensions[1]["Value"] = "3";
  for (const MetricQuery* q : {&longer, &coarser, &other_value}) EXPECT_TRUE(f.cw.get_metric_statistics(*q).empty());
  EXPECT_EQ(f.metric_requests().size(), 4u);

  // Without a scan time the window ends now, so every call asks.
  f.fake.on_json("GetMetricStatistics", R"({"Datapoints": []})");
  f.fake.on_json("GetMetricStatistics", R"({"Datapoints": []})");
  MetricQuery now = query;
  now.scan_time.reset();
  f.cw.get_metric_statistics(now);
  f.cw.get_metric_statistics(now);
  EXPECT_EQ(f.metric_requests().size(), 6u);
  EXPECT_TRUE(f.fake.problems().empty()) << f.fake.problems().front();
}

TEST(CloudWatchMetricsCollector, DatapointsComeBackEarliestFirstKeepingTies) {
  Fixture f;
  f.fake.on_json("GetMetricStatistics", R"({"Datapoints": [
      {"Timestamp": 1894921200, "Average": 3.0, "Unit": "Count"},
      {"Timestamp": 1894917600, "Average": 1.0},
      {"Timestamp": 1894921200, "Average": 4.0},
      {"Timestamp": 1894917600.5, "Average": 2.0}]})");
  const json& points = f.cw.get_metric_statistics(read_ops("vol-1", at("2030-01-15T00:00:00Z")));
  ASSERT_EQ(points.size(), 4u);
  std::vector<double> order;
  for (const auto& p : points) order.push_back(p["Average"].get<double>());
  EXPECT_EQ(order, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(points[0]["Timestamp"], "2030-01-17T22:00:00Z");
  EXPECT_EQ(points[1]["Timestamp"], "2030-01-17T22:00:00.5Z");
  EXPECT_EQ(points[2]["Unit"], "Count");  // handed on as CloudWatch sent it
}

TEST(CloudWatchMetricsCollector, FailedReadWarnsRaisesAndIsNotCached) {
  struct Case {
    std::string name;
    std::vector<tarnveldo::testing::FakeReply> replies;
    std::string cause;  // in the error's text
  };
  const tarnveldo::testing::FakeReply busy{503, R"({"message": "busy"})", {}, {}};
  const std::vector<Case> cases = {
      {"denied",
       {{400, R"({"__type": "AccessDenied", "message": "not allowed to read metrics"})", {}, {}}},
       "An error occurred (AccessDenied) when calling the GetMetricStatistics operation: not allowed to read metrics"},
      {"unavailable", {busy, busy, busy}, "(503)"},
      {"malformed body", {{200, R"({"Datapoints": [)", {}, {}}}, ""},
      {"datapoint without Timestamp",
       {{200, R"({"Datapoints": [{"Timestamp": 1894917600, "Average": 1.0}, {"Average": 2.0}]})", {}, {}}},
       "'Timestamp'"},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const auto& reply : c.replies) f.fake.on("GetMetricStatistics", reply);
    log::CaptureSink sink;
    const MetricQuery query = read_ops("vol-9", at("2030-01-15T00:00:00Z"));
    try {
      f.cw.get_metric_statistics(query);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const MetricReadError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(R"(Failed to fetch AWS/EBS/VolumeReadOps for [{"Name":"VolumeId","Value":"vol-9"}]: )", 0),
                0u)
          << c.name << ": " << text;
      EXPECT_NE(text.find(c.cause), std::string::npos) << c.name << ": " << text;
      EXPECT_TRUE(e.cause()) << c.name;
    }
    const auto logged = warnings(sink);
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0].rfind(R"(Failed to fetch AWS/EBS/VolumeReadOps for [{"Name":"VolumeId","Value":"vol-9"}])", 0),
              0u)
        << logged[0];

    // Not cached: the next call asks again, and its answer is kept.
    f.fake.on_json("GetMetricStatistics", R"({"Datapoints": [{"Timestamp": 1894917600, "Average": 1.0}]})");
    const std::size_t sent = f.metric_requests().size();
    EXPECT_EQ(f.cw.get_metric_statistics(query).size(), 1u) << c.name;
    EXPECT_EQ(f.cw.get_metric_statistics(query).size(), 1u) << c.name;
    EXPECT_EQ(f.metric_requests().size(), sent + 1) << c.name;
    EXPECT_EQ(warnings(sink).size(), 1u) << c.name;
  }
}

TEST(CloudWatchMetricsCollector, UnreachableEndpointIsAMetricReadError) {
  aws::SessionOptions options;
  options.credentials = std::make_shared<aws::StaticCredentialsProvider>("AKID", "secret");
  options.region = "eu-west-1";
  options.endpoints.endpoint_url = "http://127.0.0.1:" + std::to_string(tarnveldo::testing::free_port());
  options.endpoints.read_environment = false;
  options.retry = aws::RetryConfig{"standard", 1};
  aws::Session session(options);
  CloudWatchMetricsCollector cw(session, "eu-west-1");
  log::CaptureSink sink;
  try {
    cw.get_average_and_max(read_ops("vol-1", at("2030-01-15T00:00:00Z")));
    FAIL() << "no error";
  } catch (const MetricReadError& e) {
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), aws::EndpointConnectionError);
  }
  EXPECT_EQ(warnings(sink).size(), 1u);
}

TEST(CloudWatchMetricsCollector, NoDatapointsIsAnEmptyCachedAnswerWithoutWarning) {
  Fixture f;
  f.fake.on_json("GetMetricStatistics", R"({"Label": "VolumeReadOps"})");
  log::CaptureSink sink;
  const MetricQuery query = read_ops("vol-1", at("2030-01-15T00:00:00Z"));
  EXPECT_TRUE(f.cw.get_metric_statistics(query).empty());
  EXPECT_TRUE(f.cw.get_metric_statistics(query).empty());
  EXPECT_EQ(f.metric_requests().size(), 1u);
  EXPECT_TRUE(warnings(sink).empty());
  const AverageAndMax both = f.cw.get_average_and_max(query);
  EXPECT_FALSE(both.average);
  EXPECT_FALSE(both.maximum);
}

TEST(CloudWatchMetricsCollector, BadDimensionsAreRefusedBeforeAnyRequest) {
  Fixture f;
  struct Case {
    const char* dimensions;
    bool key_error;
  };
  for (const Case& c : {Case{R"([{"Value": "vol-1"}])", true}, Case{R"([{"Name": "VolumeId"}])", true},
                        Case{R"({"Name": "VolumeId", "Value": "vol-1"})", false}, Case{R"(["VolumeId"])", false},
                        Case{R"([{"Name": "VolumeId", "Value": 7}])", false}}) {
    MetricQuery query = read_ops("vol-1", at("2030-01-15T00:00:00Z"));
    query.dimensions = json::parse(c.dimensions);
    if (c.key_error) {
      EXPECT_THROW(f.cw.get_metric_statistics(query), KeyError) << c.dimensions;
    } else {
      EXPECT_THROW(f.cw.get_metric_statistics(query), TypeError) << c.dimensions;
    }
  }
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(CloudWatchMetricsCollector, AverageIsACompensatedMeanAndMaximumTheLargest) {
  struct Case {
    const char* datapoints;
    std::optional<double> average;
    std::optional<double> maximum;
  };
  const Case cases[] = {
      // A naive left-to-right sum loses the 1.0 entirely.
      {R"([{"Timestamp": 1, "Average": 1e16, "Maximum": 1e16}, {"Timestamp": 2, "Average": 1.0, "Maximum": 1.0},
           {"Timestamp": 3, "Average": -1e16, "Maximum": -1e16}])",
       1.0 / 3.0, 1e16},
      {R"([{"Timestamp": 1, "Maximum": 5.0}, {"Timestamp": 2, "Maximum": 9.5}])", std::nullopt, 9.5},
      {R"([{"Timestamp": 1, "Average": 2.0}, {"Timestamp": 2, "Average": 3.0, "Maximum": -4.0}])", 2.5, -4.0},
      // 0.1 + 0.2 + 0.3 summed naively is 0.6000000000000001; compensated, 0.6.
      {R"([{"Timestamp": 1, "Average": 0.1}, {"Timestamp": 2, "Average": 0.2}, {"Timestamp": 3, "Average": 0.3}])",
       0.6 / 3.0, std::nullopt},
      {R"([])", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fake.on_json("GetMetricStatistics", std::string(R"({"Datapoints": )") + c.datapoints + "}");
    MetricQuery query = read_ops("vol-1", at("2030-01-15T00:00:00Z"));
    // The caller's statistics and period do not apply: Average and Maximum hourly.
    query.statistics = std::vector<std::string>{"Sum"};
    query.period_seconds = 60;
    const AverageAndMax result = f.cw.get_average_and_max(query);
    EXPECT_EQ(result.average, c.average) << c.datapoints;
    EXPECT_EQ(result.maximum, c.maximum) << c.datapoints;
    const json body = f.metric_requests().at(0);
    EXPECT_EQ(body["Statistics"], json::parse(R"(["Average", "Maximum"])"));
    EXPECT_EQ(body["Period"], 3600);
  }
}

TEST(CloudWatchMetricsCollector, TotalIoOpsReadsThenWritesOperationsPerSecond) {
  Fixture f;
  f.fake.on_json("GetMetricStatistics", R"({"Datapoints": []})");
  // Hourly sums of 10800 and 18000 operations: 3 and 5 per second, 4 on average.
  f.fake.on_json("GetMetricStatistics",
                 R"({"Datapoints": [{"Timestamp": 2, "Sum": 10800.0},
                                    {"Timestamp": 1, "Sum": 18000.0}]})");
  EXPECT_EQ(f.cw.get_total_io_ops("vol-42", 7, at("2030-01-15T00:00:00Z")),
            std::make_pair(std::optional<double>(), std::optional<double>(4.0)));
  const auto bodies = f.metric_requests();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["MetricName"], "VolumeReadOps");
  EXPECT_EQ(bodies[1]["MetricName"], "VolumeWriteOps");
  for (const auto& body : bodies) {
    EXPECT_EQ(body["Namespace"], "AWS/EBS");
    EXPECT_EQ(body["Statistics"], json::parse(R"(["Sum"])"));
    EXPECT_EQ(body["Period"], 3600);
    EXPECT_EQ(body["Dimensions"], volume("vol-42"));
    EXPECT_EQ(body["EndTime"].get<double>() - body["StartTime"].get<double>(), 7 * 86400.0);
  }
}

TEST(CloudWatchMetricsCollector, CacheKeyText) {
  namespace dt = core::datetime;
  struct Case {
    const char* dimensions;
    std::vector<std::string> statistics;
    long long period;
    const char* start;
    const char* end;
    const char* key;
  };
  const Case cases[] = {
      {R"([{"Name": "VolumeId", "Value": "vol-1"}])", {"Maximum", "Average"}, 3600, "2024-01-01T00:00:00Z",
       "2024-01-15T00:00:00Z",
       "AWS/EBS:VolumeReadOps:VolumeId=vol-1:Average,Maximum:3600:2024-01-01T00:00:00+00:00:"
       "2024-01-15T00:00:00+00:00"},
      // No dimensions: an empty third part; no statistics: an empty fourth.
      {"[]", {}, 60, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z",
       "AWS/EBS:VolumeReadOps:::60:2024-01-01T00:00:00+00:00:2024-01-01T00:00:00+00:00"},
      // Sorted by name only, equal names keep their order; fractions as six digits.
      {R"([{"Name": "b", "Value": "2"}, {"Name": "a", "Value": "z"}, {"Name": "B", "Value": "1"},
          {"Name": "a", "Value": "y"}])",
       {"Sum", "Average", "SampleCount"}, 300, "2024-01-01T00:00:00.5Z", "2024-01-02T03:04:05.000123Z",
       "AWS/EBS:VolumeReadOps:B=1|a=z|a=y|b=2:Average,SampleCount,Sum:300:2024-01-01T00:00:00.500000+00:00:"
       "2024-01-02T03:04:05.000123+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CloudWatchMetricsCollector::build_cache_key("AWS/EBS", "VolumeReadOps", json::parse(c.dimensions),
                                                          c.statistics, c.period, at(c.start), at(c.end)),
              c.key);
  }
}

}  // namespace cloudwatch_test
