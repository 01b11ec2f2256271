#pragma once
// The executive report's HTML twin: what the executive PDF shows (totals, priority tiles,
// waste by category, the whole hit list, the accounts and the narrative), rendered from the
// template "executive_report.html.j2".

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/output/narrative.hpp"

namespace tarnveldo::output::boardpdf {

// The executive report of `envelope` as HTML text, with `narrative`, or the template narrative
// of the envelope when it is null. The template is asked for first: a missing one is
// FileNotFoundError naming it, before the narrative is built. Nothing is caught.
std::string generate_executive_html(const core::ScanEnvelope& envelope, const ExecutiveNarrative* narrative = nullptr);

namespace detail {

// The category colours of the HTML twin; any other category (modernization among them) gets
// CATEGORY_COLOR_OTHER.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> CAT_COLOR_MAP = {{
    {"orphaned", "#E74C3C"},
    {"idle", "#F39C12"},
    {"overprovisioned", "#3498DB"},
    {"commitment_mismatch", "#8E44AD"},
    {"schedule_blindness", "#1ABC9C"},
}};
inline constexpr std::string_view CATEGORY_COLOR_OTHER = "#95A5A6";

// The render context, in this order: tenant_id, provider, scan_profile, regions, scanned_at,
// manifest_hash, finding_count, monthly_waste, annual_waste, category_count, priority_counts,
// quick_wins, spend_context_pct, category_rows, hit_list, narrative, accounts; then
// failed_rules (the envelope's, unchanged) and view (presentation helpers derived from the
// values before it).
nlohmann::ordered_json executive_html_context(const core::ScanEnvelope& envelope, const ExecutiveNarrative& narrative);

// generate_executive_html reading its template from `templates` (tests).
std::string generate_executive_html(const core::ScanEnvelope& envelope, const ExecutiveNarrative* narrative,
                                    const std::filesystem::path& templates);

}  // namespace detail

}  // namespace tarnveldo::output::boardpdf
