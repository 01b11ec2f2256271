/*
 * Checks a rule that flags running EC2 instances with low CPU use and proposes the next smaller
 * type in the same family. The tests start with the price lookup and the size step, then run the
 * rule against a moto server or a scripted fake AWS endpoint, where a scan lists instances, reads
 * CPU metrics and turns the results into findings. The last tests take a hand-made finding,
 * compare the generated remediation texts and run the script in bash with a stub aws command.
 * Logged warnings are collected by capture sinks, so how often a message is said is checked along
 * with the prices. The moto server is shared between tests, so those using it reset it before
 * seeding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/pricing/catalogue.hpp"
#include "tarnveldo/pricing/snapshot.hpp"
#include "tarnveldo/providers/aws/safe_session.hpp"
#include "tarnveldo/providers/aws/scanner.hpp"
#include "tarnveldo/rules/overprovisioned/instance_oversize.hpp"

namespace instance_oversize_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using rules::overprovisioned::get_hourly_price;
using rules::overprovisioned::get_next_size_down;

namespace {

// Selects the rule under test in the registry and on the command line, and separates its findings
// from another rule's in the scanner test.
const char* kRule = "AWS-EC2-002";
// Log searches are limited to this logger, so messages from the session, scanner or pricing code
// do not disturb the exact counts.
const char* kLogger = "tarnveldo.rules.overprovisioned.instance_oversize";

// Builds a loader from JSON text in memory, so a test needs no snapshot file. Text that is not
// valid JSON makes the parse throw.
std::shared_ptr<const pricing::SnapshotLoader> snapshot_of(const std::string& document) {
  return std::make_shared<const pricing::SnapshotLoader>(pricing::SnapshotLoader::from_json(json::parse(document)));
}

}  // namespace

TEST(EC2HourlyPrice, SnapshotFirstThenTheUsEast1Table) {
  auto snapshot = snapshot_of(R"({"version":1,"prices":{"ec2_instance":{
      "eu-west-1":{"t3.micro":0.0114,"m5.xlarge":1,"c5.large":0.0}}}})");
  // A slot takes a function that makes the loader. This one returns the shared snapshot, while the
  // next returns a default-constructed loader, which stands for no snapshot having been given.
  pricing::SnapshotSlot priced([snapshot] { return snapshot; });
  pricing::SnapshotSlot empty([] { return std::make_shared<const pricing::SnapshotLoader>(); });
  const std::string fallback_warning = "Using hardcoded us-east-1 price for ";
  const std::string no_snapshot =
      "No price snapshot given: using the built-in us-east-1 EC2 instance prices in every region";

  // One lookup with its expected result. A price of nullopt means that neither the snapshot nor
  // the table knows the type, and in that case no fallback warning is expected, because no
  // fallback price was used.
  struct Case {
    pricing::SnapshotSlot* slot;
    std::string type, region;
    std::optional<double> price;
    std::string warning;  // the fallback warning, or "" for none
  };
  // The last rows show that a type must match exactly: a capital T or a leading space finds
  // nothing in the table. The c5.large row needs a real optional rather than a test for non-zero,
  // since 0.0 must come back as a price and not trigger the fallback.
  const std::vector<Case> cases = {
      {&priced, "t3.micro", "eu-west-1", 0.0114, ""},
      {&priced, "m5.xlarge", "eu-west-1", 1.0, ""},  // an integer in the file
      {&priced, "c5.large", "eu-west-1", 0.0, ""},   // a price of zero is a price
      // A snapshot without the price names what it lacks; without a snapshot that is said.
      {&priced, "t3.micro", "us-east-1", 0.0104, fallback_warning + "t3.micro (region us-east-1 not in snapshot)"},
      {&empty, "t3.micro", "eu-west-1", 0.0104, no_snapshot},
      {&empty, "m5.large", "us-east-1", 0.096, no_snapshot},
      {&empty, "c5.9xlarge", "ap-south-1", 1.53, no_snapshot},
      {&empty, "r7i.4xlarge", "us-east-1", 1.0584, no_snapshot},
      {&empty, "m5.medium", "us-east-1", std::nullopt, ""},
      {&empty, "T3.micro", "us-east-1", std::nullopt, ""},
      {&empty, " t3.micro", "us-east-1", std::nullopt, ""},
      {&priced, "x2iedn.32xlarge", "eu-west-1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A new sink for each case keeps the warning count to this one lookup; a shared one would
    // still hold the messages of earlier rows.
    log::CaptureSink sink;
    EXPECT_EQ(get_hourly_price(*c.slot, c.type, c.region), c.price) << c.type << " " << c.region;
    const auto warnings = sink.find(spdlog::level::warn, kLogger);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.type;
    } else {
      // An assertion rather than an expectation, because the next line indexes the first warning
      // and must not run on an empty list.
      ASSERT_EQ(warnings.size(), 1u) << c.type;
      EXPECT_EQ(warnings[0].message, c.warning);
    }
    // The debug line belongs to a snapshot that failed to load. None of these cases has one, so
    // even a fallback must leave the debug level silent.
    EXPECT_TRUE(sink.find(spdlog::level::debug, kLogger).empty()) << c.type;
  }

  // A snapshot that cannot be created: a debug line, the table; the next call tries again.
  int attempts = 0;
  // Throws on the first call only. The slot must not remember the failure: the first lookup gets
  // 0.0104 from the table, the second calls the function again and gets 0.0114 from the snapshot,
  // which leaves attempts at 2.
  pricing::SnapshotSlot failing([&]() -> std::shared_ptr<const pricing::SnapshotLoader> {
    if (++attempts == 1) throw ValueError("bad snapshot file");
    return snapshot;
  });
  log::CaptureSink sink;
  EXPECT_EQ(get_hourly_price(failing, "t3.micro", "eu-west-1"), 0.0104);
  // A snapshot that was given but could not be made lacks the price: no "not given" here.
  EXPECT_TRUE(sink.contains(fallback_warning + "t3.micro (region eu-west-1 not in snapshot)"));
  const auto debug = sink.find(spdlog::level::debug, kLogger);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0].message, ::testing::StartsWith("Failed to load pricing snapshot for EC2 instance lookup"));
  EXPECT_THAT(debug[0].message, ::testing::HasSubstr("bad snapshot file"));
  EXPECT_EQ(get_hourly_price(failing, "t3.micro", "eu-west-1"), 0.0114);
  EXPECT_EQ(attempts, 2);

  // The process-wide form: no snapshot file is configured in tests, so the table answers.
  EXPECT_EQ(get_hourly_price("m5.large"), 0.096);
}

// With the scan's notices each fallback text is said once per scan, not per instance: the missing
// snapshot once in all, a price the snapshot lacks once per type and region. Without them, every
// time.
TEST(EC2HourlyPrice, FallbackSaidOncePerScan) {
  // Holds only t3.micro in eu-west-1, so each of the four m5 lookups below misses it and falls
  // back to the table.
  auto snapshot = snapshot_of(R"({"version":1,"prices":{"ec2_instance":{"eu-west-1":{"t3.micro":0.0114}}}})");
  pricing::SnapshotSlot priced([snapshot] { return snapshot; });
  pricing::SnapshotSlot empty([] { return std::make_shared<const pricing::SnapshotLoader>(); });
  // Four lookups but three distinct pairs, as m5.large in us-east-1 comes twice. The same type in
  // another region counts as a separate gap in the snapshot.
  const std::vector<std::pair<std::string, std::string>> lookups = {
      {"m5.large", "us-east-1"}, {"m5.xlarge", "us-east-1"}, {"m5.large", "us-east-1"}, {"m5.large", "eu-west-1"}};
  // Runs all the lookups with a sink of its own and returns the warnings in the order logged.
  // Whatever is remembered between two calls therefore lives in the notices object, not in the
  // sink. The expectation inside checks that a price was found, so a missing warning cannot be
  // explained by a failed lookup.
  auto warnings_of = [&](pricing::SnapshotSlot& slot, core::ScanNotices* notices) {
    log::CaptureSink sink;
    for (const auto& [type, region] : lookups) EXPECT_TRUE(get_hourly_price(slot, type, region, notices));
    std::vector<std::string> messages;
    for (const auto& record : sink.find(spdlog::level::warn, kLogger)) messages.push_back(record.message);
    return messages;
  };
  const std::string no_snapshot =
      "No price snapshot given: using the built-in us-east-1 EC2 instance prices in every region";
  // The notices object marks the extent of a scan. Passing the same one again keeps the second
  // round silent, while a new one lets the message be said again.
  core::ScanNotices scan;
  EXPECT_EQ(warnings_of(empty, &scan), std::vector<std::string>{no_snapshot});
  // Later in the same scan: nothing more; another scan says it again.
  EXPECT_TRUE(warnings_of(empty, &scan).empty());
  core::ScanNotices next_scan;
  EXPECT_EQ(warnings_of(empty, &next_scan), std::vector<std::string>{no_snapshot});
  // With a snapshot present the text is remembered per type and region, so the four lookups give
  // three warnings: the repeated m5.large in us-east-1 adds none.
  core::ScanNotices with_snapshot;
  EXPECT_EQ(warnings_of(priced, &with_snapshot),
            (std::vector<std::string>{"Using hardcoded us-east-1 price for m5.large (region us-east-1 not in snapshot)",
                                      "Using hardcoded us-east-1 price for m5.xlarge (region us-east-1 not in snapshot)",
                                      "Using hardcoded us-east-1 price for m5.large (region eu-west-1 not in snapshot)"}));
  // A null pointer means there is no scan to remember anything, so each of the four lookups warns.
  EXPECT_EQ(warnings_of(empty, nullptr).size(), lookups.size());
}

// Through the rule: two oversized instances in each of two regions, one scan's notices: the
// missing snapshot is said once.
TEST(OversizedEC2Instance, MotoScanSaysTheMissingSnapshotOnce) {
  TARNVELDO_REQUIRE_MOTO();
  // The server outlives a single test. Without the reset, instances seeded elsewhere would change
  // the finding count below.
  MotoServer::instance()->reset();
  // The metric time of 10 January 2030 lies inside the 14-day window that ends at the scan time of
  // 15 January. The script uses boto3 without importing it, so the seed helper has to provide that
  // name.
  const std::string seed = R"(
import datetime
ec2 = boto3.client("ec2")
cw = boto3.client("cloudwatch")
for _ in range(2):
    iid = ec2.run_instances(ImageId="ami-12345678", InstanceType="m5.xlarge", MinCount=1, MaxCount=1)["Instances"][0]["InstanceId"]
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=[{"MetricName": "CPUUtilization", "Value": 1.0,
        "Timestamp": datetime.datetime(2030, 1, 10), "Dimensions": [{"Name": "InstanceId", "Value": iid}]}])
)";
  MotoServer::instance()->seed(seed, "us-east-1");
  MotoServer::instance()->seed(seed, "eu-west-1");
  auto options = scan_options(at("2030-01-15T00:00:00Z"));
  // The notices are put into the options once, before the loop, so both regional runs share them.
  // Separate notices for each region would let the message appear twice.
  options.notices = std::make_shared<core::ScanNotices>();
  log::CaptureSink sink;
  std::size_t found = 0;
  for (const char* region : {"us-east-1", "eu-west-1"}) {
    auto session = moto_session(region);
    const RuleRun run = run_rule(kRule, session, options, region);
    // Stops the test if a run failed, since a partial scan could also produce a single warning and
    // hide the real cause.
    ASSERT_FALSE(run.failure) << *run.failure;
    found += run.findings.size();
  }
  // Two instances in each of two regions give four findings. Each finding prices both its current
  // and its proposed type, so many lookups stand behind the one warning expected next.
  EXPECT_EQ(found, 4u);
  const auto warnings = sink.find(spdlog::level::warn, kLogger);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "No price snapshot given: using the built-in us-east-1 EC2 instance prices in every region");
}

// Works on the type name alone, with no AWS endpoint. The expected values follow the sizes a
// family really has, not a fixed ladder: c5.9xlarge goes to c5.4xlarge because c5 has no 8xlarge,
// and x1.16xlarge gives nothing because it is the smallest x1.
TEST(OversizedEC2Instance, NextSizeDownTheFamilyHas) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      // m5 starts at large; t3 runs nano to 2xlarge.
      {"m5.large", std::nullopt},
      {"m5.xlarge", "m5.large"},
      {"m5.2xlarge", "m5.xlarge"},
      {"m5.metal", "m5.24xlarge"},
      {"t3.nano", std::nullopt},
      {"t3.micro", "t3.nano"},
      {"t3.large", "t3.medium"},
      {"t3.2xlarge", "t3.xlarge"},
      // Graviton families start at medium; c5 jumps from 4xlarge to 9xlarge and 12xlarge to 18xlarge.
      {"m6g.large", "m6g.medium"},
      {"c6g.medium", std::nullopt},
      {"c5.9xlarge", "c5.4xlarge"},
      {"c5.18xlarge", "c5.12xlarge"},
      // Sizes the built-in price table lacks are still real steps; metal steps to the largest other.
      {"r5.24xlarge", "r5.16xlarge"},
      {"c6i.12xlarge", "c6i.8xlarge"},
      {"c5.metal", "c5.24xlarge"},
      {"m5d.4xlarge", "m5d.2xlarge"},
      {"m5d.large", std::nullopt},
      {"x1.32xlarge", "x1.16xlarge"},
      {"x1.16xlarge", std::nullopt},
      // A size the family lacks steps to one it has; a family EC2 does not offer has none.
      {"m5.3xlarge", "m5.2xlarge"},
      {"zz9.xlarge", std::nullopt},
      // Sizes off the order and types that are not FAMILY.SIZE.
      {"m7i.metal-24xl", std::nullopt},
      {"m5.Large", std::nullopt},
      {"m5.02xlarge", std::nullopt},
      {"m5.1xlarge", std::nullopt},
      {"a.b.c", std::nullopt},
      {"m5large", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& [type, smaller] : cases) EXPECT_EQ(get_next_size_down(type), smaller) << type;
}

namespace {

// One seeded running instance: its type, tags and hourly CPU values (one datapoint an hour).
struct Planted {
  // The name is written to the Name tag and later used to find the finding again, so it must be
  // unique in the table. It is pasted between double quotes in the seed script and must not
  // contain one.
  std::string name, type;
  std::string tags;  // Python list of extra tag dicts
  std::vector<double> cpu;
  // When false, the fields after it are not read. Such rows leave them out, and aggregate
  // initialisation fills them with empty or zero values.
  bool expect_finding;
  std::optional<std::string> recommended;
  // The waste is the hourly price difference times 730 hours, rounded to cents: 0.192 minus 0.096
  // is 0.096, and times 730 that is 70.08. If either price is unknown the waste is nullopt too, as
  // for m5.metal.
  std::optional<double> current_price, recommended_price, waste;
  core::Confidence confidence;
  core::OwnershipSignal ownership;
  // The CPU figures as the evidence shows them, rounded to two decimals. For 10, 3.25, 3.25 and
  // 3.25 the sum is 19.75 and the mean 4.9375, so avg is 4.94.
  double avg, max;
};

// Writes the values as a Python list literal. Python accepts the trailing comma, and an empty
// vector gives [], which makes the seed script skip the metric call. std::to_string keeps six
// decimals, so 1.875 arrives exactly, but a value with more digits would be rounded and could
// cross a threshold.
std::string python_list(const std::vector<double>& values) {
  std::string text = "[";
  for (double v : values) text.append(std::to_string(v)).append(",");
  return text + "]";
}

}  // namespace

// Plants instances just below and exactly at each CPU limit and scans them twice, with and without
// a cost estimator. The raw waste must be the same both times; only the adjusted waste depends on
// the estimator.
TEST(OversizedEC2Instance, MotoInstancesOnBothSidesOfBothTests) {
  TARNVELDO_REQUIRE_MOTO();
  using C = core::Confidence;
  using O = core::OwnershipSignal;
  // The rows pin down two ways to be flagged: a maximum below 10, or a maximum below 30 with a
  // mean below 5. At the edge, 29 plus eight times 1.875 is 44, a mean of 4.89 over nine values,
  // and is flagged; 29 plus eight times 2 is 45, a mean of exactly 5, and is not. The tags show
  // that an Owner or team key counts as ownership even with an empty value, while the key OWNER
  // does not.
  const std::vector<Planted> planted = {
      // Maximum just under 10 alone suffices.
      {"under-10", "m5.xlarge", R"([{"Key": "Owner", "Value": ""}])", {9.99, 9.99}, true, "m5.large", 0.192, 0.096,
       70.08, C::MEDIUM, O::OWNED, 9.99, 9.99},
      {"at-10-mean-6", "m5.xlarge", "[]", {10.0, 2.0}, false},
      // Maximum 10 with a mean just under 5.
      {"at-10-mean-under-5", "t3.micro", "[]", {10.0, 3.25, 3.25, 3.25}, true, "t3.nano", 0.0104, 0.0052, 3.8,
       C::MEDIUM, O::UNOWNED, 4.94, 10.0},
      {"at-10-mean-5", "t3.micro", "[]", {10.0, 0.0}, false},
      // Maximum just under 30 and mean just under 5; no price for a metal size.
      {"under-30-under-5", "m5.metal", R"([{"Key": "OWNER", "Value": "ops"}])",
       {29.0, 1.875, 1.875, 1.875, 1.875, 1.875, 1.875, 1.875, 1.875}, true, "m5.24xlarge", std::nullopt, 4.608,
       std::nullopt, C::LOW, O::UNOWNED, 4.89, 29.0},
      {"under-30-at-5", "m5.metal", "[]", {29.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0}, false},
      {"at-30-under-5", "m5.xlarge", "[]", {30.0, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}, false},
      // c5 has no 8xlarge: the next size it has.
      {"nine-xlarge", "c5.9xlarge", R"([{"Key": "team", "Value": "x"}])", {1.0}, true, "c5.4xlarge", 1.53, 0.68,
       620.5, C::HIGH, O::OWNED, 1.0, 1.0},
      // No smaller size to propose: no finding.
      {"three-parts", "a.b.c", "[]", {1.0}, false},
      {"smallest-m5", "m5.large", "[]", {1.0}, false},
      {"no-data", "m5.xlarge", "[]", {}, false},
      {"exempt", "m5.xlarge", R"([{"Key": "tarnveldo:exempt", "Value": "2030-06-01"}])", {1.0}, false},
      {"parked", "m5.xlarge", R"([{"Key": "tarnveldo:parked", "Value": "yes"}])", {1.0}, false},
  };
  // The stopped instance has low CPU values too, so only its state keeps it out. It is planted
  // here and not in the table, which means that the total count at the end of the loop is what
  // would reveal a finding for it. Datapoints are an hour apart, starting on 10 January.
  std::string seed = R"(
import datetime
ec2 = boto3.client("ec2")
cw = boto3.client("cloudwatch")
def plant(name, itype, tags, cpu, stop=False):
    iid = ec2.run_instances(ImageId="ami-12345678", InstanceType=itype, MinCount=1, MaxCount=1, TagSpecifications=[
        {"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}] + tags}])["Instances"][0]["InstanceId"]
    if cpu:
        cw.put_metric_data(Namespace="AWS/EC2", MetricData=[
            {"MetricName": "CPUUtilization", "Timestamp": datetime.datetime(2030, 1, 10) + datetime.timedelta(hours=h),
             "Dimensions": [{"Name": "InstanceId", "Value": iid}], "Value": v} for h, v in enumerate(cpu)])
    if stop:
        ec2.stop_instances(InstanceIds=[iid])
plant("stopped", "m5.xlarge", [], [1.0], stop=True)
)";
  // Appends one plant call per row. The tags go in as they are, because the table already holds
  // them as Python source.
  for (const auto& p : planted) {
    seed.append("plant(\"").append(p.name).append("\", \"").append(p.type).append("\", ").append(p.tags).append(", ");
    seed.append(python_list(p.cpu)).append(")\n");
  }
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(seed);
  auto session = moto_session();
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.8);

  // Both passes scan the same seeded instances with the same session, so a difference between them
  // can come only from the estimator.
  for (const bool with_estimator : {true, false}) {
    const auto findings = rule(kRule)->scan(session, "us-east-1", "acme",
                                            scan_options(at("2030-01-15T00:00:00Z"), true,
                                                         with_estimator ? estimator : nullptr));
    // Holds pointers into the findings vector, which is const and lives to the end of the loop
    // body. A finding without a Name tag lands under the empty key and matches no row, but the
    // total count still includes it.
    std::map<std::string, const core::Finding*> by_name;
    for (const auto& f : findings) by_name[f.tags.value("Name", "")] = &f;
    std::size_t expected_count = 0;
    for (const auto& p : planted) {
      SCOPED_TRACE(p.name);
      if (!p.expect_finding) {
        // The name check says which row went wrong. The count after the loop catches findings that
        // belong to no row.
        EXPECT_FALSE(by_name.count(p.name));
        continue;
      }
      ++expected_count;
      // Needed before the next line: operator[] on a missing name would insert a null pointer,
      // which would then be dereferenced.
      ASSERT_TRUE(by_name.count(p.name));
      const core::Finding& f = *by_name[p.name];
      // Turns an empty optional into JSON null. A key without a value must therefore be present in
      // the evidence as null, not left out.
      auto value = [](const auto& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
      // An ordered JSON type keeps the keys as written here, so this list also fixes the order in
      // which the rule must emit them.
      const OrderedJson evidence = {
          {"instance_type", p.type},
          {"avg_cpu_pct", p.avg},
          {"max_cpu_pct", p.max},
          {"lookback_days", 14},
          {"recommended_instance_type", value(p.recommended)},
          {"current_hourly_price_usd", value(p.current_price)},
          {"recommended_hourly_price_usd", value(p.recommended_price)},
          {"blast_radius_reason", "Instance resize requires a stop/start cycle"},
          {"cost_estimate_quality", "approximate"},
      };
      // Comparing the dumped text makes key order and number form count: 1.0 is written as 1.0 and
      // the integer 14 as 14, so a switch between the two kinds of number shows up here.
      EXPECT_EQ(f.evidence.dump(), evidence.dump());
      EXPECT_EQ(f.estimated_monthly_waste_usd, p.waste);
      // The adjusted figure needs both a known waste and an estimator. For m5.metal it stays empty
      // even with the estimator, because there is no waste to discount.
      EXPECT_EQ(f.adjusted_monthly_waste_usd,
                p.waste && with_estimator ? std::optional<double>(estimator->apply_discount(*p.waste)) : std::nullopt);
      EXPECT_EQ(f.confidence, p.confidence);
      EXPECT_EQ(f.ownership_signal, p.ownership);
      EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::MEDIUM);
      EXPECT_EQ(f.resource_type, "ec2:instance");
      EXPECT_EQ(f.category, core::Category::OVERPROVISIONED);
      EXPECT_EQ(f.scanned_at, "2030-01-15T00:00:00+00:00");
      EXPECT_FALSE(f.remediation);
    }
    // Covers the stopped instance, and also duplicates that the map by name would have merged.
    EXPECT_EQ(findings.size(), expected_count);
  }
  // Asked directly with an empty resource, the answer is still MEDIUM, so it does not depend on
  // details of the instance.
  EXPECT_EQ(rule(kRule)->assess_blast_radius(session, json::object(), "us-east-1"), core::BlastRadiusLevel::MEDIUM);
}

// Idle instances at the bottom and in the middle of the m5 and t3 ladders, through the rule on
// moto: each proposal names a type the family has, and a type with no smaller size in its family
// makes no finding.
TEST(OversizedEC2Instance, MotoProposesOnlySizesTheFamilyHas) {
  TARNVELDO_REQUIRE_MOTO();
  struct Case {
    std::string type;
    std::optional<std::string> recommended;
    std::optional<double> waste;
  };
  // 140.16 is an hourly saving of 0.192 times 730 hours. 30.37 is 0.0416 times 730, or 30.368,
  // rounded to cents.
  const std::vector<Case> cases = {
      {"m5.large", std::nullopt, std::nullopt},
      {"m5.2xlarge", "m5.xlarge", 140.16},
      {"t3.nano", std::nullopt, std::nullopt},
      {"t3.large", "t3.medium", 30.37},
  };
  // All instances get the same three hourly values of 1.0, well below the CPU limits. What
  // separates the rows is then only whether the family has a smaller size.
  std::string seed = R"(
import datetime
ec2 = boto3.client("ec2")
cw = boto3.client("cloudwatch")
def idle(itype):
    iid = ec2.run_instances(ImageId="ami-12345678", InstanceType=itype, MinCount=1, MaxCount=1)["Instances"][0]["InstanceId"]
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=[
        {"MetricName": "CPUUtilization", "Timestamp": datetime.datetime(2030, 1, 10, h),
         "Dimensions": [{"Name": "InstanceId", "Value": iid}], "Value": 1.0} for h in range(3)])
)";
  for (const auto& c : cases) seed.append("idle(\"").append(c.type).append("\")\n");
  MotoServer::instance()->reset();
  MotoServer::instance()->seed(seed);
  auto session = moto_session();
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_FALSE(run.failure);
  // The instances carry no Name tag, so findings are matched by the type in their evidence. This
  // works because each type is planted once.
  std::map<std::string, const core::Finding*> by_type;
  for (const auto& f : run.findings) by_type[f.evidence["instance_type"].get<std::string>()] = &f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    if (!c.recommended) {
      EXPECT_FALSE(by_type.count(c.type));
      continue;
    }
    ASSERT_TRUE(by_type.count(c.type));
    const core::Finding& f = *by_type[c.type];
    EXPECT_EQ(f.evidence["recommended_instance_type"], *c.recommended);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    // The proposal resizes to that type.
    EXPECT_THAT(*rule(kRule)->generate_remediation(f).cli_script,
                ::testing::HasSubstr("--instance-type '{\"Value\": \"" + *c.recommended + "\"}'"));
  }
  // Two of the four types have a smaller size. The count also catches a duplicate finding for one
  // type, which the map would hide.
  EXPECT_EQ(run.findings.size(), 2u);
}

namespace {

// Builds one running instance as EC2 XML. An empty type leaves the instanceType element out
// altogether, which is how a missing type is simulated. Tags must come as ready-made item
// elements, and nothing is escaped.
std::string instance_item(const std::string& id, const std::string& type, const std::string& tags = "") {
  std::string item = "<item><instanceId>" + id + "</instanceId>";
  if (!type.empty()) item.append("<instanceType>").append(type).append("</instanceType>");
  item.append("<instanceState><code>16</code><name>running</name></instanceState>");
  if (!tags.empty()) item.append("<tagSet>").append(tags).append("</tagSet>");
  return item + "</item>";
}

// Wraps the items in one reservation. A nextToken element is written only when next is given;
// without it the page counts as the last one.
std::string instances_page(const std::string& items, const std::string& next = "") {
  std::string page =
      "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId>"
      "<reservationSet><item><reservationId>r-1</reservationId><instancesSet>";
  page.append(items).append("</instancesSet></item></reservationSet>");
  if (!next.empty()) page.append("<nextToken>").append(next).append("</nextToken>");
  return page + "</DescribeInstancesResponse>";
}

const char* kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";
// A maximum of 2.0 is below 10, so an instance that gets this reply is flagged whenever its family
// has a smaller size.
const char* kLowCpu = R"({"Datapoints": [{"Timestamp": 1894924800, "Average": 1.0, "Maximum": 2.0}]})";
// Only the body of the error. The HTTP status 400 that marks it as a failure is passed separately
// where the reply is registered.
const char* kDenied = R"({"__type": "AccessDeniedException", "message": "not allowed"})";

}  // namespace

// Five instances are listed but only two metric replies are registered, which makes the number and
// order of reads part of the check: first i-0first, then i-0denied.
TEST(OversizedEC2Instance, FailedCpuReadSkipsThatInstanceOnlyAndExemptionsCostNoRead) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_xml("DescribeInstances",
              instances_page(instance_item("i-0first", "m5.xlarge") +
                             instance_item("i-0exempt", "m5.xlarge",
                                           "<item><key>tarnveldo:exempt</key><value>2031-01-01</value></item>") +
                             instance_item("i-0denied", "m5.xlarge") +
                             instance_item("i-0parked", "m5.xlarge",
                                           "<item><key>tarnveldo:parked</key><value>yes</value></item>") +
                             instance_item("i-0notype", "")));
  // Replies registered this way are handed out in order. If i-0exempt were read as well, it would
  // take the denied reply meant for i-0denied, and the skip would name the wrong instance.
  fake.on_json("GetMetricStatistics", kLowCpu);
  fake.on_json("GetMetricStatistics", kDenied, 400);
  auto session = fake.session();
  log::CaptureSink sink;
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));

  // A run can report a failure and still return findings. The denied read makes the run
  // incomplete, but the finding for i-0first must survive.
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("1 resource(s) skipped"));
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("i-0denied (skipped)"));
  // An instance without a type has no smaller size to propose: no finding and no metric read.
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_EQ(run.findings[0].resource_id, "i-0first");
  EXPECT_EQ(run.findings[0].evidence["recommended_instance_type"], "m5.large");
  EXPECT_EQ(run.findings[0].estimated_monthly_waste_usd, 70.08);
  // The skip, and the two fallback prices of i-0first.
  EXPECT_EQ(sink.find(spdlog::level::warn, kLogger).size(), 3u);
  EXPECT_TRUE(sink.contains("AWS-EC2-002: skipped i-0denied"));

  // The listing's one filter, and one metric read per instance that is neither exempt nor parked.
  std::vector<std::string> metric_bodies;
  // The recorded requests prove what was asked of AWS, which the findings alone cannot show: an
  // extra metric read would cost a call without changing the result.
  for (const auto& r : fake.requests()) {
    if (r.operation == "DescribeInstances") {
      EXPECT_EQ(r.form_value("Filter.1.Name"), "instance-state-name");
      EXPECT_EQ(r.form_value("Filter.1.Value.1"), "running");
      // An absent form field reads as an empty string, so this shows that the running state is the
      // only filter sent. Exempt and parked instances are therefore listed and left out
      // afterwards.
      EXPECT_EQ(r.form_value("Filter.2.Name"), "");
    }
    if (r.operation == "GetMetricStatistics") metric_bodies.push_back(r.body);
  }
  ASSERT_EQ(metric_bodies.size(), 2u);
  const json first = json::parse(metric_bodies[0]);
  EXPECT_EQ(first["Namespace"], "AWS/EC2");
  EXPECT_EQ(first["MetricName"], "CPUUtilization");
  // 3600 seconds, so each datapoint covers one hour.
  EXPECT_EQ(first["Period"], 3600);
  EXPECT_EQ(first["Dimensions"], json::parse(R"([{"Name": "InstanceId", "Value": "i-0first"}])"));
  EXPECT_THAT(metric_bodies[1], ::testing::HasSubstr("i-0denied"));
  EXPECT_TRUE(fake.problems().empty());
}

// Types newer than the catalogue, on two instances each in each of two regions, through the command
// line (rule runs side by side): no finding, and one warning per type in the whole scan naming
// the catalogue's date. A type the catalogue has at the bottom of its family is no such type.
TEST(OversizedEC2Instance, TypeNewerThanTheCatalogueSaidOncePerScan) {
  // The test depends on both types being unknown. If the catalogue gains one of them, it stops
  // here with a clear reason, and another invented type has to be chosen.
  ASSERT_FALSE(pricing::ec2_type_offered("c9x.large"));
  ASSERT_FALSE(pricing::ec2_type_offered("m9z.4xlarge"));
  FakeAws fake;
  // Fixed replies instead of a queue, because rules and regions may run side by side and the order
  // of the requests is not known.
  fake.always("GetCallerIdentity", {.body = kIdentity, .headers = {{"Content-Type", "text/xml"}}});
  // Both regions receive this same page, so c9x.large is seen four times in the scan and
  // m9z.4xlarge twice. The t3.nano has no smaller size either but is in the catalogue, and i-0idle
  // proves that the rule really ran.
  fake.always("DescribeInstances",
              {.body = instances_page(instance_item("i-0new1", "c9x.large") + instance_item("i-0new2", "c9x.large") +
                                      instance_item("i-0new3", "m9z.4xlarge") + instance_item("i-0nano", "t3.nano") +
                                      instance_item("i-0idle", "m5.xlarge")),
               .headers = {{"Content-Type", "text/xml"}}});
  fake.always("GetMetricStatistics", {.body = kLowCpu, .headers = {{"Content-Type", "application/x-amz-json-1.1"}}});
  const CliRun r = run_tarnveldo({"scan", "--rules", kRule, "--region", "us-east-1", "--region", "eu-west-1"},
                                 endpoint_env(fake.url()));
  // Unknown types are only warned about: the command must still end with status 0. The standard
  // error text is printed on failure, since the warnings go there.
  ASSERT_EQ(r.status, 0) << r.err;
  const json envelope = json::parse(r.out);
  // One finding for i-0idle from each of the two regions.
  ASSERT_EQ(envelope.at("findings").size(), 2u) << envelope.at("findings").dump(1);
  for (const auto& f : envelope.at("findings")) EXPECT_EQ(f.at("resource_id"), "i-0idle");
  // Counts how often a text occurs in the standard error output, moving on one character after
  // each hit.
  auto times = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
    return n;
  };
  const std::string tail = " not in the instance-type catalogue of " + std::string(pricing::kCatalogueDate) +
                           ": no size proposed";
  EXPECT_EQ(times("AWS-EC2-002: instance type c9x.large" + tail), 1u) << r.err;
  EXPECT_EQ(times("AWS-EC2-002: instance type m9z.4xlarge" + tail), 1u) << r.err;
  // Counting the common ending alone gives the total for all types. Two means that no third type,
  // such as t3.nano, was reported as missing from the catalogue.
  EXPECT_EQ(times(tail), 2u) << r.err;
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
}

// The first page carries a token and the second is refused with status 403. What was judged before
// the failure must be kept, together with a failure text that says the listing stopped part-way.
TEST(OversizedEC2Instance, ListingFailureOnPageTwoKeepsPageOne) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_xml("DescribeInstances", instances_page(instance_item("i-0first", "m5.xlarge"), "page-2"));
  fake.on_xml("DescribeInstances",
              "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error></Errors>"
              "</Response>",
              403);
  fake.on_json("GetMetricStatistics", kLowCpu);
  auto session = fake.session();
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("DescribeInstances failed part-way"));
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_EQ(run.findings[0].resource_id, "i-0first");
  // The last request is the listing of page two, so the metric read for i-0first came before it.
  // The rule judges one page before it asks for the next, which is why page one is not lost.
  EXPECT_EQ(fake.requests().back().form_value("NextToken"), "page-2");
}

// Runs two rules through the scanner, with EC2 answered by moto and CloudWatch by the fake
// endpoint. One denied read must put only this rule on the failed list, while its other findings
// and those of AWS-EC2-001 remain.
TEST(OversizedEC2Instance, ScannerListsTheRuleAsFailedAndOtherRulesRunOn) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  // The script prints the instance ids on one line, the three running ones first and the stopped
  // one last. The code below relies on that order.
  const std::string ids = MotoServer::instance()->seed(R"(
ec2 = boto3.client("ec2")
def launch(name):
    return ec2.run_instances(ImageId="ami-12345678", InstanceType="m5.xlarge", MinCount=1, MaxCount=1,
        TagSpecifications=[{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}]}]
    )["Instances"][0]["InstanceId"]
running = [launch("a"), launch("b"), launch("c")]
stopped = launch("old")
ec2.stop_instances(InstanceIds=[stopped])
print(" ".join(running + [stopped]))
)");
  std::istringstream in(ids);
  // Four slots to match the four printed ids; positions 0 to 2 are running and position 3 is
  // stopped.
  std::vector<std::string> id(4);
  for (auto& i : id) in >> i;

  // CloudWatch answers at the fake endpoint: the second running instance's read is denied.
  FakeAws fake;
  // Three replies for three running instances, with the denial in second place. It belongs to
  // whichever instance is asked for second, as moto need not list them in launch order.
  fake.on_json("GetMetricStatistics", kLowCpu);
  fake.on_json("GetMetricStatistics", kDenied, 400);
  fake.on_json("GetMetricStatistics", kLowCpu);
  providers::aws::AWSScanner scanner(
      providers::aws::SafeAwsSession(mixed_session({{"cloudwatch", fake.url()}})),
      core::RuleList{rule(kRule), rule("AWS-EC2-001")}, nullptr, nullptr, "acme");
  const auto result = scanner.scan_with_status(std::vector<std::string>{"us-east-1"}, {},
                                               scan_options(at("2030-01-15T00:00:00Z"), false));
  ASSERT_EQ(result.failed_rules.size(), 1u);
  EXPECT_EQ(result.failed_rules[0].rule_id, kRule);
  std::vector<std::string> denied_body;
  for (const auto& r : fake.requests()) denied_body.push_back(r.body);
  // One read per running instance and no more, so the stopped instance was not read and
  // AWS-EC2-001 made no CloudWatch request.
  ASSERT_EQ(denied_body.size(), 3u);
  std::set<std::string> oversized, idle;
  // Splits the findings by rule into two sets of resource ids, so that each rule can be compared
  // with the instances it should report.
  for (const auto& f : result.findings) (f.rule_id == kRule ? oversized : idle).insert(f.resource_id);
  std::set<std::string> judged;
  // Works out the denied instance from the body of the second request instead of assuming one. If
  // that body names id[1], the judged set is id[0] and id[2], and exactly these must have
  // findings.
  for (int i = 0; i < 3; ++i) {
    if (denied_body[1].find(id[i]) == std::string::npos) judged.insert(id[i]);
  }
  EXPECT_EQ(judged.size(), 2u);
  EXPECT_EQ(oversized, judged);
  EXPECT_EQ(idle, std::set<std::string>{id[3]});
}

namespace {

// Makes a finding with chosen evidence and no scan. Its rule id differs on purpose from the rule
// under test: the expected texts name AWS-EC2-002, so that id must come from the rule and not from
// the finding.
core::Finding oversized_finding(OrderedJson evidence) {
  return core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                .resource_id = "i-0abc12", .resource_type = "ec2:instance", .rule_id = "OTHER-1",
                                .evidence = std::move(evidence)});
}

}  // namespace

// Compares the whole texts, so a changed word or space shows up here. Quoting and order matter,
// because users run the script as it stands.
TEST(OversizedEC2Instance, RemediationTexts) {
  const auto finding = oversized_finding(
      {{"instance_type", "m5.xlarge"}, {"avg_cpu_pct", 2.0}, {"recommended_instance_type", "m5.large"}});
  const auto r = rule(kRule)->generate_remediation(finding);
  // The restore trap is set only after the state check, the offering check and the confirmation,
  // so an early exit changes nothing. From then on a failed command runs restore, and the true
  // after its modify call lets the start go ahead even if changing the type back fails.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo — AWS-EC2-002: Resize i-0abc12\n"
            "# Current: m5.xlarge -> Recommended: m5.large\n"
            "set -euo pipefail\n"
            "\n"
            "STATE=$(aws ec2 describe-instances --instance-ids i-0abc12 --region eu-west-1 --query "
            "'Reservations[0].Instances[0].State.Name' --output text)\n"
            "if [ \"$STATE\" != \"running\" ]; then\n"
            "  echo \"Instance i-0abc12 is $STATE, not running. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "OFFERED=$(aws ec2 describe-instance-type-offerings --location-type region --filters "
            "Name=instance-type,Values=m5.large --region eu-west-1 --query 'InstanceTypeOfferings[0].InstanceType' "
            "--output text)\n"
            "if [ \"$OFFERED\" != \"m5.large\" ]; then\n"
            "  echo \"Instance type m5.large is not offered in eu-west-1. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Stop i-0abc12, resize to m5.large, and restart? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "restore() {\n"
            "  echo \"Resize of i-0abc12 failed; restoring m5.xlarge and starting it again.\"\n"
            "  aws ec2 modify-instance-attribute --instance-id i-0abc12 --instance-type '{\"Value\": \"m5.xlarge\"}' "
            "--region eu-west-1 || true\n"
            "  aws ec2 start-instances --instance-ids i-0abc12 --region eu-west-1\n"
            "}\n"
            "trap restore ERR\n"
            "aws ec2 stop-instances --instance-ids i-0abc12 --region eu-west-1\n"
            "aws ec2 wait instance-stopped --instance-ids i-0abc12 --region eu-west-1\n"
            "aws ec2 modify-instance-attribute --instance-id i-0abc12 --instance-type '{\"Value\": \"m5.large\"}' "
            "--region eu-west-1\n"
            "aws ec2 start-instances --instance-ids i-0abc12 --region eu-west-1\n"
            "echo \"Resized i-0abc12 from m5.xlarge to m5.large\"\n");
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo — AWS-EC2-002: i-0abc12\n"
            "# Resize from m5.xlarge to m5.large\n"
            "# Update the instance_type attribute in your Terraform config:\n"
            "# resource \"aws_instance\" \"...\" {\n"
            "#   instance_type = \"m5.large\"\n"
            "# }\n");
  // The average is written with its decimal, as 2.0%. The steps contain the same stop, wait,
  // modify and start commands as the script, placed after an approval step that takes over the
  // role of the typed YES.
  EXPECT_EQ(*r.duvovav,
            "name: resize-i-0abc12\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Oversized EC2 i-0abc12 (m5.xlarge) — recommend m5.large, avg CPU 2.0%\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: |\n"
            "        aws ec2 stop-instances --instance-ids i-0abc12 --region eu-west-1\n"
            "        aws ec2 wait instance-stopped --instance-ids i-0abc12 --region eu-west-1\n"
            "        aws ec2 modify-instance-attribute --instance-id i-0abc12 --instance-type '{\"Value\": "
            "\"m5.large\"}' --region eu-west-1\n"
            "        aws ec2 start-instances --instance-ids i-0abc12 --region eu-west-1\n");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"Instance is in running state",
                                                       "Application supports brief downtime for resize",
                                                       "Target instance type m5.large is available in eu-west-1"}));
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Stop instance and resize back to original instance type", "Start instance"}));
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Brief downtime during stop/start cycle");
  // An empty string means that bash found no syntax problem. This complements the text comparison,
  // which would accept a broken script if the expected text had the same mistake.
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");

  // Missing keys: "unknown" types and "?" for the CPU; the offering check then stops the script.
  const auto bare = rule(kRule)->generate_remediation(oversized_finding(OrderedJson::object()));
  // An absent key becomes the word unknown and still yields a script. That differs from a key that
  // is present but null or empty, which is refused further down.
  EXPECT_THAT(*bare.cli_script, ::testing::HasSubstr("# Current: unknown -> Recommended: unknown\n"));
  EXPECT_THAT(*bare.cli_script, ::testing::HasSubstr("if [ \"$OFFERED\" != \"unknown\" ]; then\n"));
  EXPECT_THAT(*bare.duvovav, ::testing::HasSubstr("(unknown) — recommend unknown, avg CPU ?%"));
  EXPECT_EQ(bare.preconditions[2], "Target instance type unknown is available in eu-west-1");

  // No smaller size: no resize proposal at all.
  for (const OrderedJson& target : {OrderedJson(nullptr), OrderedJson("")}) {
    // Null and the empty string both mean that no smaller type exists. The call must throw, and
    // the message must name the instance; reaching the FAIL line means that a script was produced
    // without a target.
    try {
      rule(kRule)->generate_remediation(
          oversized_finding({{"instance_type", "t3.nano"}, {"recommended_instance_type", target}}));
      FAIL() << "a proposal without a target type";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "AWS-EC2-002: no smaller instance type to propose for i-0abc12");
    }
  }
  // Values are whitelisted before they reach a script.
  EXPECT_THROW(rule(kRule)->generate_remediation(oversized_finding({{"recommended_instance_type", "m5.large;rm"}})),
               ValueError);
}

namespace {

// Runs `script` under bash with a stub `aws` first on PATH. The stub records each call's
// arguments (one line per call), prints "running" for describe-instances and `offered` for
// describe-instance-type-offerings, and fails the first call whose arguments contain
// `fail_once` (when given). Returns the exit status and the recorded calls.
struct StubRun {
  // The exit status of the script, or -1 if the shell did not end normally, for example because of
  // a signal.
  int status;
  // Arguments are joined with spaces after bash has removed the quotes, so the recorded lines
  // differ from the script text in that respect.
  std::vector<std::string> calls;
  // Standard output and standard error together, because the stub's refusal goes to standard
  // error.
  std::string output;
};

// The offered and fail_once values are placed between single quotes in a shell command, so they
// may contain double quotes but no single quote. An empty fail_once means that no call fails.
StubRun run_under_stub(const std::string& script, const std::string& offered, const std::string& fail_once,
                       const std::string& input) {
  // The process id keeps parallel test processes apart, and the random number separates successive
  // calls within one process.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("oversize-stub-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir / "bin");
  {
    // The inner block closes the stream, so the stub is completely written before bash runs it.
    std::ofstream stub(dir / "bin" / "aws");
    // The call is recorded before the failure is decided, so a refused call appears in the list as
    // well. Each aws call is a new process, so the fact that one has already failed is kept as a
    // file named failed; later calls that match then succeed. Subcommands without a case, such as
    // stop-instances or wait, print nothing and return 0.
    stub << "#!/bin/bash\n"
            "echo \"$*\" >> \"$STUB_DIR/calls\"\n"
            "if [ -n \"$STUB_FAIL_ONCE\" ] && [[ \"$*\" == *\"$STUB_FAIL_ONCE\"* ]] && [ ! -e \"$STUB_DIR/failed\" ]; "
            "then\n"
            "  touch \"$STUB_DIR/failed\"; echo \"stub: refused\" >&2; exit 254\n"
            "fi\n"
            "case \"$2\" in\n"
            "  describe-instances) echo running ;;\n"
            "  describe-instance-type-offerings) echo \"$STUB_OFFERED\" ;;\n"
            "esac\n";
  }
  // Without the execute permission bash could not run the stub when it looks for aws on PATH.
  std::filesystem::permissions(dir / "bin" / "aws", std::filesystem::perms::owner_all);
  { std::ofstream(dir / "script.sh") << script; }
  { std::ofstream(dir / "input") << input; }
  // Changes to the new directory first, so the relative names for script, input and output resolve
  // there. The stub's directory comes before the system ones on PATH, and the variables set here
  // apply to this bash run and the processes it starts.
  std::string command = "cd '";
  command.append(dir.string()).append("' && PATH='").append((dir / "bin").string());
  command.append(":/usr/bin:/bin' STUB_DIR='");
  command.append(dir.string()).append("' STUB_OFFERED='").append(offered).append("' STUB_FAIL_ONCE='");
  command.append(fail_once).append("' bash script.sh < input > output 2>&1");
  const int raw = std::system(command.c_str());
  StubRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, {}, {}};
  // If the script made no aws call the file does not exist, the stream fails to open and the list
  // stays empty.
  std::ifstream calls(dir / "calls");
  for (std::string line; std::getline(calls, line);) run.calls.push_back(line);
  std::ifstream output(dir / "output");
  run.output.assign(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>());
  // The calls and the output are already copied into the result, so the directory can go.
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace

// Runs the generated script with a failure at different steps and compares the exact sequence of
// aws calls. In each case that reaches stop-instances, the last recorded call must be a
// start-instances that succeeds.
TEST(OversizedEC2Instance, ResizeScriptNeverLeavesTheInstanceStopped) {
  const std::string script = *rule(kRule)
                                  ->generate_remediation(oversized_finding(
                                      {{"instance_type", "m5.xlarge"}, {"recommended_instance_type", "m5.large"}}))
                                  .cli_script;
  const std::string r = " --region eu-west-1";
  // These strings are the calls as the stub records them, without the single quotes that surround
  // the query and the JSON in the script.
  const std::string describe = "ec2 describe-instances --instance-ids i-0abc12" + r +
                               " --query Reservations[0].Instances[0].State.Name --output text";
  const std::string offerings = "ec2 describe-instance-type-offerings --location-type region --filters "
                                "Name=instance-type,Values=m5.large" + r +
                                " --query InstanceTypeOfferings[0].InstanceType --output text";
  const std::string stop = "ec2 stop-instances --instance-ids i-0abc12" + r;
  const std::string wait = "ec2 wait instance-stopped --instance-ids i-0abc12" + r;
  const std::string to_large = "ec2 modify-instance-attribute --instance-id i-0abc12 --instance-type {\"Value\": "
                               "\"m5.large\"}" + r;
  const std::string to_xlarge = "ec2 modify-instance-attribute --instance-id i-0abc12 --instance-type {\"Value\": "
                                "\"m5.xlarge\"}" + r;
  const std::string start = "ec2 start-instances --instance-ids i-0abc12" + r;

  struct Case {
    std::string name, offered, fail_once, input;
    bool succeeds;  // exit status 0, else non-zero
    std::vector<std::string> calls;
    std::string output;  // a fragment of what the script printed
  };
  // In the modify case the failing text includes quotes and a brace, so it matches only the change
  // to m5.large and not the offering check, which has the bare name. In the start case the first
  // start is refused, restore sets m5.xlarge again, and the second start succeeds because the stub
  // fails only once; the exit status still reports the failure. Declining the prompt is a normal
  // end with status 0.
  const std::vector<Case> cases = {
      // DescribeInstanceTypeOfferings answers an empty list for a type the region lacks: "None".
      {"not offered", "None", "", "YES\n", false, {describe, offerings}, "not offered in eu-west-1. Aborting."},
      {"not confirmed", "m5.large", "", "no\n", true, {describe, offerings}, "Aborted."},
      {"modify fails", "m5.large", "\"m5.large\"}", "YES\n", false,
       {describe, offerings, stop, wait, to_large, to_xlarge, start}, "restoring m5.xlarge and starting it again"},
      {"start refused", "m5.large", "start-instances", "YES\n", false,
       {describe, offerings, stop, wait, to_large, start, to_xlarge, start}, "restoring m5.xlarge"},
      {"happy path", "m5.large", "", "YES\n", true, {describe, offerings, stop, wait, to_large, start},
       "Resized i-0abc12 from m5.xlarge to m5.large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StubRun run = run_under_stub(script, c.offered, c.fail_once, c.input);
    if (c.succeeds) {
      EXPECT_EQ(run.status, 0) << run.output;
    } else {
      EXPECT_NE(run.status, 0) << run.output;
    }
    // Compares the full list in order, so a missing, extra or misplaced call fails the case. The
    // script's own output is printed to show where it stopped.
    EXPECT_EQ(run.calls, c.calls) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr(c.output));
  }
}

}  // namespace instance_oversize_test
