// `tarnveldo scan`: for now it plans a scan (--estimate-cost) without calling AWS; running the
// rules against an account comes with the scan pipeline.

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tarnveldo/cli/commands.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/rehearsal.hpp"
#include "tarnveldo/rules/registry.hpp"

namespace tarnveldo::cli {

namespace {

struct ScanArgs {
  std::vector<std::string> rule_ids;
  std::vector<std::string> categories;
  std::vector<std::string> regions;
  std::vector<std::string> accounts;
  std::string scan_profile = "quick";
  bool estimate_cost = false;
};

// Public list prices of the billable calls the rules declare: CloudWatch GetMetricStatistics at
// $0.01 per 1,000 requests and Cost Explorer API requests at $0.01 each. Free tiers are monthly
// allowances shared with everything else in the account, so none is assumed here.
core::CostModel default_cost_model() {
  core::CostModel model;
  model[{"cloudwatch", "get_metric_statistics"}] = {0.00001, 0};
  for (const char* operation : {"get_cost_and_usage", "get_reservation_utilization",
                                "get_savings_plans_utilization_details", "get_savings_plans_coverage"}) {
    model[{"ce", operation}] = {0.01, 0};
  }
  return model;
}

// The region to plan when none is given: the standard AWS region variables, else us-east-1.
std::string default_region() {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "us-east-1";
}

int run_estimate(const ScanArgs& args) {
  core::RuleList rules = rules::select_rules(args.rule_ids, args.categories);
  std::vector<std::string> regions = args.regions;
  if (regions.empty()) regions.push_back(default_region());
  core::DryRunPlanner planner(std::move(rules), std::move(regions), args.accounts, args.scan_profile,
                              default_cost_model());
  std::cout << planner.plan().to_json() << "\n";
  return 0;
}

int run_scan(const ScanArgs& args) {
  if (!args.estimate_cost) {
    std::cerr << "Error: scanning AWS accounts is not available in this build yet; "
                 "use --estimate-cost to plan a scan without calling AWS.\n";
    return 1;
  }
  try {
    return run_estimate(args);
  } catch (const ValueError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 2;
  }
}

std::function<int()> setup_scan(CLI::App& app) {
  auto args = std::make_shared<ScanArgs>();
  auto* cmd = app.add_subcommand("scan", "Scan AWS accounts for cloud waste (read-only).");
  cmd->add_option("--rules", args->rule_ids, "Rule ids to run (comma-separated or repeated); default: all rules")
      ->delimiter(',');
  cmd->add_option("--category", args->categories,
                  "Rule categories to run: orphaned, idle, overprovisioned, commitment_mismatch, "
                  "schedule_blindness, modernization (comma-separated or repeated)")
      ->delimiter(',');
  cmd->add_option("--region", args->regions,
                  "Region to scan (repeatable); default: AWS_REGION, AWS_DEFAULT_REGION, else us-east-1")
      ->delimiter(',');
  cmd->add_option("--accounts", args->accounts,
                  "Account ids to plan for (12 digits, comma-separated or repeated); default: the current account")
      ->delimiter(',')
      ->check(CLI::Validator(
          [](const std::string& value) -> std::string {
            bool ok = value.size() == 12 && value.find_first_not_of("0123456789") == std::string::npos;
            return ok ? std::string() : "an AWS account id is 12 digits, got '" + value + "'";
          },
          "ACCOUNT_ID"));
  cmd->add_option("--scan-profile", args->scan_profile, "Scan profile")
      ->check(CLI::IsMember({"quick", "deep", "audit"}))
      ->capture_default_str();
  cmd->add_flag("--estimate-cost", args->estimate_cost,
                "Print the plan of the AWS API calls the scan would make, with the cost of the billable ones, "
                "as JSON, without calling AWS");
  return [args] { return run_scan(*args); };
}

[[maybe_unused]] const bool registered = register_command("scan", setup_scan);

}  // namespace

}  // namespace tarnveldo::cli
