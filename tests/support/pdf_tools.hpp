#pragma once
// Runs shell commands and the poppler tools (pdftotext, pdfinfo, pdffonts) on PDF bytes, for
// tests that check real documents.

#include <filesystem>
#include <string>

namespace tarnveldo::testing {

struct CommandRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error, when collected apart
};

// Runs `command` through the shell and collects its standard output.
CommandRun run_command(const std::string& command);

// The same with the command's standard error collected apart, through the file "stderr.txt" in
// `dir`.
CommandRun run_command_apart(const std::string& command, const std::filesystem::path& dir);

// A text quoted for the shell.
std::string shell_quote(const std::string& text);

// The output of `tool args FILE` on a temporary file holding `pdf` (e.g. "pdftotext -layout",
// the file then followed by "-"). The tool must succeed.
std::string pdf_tool(const std::string& tool, const std::string& pdf, const std::string& after_file = "");

// pdftotext -layout of the document, with every run of blanks and line breaks made one blank
// and the ends trimmed.
std::string pdf_text_collapsed(const std::string& pdf);

// The lines of pdftotext -layout, pages separated by form feeds as pdftotext writes them.
std::string pdf_text_layout(const std::string& pdf);

}  // namespace tarnveldo::testing
