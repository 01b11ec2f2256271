#include "tarnveldo/output/html_template.hpp"

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/pyformat.hpp"
#include "tarnveldo/core/shipped_files.hpp"

namespace tarnveldo::output::html {

namespace fs = std::filesystem;
namespace mustache = kainjow::mustache;

namespace {

// The body a number answers with its own text (see number_value); no template writes it.
constexpr std::string_view kNumberProbe = "\x1f";

// A number: printed as its text; as a section it renders its body (a number is true); asked
// with the probe body, it answers with its text, which is how "commafy" tells it from a text.
mustache::data number_value(std::string text) {
  return mustache::data(mustache::lambda([text = std::move(text)](const std::string& body) {
    return body.empty() || body == kNumberProbe ? text : body;
  }));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct CommafyBody {
  int decimals = 0;
  std::string name;
};

// "[N:]{{name}}".
CommafyBody parse_commafy_body(std::string_view body) {
  const auto bad = [&] {
    std::string message = "commafy: the body must be '{{name}}' or 'N:{{name}}', got '";
    message += body;
    message += "'";
    return ValueError(message);
  };
  CommafyBody out;
  std::string_view rest = trim(body);
  if (const auto colon = rest.find(':'); colon != std::string_view::npos && rest.substr(0, colon).find("{{") == std::string_view::npos) {
    const std::string_view digits = trim(rest.substr(0, colon));
    if (digits.empty() || digits.size() > 2) throw bad();
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) throw bad();
    }
    out.decimals = std::stoi(std::string(digits));
    rest = trim(rest.substr(colon + 1));
  }
  if (rest.size() < 5 || rest.substr(0, 2) != "{{" || rest.substr(rest.size() - 2) != "}}") throw bad();
  const std::string_view name = trim(rest.substr(2, rest.size() - 4));
  if (name.empty()) throw bad();
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) throw bad();
  }
  out.name = name;
  return out;
}

// The whole text as a number, or nothing.
std::optional<double> parse_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const fs::path& templates_dir() {
  static const fs::path dir = core::shipped_folder("templates");
  return dir;
}

std::string escape_html(const std::string& text) {
  return mustache::html_escape(log::escape_control(text, true));
}

mustache::data to_mustache(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      mustache::data out(mustache::data::type::object);
      for (const auto& [key, item] : value.items()) out.set(key, to_mustache(item));
      return out;
    }
    case Type::array: {
      mustache::data out(mustache::data::type::list);
      for (const auto& item : value) out.push_back(to_mustache(item));
      return out;
    }
    case Type::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.empty()) return mustache::data(mustache::data::type::bool_false);
      return mustache::data(text);
    }
    case Type::boolean:
      return mustache::data(value.get<bool>() ? mustache::data::type::bool_true : mustache::data::type::bool_false);
    case Type::number_integer:
      return number_value(std::to_string(value.get<long long>()));
    case Type::number_unsigned:
      return number_value(std::to_string(value.get<unsigned long long>()));
    case Type::number_float:
      return number_value(core::json_text::float_repr(value.get<double>()));
    default:  // null, discarded, binary
      return mustache::data(mustache::data::type::bool_false);
  }
}

mustache::lambda2 make_commafy() {
  return [](const std::string& body, const mustache::renderer& render) -> std::string {
    const CommafyBody parsed = parse_commafy_body(body);
    std::string probe = "{{#";
    probe += parsed.name;
    probe += "}}";
    probe += kNumberProbe;
    probe += "{{/";
    probe += parsed.name;
    probe += "}}";
    // A number answers with its text; a text, list or object renders the probe itself; nothing
    // and false render nothing.
    const std::string text = render(probe, false);
    const auto number = text.find(kNumberProbe) == std::string::npos ? parse_number(text) : std::nullopt;
    if (!number) {
      std::string message = "commafy: '";
      message += parsed.name;
      message += "' is not a number";
      throw ValueError(message);
    }
    return core::pyformat::fixed(*number, parsed.decimals, true);
  };
}

void TemplateEnvironment::add_filter(const std::string& name, mustache::lambda2 lambda) {
  filters_.insert_or_assign(name, std::move(lambda));
}

mustache::mustache TemplateEnvironment::get_template(const std::string& name) const {
  const fs::path file = folder_ / name;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    throw FileNotFoundError("template '" + name + "' not found in " + folder_.string());
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in || in.bad()) throw RuntimeError("cannot read template '" + name + "' from " + folder_.string());
  mustache::mustache tmpl(text.str());
  if (!tmpl.is_valid()) throw ValueError("template '" + name + "': " + tmpl.error_message());
  return tmpl;
}

std::string TemplateEnvironment::render(mustache::mustache& tmpl, const nlohmann::ordered_json& context) const {
  mustache::data data = to_mustache(context);
  for (const auto& [name, lambda] : filters_) data.set(name, mustache::data(lambda));
  tmpl.set_custom_escape(escape_html);
  std::string out = tmpl.render(data);
  if (!tmpl.is_valid()) throw RuntimeError("rendering the template failed: " + tmpl.error_message());
  return out;
}

nlohmann::ordered_json narrative_object(const ExecutiveNarrative& narrative) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["headline"] = narrative.headline;
  out["opening"] = narrative.opening;
  out["account_breakdown"] =
      narrative.account_breakdown ? nlohmann::ordered_json(*narrative.account_breakdown) : nlohmann::ordered_json();
  out["category_breakdown"] = narrative.category_breakdown;
  out["top_finding"] = narrative.top_finding;
  out["maturity_assessment"] = narrative.maturity_assessment;
  out["recommendations"] = narrative.recommendations;
  out["pricing_caveat"] = narrative.pricing_caveat;
  return out;
}

nlohmann::ordered_json scan_context(const core::ScanEnvelope& envelope) {
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  context["tenant_id"] = envelope.tenant_id;
  context["provider"] = envelope.provider;
  context["scan_profile"] = envelope.scan_profile;
  context["regions"] = envelope.regions;
  context["scanned_at"] = envelope.scanned_at;
  context["manifest_hash"] = envelope.integrity_checksum;
  return context;
}

nlohmann::ordered_json failed_rules_list(const core::ScanEnvelope& envelope) {
  nlohmann::ordered_json failed_rules = nlohmann::ordered_json::array();
  for (const auto& failure : envelope.failed_rules) failed_rules.push_back(failure.to_dict());
  return failed_rules;
}

std::string bar_width(double pct) {
  if (!std::isfinite(pct) || pct < 0.0) pct = 0.0;
  if (pct > 100.0) pct = 100.0;
  return core::pyformat::fixed(pct, 1);
}

}  // namespace tarnveldo::output::html
