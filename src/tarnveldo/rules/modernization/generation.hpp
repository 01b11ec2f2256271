#pragma once
// What the modernization rules share: instance families, the generation gap between an older and
// a newer family, and the confidence pair of a detection signal (weight 0.6) and an owner signal
// (weight 0.4).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/schemas.hpp"
#include "tarnveldo/pricing/catalogue.hpp"

namespace tarnveldo::rules::modernization {

// The family of an EC2 instance type: the part before its one dot ("m4.large" gives "m4", ".x"
// gives ""); nothing when the type has no dot or more than one. No trimming, no change of case.
std::optional<std::string> instance_family(std::string_view instance_type);

// The family of an RDS instance class: its first two dot-separated parts ("db.m4.large" gives
// "db.m4"); nothing when the class has fewer than two dots.
std::optional<std::string> rds_family(std::string_view instance_class);

// The new family's first run of digits minus the old family's, at least 1; 1 when either family
// has no digit. Letters around the digits are ignored (i3 to i3en gives 1).
long long generation_gap(std::string_view old_family, std::string_view new_family);
// The same over the part after each family's last dot (db.m4 to db.m6i gives 2).
long long rds_generation_gap(std::string_view old_family, std::string_view new_family);

// The newer family each older family moves to ("m4" -> "m6i", "db.m4" -> "db.m6i").
using GenerationTable = std::map<std::string, std::string, std::less<>>;

// An older-generation type and what it moves to: its family, the newer family the table names,
// the generation gap between them and the recommended type (the newer family followed by the
// type's size: "m4.large" gives "m6i.large"). The size is kept only where the newer family offers
// it (pricing/catalogue.hpp): "m3.medium" has no move, m6i starting at large.
struct GenerationUpgrade {
  std::string family;
  std::string recommended_family;
  long long gap = 0;
  std::string recommended;
};
// For an EC2 instance type (instance_family, generation_gap); nothing when the type has no family,
// the table does not list it, or EC2 does not offer the recommended type.
std::optional<GenerationUpgrade> instance_generation_upgrade(std::string_view instance_type,
                                                             const GenerationTable& table);
// For an RDS instance class (rds_family, rds_generation_gap), likewise over the classes the
// engines offer: for Aurora MySQL "db.t2.small" has no move, its db.t3 starting at medium.
std::optional<GenerationUpgrade> rds_generation_upgrade(std::string_view instance_class, const GenerationTable& table,
                                                        pricing::DbEngineFamily engines = pricing::DbEngineFamily::RDS);

// The confidence of an older-generation finding: the "generation_gap" signal (score gap / 3, at
// most 1.0) with the owner signal (confidence_with_owner).
core::Confidence generation_gap_confidence(long long gap, bool has_owner);

// The confidence of a modernization finding: `detection` (its weight is set to 0.6) with the owner
// signal of weight 0.4: "untagged_owner" (true, score 1.0) without an owner key, "has_owner"
// (false, score 0.3) with one.
core::Confidence confidence_with_owner(core::ConfidenceSignal detection, bool has_owner);

}  // namespace tarnveldo::rules::modernization
