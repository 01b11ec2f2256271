#pragma once
// The organization scan: every active account of an AWS Organization, each through the
// scanning role assumed in it (the management account through its own session), scanned on a
// pool of worker threads into one result, with progress lines on standard error.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/providers/aws/organizations.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"

namespace tarnveldo::core {
class Console;
}

namespace tarnveldo::providers::aws {

// Summary of scan results for a single account.
struct AccountScanResult {
  std::string account_id;
  std::string account_name;
  long long finding_count = 0;
  double monthly_waste_usd = 0.0;
  long long failed_rule_count = 0;

  friend bool operator==(const AccountScanResult&, const AccountScanResult&) = default;
};

// Record of an account that could not be scanned.
struct FailedAccount {
  std::string account_id;
  std::string account_name;
  std::string error;

  friend bool operator==(const FailedAccount&, const FailedAccount&) = default;
};

// Aggregated results from scanning multiple accounts.
struct MultiAccountScanResult {
  std::vector<core::Finding> findings;
  std::vector<RuleFailure> failed_rules;
  std::vector<AccountScanResult> account_results;
  std::vector<FailedAccount> failed_accounts;

  bool is_partial() const { return !failed_rules.empty() || !failed_accounts.empty(); }

  // The failed rules followed by one RuleFailure per failed account (rule id "account", no
  // region, the account's id and error), so that every output shows a partial scan as partial.
  std::vector<RuleFailure> all_failures() const;
  // One summary per scanned account, for the scan envelope.
  std::vector<core::AccountSummary> account_summaries() const;
};

struct OrgSweepOptions {
  std::shared_ptr<const pricing::CostEstimator> cost_estimator;
  std::shared_ptr<const exemptions::ExemptionChecker> exemption_checker;
  std::string tenant_id = "default";
  std::vector<std::string> exclude_accounts;
  std::optional<std::string> external_id;
  int max_workers = 5;
  // Where the progress lines go; the shared console on standard error when null.
  core::Console* console = nullptr;
  // Progress hooks for the command line: the number of accounts to scan (after exclusion),
  // and each account as it ends, scanned or failed (called from the worker threads).
  std::function<void(std::size_t accounts)> on_accounts;
  std::function<void(const AccountInfo& account)> on_account_done;
  // Called with each scanned account's own session and its scan result, which the hook may
  // extend (more findings, more failures) before the account's summary is made; called from the
  // worker threads. An exception of the hook fails that account like a failed scan.
  std::function<void(const AccountInfo& account, const SafeAwsSession& session, ScanResult& result)> on_account_scanned;
};

// Orchestrate scanning across all accounts in an AWS Organization.
class OrgSweep {
 public:
  OrgSweep(SafeAwsSession management_session, std::string role_name, core::RuleList rules,
           OrgSweepOptions options = {});

  // Discovers the active accounts, drops the excluded ones and scans each (on up to
  // max_workers threads; with 1, one after another on the calling thread). Every account gets
  // its own `account_id` scan option. An account whose role cannot be assumed, or whose scan
  // fails unexpectedly, is recorded as a failed account and the others go on. Raises the
  // errors of the first caller-identity call and of discovery; ValueError for max_workers < 1
  // (after the heading line, before any account is scanned).
  MultiAccountScanResult scan(const std::optional<std::vector<std::string>>& regions = std::nullopt,
                              const ProgressCallback& on_rule_progress = {},
                              const core::ScanOptions& options = {}) const;

  // One account's single-account scan through `session`.
  ScanResult scan_account(const AccountInfo& account, const SafeAwsSession& session,
                          const std::optional<std::vector<std::string>>& regions,
                          const ProgressCallback& on_rule_progress, core::ScanOptions options) const;

  const SafeAwsSession& management_session() const { return management_session_; }
  const std::string& role_name() const { return role_name_; }
  const core::RuleList& rules() const { return rules_; }
  const std::set<std::string>& exclude_accounts() const { return exclude_accounts_; }
  int max_workers() const { return options_.max_workers; }

 private:
  core::Console& console() const;

  SafeAwsSession management_session_;
  std::string role_name_;
  core::RuleList rules_;
  OrgSweepOptions options_;
  std::set<std::string> exclude_accounts_;
};

}  // namespace tarnveldo::providers::aws
