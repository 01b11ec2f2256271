#include "support/sample_findings.hpp"

#include <chrono>

namespace tarnveldo::testing {

core::FindingFields sample_fields(const std::string& resource_id, const std::string& rule_id,
                                  core::Category category, std::optional<double> monthly_waste_usd) {
  core::FindingFields f;
  f.tenant_id = "acme";
  f.account_id = "111111111111";
  f.region = "us-east-1";
  f.resource_id = resource_id;
  f.resource_type = "ec2:instance";
  f.rule_id = rule_id;
  f.category = category;
  f.confidence = core::Confidence::HIGH;
  f.blast_radius = core::BlastRadiusLevel::LOW;
  f.estimated_monthly_waste_usd = monthly_waste_usd;
  f.finding_id = "f-" + resource_id;
  f.scanned_at = "2025-03-01T09:30:00+00:00";
  return f;
}

core::Finding sample_finding(const std::string& resource_id, const std::string& rule_id,
                             core::Category category, std::optional<double> monthly_waste_usd) {
  return core::Finding::create(sample_fields(resource_id, rule_id, category, monthly_waste_usd));
}

core::EnvelopeParts sample_envelope_parts(std::vector<core::Finding> findings) {
  core::EnvelopeParts parts;
  parts.findings = std::move(findings);
  parts.tenant_id = "acme";
  parts.regions = {"us-east-1"};
  parts.scanned_at = core::datetime::TimePoint{std::chrono::sys_days{std::chrono::year{2025} / 3 / 14}} +
                     std::chrono::hours{9} + std::chrono::minutes{30};
  return parts;
}

}  // namespace tarnveldo::testing
