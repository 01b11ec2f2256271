// `tarnveldo scan`: runs the selected rules over one account (or every account of an
// organization), scores the findings, attaches their remediation proposals and writes the scan
// in one of the report formats (JSON, NDJSON, CSV, the one-page summary PDF). With --estimate-cost it only plans the scan, without calling AWS.

#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/session_setup.hpp"
#include "tarnveldo/cli/commands.hpp"
#include "tarnveldo/cli/native_ingest.hpp"
#include "tarnveldo/aws/endpoints.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/aws/model.hpp"
#include "tarnveldo/cli/output_file.hpp"
#include "tarnveldo/cli/progress.hpp"
#include "tarnveldo/cli/report_output.hpp"
#include "tarnveldo/core/console.hpp"
#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_error.hpp"
#include "tarnveldo/core/json_limits.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"
#include "tarnveldo/core/priority.hpp"
#include "tarnveldo/core/pyformat.hpp"
#include "tarnveldo/core/rehearsal.hpp"
#include "tarnveldo/exemptions/tag_waiver.hpp"
#include "tarnveldo/iam/accesspolicy.hpp"
#include "tarnveldo/pricing/cost_estimator.hpp"
#include "tarnveldo/pricing/snapshot.hpp"
#include "tarnveldo/providers/aws/org_sweep.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"
#include "tarnveldo/rules/registry.hpp"
#include "tarnveldo/rules/support.hpp"
#include "tarnveldo/store/scan_vault.hpp"

namespace tarnveldo::cli {

namespace {

namespace paws = tarnveldo::providers::aws;
using core::Console;
using core::console;
using core::escape_markup;

// The values here are the defaults when an option is not given. The optional members keep "not
// given" apart from an empty value, which matters where the source of a setting is named in an
// error.
struct ScanArgs {
  std::vector<std::string> rule_ids;
  std::vector<std::string> categories;
  std::vector<std::string> regions;
  // Read only by run_estimate. A live scan uses the caller's account or the organization's list.
  std::vector<std::string> accounts;
  // The plan of --estimate-cost receives this value; a live scan records it in the envelope.
  std::string scan_profile = "quick";
  bool estimate_cost = false;
  bool ai_narrative = false;
  std::optional<std::string> profile;
  std::string tenant_id = "default";
  bool org = false;
  std::string role_name = iam::kDefaultRoleName;
  std::optional<std::string> external_id;
  std::vector<std::string> exclude_accounts;
  // A value below 1 is refused in run_live_scan, before any session is opened.
  int max_workers = 5;
  std::string format = "json";
  std::string output;  // empty or "-": standard output
  std::optional<std::string> pricing_snapshot;
  std::optional<std::string> thresholds_file;
  bool s3_store = false;
  std::optional<std::string> s3_store_bucket;
  bool ingest_native = false;
};

// Public list prices of the billable calls the rules declare: CloudWatch GetMetricStatistics at
// $0.01 per 1,000 requests and Cost Explorer API requests at $0.01 each. Free tiers are monthly
// allowances shared with everything else in the account, so none is assumed here.
core::CostModel default_cost_model() {
  core::CostModel model;
  // The price is per single request: $0.01 divided by 1,000 is 0.00001. The 0 beside it is the
  // free allowance.
  model[{"cloudwatch", "get_metric_statistics"}] = {0.00001, 0};
  for (const char* operation : {"get_cost_and_usage", "get_reservation_utilization",
                                "get_savings_plans_utilization_details", "get_savings_plans_coverage"}) {
    // These requests are priced one by one, so 100 of them plan to $1.00.
    model[{"ce", operation}] = {0.01, 0};
  }
  return model;
}

// The region to plan when none is given: the standard AWS region variables, else us-east-1.
std::string default_region() {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so an empty AWS_REGION still lets
    // AWS_DEFAULT_REGION decide.
    if (value != nullptr && *value != '\0') return value;
  }
  return "us-east-1";
}

// Every region to scan must be a region name, and the endpoint data must know an endpoint there
// of at least one service the selected rules call: otherwise every rule would be skipped as
// "not offered in this region" and the scan would look clean. `option` names where the regions
// came from.
void check_regions(const std::vector<std::string>& regions, const core::RuleList& rules, const std::string& option) {
  // A set, because many rules call the same service and each service needs only one lookup per
  // region.
  std::set<std::string> services;
  for (const auto& rule : rules) {
    for (const auto& call : rule->api_calls()) services.insert(call.service());
  }
  for (const auto& region : regions) {
    // The name comes from the user or the environment, so control characters are escaped before it
    // is printed in an error.
    const std::string shown = log::escape_control(region);
    if (!tarnveldo::aws::well_formed_region(region)) {
      throw UsageError(option + ": '" + shown + "' is not a region name (such as us-east-1)");
    }
    // When the selected rules declare no calls there is nothing to look up, and any well-formed
    // region passes.
    bool known = services.empty();
    for (const auto& service : services) {
      try {
        tarnveldo::aws::EndpointConfig plain;
        // Endpoint settings in the environment are left out, so the answer rests on the endpoint
        // data for this region alone.
        plain.read_environment = false;
        tarnveldo::aws::resolve_endpoint(tarnveldo::aws::service_model(service), region, plain);
        // One service with an endpoint is enough. If the rules use three services and the second
        // resolves, the region is accepted and the third is not tried; an unknown service or
        // endpoint only moves the loop on.
        known = true;
        break;
      } catch (const tarnveldo::aws::UnknownServiceError&) {
      } catch (const tarnveldo::aws::UnknownEndpointError&) {
      }
    }
    if (!known) {
      throw UsageError(option + ": no endpoint is known in region '" + shown +
                       "' for any service the selected rules use");
    }
  }
}

// A file named on the command line must exist, be readable and not be a directory.
void check_input_file(const std::string& option, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0) {
    throw UsageError(option + ": cannot read " + log::escape_control(path) + ": " + std::strerror(errno));
  }
  // A directory can pass both tests above, so it is refused separately, using the mode that stat
  // has filled in.
  if (S_ISDIR(st.st_mode)) throw UsageError(option + ": " + log::escape_control(path) + " is a directory, not a file");
}

// Plans without opening a session. It handles no errors itself: what it throws becomes an exit
// status in run_scan.
int run_estimate(const ScanArgs& args) {
  if (args.format != "json") throw UsageError("--format: the plan of --estimate-cost is written as JSON only");
  core::RuleList rules = rules::select_rules(args.rule_ids, args.categories);
  std::vector<std::string> regions = args.regions;
  // The default comes from the environment only, since the region of a configured session is not
  // available here.
  if (regions.empty()) regions.push_back(default_region());
  check_regions(regions, rules, args.regions.empty() ? "AWS_REGION" : "--region");
  // The rules and regions are moved into the planner, so check_regions has to run before this
  // line, while both still hold their contents.
  core::DryRunPlanner planner(std::move(rules), std::move(regions), args.accounts, args.scan_profile,
                              default_cost_model());
  write_output_file(planner.plan().to_json() + "\n", args.output);
  return 0;
}

// Tenant ids: 1 to 128 letters, digits, dots, hyphens and underscores, beginning with a letter
// or a digit.
bool valid_tenant_id(const std::string& id) {
  // The emptiness test comes first because id[0] is read in the same condition. The cast is needed
  // because std::isalnum is undefined for negative char values. "a.b-1" passes the whole check,
  // while "-a" fails here.
  if (id.empty() || id.size() > 128 || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// The per-rule threshold overrides: a JSON object keyed by rule id, each entry an object of the
// keys that rule declares, each value of the declared kind and range.
nlohmann::json read_thresholds(const std::string& file) {
  check_input_file("--thresholds", file);
  const std::string shown = log::escape_control(file);
  std::ifstream in(file, std::ios::binary);
  // Opening can still fail after the check above, for example when the file is removed in between.
  if (!in) throw UsageError("--thresholds: cannot read " + shown + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json doc;
  try {
    // The depth is measured on the text before a document is built from it, so excessive nesting
    // is refused before parsing starts.
    core::json_limits::check_depth(text.view(), shown);
    doc = nlohmann::json::parse(text.view());
  } catch (const core::json_limits::TooDeep& e) {
    throw UsageError(std::string("--thresholds: ") + e.what());
  } catch (const nlohmann::json::exception& e) {
    throw UsageError("--thresholds: " + shown + " is not valid JSON: " + core::json_error_text(e));
  }
  // Valid JSON such as [] or 5 parses without error but has no rule ids as keys.
  if (!doc.is_object()) throw UsageError("--thresholds: " + shown + " must hold a JSON object keyed by rule id");
  try {
    // Checked against all rules, not just the selected ones, so one thresholds file can serve runs
    // that select different rules.
    core::check_thresholds(doc, rules::all_rules());
  } catch (const ValueError& e) {
    throw UsageError("--thresholds: " + shown + ": " + e.what() + " (see docs/thresholds.md)");
  }
  return doc;
}

// Attaches the remediation proposal of every finding that has none. A finding whose proposal
// cannot be made keeps none, and a warning names it and the reason.
void attach_remediations(std::vector<core::Finding>& findings, Console& out) {
  for (auto& finding : findings) {
    if (finding.remediation) continue;
    auto rule = rules::find_rule(finding.rule_id);
    // A finding whose rule_id belongs to no registered rule is passed over without a warning.
    if (!rule) continue;
    // The try block is inside the loop, so one failing proposal does not stop the findings after
    // it from getting theirs.
    try {
      finding.remediation = core::BaseRule::stamp_proposal_headers(rule->generate_remediation(finding));
    } catch (const std::exception& e) {
      std::string line = "[warning]No remediation for finding ";
      line += escape_markup(finding.finding_id);
      line += " (";
      line += escape_markup(finding.rule_id);
      line += ' ';
      line += escape_markup(finding.resource_id);
      line += "): ";
      line += escape_markup(describe_exception(e));
      line += "[/warning]";
      out.print(line);
    }
  }
}

// The common result of the organization and single-account branches of run_live_scan. What follows
// them, from scoring to the envelope, does not need to know which one ran.
struct ScanOutcome {
  std::vector<core::Finding> findings;
  std::vector<core::RuleFailure> failures;
  std::vector<core::AccountSummary> summaries;
};

// Saves the envelope in the scan store and shows where: the key, a presigned link valid for an
// hour and, when a dashboard base is configured, the dashboard link. The links carry a
// signature, so they go to the console only, never to the log.
void store_scan(const tarnveldo::aws::Session& raw, const std::string& bucket, const core::ScanEnvelope& envelope,
                Console& out) {
  // Used for both links and for the expiry comparison below. The printed "1 hour" is fixed text
  // and has to change together with this value.
  constexpr long long kLinkSeconds = 3600;
  store::S3ScanStore vault(raw, bucket);
  // Saving comes first because the links are made from the key it returns. A failure leaves this
  // function as an exception, and run_live_scan reports it.
  const std::string key = vault.save(envelope.to_dict(), envelope.tenant_id);
  out.print("[success]Stored scan:[/success] " + escape_markup("s3://" + bucket + "/" + key));
  out.print("Presigned link (valid for 1 hour): " + escape_markup(vault.get_presigned_url(key, kLinkSeconds)));
  if (!store::dashboard_base().empty()) {
    out.print("Dashboard link: " + escape_markup(vault.get_dashboard_url(key, kLinkSeconds)));
  }
  // Temporary credentials end the link's life when they expire.
  if (auto provider = raw.credentials_provider()) {
    auto expiration = provider->get().expiration;
    // Credentials that run out in 20 minutes end before the 60 minutes of the link, so the warning
    // appears. Credentials without an expiration give none.
    if (expiration && *expiration < core::datetime::now_utc() + std::chrono::seconds(kLinkSeconds)) {
      out.print("[warning]The session's temporary credentials expire at " +
                escape_markup(core::datetime::iso_z(*expiration)) + "; the links stop working then.[/warning]");
    }
  }
}

// Checks all options that need no session first, then opens the session, scans, scores, attaches
// remediations, writes the report and finally stores the scan. Bad options are thrown for run_scan
// to handle; after the scan, the function returns 0, 1 or 3 itself.
int run_live_scan(const ScanArgs& args) {
  if (args.s3_store) {
    if (!args.s3_store_bucket) throw UsageError("--s3-store needs --s3-store-bucket NAME");
    // The exception is replaced so that the message names the option, which the check itself does
    // not know. The role name below is treated the same way.
    try {
      iam::check_bucket_name(*args.s3_store_bucket);
    } catch (const ValueError& e) {
      throw UsageError(std::string("--s3-store-bucket: ") + e.what());
    }
  }
  if (!valid_tenant_id(args.tenant_id)) {
    throw UsageError("--tenant-id must be 1 to 128 letters, digits, '.', '-' or '_', beginning with a letter or digit");
  }
  if (args.max_workers < 1) throw UsageError("--max-workers must be at least 1");
  // The role is assumed only in an organization sweep, so its name is not checked for a single
  // account.
  if (args.org) {
    try {
      iam::check_role_name(args.role_name);
    } catch (const ValueError& e) {
      throw UsageError(std::string("--role-name: ") + e.what());
    }
  }
  const ReportFormat& format = find_report_format(args.format);
  // An unusable destination is reported now and not after a scan that may have run for a long
  // time. The AI key is checked here for the same reason.
  check_destination(format, args.output);
  std::optional<std::string> ai_key;
  if (args.ai_narrative) ai_key = ai_narrative_key(format);
  core::RuleList selected = rules::select_rules(args.rule_ids, args.categories);
  core::ScanOptions options;
  if (args.thresholds_file) options.thresholds = read_thresholds(*args.thresholds_file);
  if (args.pricing_snapshot) {
    check_input_file("--pricing-snapshot", *args.pricing_snapshot);
    try {
      // CostEstimator is made further down without arguments, so the snapshot path is set here,
      // ahead of it.
      pricing::set_snapshot_path(std::filesystem::path(*args.pricing_snapshot));
    } catch (const Error& e) {
      throw UsageError(std::string("--pricing-snapshot: ") + e.what());
    }
  }

  Console& out = console();
  // Rule warnings (missing permissions, fallback prices, failed rules) show on standard error.
  log::enable_stderr(spdlog::level::warn);
  // An optional lets the session be built inside the try block and still be used after it.
  std::optional<tarnveldo::aws::Session> configured;
  try {
    configured.emplace(tarnveldo::aws::session_options_for_profile(args.profile));
  } catch (const tarnveldo::aws::ProfileNotFoundError& e) {
    // The error names where the profile came from: the option if it was given, otherwise the
    // environment variable.
    throw UsageError(std::string(args.profile ? "--profile: " : "AWS_PROFILE: ") + e.what());
  }
  tarnveldo::aws::Session& raw = *configured;
  paws::SafeSessionOptions safe_options;
  // The bucket is passed on only with --s3-store. Given alone, --s3-store-bucket changes nothing.
  if (args.s3_store) safe_options.store_bucket = args.s3_store_bucket;
  paws::SafeAwsSession session(raw, safe_options);
  std::vector<std::string> regions = args.regions;
  // Without --region a single region is scanned: the session's own, or the built-in default when
  // the session has none.
  if (regions.empty()) regions.push_back(raw.region().empty() ? std::string(paws::DEFAULT_SCAN_REGION) : raw.region());
  check_regions(regions, selected, args.regions.empty() ? "the session's region" : "--region");

  auto estimator = std::make_shared<const pricing::CostEstimator>();
  auto checker = std::make_shared<const exemptions::ExemptionChecker>();
  // Taken once and used both as the rules' scan time and as the envelope's scanned_at, so the two
  // agree however long the scan runs.
  const core::datetime::TimePoint scan_time = core::datetime::now_utc();
  options.scan_time = scan_time;
  // Notices that hold for the whole scan (built-in prices standing in) are said once.
  options.notices = std::make_shared<core::ScanNotices>();

  // A progress bar on a terminal only (and not a dumb one); otherwise the console lines alone.
  // It is the console's status line: every other line on standard error is written above it.
  std::unique_ptr<ProgressBar> bar;
  // When this is false, bar stays null, and each use below tests for that.
  const bool terminal = core::supports_status_line(std::cerr);

  ScanOutcome outcome;
  if (args.org) {
    // The number of accounts is not known yet, so the bar starts without a total; the on_accounts
    // callback supplies the count later.
    if (terminal) bar = std::make_unique<ProgressBar>(out, std::nullopt);
    paws::OrgSweepOptions org_options;
    org_options.cost_estimator = estimator;
    org_options.exemption_checker = checker;
    org_options.tenant_id = args.tenant_id;
    org_options.exclude_accounts = args.exclude_accounts;
    if (args.external_id) org_options.external_id = args.external_id;
    org_options.max_workers = args.max_workers;
    // These callbacks use bar without testing it, so they are installed only when it exists. They
    // capture it by reference, which is sound because the sweep runs and ends inside this
    // function.
    if (bar) {
      org_options.on_accounts = [&](std::size_t n) { bar->set_accounts(n); };
      org_options.on_account_done = [&](const paws::AccountInfo&) { bar->account_done(); };
    }
    if (args.ingest_native) {
      // Runs for each scanned account with that account's own session, and changes its findings
      // and failures in place before they are joined with those of other accounts.
      org_options.on_account_scanned = [&](const paws::AccountInfo& account, const paws::SafeAwsSession& account_session,
                                           paws::ScanResult& result) {
        ingest_native(account_session.session(), account.account_id, regions, args.tenant_id, result.findings,
                      result.failed_rules);
      };
    }
    paws::OrgSweep sweep(session, args.role_name, selected, org_options);
    paws::ProgressCallback progress;
    if (bar) progress = [&](const std::string&, const std::string&) { bar->advance(); };
    paws::MultiAccountScanResult result;
    try {
      result = sweep.scan(regions, progress, options);
    } catch (const ValueError& e) {
      // What the organization gave (no active account, say), not a usage error.
      throw RuntimeError(describe_exception(e));
    }
    // The bar is closed before the remaining messages and the results are printed.
    if (bar) bar->finish();
    outcome.findings = std::move(result.findings);
    outcome.failures = result.all_failures();
    outcome.summaries = result.account_summaries();
  } else {
    // Asked through the session, so that the rules' runs reuse the answer.
    tarnveldo::aws::Session guarded = session.session();
    const std::string account_id = rules::caller_account_id(guarded, "");
    // Handed to the rules through the options, so the account is looked up once, before the scan
    // starts.
    options.account_id = account_id;
    paws::AWSScanner scanner(session, selected, estimator, checker, args.tenant_id);
    out.print("[heading]Scanning account " + escape_markup(account_id) + "[/heading]: " +
              std::to_string(selected.size()) + " rules in " + escape_markup([&] {
                std::string joined;
                for (const auto& r : regions) joined += (joined.empty() ? "" : ", ") + r;
                return joined;
              }()));
    // Here the total is known from the start: the scanner works out its number of runs from the
    // number of regions, and the callback advances the bar by one each time.
    if (terminal) bar = std::make_unique<ProgressBar>(out, scanner.run_count(regions.size()));
    paws::ProgressCallback progress;
    if (bar) progress = [&](const std::string&, const std::string&) { bar->advance(); };
    paws::ScanResult result = scanner.scan_with_status(regions, progress, options);
    if (bar) bar->finish();
    outcome.findings = std::move(result.findings);
    outcome.failures = std::move(result.failed_rules);
    // Comes before the summary below, so that its finding count and waste describe the merged
    // list.
    if (args.ingest_native) ingest_native(guarded, account_id, regions, args.tenant_id, outcome.findings, outcome.failures);
    std::vector<double> waste;
    for (const auto& f : outcome.findings) waste.push_back(core::finding_waste(f));
    // The amounts are added with a compensated sum, which keeps small values from being lost
    // beside large ones, and rounded to cents only at the end. An exact tie goes to the even
    // digit: 0.125 becomes 0.12.
    outcome.summaries.push_back(core::AccountSummary{account_id, "", static_cast<long long>(outcome.findings.size()),
                                                     core::round_half_even(core::neumaier_sum(waste), 2)});
  }

  // With --ingest-native each account's findings were scored before the merge.
  if (args.ingest_native) {
    score_unlabelled(outcome.findings);
  } else {
    // Without the merge no finding has been scored yet in this function, so the whole list goes
    // through in one batch.
    core::PriorityEngine().score_batch(outcome.findings);
  }
  // Has to run after the merge, so that each finding kept can get a proposal, and before the
  // findings are moved into the envelope parts.
  attach_remediations(outcome.findings, out);

  core::EnvelopeParts parts;
  // From here on outcome has given up its findings, failures and summaries. Later code reads the
  // envelope instead.
  parts.findings = std::move(outcome.findings);
  parts.failed_rules = std::move(outcome.failures);
  parts.tenant_id = args.tenant_id;
  parts.regions = regions;
  parts.scan_profile = args.scan_profile;
  parts.scanned_at = scan_time;
  parts.discount_factor = estimator->discount_factor();
  parts.account_summaries = std::move(outcome.summaries);
  core::ScanEnvelope envelope = core::build_envelope(std::move(parts));

  // The format and key were checked at the start. A failed narrative does not throw here; it is
  // recorded in the result and decides the status on the last line.
  const RenderedReport report = render_report(format, envelope, ai_key);
  // Written before anything is stored, so a failed upload still leaves the user with the report.
  // If this write fails, the exception skips the store step.
  write_output(report.content, args.output);

  out.print("[success]Scan complete:[/success] " + std::to_string(envelope.finding_count) + " findings, $" +
            core::pyformat::fixed(envelope.total_monthly_waste_usd, 2, true) + "/mo" +
            (args.output.empty() || args.output == "-" ? std::string()
                                                         : " [muted](written to " + escape_markup(args.output) + ")[/muted]"));
  if (args.s3_store) {
    try {
      store_scan(session.raw_session(), *args.s3_store_bucket, envelope, out);
    } catch (const std::exception& e) {
      out.print("[error]Error:[/error] saving the scan to s3://" + escape_markup(*args.s3_store_bucket) +
                " failed: " + escape_markup(describe_exception(e)));
      // Returned ahead of the partial-scan test, so a failed upload gives 1 even when some rules
      // failed too. The report has already been written by then.
      return 1;
    }
  }
  if (!envelope.failed_rules.empty()) {
    out.print("[warning]Partial scan: " + std::to_string(envelope.failed_rules.size()) +
              " rule run(s) or account(s) failed; they are listed under failed_rules in the results[/warning]");
    // The same status as a narrative fallback. When both happen, this return comes first and the
    // result is still 3.
    return 3;
  }
  return report.narrative_fell_back ? 3 : 0;
}

// Chooses between planning and scanning, and turns what they throw into an exit status: 2 when the
// user's input is wrong, 1 for anything that fails while running. The general handler must stay
// last, since it would also catch the more specific types.
int run_scan(const ScanArgs& args) {
  try {
    if (args.estimate_cost) return run_estimate(args);
    return run_live_scan(args);
  } catch (const UsageError& e) {
    console().print("[error]Error:[/error] " + escape_markup(e.what()));
    return 2;
  } catch (const ValueError& e) {
    // Unknown rule ids, categories or formats, and bad threshold or snapshot files.
    console().print("[error]Error:[/error] " + escape_markup(describe_exception(e)));
    return 2;
  } catch (const std::exception& e) {
    console().print("[error]Error:[/error] " + escape_markup(describe_exception(e)));
    return 1;
  }
}

std::function<int()> setup_scan(CLI::App& app) {
  // Shared with the returned lambda because the options write into these fields during parsing,
  // after this function has ended.
  auto args = std::make_shared<ScanArgs>();
  auto* cmd = app.add_subcommand("scan", "Scan AWS accounts for cloud waste (read-only).");
  auto* rules_option =
      cmd->add_option("--rules", args->rule_ids,
                      "Rule ids to run (comma-separated or repeated); default: all rules. Not with --category")
          ->delimiter(',');
  auto* category_option = cmd->add_option("--category", args->categories,
                                          "Rule categories to run: orphaned, idle, overprovisioned, commitment_mismatch, "
                                          "schedule_blindness, modernization (comma-separated or repeated). Not with --rules")
                              ->delimiter(',');
  // The parser refuses a command line with both options, so select_rules gets at most one
  // non-empty list from it.
  rules_option->excludes(category_option);
  cmd->add_option("--region", args->regions,
                  "Region to scan (repeatable); default: the session's region (AWS_REGION, AWS_DEFAULT_REGION, the profile), else us-east-1")
      ->delimiter(',');
  auto* accounts_option = cmd->add_option("--accounts", args->accounts,
                  "Account ids to plan for with --estimate-cost (12 digits, comma-separated or repeated); "
                  "default: the current account. An --org scan takes its accounts from the organization")
      ->delimiter(',')
      ->check(CLI::Validator(
          [](const std::string& value) -> std::string {
            // A validator reports success with an empty string and failure with the message to
            // show. "123456789012" passes; "12345678901", with 11 digits, and "1234-5678-90" do
            // not.
            bool ok = value.size() == 12 && value.find_first_not_of("0123456789") == std::string::npos;
            return ok ? std::string() : "an AWS account id is 12 digits, got '" + value + "'";
          },
          "ACCOUNT_ID"));
  cmd->add_option("--scan-profile", args->scan_profile, "Scan profile")
      ->check(CLI::IsMember({"quick", "deep", "audit"}))
      ->capture_default_str();
  cmd->add_option("--profile", args->profile, "AWS profile of the shared config files (default: AWS_PROFILE, else default)");
  cmd->add_option("--tenant-id", args->tenant_id, "Tenant the findings belong to")->capture_default_str();
  cmd->add_flag("--org", args->org, "Scan every active account of the AWS Organization (run from the management account)");
  cmd->add_option("--role-name", args->role_name, "Role assumed in each member account (--org)")->capture_default_str();
  cmd->add_option("--external-id", args->external_id, "External id presented when assuming the member role (--org)");
  cmd->add_option("--exclude-accounts", args->exclude_accounts, "Account ids left out of an --org scan (comma-separated or repeated)")
      ->delimiter(',');
  cmd->add_option("--max-workers", args->max_workers, "Accounts scanned at once (--org)")->capture_default_str();
  // Both the help and the accepted names come from the format table, so a new format there is
  // accepted here without a change.
  cmd->add_option("--format", args->format, report_format_help())
      ->check(CLI::IsMember(report_format_names()))
      ->capture_default_str();
  cmd->add_option("-o,--output", args->output, "File to write the results to (default: standard output)");
  cmd->add_option("--pricing-snapshot", args->pricing_snapshot, "Pricing snapshot file (JSON) to price findings from");
  auto* ingest_option = cmd->add_flag("--ingest-native", args->ingest_native,
                "Also read AWS's own recommendations (Compute Optimizer in the scanned regions, Cost Optimization "
                "Hub) and merge them with the rules' findings: each resource appears once (of several findings on "
                "one resource, the one with the largest monthly waste is kept). Needs the permissions of "
                "'tarnveldo iam-policy --ingestion'");
  cmd->add_option("--thresholds", args->thresholds_file,
                  "JSON file of per-rule threshold overrides: an object keyed by rule id (keys, kinds, ranges "
                  "and defaults: docs/thresholds.md)");
  cmd->footer(
      "Progress and errors go to standard error; the results go to standard output or --output.\n"
      "Exit status: 0 complete; 1 error while running (AWS, credentials, network, writing the results); "
      "2 usage error (an option, a value or a named file is wrong; nothing was scanned); 3 partial (results "
      "written, but some rules or accounts failed, or the AI narrative fell back to the template).");
  // The bucket name is not tied to this flag in the parser; run_live_scan reports it when it is
  // missing.
  auto* store_option = cmd->add_flag("--s3-store", args->s3_store,
                                     "After writing the results, also save the scan in the scan-history bucket "
                                     "(scans/<tenant-id>/<timestamp>.json and latest.json) and print a presigned link");
  cmd->add_option("--s3-store-bucket", args->s3_store_bucket, "Scan-history bucket for --s3-store");
  auto* estimate_option = cmd->add_flag("--estimate-cost", args->estimate_cost,
                "Print the plan of the AWS API calls the scan would make, with the cost of the billable ones, "
                "as JSON, without calling AWS");
  auto* ai_option = cmd->add_flag("--ai-narrative", args->ai_narrative, ai_narrative_help());
  // The plan has no narrative, upload or merge step, so these flags are refused with it instead of
  // being ignored. The relations are set here because they need the pointer to --estimate-cost,
  // which is created after the other options.
  ai_option->excludes(estimate_option);
  // The reverse relation: --accounts affects only the plan, so giving it for a live scan is an
  // error.
  accounts_option->needs(estimate_option);
  store_option->excludes(estimate_option);
  ingest_option->excludes(estimate_option);
  // Parsing has finished by the time this runs, so run_scan sees the final values.
  return [args] { return run_scan(*args); };
}

// Registers the command as a side effect of initialisation, without main having to name it.
[[maybe_unused]] const bool registered = register_command("scan", setup_scan);

}  // namespace

}  // namespace tarnveldo::cli
