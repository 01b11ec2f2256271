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

bool is_white_space(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The code point of the well-formed UTF-8 sequence s[pos, pos + len), or 0xFFFD.
char32_t code_point(const std::string& s, size_t pos, size_t len) {
  const auto first = static_cast<unsigned char>(s[pos]);
  if (len == 1) return first < 0x80 ? first : 0xFFFD;
  if (len > 4 || first < 0xC0 || sequence_length(first) != len) return 0xFFFD;
  const unsigned char lead_mask[] = {0, 0, 0x1F, 0x0F, 0x07};
  const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t cp = first & lead_mask[len];
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[pos + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp < min[len] ? 0xFFFD : cp;
}

// Python's str.strip(): Unicode white space at both ends (the text is UTF-8).
std::string strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t len = std::min(sequence_length(static_cast<unsigned char>(s[b])), e - b);
    if (!is_white_space(code_point(s, b, len))) break;
    b += len;
  }
  while (e > b) {
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point(s, start, e - start))) break;
    e = start;
  }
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
