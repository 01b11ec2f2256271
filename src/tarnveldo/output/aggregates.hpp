#pragma once
// Figures the reports share, worked out from a scan: the findings and the waste of each
// category, the accounts a report names, and a category's display label.

#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/envelope.hpp"

namespace tarnveldo::output {

// The findings of one category and the sum of their monthly waste (core::finding_waste).
struct CategoryTotal {
  std::string category;  // the value text ("orphaned")
  long long count = 0;
  double waste = 0.0;
};

// One entry per category of `findings`, in order of first appearance.
std::vector<CategoryTotal> category_totals(const std::vector<core::Finding>& findings);

// The account ids a report lists: the non-empty "account_id" of every summary, in order (a
// repeated id stays repeated); when that gives none, the findings' non-empty account ids, each
// once, in order of first appearance.
std::vector<std::string> report_accounts(const core::ScanEnvelope& envelope);

// A category's display label: its entry in boardpdf::detail::CATEGORY_LABELS, else its text with
// blanks for "_", in title case ("spot_gap_review" -> "Spot Gap Review").
std::string category_label(std::string_view category);

}  // namespace tarnveldo::output
