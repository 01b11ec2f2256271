#include "tarnveldo/cli/native_ingest.hpp"

#include <set>

#include "tarnveldo/core/priority.hpp"
#include "tarnveldo/ingestion/dedup.hpp"
#include "tarnveldo/ingestion/hub_feed.hpp"
#include "tarnveldo/ingestion/rightsizing_feed.hpp"

namespace tarnveldo::cli {

void score_unlabelled(std::vector<core::Finding>& findings) {
  std::vector<core::Finding> unlabelled;
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (findings[i].priority_label) continue;
    unlabelled.push_back(findings[i]);
    places.push_back(i);
  }
  core::PriorityEngine().score_batch(unlabelled);
  for (std::size_t j = 0; j < places.size(); ++j) {
    findings[places[j]].priority_score = unlabelled[j].priority_score;
    findings[places[j]].priority_label = unlabelled[j].priority_label;
  }
}

void ingest_native(const aws::Session& session, const std::string& account_id, const std::vector<std::string>& regions,
                   const std::string& tenant_id, std::vector<core::Finding>& findings,
                   std::vector<core::RuleFailure>& failures) {
  core::PriorityEngine().score_batch(findings);

  ingestion::FeedReport rightsizing_report;
  std::vector<core::Finding> native =
      ingestion::ComputeOptimizerClient(session).ingest(tenant_id, regions, &rightsizing_report);
  ingestion::FeedReport hub_report;
  for (auto& finding : ingestion::CostOptimizationHubClient(session).ingest(tenant_id, 1000, &hub_report)) {
    native.push_back(std::move(finding));
  }
  // One entry per feed and region, with the first error there (a denied account fails all three
  // Compute Optimizer listings of a region alike).
  auto record = [&](const char* feed, const ingestion::FeedReport& report) {
    std::set<std::string> regions_failed;
    for (const auto& failure : report.failures) {
      if (!regions_failed.insert(failure.region).second) continue;
      failures.push_back(core::RuleFailure{feed, failure.region, account_id, failure.error});
    }
  };
  record(kComputeOptimizerFeed, rightsizing_report);
  record(kCostOptimizationHubFeed, hub_report);

  findings = ingestion::deduplicate(findings, native);
  score_unlabelled(findings);
}

}  // namespace tarnveldo::cli
