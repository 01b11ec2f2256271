// AWS-RI-002 against the project's fake EC2 endpoint (moto does not list reserved instances).

#include <gtest/gtest.h>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/commitment_mismatch/reservation_expiry.hpp"

namespace reservation_expiry_test {

using namespace tarnveldo;
using nlohmann::json;
using tarnveldo::testing::at;
using tarnveldo::testing::FakeAws;

namespace {

// Fixed scan time from which the day counts in the tests with run_rule are measured; 2030-03-02 is
// exactly 60 days later.
const auto SCAN = at("2030-01-01T00:00:00+00:00");

// One reservation item; `fields` holds the EC2 XML elements after the end time.
std::string item(const std::string& id, const std::string& end, const std::string& fields = "") {
  std::string out = "<item>";
  // An empty id or end leaves the whole element out, which is how the tests build a reservation
  // that lacks the field.
  if (!id.empty()) out += "<reservedInstancesId>" + id + "</reservedInstancesId>";
  if (!end.empty()) out += "<end>" + end + "</end>";
  out += fields;
  out += "</item>";
  return out;
}

// With empty items this is still a valid answer, a region that holds no reservations.
std::string listing(const std::string& items) {
  return "<DescribeReservedInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
         "<requestId>r</requestId><reservedInstancesSet>" +
         items + "</reservedInstancesSet></DescribeReservedInstancesResponse>";
}

std::string counted(int count) { return "<instanceCount>" + std::to_string(count) + "</instanceCount>"; }

// Setting the account id up front spares the rule an identity lookup; the window test counts on
// this when it expects exactly one request. A null thresholds argument keeps the defaults, among
// them the 60-day window.
core::ScanOptions options(json thresholds = nullptr) {
  core::ScanOptions o = tarnveldo::testing::scan_options(SCAN, false);
  o.account_id = "123456789012";
  if (!thresholds.is_null()) o.thresholds = std::move(thresholds);
  return o;
}

std::vector<std::string> ids(const std::vector<core::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

}  // namespace

// A reservation is reported when its end lies between the scan time and the scan time plus
// warning_days, both limits included. "ri-past" misses the lower limit by one second and "ri-60.5"
// the default upper one by half a day. "ri-naive" has no time zone and still counts, and a
// reservation without an end is left out without an error.
TEST(RIExpirationLookahead, TheWindowBothEndsIncluded) {
  const std::string items =
      item("ri-now", "2030-01-01T00:00:00.000Z") + item("ri-edge", "2030-03-02T00:00:00.000Z") +
      item("ri-60.5", "2030-03-02T12:00:00.000Z") + item("ri-past", "2029-12-31T23:59:59.000Z") +
      item("ri-naive", "2030-01-31T00:00:00") + item("ri-noend", "") +
      item("ri-10", "2030-01-11T00:00:00Z", counted(5));
  struct Case {
    json thresholds;
    std::vector<std::string> expected;
  };
  // Expected ids follow the order of the listing, not the expiry date. The last case sets a value
  // under another rule's id: had it been applied, a one-day window would leave only "ri-now", but
  // the default of 60 days stays in force.
  const std::vector<Case> cases{
      {nullptr, {"ri-now", "ri-edge", "ri-naive", "ri-10"}},
      {{{"AWS-RI-002", {{"warning_days", 90}}}}, {"ri-now", "ri-edge", "ri-60.5", "ri-naive", "ri-10"}},
      {{{"AWS-RI-002", {{"warning_days", 0}}}}, {"ri-now"}},
      {{{"AWS-RI-001", {{"warning_days", 1}}}}, {"ri-now", "ri-edge", "ri-naive", "ri-10"}},
  };
  for (const auto& c : cases) {
    FakeAws fake;
    fake.on_xml("DescribeReservedInstances", listing(items));
    aws::Session session = fake.session("eu-west-1");
    const auto run = tarnveldo::testing::run_rule("AWS-RI-002", session, options(c.thresholds), "eu-west-1");
    EXPECT_EQ(ids(run.findings), c.expected) << c.thresholds;
    ASSERT_EQ(fake.requests().size(), 1u);
    // The rule asks EC2 for active reservations only; the fake returns its scripted items whatever
    // the filter says, so the request itself has to be checked.
    EXPECT_EQ(fake.requests()[0].form_value("Filter.1.Name"), "state");
    EXPECT_EQ(fake.requests()[0].form_value("Filter.1.Value.1"), "active");
    // Five findings occur only with the 90-day window, where index 2 is "ri-60.5"; its evidence
    // must show the configured value and not the default.
    if (c.expected.size() == 5) {
      EXPECT_EQ(run.findings[2].evidence.at("warning_days"), 90);
    }
    // Only the zero-day window yields a single finding. Days left divided by the window would be
    // 0/0 here, yet the urgency part still counts in full, giving 0.76 with one instance.
    if (c.expected.size() == 1) {
      EXPECT_EQ(run.findings[0].confidence, core::Confidence::MEDIUM);  // 0.7 + 0.06
    }
  }
}

// The first item has all the priced fields and the second only an end time, so one run covers both
// the full evidence and the fallbacks.
TEST(RIExpirationLookahead, FindingEvidenceAndAlert) {
  FakeAws fake;
  fake.on_xml("DescribeReservedInstances",
              listing(item("ri-1a2b3c", "2030-01-31T00:00:00", counted(2) + R"(<instanceType>m5.large</instanceType>)"
                           R"(<duration>31536000</duration><fixedPrice>1000.0</fixedPrice><usagePrice>0.05</usagePrice>)"
                           R"(<offeringType>Partial Upfront</offeringType>)") +
                      item("", "2030-01-11T00:00:00Z")));
  aws::Session session = fake.session("eu-west-1");
  const auto run = tarnveldo::testing::run_rule("AWS-RI-002", session, options(), "eu-west-1");
  ASSERT_EQ(run.findings.size(), 2u);
  const core::Finding& f = run.findings[0];
  EXPECT_EQ(f.rule_id, "AWS-RI-002");
  EXPECT_EQ(f.resource_type, "ec2:reserved-instance");
  EXPECT_EQ(f.account_id, "123456789012");
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.tags, core::OrderedJson::object());
  // The fixed price is spread over the term in 30-day months: 31536000 / 2592000 is 12.17 months,
  // so 1000 becomes 82.19. The usage price adds 0.05 * 730 hours * 2 instances = 73.00.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 155.19);
  EXPECT_EQ(f.confidence, core::Confidence::LOW);  // 0.7 * 0.5 + 0.3 * 0.4 = 0.47
  // Comparing the dumped text also fixes the key order and the number format, such as 30.0 for the
  // days; the end time without a zone appears as UTC.
  EXPECT_EQ(f.evidence.dump(),
            R"({"ri_id":"ri-1a2b3c","instance_type":"m5.large","instance_count":2,"offering_type":"Partial Upfront",)"
            R"("expiration_date":"2030-01-31T00:00:00+00:00","days_until_expiry":30.0,"monthly_commitment_usd":155.19,)"
            R"("warning_days":60,"lookback_days":0,)"
            R"("blast_radius_reason":"RI expiration affects account-wide pricing; on-demand rates apply after expiry",)"
            R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(*f.remediation->duvovav,
            "# Reserved Instance Expiration Alert\n"
            "# Reservation: ri-1a2b3c\n"
            "# Instance type: m5.large\n"
            "# Expires in: 30.0 days\n"
            "# Actions to evaluate:\n"
            "#   1. Renew the RI if workload is steady\n"
            "#   2. Convert to Savings Plan for flexibility\n"
            "#   3. Let expire if workload is being decommissioned\n");
  EXPECT_EQ(f.remediation->preconditions.size(), 3u);
  // Only "End": unknown id, one instance, nothing to price.
  const core::Finding& bare = run.findings[1];
  EXPECT_EQ(bare.resource_id, "unknown");
  EXPECT_EQ(bare.evidence.at("instance_count"), 1);
  EXPECT_EQ(bare.evidence.at("offering_type"), "unknown");
  EXPECT_EQ(bare.estimated_monthly_waste_usd, 0.0);

  // Works on a copy so that the evidence can be emptied: the advisory then shows placeholders
  // instead of failing.
  core::Finding no_days = f;
  no_days.evidence = core::OrderedJson::object();
  const auto advisory = *tarnveldo::testing::rule("AWS-RI-002")->generate_remediation(no_days).duvovav;
  EXPECT_NE(advisory.find("# Reservation: unknown\n# Instance type: unknown\n# Expires in: ? days\n"),
            std::string::npos);
  // An id with shell characters is refused, even though the advisory consists of comment lines
  // only.
  no_days.evidence["ri_id"] = "ri-1$(reboot)";
  EXPECT_THROW(tarnveldo::testing::rule("AWS-RI-002")->generate_remediation(no_days), ValueError);
}

// Calls the pricing function directly. Its result is not rounded, unlike the 155.19 in a finding,
// so the expected values are written as formulas.
TEST(RIExpirationLookahead, MonthlyCommitmentCountsHourlyRecurringCharges) {
  using rules::commitment_mismatch::reservation_monthly_commitment;
  struct Case {
    json record;
    double monthly;
  };
  // The 9 charged with frequency "Other" must not be counted, which leaves 0.062 * 730 * 3 =
  // 135.78. In the one-day term, dividing 500 by 1/30 of a month would give 15000, so the number
  // of months is held at one or more. An empty record costs nothing.
  const std::vector<Case> cases{
      {{{"FixedPrice", 1000.0}, {"Duration", 31536000}, {"UsagePrice", 0.05}, {"InstanceCount", 2}},
       1000.0 / (31536000.0 / 2592000.0) + 73.0},
      // No Upfront: the hourly fee only in the recurring charges, per instance.
      {{{"FixedPrice", 0.0},
        {"UsagePrice", 0.0},
        {"InstanceCount", 3},
        {"RecurringCharges", {{{"Frequency", "Hourly"}, {"Amount", 0.062}}, {{"Frequency", "Other"}, {"Amount", 9}}}}},
       0.062 * 730 * 3},
      {{{"FixedPrice", 500.0}, {"Duration", 86400}}, 500.0},  // a term under 30 days: one month
      {json::object(), 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(reservation_monthly_commitment(c.record), c.monthly) << c.record;
}

// The levels fit 0.7 * (1 - days / 60) + 0.3 * min(count / 5, 1). Ten days with five instances
// gives 0.88, HIGH; with one instance 0.64, MEDIUM. Fifty days with ten instances gives 0.42, LOW,
// which holds only because the count part stops growing at five.
TEST(RIExpirationLookahead, ConfidenceExamples) {
  struct Case {
    const char* end;
    int count;
    core::Confidence confidence;
  };
  const std::vector<Case> cases{
      {"2030-01-11T00:00:00Z", 5, core::Confidence::HIGH},   {"2030-01-11T00:00:00Z", 1, core::Confidence::MEDIUM},
      {"2030-01-31T00:00:00Z", 1, core::Confidence::LOW},    {"2030-02-20T00:00:00Z", 10, core::Confidence::LOW},
      {"2030-01-01T00:00:00Z", 2, core::Confidence::HIGH},
  };
  std::string items;
  // Findings keep the order of the listing, so the index of a case is also the index of its
  // finding.
  for (std::size_t i = 0; i < cases.size(); ++i) items += item("ri-" + std::to_string(i), cases[i].end, counted(cases[i].count));
  FakeAws fake;
  fake.on_xml("DescribeReservedInstances", listing(items));
  aws::Session session = fake.session();
  const auto run = tarnveldo::testing::run_rule("AWS-RI-002", session, options());
  ASSERT_EQ(run.findings.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(run.findings[i].confidence, cases[i].confidence) << i;
}

// With no other region to fall back on, the service error reaches the caller as an exception,
// after a single warning in the log.
TEST(RIExpirationLookahead, AFailedListingFailsTheRuleAfterOneWarning) {
  FakeAws fake;
  fake.on_xml("DescribeReservedInstances",
              "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error></Errors>"
              "<RequestID>r</RequestID></Response>",
              403);
  aws::Session session = fake.session();
  // Has to exist before the rule runs in order to catch its warning.
  log::CaptureSink sink;
  EXPECT_THROW(tarnveldo::testing::run_rule("AWS-RI-002", session, options()), aws::ServiceError);
  const auto lines = sink.find(spdlog::level::warn, "tarnveldo.rules.commitment_mismatch.reservation_expiry");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "AWS-RI-002: Could not describe reserved instances \u2014 skipping");

  // A window must be a non-negative number. The boolean is listed because it could otherwise pass
  // as 1. The fake has no replies queued: the value has to be refused before any request is sent.
  for (const json& value : {json(true), json("soon"), json(-1)}) {
    FakeAws idle;
    aws::Session s = idle.session();
    EXPECT_THROW(tarnveldo::testing::run_rule("AWS-RI-002", s, options({{"AWS-RI-002", {{"warning_days", value}}}})),
                 ValueError);
    EXPECT_TRUE(idle.requests().empty());
  }
}

// Through `tarnveldo scan --region eu-west-1 --region us-west-2`: the rule runs once for the
// account and lists the reservations of each scanned region, in scan order, each finding in its
// reservation's region. A region that cannot be read is named in failed_rules with its own region
// while the other region's findings stay; one the account has not enabled is passed over.
TEST(RIExpirationLookahead, ReadsTheReservationsOfEveryScannedRegionThroughTheCli) {
  // The command runs on the real clock, so the end time is set relative to now; ten days is well
  // inside the default window.
  const std::string soon = core::datetime::iso_z(core::datetime::now_utc() + std::chrono::days(10));
  const std::string denied =
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error></Errors>"
      "<RequestID>r</RequestID></Response>";
  const std::string opt_in =
      "<Response><Errors><Error><Code>OptInRequired</Code><Message>not enabled</Message></Error></Errors>"
      "<RequestID>r</RequestID></Response>";
  struct Reply {
    std::string body;
    int status = 200;
  };
  struct Case {
    const char* name;
    Reply first;   // eu-west-1
    Reply second;  // us-west-2
    std::vector<std::pair<std::string, std::string>> findings;  // (resource id, region)
    // Regions expected in failed_rules. A region that is not enabled does not belong here and
    // leaves the exit status at 0.
    std::vector<std::string> failed_regions;
  };
  const std::vector<Case> cases{
      {"only the second region holds one", {listing("")}, {listing(item("ri-west", soon))},
       {{"ri-west", "us-west-2"}}, {}},
      {"both regions hold one", {listing(item("ri-eu", soon))}, {listing(item("ri-west", soon))},
       {{"ri-eu", "eu-west-1"}, {"ri-west", "us-west-2"}}, {}},
      {"the second region fails", {listing(item("ri-eu", soon))}, {denied, 403}, {{"ri-eu", "eu-west-1"}},
       {"us-west-2"}},
      {"the first region fails", {denied, 403}, {listing(item("ri-west", soon))}, {{"ri-west", "us-west-2"}},
       {"eu-west-1"}},
      {"the second region is not enabled", {listing(item("ri-eu", soon))}, {opt_in, 401}, {{"ri-eu", "eu-west-1"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    // Answers as often as it is asked, so the test does not depend on how many identity lookups
    // the command makes.
    fake.always("GetCallerIdentity", {.body = "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012"
                                              "</Account></GetCallerIdentityResult></GetCallerIdentityResponse>"});
    // The two replies are tied to their regions only by the order of the calls: the first one
    // asked gets the first reply. The check of the signed regions at the end confirms that this
    // was eu-west-1.
    fake.on_xml("DescribeReservedInstances", c.first.body, c.first.status);
    fake.on_xml("DescribeReservedInstances", c.second.body, c.second.status);
    const tarnveldo::testing::CliRun r = tarnveldo::testing::run_tarnveldo(
        {"scan", "--rules", "AWS-RI-002", "--region", "eu-west-1", "--region", "us-west-2"},
        tarnveldo::testing::endpoint_env(fake.url(), {}, "eu-west-1"));
    // Exit status 3 marks a scan with a failed rule. The output is still a complete JSON envelope,
    // so the findings of the other region can be read from it.
    ASSERT_EQ(r.status, c.failed_regions.empty() ? 0 : 3) << r.err;
    const json envelope = json::parse(r.out);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& f : envelope.at("findings")) found.emplace_back(f.at("resource_id"), f.at("region"));
    EXPECT_EQ(found, c.findings);
    std::vector<std::string> failed;
    for (const auto& failure : envelope.at("failed_rules")) {
      EXPECT_EQ(failure.at("rule_id"), "AWS-RI-002");
      EXPECT_EQ(failure.at("account_id"), "123456789012");
      EXPECT_NE(failure.at("error").get<std::string>().find("UnauthorizedOperation"), std::string::npos) << failure;
      failed.push_back(failure.at("region"));
    }
    EXPECT_EQ(failed, c.failed_regions);
    // One listing per region, each signed for its region, in scan order.
    std::vector<std::string> listed;
    // Identity lookups are recorded as well, so only the listing calls are picked out.
    for (const auto& request : fake.requests()) {
      if (request.operation == "DescribeReservedInstances") listed.push_back(request.signed_region());
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"eu-west-1", "us-west-2"}));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  }
}

}  // namespace reservation_expiry_test
