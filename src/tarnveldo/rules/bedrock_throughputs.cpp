#include "tarnveldo/rules/bedrock_throughputs.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/providers/aws/modelcatalog.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules {

bool list_provisioned_throughputs(aws::Client& bedrock, const log::Logger& logger, std::string_view rule_id,
                                  const std::string& region, std::vector<nlohmann::json>& throughputs) {
  // The listing comes before any finding, so a failed page has no findings to carry.
  std::vector<core::Finding> none;
  try {
    paginate_listing(bedrock, "ListProvisionedModelThroughputs", {{"maxResults", 100}}, none,
                     [&](const nlohmann::json& page) {
                       for (const auto& record : list_field(page, "provisionedModelSummaries")) {
                         throughputs.push_back(record);
                       }
                     });
  } catch (const std::exception& e) {
    if (providers::aws::is_bedrock_unavailable_error(e)) {
      logger->debug("{}: Skipping {}: Bedrock unavailable", rule_id, region);
      throughputs.clear();
      return false;
    }
    if (dynamic_cast<const aws::ServiceError*>(&e) || dynamic_cast<const aws::ClientSideError*>(&e)) {
      const std::string failed =
          std::string(rule_id) + ": list_provisioned_model_throughputs failed in " + region + ". ";
      const std::string service = "Bedrock in " + region;
      const std::string denied = failed + "Required IAM: bedrock:ListProvisionedModelThroughputs. ({})";
      const std::string other = failed + "({})";
      logger->warn("{}", failed_read_warning(rule_id, e,
                                             {.service = service,
                                              .attempts = bedrock.max_attempts(),
                                              .denied = denied,
                                              .failed = other}));
    }
    throw;
  }
  return true;
}

std::string throughput_model_id(const nlohmann::json& throughput, std::string_view fallback) {
  std::string arn = text_field(throughput, "modelArn");
  if (arn.empty()) arn = text_field(throughput, "foundationModelArn");
  std::string model_id = providers::aws::strip_arn(arn);
  if (model_id.empty()) model_id = text_field(throughput, "modelId", fallback);
  return model_id;
}

long long throughput_model_units(const nlohmann::json& throughput) {
  for (const char* key : {"modelUnits", "desiredModelUnits"}) {
    auto it = throughput.find(key);
    if (it == throughput.end() || it->is_null()) continue;
    if (it->is_boolean()) throw TypeError(std::string(key) + " is not a number");
    if (it->is_number_integer()) {
      if (it->get<long long>() == 0) continue;
      return it->get<long long>();
    }
    if (it->is_number_float()) {
      const double units = it->get<double>();
      if (units == 0.0) continue;
      if (!std::isfinite(units) || std::fabs(units) >= 9.2e18) throw ValueError(std::string(key) + " is out of range");
      return static_cast<long long>(std::trunc(units));
    }
    if (it->is_string()) {
      const std::string text = it->get<std::string>();
      if (text.empty()) continue;
      // A whole number, optionally signed and surrounded by blanks.
      const auto first = text.find_first_not_of(" \t\n\r\f\v");
      const auto last = text.find_last_not_of(" \t\n\r\f\v");
      std::string_view digits = first == std::string::npos ? std::string_view() : std::string_view(text).substr(first, last - first + 1);
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      long long units = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), units);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        throw ValueError(std::string("invalid literal for int() with base 10: '") + text + "'");
      }
      return units;  // a present "0" is not empty: it stands, as 0
    }
    throw TypeError(std::string(key) + " is not a number");
  }
  return 0;
}

bool has_throughput_owner_key(const nlohmann::ordered_json& tags) {
  return has_owner_key(tags, {"Owner", "owner", "Team", "team", "CostCentre", "cost-centre"});
}

}  // namespace tarnveldo::rules
