#pragma once
// The Cost Optimization Hub feed: the cost-saving recommendations of AWS Cost Optimization Hub
// (us-east-1), page by page, turned into findings (rule id "HUB-" + the kind of resource;
// evidence "source" "cost-optimization-hub"; pricing basis "actual"). Read-only: ListRecommendations.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/schemas.hpp"
#include "tarnveldo/ingestion/feed_report.hpp"

namespace tarnveldo::ingestion {

// Kinds of resource and of commitment: their category and the findings' resource type.
extern const std::map<std::string, core::Category, std::less<>> _SOURCE_TO_CATEGORY;
extern const std::map<std::string, std::string, std::less<>> _SOURCE_TO_RESOURCE_TYPE;

// Read-only client for AWS Cost Optimization Hub.
class CostOptimizationHubClient {
 public:
  explicit CostOptimizationHubClient(aws::Session session) : _session(std::move(session)) {}

  // The findings in the order the service lists them. Pages ask for the smaller of `max_results`
  // and 100 records; the listing stops once `max_results` findings are held (the last page is
  // taken whole). AWS failures and bad records are logged, never raised, and end the listing
  // with what was read; with `report`, each is also recorded there.
  std::vector<core::Finding> ingest(const std::string& tenant_id = "default", long long max_results = 1000,
                                    FeedReport* report = nullptr) const;

 private:
  aws::Session _session;
};

// One recommendation record; nothing when it has no ARN. A record of the wrong shape throws.
std::optional<core::Finding> _map_recommendation(const nlohmann::json& rec, const std::string& tenant_id);

}  // namespace tarnveldo::ingestion
