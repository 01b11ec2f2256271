#include <gtest/gtest.h>

#include <sstream>

#include "support/sample_findings.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/output/formatters.hpp"

namespace formatters_test {

using namespace tarnveldo;
using core::OrderedJson;

namespace {

core::ScanEnvelope sample_envelope() {
  core::ScanEnvelope env;
  auto tricky = tarnveldo::testing::sample_fields("i-1,\"q\"\nx", "AWS-EC2-001", core::Category::IDLE, 12.5);
  tricky.tags = {{"Name", "caf\xc3\xa9"}};
  tricky.finding_hash = "h1";
  tricky.priority_label = "P2";
  tricky.priority_score = 0.55;
  tricky.remediation = core::Remediation{.safe_to_automate = false, .requires_approval = true};
  env.findings.push_back(core::Finding::create(tricky));
  auto plain = tarnveldo::testing::sample_fields("vol-2", "AWS-EBS-001", core::Category::ORPHANED, std::nullopt);
  plain.finding_hash = "h2";
  plain.resource_type = "r\xc3\xa9sum\xc3\xa9";
  env.findings.push_back(core::Finding::create(plain));
  env.finding_count = 7;  // written as held, not recounted
  env.total_monthly_waste_usd = 2.675;
  env.total_annual_waste_usd = 32.1;
  env.tenant_id = "acme";
  env.regions = {"us-east-1", "eu-west-1"};
  env.scan_profile = "deep";
  env.scanned_at = "2025-03-01T09:30:00+00:00";
  env.integrity_checksum = "abc";
  env.discount_factor = 0.9;
  return env;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(Formatters, LookupByNameIgnoringCase) {
  EXPECT_NE(dynamic_cast<output::JsonFormatter*>(output::get_formatter("JSON").get()), nullptr);
  EXPECT_NE(dynamic_cast<output::NdjsonFormatter*>(output::get_formatter("NdJson").get()), nullptr);
  EXPECT_NE(dynamic_cast<output::CsvFormatter*>(output::get_formatter("csv").get()), nullptr);
  try {
    output::get_formatter(" json");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown format:  json. Choose from: json, csv, ndjson");
  }
  EXPECT_THROW(output::get_formatter("xml"), ValueError);
}

TEST(Formatters, CsvQuotesOnlyWhatNeedsIt) {
  auto csv = output::CsvFormatter().format(sample_envelope());
  const std::string header =
      "finding_id,tenant_id,cloud,account_id,region,resource_id,resource_type,rule_id,category,confidence,"
      "estimated_monthly_waste_usd,adjusted_monthly_waste_usd,cumulative_waste_usd,ownership_signal,pricing_basis,"
      "blast_radius,priority_label,priority_score,drift_status,finding_hash,scanned_at\r\n";
  const std::string row1 =
      "\"f-i-1,\"\"q\"\"\nx\",acme,aws,111111111111,us-east-1,\"i-1,\"\"q\"\"\nx\",ec2:instance,AWS-EC2-001,idle,HIGH,"
      "12.5,,,UNKNOWN,on-demand,LOW,P2,0.55,,h1,2025-03-01T09:30:00+00:00\r\n";
  const std::string row2 =
      "f-vol-2,acme,aws,111111111111,us-east-1,vol-2,r\xc3\xa9sum\xc3\xa9,AWS-EBS-001,orphaned,HIGH,"
      ",,,UNKNOWN,on-demand,LOW,,,,h2,2025-03-01T09:30:00+00:00\r\n";
  EXPECT_EQ(csv, header + row1 + row2);

  core::ScanEnvelope empty;
  EXPECT_EQ(output::CsvFormatter().format(empty), header);
}

TEST(Formatters, NdjsonMetadataFindingsSummary) {
  auto env = sample_envelope();
  env.failed_rules.push_back({"AWS-NGW-001", "us-east-1", "111111111111", "boom"});
  auto text = output::NdjsonFormatter().format(env);
  ASSERT_EQ(text.back(), '\n');
  auto ls = lines(text);
  ASSERT_EQ(ls.size(), 4u);  // n findings + 2
  EXPECT_EQ(ls[0],
            R"({"type": "metadata", "tenant_id": "acme", "provider": "aws", "regions": ["us-east-1", "eu-west-1"], )"
            R"("scan_profile": "deep", "scanned_at": "2025-03-01T09:30:00+00:00", "integrity_checksum": "abc", )"
            R"("finding_count": 7, "total_monthly_waste_usd": 2.67, "pricing_basis": "on-demand", "discount_factor": 0.9})");
  EXPECT_EQ(ls[3],
            R"({"type": "summary", "total_findings": 7, "total_monthly_waste_usd": 2.67, "total_annual_waste_usd": 32.1, )"
            R"("failed_rules": [{"rule_id": "AWS-NGW-001", "region": "us-east-1", "account_id": "111111111111", )"
            R"("error": "boom"}], "is_partial": true})");
  auto finding = OrderedJson::parse(ls[1]);
  ASSERT_EQ(finding.size(), 27u);
  EXPECT_EQ((--finding.end()).key(), "type");
  EXPECT_EQ(finding["type"], "finding");
  EXPECT_TRUE(finding["remediation"].is_object());
  EXPECT_NE(ls[1].find(R"("tags": {"Name": "caf\u00e9"})"), std::string::npos);
  EXPECT_TRUE(OrderedJson::parse(ls[2])["priority_label"].is_null());

  core::ScanEnvelope empty;
  auto empty_lines = lines(output::NdjsonFormatter().format(empty));
  ASSERT_EQ(empty_lines.size(), 2u);
  EXPECT_NE(empty_lines[1].find(R"("is_partial": false)"), std::string::npos);
}

TEST(Formatters, JsonIsTheEnvelopeDictPretty) {
  auto env = sample_envelope();
  auto text = output::JsonFormatter().format(env);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(OrderedJson::parse(text), env.to_dict());
  EXPECT_EQ(text.substr(0, 24), "{\n  \"tenant_id\": \"acme\",");
  EXPECT_NE(text.find("\"total_monthly_waste_usd\": 2.675,"), std::string::npos);
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
}

}  // namespace formatters_test
