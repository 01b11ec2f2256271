#pragma once
// How much else a remediation could disturb, from what a rule found depends on the resource.

#include "tarnveldo/core/schemas.hpp"

namespace tarnveldo::core {

struct DependencyContext {
  bool has_snapshots = false;             // snapshots were taken of the resource
  int snapshot_count = 0;
  bool has_event_notifications = false;   // the resource sends events to other services
  bool is_referenced_by_other_sgs = false;  // other security groups name it in their rules
};

class BlastRadiusAssessor {
 public:
  // HIGH when snapshots depend on the resource; MEDIUM when it feeds event notifications or is
  // referenced by other security groups; LOW otherwise.
  BlastRadiusLevel assess(const DependencyContext& context) const;
};

}  // namespace tarnveldo::core
