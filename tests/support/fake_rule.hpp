#pragma once
// A rule made from metadata at run time, for tests of the framework parts that read only a
// rule's metadata (planner, registry). Its operations return nothing of interest.

#include <utility>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::test_support {

class FakeRule : public core::BaseRule {
 public:
  explicit FakeRule(core::RuleMetadata metadata) : metadata_(std::move(metadata)) {}

  const core::RuleMetadata& metadata() const override { return metadata_; }
  std::vector<core::Finding> scan(aws::Session&, const std::string&, const std::string&,
                                  const core::ScanOptions&) const override {
    return {};
  }
  core::Remediation generate_remediation(const core::Finding&) const override { return {}; }
  core::BlastRadiusLevel assess_blast_radius(aws::Session&, const nlohmann::json&, const std::string&) const override {
    return core::BlastRadiusLevel::LOW;
  }

 private:
  core::RuleMetadata metadata_;
};

}  // namespace tarnveldo::test_support
