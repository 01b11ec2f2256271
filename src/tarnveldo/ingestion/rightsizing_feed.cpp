#include "tarnveldo/ingestion/rightsizing_feed.hpp"

#include <set>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/ingestion/feed_records.hpp"

namespace tarnveldo::ingestion {

namespace {

using nlohmann::json;
using core::OrderedJson;
using detail::member;
using detail::to_ordered;

log::Logger logger() {
  static log::Logger l = log::get("tarnveldo.ingestion.rightsizing_feed");
  return l;
}

const json& checked_object(const json& value, const char* what) {
  if (!value.is_object()) throw TypeError(std::string(what) + " must be an object");
  return value;
}

// The ARN of a record, or nothing when absent or empty; an ARN that is not text throws.
std::optional<std::string> record_arn(const json& rec, const char* name) {
  checked_object(rec, "a recommendation record");
  auto it = rec.find(name);
  if (it == rec.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError(std::string(name) + " must be text");
  if (it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string after_last(const std::string& text, char separator) {
  const std::size_t at = text.rfind(separator);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// The first recommendation option, or nothing when the options list is empty.
std::optional<json> first_option(const json& rec, const char* name) {
  const json options = member(rec, name, json::array());
  if (!options.is_array()) throw TypeError(std::string(name) + " must be a list");
  if (options.empty()) return std::nullopt;
  return checked_object(options.front(), name);
}

// The option's savingsOpportunity.estimatedMonthlySavings.value, 0.0 where a member is absent;
// UnusableSavings naming the record's ARN for a number that is no usable amount.
double option_savings(const json& option, const std::string& arn) {
  const json opportunity = member(option, "savingsOpportunity", json::object());
  checked_object(opportunity, "savingsOpportunity");
  const json monthly = member(opportunity, "estimatedMonthlySavings", json::object());
  checked_object(monthly, "estimatedMonthlySavings");
  return detail::monthly_savings(member(monthly, "value", 0.0), "estimatedMonthlySavings.value", arn);
}

struct Resource {
  std::string account_id;
  std::string region;
};

Resource arn_resource(const std::string& arn) {
  const auto fields = detail::arn_fields(arn);
  return Resource{fields.size() >= 5 ? fields[4] : "unknown", fields.size() >= 4 ? fields[3] : "us-east-1"};
}

core::Finding build(const std::string& tenant_id, const std::string& arn, std::string resource_id,
                    const char* resource_type, const char* rule_id, core::Confidence confidence, OrderedJson evidence,
                    core::BlastRadiusLevel blast, double waste) {
  const Resource where = arn_resource(arn);
  core::FindingFields fields = detail::native_finding_fields();
  fields.tenant_id = tenant_id;
  fields.account_id = where.account_id;
  fields.region = where.region;
  fields.resource_id = std::move(resource_id);
  fields.resource_type = resource_type;
  fields.rule_id = rule_id;
  fields.category = core::Category::OVERPROVISIONED;
  fields.confidence = confidence;
  fields.evidence = std::move(evidence);
  fields.blast_radius = blast;
  fields.estimated_monthly_waste_usd = waste;
  return core::Finding::create(std::move(fields));
}

// An account that has not opted in, or a region where the service is not offered: a skip.
bool is_refusal(const std::exception& error) {
  if (dynamic_cast<const aws::UnknownEndpointError*>(&error) != nullptr) return true;
  if (const auto* service = dynamic_cast<const aws::ServiceError*>(&error)) {
    return service->code() == "OptInRequiredException" || service->code() == "OptInRequired";
  }
  return false;
}

void record(FeedReport* report, const std::string& region, const std::exception& error) {
  if (report == nullptr) return;
  FeedFailure failure{region, feed_error_text(error)};
  (is_refusal(error) ? report->skipped : report->failures).push_back(std::move(failure));
}

using Mapper = std::optional<core::Finding> (*)(const json&, const std::string&);

// Every page of one list operation; a failure keeps the findings made before it.
// A record whose savings are no usable amount is dropped with a warning and counted in `report`.
std::vector<core::Finding> run_listing(aws::Client& client, const std::string& tenant_id, const std::string& region,
                                       FeedReport* report, const char* operation, const char* list_member,
                                       Mapper mapper, const char* kind) {
  std::vector<core::Finding> findings;
  try {
    detail::for_each_record(client, operation, json::object(), list_member, [&](const json& rec) {
      try {
        if (auto finding = mapper(rec, tenant_id)) findings.push_back(std::move(*finding));
      } catch (const UnusableSavings& e) {
        logger()->warn("Dropped {} Compute Optimizer record {}", kind, e.what());
        if (report != nullptr) ++report->dropped;
      }
    });
  } catch (const std::exception& e) {
    logger()->warn("{} Compute Optimizer failed in {}: {}", kind, region, feed_error_text(e));
    record(report, region, e);
  }
  return findings;
}

}  // namespace

std::optional<core::Finding> _map_ec2_recommendation(const json& rec, const std::string& tenant_id) {
  const auto arn = record_arn(rec, "instanceArn");
  if (!arn) return std::nullopt;
  const std::string resource_id = after_last(*arn, '/');
  const json finding = member(rec, "finding", "");
  // The service model spells the values Overprovisioned and Underprovisioned; the API reference
  // says responses carry OVER_PROVISIONED and UNDER_PROVISIONED. Both spellings are read.
  static const std::set<std::string, std::less<>> accepted = {"OVER_PROVISIONED", "UNDER_PROVISIONED",
                                                              "Overprovisioned", "Underprovisioned"};
  if (!finding.is_string() || !accepted.contains(finding.get_ref<const std::string&>())) return std::nullopt;

  core::Confidence confidence = core::Confidence::MEDIUM;
  const json current_type = member(rec, "currentInstanceType", "unknown");
  json recommended_type = current_type;
  double savings = 0.0;
  if (auto option = first_option(rec, "recommendationOptions")) {
    recommended_type = member(*option, "instanceType", current_type);
    const json risk = member(*option, "performanceRisk", 0.0);
    if (!risk.is_number()) throw TypeError("performanceRisk must be a number");
    const double value = risk.get<double>();
    confidence = value <= 2.0 ? core::Confidence::HIGH : value <= 4.0 ? core::Confidence::MEDIUM : core::Confidence::LOW;
    savings = option_savings(*option, *arn);
  }
  OrderedJson evidence = OrderedJson::object();
  evidence["source"] = "compute-optimizer";
  evidence["finding_type"] = to_ordered(finding);
  evidence["current_instance_type"] = to_ordered(current_type);
  evidence["recommended_instance_type"] = to_ordered(recommended_type);
  evidence["finding_reasons"] = to_ordered(member(rec, "findingReasonCodes", json::array()));
  return build(tenant_id, *arn, resource_id, "ec2:instance", "CO-EC2-RIGHTSIZE", confidence, std::move(evidence),
               core::BlastRadiusLevel::HIGH, savings);
}

std::optional<core::Finding> _map_ebs_recommendation(const json& rec, const std::string& tenant_id) {
  const auto arn = record_arn(rec, "volumeArn");
  if (!arn) return std::nullopt;
  const std::string resource_id = after_last(*arn, '/');
  const json finding = member(rec, "finding", "");
  if (finding != "NotOptimized") return std::nullopt;
  const json current = member(rec, "currentConfiguration", json::object());
  checked_object(current, "currentConfiguration");
  double savings = 0.0;
  if (auto option = first_option(rec, "volumeRecommendationOptions")) savings = option_savings(*option, *arn);
  OrderedJson evidence = OrderedJson::object();
  evidence["source"] = "compute-optimizer";
  evidence["finding_type"] = to_ordered(finding);
  evidence["current_volume_type"] = to_ordered(member(current, "volumeType", ""));
  evidence["current_size_gb"] = to_ordered(member(current, "volumeSize", 0));
  evidence["current_iops"] = to_ordered(member(current, "volumeBaselineIOPS", 0));
  return build(tenant_id, *arn, resource_id, "ec2:volume", "CO-EBS-RIGHTSIZE", core::Confidence::MEDIUM,
               std::move(evidence), core::BlastRadiusLevel::MEDIUM, savings);
}

std::optional<core::Finding> _map_lambda_recommendation(const json& rec, const std::string& tenant_id) {
  const auto arn = record_arn(rec, "functionArn");
  if (!arn) return std::nullopt;
  // arn:aws:lambda:REGION:ACCOUNT:function:NAME[:VERSION]: the function's name.
  const auto fields = detail::arn_fields(*arn);
  const std::string resource_id = fields.size() >= 7 ? fields[6] : after_last(*arn, ':');
  const json finding = member(rec, "finding", "");
  if (finding != "NotOptimized") return std::nullopt;
  double savings = 0.0;
  if (auto option = first_option(rec, "memorySizeRecommendationOptions")) savings = option_savings(*option, *arn);
  OrderedJson evidence = OrderedJson::object();
  evidence["source"] = "compute-optimizer";
  evidence["finding_type"] = to_ordered(finding);
  evidence["current_memory_mb"] = to_ordered(member(rec, "currentMemorySize", 0));
  return build(tenant_id, *arn, resource_id, "lambda:function", "CO-LAMBDA-RIGHTSIZE", core::Confidence::MEDIUM,
               std::move(evidence), core::BlastRadiusLevel::LOW, savings);
}

std::vector<core::Finding> ComputeOptimizerClient::_ingest_ec2(aws::Client& client, const std::string& tenant_id,
                                                               const std::string& region, FeedReport* report) const {
  return run_listing(client, tenant_id, region, report, "GetEC2InstanceRecommendations", "instanceRecommendations",
                     &_map_ec2_recommendation, "EC2");
}

std::vector<core::Finding> ComputeOptimizerClient::_ingest_ebs(aws::Client& client, const std::string& tenant_id,
                                                               const std::string& region, FeedReport* report) const {
  return run_listing(client, tenant_id, region, report, "GetEBSVolumeRecommendations", "volumeRecommendations",
                     &_map_ebs_recommendation, "EBS");
}

std::vector<core::Finding> ComputeOptimizerClient::_ingest_lambda(aws::Client& client, const std::string& tenant_id,
                                                                  const std::string& region, FeedReport* report) const {
  return run_listing(client, tenant_id, region, report, "GetLambdaFunctionRecommendations",
                     "lambdaFunctionRecommendations", &_map_lambda_recommendation, "Lambda");
}

std::vector<core::Finding> ComputeOptimizerClient::ingest(const std::string& tenant_id,
                                                          const std::optional<std::vector<std::string>>& regions,
                                                          FeedReport* report) const {
  const std::vector<std::string> region_list = regions ? *regions : std::vector<std::string>{"us-east-1"};
  FeedReport own_report;
  if (report == nullptr) report = &own_report;
  const std::size_t dropped_before = report->dropped;
  std::vector<core::Finding> result;
  for (const auto& region : region_list) {
    std::shared_ptr<aws::Client> client;
    try {
      client = _session.client("compute-optimizer", region);
    } catch (const std::exception& e) {
      logger()->warn("Could not create Compute Optimizer client for {}: {}", region, feed_error_text(e));
      record(report, region, e);
      continue;
    }
    for (auto& finding : _ingest_ec2(*client, tenant_id, region, report)) result.push_back(std::move(finding));
    for (auto& finding : _ingest_ebs(*client, tenant_id, region, report)) result.push_back(std::move(finding));
    for (auto& finding : _ingest_lambda(*client, tenant_id, region, report)) result.push_back(std::move(finding));
  }
  logger()->info("Ingested {} findings from Compute Optimizer{}", result.size(),
                 dropped_note(report->dropped - dropped_before));
  return result;
}

}  // namespace tarnveldo::ingestion
