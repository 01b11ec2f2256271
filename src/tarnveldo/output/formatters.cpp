#include "tarnveldo/output/formatters.hpp"

#include <string_view>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::output {

using core::OrderedJson;
namespace json_text = core::json_text;

std::string JsonFormatter::format(const core::ScanEnvelope& envelope) const {
  std::string out;
  write(envelope, [&out](std::string_view piece) { out += piece; });
  return out;
}

void JsonFormatter::write(const core::ScanEnvelope& envelope, const std::function<void(std::string_view)>& emit) const {
  core::check_writable(envelope);
  // pretty(envelope.to_dict()): the envelope with an empty findings list (the last key), then
  // each finding's object written in place of that list's "[]".
  constexpr std::size_t kPiece = 1 << 20;
  std::string out = json_text::pretty(envelope.to_dict_without_findings());
  if (envelope.findings.empty()) {
    emit(out);
    return;
  }
  constexpr std::string_view kEmptyEnd = "[]\n}";
  out.resize(out.size() - kEmptyEnd.size());
  out += "[\n    ";
  for (std::size_t i = 0; i < envelope.findings.size(); ++i) {
    if (i > 0) out += ",\n    ";
    json_text::append_pretty(out, envelope.findings[i].to_dict(), 2);
    if (out.size() >= kPiece) {
      emit(out);
      out.clear();
    }
  }
  out += "\n  ]\n}";
  emit(out);
}

namespace {

// Spreadsheets run a cell that begins with one of these as a formula (a tab or carriage return
// ahead of one is skipped by some of them); resource names and other texts come from whoever may
// create or tag resources in the scanned account.
bool starts_like_formula(const std::string& text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

// A text cell that could run as a formula gets a leading apostrophe, the form spreadsheets show
// as plain text; numbers are numbers and stay as they are.
std::string csv_cell(const OrderedJson& value) {
  if (value.is_null()) return "";
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return starts_like_formula(text) ? "'" + text : text;
  }
  if (value.is_number_float()) return json_text::float_repr(value.get<double>());
  if (value.is_number() || value.is_boolean()) {
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.dump();
  }
  return json_text::dumps(value, {});
}

void append_csv_field(std::string& out, const std::string& cell) {
  if (cell.find_first_of(",\"\r\n") == std::string::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// One line of JSON with ", " and ": " separators, ASCII only.
std::string ndjson_line(const OrderedJson& object) { return json_text::dumps(object, {}); }

}  // namespace

std::string CsvFormatter::format(const core::ScanEnvelope& envelope) const {
  core::check_writable(envelope);
  std::string out;
  auto write_row = [&out](const auto& cells) {
    bool first = true;
    for (const auto& cell : cells) {
      if (!first) out += ',';
      first = false;
      append_csv_field(out, cell);
    }
    out += "\r\n";
  };
  write_row(std::vector<std::string>(COLUMNS.begin(), COLUMNS.end()));
  for (const auto& finding : envelope.findings) {
    OrderedJson row = finding.to_dict();
    std::vector<std::string> cells;
    cells.reserve(COLUMNS.size());
    for (const char* column : COLUMNS) {
      auto it = row.find(column);
      cells.push_back(it == row.end() ? std::string() : csv_cell(*it));
    }
    write_row(cells);
  }
  return out;
}

std::string NdjsonFormatter::format(const core::ScanEnvelope& envelope) const {
  core::check_writable(envelope);
  std::string out;
  OrderedJson meta = OrderedJson::object();
  meta["type"] = "metadata";
  meta["tenant_id"] = envelope.tenant_id;
  meta["provider"] = envelope.provider;
  meta["regions"] = envelope.regions;
  meta["scan_profile"] = envelope.scan_profile;
  meta["scanned_at"] = envelope.scanned_at;
  meta["integrity_checksum"] = envelope.integrity_checksum;
  meta["finding_count"] = envelope.finding_count;
  meta["total_monthly_waste_usd"] = core::round_half_even(envelope.total_monthly_waste_usd, 2);
  meta["pricing_basis"] = envelope.pricing_basis;
  meta["discount_factor"] = envelope.discount_factor;
  out += ndjson_line(meta);
  out += '\n';

  for (const auto& finding : envelope.findings) {
    OrderedJson line = finding.to_dict();
    line["type"] = "finding";
    out += ndjson_line(line);
    out += '\n';
  }

  OrderedJson failed = OrderedJson::array();
  for (const auto& failure : envelope.failed_rules) failed.push_back(failure.to_dict());
  OrderedJson summary = OrderedJson::object();
  summary["type"] = "summary";
  summary["total_findings"] = envelope.finding_count;
  summary["total_monthly_waste_usd"] = core::round_half_even(envelope.total_monthly_waste_usd, 2);
  summary["total_annual_waste_usd"] = core::round_half_even(envelope.total_annual_waste_usd, 2);
  summary["failed_rules"] = failed;
  summary["is_partial"] = !envelope.failed_rules.empty();
  out += ndjson_line(summary);
  out += '\n';
  return out;
}

std::unique_ptr<BaseFormatter> get_formatter(std::string_view format_name) {
  std::string lowered;
  for (char c : format_name) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lowered == "json") return std::make_unique<JsonFormatter>();
  if (lowered == "csv") return std::make_unique<CsvFormatter>();
  if (lowered == "ndjson") return std::make_unique<NdjsonFormatter>();
  throw ValueError("Unknown format: " + std::string(format_name) + ". Choose from: json, csv, ndjson");
}

}  // namespace tarnveldo::output
