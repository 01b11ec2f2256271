#pragma once
// The self-contained HTML report: one HTML file with every finding of a scan, rendered from the
// template "report.html.j2" with the values that `detail::report_context` gathers.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/output/html_template.hpp"

namespace tarnveldo::output::webreport {

// The folder the report templates are read from (html::templates_dir), found when the program
// starts.
inline const std::filesystem::path& TEMPLATES_DIR = html::templates_dir();

// Generate a self-contained HTML report from a ScanEnvelope.
class HtmlReportGenerator {
 public:
  // An environment on TEMPLATES_DIR with its own "commafy"; reads no file.
  HtmlReportGenerator() : HtmlReportGenerator(TEMPLATES_DIR) {}
  // The same on another templates folder (tests).
  explicit HtmlReportGenerator(const std::filesystem::path& templates);

  // The report of `envelope` as HTML text. The template is asked for first: a missing one is
  // FileNotFoundError naming it, before anything else is done. Nothing is caught.
  std::string generate(const core::ScanEnvelope& envelope) const;

 private:
  html::TemplateEnvironment env_;
};

namespace detail {

// The render context of the report, in this order: tenant_id, provider, scan_profile, regions,
// scanned_at, manifest_hash, finding_count, total_monthly_waste_usd, total_annual_waste_usd,
// pricing_basis, discount_factor, counts_by_confidence, category_breakdown, top_finding,
// findings, accounts, coverage_rules, coverage_categories, priority_counts, quick_wins,
// narrative (the template narrative); then failed_rules (the envelope's, unchanged) and view
// (presentation helpers derived from the values before it: the partial-scan notice, tiles with
// 0 for a missing label, truth flags, bar widths, the coverage grouped by category).
nlohmann::ordered_json report_context(const core::ScanEnvelope& envelope);

}  // namespace detail

}  // namespace tarnveldo::output::webreport
