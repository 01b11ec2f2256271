#pragma once
// Reading a saved scan (the JSON of ScanEnvelope::to_dict) as it streams in: the text passes
// through in pieces and each finding is made as soon as its object ends, so neither the whole
// text nor the whole JSON document is ever held; memory stays near the size of the findings.

#include <istream>
#include <string>

#include "tarnveldo/core/envelope.hpp"

namespace tarnveldo::core {

// Reads a saved scan from `in`; `source` names it in errors. Throws as ScanEnvelope::from_dict
// does for a document that is not a saved scan (the same errors, in the same order), and
// before that json_limits::TooDeep for nesting beyond the bound, or the JSON library's
// exception for a syntax error (nlohmann::json::parse_error; out_of_range for a number beyond
// any double).
ScanEnvelope read_saved_scan(std::istream& in, const std::string& source);

}  // namespace tarnveldo::core
