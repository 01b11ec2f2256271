#pragma once
// The scan envelope: one scan's findings with the totals and context every output reads, the
// record of a rule (or account) that failed during the scan, the per-account summaries, and
// the one builder the scan driver uses to put an envelope together.

#include <optional>
#include <string>
#include <vector>

#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::core {

// One rule that failed during a scan (an account that could not be scanned is recorded with
// the rule id "account"). Outputs pass these records on unchanged; a non-empty list marks the
// scan as partial.
inline constexpr const char* FAILED_ACCOUNT_RULE_ID = "account";

struct RuleFailure {
  std::string rule_id;
  std::string region;
  std::string account_id;
  std::string error;

  // {"rule_id", "region", "account_id", "error"}, in this order.
  OrderedJson to_dict() const;

  friend bool operator==(const RuleFailure&, const RuleFailure&) = default;
};

// One scanned account's share of the findings.
struct AccountSummary {
  std::string account_id;
  std::string account_name;
  long long finding_count = 0;
  double monthly_waste_usd = 0.0;

  // {"account_id", "account_name", "finding_count", "monthly_waste_usd"}, in this order.
  OrderedJson to_dict() const;

  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

// The largest amount of money a scan holds, in USD: a finding's monthly, adjusted or cumulative
// waste, a total or an account's share. Far beyond any real bill (and beyond anything prices up to
// the pricing snapshot's ceiling make for real quantities), low enough that sums of any number of
// findings stay finite.
inline constexpr double MAX_AMOUNT_USD = 1e15;

// ValueError when an amount of `finding` (its estimated, adjusted or cumulative waste) is not a
// finite number or lies beyond MAX_AMOUNT_USD either way. The message names the key and the value.
void check_finding_amounts(const Finding& finding);

// check_finding_amounts, and a ValueError naming the key when any other number of `finding` that
// an output writes (its priority score, a value of its evidence or tags) is not finite.
void check_finding_writable(const Finding& finding);

// A finding's monthly waste as every total counts it: its estimated monthly waste when that is
// set and not zero, otherwise 0.0.
double finding_waste(const Finding& finding);

// One scan's results as the outputs read them.
struct ScanEnvelope {
  std::vector<Finding> findings;
  long long finding_count = 0;
  double total_monthly_waste_usd = 0.0;
  double total_annual_waste_usd = 0.0;
  // The waste as a percentage of the total cloud spend (12.5 meaning 12.5 %), when known.
  std::optional<double> spend_context_pct;
  std::string tenant_id = "default";
  std::string provider = "aws";
  std::vector<std::string> regions;
  std::string scan_profile;
  std::string scanned_at;  // ISO-8601 ("2025-03-01T09:30:12.345678+00:00")
  std::string integrity_checksum;
  std::string pricing_basis = "on-demand";
  double discount_factor = 1.0;
  std::vector<RuleFailure> failed_rules;
  std::vector<AccountSummary> account_summaries;

  // The whole envelope as JSON, keys in this order: "tenant_id", "provider", "regions",
  // "scan_profile", "scanned_at", "integrity_checksum", "finding_count",
  // "total_monthly_waste_usd", "total_annual_waste_usd", "spend_context_pct" (null when
  // unknown), "pricing_basis", "discount_factor", "failed_rules" (RuleFailure objects),
  // "account_summaries" (AccountSummary objects) and "findings" (each finding's JSON object).
  OrderedJson to_dict() const;
  // to_dict with an empty "findings" list.
  OrderedJson to_dict_without_findings() const;

  // The inverse of to_dict, for a saved scan; findings through Finding::from_dict. Required:
  // "tenant_id", "provider", "regions", "scanned_at", "finding_count",
  // "total_monthly_waste_usd", "total_annual_waste_usd", "failed_rules" and "findings"
  // (KeyError naming the key). The others may be missing or null and then take the defaults
  // above (no summaries, unknown spend share). A value of the wrong JSON kind is a TypeError
  // naming its key ("findings[2]: ..." inside a list). Of the values, the amounts are checked
  // (a ValueError naming the key for one beyond MAX_AMOUNT_USD); the others are not, nor is the
  // integrity checksum (compare it with findings_checksum).
  static ScanEnvelope from_dict(const OrderedJson& data);

  // One item of the "findings" list, as from_dict reads it: a TypeError "'findings[3]' must be
  // an object" for an item that is not one, and a finding's own error with "findings[3]: "
  // before it.
  static Finding finding_from_dict(std::size_t index, const OrderedJson& item);
};

// The integrity checksum of a scan's findings: the SHA-256 (hex) of the canonical JSON text
// (keys sorted, no blanks, ASCII) of the list of their JSON objects, in scan order. The text is
// hashed one finding at a time, never held whole.
std::string findings_checksum(const std::vector<Finding>& findings);

// ValueError naming the finding (its place, rule id and resource id) or the key when anything an
// output would write of `envelope` is no finite number (an evidence value, a score, the spend
// share) or an amount (check_finding_amounts, the totals, the account summaries) lies beyond
// MAX_AMOUNT_USD. Every writer calls it before it writes anything, so none writes NaN or an
// infinity.
void check_writable(const ScanEnvelope& envelope);

// What the scan driver knows when a scan ends.
struct EnvelopeParts {
  std::vector<Finding> findings;
  std::vector<RuleFailure> failed_rules;
  std::string tenant_id = "default";
  std::string provider = "aws";
  std::vector<std::string> regions;
  std::string scan_profile;
  datetime::TimePoint scanned_at;
  std::string pricing_basis = "on-demand";
  double discount_factor = 1.0;
  // The account's (or organization's) total cloud spend per month in USD, when it was read;
  // gives spend_context_pct.
  std::optional<double> monthly_cloud_spend_usd;
  // One summary per scanned account, as an organization scan gathers them (accounts without
  // findings included). When absent, the summaries are derived from the findings.
  std::optional<std::vector<AccountSummary>> account_summaries;
};

// Builds the envelope of one scan:
//  - finding_count is the number of findings; total_monthly_waste_usd the compensated sum of
//    finding_waste over the findings; total_annual_waste_usd twelve times that;
//  - spend_context_pct is total monthly waste / monthly cloud spend * 100 when the spend is
//    known, finite and positive, otherwise absent;
//  - scanned_at is the ISO-8601 text of the scan time;
//  - integrity_checksum is findings_checksum of the findings;
//  - account_summaries are the given ones, or else one per account id of the findings in
//    order of first appearance, with the first non-empty account name seen, the number of
//    findings and their summed waste.
// The result is held to check_writable: a ValueError names what it fails on.
ScanEnvelope build_envelope(EnvelopeParts parts);

}  // namespace tarnveldo::core
