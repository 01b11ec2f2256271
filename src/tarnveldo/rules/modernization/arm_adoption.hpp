#pragma once
// AWS-EC2-005: running x86_64 EC2 instances whose family has a Graviton counterpart, with the
// Graviton type of the same size as the target; an instance whose size the Graviton family does
// not offer (pricing/catalogue.hpp) is not reported. Advisory and not priced; Windows instances
// are never reported (there is no Windows on Graviton).

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::modernization {

class GravitonAdoption final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH for every instance: x86 binaries do not run on ARM.
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::modernization
