#include "support/scan_json.hpp"

#include <regex>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/output/formatters.hpp"

namespace tarnveldo::testing {

std::string masked_scan_json(providers::aws::ScanResult result, const std::string& tenant_id,
                             const std::vector<std::string>& regions, core::datetime::TimePoint scan_time,
                             std::initializer_list<std::string_view> masked) {
  core::EnvelopeParts parts;
  parts.findings = std::move(result.findings);
  parts.failed_rules = std::move(result.failed_rules);
  parts.tenant_id = tenant_id;
  parts.regions = regions;
  parts.scanned_at = scan_time;
  const std::string text = output::get_formatter("json")->format(core::build_envelope(std::move(parts)));
  std::string keys;
  for (std::string_view key : masked) {
    if (!keys.empty()) keys += '|';
    keys += key;
  }
  const std::regex values("\"(" + keys + ")\": \"[^\"]*\"");
  return std::regex_replace(text, values, R"("$1": "<masked>")");
}

}  // namespace tarnveldo::testing
