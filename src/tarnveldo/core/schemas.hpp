#pragma once
// The records every part exchanges: the finding enumerations, the remediation proposal and the
// waste finding, with their JSON forms, the content hash and the cost/hygiene classing; and the
// quick-win test shared by the reports.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnveldo::core {

using OrderedJson = nlohmann::ordered_json;

enum class Cloud { AWS, AZURE, GCP };
enum class Category { ORPHANED, IDLE, OVERPROVISIONED, COMMITMENT_MISMATCH, SCHEDULE_BLINDNESS, MODERNIZATION };
enum class Confidence { LOW, MEDIUM, HIGH };
enum class BlastRadiusLevel { LOW, MEDIUM, HIGH };
enum class DriftStatus { NEW, RECURRING, RESOLVED };
enum class OwnershipSignal { OWNED, UNOWNED, UNKNOWN };

std::string_view to_string(Cloud v);
std::string_view to_string(Category v);
std::string_view to_string(Confidence v);
std::string_view to_string(BlastRadiusLevel v);
std::string_view to_string(DriftStatus v);
std::string_view to_string(OwnershipSignal v);

// Members of each enumeration in declaration order, for parsing and listing.
template <class E>
struct EnumInfo;
#define TARNVELDO_ENUM_INFO(E, ...)                       \
  template <>                                             \
  struct EnumInfo<E> {                                    \
    static constexpr std::array members{__VA_ARGS__};     \
    static constexpr std::string_view name = #E;          \
  };
TARNVELDO_ENUM_INFO(Cloud, Cloud::AWS, Cloud::AZURE, Cloud::GCP)
TARNVELDO_ENUM_INFO(Category, Category::ORPHANED, Category::IDLE, Category::OVERPROVISIONED,
                    Category::COMMITMENT_MISMATCH, Category::SCHEDULE_BLINDNESS, Category::MODERNIZATION)
TARNVELDO_ENUM_INFO(Confidence, Confidence::LOW, Confidence::MEDIUM, Confidence::HIGH)
TARNVELDO_ENUM_INFO(BlastRadiusLevel, BlastRadiusLevel::LOW, BlastRadiusLevel::MEDIUM, BlastRadiusLevel::HIGH)
TARNVELDO_ENUM_INFO(DriftStatus, DriftStatus::NEW, DriftStatus::RECURRING, DriftStatus::RESOLVED)
TARNVELDO_ENUM_INFO(OwnershipSignal, OwnershipSignal::OWNED, OwnershipSignal::UNOWNED, OwnershipSignal::UNKNOWN)
#undef TARNVELDO_ENUM_INFO

// The member whose value text is `text`; nullopt when there is none.
template <class E>
std::optional<E> try_parse(std::string_view text) {
  for (E m : EnumInfo<E>::members) {
    if (to_string(m) == text) return m;
  }
  return std::nullopt;
}

// The member whose value text is `text`; ValueError ("'x' is not a valid Category") otherwise.
template <class E>
E parse_enum(std::string_view text);

// An enumeration field that may also hold a plain text: compares equal to its member and to
// its value text, and is written as that text.
template <class E>
class StrEnum {
 public:
  StrEnum() : text_(to_string(EnumInfo<E>::members[0])) {}
  StrEnum(E member) : text_(to_string(member)) {}  // NOLINT(google-explicit-constructor)
  explicit StrEnum(std::string text) : text_(std::move(text)) {}

  const std::string& value() const { return text_; }
  std::optional<E> member() const { return try_parse<E>(text_); }

  friend bool operator==(const StrEnum& a, const StrEnum& b) { return a.text_ == b.text_; }
  friend bool operator==(const StrEnum& a, E b) { return a.text_ == to_string(b); }
  friend bool operator==(const StrEnum& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

// "cost" or "hygiene"; stored and written as the bare text.
using FindingClass = std::string;

inline const std::set<std::string, std::less<>> HYGIENE_RULES_ALWAYS = {"AWS-SG-001", "AWS-BEDROCK-003"};
inline constexpr double HYGIENE_COST_CEILING = 1.0;

// Quick-win thresholds and the advisory rules that are never quick wins.
inline constexpr double QW_MIN_COST_USD = 5.0;
inline constexpr int QW_EFFORT_THRESHOLD = 30;
inline constexpr int QW_DEFAULT_EFFORT = 15;
extern const std::set<std::string, std::less<>> ADVISORY_RULES;

struct Remediation {
  bool safe_to_automate = false;
  bool requires_approval = false;
  std::optional<std::string> cli_script;
  std::optional<std::string> terraform;
  std::optional<std::string> duvovav;
  std::vector<std::string> preconditions;
  int estimated_effort_minutes = 5;
  std::vector<std::string> rollback_steps;
  bool reversible = true;
  std::string risk_summary;

  OrderedJson to_dict() const;
  // Requires safe_to_automate and requires_approval (KeyError); TypeError naming `data` for a
  // non-object.
  static Remediation from_dict(const OrderedJson& data);

  friend bool operator==(const Remediation&, const Remediation&) = default;
};

// The fields of a finding, in declaration order; the first twelve must be given. Build a
// finding with Finding::create, which runs the construction steps.
struct FindingFields {
  std::string tenant_id;
  StrEnum<Cloud> cloud = Cloud::AWS;
  std::string account_id;
  std::string region;
  std::string resource_id;
  std::string resource_type;
  std::string rule_id;
  StrEnum<Category> category;
  StrEnum<Confidence> confidence;
  OrderedJson evidence = OrderedJson::object();
  OrderedJson tags = OrderedJson::object();
  StrEnum<BlastRadiusLevel> blast_radius;
  std::string account_name;
  std::optional<double> estimated_monthly_waste_usd;
  std::optional<double> cumulative_waste_usd;
  std::optional<double> adjusted_monthly_waste_usd;
  std::string pricing_basis = "on-demand";
  StrEnum<OwnershipSignal> ownership_signal = OwnershipSignal::UNKNOWN;
  std::optional<StrEnum<DriftStatus>> drift_status;
  std::optional<double> priority_score;
  std::optional<std::string> priority_label;
  std::optional<Remediation> remediation;
  std::optional<FindingClass> finding_class;
  std::string finding_id;   // empty: a new random id at construction
  std::string scanned_at;   // empty: the current UTC time at construction
  std::string finding_hash; // empty: computed at construction
};

class Finding : public FindingFields {
 public:
  // Fills the defaults (id, time), then the class and the hash where they are missing.
  static Finding create(FindingFields fields);

  // SHA-256 of the canonical text of the 17 identity and waste fields.
  std::string compute_hash() const;
  // The 26-member JSON form.
  OrderedJson to_dict() const;
  static Finding from_dict(const OrderedJson& data);

  friend bool operator==(const Finding& a, const Finding& b);

 private:
  explicit Finding(FindingFields f) : FindingFields(std::move(f)) {}
};

// "hygiene" for the always-hygiene rules, unpriced findings and those below $1.00 a month;
// "cost" otherwise.
FindingClass classify_finding(std::string_view rule_id, std::optional<double> monthly_waste_usd);

// The one quick-win test of every report.
bool is_quick_win(const Finding& f);

}  // namespace tarnveldo::core
