// `tarnveldo report`: renders a saved scan (the JSON that `scan --format json` writes) in any
// report format, without calling AWS.

#include <CLI/CLI.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "tarnveldo/cli/commands.hpp"
#include "tarnveldo/cli/output_file.hpp"
#include "tarnveldo/cli/report_output.hpp"
#include "tarnveldo/core/console.hpp"
#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_error.hpp"
#include "tarnveldo/core/json_limits.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/scan_reader.hpp"
#include "tarnveldo/output/formatters.hpp"

namespace tarnveldo::cli {

namespace {

using core::console;
using core::escape_markup;

struct ReportArgs {
  std::string scan_file;
  std::string format = "json";
  std::string output;  // empty or "-": standard output
  bool ai_narrative = false;
};

// The file is read as it streams in (see core/scan_reader.hpp), never held whole.
core::ScanEnvelope read_scan(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw RuntimeError("cannot read " + file);
  try {
    // The file name goes in beside the stream because the stream itself cannot tell the reader
    // what it is called.
    return core::read_saved_scan(in, file);
  } catch (const core::json_limits::TooDeep& e) {
    // Handlers are tried in order, so a nesting failure keeps its own message and gets neither of
    // the prefixes used below.
    throw RuntimeError(e.what());
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(file + " is not valid JSON: " + core::json_error_text(e));
  } catch (const Error& e) {
    throw RuntimeError(file + " is not a saved scan: " + e.what());
  }
}

// Turns every outcome into an exit status: exceptions derived from std::exception stop here and do
// not reach the caller. The format, destination and key are checked before the scan file is
// opened, so a wrong option is reported even when the file is also bad.
int run_report(const ReportArgs& args) {
  // Warnings reach standard error as they do for scan (the AI narrative's retry and cuts).
  log::enable_stderr(spdlog::level::warn);
  try {
    const ReportFormat& format = find_report_format(args.format);
    check_destination(format, args.output);
    std::optional<std::string> ai_key;
    if (args.ai_narrative) ai_key = ai_narrative_key(format);
    const core::ScanEnvelope envelope = read_scan(args.scan_file);
    // The checksum is computed again from the findings just read and compared with the one stored
    // in the file. A mismatch only warns: the report is still written and the status does not
    // change.
    if (core::findings_checksum(envelope.findings) != envelope.integrity_checksum) {
      console().print("[warning]Warning: the integrity checksum of " + escape_markup(args.scan_file) +
                      " does not match its findings; the file was changed after the scan[/warning]");
    }
    bool narrative_fell_back = false;
    // The json format takes no narrative, so ai_narrative_key has already refused --ai-narrative
    // for it. No key is dropped in this branch, and narrative_fell_back rightly stays false.
    if (format.name == "json") {
      // The saved scan's own format, written as it is made: never held whole.
      write_output_file(
          [&envelope](const std::function<void(std::string_view)>& emit) { output::JsonFormatter().write(envelope, emit); },
          args.output);
    } else {
      const RenderedReport report = render_report(format, envelope, ai_key);
      write_output(report.content, args.output);
      narrative_fell_back = report.narrative_fell_back;
    }
    if (!is_stdout(args.output)) {
      console().print("[success]Report written:[/success] " + escape_markup(args.output) + " [muted](" +
                      escape_markup(format.name) + ")[/muted]");
    }
    return narrative_fell_back ? 3 : 0;
  } catch (const UsageError& e) {
    console().print("[error]Error:[/error] " + escape_markup(e.what()));
    return 2;
  } catch (const std::exception& e) {
    console().print("[error]Error:[/error] " + escape_markup(describe_exception(e)));
    return 1;
  }
}

// The options bind to fields of args and are filled in when the command line is parsed, after this
// function has returned. The returned lambda shares ownership, which keeps those fields alive
// until the command runs.
std::function<int()> setup_report(CLI::App& app) {
  auto args = std::make_shared<ReportArgs>();
  auto* cmd = app.add_subcommand("report", "Render a saved scan (from scan --format json) in a report format, without calling AWS.");
  cmd->add_option("SCAN_FILE", args->scan_file, "The saved scan: the JSON file that scan --format json writes")
      ->required();
  cmd->add_option("--format", args->format, report_format_help())
      ->check(CLI::IsMember(report_format_names()))
      ->capture_default_str();
  cmd->add_option("-o,--output", args->output, "File to write the report to (default: standard output)");
  cmd->add_flag("--ai-narrative", args->ai_narrative, ai_narrative_help());
  cmd->footer(
      "Exit status: 0 report written (also for a saved partial scan, which the report shows as partial), "
      "1 unreadable or malformed scan file or failed write, 2 usage error, 3 report written with the template "
      "narrative because the AI narrative failed.");
  return [args] { return run_report(*args); };
}

// Initialising this constant is what adds the command, before anything looks it up by name. Its
// value is not read, hence maybe_unused.
[[maybe_unused]] const bool registered = register_command("report", setup_report);

}  // namespace

}  // namespace tarnveldo::cli
