#pragma once
// The template environment of the HTML reports: mustache templates read from one folder, a
// render context built as JSON and handed to the templates through one adapter, automatic HTML
// escaping of every printed value (escape_html), and the number filter "commafy".
//
// Mustache has no numbers, no null and no loader; the adapter bridges that:
//  - a JSON object or array becomes a mustache object or list;
//  - a number becomes a value that prints its shortest round-trip text (json_text::float_repr
//    for a float), is true in a section, and is the one kind of value that "commafy" accepts;
//  - null, false and the empty text become a false value that prints nothing;
//  - true becomes a true value, any other text that text.
//
// "commafy" is a section lambda. Its body is one variable tag, optionally led by the number of
// decimals and a colon:
//
//   {{#commafy}}{{annual}}{{/commafy}}         -> 148,149      (0 decimals)
//   {{#commafy}}2:{{monthly}}{{/commafy}}      -> 12,345.67
//
// It prints the number in fixed point with "," between groups of three integer digits, rounded
// from the stored double with ties to even (a negative value that rounds to zero keeps its "-").
// Anything but a number (nothing, a text, even "1234", a list) fails the render with ValueError,
// as does a body of another form.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/output/narrative.hpp"

namespace tarnveldo::output::html {

// The folder "templates" beside the running executable (the real path of /proc/self/exe); when
// that folder does not exist but "../share/tarnveldo/templates" from the executable does (an
// installed layout), that one. Worked out once, on the first call.
const std::filesystem::path& templates_dir();

// A printed value as the templates print it: what a terminal would obey instead of show (C0
// controls but the line feed, ESC among them, DEL, C1 controls, the bidirectional controls
// U+061C, U+200E, U+200F, U+202A-U+202E and U+2066-U+2069, invalid UTF-8) escaped as the console escapes it
// (log::escape_control: "\x1b", "\u202e"), visible and inert; then the markup characters
// & < > " ' as entities.
std::string escape_html(const std::string& text);

// The mustache form of a JSON render context (see above).
kainjow::mustache::data to_mustache(const nlohmann::ordered_json& value);

// A new "commafy" lambda.
kainjow::mustache::lambda2 make_commafy();

// One template environment: a folder to load templates from and a table of lambdas ("filters")
// that every render of its templates sees. Creating it reads nothing.
class TemplateEnvironment {
 public:
  explicit TemplateEnvironment(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Puts `lambda` into the filter table under `name`.
  void add_filter(const std::string& name, kainjow::mustache::lambda2 lambda);

  // Reads and parses the template `name` from the folder. FileNotFoundError naming the
  // template when the file does not exist; ValueError naming it when it does not parse.
  kainjow::mustache::mustache get_template(const std::string& name) const;

  // Renders `tmpl` with `context` (a JSON object) and the filters, HTML-escaping every printed
  // value. A failing filter's error reaches the caller; a mustache error is RuntimeError.
  std::string render(kainjow::mustache::mustache& tmpl, const nlohmann::ordered_json& context) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::map<std::string, kainjow::mustache::lambda2> filters_;
};

// ------------------------------------------------ values both reports hand their templates

// The narrative as an object of its eight fields, in field order ("account_breakdown" null
// when absent).
nlohmann::ordered_json narrative_object(const ExecutiveNarrative& narrative);

// A render context that starts with the scan's identity, in this order: tenant_id, provider,
// scan_profile, regions, scanned_at and manifest_hash (the envelope's integrity checksum).
nlohmann::ordered_json scan_context(const core::ScanEnvelope& envelope);

// The envelope's failed rules as a list of their dictionaries, in order.
nlohmann::ordered_json failed_rules_list(const core::ScanEnvelope& envelope);

// A bar width in percent for a style attribute: `pct` held to 0..100 (0 when not finite), one
// decimal ("42.5").
std::string bar_width(double pct);

}  // namespace tarnveldo::output::html
