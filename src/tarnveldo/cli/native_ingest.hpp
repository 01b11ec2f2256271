#pragma once
// `scan --ingest-native`: AWS's own recommendations (Compute Optimizer, Cost Optimization Hub)
// read for one account and merged with the rules' findings, so that each resource appears once.

#include <string>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::cli {

// The feeds' names in failed_rules.
inline constexpr const char* kComputeOptimizerFeed = "native:compute-optimizer";
inline constexpr const char* kCostOptimizationHubFeed = "native:cost-optimization-hub";

// For one account, through that account's session: scores the rule findings, reads the Compute
// Optimizer feed over `regions` and the Cost Optimization Hub feed once, merges the native
// findings into `findings` and scores those still without a priority label (the native-only
// ones; a merged finding keeps its rule finding's priority). A feed read that failed is appended
// to `failures` under the feed's name; an account that has not opted in to a service, or a
// region where it is not offered, is only logged.
void ingest_native(const aws::Session& session, const std::string& account_id, const std::vector<std::string>& regions,
                   const std::string& tenant_id, std::vector<core::Finding>& findings,
                   std::vector<core::RuleFailure>& failures);

// Scores, in place, the findings that have no priority label yet.
void score_unlabelled(std::vector<core::Finding>& findings);

}  // namespace tarnveldo::cli
