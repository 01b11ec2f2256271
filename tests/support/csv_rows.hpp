#pragma once
// Reads CSV text as a spreadsheet would: RFC 4180 rows, whose quoted cells may hold commas,
// doubled quotes and line breaks.

#include <string>
#include <vector>

namespace tarnveldo::testing {

std::vector<std::vector<std::string>> csv_rows(const std::string& text);

}  // namespace tarnveldo::testing
