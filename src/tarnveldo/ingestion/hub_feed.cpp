#include "tarnveldo/ingestion/hub_feed.hpp"

#include <algorithm>
#include <cctype>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/ingestion/feed_records.hpp"

namespace tarnveldo::ingestion {

using core::Category;
using nlohmann::json;
using core::OrderedJson;

const std::map<std::string, Category, std::less<>> _SOURCE_TO_CATEGORY = {
    {"Ec2Instance", Category::OVERPROVISIONED},
    {"EbsVolume", Category::OVERPROVISIONED},
    {"LambdaFunction", Category::OVERPROVISIONED},
    {"EcsService", Category::OVERPROVISIONED},
    {"Ec2AutoScalingGroup", Category::OVERPROVISIONED},
    {"RdsDbInstance", Category::OVERPROVISIONED},
    {"RdsDbInstanceStorage", Category::OVERPROVISIONED},
    {"Ec2InstanceSavingsPlans", Category::COMMITMENT_MISMATCH},
    {"ComputeSavingsPlans", Category::COMMITMENT_MISMATCH},
    {"SageMakerSavingsPlans", Category::COMMITMENT_MISMATCH},
    {"Ec2ReservedInstances", Category::COMMITMENT_MISMATCH},
    {"RdsReservedInstances", Category::COMMITMENT_MISMATCH},
    {"ElastiCacheReservedNodes", Category::COMMITMENT_MISMATCH},
    {"OpenSearchReservedInstances", Category::COMMITMENT_MISMATCH},
    {"RedshiftReservedNodes", Category::COMMITMENT_MISMATCH},
    // The service's own names of these commitment kinds.
    {"ElastiCacheReservedInstances", Category::COMMITMENT_MISMATCH},
    {"RedshiftReservedInstances", Category::COMMITMENT_MISMATCH},
    {"DynamoDbReservedCapacity", Category::COMMITMENT_MISMATCH},
    {"MemoryDbReservedInstances", Category::COMMITMENT_MISMATCH},
};

const std::map<std::string, std::string, std::less<>> _SOURCE_TO_RESOURCE_TYPE = {
    {"Ec2Instance", "ec2:instance"},
    {"EbsVolume", "ec2:volume"},
    {"LambdaFunction", "lambda:function"},
    {"EcsService", "ecs:service"},
    {"Ec2AutoScalingGroup", "autoscaling:group"},
    {"RdsDbInstance", "rds:instance"},
    {"RdsDbInstanceStorage", "rds:storage"},
    {"Ec2InstanceSavingsPlans", "ce:savings-plan"},
    {"ComputeSavingsPlans", "ce:savings-plan"},
    {"SageMakerSavingsPlans", "ce:savings-plan"},
    {"Ec2ReservedInstances", "ce:reservation"},
    {"RdsReservedInstances", "ce:reservation"},
    {"ElastiCacheReservedNodes", "ce:reservation"},
    {"OpenSearchReservedInstances", "ce:reservation"},
    {"RedshiftReservedNodes", "ce:reservation"},
    {"ElastiCacheReservedInstances", "ce:reservation"},
    {"RedshiftReservedInstances", "ce:reservation"},
    {"DynamoDbReservedCapacity", "ce:reservation"},
    {"MemoryDbReservedInstances", "ce:reservation"},
};

namespace {

log::Logger logger() {
  static log::Logger l = log::get("tarnveldo.ingestion.hub_feed");
  return l;
}

using detail::member;
using detail::to_ordered;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The kind of resource or commitment a record is about: its "currentResourceType" when that is
// non-empty text ("source" names where the recommendation came from, such as ComputeOptimizer),
// else its "source".
std::string record_kind(const json& rec) {
  auto current = rec.find("currentResourceType");
  if (current != rec.end() && current->is_string() && !current->get_ref<const std::string&>().empty()) {
    return current->get<std::string>();
  }
  const json source = member(rec, "source", "");
  if (!source.is_string()) throw TypeError("source must be text");
  return source.get<std::string>();
}

// An AccessDeniedException that says the account is not enrolled in Cost Optimization Hub.
bool not_enrolled(const aws::ServiceError& error) {
  return lower(error.message()).find("not enrolled") != std::string::npos;
}

}  // namespace

std::optional<core::Finding> _map_recommendation(const json& rec, const std::string& tenant_id) {
  if (!rec.is_object()) throw TypeError("rec must be a mapping");
  const std::string kind = record_kind(rec);
  auto category = _SOURCE_TO_CATEGORY.find(kind);
  const std::string fallback_type = "hub:" + lower(kind);
  auto type = _SOURCE_TO_RESOURCE_TYPE.find(kind);
  const std::string resource_type = type != _SOURCE_TO_RESOURCE_TYPE.end() ? type->second : fallback_type;

  json arn_value = rec.contains("resourceArn") ? rec["resourceArn"] : member(rec, "recommendationResourceArn", "");
  if (arn_value.is_null()) return std::nullopt;
  if (!arn_value.is_string()) throw TypeError("resourceArn must be text");
  const std::string arn = arn_value.get<std::string>();
  if (arn.empty()) return std::nullopt;

  std::string resource_id = arn.substr(arn.rfind('/') == std::string::npos ? 0 : arn.rfind('/') + 1);
  if (auto colon = resource_id.rfind(':'); colon != std::string::npos) resource_id = resource_id.substr(colon + 1);
  const auto fields = detail::arn_fields(arn);
  const std::string account_id = fields.size() >= 5 ? fields[4] : "unknown";
  const std::string region = fields.size() >= 4 && !fields[3].empty() ? fields[3] : "us-east-1";

  json savings = member(rec, "estimatedMonthlySavings", 0.0);
  if (savings.is_object()) savings = member(savings, "value", 0.0);
  const json recommendation_id = member(rec, "recommendationId", "");
  std::string record = arn;
  if (recommendation_id.is_string() && !recommendation_id.get_ref<const std::string&>().empty()) {
    record = "recommendation " + recommendation_id.get<std::string>() + " for " + arn;
  }
  const double monthly = detail::monthly_savings(savings, "estimatedMonthlySavings", record);
  const json percentage = member(rec, "estimatedSavingsPercentage", 0.0);
  const double percent = detail::finite_number(percentage, "estimatedSavingsPercentage");
  const core::Confidence confidence = percent >= 50   ? core::Confidence::HIGH
                                      : percent >= 20 ? core::Confidence::MEDIUM
                                                      : core::Confidence::LOW;
  const core::BlastRadiusLevel blast = resource_type.starts_with("ce:") ? core::BlastRadiusLevel::LOW
                                       : resource_type == "ec2:instance" || resource_type == "rds:instance"
                                           ? core::BlastRadiusLevel::HIGH
                                           : core::BlastRadiusLevel::MEDIUM;

  OrderedJson evidence = OrderedJson::object();
  evidence["source"] = "cost-optimization-hub";
  evidence["recommendation_id"] = to_ordered(member(rec, "recommendationId", ""));
  evidence["action_type"] = to_ordered(member(rec, "actionType", ""));
  evidence["current_resource_summary"] = to_ordered(member(rec, "currentResourceSummary", ""));
  evidence["recommended_resource_summary"] = to_ordered(member(rec, "recommendedResourceSummary", ""));
  evidence["estimated_savings_percentage"] = to_ordered(percentage);

  core::FindingFields f = detail::native_finding_fields();
  f.tenant_id = tenant_id;
  f.account_id = account_id;
  f.region = region;
  f.resource_id = std::move(resource_id);
  f.resource_type = resource_type;
  f.rule_id = "HUB-" + kind;
  f.category = category != _SOURCE_TO_CATEGORY.end() ? category->second : Category::OVERPROVISIONED;
  f.confidence = confidence;
  f.evidence = std::move(evidence);
  f.blast_radius = blast;
  f.estimated_monthly_waste_usd = monthly;
  return core::Finding::create(std::move(f));
}

std::vector<core::Finding> CostOptimizationHubClient::ingest(const std::string& tenant_id, long long max_results,
                                                             FeedReport* report) const {
  std::shared_ptr<aws::Client> client;
  try {
    client = _session.client("cost-optimization-hub", "us-east-1");
  } catch (const std::exception& e) {
    logger()->warn("Could not create Cost Optimization Hub client: {}", feed_error_text(e));
    if (report != nullptr) report->failures.push_back(FeedFailure{"us-east-1", feed_error_text(e)});
    return {};
  }
  std::vector<core::Finding> findings;
  std::size_t dropped = 0;
  try {
    json request = json::object();
    request["maxResults"] = std::min<long long>(max_results, 100);
    detail::for_each_record(
        *client, "ListRecommendations", request, "items",
        [&](const json& rec) {
          try {
            if (auto finding = _map_recommendation(rec, tenant_id)) findings.push_back(std::move(*finding));
          } catch (const UnusableSavings& e) {
            logger()->warn("Dropped Cost Optimization Hub {}", e.what());
            ++dropped;
          }
        },
        [&] { return static_cast<long long>(findings.size()) >= max_results; });
  } catch (const aws::ServiceError& e) {
    if (e.code() == "AccessDeniedException") {
      logger()->warn(
          "Access denied for Cost Optimization Hub. Ensure the IAM policy includes cost-optimization-hub:ListRecommendations");
    } else {
      logger()->warn("Cost Optimization Hub ingestion failed: {}", feed_error_text(e));
    }
    if (report != nullptr) {
      // An account that is not enrolled is answered with an access denial that says so: a skip.
      const bool skip = e.code() == "AccessDeniedException" && not_enrolled(e);
      (skip ? report->skipped : report->failures).push_back(FeedFailure{"us-east-1", feed_error_text(e)});
    }
  } catch (const std::exception& e) {
    logger()->warn("Cost Optimization Hub ingestion failed: {}", feed_error_text(e));
    if (report != nullptr) report->failures.push_back(FeedFailure{"us-east-1", feed_error_text(e)});
  }
  if (report != nullptr) report->dropped += dropped;
  logger()->info("Ingested {} findings from Cost Optimization Hub{}", findings.size(), dropped_note(dropped));
  return findings;
}

}  // namespace tarnveldo::ingestion
