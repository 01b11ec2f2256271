#include "tarnveldo/rules/log_groups.hpp"

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/rules/support.hpp"

namespace tarnveldo::rules {

LogGroupRecord read_log_group(const nlohmann::json& group) {
  LogGroupRecord record;
  record.name = text_field(group, "logGroupName");
  auto bytes = group.find("storedBytes");
  if (bytes != group.end() && !bytes->is_null()) {
    if (!bytes->is_number_integer()) throw TypeError("storedBytes is not a whole number");
    record.stored_bytes = bytes->get<long long>();
  }
  auto retention = group.find("retentionInDays");
  if (retention != group.end()) record.retention = *retention;
  return record;
}

void for_each_log_group(aws::Client& logs, std::vector<core::Finding>& findings,
                        const std::function<void(const nlohmann::json& group)>& on_group) {
  paginate_listing(logs, "DescribeLogGroups", nlohmann::json::object(), findings, [&](const nlohmann::json& page) {
    for (const auto& group : list_field(page, "logGroups")) on_group(group);
  });
}

nlohmann::ordered_json log_group_tags(aws::Client& logs, const std::string& name) {
  const nlohmann::json reply = logs.call("ListTagsLogGroup", {{"logGroupName", name}});
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  auto it = reply.find("tags");
  if (it == reply.end() || it->is_null()) return tags;
  if (!it->is_object()) throw TypeError("tags is not a mapping");
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string()) throw TypeError("tag value of " + key + " is not text");
    tags[key] = value;
  }
  return tags;
}

LogGroupTags read_log_group_tags(aws::Client& logs, const std::string& name, const ScanContext& ctx,
                                 ResourceGuard& guard, const log::Logger& logger, std::string_view failure_text) {
  LogGroupTags out;
  try {
    out.tags = log_group_tags(logs, name);
  } catch (const std::exception& e) {
    if (!failure_text.empty()) logger->debug("{} {}: {}", failure_text, name, describe_exception(e));
    if (ctx.checker()) throw;
    guard.fallback(name, "tags", e);
    out.tags = nlohmann::ordered_json::object();
    out.failed = true;
  }
  return out;
}

}  // namespace tarnveldo::rules
