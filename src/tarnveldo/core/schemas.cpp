#include "tarnveldo/core/schemas.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "tarnveldo/core/crypto.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"

namespace tarnveldo::core {

std::string_view to_string(Cloud v) {
  switch (v) {
    case Cloud::AWS: return "aws";
    case Cloud::AZURE: return "azure";
    case Cloud::GCP: return "gcp";
  }
  return "";
}

std::string_view to_string(Category v) {
  switch (v) {
    case Category::ORPHANED: return "orphaned";
    case Category::IDLE: return "idle";
    case Category::OVERPROVISIONED: return "overprovisioned";
    case Category::COMMITMENT_MISMATCH: return "commitment_mismatch";
    case Category::SCHEDULE_BLINDNESS: return "schedule_blindness";
    case Category::MODERNIZATION: return "modernization";
  }
  return "";
}

namespace {
std::string_view level_text(int v) {
  switch (v) {
    case 0: return "LOW";
    case 1: return "MEDIUM";
    default: return "HIGH";
  }
}
}  // namespace

std::string_view to_string(Confidence v) { return level_text(static_cast<int>(v)); }
std::string_view to_string(BlastRadiusLevel v) { return level_text(static_cast<int>(v)); }

std::string_view to_string(DriftStatus v) {
  switch (v) {
    case DriftStatus::NEW: return "NEW";
    case DriftStatus::RECURRING: return "RECURRING";
    case DriftStatus::RESOLVED: return "RESOLVED";
  }
  return "";
}

std::string_view to_string(OwnershipSignal v) {
  switch (v) {
    case OwnershipSignal::OWNED: return "OWNED";
    case OwnershipSignal::UNOWNED: return "UNOWNED";
    case OwnershipSignal::UNKNOWN: return "UNKNOWN";
  }
  return "";
}

template <class E>
E parse_enum(std::string_view text) {
  if (auto m = try_parse<E>(text)) return *m;
  throw ValueError("'" + std::string(text) + "' is not a valid " + std::string(EnumInfo<E>::name));
}
template Cloud parse_enum<Cloud>(std::string_view);
template Category parse_enum<Category>(std::string_view);
template Confidence parse_enum<Confidence>(std::string_view);
template BlastRadiusLevel parse_enum<BlastRadiusLevel>(std::string_view);
template DriftStatus parse_enum<DriftStatus>(std::string_view);
template OwnershipSignal parse_enum<OwnershipSignal>(std::string_view);

const std::set<std::string, std::less<>> ADVISORY_RULES = {
    "AWS-RI-001",     "AWS-RI-002",     "AWS-SP-001",  "AWS-SP-002",          "AWS-S3-005",
    "AWS-CT-001",     "AWS-RDS-003",    "AWS-EC2-005", "AWS-LAMBDA-003",      "AWS-SECRETS-001",
    "AWS-DDB-001",    "AWS-ECS-002",    "AWS-ELASTICACHE-001", "AWS-RS-001",  "AWS-RS-002",
    "AWS-SM-004",     "AWS-BEDROCK-002", "AWS-BEDROCK-004", "AWS-BEDROCK-005",
};

// ---------------------------------------------------------------- Remediation

namespace {

OrderedJson optional_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

OrderedJson optional_number(const std::optional<double>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

std::vector<std::string> text_list(const OrderedJson& v, const char* key) {
  if (v.is_null()) return {};
  if (!v.is_array()) throw TypeError(std::string(key) + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& el : v) {
    if (!el.is_string()) throw TypeError(std::string(key) + " must be a list of texts");
    out.push_back(el.get<std::string>());
  }
  return out;
}

std::optional<std::string> opt_text(const OrderedJson& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError(std::string(key) + " must be a text");
  return it->get<std::string>();
}

std::optional<double> opt_number(const OrderedJson& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw TypeError(std::string(key) + " must be a number");
  return it->get<double>();
}

std::string text_or(const OrderedJson& data, const char* key, std::string fallback) {
  auto it = data.find(key);
  if (it == data.end()) return fallback;
  if (!it->is_string()) throw TypeError(std::string(key) + " must be a text");
  return it->get<std::string>();
}

bool boolean_value(const OrderedJson& v, const char* key) {
  if (!v.is_boolean()) throw TypeError(std::string(key) + " must be a boolean");
  return v.get<bool>();
}

const OrderedJson& required(const OrderedJson& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

// A JSON value that Python would call falsy: null, false, zero, or an empty text/list/map.
bool falsy(const OrderedJson& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

template <class E>
StrEnum<E> enum_field(const OrderedJson& v) {
  if (!v.is_string()) throw ValueError(json_text::dumps(v, {}) + " is not a valid " + std::string(EnumInfo<E>::name));
  return StrEnum<E>(parse_enum<E>(v.get<std::string>()));
}

}  // namespace

OrderedJson Remediation::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["safe_to_automate"] = safe_to_automate;
  d["requires_approval"] = requires_approval;
  d["cli_script"] = optional_text(cli_script);
  d["terraform"] = optional_text(terraform);
  d["duvovav"] = optional_text(duvovav);
  d["preconditions"] = preconditions;
  d["estimated_effort_minutes"] = estimated_effort_minutes;
  d["rollback_steps"] = rollback_steps;
  d["reversible"] = reversible;
  d["risk_summary"] = risk_summary;
  return d;
}

Remediation Remediation::from_dict(const OrderedJson& data) {
  if (!data.is_object()) throw TypeError("data must be a mapping");
  Remediation r;
  r.safe_to_automate = boolean_value(required(data, "safe_to_automate"), "safe_to_automate");
  r.requires_approval = boolean_value(required(data, "requires_approval"), "requires_approval");
  r.cli_script = opt_text(data, "cli_script");
  r.terraform = opt_text(data, "terraform");
  r.duvovav = opt_text(data, "duvovav");
  if (auto it = data.find("preconditions"); it != data.end()) r.preconditions = text_list(*it, "preconditions");
  if (auto it = data.find("estimated_effort_minutes"); it != data.end()) {
    if (!it->is_number()) throw TypeError("estimated_effort_minutes must be a number");
    const double minutes = std::trunc(it->get<double>());
    if (!(minutes >= std::numeric_limits<int>::min() && minutes <= std::numeric_limits<int>::max())) {
      throw ValueError("estimated_effort_minutes is out of range: " + json_text::dumps(*it, {}));
    }
    r.estimated_effort_minutes = static_cast<int>(minutes);
  }
  if (auto it = data.find("rollback_steps"); it != data.end()) r.rollback_steps = text_list(*it, "rollback_steps");
  if (auto it = data.find("reversible"); it != data.end()) r.reversible = boolean_value(*it, "reversible");
  r.risk_summary = text_or(data, "risk_summary", "");
  return r;
}

// ---------------------------------------------------------------- Finding

FindingClass classify_finding(std::string_view rule_id, std::optional<double> monthly_waste_usd) {
  if (HYGIENE_RULES_ALWAYS.contains(rule_id)) return "hygiene";
  if (!monthly_waste_usd) return "hygiene";
  if (*monthly_waste_usd < HYGIENE_COST_CEILING) return "hygiene";
  // NaN compares false above; an unpriceable value is no reason to call the finding cost.
  if (*monthly_waste_usd != *monthly_waste_usd) return "hygiene";
  return "cost";
}

Finding Finding::create(FindingFields fields) {
  Finding f(std::move(fields));
  if (f.finding_id.empty()) f.finding_id = uuid4();
  if (f.scanned_at.empty()) f.scanned_at = datetime::isoformat(datetime::now_utc());
  if (!f.evidence.is_object()) throw TypeError("evidence must be a mapping");
  if (!f.tags.is_object()) throw TypeError("tags must be a mapping");
  if (!f.finding_class) f.finding_class = classify_finding(f.rule_id, f.estimated_monthly_waste_usd);
  if (f.finding_hash.empty()) f.finding_hash = f.compute_hash();
  return f;
}

std::string Finding::compute_hash() const {
  OrderedJson c = OrderedJson::object();
  c["tenant_id"] = tenant_id;
  c["cloud"] = cloud.value();
  c["account_id"] = account_id;
  c["region"] = region;
  c["resource_id"] = resource_id;
  c["resource_type"] = resource_type;
  c["rule_id"] = rule_id;
  c["category"] = category.value();
  c["confidence"] = confidence.value();
  c["estimated_monthly_waste_usd"] = optional_number(estimated_monthly_waste_usd);
  c["cumulative_waste_usd"] = optional_number(cumulative_waste_usd);
  c["adjusted_monthly_waste_usd"] = optional_number(adjusted_monthly_waste_usd);
  c["pricing_basis"] = pricing_basis;
  c["evidence"] = evidence;
  c["tags"] = tags;
  c["ownership_signal"] = ownership_signal.value();
  c["blast_radius"] = blast_radius.value();
  return sha256_hex(json_text::canonical(c));
}

OrderedJson Finding::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["finding_id"] = finding_id;
  d["tenant_id"] = tenant_id;
  d["cloud"] = cloud.value();
  d["account_id"] = account_id;
  d["account_name"] = account_name;
  d["region"] = region;
  d["resource_id"] = resource_id;
  d["resource_type"] = resource_type;
  d["rule_id"] = rule_id;
  d["category"] = category.value();
  d["confidence"] = confidence.value();
  d["estimated_monthly_waste_usd"] = optional_number(estimated_monthly_waste_usd);
  d["cumulative_waste_usd"] = optional_number(cumulative_waste_usd);
  d["adjusted_monthly_waste_usd"] = optional_number(adjusted_monthly_waste_usd);
  d["pricing_basis"] = pricing_basis;
  d["evidence"] = evidence;
  d["tags"] = tags;
  d["ownership_signal"] = ownership_signal.value();
  d["scanned_at"] = scanned_at;
  d["blast_radius"] = blast_radius.value();
  d["drift_status"] = drift_status ? OrderedJson(drift_status->value()) : OrderedJson(nullptr);
  d["priority_score"] = optional_number(priority_score);
  d["priority_label"] = optional_text(priority_label);
  d["remediation"] = remediation ? remediation->to_dict() : OrderedJson(nullptr);
  d["finding_class"] = optional_text(finding_class);
  d["finding_hash"] = finding_hash;
  return d;
}

Finding Finding::from_dict(const OrderedJson& data) {
  if (!data.is_object()) throw TypeError("data must be a mapping");
  FindingFields f;
  if (auto it = data.find("remediation"); it != data.end() && !falsy(*it)) {
    if (!it->is_object()) throw TypeError("data: remediation must be a mapping");
    f.remediation = Remediation::from_dict(*it);
  }
  if (auto it = data.find("drift_status"); it != data.end() && !falsy(*it)) {
    f.drift_status = enum_field<DriftStatus>(*it);
  }
  f.tenant_id = text_or(data, "tenant_id", "");
  if (auto it = data.find("cloud"); it != data.end()) f.cloud = enum_field<Cloud>(*it);
  f.account_id = text_or(data, "account_id", "");
  f.account_name = text_or(data, "account_name", "");
  f.region = text_or(data, "region", "");
  f.resource_id = text_or(data, "resource_id", "");
  f.resource_type = text_or(data, "resource_type", "");
  const auto& rule = required(data, "rule_id");
  if (!rule.is_string()) throw TypeError("rule_id must be a text");
  f.rule_id = rule.get<std::string>();
  f.category = enum_field<Category>(required(data, "category"));
  f.confidence = enum_field<Confidence>(required(data, "confidence"));
  if (auto it = data.find("evidence"); it != data.end()) {
    if (!it->is_object()) throw TypeError("evidence must be a mapping");
    f.evidence = *it;
  }
  if (auto it = data.find("tags"); it != data.end()) {
    if (!it->is_object()) throw TypeError("tags must be a mapping");
    f.tags = *it;
  }
  f.blast_radius = enum_field<BlastRadiusLevel>(required(data, "blast_radius"));
  f.estimated_monthly_waste_usd = opt_number(data, "estimated_monthly_waste_usd");
  f.cumulative_waste_usd = opt_number(data, "cumulative_waste_usd");
  f.adjusted_monthly_waste_usd = opt_number(data, "adjusted_monthly_waste_usd");
  f.pricing_basis = text_or(data, "pricing_basis", "on-demand");
  if (auto it = data.find("ownership_signal"); it != data.end()) f.ownership_signal = enum_field<OwnershipSignal>(*it);
  f.priority_score = opt_number(data, "priority_score");
  f.priority_label = opt_text(data, "priority_label");
  f.finding_class = opt_text(data, "finding_class");
  f.finding_id = text_or(data, "finding_id", "");
  f.scanned_at = text_or(data, "scanned_at", "");
  f.finding_hash = text_or(data, "finding_hash", "");
  return create(std::move(f));
}

bool operator==(const Finding& a, const Finding& b) {
  return a.to_dict() == b.to_dict();
}

// ---------------------------------------------------------------- quick wins

namespace {
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
}  // namespace

bool is_quick_win(const Finding& f) {
  if (!f.finding_class || *f.finding_class != "cost") return false;
  if (!f.estimated_monthly_waste_usd || !(*f.estimated_monthly_waste_usd >= QW_MIN_COST_USD)) return false;
  if (upper(f.confidence.value()) != "HIGH") return false;
  if (upper(f.blast_radius.value()) != "LOW") return false;
  if (ADVISORY_RULES.contains(f.rule_id)) return false;
  int effort = f.remediation ? f.remediation->estimated_effort_minutes : QW_DEFAULT_EFFORT;
  return effort <= QW_EFFORT_THRESHOLD;
}

}  // namespace tarnveldo::core
