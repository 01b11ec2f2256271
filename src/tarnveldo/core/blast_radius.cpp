#include "tarnveldo/core/blast_radius.hpp"

namespace tarnveldo::core {

BlastRadiusLevel BlastRadiusAssessor::assess(const DependencyContext& context) const {
  if (context.has_snapshots || context.snapshot_count > 0) return BlastRadiusLevel::HIGH;
  if (context.has_event_notifications || context.is_referenced_by_other_sgs) return BlastRadiusLevel::MEDIUM;
  return BlastRadiusLevel::LOW;
}

}  // namespace tarnveldo::core
