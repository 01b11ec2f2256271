#pragma once
// Small pieces of the remediation texts that every rule writes the same way: values in their
// plain form, the waste figure, Terraform address suffixes and texts assembled line by line.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tarnveldo::rules {

// A real number as the shortest decimal text that reads back to it, with at least one digit
// after the point (30.0, 16.425), in exponent form only below 0.0001 or from 1e16 on.
std::string plain_number(double value);

// A value in its plain form: a text unchanged, an integer in decimal digits, a real number as
// plain_number, a boolean as True/False and null as None; anything else as compact JSON.
std::string plain_text(const nlohmann::json& value);
std::string plain_text(const nlohmann::ordered_json& value);

// The monthly waste as written into proposals: "N/A" when absent or zero, else plain_number.
std::string waste_text(std::optional<double> monthly_waste_usd);

// A Terraform address suffix: the identifier with every character other than an ASCII letter,
// digit or "_" turned into "_". Behind a prefix that begins with a letter ("idle_") it makes a
// valid Terraform resource name whatever the identifier holds ("+1+1" gives "idle__1_1").
std::string terraform_suffix(std::string_view identifier);

// The lines joined, each (the last included) ending with a line feed.
std::string join_lines(std::initializer_list<std::string> lines);

}  // namespace tarnveldo::rules
