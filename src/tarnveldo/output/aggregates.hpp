#pragma once
// Figures and texts the reports share, worked out from a scan: the findings and the waste of each
// category, the accounts a report names, a category's display label and the partial-scan notice.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnveldo/core/envelope.hpp"

namespace tarnveldo::output {

// The findings of one category and the sum of their monthly waste (core::finding_waste).
struct CategoryTotal {
  std::string category;  // the value text ("orphaned")
  long long count = 0;
  double waste = 0.0;
  // Whether any of the findings has an amount (0.0 included); when none has, the waste is
  // unknown and reads "not priced" rather than a zero.
  bool priced = false;
};

// One entry per category of `findings`, in order of first appearance.
std::vector<CategoryTotal> category_totals(const std::vector<core::Finding>& findings);

// Whether the waste of `summary` is unknown rather than zero: it is 0.0 and comes from findings
// of its account in `findings`, none of which has an amount (one priced at 0.0 has one). An
// account without findings there keeps its zero.
bool account_unpriced(const core::AccountSummary& summary, const std::vector<core::Finding>& findings);

// The findings of each non-empty priority label, in order of first appearance.
std::vector<std::pair<std::string, long long>> priority_label_counts(const std::vector<core::Finding>& findings);

// How many of the findings are quick wins (core::is_quick_win).
long long quick_win_count(const std::vector<core::Finding>& findings);

// The findings by priority score, highest first (no score counts as 0); ties keep their order.
std::vector<const core::Finding*> by_priority_score(const std::vector<core::Finding>& findings);

// The account ids a report lists: the non-empty "account_id" of every summary, in order (a
// repeated id stays repeated); when that gives none, the findings' non-empty account ids, each
// once, in order of first appearance.
std::vector<std::string> report_accounts(const core::ScanEnvelope& envelope);

// A category's display label: its entry in boardpdf::detail::CATEGORY_LABELS, else its text with
// blanks for "_", in title case ("spot_gap_review" -> "Spot Gap Review").
std::string category_label(std::string_view category);

// "Partial scan: N failures recorded; figures cover only what was scanned." ("1 failure"), or
// the empty text for no failure.
std::string partial_scan_notice(std::size_t failures);

// The texts with `separator` between each two of them.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace tarnveldo::output
