#include "tarnveldo/rules/proposal_text.hpp"

#include "tarnveldo/core/json_text.hpp"

namespace tarnveldo::rules {
namespace {

template <class Json>
std::string plain_text_impl(const Json& value) {
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.template get<unsigned long long>());
  if (value.is_number_integer()) return std::to_string(value.template get<long long>());
  if (value.is_number_float()) return plain_number(value.template get<double>());
  if (value.is_boolean()) return value.template get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return core::json_text::dumps(value, core::json_text::Options{});
}

}  // namespace

std::string plain_number(double value) { return core::json_text::float_repr(value); }

std::string plain_text(const nlohmann::json& value) { return plain_text_impl(value); }
std::string plain_text(const nlohmann::ordered_json& value) { return plain_text_impl(value); }

std::string waste_text(std::optional<double> monthly_waste_usd) {
  if (!monthly_waste_usd || *monthly_waste_usd == 0.0) return "N/A";
  return plain_number(*monthly_waste_usd);
}

std::string terraform_suffix(std::string_view identifier) {
  std::string suffix(identifier);
  for (char& c : suffix) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) c = '_';
  }
  return suffix;
}

std::string join_lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace tarnveldo::rules
