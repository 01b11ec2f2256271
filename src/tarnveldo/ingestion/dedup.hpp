#pragma once
// The merge of the rules' findings with the native findings: each resource (account id, region,
// resource id) once. A resource both sides report becomes one merged finding that keeps the rule
// finding's identity, ownership, priority, drift status and remediation, and takes the native
// side's confidence when higher and its savings when it has any that is a usable amount
// (usable_savings: never a non-finite, negative or absurd figure).

#include <map>
#include <string>
#include <vector>

#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::ingestion {

// LOW 0, MEDIUM 1, HIGH 2; any other text ranks 0.
extern const std::map<std::string, int, std::less<>> _CONFIDENCE_RANK;

// The merged and rule-only findings in the order their keys first appear in
// `tarnveldo_findings`, then the native-only ones in the order of `native_findings`. Of several
// findings of one side on one resource, the one with the largest monthly waste (absent counts as
// 0; the earlier one on a tie) stands, at the place of the key's first appearance; the others
// are dropped. A finding passing through unmerged gains "source" ("tarnveldo" or "aws-native")
// in the caller's own list when it has none; the result holds it as it then stands.
std::vector<core::Finding> deduplicate(std::vector<core::Finding>& tarnveldo_findings,
                                       std::vector<core::Finding>& native_findings);

// The merged finding of a rule finding and a native finding on one resource; changes neither.
core::Finding _merge_pair(const core::Finding& tarnveldo_f, const core::Finding& native_f);

// "account_id:region:resource_id", unchanged.
std::string _finding_key(const core::Finding& f);

}  // namespace tarnveldo::ingestion
