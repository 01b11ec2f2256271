#pragma once
// Machine-readable scan results: the whole envelope as pretty JSON, the findings as CSV, and
// the scan as NDJSON (metadata line, one line per finding, summary line).

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarnveldo/core/envelope.hpp"

namespace tarnveldo::output {

// Abstract base for output formatters.
class BaseFormatter {
 public:
  virtual ~BaseFormatter() = default;
  virtual std::string format(const core::ScanEnvelope& envelope) const = 0;
};

// Pretty-printed JSON with full envelope.
class JsonFormatter : public BaseFormatter {
 public:
  std::string format(const core::ScanEnvelope& envelope) const override;
  // The same text in pieces of about a megabyte, each finding's object made in its turn: the
  // whole document is never held, as JSON or as text.
  void write(const core::ScanEnvelope& envelope, const std::function<void(std::string_view)>& emit) const;
};

// Flat CSV with one row per finding. A text cell beginning with "=", "+", "-", "@", a tab or a
// carriage return is written with a leading "'" so that no spreadsheet runs it as a formula;
// number cells are written as numbers.
class CsvFormatter : public BaseFormatter {
 public:
  static constexpr std::array<const char*, 21> COLUMNS = {
      "finding_id",         "tenant_id",       "cloud",
      "account_id",         "region",          "resource_id",
      "resource_type",      "rule_id",         "category",
      "confidence",         "estimated_monthly_waste_usd", "adjusted_monthly_waste_usd",
      "cumulative_waste_usd", "ownership_signal", "pricing_basis",
      "blast_radius",       "priority_label",  "priority_score",
      "drift_status",       "finding_hash",    "scanned_at",
  };
  std::string format(const core::ScanEnvelope& envelope) const override;
};

// Newline-delimited JSON: the first line is metadata, then one finding per line, then a
// terminal summary.
class NdjsonFormatter : public BaseFormatter {
 public:
  std::string format(const core::ScanEnvelope& envelope) const override;
};

// The formatter for "json", "csv" or "ndjson" (any letter case); ValueError
// "Unknown format: <name>. Choose from: json, csv, ndjson" otherwise.
std::unique_ptr<BaseFormatter> get_formatter(std::string_view format_name);

}  // namespace tarnveldo::output
