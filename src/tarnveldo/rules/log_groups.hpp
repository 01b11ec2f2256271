#pragma once
// What the CloudWatch Logs rules read the same way: the region's log group listing, one group's
// record fields and its tags, with the one policy for a tag read that fails.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::aws {
class Client;
}

namespace tarnveldo::rules {

class ScanContext;
class ResourceGuard;

// The fields of one DescribeLogGroups record that the rules read.
struct LogGroupRecord {
  std::string name;                       // "logGroupName", "" when absent
  long long stored_bytes = 0;             // "storedBytes", 0 when absent or null
  nlohmann::json retention = nullptr;     // "retentionInDays" as listed, null when there is none
};
// TypeError when a field is there but of the wrong kind.
LogGroupRecord read_log_group(const nlohmann::json& group);

// Hands every log group record of the region to `on_group`, in listing order: DescribeLogGroups,
// every page, as the rule's main listing (a failed page fails the rule, keeping `findings`).
void for_each_log_group(aws::Client& logs, std::vector<core::Finding>& findings,
                        const std::function<void(const nlohmann::json& group)>& on_group);

// The tag mapping of a log group (ListTagsLogGroup by name; its "tags", empty when absent).
// Errors pass to the caller.
nlohmann::ordered_json log_group_tags(aws::Client& logs, const std::string& name);

// A log group's tags as a rule may use them after a failed read.
struct LogGroupTags {
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  bool failed = false;
};
// Reads the tags of `name`. A failed read is logged at debug level as "<failure_text> <name>:
// <error>" (no line when `failure_text` is empty); then, with an exemption checker, the error
// passes on (the group's exemption cannot be checked, so `guard` skips it); without one it is
// recorded on `guard` as a fallback and the group goes on with no tags and `failed` set.
LogGroupTags read_log_group_tags(aws::Client& logs, const std::string& name, const ScanContext& ctx,
                                 ResourceGuard& guard, const log::Logger& logger, std::string_view failure_text);

}  // namespace tarnveldo::rules
