#include "tarnveldo/rules/modernization/db_extended_support.hpp"

#include <charconv>
#include <map>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/core/confidence.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"
#include "tarnveldo/rules/proposal_text.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/rules/tags.hpp"

namespace tarnveldo::rules::modernization {
namespace {

using nlohmann::json;

log::Logger logger() {
  static const log::Logger instance = log::get("tarnveldo.rules.modernization.db_extended_support");
  return instance;
}

constexpr const char* kRuleId = "AWS-RDS-003";
constexpr double kPerVcpuMonthly = 73.0;

// Engine key -> (major version -> upgrade target).
const std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>& extended_support_versions() {
  static const std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> table{
      {"mysql", {{"5.7", "8.0"}}},
      {"postgres", {{"11", "15"}}},
  };
  return table;
}

const std::map<std::string, long long, std::less<>>& vcpu_estimates() {
  static const std::map<std::string, long long, std::less<>> table{
      {"db.t2.micro", 1},    {"db.t2.small", 1},     {"db.t2.medium", 2},   {"db.t2.large", 2},
      {"db.t2.xlarge", 4},   {"db.t2.2xlarge", 8},   {"db.t3.micro", 2},    {"db.t3.small", 2},
      {"db.t3.medium", 2},   {"db.t3.large", 2},     {"db.t3.xlarge", 4},   {"db.t3.2xlarge", 8},
      {"db.t4g.micro", 2},   {"db.t4g.small", 2},    {"db.t4g.medium", 2},  {"db.t4g.large", 2},
      {"db.m4.large", 2},    {"db.m4.xlarge", 4},    {"db.m4.2xlarge", 8},  {"db.m4.4xlarge", 16},
      {"db.m4.10xlarge", 40}, {"db.m4.16xlarge", 64}, {"db.m5.large", 2},   {"db.m5.xlarge", 4},
      {"db.m5.2xlarge", 8},  {"db.m5.4xlarge", 16},  {"db.m5.8xlarge", 32}, {"db.m5.12xlarge", 48},
      {"db.m6i.large", 2},   {"db.m6i.xlarge", 4},   {"db.m6i.2xlarge", 8}, {"db.r4.large", 2},
      {"db.r4.xlarge", 4},   {"db.r4.2xlarge", 8},   {"db.r5.large", 2},    {"db.r5.xlarge", 4},
      {"db.r5.2xlarge", 8},  {"db.r6i.large", 2},    {"db.r6i.xlarge", 4},  {"db.r6i.2xlarge", 8},
  };
  return table;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of ASCII digits starting at `from`.
std::size_t digit_run(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - from;
}

// "MultiAZ" as listed, false when absent; TypeError when it is not a boolean.
bool multi_az_field(const json& db) {
  auto it = db.find("MultiAZ");
  if (it == db.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw TypeError("'MultiAZ' of a DB instance is not a boolean: " + it->dump());
  return it->get<bool>();
}


// "ENGINE MAJOR -> TARGET", the upgrade as the texts name it.
std::string upgrade_path(const std::string& engine, const std::string& major, const std::string& target) {
  std::string out = engine;
  out.append(" ").append(major).append(" -> ").append(target);
  return out;
}

}  // namespace

std::optional<std::string> extended_support_major_version(std::string_view engine, std::string_view version) {
  const std::size_t major = digit_run(version, 0);
  if (major == 0) return std::nullopt;
  if (engine == "mysql" || engine == "aurora-mysql") {
    if (major >= version.size() || version[major] != '.') return std::nullopt;
    const std::size_t minor = digit_run(version, major + 1);
    if (minor == 0) return std::nullopt;
    return std::string(version.substr(0, major + 1 + minor));
  }
  if (engine == "postgres" || engine == "aurora-postgresql") return std::string(version.substr(0, major));
  return std::nullopt;
}

long long estimate_rds_vcpus(std::string_view instance_class) {
  if (auto it = vcpu_estimates().find(instance_class); it != vcpu_estimates().end()) return it->second;
  // The first "xlarge" with digits right before it.
  for (std::size_t at = instance_class.find("xlarge"); at != std::string_view::npos;
       at = instance_class.find("xlarge", at + 1)) {
    std::size_t start = at;
    while (start > 0 && is_digit(instance_class[start - 1])) --start;
    if (start == at) continue;
    long long size = 0;
    auto [end, error] = std::from_chars(instance_class.data() + start, instance_class.data() + at, size);
    if (error == std::errc() && end == instance_class.data() + at) return size * 4;
    break;
  }
  if (instance_class.ends_with(".large")) return 2;
  if (instance_class.ends_with(".xlarge")) return 4;
  return 2;
}

const core::RuleMetadata& RDSExtendedSupport::metadata() const {
  static const core::RuleMetadata meta{
      .rule_id = kRuleId,
      .resource_type = "rds:instance",
      .category = core::Category::MODERNIZATION,
      .cloud = core::Cloud::AWS,
      .required_permissions = providers::aws::RULE_PERMISSIONS.get(kRuleId),
      .api_calls =
          {
              core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
              core::ApiCallDescriptor("rds", "describe_db_instances", "fixed", 1, "Paginated list of DB instances"),
              core::ApiCallDescriptor("rds", "list_tags_for_resource", "per_resource", 1,
                                      "Tag fetch per extended-support DB instance"),
          },
  };
  return meta;
}

std::vector<core::Finding> RDSExtendedSupport::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id,
                                                    const core::ScanOptions& options) const {
  const ScanContext ctx(options);
  auto rds = session.client("rds", region);
  const std::string account_id = caller_account_id(session, region);
  const FindingBuilder build(*this, ctx, tenant_id, account_id, region);
  ResourceGuard guard(logger(), rule_id());

  std::vector<core::Finding> findings;
  for_each_db_instance(*rds, guard, findings, [&](const json& db, const std::string& db_id) {
    const std::string engine = text_field(db, "Engine", "unknown");
    const std::string engine_version = text_field(db, "EngineVersion", "unknown");
    const std::string instance_class = text_field(db, "DBInstanceClass", "unknown");
    const auto major = extended_support_major_version(engine, engine_version);
    if (!major) return;
    const char* engine_key = engine.find("mysql") != std::string::npos      ? "mysql"
                             : engine.find("postgres") != std::string::npos ? "postgres"
                                                                            : nullptr;
    if (!engine_key) return;
    auto versions = extended_support_versions().find(engine_key);
    if (versions == extended_support_versions().end()) return;
    auto target_row = versions->second.find(*major);
    if (target_row == versions->second.end()) return;
    const std::string& target = target_row->second;

    // The tags decide the exemption: an unread tag set skips the instance.
    OrderedJson tags;
    try {
      const json reply = rds->call("ListTagsForResource", {{"ResourceName", text_field(db, "DBInstanceArn")}});
      tags = extract_tags(list_field(reply, "TagList"));
    } catch (const std::exception& e) {
      logger()->debug("Failed to fetch tags for DB instance {}: {}", db_id, describe_exception(e));
      throw;
    }
    if (ctx.checker() && ctx.checker()->is_exempt(tags, ctx.scan_time())) return;

    const long long vcpus = estimate_rds_vcpus(instance_class);
    const bool known = vcpu_estimates().contains(instance_class);
    const bool multi_az = multi_az_field(db);
    // A Multi-AZ standby is charged the Extended Support fee as well.
    const double monthly = static_cast<double>(vcpus) * kPerVcpuMonthly * (multi_az ? 2.0 : 1.0);
    const bool owned = has_owner_key(tags);
    const std::vector<core::ConfidenceSignal> signals{
        {"extended_support_version", true, 0.7, 1.0},
        {"vcpu_estimate", vcpus, 0.3, known ? 1.0 : 0.6},
    };
    std::string reason = "Major version upgrade (";
    reason.append(upgrade_path(engine, *major, target));
    reason.append(") cannot be reversed. Application SQL must be tested first.");

    findings.push_back(build.finding({
        .resource_id = db_id,
        .tags = tags,
        .confidence = core::ConfidenceEngine().evaluate(signals),
        .blast_radius = core::BlastRadiusLevel::HIGH,
        .evidence =
            {
                {"engine", engine},
                {"engine_version", engine_version},
                {"major_version", *major},
                {"upgrade_target", target},
                {"instance_class", instance_class},
                {"estimated_vcpus", vcpus},
                {"vcpu_estimate_method", known ? "known" : "heuristic"},
                {"extended_support_cost_per_vcpu_monthly", kPerVcpuMonthly},
                {"multi_az", multi_az},
            },
        .tail = {.blast_radius_reason = std::move(reason), .cost_estimate_quality = known ? "exact" : "approximate"},
        .extra_evidence = {{"lookback_days", 0}},
        .monthly_waste = core::round_half_even(monthly, 2),
        .discount = Discount::kNone,
        .ownership = owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED,
        .note_expired_exemption = false,
        .write_lookback_days = false,
    }));
  });
  return guard.finish(std::move(findings));
}

core::Remediation RDSExtendedSupport::generate_remediation(const core::Finding& finding) const {
  const std::string engine = evidence_text(finding, "engine");
  const std::string major = evidence_text(finding, "major_version");
  const std::string target = evidence_text(finding, "upgrade_target");
  std::string precheck = "Run RDS upgrade pre-check for ";
  precheck += upgrade_path(engine, major, target);
  std::string sql_test = "Test application SQL against ";
  sql_test.append(engine).append(" ").append(target).append(" in non-production");
  std::string risk = "Major version upgrade (";
  risk.append(upgrade_path(engine, major, target));
  risk.append(") cannot be reversed. Application SQL must be tested. AWS charges Extended Support fees "
              "($0.10/vCPU-hour) until upgrade is completed.");
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {std::move(precheck), std::move(sql_test),
                        "Review AWS RDS version-specific deprecations and breaking changes",
                        "Create manual snapshot before upgrade"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"RDS does not support major version downgrade",
                         "Restore from pre-upgrade snapshot if upgrade fails"},
      .reversible = false,
      .risk_summary = std::move(risk),
  };
}

core::BlastRadiusLevel RDSExtendedSupport::assess_blast_radius(aws::Session&, const nlohmann::json&,
                                                               const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tarnveldo::rules::modernization

using tarnveldo::rules::modernization::RDSExtendedSupport;
TARNVELDO_REGISTER_RULE(RDSExtendedSupport);
