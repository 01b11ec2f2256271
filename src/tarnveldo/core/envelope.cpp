#include "tarnveldo/core/envelope.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "tarnveldo/core/crypto.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::core {

OrderedJson RuleFailure::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["rule_id"] = rule_id;
  d["region"] = region;
  d["account_id"] = account_id;
  d["error"] = error;
  return d;
}

OrderedJson AccountSummary::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["account_id"] = account_id;
  d["account_name"] = account_name;
  d["finding_count"] = finding_count;
  d["monthly_waste_usd"] = monthly_waste_usd;
  return d;
}

namespace {

std::string number_text(double value) { return json_text::float_repr(value); }

void check_amount(std::string_view key, double value) {
  if (std::isfinite(value) && std::fabs(value) <= MAX_AMOUNT_USD) return;
  throw ValueError(std::string(key) + " is " + number_text(value) +
                   "; an amount must be a finite number of USD from -1e15 to 1e15");
}

void check_amount(std::string_view key, const std::optional<double>& value) {
  if (value) check_amount(key, *value);
}

void check_finite(std::string_view key, double value) {
  if (!std::isfinite(value)) throw ValueError(std::string(key) + " is " + number_text(value) + ", not a finite number");
}

bool all_finite(const OrderedJson& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!all_finite(item)) return false;
    }
  }
  return true;
}

// Names the first number inside `value` that is not finite, `where` naming `value` itself.
void name_unfinite_number(const OrderedJson& value, const std::string& where) {
  if (value.is_number_float()) {
    check_finite(where, value.get<double>());
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) name_unfinite_number(item, where + "." + key);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) name_unfinite_number(value[i], where + "[" + std::to_string(i) + "]");
  }
}

// Every number inside `value` (at any depth) is finite; `where` names the value in the error. The
// walk that names the offender, and builds the path of each value to do so, runs only after one
// was found: the check runs over every finding before each write.
void check_finite_numbers(const OrderedJson& value, const std::string& where) {
  if (!all_finite(value)) name_unfinite_number(value, where);
}

}  // namespace

void check_finding_amounts(const Finding& finding) {
  check_amount("estimated_monthly_waste_usd", finding.estimated_monthly_waste_usd);
  check_amount("cumulative_waste_usd", finding.cumulative_waste_usd);
  check_amount("adjusted_monthly_waste_usd", finding.adjusted_monthly_waste_usd);
}

void check_finding_writable(const Finding& finding) {
  check_finding_amounts(finding);
  if (finding.priority_score) check_finite("priority_score", *finding.priority_score);
  check_finite_numbers(finding.evidence, "evidence");
  check_finite_numbers(finding.tags, "tags");
}

void check_writable(const ScanEnvelope& envelope) {
  // The findings first: a total beyond range comes from one of them, which is named.
  for (std::size_t i = 0; i < envelope.findings.size(); ++i) {
    const Finding& f = envelope.findings[i];
    try {
      check_finding_writable(f);
    } catch (const ValueError& e) {
      throw ValueError("findings[" + std::to_string(i) + "] (" + f.rule_id + " " + f.resource_id + "): " + e.what());
    }
  }
  check_amount("total_monthly_waste_usd", envelope.total_monthly_waste_usd);
  check_amount("total_annual_waste_usd", envelope.total_annual_waste_usd);
  if (envelope.spend_context_pct) check_finite("spend_context_pct", *envelope.spend_context_pct);
  check_finite("discount_factor", envelope.discount_factor);
  for (std::size_t i = 0; i < envelope.account_summaries.size(); ++i) {
    check_amount("account_summaries[" + std::to_string(i) + "].monthly_waste_usd",
                 envelope.account_summaries[i].monthly_waste_usd);
  }
}

double finding_waste(const Finding& finding) {
  const auto& w = finding.estimated_monthly_waste_usd;
  return (w && *w != 0.0) ? *w : 0.0;
}

OrderedJson ScanEnvelope::to_dict() const {
  OrderedJson d = to_dict_without_findings();
  OrderedJson& items = d["findings"];
  for (const auto& f : findings) items.push_back(f.to_dict());
  return d;
}

OrderedJson ScanEnvelope::to_dict_without_findings() const {
  OrderedJson d = OrderedJson::object();
  d["tenant_id"] = tenant_id;
  d["provider"] = provider;
  d["regions"] = regions;
  d["scan_profile"] = scan_profile;
  d["scanned_at"] = scanned_at;
  d["integrity_checksum"] = integrity_checksum;
  d["finding_count"] = finding_count;
  d["total_monthly_waste_usd"] = total_monthly_waste_usd;
  d["total_annual_waste_usd"] = total_annual_waste_usd;
  d["spend_context_pct"] = spend_context_pct ? OrderedJson(*spend_context_pct) : OrderedJson(nullptr);
  d["pricing_basis"] = pricing_basis;
  d["discount_factor"] = discount_factor;
  OrderedJson failures = OrderedJson::array();
  for (const auto& f : failed_rules) failures.push_back(f.to_dict());
  d["failed_rules"] = std::move(failures);
  OrderedJson summaries = OrderedJson::array();
  for (const auto& s : account_summaries) summaries.push_back(s.to_dict());
  d["account_summaries"] = std::move(summaries);
  d["findings"] = OrderedJson::array();
  return d;
}

namespace {

// Reading a saved envelope: each helper names the key (with its place in a list) in its error.
std::string place(const std::string& where, const char* key) {
  return where.empty() ? std::string(key) : where + "." + key;
}

const OrderedJson* member(const OrderedJson& data, const char* key, const std::string& where, bool required) {
  auto it = data.find(key);
  if (it == data.end()) {
    if (required) throw KeyError("missing key '" + place(where, key) + "'");
    return nullptr;
  }
  return &*it;
}

std::string text_at(const OrderedJson& data, const char* key, const std::string& where, bool required,
                    std::string fallback = "") {
  const OrderedJson* v = member(data, key, where, required);
  if (v == nullptr || (!required && v->is_null())) return fallback;
  if (!v->is_string()) throw TypeError("'" + place(where, key) + "' must be a text");
  return v->get<std::string>();
}

double number_at(const OrderedJson& data, const char* key, const std::string& where, bool required,
                 double fallback = 0.0) {
  const OrderedJson* v = member(data, key, where, required);
  if (v == nullptr || (!required && v->is_null())) return fallback;
  if (!v->is_number()) throw TypeError("'" + place(where, key) + "' must be a number");
  return v->get<double>();
}

long long integer_at(const OrderedJson& data, const char* key, const std::string& where, bool required) {
  const OrderedJson* v = member(data, key, where, required);
  if (v == nullptr || (!required && v->is_null())) return 0;
  if (!v->is_number_integer()) throw TypeError("'" + place(where, key) + "' must be an integer");
  return v->get<long long>();
}

// The objects of a list (null: none, when the list is optional).
std::vector<const OrderedJson*> objects_at(const OrderedJson& data, const char* key, bool required) {
  const OrderedJson* v = member(data, key, "", required);
  std::vector<const OrderedJson*> out;
  if (v == nullptr || (!required && v->is_null())) return out;
  if (!v->is_array()) throw TypeError(std::string("'") + key + "' must be a list");
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (!(*v)[i].is_object()) throw TypeError(std::string("'") + key + "[" + std::to_string(i) + "]' must be an object");
    out.push_back(&(*v)[i]);
  }
  return out;
}

std::string item(const char* key, std::size_t i) { return std::string(key) + "[" + std::to_string(i) + "]"; }

std::vector<AccountSummary> summarise_accounts(const std::vector<Finding>& findings) {
  std::vector<AccountSummary> summaries;
  std::vector<std::vector<double>> wastes;
  for (const auto& f : findings) {
    size_t i = 0;
    while (i < summaries.size() && summaries[i].account_id != f.account_id) ++i;
    if (i == summaries.size()) {
      summaries.push_back(AccountSummary{f.account_id, "", 0, 0.0});
      wastes.emplace_back();
    }
    if (summaries[i].account_name.empty()) summaries[i].account_name = f.account_name;
    ++summaries[i].finding_count;
    wastes[i].push_back(finding_waste(f));
  }
  for (size_t i = 0; i < summaries.size(); ++i) summaries[i].monthly_waste_usd = neumaier_sum(wastes[i]);
  return summaries;
}

}  // namespace

ScanEnvelope ScanEnvelope::from_dict(const OrderedJson& data) {
  if (!data.is_object()) throw TypeError("a saved scan must be a JSON object");
  ScanEnvelope env;
  env.tenant_id = text_at(data, "tenant_id", "", true);
  env.provider = text_at(data, "provider", "", true);
  const OrderedJson* regions = member(data, "regions", "", true);
  if (!regions->is_array()) throw TypeError("'regions' must be a list of texts");
  for (const auto& r : *regions) {
    if (!r.is_string()) throw TypeError("'regions' must be a list of texts");
    env.regions.push_back(r.get<std::string>());
  }
  env.scan_profile = text_at(data, "scan_profile", "", false);
  env.scanned_at = text_at(data, "scanned_at", "", true);
  // The reports show its date and time; a text that is no ISO-8601 time is malformed.
  if (auto when = datetime::parse_iso8601(env.scanned_at); !when || !when->has_time) {
    throw ValueError("'scanned_at' must be an ISO-8601 date and time, got '" + env.scanned_at + "'");
  }
  env.integrity_checksum = text_at(data, "integrity_checksum", "", false);
  env.finding_count = integer_at(data, "finding_count", "", true);
  env.total_monthly_waste_usd = number_at(data, "total_monthly_waste_usd", "", true);
  check_amount("total_monthly_waste_usd", env.total_monthly_waste_usd);
  env.total_annual_waste_usd = number_at(data, "total_annual_waste_usd", "", true);
  check_amount("total_annual_waste_usd", env.total_annual_waste_usd);
  if (const OrderedJson* pct = member(data, "spend_context_pct", "", false); pct != nullptr && !pct->is_null()) {
    env.spend_context_pct = number_at(data, "spend_context_pct", "", false);
  }
  env.pricing_basis = text_at(data, "pricing_basis", "", false, "on-demand");
  env.discount_factor = number_at(data, "discount_factor", "", false, 1.0);
  const auto failures = objects_at(data, "failed_rules", true);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const std::string where = item("failed_rules", i);
    env.failed_rules.push_back(RuleFailure{text_at(*failures[i], "rule_id", where, false),
                                           text_at(*failures[i], "region", where, false),
                                           text_at(*failures[i], "account_id", where, false),
                                           text_at(*failures[i], "error", where, false)});
  }
  const auto summaries = objects_at(data, "account_summaries", false);
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const std::string where = item("account_summaries", i);
    AccountSummary s;
    s.account_id = text_at(*summaries[i], "account_id", where, false);
    s.account_name = text_at(*summaries[i], "account_name", where, false);
    s.finding_count = integer_at(*summaries[i], "finding_count", where, false);
    s.monthly_waste_usd = number_at(*summaries[i], "monthly_waste_usd", where, false);
    check_amount(place(where, "monthly_waste_usd"), s.monthly_waste_usd);
    env.account_summaries.push_back(std::move(s));
  }
  const auto findings = objects_at(data, "findings", true);
  env.findings.reserve(findings.size());
  for (std::size_t i = 0; i < findings.size(); ++i) env.findings.push_back(finding_from_dict(i, *findings[i]));
  return env;
}

Finding ScanEnvelope::finding_from_dict(std::size_t index, const OrderedJson& data) {
  if (!data.is_object()) throw TypeError("'" + item("findings", index) + "' must be an object");
  try {
    Finding finding = Finding::from_dict(data);
    check_finding_amounts(finding);
    return finding;
  } catch (const KeyError& e) {
    throw KeyError(item("findings", index) + ": missing key " + e.what());
  } catch (const TypeError& e) {
    throw TypeError(item("findings", index) + ": " + e.what());
  } catch (const ValueError& e) {
    throw ValueError(item("findings", index) + ": " + e.what());
  }
}

std::string findings_checksum(const std::vector<Finding>& findings) {
  Sha256 hash;
  hash.update("[");
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) hash.update(",");
    hash.update(json_text::canonical(findings[i].to_dict()));
  }
  hash.update("]");
  return hash.hex_digest();
}

ScanEnvelope build_envelope(EnvelopeParts parts) {
  ScanEnvelope env;
  std::vector<double> wastes;
  wastes.reserve(parts.findings.size());
  for (const auto& f : parts.findings) wastes.push_back(finding_waste(f));
  env.integrity_checksum = findings_checksum(parts.findings);
  env.finding_count = static_cast<long long>(parts.findings.size());
  env.total_monthly_waste_usd = neumaier_sum(wastes);
  env.total_annual_waste_usd = env.total_monthly_waste_usd * 12;
  if (parts.monthly_cloud_spend_usd && std::isfinite(*parts.monthly_cloud_spend_usd) &&
      *parts.monthly_cloud_spend_usd > 0.0) {
    env.spend_context_pct = env.total_monthly_waste_usd / *parts.monthly_cloud_spend_usd * 100.0;
  }
  env.account_summaries = parts.account_summaries ? std::move(*parts.account_summaries)
                                                  : summarise_accounts(parts.findings);
  env.tenant_id = std::move(parts.tenant_id);
  env.provider = std::move(parts.provider);
  env.regions = std::move(parts.regions);
  env.scan_profile = std::move(parts.scan_profile);
  env.scanned_at = datetime::isoformat(parts.scanned_at);
  env.pricing_basis = std::move(parts.pricing_basis);
  env.discount_factor = parts.discount_factor;
  env.failed_rules = std::move(parts.failed_rules);
  env.findings = std::move(parts.findings);
  check_writable(env);
  return env;
}

}  // namespace tarnveldo::core
