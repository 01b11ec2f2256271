#include "tarnveldo/exemptions/tag_waiver.hpp"

#include <algorithm>
#include <cctype>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"

namespace tarnveldo::exemptions {

namespace {
const log::Logger& logger() {
  static const log::Logger l = log::get("tarnveldo.exemptions.tag_waiver");
  return l;
}

void check_tags(const nlohmann::ordered_json& tags) {
  if (!tags.is_object()) throw TypeError("tags must be a mapping of tag keys to values");
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Python's str.strip(): white space at both ends.
std::string strip(const std::string& s) {
  auto is_ws = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); };
  size_t b = 0, e = s.size();
  while (b < e && is_ws(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_ws(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

ExemptionChecker::ExemptionChecker(std::string exempt_tag_key) : exempt_tag_key_(std::move(exempt_tag_key)) {}

ExemptionChecker::Reading ExemptionChecker::read(const nlohmann::ordered_json& tags,
                                                 core::datetime::TimePoint& value) const {
  check_tags(tags);
  auto it = tags.find(exempt_tag_key_);
  if (it == tags.end() || it->is_null()) return Reading::Absent;
  if (!it->is_string()) return Reading::Unreadable;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return Reading::Absent;
  auto parsed = core::datetime::parse_iso8601(text);
  if (!parsed) return Reading::Unreadable;
  // The scan time is UTC: a value without a zone takes UTC with its fields unchanged.
  value = parsed->utc();
  return Reading::Readable;
}

bool ExemptionChecker::is_exempt(const nlohmann::ordered_json& tags, core::datetime::TimePoint scan_time) const {
  core::datetime::TimePoint value;
  switch (read(tags, value)) {
    case Reading::Absent: return false;
    case Reading::Unreadable: {
      const auto& raw = tags[exempt_tag_key_];
      std::string shown = raw.is_string() ? raw.get<std::string>() : raw.dump();
      logger()->warn("Invalid exemption tag value '{}' — expected ISO date", shown);
      return false;
    }
    case Reading::Readable: return value > scan_time;
  }
  return false;
}

bool ExemptionChecker::is_expired_exemption(const nlohmann::ordered_json& tags,
                                            core::datetime::TimePoint scan_time) const {
  core::datetime::TimePoint value;
  if (read(tags, value) != Reading::Readable) return false;
  return value <= scan_time;
}

bool ExemptionChecker::is_parked(const nlohmann::ordered_json& tags) const {
  check_tags(tags);
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    if (!it.value().is_string()) throw TypeError("tag values must be texts");
    std::string key = lower(it.key());
    std::string value = strip(lower(it.value().get<std::string>()));
    if (PARKED_TAG_KEYS.contains(key) && PARKED_TAG_VALUES.contains(value)) return true;
  }
  return false;
}

}  // namespace tarnveldo::exemptions
