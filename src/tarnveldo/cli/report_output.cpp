/*
 * Turns a scan envelope into report text or bytes, driven by one table in which each format
 * carries its own render function. A command looks its format up first, checks the destination
 * and, if asked, the AI key, and only then calls render_report and write_output. Help texts, name
 * lists and error messages are all built from the same table, so a new row shows up in each of
 * them. Bad choices leave as UsageError, while a failed language model request is absorbed by
 * rendering again without its narrative.
 */
#include "tarnveldo/cli/report_output.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tarnveldo/cli/output_file.hpp"
#include "tarnveldo/core/console.hpp"
#include "tarnveldo/output/boardpdf_html.hpp"
#include "tarnveldo/output/execpdf.hpp"
#include "tarnveldo/output/formatters.hpp"
#include "tarnveldo/output/llm_story.hpp"
#include "tarnveldo/output/onepager.hpp"
#include "tarnveldo/output/webreport.hpp"

namespace tarnveldo::cli {

namespace {

// The lambda keeps the bare pointer, so `name` must live as long as the table. The string literals
// passed below do.
ReportFormat text_format(const char* name) {
  return ReportFormat{name, false, "",
                      [name](const core::ScanEnvelope& envelope, const output::ExecutiveNarrative*) {
                        return output::get_formatter(name)->format(envelope);
                      }};
}

}  // namespace

const std::vector<ReportFormat>& report_formats() {
  // Built on the first call and kept until the program ends, which is why find_report_format can
  // hand out references into it. Rows must not be added or removed later, or those references
  // would dangle.
  static const std::vector<ReportFormat> formats = {
      text_format("json"),
      text_format("ndjson"),
      text_format("csv"),
      ReportFormat{"summary-pdf", true, "the one-page executive summary PDF",
                   [](const core::ScanEnvelope& envelope, const output::ExecutiveNarrative*) {
                     return output::onepager::generate_onepager(envelope);
                   }},
      ReportFormat{"pdf", true, "the multi-page executive report PDF",
                   [](const core::ScanEnvelope& envelope, const output::ExecutiveNarrative* narrative) {
                     // This generator takes an optional by value where the HTML one takes a
                     // pointer, so a null narrative becomes nullopt.
                     return output::boardpdf::generate_executive_pdf(
                         envelope, narrative ? std::optional<output::ExecutiveNarrative>(*narrative) : std::nullopt);
                   },
                   true},
      ReportFormat{"html", false, "the self-contained HTML report of every finding",
                   [](const core::ScanEnvelope& envelope, const output::ExecutiveNarrative*) {
                     return output::webreport::HtmlReportGenerator().generate(envelope);
                   }},
      ReportFormat{"exec-html", false, "the executive report as HTML",
                   [](const core::ScanEnvelope& envelope, const output::ExecutiveNarrative* narrative) {
                     return output::boardpdf::generate_executive_html(envelope, narrative);
                   },
                   true},
  };
  return formats;
}

// Compares names exactly, so "PDF" does not match "pdf". The reference points into the static
// table and stays valid after the call.
const ReportFormat& find_report_format(std::string_view name) {
  for (const auto& format : report_formats()) {
    if (format.name == name) return format;
  }
  std::string message = "unknown format '";
  message += name;
  message += "'; choose from:";
  for (const auto& n : report_format_names()) message += " " + n;
  throw UsageError(message);
}

std::vector<std::string> report_format_names() {
  std::vector<std::string> names;
  for (const auto& format : report_formats()) names.push_back(format.name);
  return names;
}

std::string report_format_help() {
  std::string help = "Output format:";
  const auto& formats = report_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // The first name follows the colon after a space and later ones follow a comma, giving "Output
    // format: json, ndjson, csv, summary-pdf (the one-page executive summary PDF)" and so on.
    help += i == 0 ? " " : ", ";
    help += formats[i].name;
    if (!formats[i].description.empty()) help += " (" + formats[i].description + ")";
  }
  help += ". PDF goes to -o FILE or a pipe, never to a terminal.";
  return help;
}

namespace {

// The formats that print an executive narrative: "pdf or exec-html".
std::string narrative_format_names() {
  std::string names;
  for (const auto& format : report_formats()) {
    // The separator goes in only once a name is present. A third format with takes_narrative set
    // would read "a or b or c".
    if (format.takes_narrative) names += (names.empty() ? "" : " or ") + format.name;
  }
  return names;
}

}  // namespace

std::string ai_narrative_help() {
  std::string help = "Have a language model (";
  help += output::DEFAULT_LLM_MODEL;
  help += ", Anthropic Messages API) write the executive narrative; with --format ";
  help += narrative_format_names();
  help +=
      " only. The key comes from ANTHROPIC_API_KEY; ANTHROPIC_BASE_URL sets another https address. Only an "
      "anonymised summary is sent (totals, categories, the five costliest findings as Resource-N), no resource, "
      "account or tenant identifier. If the request fails, the report carries the template narrative and the exit "
      "status is 3";
  return help;
}

// The format is checked before the environment, so asking for a narrative in csv is reported as
// such even when no key is set. The key is returned as a copy and does not depend on the
// environment afterwards.
std::string ai_narrative_key(const ReportFormat& format) {
  if (!format.takes_narrative) {
    throw UsageError("--ai-narrative works only with --format " + narrative_format_names() + " (the " + format.name +
                     " format has no narrative)");
  }
  const char* key = std::getenv(ANTHROPIC_API_KEY_ENV);
  if (key == nullptr || *key == '\0') {
    throw UsageError(std::string("--ai-narrative needs the API key in the ") + ANTHROPIC_API_KEY_ENV +
                     " environment variable");
  }
  try {
    // Called only for the exception it may throw. Turning that into a UsageError stops the command
    // at once; left until the request, the same refusal would be an LlmStoryError and end as a
    // template report with status 3.
    output::detail::check_base_url(output::detail::default_seam().base_url);
  } catch (const LlmStoryError& e) {
    throw UsageError(std::string("--ai-narrative: ") + e.what());
  }
  return key;
}

RenderedReport render_report(const ReportFormat& format, const core::ScanEnvelope& envelope,
                             const std::optional<std::string>& ai_key) {
  // A null narrative tells the renderer to use the report's own text. This is the path for every
  // format when no key is given.
  if (!ai_key) return {format.render(envelope, nullptr), false};
  output::LlmStoryOptions options;
  options.timeout = AI_NARRATIVE_TIMEOUT_SECONDS;
  core::console().print("[muted]Sending an anonymised summary of the scan (totals, categories and the costliest "
                        "findings, with no resource, account or tenant identifier) to the Anthropic Messages API, "
                        "model " +
                        core::escape_markup(options.model) + "[/muted]");
  // Only LlmStoryError leads to the fallback. Any other exception, such as one from the renderer,
  // passes through to the command and ends it with an error.
  try {
    const output::ExecutiveNarrative narrative = output::generate_llm_story(envelope, *ai_key, options);
    return {format.render(envelope, &narrative), false};
  } catch (const LlmStoryError& e) {
    core::console().print("[warning]Warning: the AI narrative failed: " + core::escape_markup(e.what()) +
                          "; the report carries the template narrative[/warning]");
    // Renders from the envelope again, this time without a narrative. The true flag is what lets
    // the commands return status 3 although a report was written.
    return {format.render(envelope, nullptr), true};
  }
}

bool is_stdout(const std::string& path) { return path.empty() || path == "-"; }

void check_destination(const ReportFormat& format, const std::string& path) {
  // All three conditions must hold. PDF to a pipe or a redirected file passes because standard
  // output is then no terminal, and text formats pass everywhere.
  if (format.binary && is_stdout(path) && core::is_terminal(std::cout)) {
    throw UsageError("--format " + format.name +
                     " writes binary data, which a terminal cannot show: give -o FILE or redirect standard output");
  }
}

void write_output(const std::string& content, const std::string& path) { write_output_file(content, path); }

}  // namespace tarnveldo::cli
