#include "tarnveldo/providers/aws/cloudwatch.hpp"

#include <algorithm>
#include <chrono>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::providers::aws {
namespace {

namespace dt = core::datetime;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.providers.aws.cloudwatch");
  return instance;
}

const std::vector<std::string>& default_statistics() {
  static const std::vector<std::string> stats = {"Average", "Maximum"};
  return stats;
}

// The dimension's Name and Value texts; TypeError/KeyError for anything else.
std::pair<std::string, std::string> dimension_parts(const nlohmann::json& dimension) {
  if (!dimension.is_object()) throw TypeError("dimensions must hold mappings with \"Name\" and \"Value\"");
  auto name = dimension.find("Name");
  if (name == dimension.end()) throw KeyError("'Name'");
  auto value = dimension.find("Value");
  if (value == dimension.end()) throw KeyError("'Value'");
  if (!name->is_string() || !value->is_string()) throw TypeError("dimension Name and Value must be text");
  return {name->get<std::string>(), value->get<std::string>()};
}

void check_query(const MetricQuery& q) {
  if (!q.dimensions.is_array()) throw TypeError("dimensions must be a list");
}

}  // namespace

CloudWatchMetricsCollector::CloudWatchMetricsCollector(const tarnveldo::aws::Session& session, const std::string& region)
    : cw_(session.client("cloudwatch", region)) {}

std::string CloudWatchMetricsCollector::build_cache_key(const std::string& metric_namespace,
                                                        const std::string& metric_name,
                                                        const nlohmann::json& dimensions,
                                                        std::vector<std::string> statistics, long long period,
                                                        dt::TimePoint start, dt::TimePoint end) {
  if (!dimensions.is_array()) throw TypeError("dimensions must be a list");
  std::vector<std::pair<std::string, std::string>> dims;
  for (const auto& d : dimensions) dims.push_back(dimension_parts(d));
  std::stable_sort(dims.begin(), dims.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string dims_text;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) dims_text += '|';
    dims_text += dims[i].first + "=" + dims[i].second;
  }
  std::sort(statistics.begin(), statistics.end());
  std::string stats_text;
  for (std::size_t i = 0; i < statistics.size(); ++i) {
    if (i) stats_text += ',';
    stats_text += statistics[i];
  }
  return metric_namespace + ":" + metric_name + ":" + dims_text + ":" + stats_text + ":" + std::to_string(period) +
         ":" + dt::isoformat(start) + ":" + dt::isoformat(end);
}

const nlohmann::json& CloudWatchMetricsCollector::get_metric_statistics(const MetricQuery& query) {
  check_query(query);
  const std::vector<std::string> statistics = query.statistics ? *query.statistics : default_statistics();
  const dt::TimePoint end = query.scan_time ? *query.scan_time : dt::now_utc();
  const dt::TimePoint start = end - std::chrono::days(query.lookback_days);
  const std::string key = build_cache_key(query.metric_namespace, query.metric_name, query.dimensions, statistics,
                                          query.period_seconds, start, end);
  if (auto hit = cache_.find(key); hit != cache_.end()) return hit->second;

  nlohmann::json datapoints = nlohmann::json::array();
  try {
    const nlohmann::json request = {
        {"Namespace", query.metric_namespace},
        {"MetricName", query.metric_name},
        {"Dimensions", query.dimensions},
        {"StartTime", dt::iso_z(start)},
        {"EndTime", dt::iso_z(end)},
        {"Period", query.period_seconds},
        {"Statistics", statistics},
    };
    const nlohmann::json reply = cw_->call("GetMetricStatistics", request);
    if (auto it = reply.find("Datapoints"); it != reply.end() && !it->is_null()) {
      if (!it->is_array()) throw tarnveldo::TypeError("Datapoints is not a list");
      std::vector<std::pair<dt::TimePoint, nlohmann::json>> timed;
      for (const auto& point : *it) {
        auto ts = point.is_object() ? point.find("Timestamp") : point.end();
        if (!point.is_object() || ts == point.end()) throw KeyError("'Timestamp'");
        if (!ts->is_string()) throw TypeError("Timestamp is not a time: " + ts->dump());
        auto when = dt::parse_timestamp(ts->get<std::string>());
        if (!when) throw ValueError("unreadable Timestamp " + ts->dump());
        timed.emplace_back(*when, point);
      }
      std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& entry : timed) datapoints.push_back(std::move(entry.second));
    }
  } catch (const std::exception& e) {
    const std::string dims_text = query.dimensions.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    logger()->warn("Failed to fetch {}/{} for {}: {}", query.metric_namespace, query.metric_name, dims_text,
                   describe_exception(e));
    throw MetricReadError("Failed to fetch " + query.metric_namespace + "/" + query.metric_name + " for " +
                              dims_text + ": " + describe_exception(e),
                          std::current_exception());
  }
  return cache_.emplace(key, std::move(datapoints)).first->second;
}

AverageAndMax CloudWatchMetricsCollector::get_average_and_max(const MetricQuery& query) {
  MetricQuery q = query;
  q.statistics = default_statistics();
  q.period_seconds = 3600;
  const nlohmann::json& points = get_metric_statistics(q);
  AverageAndMax result;
  std::vector<double> averages;
  for (const auto& point : points) {
    if (auto a = point.find("Average"); a != point.end() && a->is_number()) averages.push_back(a->get<double>());
    if (auto m = point.find("Maximum"); m != point.end() && m->is_number()) {
      const double value = m->get<double>();
      if (!result.maximum || value > *result.maximum) result.maximum = value;
    }
  }
  if (!averages.empty()) result.average = core::neumaier_sum(averages) / static_cast<double>(averages.size());
  return result;
}

std::pair<std::optional<double>, std::optional<double>> CloudWatchMetricsCollector::get_total_io_ops(
    const std::string& volume_id, long long lookback_days, std::optional<dt::TimePoint> scan_time) {
  // Each VolumeReadOps/VolumeWriteOps datapoint counts the operations of its own sample period
  // (60 s or 300 s), so the rate is the Sum over a period divided by that period's seconds. An
  // hour holds whole sample periods of either length.
  constexpr long long kPeriodSeconds = 3600;
  const nlohmann::json dims = nlohmann::json::array({{{"Name", "VolumeId"}, {"Value", volume_id}}});
  const auto ops_per_second = [&](const char* metric) -> std::optional<double> {
    const nlohmann::json& points = get_metric_statistics({.metric_namespace = "AWS/EBS",
                                                          .metric_name = metric,
                                                          .dimensions = dims,
                                                          .statistics = std::vector<std::string>{"Sum"},
                                                          .period_seconds = kPeriodSeconds,
                                                          .lookback_days = lookback_days,
                                                          .scan_time = scan_time});
    std::vector<double> rates;
    for (const auto& point : points) {
      if (auto sum = point.find("Sum"); sum != point.end() && sum->is_number()) {
        rates.push_back(sum->get<double>() / static_cast<double>(kPeriodSeconds));
      }
    }
    if (rates.empty()) return std::nullopt;
    return core::neumaier_sum(rates) / static_cast<double>(rates.size());
  };
  return {ops_per_second("VolumeReadOps"), ops_per_second("VolumeWriteOps")};
}

}  // namespace tarnveldo::providers::aws
