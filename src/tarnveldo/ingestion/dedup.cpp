#include "tarnveldo/ingestion/dedup.hpp"

#include <unordered_map>
#include <unordered_set>

#include "tarnveldo/core/log.hpp"
#include "tarnveldo/ingestion/feed_report.hpp"

namespace tarnveldo::ingestion {

using core::Finding;
using core::OrderedJson;

const std::map<std::string, int, std::less<>> _CONFIDENCE_RANK = {{"LOW", 0}, {"MEDIUM", 1}, {"HIGH", 2}};

namespace {

log::Logger logger() {
  static log::Logger l = log::get("tarnveldo.ingestion.dedup");
  return l;
}

int rank(const core::StrEnum<core::Confidence>& confidence) {
  auto it = _CONFIDENCE_RANK.find(confidence.value());
  return it == _CONFIDENCE_RANK.end() ? 0 : it->second;
}

// An absent monthly waste counts as 0.
double waste(const Finding& f) { return f.estimated_monthly_waste_usd.value_or(0.0); }

// A native figure replaces the rule's only when it is a usable amount (finite, 0 to the ceiling)
// and not zero.
bool has_usable_waste(const Finding& f) {
  return f.estimated_monthly_waste_usd && *f.estimated_monthly_waste_usd != 0.0 &&
         usable_savings(*f.estimated_monthly_waste_usd);
}

// One side's findings, one per key: keys in order of first appearance, each holding the index of
// the finding with the largest waste (the earliest on a tie).
struct Index {
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::size_t> held;

  explicit Index(const std::vector<Finding>& findings) {
    for (std::size_t i = 0; i < findings.size(); ++i) {
      std::string key = _finding_key(findings[i]);
      auto it = held.find(key);
      if (it == held.end()) {
        held.emplace(key, i);
        keys.push_back(std::move(key));
      } else if (waste(findings[i]) > waste(findings[it->second])) {
        it->second = i;
      }
    }
  }
};

}  // namespace

std::string _finding_key(const Finding& f) {
  std::string key = f.account_id;
  key += ':';
  key += f.region;
  key += ':';
  key += f.resource_id;
  return key;
}

Finding _merge_pair(const Finding& tarnveldo_f, const Finding& native_f) {
  OrderedJson evidence = tarnveldo_f.evidence;
  auto source = native_f.evidence.find("source");
  evidence["native_source"] = source != native_f.evidence.end() ? *source : OrderedJson("aws-native");
  evidence["native_rule_id"] = native_f.rule_id;
  OrderedJson native_evidence = OrderedJson::object();
  for (const auto& [key, value] : native_f.evidence.items()) {
    if (key != "source") native_evidence[key] = value;
  }
  evidence["native_evidence"] = std::move(native_evidence);

  core::FindingFields f;
  f.tenant_id = tarnveldo_f.tenant_id;
  f.cloud = tarnveldo_f.cloud;
  f.account_id = tarnveldo_f.account_id;
  f.region = tarnveldo_f.region;
  f.resource_id = tarnveldo_f.resource_id;
  f.resource_type = tarnveldo_f.resource_type;
  f.rule_id = tarnveldo_f.rule_id;
  f.category = tarnveldo_f.category;
  f.confidence = rank(native_f.confidence) > rank(tarnveldo_f.confidence) ? native_f.confidence : tarnveldo_f.confidence;
  f.evidence = std::move(evidence);
  f.tags = tarnveldo_f.tags;
  f.blast_radius = tarnveldo_f.blast_radius;
  if (has_usable_waste(native_f)) {
    f.estimated_monthly_waste_usd = native_f.estimated_monthly_waste_usd;
    f.pricing_basis = "actual";
  } else {
    f.estimated_monthly_waste_usd = tarnveldo_f.estimated_monthly_waste_usd;
    f.pricing_basis = tarnveldo_f.pricing_basis;
  }
  f.cumulative_waste_usd = tarnveldo_f.cumulative_waste_usd;
  f.adjusted_monthly_waste_usd = tarnveldo_f.adjusted_monthly_waste_usd;
  f.ownership_signal = tarnveldo_f.ownership_signal;
  f.drift_status = tarnveldo_f.drift_status;
  f.priority_score = tarnveldo_f.priority_score;
  f.priority_label = tarnveldo_f.priority_label;
  f.remediation = tarnveldo_f.remediation;
  // Identity, time, class and hash are the new finding's own.
  return Finding::create(std::move(f));
}

std::vector<Finding> deduplicate(std::vector<Finding>& tarnveldo_findings, std::vector<Finding>& native_findings) {
  const Index rules(tarnveldo_findings);
  const Index natives(native_findings);
  std::vector<Finding> result;
  result.reserve(rules.keys.size() + natives.keys.size());
  std::unordered_set<std::string> merged;

  for (const auto& key : rules.keys) {
    Finding& rule_finding = tarnveldo_findings[rules.held.at(key)];
    if (auto native = natives.held.find(key); native != natives.held.end()) {
      Finding combined = _merge_pair(rule_finding, native_findings[native->second]);
      combined.evidence["source"] = "merged";
      result.push_back(std::move(combined));
      merged.insert(key);
    } else {
      if (!rule_finding.evidence.contains("source")) rule_finding.evidence["source"] = "tarnveldo";
      result.push_back(rule_finding);
    }
  }
  for (const auto& key : natives.keys) {
    if (merged.contains(key)) continue;
    Finding& native_finding = native_findings[natives.held.at(key)];
    if (!native_finding.evidence.contains("source")) native_finding.evidence["source"] = "aws-native";
    result.push_back(native_finding);
  }
  logger()->info("Dedup: {} merged, {} Tarnveldo-only, {} native-only, {} total", merged.size(),
                 rules.keys.size() - merged.size(), natives.keys.size() - merged.size(), result.size());
  return result;
}

}  // namespace tarnveldo::ingestion
