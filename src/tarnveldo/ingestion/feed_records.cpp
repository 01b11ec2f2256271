#include "tarnveldo/ingestion/feed_records.hpp"

#include <set>
#include <string>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"

namespace tarnveldo::ingestion::detail {

using nlohmann::json;

json member(const json& object, const char* name, const json& fallback) {
  auto it = object.find(name);
  return it == object.end() ? fallback : *it;
}

core::FindingFields native_finding_fields() {
  core::FindingFields fields;
  fields.cloud = core::Cloud::AWS;
  fields.tags = core::OrderedJson::object();
  fields.pricing_basis = "actual";
  fields.ownership_signal = core::OwnershipSignal::UNKNOWN;
  return fields;
}

core::OrderedJson to_ordered(const json& value) { return core::OrderedJson::parse(value.dump()); }

void for_each_record(aws::Client& client, const char* operation, const json& request, const char* list_member,
                     const std::function<void(const json&)>& each, const std::function<bool()>& enough) {
  std::string token;
  std::set<std::string> seen_tokens;
  for (;;) {
    json page_request = request;
    if (!token.empty()) page_request["nextToken"] = token;
    const json response = client.call(operation, page_request);
    auto items = response.find(list_member);
    if (items != response.end() && !items->is_null()) {
      if (!items->is_array()) throw TypeError(std::string(list_member) + " must be a list");
      for (const auto& rec : *items) each(rec);
    }
    auto next = response.find("nextToken");
    if (next == response.end() || next->is_null()) break;
    if (!next->is_string()) throw TypeError("nextToken must be text");
    token = next->get<std::string>();
    if (token.empty() || (enough && enough())) break;
    if (!seen_tokens.insert(token).second) throw aws::PaginationError("the service repeated the page token " + token);
  }
}

}  // namespace tarnveldo::ingestion::detail
