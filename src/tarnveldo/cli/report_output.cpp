#include "tarnveldo/cli/report_output.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "tarnveldo/cli/output_file.hpp"
#include "tarnveldo/core/console.hpp"
#include "tarnveldo/output/boardpdf_html.hpp"
#include "tarnveldo/output/formatters.hpp"
#include "tarnveldo/output/onepager.hpp"
#include "tarnveldo/output/webreport.hpp"

namespace tarnveldo::cli {

namespace {

ReportFormat text_format(const char* name) {
  return ReportFormat{name, false, "",
                      [name](const core::ScanEnvelope& envelope, const output::ExecutiveNarrative*) {
                        return output::get_formatter(name)->format(envelope);
                      }};
}

}  // namespace

const std::vector<ReportFormat>& report_formats() {
  static const std::vector<ReportFormat> formats = {
      text_format("json"),
      text_format("ndjson"),
      text_format("csv"),
      ReportFormat{"summary-pdf", true, "the one-page executive summary PDF",
                   [](const core::ScanEnvelope& envelope, const output::ExecutiveNarrative*) {
                     return output::onepager::generate_onepager(envelope);
                   }},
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
    help += i == 0 ? " " : ", ";
    help += formats[i].name;
    if (!formats[i].description.empty()) help += " (" + formats[i].description + ")";
  }
  help += ". PDF goes to -o FILE or a pipe, never to a terminal.";
  return help;
}

bool is_stdout(const std::string& path) { return path.empty() || path == "-"; }

void check_destination(const ReportFormat& format, const std::string& path) {
  if (format.binary && is_stdout(path) && core::is_terminal(std::cout)) {
    throw UsageError("--format " + format.name +
                     " writes binary data, which a terminal cannot show: give -o FILE or redirect standard output");
  }
}

void write_output(const std::string& content, const std::string& path) { write_output_file(content, path); }

}  // namespace tarnveldo::cli
