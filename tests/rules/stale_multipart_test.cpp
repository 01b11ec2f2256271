// GCC 12 at -O3 reports overlaps that cannot happen inside the std::string concatenations that
// build this file's replies and commands (a known false -Wrestrict).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_aws.hpp"
#include "support/lifecycle_script.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "support/s3_replies.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/orphaned/stale_multipart.hpp"

namespace stale_multipart_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using namespace tarnveldo::testing::s3_replies;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {
const char* kRule = "AWS-S3-003";
// Upload ages are counted back from this fixed moment, so expected dates and ages do not depend on
// the day the tests run.
const char* kScan = "2030-03-01T00:00:00Z";
constexpr long long kGiB = 1073741824LL;

// An upload started `seconds_before` the scan time; nothing for Initiated when negative.
struct Upload {
  std::string key;
  long long seconds_before;
};
// Each UploadId is derived from its key, "exact" giving "id-exact", so a test can predict it. Keys
// are written without XML escaping and must therefore be plain text.
std::string uploads_xml(const std::vector<Upload>& uploads) {
  std::string xml = "<ListMultipartUploadsResult>";
  for (const auto& u : uploads) {
    xml.append("<Upload><Key>").append(u.key).append("</Key><UploadId>id-").append(u.key).append("</UploadId>");
    // Zero still writes an Initiated element, equal to the scan time; only a negative value leaves
    // it out.
    if (u.seconds_before >= 0) {
      const auto when = at(kScan) - std::chrono::seconds(u.seconds_before);
      xml.append("<Initiated>").append(core::datetime::iso_z(when)).append("</Initiated>");
    }
    xml.append("</Upload>");
  }
  return xml + "</ListMultipartUploadsResult>";
}
std::string parts_xml(long long bytes) {
  return "<ListPartsResult><Part><PartNumber>1</PartNumber><Size>" + std::to_string(bytes) +
         "</Size></Part></ListPartsResult>";
}
// Adding 0.5 before the cast rounds to the nearest second, so a product that lands just under a
// whole number does not lose one. 6.96 days become 601344 seconds. The cast truncates toward zero,
// so this rounding holds for non-negative input only.
long long days(double d) { return static_cast<long long>(d * 86400.0 + 0.5); }

// The reads of a bucket of us-east-1 without tags or lifecycle, up to its upload listing.
void bucket_reads(FakeAws& fake, const std::string& name, const std::vector<Upload>& uploads) {
  fake.on_xml("GET /" + name, "<LocationConstraint/>");
  fake.on_xml("GET /" + name, kNoTagSet, 404);
  fake.on_xml("GET /" + name, kNoLifecycle, 404);
  fake.on_xml("GET /" + name, uploads_xml(uploads));
}

// rfind with start position 0 can match only at the beginning, which makes it a prefix test. End
// the prefix with a slash to count reads of objects in a bucket without the reads of the bucket
// itself.
int count_of(const FakeAws& fake, const std::string& prefix) {
  int n = 0;
  for (const auto& r : fake.requests()) n += r.path.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}
}  // namespace

// Checks the two helpers of the rule directly, without a scan: has_abort_incomplete_rule on one
// lifecycle reply per case, then stale_uploads on a listing with five uploads around the seven-day
// limit.
TEST(IncompleteMultipartUploads, AbortRuleAndStaleUploadReads) {
  struct LifecycleCase {
    const char* what;
    std::string body;
    int status;
    int expected;  // 1 protected, 0 not, -1 the read fails
  };
  const std::string enabled_abort =
      "<LifecycleConfiguration><Rule><ID>a</ID><Filter><Prefix>tmp/</Prefix></Filter><Status>Enabled</Status>"
      "<AbortIncompleteMultipartUpload><DaysAfterInitiation>30</DaysAfterInitiation>"
      "</AbortIncompleteMultipartUpload></Rule></LifecycleConfiguration>";
  // A bucket counts as protected only when an enabled rule has an abort block with a day count.
  // The first case has a 30-day limit and a "tmp/" filter and still protects; the third is
  // enabled, but its block is empty and does not. A 404 for a missing configuration is a plain
  // "no", unlike the 403, which is an error.
  const std::vector<LifecycleCase> cases = {
      {"enabled abort rule, any days and filter", enabled_abort, 200, 1},
      {"disabled abort rule",
       "<LifecycleConfiguration><Rule><Status>Disabled</Status><AbortIncompleteMultipartUpload><DaysAfterInitiation>"
       "1</DaysAfterInitiation></AbortIncompleteMultipartUpload></Rule></LifecycleConfiguration>",
       200, 0},
      {"enabled rule with an empty block",
       "<LifecycleConfiguration><Rule><Status>Enabled</Status><AbortIncompleteMultipartUpload/></Rule>"
       "</LifecycleConfiguration>",
       200, 0},
      {"enabled expiry only",
       "<LifecycleConfiguration><Rule><Status>Enabled</Status><Expiration><Days>3</Days></Expiration></Rule>"
       "</LifecycleConfiguration>",
       200, 0},
      {"no configuration", kNoLifecycle, 404, 0},
      {"refused read", kDenied, 403, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAws fake;
    fake.on_xml("GET /b", c.body, c.status);
    auto session = fake.session();
    auto s3 = session.client("s3", "us-east-1");
    // Created before the call under test so that the message logged during the call is captured.
    log::CaptureSink sink;
    if (c.expected < 0) {
      // A refused read must throw: returning false would make an unreadable bucket look
      // unprotected and let it be reported.
      EXPECT_THROW(rules::orphaned::has_abort_incomplete_rule(*s3, "b"), aws::ServiceError);
      EXPECT_TRUE(sink.contains("Lifecycle check error for b: "));
    } else {
      EXPECT_EQ(rules::orphaned::has_abort_incomplete_rule(*s3, "b"), c.expected == 1);
    }
  }

  // 7.0 days is stale, 6.96 days (7.0 once rounded) is not; no Initiated is passed over; a time
  // without zone is UTC; an upload after the scan time is not stale.
  FakeAws fake;
  // "future" starts with age 0, which gives it the scan time as its Initiated text; that text is
  // then found and moved one day ahead. Upload cannot express a later time itself, because
  // negative ages mean "no date".
  std::string body = uploads_xml({{"exact", days(7.0)}, {"almost", days(6.96)}, {"undated", -1}, {"old", days(20.25)},
                                  {"future", 0}});
  const std::string old_initiated = core::datetime::iso_z(at(kScan) - std::chrono::seconds(days(20.25)));
  // The search text comes from the same iso_z call that uploads_xml used, so it matches exactly.
  // 20.25 days before the scan is 2030-02-08T18:00:00Z, and the replacement drops the Z. If the
  // text were not found, replace would throw out_of_range.
  body.replace(body.find(old_initiated), old_initiated.size(), "2030-02-08T18:00:00");
  body.replace(body.find(core::datetime::iso_z(at(kScan))), core::datetime::iso_z(at(kScan)).size(),
               "2030-03-02T00:00:00Z");
  fake.on_xml("GET /b", body);
  auto session = fake.session();
  auto s3 = session.client("s3", "us-east-1");
  const auto stale = rules::orphaned::stale_uploads(*s3, "b", at(kScan));
  // Of the five uploads only "exact" and "old" remain, in listing order. The limit is compared
  // with the unrounded age: 601344 seconds for "almost" is short of the 604800 in seven days,
  // though it would print as 7.0.
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].key, "exact");
  EXPECT_EQ(stale[0].upload_id, "id-exact");
  EXPECT_EQ(stale[0].age_days, 7.0);
  // Output dates carry "+00:00" whether the reply had a Z, as here, or no zone, as for "old".
  EXPECT_EQ(stale[0].initiated, "2030-02-22T00:00:00+00:00");
  EXPECT_EQ(stale[1].key, "old");
  EXPECT_EQ(stale[1].initiated, "2030-02-08T18:00:00+00:00");
  EXPECT_EQ(stale[1].age_days, 20.2);  // 20.25 to even
}

// Money, confidence and the whole-day lookback from one bucket's stale uploads and parts.
TEST(IncompleteMultipartUploads, MoneyConfidenceAndLookback) {
  struct Case {
    const char* what;
    // The oldest age may stand anywhere in the list, so the rule has to search for the maximum and
    // cannot take the first or last upload.
    std::vector<double> ages;
    long long bytes_first;  // the first upload's parts; the others have none
    double size_gb;
    double waste;
    const char* confidence;
    double lookback;
  };
  // The amounts fit 0.023 dollars per GB: 10 GB give 0.23, and 25 GB give 0.575, expected as 0.57.
  // Lookback is the oldest age rounded to a whole day with halves going to the even number, so
  // 10.5 gives 10 and 13.5 gives 14. Ages 14.9 and 15.0 share the lookback 15 but differ in
  // confidence, so the rounded value alone cannot decide it.
  const std::vector<Case> cases = {
      {"5 GB, one upload of 10.4 days", {10.4}, 5 * kGiB, 5.0, 0.11, "LOW", 10.0},
      {"10 GB, one upload of 10.5 days", {10.5}, 10 * kGiB, 10.0, 0.23, "MEDIUM", 10.0},
      {"25 GB, five uploads, oldest 15.0", {8, 9, 15.0, 10, 7}, 25 * kGiB, 25.0, 0.57, "HIGH", 15.0},
      {"0 bytes, five uploads, oldest 14.9", {8, 14.9, 9, 10, 7}, 0, 0.0, 0.0, "MEDIUM", 15.0},
      {"12.5 days to even", {12.5}, 1, 0.0, 0.0, "MEDIUM", 12.0},
      {"13.5 days to even", {13.5}, 1, 0.0, 0.0, "MEDIUM", 14.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("GET /", listing({"b"}));
    std::vector<Upload> uploads;
    for (std::size_t i = 0; i < c.ages.size(); ++i) uploads.push_back({"k" + std::to_string(i), days(c.ages[i])});
    bucket_reads(fake, "b", uploads);
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      // Only the first upload has bytes, so the bucket's total equals bytes_first however many
      // uploads the case lists.
      fake.on_xml("GET /b/" + uploads[i].key, i == 0 ? parts_xml(c.bytes_first) : "<ListPartsResult/>");
    }
    auto session = fake.session();
    auto estimator = std::make_shared<const pricing::CostEstimator>(0.8);
    const RuleRun run = run_rule(kRule, session, scan_options(at(kScan), true, estimator));
    // This check comes before the assertion on the failure, which would end the test, so
    // mismatched requests are still printed when the scan itself fails.
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    ASSERT_FALSE(run.failure) << *run.failure;
    ASSERT_EQ(run.findings.size(), 1u);
    const auto& f = run.findings[0];
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    // The discount is applied to the rounded estimate, for example 0.23 for 10 GB, and not to the
    // raw product of size and price.
    EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator->apply_discount(c.waste));
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.evidence["estimated_size_gb"], c.size_gb);
    EXPECT_EQ(f.evidence["lookback_days"], c.lookback);
    // JSON numbers compare equal across integer and float, so the line above would accept 10 for
    // 10.0. The type matters because the two are written differently in a dump.
    EXPECT_TRUE(f.evidence["lookback_days"].is_number_float());
    EXPECT_EQ(f.evidence["stale_upload_count"], static_cast<long long>(c.ages.size()));
  }
}

// Twelve stale uploads: ten ListParts calls, the count covers all twelve; a failed parts read adds
// nothing and fails the rule with the finding kept. A bucket on the second page is examined.
TEST(IncompleteMultipartUploads, CappedPartsAndFailedPartsRead) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  // The first page holds no buckets but has a continuation token. An empty page must not end the
  // listing, or "many" would never be seen.
  fake.on_xml("GET /", listing({}, "p2"));
  fake.on_xml("GET /", listing({"many"}));
  std::vector<Upload> uploads;
  for (int i = 0; i < 12; ++i) uploads.push_back({"k" + std::to_string(i), days(8)});
  bucket_reads(fake, "many", uploads);
  // Replies exist for k0 to k9 only, so reading parts of k10 or k11 would find none. Nine of the
  // ten give 1 GiB each and k2 is refused, which leads to the 9.0 GB and the 0.21 expected below.
  for (int i = 0; i < 10; ++i) {
    if (i == 2) {
      fake.on_xml("GET /many/k2", kDenied, 403);
    } else {
      fake.on_xml("GET /many/k" + std::to_string(i), parts_xml(kGiB));
    }
  }
  log::CaptureSink sink;
  auto session = fake.session();
  const RuleRun run = run_rule(kRule, session, scan_options(at(kScan), false));
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  // The trailing slash leaves out the bucket-level reads of "/many". The refused k2 uses up one of
  // the ten calls; no further upload is read in its place.
  EXPECT_EQ(count_of(fake, "/many/"), 10);
  ASSERT_EQ(ids(run.findings), std::vector<std::string>{"many"});
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("many (upload parts)"));
  EXPECT_TRUE(sink.contains("Cannot list parts for many/k2: "));
  const auto& f = run.findings[0];
  // Comparing dumps fixes the key order and the number types too: the upload count is written as
  // 12, the ages and the size as 8.0 and 9.0. The count covers uploads whose parts were not read,
  // so the size can be lower than the real total.
  EXPECT_EQ(f.evidence.dump(), ordered_json({{"stale_upload_count", 12},
                                             {"max_age_days", 8.0},
                                             {"estimated_size_gb", 9.0},
                                             {"has_abort_lifecycle_rule", false},
                                             {"lookback_days", 8.0},
                                             {"blast_radius_reason",
                                              "Aborting stale incomplete uploads does not affect completed objects"},
                                             {"cost_estimate_quality", "approximate"}})
                                   .dump());
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.21);
  // No estimator was given to scan_options, so the finding has an estimate but no adjusted amount.
  EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.blast_radius, core::BlastRadiusLevel::LOW);
}

// Failed reads that decide whether a bucket is reported skip it and fail the rule; a tag with an
// empty value is a tag, one without a value is a failed tag read.
TEST(IncompleteMultipartUploads, FailedReadsAndTags) {
  // A status of 0 marks a read that must not happen, since an earlier one already failed; the loop
  // registers no reply for it.
  struct Case {
    const char* what;
    std::string tags;
    int tag_status;
    std::string lifecycle;
    int lifecycle_status;
    std::string uploads;
    int upload_status;
    bool reported;
  };
  const std::string stale = uploads_xml({{"k", days(9)}});
  const std::string empty_owner = "<Tagging><TagSet><Tag><Key>Owner</Key><Value></Value></Tag></TagSet></Tagging>";
  const std::string owner = "<Tagging><TagSet><Tag><Key>Owner</Key><Value>ana</Value></Tag></TagSet></Tagging>";
  // S3 sends an empty Value element for an empty tag value, so a tag with no Value element at all
  // is taken as a malformed reply and not as "".
  const std::string no_value = "<Tagging><TagSet><Tag><Key>Owner</Key></Tag></TagSet></Tagging>";
  const std::vector<Case> cases = {
      {"owner tag", owner, 200, kNoLifecycle, 404, stale, 200, true},
      {"empty owner value", empty_owner, 200, kNoLifecycle, 404, stale, 200, true},
      {"tag without value", no_value, 200, "", 0, "", 0, false},
      {"refused tags", kDenied, 403, "", 0, "", 0, false},
      {"refused lifecycle", kNoTagSet, 404, kDenied, 403, "", 0, false},
      {"refused upload listing", kNoTagSet, 404, kNoLifecycle, 404, kDenied, 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    // "ok" follows "b" in the listing and is readable in each case, which shows that a skipped
    // bucket does not stop the scan of the next one.
    fake.on_xml("GET /", listing({"b", "ok"}));
    fake.on_xml("GET /b", "<LocationConstraint/>");
    fake.on_xml("GET /b", c.tags, c.tag_status);
    if (c.lifecycle_status) fake.on_xml("GET /b", c.lifecycle, c.lifecycle_status);
    if (c.upload_status) fake.on_xml("GET /b", c.uploads, c.upload_status);
    // Parts are read only for a bucket that got through the tag, lifecycle and upload reads.
    if (c.reported) fake.on_xml("GET /b/k", parts_xml(0));
    bucket_reads(fake, "ok", {{"k", days(9)}});
    fake.on_xml("GET /ok/k", parts_xml(0));
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(at(kScan)));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    if (c.reported) {
      ASSERT_FALSE(run.failure) << *run.failure;
      ASSERT_EQ(ids(run.findings), (std::vector<std::string>{"b", "ok"}));
      // Here an empty Owner value leaves the bucket UNOWNED although the tag is kept in the
      // finding. The unused-secret rule differs: it counts the key alone as ownership, so shared
      // ownership code has to keep both behaviours.
      const bool named = c.tags == owner;
      EXPECT_EQ(run.findings[0].ownership_signal,
                named ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED);
      EXPECT_EQ(run.findings[0].tags, (ordered_json{{"Owner", named ? "ana" : ""}}));
      EXPECT_EQ(run.findings[1].tags, ordered_json::object());
      EXPECT_EQ(run.findings[1].ownership_signal, core::OwnershipSignal::UNOWNED);
    } else {
      EXPECT_EQ(ids(run.findings), std::vector<std::string>{"ok"});
      ASSERT_TRUE(run.failure);
      // The failure names the bucket that was passed over, so a missing finding can be told apart
      // from a bucket with nothing to report.
      EXPECT_THAT(*run.failure, ::testing::HasSubstr("b (skipped)"));
    }
  }
}

// Moto serves the whole scan (its uploads are dated 2010, always stale).
TEST(IncompleteMultipartUploads, StaleUploadsOnMoto) {
  TARNVELDO_REQUIRE_MOTO();
  MotoServer::instance()->reset();
  // Each bucket left out of the result has its own reason: mp-protected has an enabled abort rule,
  // mp-none has no upload, mp-exempt is exempt until 2200, and mp-west lies in us-west-2. The rule
  // on mp-disabled is switched off and gives no protection. The uploads are never completed, so
  // their small parts do not meet the S3 minimum part size.
  MotoServer::instance()->seed(R"(
s3 = boto3.client("s3", region_name=region)
for name in ["mp-stale", "mp-protected", "mp-disabled", "mp-none", "mp-exempt"]:
    s3.create_bucket(Bucket=name)
boto3.client("s3", region_name="us-west-2").create_bucket(
    Bucket="mp-west", CreateBucketConfiguration={"LocationConstraint": "us-west-2"})
def upload(bucket, key, sizes):
    client = boto3.client("s3", region_name="us-west-2" if bucket == "mp-west" else region)
    uid = client.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
    for i, size in enumerate(sizes):
        client.upload_part(Bucket=bucket, Key=key, UploadId=uid, PartNumber=i + 1, Body=b"x" * size)
upload("mp-stale", "a", [1024, 2048])
upload("mp-stale", "b", [4096])
for name in ["mp-protected", "mp-disabled", "mp-exempt", "mp-west"]:
    upload(name, "a", [10])
def lifecycle(bucket, status):
    s3.put_bucket_lifecycle_configuration(Bucket=bucket, LifecycleConfiguration={"Rules": [
        {"ID": "abort", "Status": status, "Filter": {"Prefix": ""},
         "AbortIncompleteMultipartUpload": {"DaysAfterInitiation": 3}}]})
lifecycle("mp-protected", "Enabled")
lifecycle("mp-disabled", "Disabled")
s3.put_bucket_tagging(Bucket="mp-disabled", Tagging={"TagSet": [{"Key": "Team", "Value": "data"}]})
s3.put_bucket_tagging(Bucket="mp-exempt", Tagging={"TagSet": [{"Key": "tarnveldo:exempt", "Value": "2200-01-01"}]})
)");
  auto session = moto_session();
  const RuleRun run = run_rule(kRule, session, scan_options(at(kScan)));
  ASSERT_FALSE(run.failure) << *run.failure;
  // The order is checked as well: mp-stale is created before mp-disabled in the seed, though it
  // sorts after it by name.
  ASSERT_EQ(ids(run.findings), (std::vector<std::string>{"mp-stale", "mp-disabled"}));
  const auto& stale = run.findings[0];
  EXPECT_EQ(stale.evidence["stale_upload_count"], 2);
  // The parts of both uploads add up to 1024 + 2048 + 4096 = 7168 bytes, which rounds to 0.0 GB.
  // The bucket is still reported, so a zero cost does not suppress a finding.
  EXPECT_EQ(stale.evidence["estimated_size_gb"], 0.0);
  EXPECT_EQ(stale.estimated_monthly_waste_usd, 0.0);
  // Two uploads reach HIGH here because of their great age, so a high upload count is not a
  // requirement for it.
  EXPECT_EQ(stale.confidence, core::Confidence::HIGH);
  EXPECT_EQ(stale.category, core::Category::ORPHANED);
  EXPECT_EQ(stale.finding_class, "hygiene");
  EXPECT_EQ(stale.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(run.findings[1].ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(run.findings[1].evidence["stale_upload_count"], 1);
}

TEST(IncompleteMultipartUploads, RemediationTexts) {
  const auto r = rule(kRule)->generate_remediation(
      bucket_finding(kRule, "logs-2023.archive", 0.57, {{"stale_upload_count", 12}}));
  // Putting a lifecycle configuration replaces the whole existing one, which is why the script
  // reads first and stops if rules other than its own are present. Its own rule ID is left out of
  // that count, so a second run is allowed. The quoted LIFECYCLE marker keeps the shell from
  // expanding anything inside the JSON.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo Remediation — AWS-S3-003\n"
            "# Bucket: logs-2023.archive\n"
            "# Est. Monthly Savings: $0.57\n"
            "#\n"
            "# Adds an AbortIncompleteMultipartUpload lifecycle rule.\n"
            "set -euo pipefail\n"
            "\n"
            "BUCKET=\"logs-2023.archive\"\n"
            "WORKDIR=$(mktemp -d)\n"
            "trap 'rm -rf \"$WORKDIR\"' EXIT\n"
            "\n"
            "# Check for existing lifecycle rules before overwriting\n"
            "if CURRENT=$(aws s3api get-bucket-lifecycle-configuration --bucket $BUCKET --output json "
            "2>\"$WORKDIR/get.err\"); then\n"
            "  EXISTING=$(printf '%s' \"$CURRENT\" | python3 -c \"import sys,json; d=json.load(sys.stdin); "
            "rules=[r for r in d.get('Rules',[]) if r.get('ID')!='tarnveldo-abort-incomplete']; print(len(rules))\")\n"
            "elif grep -q NoSuchLifecycleConfiguration \"$WORKDIR/get.err\"; then\n"
            "  EXISTING=0\n"
            "else\n"
            "  echo \"ERROR: cannot read the lifecycle configuration of $BUCKET; nothing was changed.\"\n"
            "  cat \"$WORKDIR/get.err\" >&2\n"
            "  exit 1\n"
            "fi\n"
            "if [ \"$EXISTING\" != \"0\" ]; then\n"
            "  echo \"ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be overwritten.\"\n"
            "  echo \"Review and merge them manually, or remove them before re-running.\"\n"
            "  aws s3api get-bucket-lifecycle-configuration --bucket $BUCKET\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "cat > \"$WORKDIR/lifecycle-abort.json\" << 'LIFECYCLE'\n"
            "{\n"
            "  \"Rules\": [\n"
            "    {\n"
            "      \"ID\": \"tarnveldo-abort-incomplete\",\n"
            "      \"Status\": \"Enabled\",\n"
            "      \"Filter\": {\"Prefix\": \"\"},\n"
            "      \"AbortIncompleteMultipartUpload\": {\n"
            "        \"DaysAfterInitiation\": 7\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "LIFECYCLE\n"
            "\n"
            "echo \"About to add abort-incomplete-multipart lifecycle rule to $BUCKET\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws s3api put-bucket-lifecycle-configuration --bucket $BUCKET --lifecycle-configuration "
            "\"file://$WORKDIR/lifecycle-abort.json\"\n"
            "echo \"Lifecycle rule applied to $BUCKET\"\n");
  // Comparing text cannot show that bash is able to parse the script, so its syntax is checked
  // separately.
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  // The resource label turns the dash and the dots of the bucket name into underscores, because
  // Terraform does not allow a dot in a label; the bucket argument keeps the real name.
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo Remediation — AWS-S3-003\n"
            "# Bucket: logs-2023.archive\n"
            "\n"
            "resource \"aws_s3_bucket_lifecycle_configuration\" \"tarnveldo_abort_logs_2023_archive\" {\n"
            "  bucket = \"logs-2023.archive\"\n"
            "\n"
            "  rule {\n"
            "    id     = \"tarnveldo-abort-incomplete\"\n"
            "    status = \"Enabled\"\n"
            "\n"
            "    abort_incomplete_multipart_upload {\n"
            "      days_after_initiation = 7\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The 12 comes from the evidence and the 0.57 from the finding's estimate, so both must reach
  // this text unchanged.
  EXPECT_EQ(*r.duvovav,
            "name: abort-incomplete-logs-2023.archive\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        S3 bucket logs-2023.archive has 12 stale incomplete uploads\n"
            "        Est. savings: $0.57/mo\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: apply abort-incomplete lifecycle rule\n");
  EXPECT_TRUE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"No existing lifecycle rules that would conflict",
                                                       "No active multipart uploads that should complete"}));
  EXPECT_EQ(r.estimated_effort_minutes, 10);
  EXPECT_EQ(r.rollback_steps, std::vector<std::string>{"Remove the abort-incomplete lifecycle rule from the bucket"});
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "None — only affects incomplete uploads, not completed objects");

  // No estimate, a zero estimate and a missing count.
  for (const std::optional<double> waste : {std::optional<double>{}, std::optional<double>{0.0}}) {
    const auto advisory = rule(kRule)->generate_remediation(bucket_finding(kRule, "b", waste, ordered_json::object()));
    EXPECT_THAT(*advisory.cli_script, ::testing::HasSubstr("# Est. Monthly Savings: $N/A\n"));
    EXPECT_THAT(*advisory.duvovav, ::testing::HasSubstr("S3 bucket b has 0 stale incomplete uploads\n"
                                                        "        Est. savings: $N/A/mo\n"));
  }
  // Inside the double quotes of the BUCKET assignment bash would run "$(id)" as a command, so such
  // a name has to be refused before a script is returned.
  EXPECT_ANY_THROW(rule(kRule)->generate_remediation(bucket_finding(kRule, "b$(id)", 1.0, {})));
}

// The script never writes over a configuration it could not read or that holds other rules.
TEST(IncompleteMultipartUploads, LifecycleScriptUnderStubAws) {
  // Runs the generated script itself with a stub in place of the aws command. The mode selects how
  // the stub answers the lifecycle read, and the input is what the user types at the confirmation
  // prompt.
  const core::Finding finding = bucket_finding(kRule, "my-bucket", 1.5, {{"stale_upload_count", 2}});
  const std::string script = *rule(kRule)->generate_remediation(finding).cli_script;
  struct Case {
    const char* mode;
    const char* input;
    bool ok;  // status 0
    bool put;
  };
  // Answering "no" ends with status 0 but without a put: declining is not an error. "own" goes
  // through because the script leaves its own rule ID out of the count, and "other" stops before
  // the prompt, so its YES has no effect.
  const std::vector<Case> cases = {
      {"refused", "YES\n", false, false},  {"garbage", "YES\n", false, false}, {"other", "YES\n", false, false},
      {"absent", "no\n", true, false},     {"absent", "YES\n", true, true},    {"own", "YES\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " / " + c.input);
    const LifecycleScriptRun run = run_lifecycle_script(script, c.mode, c.input, "tarnveldo-abort-incomplete");
    EXPECT_EQ(run.status == 0, c.ok) << run.output;
    EXPECT_EQ(put_called(run), c.put) << ::testing::PrintToString(run.calls);
    ASSERT_FALSE(run.calls.empty());
    // The first aws call has to be the read; a write ahead of it could replace rules that nobody
    // had looked at.
    EXPECT_EQ(run.calls[0], "s3api get-bucket-lifecycle-configuration --bucket my-bucket --output json");
    if (std::string(c.mode) == "other") {
      EXPECT_EQ(run.status, 1);
    }
    if (std::string(c.mode) == "refused") {
      EXPECT_THAT(run.output, ::testing::HasSubstr("ERROR: cannot read the lifecycle configuration of my-bucket"));
    }
    if (c.put) {
      EXPECT_THAT(run.document, ::testing::HasSubstr("\"ID\": \"tarnveldo-abort-incomplete\""));
      // The 7 days written to the bucket match the age at which stale_uploads starts to count an
      // upload.
      EXPECT_EQ(json::parse(run.document)["Rules"][0]["AbortIncompleteMultipartUpload"]["DaysAfterInitiation"], 7);
      const fs::path document(run.document_path);
      EXPECT_EQ(document.filename(), "lifecycle-abort.json");
      // The file must lie in a directory of its own, made by mktemp -d, and not directly in the
      // shared temporary directory. The script's EXIT trap deletes that directory, so it has to be
      // gone once the run has ended, and the stub's copy of the document is what gets checked.
      EXPECT_NE(document.parent_path(), fs::temp_directory_path());
      EXPECT_FALSE(fs::exists(document.parent_path())) << "the private directory is removed";
    }
  }
}

}  // namespace stale_multipart_test
