/*
 * A table of expected values is compared with what the rule registry returns for the idle rules.
 * For each row the test looks the rule up by its ID, checks its fixed attributes and permissions,
 * and then walks its declared API calls in step with the row. The order of calls in a row
 * therefore matters, and a change to a rule's declaration needs the same change here.
 */
#include <gtest/gtest.h>

#include "support/rule_scan.hpp"
#include "tarnveldo/providers/aws/iam_permissions.hpp"

namespace idle_metadata_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;

namespace {

// The members follow the argument order of core::ApiCallDescriptor. The rows below are filled by
// position, and the first three members are all strings, so swapping them would still compile but
// compare the wrong values.
struct Call {
  std::string service, operation, pattern;
  int count;
  std::string note;
};

// One row of the table. Attributes that are the same for all rows, such as category and cloud, are
// checked directly in the loop instead of being stored here.
struct Expected {
  std::string rule_id, resource_type;
  std::vector<Call> calls;
};

}  // namespace

// The idle rules are registered with their class attributes, and their permissions are the
// permissions table's entries for their ids.
TEST(IdleRuleMetadata, RegisteredWithTheirAttributesAndPermissions) {
  // A service and operation may appear twice in one row, as get_metric_statistics does for the NAT
  // gateway and Redshift rules: each metric is declared as a call of its own, and only the note
  // tells the two apart.
  const std::vector<Expected> table = {
      {"AWS-EC2-001",
       "ec2:instance",
       {{"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
        {"ec2", "describe_instances", "fixed", 1, "Paginated list of stopped instances"},
        {"ec2", "describe_volumes", "per_resource", 1, "Fetch volume type/size per stopped instance"}}},
      {"AWS-ELB-001",
       "elbv2:loadbalancer",
       {{"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
        {"elbv2", "describe_load_balancers", "fixed", 1, "Paginated list of all load balancers"},
        {"elbv2", "describe_tags", "per_resource", 1, "Fetch tags per load balancer"},
        {"elbv2", "describe_target_groups", "per_resource", 1, "Check if load balancer has target groups"},
        {"elbv2", "describe_target_health", "per_resource", 1, "Check healthy target count per target group"},
        {"cloudwatch", "get_metric_statistics", "per_resource", 1, "Request/flow count metric per load balancer"}}},
      {"AWS-NGW-001",
       "ec2:nat-gateway",
       {{"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
        {"ec2", "describe_nat_gateways", "fixed", 1, "Paginated list of available NAT gateways"},
        {"cloudwatch", "get_metric_statistics", "per_resource", 1, "BytesOutToDestination metric per NAT gateway"},
        {"cloudwatch", "get_metric_statistics", "per_resource", 1, "ActiveConnectionCount metric per NAT gateway"},
        {"ec2", "describe_route_tables", "per_resource", 1, "Check if any route tables reference the NAT gateway"}}},
      {"AWS-LAMBDA-001",
       "lambda:function",
       {{"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
        {"lambda", "list_functions", "fixed", 1, "Paginated list of all Lambda functions"},
        {"lambda", "get_function", "per_resource", 1, "Fetch tags per function"},
        {"cloudwatch", "get_metric_statistics", "per_resource", 1,
         "Invocations metric per function over 30-day lookback"},
        {"lambda", "list_provisioned_concurrency_configs", "per_resource_conditional", 1,
         "Check provisioned concurrency only for functions with zero invocations"}}},
      {"AWS-RS-002",
       "redshift:cluster",
       {{"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
        {"redshift", "describe_clusters", "fixed", 1, "Paginated list of all Redshift clusters"},
        {"cloudwatch", "get_metric_statistics", "per_resource", 1,
         "CPUUtilization metric per cluster over 14-day lookback"},
        {"cloudwatch", "get_metric_statistics", "per_resource", 1,
         "DatabaseConnections metric per cluster over 14-day lookback"}}},
  };
  for (const auto& want : table) {
    // Adds the rule ID to every failure reported inside this iteration; the checks alone would not
    // show which row failed.
    SCOPED_TRACE(want.rule_id);
    const auto r = rule(want.rule_id);
    // The lookup gives a null pointer for an unregistered ID, so this has to stop the test before
    // r is used. It ends the whole test, and later rows are then not checked.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rule_id(), want.rule_id);
    EXPECT_EQ(r->resource_type(), want.resource_type);
    EXPECT_EQ(r->category(), core::Category::IDLE);
    EXPECT_EQ(r->cloud(), core::Cloud::AWS);
    EXPECT_FALSE(r->is_global());
    // Needed next to the comparison below, which would also pass if the rule and its table entry
    // were both empty.
    EXPECT_FALSE(r->required_permissions().empty());
    EXPECT_EQ(r->required_permissions(), providers::aws::RULE_PERMISSIONS.at(want.rule_id));
    // The sizes must match before the loop, because it indexes the rule's calls by the row's
    // length. It also catches a call that the rule declares but the row lacks.
    ASSERT_EQ(r->api_calls().size(), want.calls.size());
    for (std::size_t i = 0; i < want.calls.size(); ++i) {
      const auto& got = r->api_calls()[i];
      const auto& call = want.calls[i];
      // The expected descriptor is built from the row and compared as a whole; the streamed text
      // then names the call that differs.
      EXPECT_EQ(got, core::ApiCallDescriptor(call.service, call.operation, call.pattern, call.count, call.note))
          << "call " << i << ": " << got.service() << "." << got.operation() << " " << got.note();
    }
  }
}

}  // namespace idle_metadata_test
