#pragma once
// Deterministic findings for output and envelope tests.

#include <optional>
#include <string>
#include <vector>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::testing {

// Fields of a finding with fixed id, time and account, ready for Finding::create after the
// test has adjusted them. The id is "f-" + resource_id.
core::FindingFields sample_fields(const std::string& resource_id, const std::string& rule_id,
                                  core::Category category, std::optional<double> monthly_waste_usd);

core::Finding sample_finding(const std::string& resource_id, const std::string& rule_id,
                             core::Category category, std::optional<double> monthly_waste_usd);

// The parts of an envelope of `findings` for tenant "acme" in region us-east-1, scanned at
// 2025-03-14 09:30 UTC, for the test to adjust before core::build_envelope.
core::EnvelopeParts sample_envelope_parts(std::vector<core::Finding> findings);

}  // namespace tarnveldo::testing
