#pragma once
// Reading the recommendation feeds' answers: members with a fallback, evidence values, and the
// pages of a list operation.

#include <functional>

#include <nlohmann/json.hpp>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::ingestion::detail {

// The fields every native finding shares: AWS, no tags, priced by AWS itself ("actual"),
// ownership unknown. The feed fills in the rest.
core::FindingFields native_finding_fields();

// A member of `object`, or `fallback` when it is absent.
nlohmann::json member(const nlohmann::json& object, const char* name, const nlohmann::json& fallback);

// The value as evidence: the same document with its members in the order of its text.
core::OrderedJson to_ordered(const nlohmann::json& value);

// Calls `operation` page by page: `request`, with "nextToken" from the second page on, and every
// record of the answer's `list_member` (absent or null: none) handed to `each`. Ends after a page
// without a further token (absent, null or empty), or after a page once `enough` says so. A list
// member that is not a list or a token that is not text is TypeError; a token handed out twice
// is aws::PaginationError, since it would page forever.
void for_each_record(aws::Client& client, const char* operation, const nlohmann::json& request,
                     const char* list_member, const std::function<void(const nlohmann::json&)>& each,
                     const std::function<bool()>& enough = {});

}  // namespace tarnveldo::ingestion::detail
