#pragma once
// The rules' shared reader of CloudWatch metric statistics: one CloudWatch client for one
// region, datapoints over a window that ends at the scan time, in time order, and a cache so
// that the same metric over the same window is fetched once per collector.
//
// A failed read is not "no data": it is logged and raised as MetricReadError (and not cached),
// so that a metric that could not be read never makes a resource look idle.

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"

namespace tarnveldo::aws {
class Session;
class Client;
}  // namespace tarnveldo::aws

namespace tarnveldo::providers::aws {

// A CloudWatch read that failed (service error, connection failure, unreadable reply). The
// cause is kept.
class MetricReadError : public Error {
 public:
  using Error::Error;
};

// One metric request. `dimensions` is a list of {"Name": ..., "Value": ...} objects, sent as
// given; absent `statistics` means ["Average", "Maximum"]; absent `scan_time` ends the window at
// the current UTC time.
struct MetricQuery {
  std::string metric_namespace;
  std::string metric_name;
  nlohmann::json dimensions = nlohmann::json::array();
  std::optional<std::vector<std::string>> statistics;
  long long period_seconds = 3600;
  long long lookback_days = 14;
  std::optional<core::datetime::TimePoint> scan_time;
};

// Overall average and maximum of a metric; each absent when no datapoint carries it.
struct AverageAndMax {
  std::optional<double> average;
  std::optional<double> maximum;
};

class CloudWatchMetricsCollector {
 public:
  // One CloudWatch client of `region`, made through the session.
  CloudWatchMetricsCollector(const tarnveldo::aws::Session& session, const std::string& region);

  // The datapoints of one GetMetricStatistics call, earliest "Timestamp" first (stable), each as
  // CloudWatch returned it. Served from the cache when the same namespace, metric, dimensions
  // (any order), statistics (any order), period and window were asked before. TypeError/KeyError
  // for dimensions that are not a list of Name/Value objects; MetricReadError when the read
  // fails (after the warning "Failed to fetch <ns>/<metric> for <dimensions>").
  // The list returned is the one kept in the cache: a later call for the same request returns
  // the very same list, which stays unchanged and valid as long as the collector lives.
  const nlohmann::json& get_metric_statistics(const MetricQuery& query);

  // Average and Maximum at the default period: the mean of the datapoints' "Average" values and
  // the largest "Maximum". `query.statistics` and `query.period_seconds` are ignored.
  AverageAndMax get_average_and_max(const MetricQuery& query);

  // Mean read and write operations per second (AWS/EBS VolumeReadOps, VolumeWriteOps) of one
  // volume: each hour's "Sum" divided by 3600, averaged over the hours that have data; nothing
  // for a metric without datapoints.
  std::pair<std::optional<double>, std::optional<double>> get_total_io_ops(
      const std::string& volume_id, long long lookback_days = 14,
      std::optional<core::datetime::TimePoint> scan_time = std::nullopt);

  // The cache key text of a request (namespace:metric:Name=Value|...:stats:period:start:end).
  static std::string build_cache_key(const std::string& metric_namespace, const std::string& metric_name,
                                     const nlohmann::json& dimensions, std::vector<std::string> statistics,
                                     long long period, core::datetime::TimePoint start, core::datetime::TimePoint end);

 private:
  std::shared_ptr<tarnveldo::aws::Client> cw_;
  std::map<std::string, nlohmann::json> cache_;
};

}  // namespace tarnveldo::providers::aws
