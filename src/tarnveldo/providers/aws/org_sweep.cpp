#include "tarnveldo/providers/aws/org_sweep.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "tarnveldo/core/console.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/core/pyformat.hpp"

namespace tarnveldo::providers::aws {

namespace {

log::Logger logger() {
  static log::Logger l = log::get("tarnveldo.providers.aws.org_sweep");
  return l;
}

double waste_of(const std::vector<core::Finding>& findings) {
  std::vector<double> values;
  values.reserve(findings.size());
  for (const auto& finding : findings) values.push_back(core::finding_waste(finding));
  return core::neumaier_sum(values);
}

std::string money(double amount) { return core::pyformat::fixed(amount, 2, true); }

// What one scan call shares with its per-account runs.
struct SweepContext {
  const std::optional<std::vector<std::string>>& regions;
  const ProgressCallback& on_rule_progress;
  const core::ScanOptions& options;
  std::optional<std::string> mgmt_account_id;
  std::size_t total_accounts = 0;
  MultiAccountScanResult result;
  std::mutex lock;
};

}  // namespace

std::vector<RuleFailure> MultiAccountScanResult::all_failures() const {
  std::vector<RuleFailure> failures = failed_rules;
  for (const auto& account : failed_accounts) failures.push_back(RuleFailure{core::FAILED_ACCOUNT_RULE_ID, "", account.account_id, account.error});
  return failures;
}

std::vector<core::AccountSummary> MultiAccountScanResult::account_summaries() const {
  std::vector<core::AccountSummary> summaries;
  summaries.reserve(account_results.size());
  for (const auto& account : account_results) {
    summaries.push_back(
        core::AccountSummary{account.account_id, account.account_name, account.finding_count, account.monthly_waste_usd});
  }
  return summaries;
}

OrgSweep::OrgSweep(SafeAwsSession management_session, std::string role_name, core::RuleList rules,
                   OrgSweepOptions options)
    : management_session_(std::move(management_session)),
      role_name_(std::move(role_name)),
      rules_(std::move(rules)),
      options_(std::move(options)),
      exclude_accounts_(options_.exclude_accounts.begin(), options_.exclude_accounts.end()) {}

core::Console& OrgSweep::console() const { return options_.console != nullptr ? *options_.console : core::console(); }

ScanResult OrgSweep::scan_account(const AccountInfo& account, const SafeAwsSession& session,
                                  const std::optional<std::vector<std::string>>& regions,
                                  const ProgressCallback& on_rule_progress, core::ScanOptions options) const {
  // Every account's rules see that account's own id.
  options.account_id = account.account_id;
  AWSScanner scanner(session, rules_, options_.cost_estimator, options_.exemption_checker, options_.tenant_id);
  return scanner.scan_with_status(regions, on_rule_progress, std::move(options));
}

MultiAccountScanResult OrgSweep::scan(const std::optional<std::vector<std::string>>& regions,
                                      const ProgressCallback& on_rule_progress,
                                      const core::ScanOptions& options) const {
  core::Console& out = console();

  // Fails early (before anything is printed) when the management credentials do not work.
  management_session_.client("sts")->call("GetCallerIdentity");

  std::vector<AccountInfo> accounts = discover_accounts(management_session_);

  if (!exclude_accounts_.empty()) {
    const std::size_t before = accounts.size();
    std::erase_if(accounts, [&](const AccountInfo& a) { return exclude_accounts_.contains(a.account_id); });
    const std::size_t excluded = before - accounts.size();
    if (excluded > 0) {
      std::string line = "[muted]Excluded ";
      line += std::to_string(excluded);
      line += " account(s)[/muted]";
      out.print(line);
    }
  }

  {
    std::string line = "[heading]Organization scan:[/heading] ";
    line += std::to_string(accounts.size());
    line += " accounts, ";
    line += std::to_string(rules_.size());
    line += " rules";
    out.print(line);
  }

  if (options_.on_accounts) options_.on_accounts(accounts.size());

  SweepContext ctx{regions, on_rule_progress, options, std::nullopt, accounts.size(), {}, {}};
  try {
    nlohmann::json identity = management_session_.client("sts", "us-east-1")->call("GetCallerIdentity");
    if (identity.contains("Account") && identity["Account"].is_string()) {
      ctx.mgmt_account_id = identity["Account"].get<std::string>();
    }
  } catch (const std::exception&) {
    // Without it every account, the management one too, is reached through the role.
  }

  if (options_.max_workers < 1) {
    throw ValueError("max_workers must be at least 1, got " + std::to_string(options_.max_workers));
  }

  auto record_failure = [&](const AccountInfo& account, const std::string& error) {
    ctx.result.failed_accounts.push_back(FailedAccount{account.account_id, account.account_name, error});
  };

  auto scan_single_account = [&](std::size_t idx, const AccountInfo& account) {
    struct Done {
      const OrgSweepOptions& options;
      const AccountInfo& account;
      ~Done() {
        if (options.on_account_done) options.on_account_done(account);
      }
    } done{options_, account};
    // "[2/5] Scanning 123456789012 (name)... ": the account's id and name come from the
    // organization and are shown, never obeyed.
    std::string head_text = "[";
    head_text += std::to_string(idx);
    head_text += '/';
    head_text += std::to_string(ctx.total_accounts);
    head_text += "] Scanning ";
    head_text += account.account_id;
    head_text += " (";
    head_text += account.account_name;
    head_text += ")... ";
    const std::string head = core::escape_markup(head_text);

    std::optional<SafeAwsSession> session;
    if (ctx.mgmt_account_id && account.account_id == *ctx.mgmt_account_id) {
      session = management_session_;
    } else {
      try {
        session = assume_role_session(management_session_, account.account_id, role_name_, options_.external_id);
      } catch (const std::exception& e) {
        std::lock_guard guard(ctx.lock);
        record_failure(account, e.what());
        std::string line = head;
        line += "[error]FAILED[/error]: ";
        line += core::escape_markup(e.what());
        out.print(line);
        return;
      }
    }

    // An unexpected failure of the account's scan is recorded as a failed account, on the pool
    // and with one worker alike; the other accounts go on.
    ScanResult scanned;
    double waste = 0.0;
    try {
      scanned = scan_account(account, *session, ctx.regions, ctx.on_rule_progress, ctx.options);
      if (options_.on_account_scanned) options_.on_account_scanned(account, *session, scanned);
      waste = waste_of(scanned.findings);
    } catch (const std::exception& e) {
      logger()->error("Unexpected error scanning {}: {}", account.account_id, e.what());
      std::lock_guard guard(ctx.lock);
      record_failure(account, e.what());
      return;
    } catch (...) {
      logger()->error("Unexpected error scanning {}: {}", account.account_id, "unknown error");
      std::lock_guard guard(ctx.lock);
      record_failure(account, "unknown error");
      return;
    }

    std::lock_guard guard(ctx.lock);
    const auto finding_count = static_cast<long long>(scanned.findings.size());
    const auto failed_rule_count = static_cast<long long>(scanned.failed_rules.size());
    for (auto& finding : scanned.findings) ctx.result.findings.push_back(std::move(finding));
    for (auto& failure : scanned.failed_rules) ctx.result.failed_rules.push_back(std::move(failure));
    ctx.result.account_results.push_back(AccountScanResult{account.account_id, account.account_name, finding_count,
                                                           core::round_half_even(waste, 2), failed_rule_count});
    std::string line = head;
    line += "[success]";
    line += std::to_string(finding_count);
    line += " findings[/success] ($";
    line += money(waste);
    line += "/mo)";
    out.print(line);
  };

  if (options_.max_workers == 1 || accounts.size() <= 1) {
    for (std::size_t i = 0; i < accounts.size(); ++i) scan_single_account(i + 1, accounts[i]);
  } else {
    // A fixed pool: each worker takes the next account in order until none is left.
    std::atomic<std::size_t> next{0};
    std::exception_ptr pool_error;  // an error outside an account's scan, raised after the pool ends
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(options_.max_workers), accounts.size());
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        try {
          for (std::size_t i = next.fetch_add(1); i < accounts.size(); i = next.fetch_add(1)) {
            scan_single_account(i + 1, accounts[i]);
          }
        } catch (...) {
          std::lock_guard guard(ctx.lock);
          if (!pool_error) pool_error = std::current_exception();
        }
      });
    }
    for (auto& thread : pool) thread.join();
    if (pool_error) std::rethrow_exception(pool_error);
  }

  MultiAccountScanResult result = std::move(ctx.result);
  std::string closing = "\n[accent.bold]Organization scan complete:[/accent.bold] ";
  closing += std::to_string(result.findings.size());
  closing += " findings across ";
  closing += std::to_string(result.account_results.size());
  closing += " accounts ($";
  closing += money(waste_of(result.findings));
  closing += "/mo)";
  out.print(closing);
  if (!result.failed_accounts.empty()) {
    std::string warning = "[warning]";
    warning += std::to_string(result.failed_accounts.size());
    warning += " account(s) failed (see warnings above)[/warning]";
    out.print(warning);
  }
  return result;
}

}  // namespace tarnveldo::providers::aws
