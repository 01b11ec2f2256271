#pragma once
// AWS-LAMBDA-003: Lambda functions deployed as zip archives that run on x86_64 only with a runtime
// AWS also offers on Graviton (arm64), where the same compute costs about 20% less per
// millisecond. Advisory: layers and native dependencies must be verified for arm64 first, so
// nothing is priced and no script is proposed. Container-image functions are left out (their
// architecture is built into the image). The confidence reflects how certain the detection is,
// not whether the workload runs on arm64: every finding says `compatibility_unknown`.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/rulebase.hpp"

namespace tarnveldo::rules::modernization {

// The runtime-name prefixes of the runtimes Lambda offers on arm64, in the order they are tried.
inline constexpr std::string_view GRAVITON_COMPATIBLE_PREFIXES[] = {
    "python3.", "nodejs18.", "nodejs20.", "nodejs22.", "java11",       "java17",
    "java21",   "dotnet6",   "dotnet8",   "ruby3.",    "provided.al2", "provided.al2023",
};

// True when `runtime` begins with one of GRAVITON_COMPATIBLE_PREFIXES (case-sensitive) and Lambda
// offers it on arm64 (pricing/catalogue.hpp: python3.8 on, not python3.6 or python3.7); the empty
// text matches none.
bool is_graviton_compatible(std::string_view runtime);

// The architectures of a function record: its "Architectures", x86_64 alone when it names none.
// Lambda's default is x86_64, and the client reads a record without the list as an empty list, so
// an empty list is the default too. TypeError when the list holds anything but text.
std::vector<std::string> function_architectures(const nlohmann::json& function);

// True when the architectures hold x86_64 and not arm64.
bool is_x86_only(const std::vector<std::string>& architectures);

class LambdaGravitonAdoption final : public core::BaseRule {
 public:
  const core::RuleMetadata& metadata() const override;
  std::vector<core::Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override;
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH for every function: native dependencies built for x86_64 do not run on arm64.
  core::BlastRadiusLevel assess_blast_radius(aws::Session& session, const nlohmann::json& resource,
                                             const std::string& region) const override;
};

}  // namespace tarnveldo::rules::modernization
