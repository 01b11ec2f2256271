#include "tarnveldo/aws/protocols.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include <strings.h>

#include <pugixml.hpp>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/crypto.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::aws {

using nlohmann::json;
namespace dt = core::datetime;

namespace {

bool is_xml_protocol(const std::string& protocol) {
  return protocol == "query" || protocol == "ec2" || protocol == "rest-xml";
}
bool is_rest(const std::string& protocol) { return protocol == "rest-json" || protocol == "rest-xml"; }

const std::string& wire_name(const MemberRef& ref) { return ref.location_name.empty() ? ref.name : ref.location_name; }

std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "dict";
    case json::value_t::array: return "list";
    case json::value_t::string: return "str";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_float: return "float";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::null: return "NoneType";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------------------------------
// Validation

void validate(const Shape& shape, const json& value, const std::string& path, std::vector<std::string>& problems) {
  auto invalid = [&](const char* valid) {
    problems.push_back("Invalid type for parameter " + path + ", value: " + value.dump() + ", type: <class '" +
                       kind_of(value) + "'>, valid types: " + valid);
  };
  const std::string& t = shape.type;
  if (t == "structure") {
    if (!value.is_object()) return invalid("<class 'dict'>");
    for (const auto& req : shape.required) {
      if (!value.contains(req)) {
        problems.push_back("Missing required parameter in " + path + ": \"" + req + "\"");
      }
    }
    for (const auto& [key, v] : value.items()) {
      const MemberRef* m = shape.find_member(key);
      if (!m) {
        std::string names;
        for (const auto& mm : shape.members) names += (names.empty() ? "" : ", ") + mm.name;
        problems.push_back("Unknown parameter in " + path + ": \"" + key + "\", must be one of: " + names);
        continue;
      }
      validate(*m->shape, v, path == "input" ? key : path + "." + key, problems);
    }
  } else if (t == "list") {
    if (!value.is_array()) return invalid("<class 'list'>, <class 'tuple'>");
    for (size_t i = 0; i < value.size(); ++i) {
      validate(*shape.member.shape, value[i], path + "[" + std::to_string(i) + "]", problems);
    }
  } else if (t == "map") {
    if (!value.is_object()) return invalid("<class 'dict'>");
    for (const auto& [key, v] : value.items()) validate(*shape.value.shape, v, path + "." + key, problems);
  } else if (t == "string") {
    if (!value.is_string()) invalid("<class 'str'>");
  } else if (t == "integer" || t == "long") {
    if (!value.is_number_integer()) invalid("<class 'int'>");
  } else if (t == "double" || t == "float") {
    if (!value.is_number()) invalid("<class 'float'>, <class 'decimal.Decimal'>, <class 'int'>");
  } else if (t == "boolean") {
    if (!value.is_boolean()) invalid("<class 'bool'>");
  } else if (t == "timestamp") {
    if (value.is_string()) {
      if (!dt::parse_timestamp(value.get<std::string>())) {
        problems.push_back("Invalid timestamp value for parameter " + path + ": " + value.dump());
      }
    } else if (!value.is_number()) {
      invalid("<class 'datetime.datetime'>, <class 'str'>");
    }
  } else if (t == "blob") {
    if (!value.is_string()) invalid("<class 'bytes'>, <class 'bytearray'>, file-like object");
  }
}

// ---------------------------------------------------------------------------------------
// Scalars on the wire

dt::TimePoint to_time(const json& v) {
  if (v.is_number()) return dt::from_unix_seconds(v.get<double>());
  return *dt::parse_timestamp(v.get<std::string>());  // validated before
}

std::string timestamp_text(const json& v, const std::string& format) {
  dt::TimePoint t = to_time(v);
  if (format == "rfc822") return dt::format(t, "%a, %d %b %Y %H:%M:%S GMT");
  if (format == "unixTimestamp") {
    double secs = dt::to_unix_seconds(t);
    if (secs == static_cast<double>(static_cast<long long>(secs))) return std::to_string(static_cast<long long>(secs));
    return core::json_text::float_repr(secs);
  }
  return dt::iso_z(t);
}

std::string scalar_text(const Shape& shape, const json& v, const std::string& ts_format) {
  if (v.is_string()) {
    if (shape.type == "timestamp") return timestamp_text(v, ts_format);
    return v.get<std::string>();
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) {
    if (shape.type == "timestamp") return timestamp_text(v, ts_format);
    return core::json_text::float_repr(v.get<double>());
  }
  if (v.is_number()) {
    if (shape.type == "timestamp") return timestamp_text(v, ts_format);
    return v.dump();
  }
  return v.dump();
}

std::string ts_format_of(const MemberRef& ref, const std::string& fallback) {
  if (!ref.timestamp_format.empty()) return ref.timestamp_format;
  if (ref.shape && !ref.shape->timestamp_format.empty()) return ref.shape->timestamp_format;
  return fallback;
}

// ---------------------------------------------------------------------------------------
// query / ec2 form bodies

using Form = std::vector<std::pair<std::string, std::string>>;

std::string capitalize(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

void query_serialize(const MemberRef& ref, const json& value, const std::string& prefix, bool ec2, Form& out);

void query_structure(const Shape& shape, const json& value, const std::string& prefix, bool ec2, Form& out) {
  for (const auto& m : shape.members) {
    auto it = value.find(m.name);
    if (it == value.end() || it->is_null()) continue;
    std::string name;
    if (ec2) {
      name = !m.query_name.empty() ? m.query_name : capitalize(wire_name(m));
    } else {
      name = wire_name(m);
    }
    query_serialize(m, *it, prefix.empty() ? name : prefix + "." + name, ec2, out);
  }
}

void query_serialize(const MemberRef& ref, const json& value, const std::string& prefix, bool ec2, Form& out) {
  const Shape& shape = *ref.shape;
  if (shape.type == "structure") {
    query_structure(shape, value, prefix, ec2, out);
  } else if (shape.type == "list") {
    if (value.empty()) {
      if (!ec2) out.emplace_back(prefix, "");
      return;
    }
    std::string list_prefix;
    if (ec2) {
      list_prefix = prefix;
    } else if (shape.flattened || ref.flattened) {
      list_prefix = prefix;
      if (!shape.member.location_name.empty()) {
        auto dot = prefix.rfind('.');
        list_prefix = (dot == std::string::npos ? "" : prefix.substr(0, dot + 1)) + shape.member.location_name;
      }
    } else {
      list_prefix = prefix + "." + (shape.member.location_name.empty() ? "member" : shape.member.location_name);
    }
    for (size_t i = 0; i < value.size(); ++i) {
      query_serialize(shape.member, value[i], list_prefix + "." + std::to_string(i + 1), ec2, out);
    }
  } else if (shape.type == "map") {
    std::string full = (shape.flattened || ref.flattened) ? prefix : prefix + ".entry";
    std::string key_name = shape.key.location_name.empty() ? "key" : shape.key.location_name;
    std::string value_name = shape.value.location_name.empty() ? "value" : shape.value.location_name;
    size_t i = 0;
    for (const auto& [k, v] : value.items()) {
      ++i;
      std::string base = full + "." + std::to_string(i) + ".";
      out.emplace_back(base + key_name, k);
      query_serialize(shape.value, v, base + value_name, ec2, out);
    }
  } else if (shape.type == "blob") {
    out.emplace_back(prefix, value.get<std::string>());  // given as base64 text
  } else {
    out.emplace_back(prefix, scalar_text(shape, value, ts_format_of(ref, "iso8601")));
  }
}

// ---------------------------------------------------------------------------------------
// JSON bodies

json json_serialize(const MemberRef& ref, const json& value, const std::string& ts_default) {
  const Shape& shape = *ref.shape;
  if (shape.type == "structure") {
    json out = json::object();
    for (const auto& m : shape.members) {
      if (!m.location.empty()) continue;
      auto it = value.find(m.name);
      if (it == value.end() || it->is_null()) continue;
      out[wire_name(m)] = json_serialize(m, *it, ts_default);
    }
    return out;
  }
  if (shape.type == "list") {
    json out = json::array();
    for (const auto& v : value) out.push_back(json_serialize(shape.member, v, ts_default));
    return out;
  }
  if (shape.type == "map") {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = json_serialize(shape.value, v, ts_default);
    return out;
  }
  if (shape.type == "timestamp") {
    std::string fmt = ts_format_of(ref, ts_default);
    if (fmt == "unixTimestamp") {
      double secs = dt::to_unix_seconds(to_time(value));
      if (secs == static_cast<double>(static_cast<long long>(secs))) return static_cast<long long>(secs);
      return secs;
    }
    return timestamp_text(value, fmt);
  }
  if (shape.type == "double" || shape.type == "float") return value.get<double>();
  return value;
}

// ---------------------------------------------------------------------------------------
// XML request bodies (rest-xml)

void xml_serialize(const MemberRef& ref, const json& value, pugi::xml_node parent, const std::string& name) {
  const Shape& shape = *ref.shape;
  if (shape.type == "list") {
    bool flat = shape.flattened || ref.flattened;
    pugi::xml_node target = flat ? parent : parent.append_child(name.c_str());
    std::string item = flat ? (shape.member.location_name.empty() ? name : shape.member.location_name)
                            : (shape.member.location_name.empty() ? "member" : shape.member.location_name);
    for (const auto& v : value) xml_serialize(shape.member, v, target, item);
    return;
  }
  if (shape.type == "map") {
    bool flat = shape.flattened || ref.flattened;
    pugi::xml_node target = flat ? parent : parent.append_child(name.c_str());
    std::string key_name = shape.key.location_name.empty() ? "key" : shape.key.location_name;
    std::string value_name = shape.value.location_name.empty() ? "value" : shape.value.location_name;
    for (const auto& [k, v] : value.items()) {
      pugi::xml_node entry = target.append_child(flat ? name.c_str() : "entry");
      entry.append_child(key_name.c_str()).text().set(k.c_str());
      xml_serialize(shape.value, v, entry, value_name);
    }
    return;
  }
  if (ref.xml_attribute) {
    parent.append_attribute(name.c_str()).set_value(scalar_text(shape, value, "iso8601").c_str());
    return;
  }
  pugi::xml_node node = parent.append_child(name.c_str());
  if (!ref.xml_namespace_uri.empty()) node.append_attribute("xmlns").set_value(ref.xml_namespace_uri.c_str());
  if (shape.type == "structure") {
    for (const auto& m : shape.members) {
      if (!m.location.empty()) continue;
      auto it = value.find(m.name);
      if (it == value.end() || it->is_null()) continue;
      xml_serialize(m, *it, node, wire_name(m));
    }
    return;
  }
  node.text().set(scalar_text(shape, value, ts_format_of(ref, "iso8601")).c_str());
}

std::string xml_text(const pugi::xml_document& doc) {
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  return os.str();
}

// ---------------------------------------------------------------------------------------
// REST: URI, query string, headers, payload

void rest_serialize(const ServiceModel& model, const Operation& op, const json& params, const std::string& base_path,
                    HttpRequest& request) {
  std::string uri = op.request_uri;
  std::string uri_query;
  if (auto q = uri.find('?'); q != std::string::npos) {
    uri_query = uri.substr(q + 1);
    uri.resize(q);
  }
  const Shape* in = op.input;
  // URI labels.
  std::string path;
  for (size_t i = 0; i < uri.size();) {
    if (uri[i] != '{') {
      path += uri[i++];
      continue;
    }
    size_t close = uri.find('}', i);
    std::string label = uri.substr(i + 1, close - i - 1);
    bool greedy = !label.empty() && label.back() == '+';
    if (greedy) label.pop_back();
    std::string value;
    if (in) {
      for (const auto& m : in->members) {
        if (m.location == "uri" && wire_name(m) == label) {
          auto it = params.find(m.name);
          if (it == params.end()) throw ParamValidationError("Parameter validation failed:\nMissing required parameter in input: \"" + m.name + "\"");
          value = scalar_text(*m.shape, *it, "iso8601");
        }
      }
    }
    if (value.empty()) throw ParamValidationError("Parameter validation failed:\nInvalid length for parameter " + label + ", value: 0, valid min length: 1");
    path += uri_encode(value, !greedy);
    i = close + 1;
  }
  std::string base = base_path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.path = base + path;
  if (request.path.empty()) request.path = "/";
  // Query parameters fixed by the URI ("?location", "?list-type=2").
  std::stringstream qs(uri_query);
  for (std::string part; std::getline(qs, part, '&');) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) request.query.emplace_back(part, "");
    else request.query.emplace_back(part.substr(0, eq), part.substr(eq + 1));
  }
  if (!in) return;
  json body_members = json::object();
  bool has_body_members = false;
  for (const auto& m : in->members) {
    auto it = params.find(m.name);
    if (m.location.empty() && in->payload.empty()) has_body_members = true;
    if (it == params.end() || it->is_null()) continue;
    const json& v = *it;
    const Shape& s = *m.shape;
    if (m.location == "querystring") {
      if (s.type == "list") {
        for (const auto& e : v) request.query.emplace_back(wire_name(m), scalar_text(*s.member.shape, e, "iso8601"));
      } else if (s.type == "map") {
        for (const auto& [k, e] : v.items()) {
          if (e.is_array()) {
            for (const auto& x : e) request.query.emplace_back(k, scalar_text(*s.value.shape->member.shape, x, "iso8601"));
          } else {
            request.query.emplace_back(k, scalar_text(*s.value.shape, e, "iso8601"));
          }
        }
      } else {
        request.query.emplace_back(wire_name(m), scalar_text(s, v, ts_format_of(m, "iso8601")));
      }
    } else if (m.location == "header") {
      std::string text;
      if (s.type == "list") {
        for (const auto& e : v) text += (text.empty() ? "" : ",") + scalar_text(*s.member.shape, e, "rfc822");
      } else if (m.jsonvalue || s.type == "map") {
        text = core::base64_encode(v.dump());
      } else {
        text = scalar_text(s, v, ts_format_of(m, "rfc822"));
      }
      request.set_header(wire_name(m), text);
    } else if (m.location == "headers") {
      for (const auto& [k, e] : v.items()) request.set_header(wire_name(m) + k, e.get<std::string>());
    } else if (m.location.empty()) {
      body_members[m.name] = v;
    }
  }
  const bool xml = model.protocol == "rest-xml";
  if (!in->payload.empty()) {
    const MemberRef* p = in->find_member(in->payload);
    auto it = params.find(in->payload);
    if (p && it != params.end() && !it->is_null()) {
      if (p->shape->type == "blob" || p->shape->type == "string") {
        request.body = it->get<std::string>();
      } else if (xml) {
        pugi::xml_document doc;
        std::string root = p->location_name.empty() ? p->shape->name : p->location_name;
        xml_serialize(*p, *it, doc, root);
        request.body = xml_text(doc);
      } else {
        request.body = json_serialize(*p, *it, "unixTimestamp").dump();
      }
    }
  } else if (has_body_members) {
    if (xml) {
      if (!body_members.empty()) {
        pugi::xml_document doc;
        MemberRef root;
        root.shape = in;
        root.xml_namespace_uri = op.input_xml_namespace;
        xml_serialize(root, body_members, doc, op.input_location_name.empty() ? in->name : op.input_location_name);
        request.body = xml_text(doc);
      }
    } else {
      MemberRef root;
      root.shape = in;
      request.body = json_serialize(root, body_members, "unixTimestamp").dump();
    }
  }
  if (!request.body.empty() && !request.header("Content-Type") && !xml) {
    request.set_header("Content-Type", "application/json");
  }
}

// ---------------------------------------------------------------------------------------
// Response parsing: scalars

[[noreturn]] void parse_fail(const std::string& what) { throw ResponseParserError("Unable to parse response (" + what + ")"); }

// Reply text as it appears in an error message: a JSON string, with bytes that are not UTF-8
// replaced and everything outside ASCII escaped.
std::string reply_text(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

// The deepest nesting a reply may have. Real AWS replies stay far below it; deeper ones are
// refused before any recursive step (reading, describing, error search) can exhaust the stack.
constexpr std::size_t kMaxNesting = 200;

std::string too_deep() { return "nested deeper than " + std::to_string(kMaxNesting) + " levels"; }

// Whether the elements below `root` nest deeper than kMaxNesting (walked without recursion).
bool xml_too_deep(pugi::xml_node root) {
  std::size_t depth = 0;
  pugi::xml_node node = root.first_child();
  if (!node) return false;
  depth = 1;
  while (node) {
    if (depth > kMaxNesting) return true;
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      ++depth;
      continue;
    }
    while (node && !node.next_sibling() && node != root) {
      node = node.parent();
      --depth;
    }
    if (!node || node == root) break;
    node = node.next_sibling();
  }
  return false;
}

// Whether a parsed JSON value nests deeper than kMaxNesting (walked without recursion).
bool json_too_deep(const json& root) {
  std::vector<std::pair<const json*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (depth >= kMaxNesting) return true;
    for (const auto& child : *value) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

json integer_from_double(double d) {
  // Whole numbers sent as floats are taken as their whole part; beyond the range of a 64-bit
  // integer (and NaN) they are no integer at all.
  if (!(d > -9.2e18 && d < 9.2e18)) parse_fail("integer out of range: " + core::json_text::float_repr(d));
  return static_cast<long long>(d);
}

// A timestamp given as epoch seconds; outside the years 1 to 9999 it is refused.
std::string timestamp_from_seconds(double secs) {
  auto t = dt::time_from_unix_seconds(secs);
  if (!t) parse_fail("timestamp out of range: " + core::json_text::float_repr(secs));
  return dt::iso_z(*t);
}

json scalar_from_text(const Shape& shape, std::string_view text) {
  switch (shape.kind) {
    case ShapeKind::Integer: {
      const std::string s(text);
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0' || errno == ERANGE) parse_fail("invalid integer " + reply_text(s));
      return v;
    }
    case ShapeKind::Double: {
      const std::string s(text);
      errno = 0;
      char* end = nullptr;
      double v = std::strtod(s.c_str(), &end);
      if (s.empty() || *end != '\0') parse_fail("invalid number " + reply_text(s));
      return v;
    }
    case ShapeKind::Boolean: {
      const std::string s(text);
      if (strcasecmp(s.c_str(), "true") == 0) return true;
      if (strcasecmp(s.c_str(), "false") == 0) return false;
      parse_fail("invalid boolean " + reply_text(s));
    }
    case ShapeKind::Timestamp:
      if (auto tp = dt::parse_timestamp(text)) return dt::iso_z(*tp);
      // Epoch seconds beyond the years a timestamp can hold are an error, not a text.
      if (core::parse_finite_float(text)) parse_fail("timestamp out of range: " + reply_text(text));
      return std::string(text);
    default:
      return std::string(text);
  }
}

// Replies are objects keyed by member name. Members are added in name order (`by_name`), so
// each key goes in at the end of the object's sorted map without a search.
void append_member(json::object_t& out, const std::string& name, json value) {
  out.emplace_hint(out.end(), name, std::move(value));
}

// Lists are always arrays: a structure read from a reply holds every list member, empty when
// the reply leaves it out.
void fill_absent_lists(const Shape& shape, json& out) {
  for (const auto& m : shape.members) {
    if (m.shape->type == "list" && !out.contains(m.name) && m.location.empty()) out[m.name] = json::array();
  }
}

// ---------------------------------------------------------------------------------------
// XML responses

const std::string& key_element(const Shape& map) {
  static const std::string fallback = "key";
  return map.key.location_name.empty() ? fallback : map.key.location_name;
}
const std::string& value_element(const Shape& map) {
  static const std::string fallback = "value";
  return map.value.location_name.empty() ? fallback : map.value.location_name;
}

// Reads the elements of one XML reply as the model says. A structure collects its members in
// slots, one per member, on a stack shared by the nested structures of the reply; a null slot
// is a member the reply left out (a parsed value is never null).
class XmlReader {
 public:
  json structure(const Shape& shape, pugi::xml_node node) {
    const size_t base = slots_.size();
    slots_.resize(base + shape.members.size());
    for (size_t i : shape.xml_attributes) {
      const MemberRef& m = shape.members[i];
      if (auto a = node.attribute(wire_name(m).c_str())) slots_[base + i] = scalar_from_text(*m.shape, a.value());
    }
    // One pass over the children, each matched to its member by element name. Nested reads
    // grow the stack, so slots are reached by index after them.
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      auto it = shape.xml_elements.find(std::string_view(child.name()));
      if (it == shape.xml_elements.end()) continue;
      const size_t slot = base + it->second;
      const MemberRef& m = shape.members[it->second];
      const Shape& ms = *m.shape;
      const bool flat = ms.flattened || m.flattened;
      if (flat && ms.kind == ShapeKind::List) {
        json item = value(ms.member, child);
        if (!slots_[slot].is_array()) slots_[slot] = json::array();
        slots_[slot].push_back(std::move(item));
      } else if (flat && ms.kind == ShapeKind::Map) {
        json entry = value(ms.value, child.child(value_element(ms).c_str()));
        if (!slots_[slot].is_object()) slots_[slot] = json::object();
        slots_[slot][child.child_value(key_element(ms).c_str())] = std::move(entry);
      } else if (slots_[slot].is_null()) {
        json member = value(m, child);
        slots_[slot] = std::move(member);
      }
    }
    json out = json::object();
    auto& object = out.get_ref<json::object_t&>();
    for (size_t i : shape.by_name) {
      const MemberRef& m = shape.members[i];
      if (!slots_[base + i].is_null()) {
        append_member(object, m.name, std::move(slots_[base + i]));
      } else if (m.shape->kind == ShapeKind::List && m.location.empty()) {
        append_member(object, m.name, json::array());  // lists are always arrays
      }
    }
    slots_.resize(base);
    return out;
  }

  json value(const MemberRef& ref, pugi::xml_node node) {
    const Shape& shape = *ref.shape;
    switch (shape.kind) {
      case ShapeKind::Structure: return structure(shape, node);
      case ShapeKind::List: {
        json out = json::array();
        for (pugi::xml_node child : node.children()) {
          if (child.type() == pugi::node_element) out.push_back(value(shape.member, child));
        }
        return out;
      }
      case ShapeKind::Map: {
        json out = json::object();
        const char* key = key_element(shape).c_str();
        const char* val = value_element(shape).c_str();
        for (pugi::xml_node entry : node.children()) {
          if (entry.type() != pugi::node_element) continue;
          out[entry.child_value(key)] = value(shape.value, entry.child(val));
        }
        return out;
      }
      default: return scalar_from_text(shape, node.child_value());
    }
  }

 private:
  std::vector<json> slots_;
};

void load_xml(pugi::xml_document& doc, const std::string& body) {
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r || !doc.document_element()) parse_fail(std::string("malformed XML: ") + r.description());
  if (xml_too_deep(doc)) parse_fail("XML " + too_deep());
}

// ---------------------------------------------------------------------------------------
// JSON responses

[[noreturn]] void wrong_json_kind(const Shape& shape, const json& v) {
  parse_fail("expected " + shape.type + ", got " +
             v.dump(-1, ' ', true, json::error_handler_t::replace).substr(0, 80));
}

// A double of a JSON reply: a number, or a text ("NaN" and "Infinity" have no JSON number form).
double json_double(const Shape& shape, const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return scalar_from_text(shape, v.get_ref<const std::string&>()).get<double>();
  wrong_json_kind(shape, v);
}

// Reads `v`, a value of the parsed body, as `ref` says; values are moved out of `v`.
json json_parse_value(const MemberRef& ref, json& v) {
  const Shape& shape = *ref.shape;
  if (v.is_null()) return nullptr;
  switch (shape.kind) {
    case ShapeKind::Structure: {
      if (!v.is_object()) wrong_json_kind(shape, v);
      json out = json::object();
      auto& object = out.get_ref<json::object_t&>();
      for (size_t i : shape.by_name) {
        const MemberRef& m = shape.members[i];
        if (!m.location.empty()) continue;
        auto it = v.find(wire_name(m));
        if (it != v.end() && !it->is_null()) {
          if (shape.unique_wire_names) {
            append_member(object, m.name, json_parse_value(m, *it));
          } else {  // another member reads the same value
            json copy = *it;
            append_member(object, m.name, json_parse_value(m, copy));
          }
        } else if (m.shape->kind == ShapeKind::List) {
          append_member(object, m.name, json::array());  // lists are always arrays
        }
      }
      return out;
    }
    case ShapeKind::List: {
      if (!v.is_array()) wrong_json_kind(shape, v);
      json out = json::array();
      out.get_ref<json::array_t&>().reserve(v.size());
      for (auto& e : v) out.push_back(json_parse_value(shape.member, e));
      return out;
    }
    case ShapeKind::Map: {
      if (!v.is_object()) wrong_json_kind(shape, v);
      json out = json::object();
      auto& object = out.get_ref<json::object_t&>();
      for (auto& [k, e] : v.get_ref<json::object_t&>()) append_member(object, k, json_parse_value(shape.value, e));
      return out;
    }
    case ShapeKind::Timestamp:
      if (v.is_number()) return timestamp_from_seconds(v.get<double>());
      if (v.is_string()) return scalar_from_text(shape, v.get_ref<const std::string&>());
      wrong_json_kind(shape, v);
    case ShapeKind::Integer:
      if (v.is_number_integer()) return v;
      if (v.is_number_float()) return integer_from_double(v.get<double>());
      wrong_json_kind(shape, v);
    case ShapeKind::Double:
      if (ref.number_or_value_object && v.is_object()) {
        // {"value": number}: kept as an object, its number read like any other.
        json out = json::object();
        if (auto it = v.find("value"); it != v.end() && !it->is_null()) {
          out["value"] = json_double(shape, *it);
        }
        return out;
      }
      return json_double(shape, v);
    case ShapeKind::Boolean:
      if (!v.is_boolean()) wrong_json_kind(shape, v);
      return v;
    default:
      if (!v.is_string() && !ref.jsonvalue) wrong_json_kind(shape, v);
      return std::move(v);
  }
}

json parse_json_body(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) parse_fail("malformed JSON");
  if (json_too_deep(j)) parse_fail("JSON " + too_deep());
  return j;
}

// ---------------------------------------------------------------------------------------
// REST outputs: headers, status code, payload

void rest_output_locations(const Shape& out_shape, const HttpResponse& response, json& out) {
  for (const auto& m : out_shape.members) {
    if (m.location == "header") {
      const std::string* h = response.header(wire_name(m));
      if (!h) continue;
      if (m.shape->type == "list") {
        json items = json::array();
        std::stringstream ss(*h);
        for (std::string part; std::getline(ss, part, ',');) {
          auto b = part.find_first_not_of(' ');
          items.push_back(scalar_from_text(*m.shape->member.shape, b == std::string::npos ? "" : part.substr(b)));
        }
        out[m.name] = std::move(items);
      } else if (m.jsonvalue) {
        out[m.name] = *h;
      } else {
        out[m.name] = scalar_from_text(*m.shape, *h);
      }
    } else if (m.location == "headers") {
      std::string prefix = wire_name(m);
      json map = json::object();
      for (const auto& [k, v] : response.headers) {
        if (k.size() >= prefix.size() && strncasecmp(k.c_str(), prefix.c_str(), prefix.size()) == 0) {
          std::string key = k.substr(prefix.size());
          for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          map[key] = v;
        }
      }
      out[m.name] = std::move(map);
    } else if (m.location == "statusCode") {
      out[m.name] = response.status;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Error bodies

const char* reason_phrase(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The first element named `name` below `root`, in document order (walked without recursion).
pugi::xml_node find_element(pugi::xml_node root, const char* name) {
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0) return node;
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      continue;
    }
    while (node && !node.next_sibling() && node != root) node = node.parent();
    if (!node || node == root) break;
    node = node.next_sibling();
  }
  return {};
}

std::string strip_code(std::string code) {
  // "aws.protocoltests#FooError", "FooError:http://internal.amazon.com/..."
  if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  return code;
}

}  // namespace

// ---------------------------------------------------------------------------------------

void validate_params(const Operation& op, const json& params) {
  if (!params.is_null() && !params.is_object()) {
    throw ParamValidationError("Parameter validation failed:\nInvalid type for parameter input, value: " +
                               params.dump() + ", type: <class '" + kind_of(params) + "'>, valid types: <class 'dict'>");
  }
  std::vector<std::string> problems;
  if (op.input) {
    validate(*op.input, params.is_null() ? json::object() : params, "input", problems);
  } else if (params.is_object() && !params.empty()) {
    problems.push_back("Unknown parameter in input: \"" + params.begin().key() + "\", must be one of: ");
  }
  if (!problems.empty()) {
    std::string text = "Parameter validation failed:";
    for (const auto& p : problems) text += "\n" + p;
    throw ParamValidationError(text);
  }
}

void serialize_request(const ServiceModel& model, const Operation& op, const json& params_in,
                       const std::string& base_path, HttpRequest& request) {
  const json params = params_in.is_null() ? json::object() : params_in;
  request.method = op.method.empty() ? "POST" : op.method;
  const std::string& protocol = model.protocol;
  if (protocol == "query" || protocol == "ec2") {
    Form form{{"Action", op.name}, {"Version", model.api_version}};
    if (op.input) query_structure(*op.input, params, "", protocol == "ec2", form);
    std::string body;
    for (const auto& [k, v] : form) {
      if (!body.empty()) body += '&';
      body += uri_encode(k) + "=" + uri_encode(v);
    }
    request.path = base_path.empty() ? "/" : base_path;
    request.body = std::move(body);
    request.set_header("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  } else if (protocol == "json") {
    request.path = base_path.empty() ? "/" : base_path;
    MemberRef root;
    root.shape = op.input;
    request.body = op.input ? json_serialize(root, params, "unixTimestamp").dump() : "{}";
    request.set_header("X-Amz-Target", model.target_prefix + "." + op.name);
    request.set_header("Content-Type", "application/x-amz-json-" + (model.json_version.empty() ? std::string("1.0") : model.json_version));
  } else if (is_rest(protocol)) {
    rest_serialize(model, op, params, base_path, request);
  } else {
    throw ValueError("unsupported protocol " + protocol);
  }
}

json parse_response(const ServiceModel& model, const Operation& op, const HttpResponse& response) {
  const std::string& protocol = model.protocol;
  json out = json::object();
  if (!op.output) return out;
  const Shape& shape = *op.output;
  if (protocol == "query" || protocol == "ec2") {
    if (response.body.empty()) return out;
    pugi::xml_document doc;
    load_xml(doc, response.body);
    pugi::xml_node node = doc.document_element();
    if (!op.result_wrapper.empty()) {
      pugi::xml_node wrapped = node.child(op.result_wrapper.c_str());
      if (!wrapped) {
        fill_absent_lists(shape, out);
        return out;
      }
      node = wrapped;
    }
    return XmlReader().structure(shape, node);
  }
  if (protocol == "json") {
    MemberRef root;
    root.shape = &shape;
    json parsed = parse_json_body(response.body);
    return json_parse_value(root, parsed);
  }
  // REST protocols: header/status members, then the payload or the body members.
  rest_output_locations(shape, response, out);
  const bool xml = protocol == "rest-xml";
  if (!shape.payload.empty()) {
    const MemberRef* p = shape.find_member(shape.payload);
    if (p->shape->type == "blob" || p->shape->type == "string") {
      out[p->name] = response.body;
    } else if (!response.body.empty()) {
      if (xml) {
        pugi::xml_document doc;
        load_xml(doc, response.body);
        out[p->name] = XmlReader().value(*p, doc.document_element());
      } else {
        json parsed = parse_json_body(response.body);
        out[p->name] = json_parse_value(*p, parsed);
      }
    }
    return out;
  }
  bool has_body_members = false;
  for (const auto& m : shape.members) has_body_members = has_body_members || m.location.empty();
  if (!has_body_members) return out;
  json body;
  if (xml) {
    if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) {
      body = json::object();
      fill_absent_lists(shape, body);
    } else {
      pugi::xml_document doc;
      load_xml(doc, response.body);
      pugi::xml_node root = doc.document_element();
      // A reply whose root element is the single body member itself (GetBucketLocation).
      const MemberRef* only = nullptr;
      int count = 0;
      for (const auto& m : shape.members) {
        if (m.location.empty()) {
          only = &m;
          ++count;
        }
      }
      if (count == 1 && only->shape->type != "list" && wire_name(*only) == root.name()) {
        const std::string text = root.child_value();
        body = json::object();
        body[only->name] = text.empty() ? json(nullptr) : scalar_from_text(*only->shape, text);
      } else {
        body = XmlReader().structure(shape, root);
      }
    }
  } else {
    MemberRef root;
    root.shape = &shape;
    json parsed = parse_json_body(response.body);
    body = json_parse_value(root, parsed);
  }
  for (auto& [k, v] : body.items()) out[k] = std::move(v);
  return out;
}

std::string header_request_id(const HttpResponse& response) {
  for (const char* name : {"x-amzn-RequestId", "x-amz-request-id", "x-amzn-request-id"}) {
    if (const std::string* h = response.header(name)) return *h;
  }
  return {};
}

ErrorInfo parse_error(const ServiceModel& model, const HttpResponse& response) {
  ErrorInfo info;
  info.request_id = header_request_id(response);
  if (const std::string* r = response.header("x-amz-bucket-region")) info.bucket_region = *r;
  const size_t first = response.body.find_first_not_of(" \t\r\n");
  const bool blank = first == std::string::npos;
  // The body's own form decides: proxies and emulators answer some failures in the other one.
  const bool xml_body = !blank && (response.body[first] == '<' ||
                                   (is_xml_protocol(model.protocol) && response.body[first] != '{'));
  if (xml_body) {
    pugi::xml_document doc;
    if (doc.load_buffer(response.body.data(), response.body.size()) && doc.document_element()) {
      if (xml_too_deep(doc)) parse_fail("error reply: XML " + too_deep());
      pugi::xml_node root = doc.document_element();
      pugi::xml_node err = std::strcmp(root.name(), "Error") == 0 ? root : find_element(root, "Error");
      if (err) {
        info.code = err.child_value("Code");
        info.message = err.child_value("Message");
        if (info.bucket_region.empty()) info.bucket_region = err.child_value("Region");
      }
      for (const char* name : {"RequestId", "RequestID"}) {
        if (pugi::xml_node id = find_element(doc, name); id && *id.child_value()) info.request_id = id.child_value();
      }
    }
  } else if (!blank) {
    json j = json::parse(response.body, nullptr, false);
    if (!j.is_discarded() && json_too_deep(j)) parse_fail("error reply: JSON " + too_deep());
    if (j.is_object()) {
      for (const char* key : {"__type", "code", "Code"}) {
        if (auto it = j.find(key); it != j.end() && it->is_string() && info.code.empty()) info.code = it->get<std::string>();
      }
      for (const char* key : {"message", "Message", "errorMessage"}) {
        if (auto it = j.find(key); it != j.end() && it->is_string() && info.message.empty()) info.message = it->get<std::string>();
      }
    }
  }
  if (const std::string* h = response.header("x-amzn-ErrorType"); h && model.protocol == "rest-json") info.code = *h;
  // Services answering in JSON for a query-era API name the classic code in this header.
  if (const std::string* h = response.header("x-amzn-query-error")) {
    if (auto semi = h->find(';'); semi != std::string::npos && semi > 0) info.code = h->substr(0, semi);
  }
  info.code = strip_code(info.code);
  if (info.code.empty()) {
    info.code = std::to_string(response.status);
    if (info.message.empty()) info.message = reason_phrase(response.status);
  }
  return info;
}

std::string url_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tarnveldo::aws
