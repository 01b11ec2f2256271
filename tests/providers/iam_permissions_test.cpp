#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"

namespace iam_permissions_test {

namespace aws = tarnveldo::providers::aws;

namespace {

const std::vector<std::string> kAllRuleIds = {
    "AWS-AMI-001",     "AWS-BEDROCK-001", "AWS-BEDROCK-002", "AWS-BEDROCK-003", "AWS-BEDROCK-004",
    "AWS-BEDROCK-005", "AWS-CT-001",      "AWS-CWL-001",     "AWS-CWL-002",     "AWS-DDB-001",
    "AWS-DDB-002",     "AWS-EBS-001",     "AWS-EBS-002",     "AWS-EBS-003",     "AWS-EC2-001",
    "AWS-EC2-002",     "AWS-EC2-003",     "AWS-EC2-004",     "AWS-EC2-005",     "AWS-ECR-001",
    "AWS-ECS-001",     "AWS-ECS-002",     "AWS-EIP-001",     "AWS-ELASTICACHE-001", "AWS-ELB-001",
    "AWS-LAMBDA-001",  "AWS-LAMBDA-003",  "AWS-NGW-001",     "AWS-RDS-001",     "AWS-RDS-002",
    "AWS-RDS-003",     "AWS-RI-001",      "AWS-RI-002",      "AWS-RS-001",      "AWS-RS-002",
    "AWS-S3-001",      "AWS-S3-002",      "AWS-S3-003",      "AWS-S3-004",      "AWS-S3-005",
    "AWS-SECRETS-001", "AWS-SG-001",      "AWS-SM-001",      "AWS-SM-002",      "AWS-SM-003",
    "AWS-SM-004",      "AWS-SNAP-001",    "AWS-SP-001",      "AWS-SP-002",
};

struct NamedList {
  const char* name;
  aws::PermissionList actions;
};

std::vector<NamedList> read_lists() {
  std::vector<NamedList> lists = {
      {"COMMON", aws::COMMON_PERMISSIONS},   {"PRICING", aws::PRICING_PERMISSIONS},
      {"INGESTION", aws::INGESTION_PERMISSIONS}, {"CUR", aws::CUR_PERMISSIONS},
      {"ORG", aws::ORG_PERMISSIONS},         {"TAGGING", aws::TAGGING_PERMISSIONS},
      {"BEDROCK", aws::BEDROCK_PERMISSIONS},
  };
  for (const auto& entry : aws::RULE_PERMISSIONS.entries()) lists.push_back({entry.rule_id.data(), entry.actions});
  return lists;
}

// "service:Action": a lower-case service prefix (letters, digits, inner hyphens), then an
// action name in CamelCase.
bool well_formed(std::string_view action) {
  const auto colon = action.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 2 > action.size()) return false;
  const auto service = action.substr(0, colon), name = action.substr(colon + 1);
  if (service.front() == '-' || service.back() == '-') return false;
  for (char c : service) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  if (!(name.front() >= 'A' && name.front() <= 'Z')) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

TEST(IamPermissions, TableHoldsEveryRuleInAscendingOrder) {
  EXPECT_EQ(aws::RULE_PERMISSIONS.size(), 49u);
  EXPECT_EQ(aws::RULE_PERMISSIONS.rule_ids(), kAllRuleIds);
  for (const auto& id : kAllRuleIds) {
    ASSERT_TRUE(aws::RULE_PERMISSIONS.contains(id)) << id;
    EXPECT_FALSE(aws::RULE_PERMISSIONS.at(id).empty()) << id;
  }
}

TEST(IamPermissions, LookupForms) {
  EXPECT_EQ(aws::RULE_PERMISSIONS.at("AWS-EBS-001"),
            (std::vector<std::string>{"sts:GetCallerIdentity", "ec2:DescribeVolumes", "ec2:DescribeSnapshots"}));
  // The training-job rule reads each on-demand job's tags with ListTags.
  EXPECT_EQ(aws::RULE_PERMISSIONS.at("AWS-SM-004"),
            (std::vector<std::string>{"sts:GetCallerIdentity", "sagemaker:ListTrainingJobs",
                                      "sagemaker:DescribeTrainingJob", "sagemaker:ListTags"}));
  EXPECT_FALSE(aws::RULE_PERMISSIONS.find("AWS-NOPE-001").has_value());
  EXPECT_THROW(aws::RULE_PERMISSIONS.at("AWS-NOPE-001"), tarnveldo::KeyError);
  EXPECT_TRUE(aws::RULE_PERMISSIONS.get("AWS-NOPE-001").empty());
  EXPECT_EQ(aws::RULE_PERMISSIONS.get("AWS-NOPE-001", {"secretsmanager:ListSecrets"}),
            std::vector<std::string>{"secretsmanager:ListSecrets"});
  EXPECT_EQ(aws::RULE_PERMISSIONS.get("AWS-SECRETS-001", {"x:Y"}),
            (std::vector<std::string>{"sts:GetCallerIdentity", "secretsmanager:ListSecrets"}));
}

TEST(IamPermissions, EveryActionIsWellFormedAndListedOnce) {
  for (std::string_view bad : {"ec2DescribeVolumes", "EC2:DescribeVolumes", "ec2:describeVolumes", "ec2:", ":Describe",
                                "-ec2:Describe", "s3:Get*", "ec2:Describe Volumes"}) {
    EXPECT_FALSE(well_formed(bad)) << bad;
  }
  auto lists = read_lists();
  lists.push_back({"SCAN_VAULT", aws::SCAN_VAULT_PERMISSIONS});
  for (const auto& list : lists) {
    EXPECT_FALSE(list.actions.empty()) << list.name;
    std::set<std::string_view> seen;
    for (auto a : list.actions) {
      EXPECT_TRUE(well_formed(a)) << list.name << ": " << a;
      EXPECT_TRUE(seen.insert(a).second) << list.name << " repeats " << a;
    }
  }
}

TEST(IamPermissions, ReadListsHoldOnlyReadActions) {
  // Reads are Describe*/Get*/List*; the one exception is starting the Athena query of a
  // cost-report read, whose result files Athena keeps in its own output location.
  const std::set<std::string_view> sanctioned = {"athena:StartQueryExecution"};
  for (const auto& list : read_lists()) {
    for (auto a : list.actions) {
      auto verb = a.substr(a.find(':') + 1);
      bool read = verb.starts_with("Describe") || verb.starts_with("Get") || verb.starts_with("List");
      EXPECT_TRUE(read || sanctioned.count(a)) << list.name << ": " << a;
      if (a.starts_with("s3:")) {
        EXPECT_FALSE(verb.ends_with("Object")) << list.name << ": " << a;
      }
    }
  }
}

TEST(IamPermissions, ScanVaultListServesTheStoreOnly) {
  std::set<std::string_view> vault(aws::SCAN_VAULT_PERMISSIONS.begin(), aws::SCAN_VAULT_PERMISSIONS.end());
  EXPECT_EQ(vault, (std::set<std::string_view>{"s3:PutObject", "s3:GetObject", "s3:ListBucket", "s3:DeleteObject",
                                               "s3:GetBucketLocation"}));
}

}  // namespace iam_permissions_test
