#include "support/s3_replies.hpp"

namespace tarnveldo::testing {

std::vector<std::string> ids(const std::vector<core::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

core::Finding bucket_finding(const std::string& rule_id, const std::string& bucket, std::optional<double> waste,
                             core::OrderedJson evidence) {
  return core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-east-1", .resource_id = bucket,
                                .resource_type = "s3:bucket", .rule_id = rule_id, .evidence = std::move(evidence),
                                .estimated_monthly_waste_usd = waste});
}

namespace s3_replies {

const std::string kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";
const std::string kDenied = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
const std::string kNoTagSet = "<Error><Code>NoSuchTagSet</Code><Message>The TagSet does not exist</Message></Error>";
const std::string kNoLifecycle = "<Error><Code>NoSuchLifecycleConfiguration</Code><Message>none</Message></Error>";
const std::string kNoTiering =
    "<ListBucketIntelligentTieringConfigurationsOutput><IsTruncated>false</IsTruncated>"
    "</ListBucketIntelligentTieringConfigurationsOutput>";

std::string listing(const std::vector<std::string>& names, const std::string& token) {
  std::string xml = "<ListAllMyBucketsResult><Buckets>";
  for (const auto& name : names) xml.append("<Bucket><Name>").append(name).append("</Name></Bucket>");
  xml += "</Buckets>";
  if (!token.empty()) xml.append("<ContinuationToken>").append(token).append("</ContinuationToken>");
  xml += "</ListAllMyBucketsResult>";
  return xml;
}

std::string location(const std::string& region) {
  if (region.empty()) return "<LocationConstraint/>";
  std::string xml = "<LocationConstraint>";
  xml.append(region).append("</LocationConstraint>");
  return xml;
}

std::string tagging(const std::string& key, const std::string& value) {
  std::string xml = "<Tagging><TagSet><Tag><Key>";
  xml.append(key).append("</Key><Value>").append(value).append("</Value></Tag></TagSet></Tagging>");
  return xml;
}

std::string bucket_dimension(const std::string& bucket) {
  return R"({"Name":"BucketName","Value":)" + nlohmann::json(bucket).dump() + "}";
}

std::string size_points(double bytes) {
  return R"({"Datapoints":[{"Timestamp":1898000000,"Average":1,"Maximum":)" + nlohmann::json(bytes).dump() + "}]}";
}

}  // namespace s3_replies
}  // namespace tarnveldo::testing
