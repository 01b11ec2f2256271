#pragma once
// What `scan` and `report` share for their results: the report formats (one table that both
// commands read), the check that binary output never goes to a terminal, and the writer that
// replaces a file only once the whole result is written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/cli/commands.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/output/narrative.hpp"

namespace tarnveldo::cli {

struct ReportFormat {
  // Renders the envelope. `narrative` is the executive narrative to print, or null for the
  // report's own; formats that print none ignore it.
  using Render = std::function<std::string(const core::ScanEnvelope&, const output::ExecutiveNarrative* narrative)>;

  std::string name;              // the --format value
  bool binary = false;           // bytes that a terminal must not receive (PDF)
  std::string description;       // for --help; empty when the name says it all
  Render render;
  bool takes_narrative = false;  // whether the report prints an executive narrative
};

// Every format, in the order --help lists them: json, ndjson, csv, summary-pdf, pdf, html, exec-html.
const std::vector<ReportFormat>& report_formats();
// The format named `name`; UsageError when there is none.
const ReportFormat& find_report_format(std::string_view name);
// The names, in table order.
std::vector<std::string> report_format_names();
// The --format help of both commands, listing every format.
std::string report_format_help();

// --ai-narrative: the environment variable holding the Messages API key (never an option, so
// that the key shows in no process listing or shell history).
inline constexpr const char* ANTHROPIC_API_KEY_ENV = "ANTHROPIC_API_KEY";
// The request's one total time-out: long enough for a full 2,000-token answer.
inline constexpr double AI_NARRATIVE_TIMEOUT_SECONDS = 120.0;
// The --ai-narrative help text of `scan` and `report`.
std::string ai_narrative_help();

// The key for --ai-narrative, checked before anything is scanned or read: UsageError when
// `format` prints no narrative, when ANTHROPIC_API_KEY is unset or empty, or when
// ANTHROPIC_BASE_URL is set to an address the client refuses.
std::string ai_narrative_key(const ReportFormat& format);

struct RenderedReport {
  std::string content;
  bool narrative_fell_back = false;  // the AI narrative failed and the template one was printed
};

// Renders `envelope` in `format`. With `ai_key`, the language model writes the narrative first
// (a notice on standard error says what is sent and to which model); when that fails, the
// failure is printed as a warning and the report carries the template narrative.
RenderedReport render_report(const ReportFormat& format, const core::ScanEnvelope& envelope,
                             const std::optional<std::string>& ai_key);

// Whether `path` means standard output (empty or "-").
bool is_stdout(const std::string& path);

// UsageError when `format` is binary and would be written to standard output on a terminal.
// Called before anything is scanned or read.
void check_destination(const ReportFormat& format, const std::string& path);

// Writes `content` to standard output (`path` empty or "-") or to `path`, as write_output_file
// does (a failed write leaves no partial file and an existing file untouched).
void write_output(const std::string& content, const std::string& path);

}  // namespace tarnveldo::cli
