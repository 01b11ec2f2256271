/*
 * Runs one assessor over a table of dependency contexts and compares the level returned for each.
 */
#include <gtest/gtest.h>

#include "tarnveldo/core/blast_radius.hpp"

namespace blast_radius_test {

using namespace tarnveldo::core;

TEST(BlastRadiusAssessor, LevelsByDependency) {
  struct Case {
    DependencyContext context;
    BlastRadiusLevel level;
  };
  // A snapshot count of 1 gives HIGH even with the flag unset, and snapshots outrank event
  // notifications when both are present. A reference flag given as false reads like the default
  // context, LOW.
  const Case cases[] = {
      {DependencyContext{}, BlastRadiusLevel::LOW},
      {DependencyContext{.has_snapshots = true, .snapshot_count = 3}, BlastRadiusLevel::HIGH},
      {DependencyContext{.snapshot_count = 1}, BlastRadiusLevel::HIGH},
      {DependencyContext{.has_event_notifications = true}, BlastRadiusLevel::MEDIUM},
      {DependencyContext{.is_referenced_by_other_sgs = true}, BlastRadiusLevel::MEDIUM},
      {DependencyContext{.is_referenced_by_other_sgs = false}, BlastRadiusLevel::LOW},
      {DependencyContext{.has_snapshots = true, .has_event_notifications = true}, BlastRadiusLevel::HIGH},
  };
  BlastRadiusAssessor assessor;
  for (const auto& c : cases) EXPECT_EQ(assessor.assess(c.context), c.level);
}

}  // namespace blast_radius_test
