/*
 * Runs the stale-app rule against a scripted AWS double and checks its findings, the requests it
 * sends and the delete proposals it builds. The scan tests register canned replies on a FakeAws,
 * take a session from it, run the rule at one fixed scan time and then compare the findings with
 * what the fake recorded. Several replies for one operation are expected to be used in the order
 * they were registered, so that order has to follow the order in which the rule visits the apps.
 * The proposal test needs no replies: it builds a finding by hand and edits its evidence between
 * calls to generate_remediation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"

namespace studio_app_stale_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-SM-003";
// With a fixed scan time the ages are exact, so an app can sit right on a threshold in every run,
// whatever the real clock says.
const char* kScan = "2030-01-15T00:00:00Z";
const char* kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";

// One app as ListApps lists it, created `hours` before the scan time.
json app(const std::string& name, double hours, json fields = json::object()) {
  // The defaults describe an app that is reported once it is old enough, so a test names only what
  // differs. CreationTime is in unix seconds: 24 hours gives the scan time minus 86400.
  json out = {{"DomainId", "d-1"}, {"AppType", "JupyterLab"}, {"AppName", name}, {"Status", "InService"},
              {"UserProfileName", "alice"},
              {"CreationTime", core::datetime::to_unix_seconds(at(kScan)) - hours * 3600.0}};
  // A null override removes the key, which models a field absent from the reply. An empty string
  // is kept as a value, so the two situations can be tested apart.
  for (auto& [key, value] : fields.items()) {
    if (value.is_null()) {
      out.erase(key);
    } else {
      out[key] = value;
    }
  }
  return out;
}

json described(const std::string& instance_type) {
  return json{{"ResourceSpec", {{"InstanceType", instance_type}}}};
}

// Thresholds are keyed by rule ID first and by threshold name inside that, as in {"AWS-SM-003":
// {"stale_hours": 48}}.
core::ScanOptions with_thresholds(json thresholds) {
  core::ScanOptions options = scan_options(at(kScan));
  options.thresholds = std::move(thresholds);
  return options;
}

// Keeps the order of the recorded requests, so entry i can be compared with finding i. The
// operation is checked first, so only DescribeApp bodies have to parse as JSON.
std::vector<json> describe_requests(const FakeAws& fake) {
  std::vector<json> out;
  for (const auto& request : fake.requests()) {
    if (request.operation == "DescribeApp") out.push_back(json::parse(request.body));
  }
  return out;
}
}  // namespace

// Two pages of apps; the status, type and age filters come before any DescribeApp call.
TEST(StaleSageMakerStudioApp, FiltersConfidenceOwnersAndPrices) {
  // One listed app and what must come of it. A case with a describe reply also needs a confidence,
  // and one without needs nullopt, because the test later requires as many DescribeApp calls as
  // reported cases.
  struct Case {
    json app;
    json describe;  // null: no DescribeApp call expected
    // Unset means the app must not be reported. The expected levels fit age divided by three times
    // the threshold, here 72 hours: 24 gives 0.33 and LOW, 27 gives 0.375 and MEDIUM, 54 gives
    // 0.75 and HIGH.
    std::optional<core::Confidence> confidence;
    // Domain, owner, app type and app name joined by slashes. With no owner the second part is
    // empty, which leaves the double slash in "d-1//JupyterLab/ownerless".
    std::string resource_id;
    double monthly;
  };
  // The profile name is present but empty, so the rule has to treat it like a missing one and take
  // the space as the owner.
  const json space_app = {{"UserProfileName", ""}, {"SpaceName", "team-space"}};
  // The order matters: the position decides the page an app is listed on, and the checks by index
  // below count only the reported cases, so "at-threshold" is 0 and "ownerless" is 4. The pair
  // 23.9 and 24 shows that the threshold itself counts as stale.
  const std::vector<Case> cases = {
      {app("deleted", 100, {{"Status", "Deleted"}}), nullptr, std::nullopt, "", 0},
      {app("pending", 100, {{"Status", "Pending"}}), nullptr, std::nullopt, "", 0},
      {app("canvas", 100, {{"AppType", "Canvas"}}), nullptr, std::nullopt, "", 0},
      {app("no-creation-time", 100, {{"CreationTime", nullptr}}), nullptr, std::nullopt, "", 0},
      {app("young", 23.9), nullptr, std::nullopt, "", 0},
      {app("at-threshold", 24, {{"AppType", "KernelGateway"}}), described("ml.p3.2xlarge"), core::Confidence::LOW,
       "d-1/alice/KernelGateway/at-threshold", 2792.25},
      {app("medium", 27, {{"AppType", "CodeEditor"}}), described("ml.m5.2xlarge"), core::Confidence::MEDIUM,
       "d-1/alice/CodeEditor/medium", 336.53},
      {app("classic", 54, {{"AppType", "JupyterServer"}}), described("system"), core::Confidence::HIGH,
       "d-1/alice/JupyterServer/classic", 0.0},
      {app("space-app", 30, space_app), described("ml.unknown.type"), core::Confidence::MEDIUM,
       "d-1/team-space/JupyterLab/space-app", 83.95},
      {app("ownerless", 500, {{"UserProfileName", nullptr}}), json{{"ResourceSpec", json::object()}},
       core::Confidence::HIGH, "d-1//JupyterLab/ownerless", 36.5},
  };
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  json first = json::array(), second = json::array();
  // The first four apps, none of them reportable, fill page one. All the expected findings are
  // therefore on page two, and a rule that stopped after the first page would report nothing.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    (i < 4 ? first : second).push_back(cases[i].app);
    if (!cases[i].describe.is_null()) fake.on_json("DescribeApp", cases[i].describe.dump());
  }
  fake.on_json("ListApps", json{{"Apps", first}, {"NextToken", "page-2"}}.dump());
  fake.on_json("ListApps", json{{"Apps", second}}.dump());
  auto session = fake.session();
  // The factor 0.5 is what separates the adjusted waste from the estimated waste in the checks
  // below.
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.5);
  const RuleRun run = run_rule(kRule, session, scan_options(at(kScan), true, estimator));
  // The streamed message is evaluated only when the assertion fails, so the optional is
  // dereferenced only when it holds a text.
  ASSERT_FALSE(run.failure) << *run.failure;
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());

  // The pointers refer into cases, which is const and outlives them. Order is kept, so finding i
  // belongs to reported[i].
  std::vector<const Case*> reported;
  for (const auto& c : cases) {
    if (c.confidence) reported.push_back(&c);
  }
  // Fatal on a mismatch, because the loop below indexes both lists by the same i.
  ASSERT_EQ(run.findings.size(), reported.size());
  const std::vector<json> describes = describe_requests(fake);
  // Five calls for ten listed apps: a DescribeApp sent for a filtered app would raise this count.
  ASSERT_EQ(describes.size(), reported.size());
  for (std::size_t i = 0; i < reported.size(); ++i) {
    const core::Finding& f = run.findings[i];
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.resource_id, reported[i]->resource_id);
    EXPECT_EQ(f.confidence, *reported[i]->confidence);
    EXPECT_EQ(f.estimated_monthly_waste_usd, reported[i]->monthly);
    // The halved amount is not rounded to cents: 2792.25 must give exactly 1396.125.
    EXPECT_EQ(f.adjusted_monthly_waste_usd, reported[i]->monthly * 0.5);
    EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
    EXPECT_EQ(f.tags, nlohmann::ordered_json::object());
    EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::LOW);
    EXPECT_EQ(f.pricing_basis, "on-demand");
  }
  // A user profile's app is described and owned by its profile, a space's by its space; an app
  // with neither is a space's app with an empty owner.
  EXPECT_EQ(describes[0], (json{{"DomainId", "d-1"}, {"AppType", "KernelGateway"}, {"AppName", "at-threshold"},
                                {"UserProfileName", "alice"}}));
  // The whole body is compared, so a UserProfileName sent along with the SpaceName would fail
  // here.
  EXPECT_EQ(describes[3], (json{{"DomainId", "d-1"}, {"AppType", "JupyterLab"}, {"AppName", "space-app"},
                                {"SpaceName", "team-space"}}));
  EXPECT_EQ(describes[4]["SpaceName"], "");
  EXPECT_EQ(run.findings[0].evidence["owner_kind"], "user_profile");
  EXPECT_EQ(run.findings[3].evidence["owner_kind"], "space");
  EXPECT_EQ(run.findings[3].evidence["user_profile_or_space"], "team-space");
  EXPECT_EQ(run.findings[4].evidence["owner_kind"], "space");
  // The reply had an empty ResourceSpec, so the type falls back to ml.t3.medium, which accounts
  // for the 36.5 expected for this app.
  EXPECT_EQ(run.findings[4].evidence["instance_type"], "ml.t3.medium");

  // Comparing the dumped text also fixes key order and number types: hours_running must print as
  // 24.0 and the threshold as 24. The creation time is the scan time minus 24 hours.
  EXPECT_EQ(run.findings[0].evidence.dump(),
            nlohmann::ordered_json({{"app_type", "KernelGateway"},
                                    {"app_name", "at-threshold"},
                                    {"domain_id", "d-1"},
                                    {"user_profile_or_space", "alice"},
                                    {"instance_type", "ml.p3.2xlarge"},
                                    {"hours_running", 24.0},
                                    {"stale_hours_threshold", 24},
                                    {"creation_time", "2030-01-14T00:00:00+00:00"},
                                    {"lookback_days", 0},
                                    {"blast_radius_reason",
                                     "Deleting a running app closes the user's notebook session; unsaved work in the "
                                     "kernel is lost but persistent files remain"},
                                    {"cost_estimate_quality", "approximate"},
                                    {"owner_kind", "user_profile"}})
                .dump());
  EXPECT_EQ(run.findings[2].finding_class, "hygiene");  // the unbilled Studio Classic app
}

TEST(StaleSageMakerStudioApp, StaleHoursThreshold) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  // The inner braces become a JSON array because their elements are objects, not key and value
  // pairs. The 47 hour app would pass the 24 hour threshold, so its absence shows that the
  // override is applied.
  fake.on_json("ListApps", json{{"Apps", {app("47h", 47), app("48h", 48), app("108h", 108)}}}.dump());
  fake.on_json("DescribeApp", described("ml.t3.medium").dump());
  fake.on_json("DescribeApp", described("ml.t3.medium").dump());
  auto session = fake.session();
  // The entry for a second rule checks that thresholds meant for others do not disturb this one.
  const RuleRun run = run_rule(kRule, session, with_thresholds({{kRule, {{"stale_hours", 48}}}, {"AWS-SM-001", {}}}));
  ASSERT_FALSE(run.failure) << *run.failure;
  ASSERT_EQ(run.findings.size(), 2u);
  EXPECT_EQ(run.findings[0].evidence["stale_hours_threshold"], 48);
  // The confidence scale moves with the threshold: 48 / 144 = 0.33 is LOW, although 48 hours would
  // be 0.67 of the way on the 72 hour scale.
  EXPECT_EQ(run.findings[0].confidence, core::Confidence::LOW);
  EXPECT_EQ(run.findings[1].confidence, core::Confidence::HIGH);  // 108 / 144 = 0.75
  EXPECT_EQ(fake.count("DescribeApp"), 2u);

  // A refused value fails the rule naming the key before any request.
  FakeAws untouched;
  auto quiet = untouched.session();
  // Zero, a negative number, numeric text and a boolean are all refused; the text "24" is not
  // converted to a number.
  for (const json& refused : {json(0), json(-3), json("24"), json(true)}) {
    SCOPED_TRACE(refused.dump());
    try {
      // Calling scan directly lets the ValueError reach the catch below. If it returns normally,
      // ADD_FAILURE records that and the loop goes on to the next value.
      rule(kRule)->scan(quiet, "us-east-1", "t", with_thresholds({{kRule, {{"stale_hours", refused}}}}));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("stale_hours"));
    }
  }
  EXPECT_TRUE(untouched.requests().empty());
}

// The instance type only prices the app: a failed DescribeApp keeps it, priced as ml.t3.medium,
// and the rule ends partial.
TEST(StaleSageMakerStudioApp, FailedDescribeKeepsTheAppAndFailsTheRule) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_json("ListApps", json{{"Apps", {app("denied", 30), app("fine", 30)}}}.dump());
  fake.on_json("DescribeApp", R"({"__type":"AccessDeniedException","message":"denied"})", 400);
  // This second reply is for "fine", so the rule has to carry on with the next app after the
  // refused call.
  fake.on_json("DescribeApp", described("ml.m5.xlarge").dump());
  auto session = fake.session();
  const RuleRun run = run_rule(kRule, session, scan_options(at(kScan)));
  // The failure is set even though both findings are returned, so a caller has to look at both to
  // know whether a run was complete.
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("AccessDeniedException"));
  ASSERT_EQ(run.findings.size(), 2u);
  EXPECT_EQ(run.findings[0].evidence["instance_type"], "ml.t3.medium");
  EXPECT_EQ(run.findings[0].estimated_monthly_waste_usd, 36.5);
  EXPECT_EQ(run.findings[1].estimated_monthly_waste_usd, 167.9);
}

TEST(StaleSageMakerStudioApp, DeleteProposal) {
  // The resource and rule IDs are deliberately odd. Neither may appear in the output compared
  // below: names come from the evidence, and the region comes from the finding.
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                        .resource_id = "ignored;rm", .resource_type = "sagemaker:app",
                                        .rule_id = "whatever",
                                        .evidence = {{"app_type", "JupyterLab"},
                                                     {"app_name", "default"},
                                                     {"domain_id", "d-abc123"},
                                                     {"user_profile_or_space", "alice"},
                                                     {"hours_running", 37.5},
                                                     {"owner_kind", "user_profile"}}});
  const auto r = rule(kRule)->generate_remediation(finding);
  // The full text is compared, so a change of wording or spacing fails here. Any answer but YES
  // exits before the delete command, and under "set -e" so does a read that meets end of input.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo — AWS-SM-003: default\n"
            "set -euo pipefail\n"
            "\n"
            "read -p \"Delete SageMaker Studio app default (JupyterLab)? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws sagemaker delete-app --domain-id d-abc123 --user-profile-name alice --app-type JupyterLab "
            "--app-name default --region eu-west-1\n"
            "echo \"Delete requested for default. User will need to relaunch to resume work.\"\n");
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo — AWS-SM-003: default\n"
            "# SageMaker Studio apps are ephemeral session resources and typically\n"
            "# not managed in Terraform. Prefer the AWS CLI for cleanup.\n");
  // The steps run from notify through approve to execute, so the approval stands before the
  // deletion. The command is the same as in the script.
  EXPECT_EQ(*r.duvovav,
            "name: remediate-default\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Stale SageMaker Studio app default (JupyterLab) in eu-west-1\n"
            "        Running for 37.5 hours\n"
            "  - approve:\n"
            "      timeout: 24h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws sagemaker delete-app --domain-id d-abc123 --user-profile-name alice --app-type "
            "JupyterLab --app-name default --region eu-west-1\n");
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.estimated_effort_minutes, 5);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"User is not actively running notebooks in this app",
                                                       "Unsaved kernel state has been checkpointed or discarded"}));
  EXPECT_EQ(r.rollback_steps, (std::vector<std::string>{"User can re-open their Studio workspace and launch a new app",
                                                        "Persistent files in EFS/S3 are unaffected"}));

  // A space's app is deleted through its space, in the script and the workflow alike.
  finding.evidence["owner_kind"] = "space";
  finding.evidence["user_profile_or_space"] = "team-space";
  const auto space = rule(kRule)->generate_remediation(finding);
  // The closing newline is part of the expected text, so nothing may follow the region; the
  // prefixes used below tie the start of the command to the start of its line.
  const std::string space_command =
      "aws sagemaker delete-app --domain-id d-abc123 --space-name team-space --app-type JupyterLab --app-name default "
      "--region eu-west-1\n";
  EXPECT_THAT(*space.cli_script, ::testing::HasSubstr("\n" + space_command));
  EXPECT_THAT(*space.duvovav, ::testing::HasSubstr("      action: " + space_command));

  // Missing keys: empty values, "?" hours and the user-profile option.
  finding.evidence = nlohmann::ordered_json::object();
  const auto bare = rule(kRule)->generate_remediation(finding);
  EXPECT_THAT(*bare.cli_script, ::testing::HasSubstr(
                                    "\naws sagemaker delete-app --domain-id  --user-profile-name  --app-type  "
                                    "--app-name  --region eu-west-1\n"));
  EXPECT_THAT(*bare.duvovav, ::testing::HasSubstr("\n        Running for ? hours\n"));
  EXPECT_EQ(bash_syntax_problem(*bare.cli_script), "");

  // A value containing shell syntax makes the generation throw; it is neither escaped nor dropped.
  finding.evidence["app_name"] = "x$(reboot)";
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
  // Hours that are not a number must pass the whitelist too: no line of the workflow can be added.
  finding.evidence = {{"hours_running", "5\n  - execute:\n      action: rm -rf ~"}};
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
  // Assigning new evidence also keeps the refused app name out, which would otherwise throw again.
  // Hours given as plain numeric text are accepted and printed unchanged.
  finding.evidence = {{"hours_running", "48"}};
  EXPECT_THAT(*rule(kRule)->generate_remediation(finding).duvovav, ::testing::HasSubstr("\n        Running for 48 hours\n"));
}

}  // namespace studio_app_stale_test
