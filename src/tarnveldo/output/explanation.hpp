#pragma once
// A one-sentence, plain-ASCII explanation of a finding's proposed remediation, built from the
// remediation's own fields only (never from its script texts): what is proposed, whether approval
// is needed, the effort and how many rollback steps are documented. The reports print it under a
// finding.

#include <string>

#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::output {

// For example "Proposed: shell script and Terraform change, run after approval; about 15 min;
// 2 rollback steps documented." `finding` is the finding the remediation belongs to.
std::string build_remediation_explanation(const core::Finding& finding, const core::Remediation& remediation);

}  // namespace tarnveldo::output
