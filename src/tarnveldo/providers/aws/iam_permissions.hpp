#pragma once
// The IAM actions the scanner needs: one list per rule (the AWS calls its scan makes) and the
// lists of the optional features (pricing context, native recommendations, cost-report queries,
// organization discovery, tag reads, Bedrock, the scan-history bucket).
//
// Every table here is constant-initialised (no dynamic initialisation), so a rule file may read
// RULE_PERMISSIONS from its own static initialiser whatever the link order.
//
// Everything outside SCAN_VAULT_PERMISSIONS is read-only; no list but SCAN_VAULT_PERMISSIONS
// holds an s3:*Object action, since the read statement's resource is "*".

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnveldo::providers::aws {

// A list of IAM action texts ("ec2:DescribeVolumes").
using PermissionList = std::span<const std::string_view>;

struct RulePermissionEntry {
  std::string_view rule_id;
  PermissionList actions;
};

// Rule id -> IAM actions, in a fixed order (ascending rule id).
class RulePermissionTable {
 public:
  constexpr explicit RulePermissionTable(std::span<const RulePermissionEntry> entries) : entries_(entries) {}

  // Every entry, in the table's order.
  constexpr std::span<const RulePermissionEntry> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view rule_id) const { return find(rule_id).has_value(); }

  // The rule ids, in the table's order.
  std::vector<std::string> rule_ids() const;

  // The actions of `rule_id`; nullopt when the table does not hold it.
  std::optional<PermissionList> find(std::string_view rule_id) const;

  // The actions of `rule_id` as texts; KeyError naming the id when the table does not hold it.
  std::vector<std::string> at(std::string_view rule_id) const;

  // The actions of `rule_id` as texts, or `fallback` when the table does not hold it.
  std::vector<std::string> get(std::string_view rule_id, std::vector<std::string> fallback = {}) const;

 private:
  std::span<const RulePermissionEntry> entries_;
};

extern const RulePermissionTable RULE_PERMISSIONS;

// Read by every scan: the account id lookup.
extern const PermissionList COMMON_PERMISSIONS;
// Cost Explorer spend behind the scan's spend context.
extern const PermissionList PRICING_PERMISSIONS;
// Compute Optimizer and Cost Optimization Hub recommendations.
extern const PermissionList INGESTION_PERMISSIONS;
// Cost and Usage Report queries through Athena and the Glue catalog.
extern const PermissionList CUR_PERMISSIONS;
// Discovery of the organization's member accounts.
extern const PermissionList ORG_PERMISSIONS;
// Tag reads of every service the rules scan (exemption and ownership tags).
extern const PermissionList TAGGING_PERMISSIONS;
// Bedrock model, throughput, metric and spend reads.
extern const PermissionList BEDROCK_PERMISSIONS;
// The scan-history bucket: the only write actions, granted on that bucket alone.
extern const PermissionList SCAN_VAULT_PERMISSIONS;

// The actions of a list as owned texts.
std::vector<std::string> to_strings(PermissionList actions);

}  // namespace tarnveldo::providers::aws
