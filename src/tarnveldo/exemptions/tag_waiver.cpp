#include "tarnveldo/exemptions/tag_waiver.hpp"

#include <algorithm>
#include <cctype>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"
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

bool is_white_space(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Python's str.strip(): Unicode white space at both ends (the text is UTF-8).
std::string strip(const std::string& s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (!is_white_space(core::json_text::decode_utf8(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string();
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
