#include "tarnveldo/aws/model.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "tarnveldo/aws/errors.hpp"

namespace tarnveldo::aws {

using nlohmann::json;

const MemberRef* Shape::find_member(const std::string& member_name) const {
  for (const auto& m : members) {
    if (m.name == member_name) return &m;
  }
  return nullptr;
}

const Operation& ServiceModel::operation(const std::string& name) const {
  auto it = operations.find(name);
  if (it == operations.end()) {
    throw OperationNotFoundError("Operation not found: " + client + " has no operation '" + name + "'");
  }
  return it->second;
}

namespace {

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::vector<std::string> str_list(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return {it->get<std::string>()};
  return it->get<std::vector<std::string>>();
}

MemberRef make_ref(const ServiceModel& model, const json& j, const std::string& name) {
  MemberRef ref;
  ref.name = name;
  auto target = model.shapes.find(j.at("shape").get<std::string>());
  if (target == model.shapes.end()) throw ValueError("service model: unknown shape " + j.at("shape").dump());
  ref.shape = target->second.get();
  ref.location = str(j, "location");
  ref.location_name = str(j, "locationName");
  ref.query_name = str(j, "queryName");
  ref.flattened = j.value("flattened", false);
  ref.xml_attribute = j.value("xmlAttribute", false);
  ref.jsonvalue = j.value("jsonvalue", false);
  ref.timestamp_format = str(j, "timestampFormat");
  if (auto ns = j.find("xmlNamespace"); ns != j.end() && ns->is_object()) ref.xml_namespace_uri = str(*ns, "uri");
  return ref;
}

ShapeKind kind_of(const std::string& type) {
  static const std::map<std::string, ShapeKind, std::less<>> kinds = {
      {"structure", ShapeKind::Structure}, {"list", ShapeKind::List},         {"map", ShapeKind::Map},
      {"string", ShapeKind::String},       {"integer", ShapeKind::Integer},   {"long", ShapeKind::Integer},
      {"double", ShapeKind::Double},       {"float", ShapeKind::Double},      {"boolean", ShapeKind::Boolean},
      {"timestamp", ShapeKind::Timestamp}, {"blob", ShapeKind::Blob}};
  auto it = kinds.find(type);
  return it == kinds.end() ? ShapeKind::Other : it->second;
}

// Reply members that arrive in more forms than the service definition gives. Cost
// Optimization Hub documents a recommendation's estimatedMonthlySavings both as a number and as
// an object holding the number under "value"; both are read.
struct NumberOrValueObject {
  const char* client;
  const char* shape;
  const char* member;
};
constexpr NumberOrValueObject kNumberOrValueObject[] = {
    {"cost-optimization-hub", "Recommendation", "estimatedMonthlySavings"},
};

std::optional<EndpointHint> hint(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return EndpointHint{str(*it, "hostname"), str(*it, "region")};
}

}  // namespace

std::unique_ptr<ServiceModel> parse_service_model(const std::string& json_text) {
  json j = json::parse(json_text);
  auto model = std::make_unique<ServiceModel>();
  model->client = str(j, "client");
  model->service_id = str(j, "serviceId");
  model->protocol = str(j, "protocol");
  model->api_version = str(j, "apiVersion");
  model->endpoint_prefix = str(j, "endpointPrefix");
  model->signing_name = str(j, "signingName");
  model->target_prefix = str(j, "targetPrefix");
  model->json_version = str(j, "jsonVersion");
  if (auto ns = j.find("xmlNamespace"); ns != j.end() && ns->is_string()) model->xml_namespace = ns->get<std::string>();
  if (auto eps = j.find("endpoints"); eps != j.end()) {
    for (const auto& [partition, e] : eps->items()) {
      model->endpoints[partition] = PartitionEndpoints{hint(e, "global"), hint(e, "regionless")};
    }
  }
  // Two passes: create every shape, then resolve the references between them.
  const json& shapes = j.at("shapes");
  for (const auto& [name, s] : shapes.items()) {
    auto shape = std::make_unique<Shape>();
    shape->name = name;
    shape->type = str(s, "type");
    shape->kind = kind_of(shape->type);
    shape->flattened = s.value("flattened", false);
    shape->location_name = str(s, "locationName");
    shape->timestamp_format = str(s, "timestampFormat");
    shape->payload = str(s, "payload");
    shape->required = str_list(s, "required");
    model->shapes.emplace(name, std::move(shape));
  }
  for (const auto& [name, s] : shapes.items()) {
    Shape& shape = *model->shapes.at(name);
    if (auto members = s.find("members"); members != s.end()) {
      for (const auto& [mname, m] : members->items()) shape.members.push_back(make_ref(*model, m, mname));
    }
    shape.by_name.resize(shape.members.size());
    for (size_t i = 0; i < shape.by_name.size(); ++i) shape.by_name[i] = i;
    std::sort(shape.by_name.begin(), shape.by_name.end(),
              [&](size_t a, size_t b) { return shape.members[a].name < shape.members[b].name; });
    std::set<std::string_view> wire_names;
    for (size_t i = 0; i < shape.members.size(); ++i) {
      const MemberRef& m = shape.members[i];
      if (!m.location.empty()) continue;
      const std::string& wire = m.location_name.empty() ? m.name : m.location_name;
      if (!wire_names.insert(wire).second) shape.unique_wire_names = false;
      if (m.xml_attribute) {
        shape.xml_attributes.push_back(i);
        continue;
      }
      std::string element = wire;
      const Shape& target = *m.shape;
      if (target.type == "list" && (target.flattened || m.flattened)) {
        const json& list_shape = shapes.at(target.name);
        if (auto lm = list_shape.find("member"); lm != list_shape.end() && lm->contains("locationName")) {
          element = lm->at("locationName").get<std::string>();
        }
      }
      shape.xml_elements.emplace(element, i);
    }
    if (s.contains("member")) shape.member = make_ref(*model, s.at("member"), "");
    if (s.contains("key")) shape.key = make_ref(*model, s.at("key"), "");
    if (s.contains("value")) shape.value = make_ref(*model, s.at("value"), "");
  }
  for (const auto& wide : kNumberOrValueObject) {
    if (model->client != wide.client) continue;
    auto shape = model->shapes.find(wide.shape);
    if (shape == model->shapes.end()) continue;
    for (auto& m : shape->second->members) {
      if (m.name == wide.member && m.shape->kind == ShapeKind::Double) m.number_or_value_object = true;
    }
  }
  for (const auto& [name, o] : j.at("operations").items()) {
    Operation op;
    op.name = name;
    op.method = str(o, "method");
    op.request_uri = str(o, "requestUri");
    if (o.contains("input")) op.input = model->shapes.at(o.at("input").get<std::string>()).get();
    if (o.contains("output")) op.output = model->shapes.at(o.at("output").get<std::string>()).get();
    op.result_wrapper = str(o, "output_resultWrapper");
    op.input_location_name = str(o, "input_locationName");
    if (auto ns = o.find("input_xmlNamespace"); ns != o.end() && ns->is_object()) op.input_xml_namespace = str(*ns, "uri");
    if (auto p = o.find("paginator"); p != o.end()) {
      Paginator pg;
      pg.input_tokens = str_list(*p, "input_token");
      pg.output_tokens = str_list(*p, "output_token");
      pg.limit_key = str(*p, "limit_key");
      pg.result_keys = str_list(*p, "result_key");
      pg.more_results = str(*p, "more_results");
      pg.non_aggregate_keys = str_list(*p, "non_aggregate_keys");
      op.paginator = std::move(pg);
    }
    model->operations.emplace(name, std::move(op));
  }
  return model;
}

namespace {
struct Entry {
  std::once_flag once;
  std::unique_ptr<ServiceModel> model;
};

// Every entry exists from the start, so threads only ever fill their own entry inside
// call_once and the map itself is never changed.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> r = [] {
    std::map<std::string, Entry> entries;
    for (const auto& m : detail::embedded_models()) entries[m.client];
    return entries;
  }();
  return r;
}
}  // namespace

const ServiceModel& service_model(const std::string& client) {
  auto& reg = registry();
  auto it = reg.find(client);
  if (it == reg.end()) {
    std::string names;
    for (const auto& s : known_services()) names += (names.empty() ? "" : ", ") + s;
    throw UnknownServiceError("Unknown service: '" + client + "'. Valid service names are: " + names);
  }
  Entry& entry = it->second;
  std::call_once(entry.once, [&] {
    for (const auto& m : detail::embedded_models()) {
      if (client == m.client) entry.model = parse_service_model(m.text);
    }
  });
  return *entry.model;
}

std::vector<std::string> known_services() {
  std::vector<std::string> names;
  for (const auto& m : detail::embedded_models()) names.emplace_back(m.client);
  return names;
}

}  // namespace tarnveldo::aws
