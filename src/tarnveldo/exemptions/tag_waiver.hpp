#pragma once
// Tag-based exemptions: a time-bound exemption tag holding an ISO-8601 date, and parked
// markers by which owners say a resource stays untouched.

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "tarnveldo/core/datetime.hpp"

namespace tarnveldo::exemptions {

inline const std::set<std::string, std::less<>> PARKED_TAG_KEYS = {"backup", "tarnveldo:parked", "do-not-delete"};
inline const std::set<std::string, std::less<>> PARKED_TAG_VALUES = {"true", "yes", "1", "aws", "manual", "preserve"};
inline constexpr const char* DEFAULT_EXEMPT_TAG_KEY = "tarnveldo:exempt";

class ExemptionChecker {
 public:
  explicit ExemptionChecker(std::string exempt_tag_key = DEFAULT_EXEMPT_TAG_KEY);

  // `tags` is a mapping of tag key to tag value (TypeError naming `tags` otherwise).
  // True when the exemption tag holds a readable date-time strictly later than the scan time;
  // an unreadable value logs a warning and gives false.
  bool is_exempt(const nlohmann::ordered_json& tags, core::datetime::TimePoint scan_time) const;
  // True when the exemption tag holds a readable date-time at or before the scan time.
  bool is_expired_exemption(const nlohmann::ordered_json& tags, core::datetime::TimePoint scan_time) const;
  // True when some tag is a parked marker (key lower-cased; value lower-cased and trimmed).
  bool is_parked(const nlohmann::ordered_json& tags) const;

  const std::string& exempt_tag_key() const { return exempt_tag_key_; }

 private:
  enum class Reading { Absent, Unreadable, Readable };
  Reading read(const nlohmann::ordered_json& tags, core::datetime::TimePoint& value) const;

  std::string exempt_tag_key_;
};

}  // namespace tarnveldo::exemptions
