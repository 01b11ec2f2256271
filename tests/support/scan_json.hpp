#pragma once
// A scan's results as the JSON output writes them, with the values that differ from one run of
// the same scan to the next masked, for comparing two runs.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"

namespace tarnveldo::testing {

// The "json" output of `result` (tenant, regions and scan time as given), with the text value of
// every key in `masked` (e.g. "finding_id") replaced by "<masked>".
std::string masked_scan_json(providers::aws::ScanResult result, const std::string& tenant_id,
                             const std::vector<std::string>& regions, core::datetime::TimePoint scan_time,
                             std::initializer_list<std::string_view> masked);

}  // namespace tarnveldo::testing
