#pragma once
// The compact service models (generated from the AWS service definitions by
// tools/gen_aws_models.py and embedded in the binary) and their parsed, read-only form.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnveldo::aws {

struct Shape;

// The shape types the wire code branches on, read once from the model's type names.
enum class ShapeKind { Structure, List, Map, String, Integer, Double, Boolean, Timestamp, Blob, Other };

// Hashes std::string keys so that lookups can be made with a std::string_view.
struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A reference to a shape from a structure member, a list member or a map key/value, with the
// wire traits that belong to the reference.
struct MemberRef {
  std::string name;  // member name (structure members only)
  const Shape* shape = nullptr;
  std::string location;       // "", "uri", "querystring", "header", "headers", "statusCode"
  std::string location_name;  // wire name
  std::string query_name;     // ec2 request name
  bool flattened = false;
  bool xml_attribute = false;
  bool jsonvalue = false;
  // A number member that replies may also carry as an object holding the number under "value"
  // (see parse_service_model); read in either form and passed on in the form received.
  bool number_or_value_object = false;
  std::string timestamp_format;
  std::string xml_namespace_uri;
};

struct Shape {
  std::string name;
  std::string type;  // structure list map string integer long double float boolean timestamp blob
  ShapeKind kind = ShapeKind::Other;  // `type` as a kind (integer and long are Integer, double and float Double)
  std::vector<MemberRef> members;  // structures, in model order
  MemberRef member;                // lists
  MemberRef key, value;            // maps
  bool flattened = false;
  std::string location_name;
  std::string timestamp_format;
  std::string payload;  // structures: the member sent/received as the HTTP body
  std::vector<std::string> required;

  const MemberRef* find_member(const std::string& member_name) const;

  // Structures: indices into `members` ordered by member name, the order of the keys of a
  // parsed reply, so that replies are built without searching their objects.
  std::vector<size_t> by_name;
  // Structures: no two body members share a wire name (JSON replies can then move each value
  // out of the parsed body instead of copying it).
  bool unique_wire_names = true;

  // XML replies: the element name of each member (a flattened list's item name) -> its index
  // in `members`; members read from attributes are listed apart.
  std::unordered_map<std::string, size_t, TransparentStringHash, std::equal_to<>> xml_elements;
  std::vector<size_t> xml_attributes;
};

struct Paginator {
  std::vector<std::string> input_tokens;
  std::vector<std::string> output_tokens;
  std::string limit_key;
  std::vector<std::string> result_keys;  // dotted paths ("ResultSet.Rows")
  std::string more_results;
  std::vector<std::string> non_aggregate_keys;
};

struct Operation {
  std::string name;
  std::string method;
  std::string request_uri;
  const Shape* input = nullptr;
  const Shape* output = nullptr;
  std::string result_wrapper;        // query protocol
  std::string input_location_name;   // rest-xml request root element
  std::string input_xml_namespace;
  std::optional<Paginator> paginator;
};

struct EndpointHint {
  std::string hostname;
  std::string region;  // signing region
};

struct PartitionEndpoints {
  std::optional<EndpointHint> global;      // one endpoint for every region of the partition
  std::optional<EndpointHint> regionless;  // used when the client has no region
};

struct ServiceModel {
  std::string client;  // "ec2", "cloudwatch", ...
  std::string service_id;
  std::string protocol;  // query ec2 json rest-json rest-xml
  std::string api_version;
  std::string endpoint_prefix;
  std::string signing_name;
  std::string target_prefix;
  std::string json_version;
  std::string xml_namespace;
  std::map<std::string, PartitionEndpoints> endpoints;  // by partition
  std::map<std::string, Operation> operations;
  std::map<std::string, std::unique_ptr<Shape>> shapes;

  // Throws OperationNotFoundError.
  const Operation& operation(const std::string& name) const;
};

// The model of a client name ("ec2", "s3", ...); throws UnknownServiceError. Loaded once,
// thread-safe, never changed afterwards.
const ServiceModel& service_model(const std::string& client);
std::vector<std::string> known_services();

// Parses one model text (tests use it for models of their own).
std::unique_ptr<ServiceModel> parse_service_model(const std::string& json_text);

namespace detail {
struct EmbeddedModel {
  const char* client;
  std::string text;
};
const std::vector<EmbeddedModel>& embedded_models();
}  // namespace detail

}  // namespace tarnveldo::aws
