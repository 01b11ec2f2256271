// Protocol codecs on the generated models and on small models of their own.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/test_paths.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/aws/model.hpp"
#include "tarnveldo/aws/protocols.hpp"

namespace tarnveldo::aws::protocols_test {
namespace {

using nlohmann::json;

TEST(Models, EveryListedOperationIsModelled) {
  std::ifstream in(std::string(TARNVELDO_TOOLS_DIR) + "/aws-operations.md");
  ASSERT_TRUE(in) << "operations list not found";
  std::regex row(R"(^\| ([a-z0-9-]+) \| [a-z0-9_]+ \| ([A-Za-z0-9]+) \| ([A-Z]+) (\S+) \|)");
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    SCOPED_TRACE(line);
    const ServiceModel& model = service_model(m[1]);
    const Operation& op = model.operation(m[2]);
    EXPECT_EQ(op.method, m[3].str());
    // The listing was taken from an older definition where some URIs had a trailing '/'.
    std::string uri = m[4].str();
    if (uri.size() > 1 && uri.back() == '/') uri.pop_back();
    EXPECT_EQ(op.request_uri, uri);
    ++checked;
  }
  EXPECT_GE(checked, 89);
  EXPECT_EQ(service_model("logs").operation("DescribeLogGroups").paginator->limit_key, "limit");
  EXPECT_EQ(service_model("athena").operation("GetQueryResults").paginator->result_keys, std::vector<std::string>{"ResultSet.Rows"});
  EXPECT_EQ(service_model("sts").operation("GetCallerIdentity").result_wrapper, "GetCallerIdentityResult");
}

// A model with the query protocol's list and map forms.
const char* kQueryModel = R"({
 "client": "demo", "serviceId": "Demo", "protocol": "query", "apiVersion": "2020-01-01",
 "endpointPrefix": "demo", "signingName": "demo",
 "operations": {"Put": {"method": "POST", "requestUri": "/", "input": "PutInput", "output": "PutOutput",
                        "output_resultWrapper": "PutResult"}},
 "shapes": {
  "PutInput": {"type": "structure", "members": {
    "Names": {"shape": "NameList"}, "Flat": {"shape": "FlatList"}, "Attrs": {"shape": "AttrMap"},
    "FlatAttrs": {"shape": "FlatMap", "locationName": "Attribute"}, "Empty": {"shape": "NameList"},
    "When": {"shape": "Time"}, "Ratio": {"shape": "Double"}, "On": {"shape": "Bool"}}},
  "PutOutput": {"type": "structure", "members": {
    "Flat": {"shape": "FlatList", "locationName": "Item"}, "Attrs": {"shape": "AttrMap"},
    "FlatAttrs": {"shape": "FlatMap", "locationName": "Attribute"}, "Count": {"shape": "Long"},
    "Ratio": {"shape": "Double"}, "Id": {"shape": "Str", "locationName": "id", "xmlAttribute": true}}},
  "NameList": {"type": "list", "member": {"shape": "Str"}},
  "FlatList": {"type": "list", "member": {"shape": "Str", "locationName": "Item"}, "flattened": true},
  "AttrMap": {"type": "map", "key": {"shape": "Str"}, "value": {"shape": "Str"}},
  "FlatMap": {"type": "map", "key": {"shape": "Str", "locationName": "Name"}, "value": {"shape": "Str", "locationName": "Value"}, "flattened": true},
  "Str": {"type": "string"}, "Long": {"type": "long"}, "Double": {"type": "double"},
  "Bool": {"type": "boolean"}, "Time": {"type": "timestamp"}
 }})";

std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> out;
  std::stringstream ss(body);
  for (std::string part; std::getline(ss, part, '&');) {
    auto eq = part.find('=');
    out[url_decode(part.substr(0, eq))] = url_decode(part.substr(eq + 1));
  }
  return out;
}

TEST(QueryProtocol, ListsMapsAndScalarsSerialise) {
  auto model = parse_service_model(kQueryModel);
  const Operation& op = model->operation("Put");
  json params = {{"Names", {"a", "b c"}},
                 {"Flat", {"x", "y"}},
                 {"Attrs", {{"k1", "v1"}}},
                 {"FlatAttrs", {{"n", "v"}}},
                 {"Empty", json::array()},
                 {"When", "2026-12-16T21:10:54+01:00"},
                 {"Ratio", 0.1},
                 {"On", true}};
  validate_params(op, params);
  HttpRequest req;
  serialize_request(*model, op, params, "", req);
  auto form = form_of(req.body);
  const std::map<std::string, std::string> expected = {
      {"Action", "Put"}, {"Version", "2020-01-01"}, {"Names.member.1", "a"}, {"Names.member.2", "b c"},
      {"Item.1", "x"}, {"Item.2", "y"}, {"Attrs.entry.1.key", "k1"}, {"Attrs.entry.1.value", "v1"},
      {"Attribute.1.Name", "n"}, {"Attribute.1.Value", "v"}, {"Empty", ""}, {"When", "2026-12-16T20:10:54Z"},
      {"Ratio", "0.1"}, {"On", "true"}};
  EXPECT_EQ(form, expected);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(*req.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
}

TEST(QueryProtocol, FlattenedListsMapsAndAttributesParse) {
  auto model = parse_service_model(kQueryModel);
  HttpResponse resp;
  resp.status = 200;
  resp.body = R"(<PutResponse><PutResult id="r-9"><Item>one</Item><Item>two</Item>
<Attrs><entry><key>a</key><value>1</value></entry><entry><key>b</key><value>2</value></entry></Attrs>
<Attribute><Name>x</Name><Value>X</Value></Attribute><Attribute><Name>y</Name><Value>Y</Value></Attribute>
<Count>9007199254740993</Count><Ratio>2</Ratio></PutResult></PutResponse>)";
  json out = parse_response(*model, model->operation("Put"), resp);
  EXPECT_EQ(out["Flat"], json({"one", "two"}));
  EXPECT_EQ(out["Attrs"], json({{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(out["FlatAttrs"], json({{"x", "X"}, {"y", "Y"}}));
  EXPECT_EQ(out["Count"].get<long long>(), 9007199254740993LL);
  EXPECT_TRUE(out["Ratio"].is_number_float());
  EXPECT_EQ(out["Id"], "r-9");
}

TEST(QueryProtocol, ValidationReportsEveryProblem) {
  auto model = parse_service_model(kQueryModel);
  try {
    validate_params(model->operation("Put"), {{"Names", "a"}, {"Ratio", "high"}, {"When", "yesterday"}, {"Nope", 1}});
    FAIL() << "no error";
  } catch (const ParamValidationError& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("Parameter validation failed:\n", 0), 0u);
    for (const char* part : {"Invalid type for parameter Names", "Invalid type for parameter Ratio",
                             "Invalid timestamp value for parameter When", "Unknown parameter in input: \"Nope\""}) {
      EXPECT_NE(text.find(part), std::string::npos) << part;
    }
  }
}

TEST(RestProtocols, GetBucketLocationReadsTheRootElement) {
  const ServiceModel& s3 = service_model("s3");
  HttpResponse resp;
  resp.status = 200;
  resp.body = R"(<?xml version="1.0" encoding="UTF-8"?>
<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">eu-central-1</LocationConstraint>)";
  EXPECT_EQ(parse_response(s3, s3.operation("GetBucketLocation"), resp)["LocationConstraint"], "eu-central-1");
  resp.body = R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)";
  EXPECT_TRUE(parse_response(s3, s3.operation("GetBucketLocation"), resp)["LocationConstraint"].is_null());
}

TEST(RestProtocols, JsonTypesFollowTheModel) {
  const ServiceModel& lambda = service_model("lambda");
  HttpResponse resp;
  resp.status = 200;
  resp.body = R"({"Functions": [{"FunctionName": "f", "MemorySize": 128, "Timeout": 3, "CodeSize": 10,
     "LastModified": "2026-12-16T21:10:54.000+0000", "Architectures": ["arm64"]}], "NextMarker": null})";
  json out = parse_response(lambda, lambda.operation("ListFunctions"), resp);
  const json& f = out["Functions"][0];
  EXPECT_EQ(f["MemorySize"], 128);
  EXPECT_EQ(f["LastModified"], "2026-12-16T21:10:54.000+0000");  // a string in this API
  EXPECT_EQ(f["Layers"], json::array());
  EXPECT_FALSE(out.contains("NextMarker"));

  const ServiceModel& ce = service_model("ce");
  resp.body = R"({"ResultsByTime": [{"TimePeriod": {"Start": "2026-11-01", "End": "2026-12-01"},
     "Total": {"UnblendedCost": {"Amount": "12.5", "Unit": "USD"}}, "Estimated": false}]})";
  out = parse_response(ce, ce.operation("GetCostAndUsage"), resp);
  EXPECT_EQ(out["ResultsByTime"][0]["Total"]["UnblendedCost"]["Amount"], "12.5");
  EXPECT_EQ(out["ResultsByTime"][0]["Groups"], json::array());
  EXPECT_EQ(out["GroupDefinitions"], json::array());
}

}  // namespace
}  // namespace tarnveldo::aws::protocols_test
