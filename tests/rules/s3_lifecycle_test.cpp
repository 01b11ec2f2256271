// GCC 12 at -O3 reports overlaps that cannot happen inside the std::string concatenations that
// build this file's replies (a known false -Wrestrict).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "support/fake_aws.hpp"
#include "support/lifecycle_script.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "support/s3_replies.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/rules/overprovisioned/storage_class_fit.hpp"
#include "tarnveldo/rules/overprovisioned/versions_unexpired.hpp"

namespace s3_lifecycle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using namespace tarnveldo::testing::s3_replies;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {
// The two rule ids under test. They pick the rule to run, and they must also appear in the
// findings and in the headers of the generated texts.
const char* kStorageRule = "AWS-S3-002";
const char* kVersionsRule = "AWS-S3-004";
// The moment handed to the scans. The moto seed scripts repeat it as SCAN and date their metric
// points one or two days earlier, so both must change together; otherwise the points leave the
// 3-day lookback and the sizes vanish.
const char* kScan = "2030-03-01T00:00:00Z";
// Bytes in one GiB, 2^30. Sizes sent to CloudWatch are in bytes while the evidence states them
// divided by this, so 100 * kGiB comes back as 100.0.
constexpr double kGiB = 1073741824.0;

// The S3 and CloudWatch requests of a run, as "Operation bucket" (the bucket named by Bucket or
// by the BucketName dimension).
class RequestLog {
 public:
  // Returns a session whose guard records each request into this object. The guard captures this,
  // so the log must outlive the returned session; the tests declare the log first so that it is
  // destroyed last.
  aws::Session watch(const aws::Session& session) {
    return session.with_guard([this](const std::string&, const std::string& operation, const json& request) {
      std::string bucket;
      // S3 requests carry the bucket at the top level, CloudWatch requests in a dimension. A
      // request with neither, such as the bucket listing, is stored with an empty name and so
      // matches no named bucket later.
      if (request.contains("Bucket")) bucket = request["Bucket"].get<std::string>();
      for (const auto& dimension : request.value("Dimensions", json::array())) {
        if (dimension.value("Name", "") == "BucketName") bucket = dimension.value("Value", "");
      }
      // The lock is taken only around the append, after the name has been worked out. It guards
      // seen_ should requests arrive from several threads.
      const std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(operation + " " + bucket);
    });
  }
  // The operations asked for `bucket`, in order.
  std::vector<std::string> of(const std::string& bucket) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // The leading space makes the match cover the whole name: " ok" matches "GetBucketTagging ok"
    // but not an entry for a bucket called "book". Bucket names hold no spaces, so the suffix is
    // unambiguous.
    const std::string suffix = " " + bucket;
    for (const auto& entry : seen_) {
      // The size test comes first because compare would otherwise start at a wrapped-around
      // position and throw for entries shorter than the suffix.
      if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(entry.substr(0, entry.size() - suffix.size()));
      }
    }
    return out;
  }

 private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// One rule, and a disabled one. The storage class test expects it to count as an existing
// lifecycle all the same, because what matters there is that a rule is present, not that it is
// active.
const std::string kOneLifecycleRule =
    "<LifecycleConfiguration><Rule><ID>r</ID><Status>Disabled</Status><Expiration><Days>3</Days></Expiration></Rule>"
    "</LifecycleConfiguration>";
// This configuration is disabled as well, yet a bucket with this reply must be stated as having
// Intelligent-Tiering.
const std::string kTiering =
    "<ListBucketIntelligentTieringConfigurationsOutput><IsTruncated>false</IsTruncated>"
    "<IntelligentTieringConfiguration><Id>all</Id><Status>Disabled</Status><Tiering><Days>90</Days>"
    "<AccessTier>ARCHIVE_ACCESS</AccessTier></Tiering></IntelligentTieringConfiguration>"
    "</ListBucketIntelligentTieringConfigurationsOutput>";
// CloudWatch answers in JSON here while S3 answers in XML, so its denial needs its own body beside
// kDenied.
const std::string kCloudWatchDenied = R"({"__type":"AccessDenied","message":"denied"})";
}  // namespace

// ---------------------------------------------------------------------------------------------
// AWS-S3-002

// Sizes, lifecycle rules, tags, exemptions and regions against moto (which keeps no
// Intelligent-Tiering configuration, so every bucket lacks one).
TEST(S3StorageClassOptimization, SizesLifecycleTagsAndRegionsOnMoto) {
  // Stands before the first use of MotoServer::instance(), which the next lines dereference
  // without a check.
  TARNVELDO_REQUIRE_MOTO();
  // The server is shared between tests, and the assertions below compare the full list of
  // findings. Buckets left by another test would show up in the listing and break them.
  MotoServer::instance()->reset();
  // The sizes sit on the edges of the rule: exactly 100 GiB is reported, one byte less is not. The
  // 900 GiB buckets would all qualify by size, so their absence from the findings shows that
  // storage type, exemption, parking tag or region kept them out.
  MotoServer::instance()->seed(R"(
import datetime
SCAN = datetime.datetime(2030, 3, 1, tzinfo=datetime.timezone.utc)
GIB = 1073741824
s3 = boto3.client("s3", region_name=region)
cw = boto3.client("cloudwatch", region_name=region)
def bucket(name, size, storage="StandardStorage", tags=None, rules=None):
    s3.create_bucket(Bucket=name)
    if tags:
        s3.put_bucket_tagging(Bucket=name, Tagging={"TagSet": [{"Key": k, "Value": v} for k, v in tags.items()]})
    if rules:
        s3.put_bucket_lifecycle_configuration(Bucket=name, LifecycleConfiguration={"Rules": rules})
    cw.put_metric_data(Namespace="AWS/S3", MetricData=[{"MetricName": "BucketSizeBytes", "Value": size,
        "Timestamp": SCAN - datetime.timedelta(days=1),
        "Dimensions": [{"Name": "BucketName", "Value": name}, {"Name": "StorageType", "Value": storage}]}])
bucket("sc-none", 250.26 * GIB, tags={"Team": "data"})
bucket("sc-exact", 100 * GIB)
bucket("sc-below", 100 * GIB - 1)
bucket("sc-glacier", 900 * GIB, storage="GlacierStorage")
bucket("sc-disabled-rule", 400 * GIB, rules=[{"ID": "d", "Status": "Disabled", "Filter": {"Prefix": ""},
                                               "Expiration": {"Days": 30}}])
bucket("sc-expiry-only", 300 * GIB, rules=[{"ID": "e", "Status": "Enabled", "Filter": {"Prefix": "tmp/"},
                                             "Expiration": {"Days": 7}}])
bucket("sc-exempt", 900 * GIB, tags={"tarnveldo:exempt": "2031-01-01"})
bucket("sc-parked", 900 * GIB, tags={"do-not-delete": "yes"})
s3.create_bucket(Bucket="sc-empty")
boto3.client("s3", region_name="us-west-2").create_bucket(
    Bucket="sc-west", CreateBucketConfiguration={"LocationConstraint": "us-west-2"})
cw.put_metric_data(Namespace="AWS/S3", MetricData=[{"MetricName": "BucketSizeBytes", "Value": 900 * GIB,
    "Timestamp": SCAN - datetime.timedelta(days=1),
    "Dimensions": [{"Name": "BucketName", "Value": "sc-west"}, {"Name": "StorageType", "Value": "StandardStorage"}]}])
)");
  RequestLog log;
  auto session = log.watch(moto_session());
  // The same estimator goes to the scan and to the check of the adjusted amount below, so the
  // expected figure comes from the discount code itself rather than from a copied formula.
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.8);
  const RuleRun run = run_rule(kStorageRule, session, scan_options(at(kScan), true, estimator));
  // The streamed message is evaluated only when the assertion fails, that is, when failure holds a
  // value, so the dereference is valid here and in the similar checks below.
  ASSERT_FALSE(run.failure) << *run.failure;
  // Order counts: the findings follow the order of seeding, not the alphabet. The assertion is
  // fatal because the code below indexes into findings by position.
  ASSERT_EQ(ids(run.findings), (std::vector<std::string>{"sc-none", "sc-exact", "sc-disabled-rule", "sc-expiry-only"}));

  const auto& none = run.findings[0];
  // Comparing the dumped text fixes the key order and the form of the numbers too: 30 must be an
  // integer, where a comparison of values would also accept 30.0. The size 250.26 is rounded to
  // one decimal, giving 250.3.
  EXPECT_EQ(none.evidence.dump(), ordered_json({{"bucket_name", "sc-none"},
                                                {"bucket_size_gb", 250.3},
                                                {"has_lifecycle", false},
                                                {"has_intelligent_tiering", false},
                                                {"estimated_savings_pct", 30},
                                                {"storage_class", "STANDARD"},
                                                {"blast_radius_reason",
                                                 "Lifecycle policy change does not affect bucket consumers"},
                                                {"cost_estimate_quality", "rough"},
                                                {"lookback_days", 3}})
                                      .dump());
  EXPECT_EQ(none.rule_id, kStorageRule);
  EXPECT_EQ(none.resource_type, "s3:bucket");
  EXPECT_EQ(none.category, core::Category::OVERPROVISIONED);
  // us-east-1 is the region S3 reports as an empty location constraint, so the finding must show
  // the resolved name and not the empty string.
  EXPECT_EQ(none.region, "us-east-1");
  EXPECT_EQ(none.confidence, core::Confidence::HIGH);
  EXPECT_EQ(none.blast_radius, core::BlastRadiusLevel::LOW);
  // The expected amounts of this rule all equal size times 0.0069, which is 30 percent of 0.023
  // USD per GB-month: 250.26 * 0.0069 = 1.7268, rounded to 1.73. The comparison of doubles is
  // exact, so the rule must round to cents.
  EXPECT_EQ(none.estimated_monthly_waste_usd, 1.73);
  // The discount is expected on the amount already rounded to 1.73, not on 1.7268.
  EXPECT_EQ(none.adjusted_monthly_waste_usd, estimator->apply_discount(1.73));
  EXPECT_EQ(none.finding_class, "cost");
  EXPECT_EQ(none.tags, (ordered_json{{"Team", "data"}}));
  EXPECT_EQ(none.ownership_signal, core::OwnershipSignal::OWNED);
  // The scan time is rendered with a numeric offset, although it was given with a Z.
  EXPECT_EQ(none.scanned_at, "2030-03-01T00:00:00+00:00");

  struct Expected {
    const char* confidence;
    double waste;
    double size_gb;
    bool has_lifecycle;
  };
  // Waste follows from the size alone: 100 * 0.0069 = 0.69, 400 * 0.0069 = 2.76 and 300 * 0.0069 =
  // 2.07. Confidence also depends on the lifecycle: 400 GiB with a rule is only MEDIUM, while
  // 250.26 GiB without one was HIGH above.
  const std::map<std::string, Expected> expected = {
      {"sc-exact", {"MEDIUM", 0.69, 100.0, false}},          // 0.76
      {"sc-disabled-rule", {"MEDIUM", 2.76, 400.0, true}},   // 0.54: a disabled rule is a rule
      {"sc-expiry-only", {"LOW", 2.07, 300.0, true}},        // 0.48
  };
  for (const auto& f : run.findings) {
    auto it = expected.find(f.resource_id);
    // Skips sc-none, which was checked in full above. The list of ids has already been asserted,
    // so no other finding can slip through here.
    if (it == expected.end()) continue;
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.confidence.value(), it->second.confidence);
    EXPECT_EQ(f.estimated_monthly_waste_usd, it->second.waste);
    EXPECT_EQ(f.evidence["bucket_size_gb"], it->second.size_gb);
    EXPECT_EQ(f.evidence["has_lifecycle"], it->second.has_lifecycle);
    EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNOWNED);
    // A bucket without a tag set must yield an empty object rather than null, and it counts as
    // unowned.
    EXPECT_EQ(f.tags, ordered_json::object());
  }
  // Index 1 is sc-exact by the id check above. Its 0.69 a month is hygiene while the 1.73 of
  // sc-none is cost, so the border between the classes lies between these two amounts.
  EXPECT_EQ(run.findings[1].finding_class, "hygiene");

  // Exempt and parked buckets stop after their tags; small buckets after their size; other
  // regions after their location.
  const std::vector<std::string> up_to_tags = {"GetBucketLocation", "GetBucketTagging"};
  // These two lists also prove that exemption is decided before any metric is read: a skipped
  // bucket costs two requests.
  EXPECT_EQ(log.of("sc-exempt"), up_to_tags);
  EXPECT_EQ(log.of("sc-parked"), up_to_tags);
  EXPECT_EQ(log.of("sc-west"), std::vector<std::string>{"GetBucketLocation"});
  const std::vector<std::string> up_to_size = {"GetBucketLocation", "GetBucketTagging", "GetMetricStatistics"};
  // Three different reasons end at the same point: a size just under the limit, no data point at
  // all, and 900 GiB that exist only as GlacierStorage. In none of them may the lifecycle be read.
  EXPECT_EQ(log.of("sc-below"), up_to_size);
  EXPECT_EQ(log.of("sc-empty"), up_to_size);
  EXPECT_EQ(log.of("sc-glacier"), up_to_size);
  // The full sequence for a reported bucket. The fake endpoint tests below queue their replies in
  // this same order, so a change in the order of reads has to be carried over there.
  EXPECT_EQ(log.of("sc-none"),
            (std::vector<std::string>{"GetBucketLocation", "GetBucketTagging", "GetMetricStatistics",
                                      "GetBucketLifecycleConfiguration", "ListBucketIntelligentTieringConfigurations"}));
}

// Intelligent-Tiering answers, failed reads and owner tags, on the fake endpoint. Each case has a
// bucket "b" of 100 GiB and a bucket "ok" after it without lifecycle or Intelligent-Tiering.
TEST(S3StorageClassOptimization, TieringFailedReadsAndOwnersOnFakeEndpoint) {
  // Most replies in the table are successes, so the status may be left out and falls back to 200.
  struct Reply {
    std::string body;
    int status = 200;
  };
  // One row per situation of bucket b. The confidence, lifecycle and tiering columns are compared
  // only when reported is true; in the other rows they are fillers.
  struct Case {
    const char* what;
    std::vector<Reply> s3;  // b's S3 replies after its location, in order
    bool size_fails;
    bool reported;
    const char* confidence;
    json has_lifecycle, has_tiering;  // as the evidence states them: null when unread
    // A part of the failure text, not the whole of it. A row can have both a finding and a
    // failure, since a single unread setting does not discard the bucket.
    const char* failure;  // nullptr: the rule succeeds
    core::OwnershipSignal ownership = core::OwnershipSignal::UNOWNED;
  };
  // Traced over the rows: one setting present or unread still reports b, at LOW; both present, or
  // both unread, reports nothing. A denied tag or size read skips the bucket altogether, because
  // later steps depend on them. An owner tag holding only blanks counts as no owner.
  const std::vector<Case> cases = {
      {"tiering, no lifecycle", {{kNoTagSet, 404}, {kNoLifecycle, 404}, {kTiering}}, false, true, "LOW", false, true,
       nullptr},
      {"tiering and lifecycle", {{kNoTagSet, 404}, {kOneLifecycleRule}, {kTiering}}, false, false, "", true, true,
       nullptr},
      {"lifecycle denied", {{kNoTagSet, 404}, {kDenied, 403}, {kNoTiering}}, false, true, "LOW", nullptr, false,
       "b (lifecycle configuration)"},
      {"tiering denied", {{kNoTagSet, 404}, {kNoLifecycle, 404}, {kDenied, 403}}, false, true, "LOW", false, nullptr,
       "b (Intelligent-Tiering configurations)"},
      {"both denied", {{kNoTagSet, 404}, {kDenied, 403}, {kDenied, 403}}, false, false, "", true, true,
       "b (lifecycle configuration)"},
      {"tags denied", {{kDenied, 403}}, false, false, "", false, false, "b (skipped)"},
      {"size read fails", {{kNoTagSet, 404}}, true, false, "", false, false, "b (skipped)"},
      {"blank owner", {{tagging("Owner", "  ")}, {kNoLifecycle, 404}, {kNoTiering}}, false, true, "MEDIUM", false,
       false, nullptr},
      {"owner", {{tagging("created-by", "ana")}, {kNoLifecycle, 404}, {kNoTiering}}, false, true, "MEDIUM", false,
       false, nullptr, core::OwnershipSignal::OWNED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new endpoint for each case, so replies left in the queues of one row cannot answer
    // requests of the next.
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("GET /", listing({"b", "ok"}));
    // Location, tags, lifecycle and tiering are all requests on the same path and differ only in
    // their query, so the replies for GET /b are told apart by order alone. This one must come
    // first; the row's own replies follow.
    fake.on_xml("GET /b", location(""));
    for (const auto& reply : c.s3) fake.on_xml("GET /b", reply.body, reply.status);
    // The size reply is queued just for the rows that get that far. A row with a single S3 reply
    // either fails at the tags, where no size may be asked, or has its size read denied.
    if (c.size_fails) {
      // Both buckets use the same CloudWatch operation, so the reply is bound to the bucket by its
      // dimension.
      fake.on_json_matching("GetMetricStatistics", bucket_dimension("b"), kCloudWatchDenied, 400);
    } else if (c.s3.size() > 1) {
      fake.on_json_matching("GetMetricStatistics", bucket_dimension("b"), size_points(100 * kGiB));
    }
    // Bucket ok is complete and healthy in each case. It comes after b in the listing, so finding
    // it shows that trouble with b did not end the scan.
    fake.on_xml("GET /ok", location(""));
    fake.on_xml("GET /ok", kNoTagSet, 404);
    fake.on_json_matching("GetMetricStatistics", bucket_dimension("ok"), size_points(500 * kGiB));
    fake.on_xml("GET /ok", kNoLifecycle, 404);
    fake.on_xml("GET /ok", kNoTiering);
    // Must exist before the scan starts, or the warnings looked for at the end of the loop would
    // be missed.
    log::CaptureSink sink;
    auto session = fake.session();
    const RuleRun run = run_rule(kStorageRule, session, scan_options(at(kScan)));
    // Checked before the findings, because a request that did not fit the prepared replies
    // explains a wrong finding better than the finding does.
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    ASSERT_EQ(ids(run.findings), c.reported ? (std::vector<std::string>{"b", "ok"}) : std::vector<std::string>{"ok"});
    // The last finding is ok in both shapes of the list. It has 500 GiB and neither setting, hence
    // HIGH.
    EXPECT_EQ(run.findings.back().confidence, core::Confidence::HIGH);
    if (c.failure) {
      // Fatal, since the next line dereferences the optional.
      ASSERT_TRUE(run.failure);
      EXPECT_THAT(*run.failure, ::testing::HasSubstr(c.failure));
    } else {
      EXPECT_FALSE(run.failure) << *run.failure;
    }
    if (c.reported) {
      const auto& f = run.findings[0];
      EXPECT_EQ(f.confidence.value(), c.confidence);
      // Compared as text so that a setting that could not be read must come out as null; false
      // would claim that the bucket was looked at and has none.
      EXPECT_EQ(f.evidence["has_lifecycle"].dump(), c.has_lifecycle.dump());
      EXPECT_EQ(f.evidence["has_intelligent_tiering"].dump(), c.has_tiering.dump());
      EXPECT_EQ(f.ownership_signal, c.ownership);
      // 100 GiB * 0.0069 = 0.69. An unread or present setting lowers the confidence but leaves the
      // amount alone.
      EXPECT_EQ(f.estimated_monthly_waste_usd, 0.69);
    }
    // The two log lines are tied to their rows by name, so renaming a row in the table would
    // silently drop its check here.
    if (std::string(c.what) == "lifecycle denied") {
      EXPECT_TRUE(sink.contains("Failed to check lifecycle for b: "));
    }
    if (std::string(c.what) == "tiering denied") {
      EXPECT_TRUE(sink.contains("Failed to check IT config for b: "));
    }
  }
}

// The listing: two pages (the bucket on page 2 is examined, MaxBuckets 10000 asked), a denied
// listing fails both S3 lifecycle rules; a legacy "EU" bucket belongs to eu-west-1.
TEST(S3StorageClassOptimization, ListingPagesDenialOfBothRulesAndLegacyEuBuckets) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  // The first page ends with the token "next", and its only bucket lies in another region. A
  // finding for p2 therefore needs the second page to be fetched and read.
  fake.on_xml("GET /", listing({"p1"}, "next"));
  fake.on_xml("GET /", listing({"p2"}));
  // One reply is enough for p1: the scan runs for us-east-1, so the bucket is dropped after its
  // location.
  fake.on_xml("GET /p1", location("us-west-2"));
  fake.on_xml("GET /p2", location(""));
  fake.on_xml("GET /p2", kNoTagSet, 404);
  // No match on the bucket is needed, because p2 is the only one whose size is read.
  fake.on_json("GetMetricStatistics", size_points(600 * kGiB));
  fake.on_xml("GET /p2", kNoLifecycle, 404);
  fake.on_xml("GET /p2", kNoTiering);
  auto session = fake.session();
  const RuleRun run = run_rule(kStorageRule, session, scan_options(at(kScan)));
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  ASSERT_FALSE(run.failure) << *run.failure;
  ASSERT_EQ(ids(run.findings), std::vector<std::string>{"p2"});
  // 600 GiB * 0.0069 = 4.14.
  EXPECT_EQ(run.findings[0].estimated_monthly_waste_usd, 4.14);
  std::vector<std::string> listings;
  for (const auto& r : fake.requests()) {
    // Bucket requests have longer paths, so the path "/" picks out the listings. Page size and
    // token are joined with a slash: the first request has no token and gives "10000/", the second
    // gives "10000/next".
    if (r.method == "GET" && r.path == "/") listings.push_back(r.query_value("max-buckets") + "/" + r.query_value("continuation-token"));
  }
  EXPECT_EQ(listings, (std::vector<std::string>{"10000/", "10000/next"}));

  for (const char* rule_id : {kStorageRule, kVersionsRule}) {
    FakeAws denied;
    denied.on_xml("GetCallerIdentity", kIdentity);
    denied.on_xml("GET /", kDenied, 403);
    auto denied_session = denied.session();
    // Calls scan directly, because the exception itself is under test. Without a listing there is
    // nothing to examine, so the error must leave the rule instead of turning into an empty result
    // that looks like a good one.
    EXPECT_THROW(rule(rule_id)->scan(denied_session, "us-east-1", "t", scan_options(at(kScan))), aws::ServiceError)
        << rule_id;
  }

  // The same "EU" bucket: passed over in us-east-1, examined in eu-west-1 (the client keeps the
  // session's region).
  for (const std::string region : {"us-east-1", "eu-west-1"}) {
    SCOPED_TRACE(region);
    FakeAws eu;
    eu.on_xml("GetCallerIdentity", kIdentity);
    eu.on_xml("GET /", listing({"old-eu"}));
    eu.on_xml("GET /old-eu", location("EU"));
    // In us-east-1 the location is the last thing asked for. Further replies are queued just for
    // the region in which the bucket is really examined.
    if (region == "eu-west-1") {
      eu.on_xml("GET /old-eu", kNoTagSet, 404);
      eu.on_json("GetMetricStatistics", size_points(100 * kGiB));
      eu.on_xml("GET /old-eu", kNoLifecycle, 404);
      eu.on_xml("GET /old-eu", kNoTiering);
    }
    // The session stays in us-east-1 in both rounds, while the region to scan is passed to
    // run_rule. This keeps the two apart, so the signing checks below can tell which one was used.
    auto eu_session = eu.session("us-east-1");
    const RuleRun eu_run = run_rule(kStorageRule, eu_session, scan_options(at(kScan)), region);
    EXPECT_TRUE(eu.problems().empty()) << ::testing::PrintToString(eu.problems());
    ASSERT_FALSE(eu_run.failure) << *eu_run.failure;
    EXPECT_EQ(ids(eu_run.findings), region == "eu-west-1" ? std::vector<std::string>{"old-eu"}
                                                          : std::vector<std::string>{});
    for (const auto& r : eu.requests()) {
      if (r.operation == "GetMetricStatistics") {
        // Metrics are kept per region, so CloudWatch must be asked in the region being scanned,
        // even though the session names another.
        EXPECT_EQ(r.signed_region(), "eu-west-1");
      } else if (r.path.rfind("/old-eu", 0) == 0) {
        // The prefix test catches the bucket's own S3 requests and leaves out the listing. These
        // are signed for the session's region, not for the bucket's.
        EXPECT_EQ(r.signed_region(), "us-east-1");
      }
    }
  }
}

// Pins the generated texts word for word, so an intended change of wording has to be made here as
// well. The finding carries the id AWS-S3-999 while the texts must say AWS-S3-002: the id in them
// comes from the rule, not from the finding.
TEST(S3StorageClassOptimization, RemediationTexts) {
  const auto r = rule(kStorageRule)
                     ->generate_remediation(bucket_finding("AWS-S3-999", "logs.prod-eu", 1.73,
                                                             {{"bucket_name", "logs.prod-eu"}, {"bucket_size_gb", 250.3}}));
  // The script separates three outcomes of the first read: rules present, none present, and a
  // failed read. A command that fails as an if condition does not trigger set -e, which is what
  // lets the elif look at the error. The script's own rule id is left out of the count, so a
  // second run is not stopped by the first.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo Remediation — AWS-S3-002\n"
            "# Bucket: logs.prod-eu\n"
            "# Est. Monthly Savings: $1.73\n"
            "#\n"
            "# Adds a lifecycle policy to transition objects to Intelligent-Tiering.\n"
            "# Aborts if conflicting lifecycle rules already exist.\n"
            "set -euo pipefail\n"
            "\n"
            "BUCKET=\"logs.prod-eu\"\n"
            "WORKDIR=$(mktemp -d)\n"
            "trap 'rm -rf \"$WORKDIR\"' EXIT\n"
            "\n"
            "# Check for existing lifecycle rules before overwriting\n"
            "if CURRENT=$(aws s3api get-bucket-lifecycle-configuration --bucket $BUCKET --output json "
            "2>\"$WORKDIR/get.err\"); then\n"
            "  EXISTING=$(printf '%s' \"$CURRENT\" | python3 -c \"import sys,json; d=json.load(sys.stdin); "
            "rules=[r for r in d.get('Rules',[]) if r.get('ID')!='tarnveldo-intelligent-tiering']; print(len(rules))\")\n"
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
            "cat > \"$WORKDIR/lifecycle-intelligent-tiering.json\" << 'LIFECYCLE'\n"
            "{\n"
            "  \"Rules\": [\n"
            "    {\n"
            "      \"ID\": \"tarnveldo-intelligent-tiering\",\n"
            "      \"Status\": \"Enabled\",\n"
            "      \"Filter\": {\"Prefix\": \"\"},\n"
            "      \"Transitions\": [\n"
            "        {\n"
            "          \"Days\": 30,\n"
            "          \"StorageClass\": \"INTELLIGENT_TIERING\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "LIFECYCLE\n"
            "\n"
            "echo \"About to apply lifecycle policy to $BUCKET\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws s3api put-bucket-lifecycle-configuration --bucket $BUCKET --lifecycle-configuration "
            "\"file://$WORKDIR/lifecycle-intelligent-tiering.json\"\n"
            "echo \"Lifecycle policy applied to $BUCKET\"\n");
  // An empty string means that no syntax problem was found. The text comparison alone would not
  // notice broken quoting if the expected text had the same mistake.
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  // Dots and dashes become underscores in the resource label, so logs.prod-eu gives logs_prod_eu.
  // The bucket attribute keeps the real name.
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo Remediation — AWS-S3-002\n"
            "# Bucket: logs.prod-eu\n"
            "# WARNING: this resource replaces every lifecycle rule of the bucket; copy the bucket's existing rules "
            "into it before applying.\n"
            "\n"
            "resource \"aws_s3_bucket_lifecycle_configuration\" \"tarnveldo_logs_prod_eu\" {\n"
            "  bucket = \"logs.prod-eu\"\n"
            "\n"
            "  rule {\n"
            "    id     = \"tarnveldo-intelligent-tiering\"\n"
            "    status = \"Enabled\"\n"
            "\n"
            "    transition {\n"
            "      days          = 30\n"
            "      storage_class = \"INTELLIGENT_TIERING\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // Size and savings are taken from the finding, so 250.3 and 1.73 must arrive here without
  // further rounding or conversion.
  EXPECT_EQ(*r.duvovav,
            "name: optimise-logs.prod-eu\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        S3 bucket logs.prod-eu (250.3 GB)\n"
            "        No lifecycle policy. Est. savings: $1.73/mo\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [data-team]\n"
            "  - execute:\n"
            "      action: apply lifecycle configuration\n");
  // Although the change can be undone, it still needs approval, since applying it replaces the
  // bucket's whole lifecycle configuration.
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"No existing lifecycle rules that would conflict",
                                                       "Application tolerates objects moving to Intelligent-Tiering"}));
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.rollback_steps, std::vector<std::string>{"Remove the lifecycle rule from the bucket"});
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "None — lifecycle rules can be removed at any time");

  // No or zero waste, no size; a name the shell whitelist refuses.
  for (const std::optional<double> waste : {std::optional<double>{}, std::optional<double>{0.0}}) {
    const auto bare = rule(kStorageRule)->generate_remediation(bucket_finding(kStorageRule, "b", waste, ordered_json::object()));
    EXPECT_THAT(*bare.cli_script, ::testing::HasSubstr("# Est. Monthly Savings: $N/A\n"));
    EXPECT_THAT(*bare.duvovav, ::testing::HasSubstr("        S3 bucket b (0 GB)\n"
                                                    "        No lifecycle policy. Est. savings: $N/A/mo\n"));
  }
  // In a shell, a semicolon ends a command and a space splits arguments, so such a name has to be
  // refused with an exception rather than written into the script.
  EXPECT_ANY_THROW(rule(kStorageRule)->generate_remediation(bucket_finding(kStorageRule, "b;rm -rf /", 1.0, ordered_json::object())));
}

// ---------------------------------------------------------------------------------------------
// AWS-S3-004

// Versioning, lifecycle rules, sizes, tags, exemptions and regions against moto.
TEST(VersioningWithoutLifecycle, VersioningLifecycleSizesAndTagsOnMoto) {
  TARNVELDO_REQUIRE_MOTO();
  // As in the storage class test, the server is shared and the complete list of findings is
  // compared, so leftovers must go first.
  MotoServer::instance()->reset();
  // Sizes probe two borders: the 10 GiB minimum, exact and one byte short, and the step in
  // confidence between 33.3 and 33.4 GiB. The rules vary what counts as cover: an enabled rule
  // that expires or moves noncurrent versions does, even under a prefix; a disabled one, or one
  // that expires current objects, does not.
  MotoServer::instance()->seed(R"(
import datetime
SCAN = datetime.datetime(2030, 3, 1, tzinfo=datetime.timezone.utc)
GIB = 1073741824
s3 = boto3.client("s3", region_name=region)
cw = boto3.client("cloudwatch", region_name=region)
def bucket(name, size=None, versioning="Enabled", tags=None, rules=None):
    s3.create_bucket(Bucket=name)
    if versioning:
        s3.put_bucket_versioning(Bucket=name, VersioningConfiguration={"Status": versioning})
    if tags:
        s3.put_bucket_tagging(Bucket=name, Tagging={"TagSet": [{"Key": k, "Value": v} for k, v in tags.items()]})
    if rules:
        s3.put_bucket_lifecycle_configuration(Bucket=name, LifecycleConfiguration={"Rules": rules})
    if size is not None:
        cw.put_metric_data(Namespace="AWS/S3", MetricData=[{"MetricName": "BucketSizeBytes", "Value": size,
            "Timestamp": SCAN - datetime.timedelta(days=2),
            "Dimensions": [{"Name": "BucketName", "Value": name}, {"Name": "StorageType", "Value": "StandardStorage"}]}])
def rule(status, prefix="", **actions):
    return {"ID": "r", "Status": status, "Filter": {"Prefix": prefix}, **actions}
EXPIRE = {"NoncurrentVersionExpiration": {"NoncurrentDays": 60}}
bucket("v-none", 1024 * GIB, tags={"Owner": "ana"})
bucket("v-exact", 10 * GIB)
bucket("v-below", 10 * GIB - 1)
bucket("v-nodata")
bucket("v-33-3", 33.3 * GIB)
bucket("v-33-4", 33.4 * GIB)
bucket("v-disabled-expiry", 50 * GIB, rules=[rule("Disabled", **EXPIRE)])
bucket("v-expiry-only", 50 * GIB, rules=[rule("Enabled", Expiration={"Days": 30})])
bucket("v-expiring", 50 * GIB, rules=[rule("Enabled", **EXPIRE)])
bucket("v-transitions", 50 * GIB, rules=[rule("Enabled", NoncurrentVersionTransitions=[
    {"NoncurrentDays": 30, "StorageClass": "GLACIER"}])])
bucket("v-prefix", 50 * GIB, rules=[rule("Disabled"), rule("Enabled", prefix="logs/", **EXPIRE)])
bucket("v-suspended", 500 * GIB, versioning="Suspended")
bucket("v-never", 500 * GIB, versioning=None)
bucket("v-exempt", 500 * GIB, tags={"tarnveldo:exempt": "2031-01-01"})
bucket("v-parked", 500 * GIB, tags={"Backup": "manual"})
west = boto3.client("s3", region_name="us-west-2")
west.create_bucket(Bucket="v-west", CreateBucketConfiguration={"LocationConstraint": "us-west-2"})
west.put_bucket_versioning(Bucket="v-west", VersioningConfiguration={"Status": "Enabled"})
)");
  // Declared before the session for the same reason of lifetime: the guard inside the session
  // points to it.
  RequestLog log;
  auto session = log.watch(moto_session());
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.8);
  const RuleRun run = run_rule(kVersionsRule, session, scan_options(at(kScan), true, estimator));
  ASSERT_FALSE(run.failure) << *run.failure;
  // v-below and v-nodata are absent, so a bucket without a data point is treated like one that is
  // too small. The order is again that of seeding, and the code below relies on v-none being
  // first.
  ASSERT_EQ(ids(run.findings), (std::vector<std::string>{"v-none", "v-exact", "v-33-3", "v-33-4", "v-disabled-expiry",
                                                         "v-expiry-only"}));

  const auto& none = run.findings[0];
  // Compared as text once more: 1024.0 must keep its decimal, and the overhead must be the integer
  // 20.
  EXPECT_EQ(none.evidence.dump(),
            ordered_json({{"bucket_name", "v-none"},
                          {"bucket_size_gb", 1024.0},
                          {"versioning_status", "Enabled"},
                          {"has_noncurrent_expiration", false},
                          {"estimated_noncurrent_overhead_pct", 20},
                          {"blast_radius_reason", "Adding noncurrent version expiration does not affect current objects"},
                          {"cost_estimate_quality", "rough"},
                          {"lookback_days", 3}})
                .dump());
  EXPECT_EQ(none.rule_id, kVersionsRule);
  EXPECT_EQ(none.resource_type, "s3:bucket");
  EXPECT_EQ(none.category, core::Category::OVERPROVISIONED);
  EXPECT_EQ(none.confidence, core::Confidence::HIGH);
  EXPECT_EQ(none.blast_radius, core::BlastRadiusLevel::LOW);
  // This rule's amounts equal size times 0.0046, which is 20 percent of 0.023: 1024 * 0.0046 =
  // 4.7104, rounded to 4.71.
  EXPECT_EQ(none.estimated_monthly_waste_usd, 4.71);
  EXPECT_EQ(none.adjusted_monthly_waste_usd, estimator->apply_discount(4.71));
  EXPECT_EQ(none.finding_class, "cost");
  EXPECT_EQ(none.tags, (ordered_json{{"Owner", "ana"}}));
  EXPECT_EQ(none.ownership_signal, core::OwnershipSignal::OWNED);

  struct Expected {
    const char* confidence;
    double waste;
    double size_gb;
  };
  // 10 * 0.0046 = 0.046 becomes 0.05, and 50 * 0.0046 = 0.23. For 33.3 and 33.4 GiB the waste is
  // 0.1532 and 0.1536, both shown as 0.15, yet the confidence differs. It therefore cannot be
  // derived from the rounded amount.
  const std::map<std::string, Expected> expected = {
      {"v-exact", {"MEDIUM", 0.05, 10.0}},  {"v-33-3", {"MEDIUM", 0.15, 33.3}},
      {"v-33-4", {"HIGH", 0.15, 33.4}},     {"v-disabled-expiry", {"HIGH", 0.23, 50.0}},
      {"v-expiry-only", {"HIGH", 0.23, 50.0}},
  };
  // Starts at 1 because v-none was checked in full above.
  for (std::size_t i = 1; i < run.findings.size(); ++i) {
    const auto& f = run.findings[i];
    SCOPED_TRACE(f.resource_id);
    // at throws for an id without a row, so a new finding cannot pass unchecked.
    const Expected& e = expected.at(f.resource_id);
    EXPECT_EQ(f.confidence.value(), e.confidence);
    EXPECT_EQ(f.estimated_monthly_waste_usd, e.waste);
    EXPECT_EQ(f.evidence["bucket_size_gb"], e.size_gb);
    EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNOWNED);
    // The largest amount in the table is 0.23 a month, far from the 4.71 that was classed as cost.
    EXPECT_EQ(f.finding_class, "hygiene");
  }

  // Exempt and parked buckets stop after their tags, unversioned ones after their versioning,
  // covered ones after their lifecycle; other regions after their location.
  const std::vector<std::string> up_to_tags = {"GetBucketLocation", "GetBucketTagging"};
  EXPECT_EQ(log.of("v-exempt"), up_to_tags);
  EXPECT_EQ(log.of("v-parked"), up_to_tags);
  EXPECT_EQ(log.of("v-west"), std::vector<std::string>{"GetBucketLocation"});
  const std::vector<std::string> up_to_versioning = {"GetBucketLocation", "GetBucketTagging", "GetBucketVersioning"};
  EXPECT_EQ(log.of("v-suspended"), up_to_versioning);
  EXPECT_EQ(log.of("v-never"), up_to_versioning);
  const std::vector<std::string> up_to_lifecycle = {"GetBucketLocation", "GetBucketTagging", "GetBucketVersioning",
                                                    "GetBucketLifecycleConfiguration"};
  // A rule limited to logs/ stops the examination just like one for the whole bucket; the disabled
  // rule beside it does not matter.
  for (const char* covered : {"v-expiring", "v-transitions", "v-prefix"}) EXPECT_EQ(log.of(covered), up_to_lifecycle);
  // Here the size is read last, after the lifecycle, whereas the storage class rule reads it
  // before. So even the bucket that is too small goes through all five requests.
  std::vector<std::string> all = up_to_lifecycle;
  all.push_back("GetMetricStatistics");
  EXPECT_EQ(log.of("v-below"), all);
  EXPECT_EQ(log.of("v-nodata"), all);
}

// Failed reads and lifecycle shapes moto cannot hold, on the fake endpoint. Each case has a
// bucket "b" and a versioned 20 GiB bucket "ok" after it.
TEST(VersioningWithoutLifecycle, FailedReadsOnFakeEndpoint) {
  struct Reply {
    std::string body;
    int status = 200;
  };
  // Reused for b and for ok. Without this status the rule would stop before the lifecycle.
  const std::string versioned = "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>";
  struct Case {
    const char* what;
    // Unlike the table of the storage class test, this one includes the location reply, because
    // the location itself can be denied here.
    std::vector<Reply> s3;  // b's S3 replies, in order
    // Zero queues no metric reply at all, for rows in which the rule has to stop before asking for
    // the size.
    int size_read;          // 0: none, 1: 20 GiB, -1: fails
    bool reported;
    const char* log_line;  // nullptr: no failure
  };
  // Each denied row goes one read further than the one before and ends with the denial. In the
  // last row the expiration element is present but empty; without a number of days it gives no
  // cover, so b is reported.
  const std::vector<Case> cases = {
      {"location denied", {{kDenied, 403}}, 0, false, nullptr},
      {"tags denied", {{location("")}, {kDenied, 403}}, 0, false, "Failed to fetch tags for b: "},
      {"versioning denied", {{location("")}, {kNoTagSet, 404}, {kDenied, 403}}, 0, false,
       "Cannot check versioning for b"},
      {"lifecycle denied", {{location("")}, {kNoTagSet, 404}, {versioned}, {kDenied, 403}}, 0, false,
       "Lifecycle check error for b: "},
      {"size read fails", {{location("")}, {kNoTagSet, 404}, {versioned}, {kNoLifecycle, 404}}, -1, false, nullptr},
      {"empty noncurrent expiration",
       {{location("")},
        {kNoTagSet, 404},
        {versioned},
        {"<LifecycleConfiguration><Rule><Status>Enabled</Status><NoncurrentVersionExpiration/></Rule>"
         "</LifecycleConfiguration>"}},
       1, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_xml("GET /", listing({"b", "ok"}));
    // Served in the order of the row: location, tags, versioning, lifecycle. A row that ends early
    // has no reply for the reads that must not happen.
    for (const auto& reply : c.s3) fake.on_xml("GET /b", reply.body, reply.status);
    if (c.size_read < 0) fake.on_json_matching("GetMetricStatistics", bucket_dimension("b"), kCloudWatchDenied, 400);
    if (c.size_read > 0) fake.on_json_matching("GetMetricStatistics", bucket_dimension("b"), size_points(20 * kGiB));
    fake.on_xml("GET /ok", location(""));
    fake.on_xml("GET /ok", kNoTagSet, 404);
    fake.on_xml("GET /ok", versioned);
    fake.on_xml("GET /ok", kNoLifecycle, 404);
    fake.on_json_matching("GetMetricStatistics", bucket_dimension("ok"), size_points(20 * kGiB));
    log::CaptureSink sink;
    auto session = fake.session();
    const RuleRun run = run_rule(kVersionsRule, session, scan_options(at(kScan)));
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    ASSERT_EQ(ids(run.findings), c.reported ? (std::vector<std::string>{"b", "ok"}) : std::vector<std::string>{"ok"});
    // 20 GiB * 0.0046 = 0.092, rounded to 0.09. The last finding is ok in every row, and its 20
    // GiB lie between the 10 and 33.3 GiB that were MEDIUM above.
    EXPECT_EQ(run.findings.back().estimated_monthly_waste_usd, 0.09);
    EXPECT_EQ(run.findings.back().confidence, core::Confidence::MEDIUM);
    if (c.reported) {
      EXPECT_FALSE(run.failure) << *run.failure;
    } else {
      // Each row that does not report b is one with a failed read, so the failure must name b as
      // skipped. In contrast to the storage class rule, a denied lifecycle read leaves no finding
      // here: without it, nothing can be said about noncurrent versions.
      ASSERT_TRUE(run.failure);
      EXPECT_THAT(*run.failure, ::testing::HasSubstr("b (skipped)"));
    }
    if (c.log_line) {
      EXPECT_TRUE(sink.contains(c.log_line));
    }
  }
}

// Word-for-word texts again, with a foreign id in the finding to show that the rule writes its
// own. The bucket name mixes digits, dashes and a dot, which exercises both the name check and the
// label conversion.
TEST(VersioningWithoutLifecycle, RemediationTexts) {
  const auto r = rule(kVersionsRule)
                     ->generate_remediation(bucket_finding("AWS-S3-999", "logs-2024.archive", 0.46,
                                                             {{"bucket_size_gb", 100.0}}));
  // Has the same guard as the storage class script, but leaves out a different rule id when
  // counting. A bucket that already carries the other script's rule therefore counts one existing
  // rule and the script stops, rather than replacing it.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Tarnveldo Remediation — AWS-S3-004\n"
            "# Bucket: logs-2024.archive\n"
            "# Est. Monthly Savings: $0.46\n"
            "#\n"
            "# Adds a NoncurrentVersionExpiration lifecycle rule (30 days).\n"
            "set -euo pipefail\n"
            "\n"
            "BUCKET=\"logs-2024.archive\"\n"
            "WORKDIR=$(mktemp -d)\n"
            "trap 'rm -rf \"$WORKDIR\"' EXIT\n"
            "\n"
            "# Check for existing lifecycle rules before overwriting\n"
            "if CURRENT=$(aws s3api get-bucket-lifecycle-configuration --bucket $BUCKET --output json "
            "2>\"$WORKDIR/get.err\"); then\n"
            "  EXISTING=$(printf '%s' \"$CURRENT\" | python3 -c \"import sys,json; d=json.load(sys.stdin); "
            "rules=[r for r in d.get('Rules',[]) if r.get('ID')!='tarnveldo-noncurrent-expiration']; "
            "print(len(rules))\")\n"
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
            "cat > \"$WORKDIR/lifecycle-noncurrent.json\" << 'LIFECYCLE'\n"
            "{\n"
            "  \"Rules\": [\n"
            "    {\n"
            "      \"ID\": \"tarnveldo-noncurrent-expiration\",\n"
            "      \"Status\": \"Enabled\",\n"
            "      \"Filter\": {\"Prefix\": \"\"},\n"
            "      \"NoncurrentVersionExpiration\": {\n"
            "        \"NoncurrentDays\": 30\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "LIFECYCLE\n"
            "\n"
            "echo \"About to add noncurrent-version-expiration lifecycle rule to $BUCKET\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws s3api put-bucket-lifecycle-configuration --bucket $BUCKET --lifecycle-configuration "
            "\"file://$WORKDIR/lifecycle-noncurrent.json\"\n"
            "echo \"Lifecycle rule applied to $BUCKET\"\n");
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");
  // The label has the extra part noncurrent_, so for the same bucket it differs from the storage
  // class label. Terraform does not accept two resources of one type with the same label in a
  // module.
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo Remediation — AWS-S3-004\n"
            "# Bucket: logs-2024.archive\n"
            "# WARNING: this resource replaces every lifecycle rule of the bucket; copy the bucket's existing rules "
            "into it before applying.\n"
            "\n"
            "resource \"aws_s3_bucket_lifecycle_configuration\" \"tarnveldo_noncurrent_logs_2024_archive\" {\n"
            "  bucket = \"logs-2024.archive\"\n"
            "\n"
            "  rule {\n"
            "    id     = \"tarnveldo-noncurrent-expiration\"\n"
            "    status = \"Enabled\"\n"
            "\n"
            "    noncurrent_version_expiration {\n"
            "      noncurrent_days = 30\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The size of 100.0 keeps its decimal, while a missing size prints as 0 further down.
  EXPECT_EQ(*r.duvovav,
            "name: noncurrent-expiry-logs-2024.archive\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        S3 bucket logs-2024.archive (100.0 GB) has versioning\n"
            "        enabled without noncurrent version expiration.\n"
            "        Est. savings: $0.46/mo\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [data-team]\n"
            "  - execute:\n"
            "      action: apply noncurrent-version-expiration lifecycle rule\n");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"No existing lifecycle rules that would conflict",
                                                       "Team accepts 30-day noncurrent version retention period"}));
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.rollback_steps, std::vector<std::string>{"Remove the noncurrent-version-expiration lifecycle rule"});
  EXPECT_TRUE(r.reversible);
  // Removing the rule stops further deletions but does not bring back versions already expired,
  // which is why the risk text speaks of permanent deletion.
  EXPECT_EQ(r.risk_summary, "Noncurrent object versions older than 30 days will be permanently deleted");

  // Covers the absent and the zero amount, which must give the same N/A in both texts.
  for (const std::optional<double> waste : {std::optional<double>{}, std::optional<double>{0.0}}) {
    const auto bare = rule(kVersionsRule)->generate_remediation(
        bucket_finding(kVersionsRule, "b", waste, ordered_json::object()));
    EXPECT_THAT(*bare.cli_script, ::testing::HasSubstr("# Est. Monthly Savings: $N/A\n"));
    EXPECT_THAT(*bare.duvovav, ::testing::HasSubstr("        S3 bucket b (0 GB) has versioning\n"
                                                    "        enabled without noncurrent version expiration.\n"
                                                    "        Est. savings: $N/A/mo\n"));
  }
  // Backquotes start a command substitution in a shell, so this name has to be refused as well.
  EXPECT_ANY_THROW(
      rule(kVersionsRule)->generate_remediation(bucket_finding(kVersionsRule, "b`id`", 1.0, ordered_json::object())));
}

// ---------------------------------------------------------------------------------------------
// Both lifecycle scripts under a stub `aws`: they never put a configuration after a failed or
// unreadable read, nor over foreign rules, and keep the document in a private directory.
TEST(S3LifecycleScripts, GuardedPutUnderStubAws) {
  // What differs between the two scripts: the rule whose text is run, the lifecycle rule id it
  // treats as its own, and the name of the file it writes.
  struct Script {
    const char* rule_id;
    const char* own_id;
    const char* document;
  };
  const std::vector<Script> scripts = {
      {kStorageRule, "tarnveldo-intelligent-tiering", "lifecycle-intelligent-tiering.json"},
      {kVersionsRule, "tarnveldo-noncurrent-expiration", "lifecycle-noncurrent.json"},
  };
  // The mode selects how the stub answers the first read, the input is what the script gets at its
  // confirmation prompt, and put says whether a configuration may be written.
  struct Case {
    const char* mode;
    const char* input;
    int status;
    bool put;
  };
  // The first three rows type YES and still must not write, so it is the guard and not the prompt
  // that stops them. Declining is a normal end with status 0. In the last row the rule found is
  // the script's own; it is left out of the count, which is then 0, and the script goes on.
  const std::vector<Case> cases = {
      {"refused", "YES\n", 1, false}, {"garbage", "YES\n", 1, false}, {"other", "YES\n", 1, false},
      {"absent", "no\n", 0, false},   {"absent", "YES\n", 0, true},   {"own", "YES\n", 0, true},
  };
  for (const auto& s : scripts) {
    // Takes the text out into its own string, because the remediation object is a temporary that
    // is gone after this statement; a reference into it would dangle in the loop below.
    const std::string script =
        *rule(s.rule_id)->generate_remediation(bucket_finding(s.rule_id, "my-bucket", 1.5, ordered_json::object())).cli_script;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(s.rule_id) + " " + c.mode + " / " + c.input);
      const LifecycleScriptRun run = run_lifecycle_script(script, c.mode, c.input, s.own_id);
      EXPECT_EQ(run.status, c.status) << run.output;
      EXPECT_EQ(put_called(run), c.put) << ::testing::PrintToString(run.calls);
      // Fatal, because calls[0] is read next and calls.back() further down.
      ASSERT_FALSE(run.calls.empty());
      // Whatever the mode, the current configuration is read before anything else is attempted.
      EXPECT_EQ(run.calls[0], "s3api get-bucket-lifecycle-configuration --bucket my-bucket --output json");
      const std::string mode = c.mode;
      if (mode == "refused") {
        // The script's own message is followed by the error text of aws, which it saved to a file
        // and then prints; the user sees why the read failed.
        EXPECT_THAT(run.output, ::testing::HasSubstr("ERROR: cannot read the lifecycle configuration of my-bucket; "
                                                     "nothing was changed.\nAn error occurred (AccessDenied)"));
      }
      if (mode == "other") {
        EXPECT_THAT(run.output, ::testing::HasSubstr("ERROR: Bucket my-bucket has 1 existing lifecycle rule(s)"));
        EXPECT_THAT(run.output, ::testing::HasSubstr("keep-me"));  // the current configuration, printed
      }
      if (mode == "absent" && !c.put) {
        EXPECT_THAT(run.output, ::testing::HasSubstr("Aborted."));
      }
      // Only runs that reached the put have a document and a path to look at.
      if (c.put) {
        // Works on the copy taken during the run, since the file itself is deleted when the script
        // ends.
        const json document = json::parse(run.document);
        EXPECT_EQ(document["Rules"].size(), 1u);
        EXPECT_EQ(document["Rules"][0]["ID"], s.own_id);
        const fs::path path(run.document_path);
        EXPECT_EQ(path.filename(), s.document);
        // The file must lie in a directory of its own, as mktemp -d creates it, and not straight
        // in the shared temporary directory, where another run could use the same file name.
        EXPECT_NE(path.parent_path(), fs::temp_directory_path());
        // The trap on EXIT removes the directory, so it must be gone once the script has returned.
        EXPECT_FALSE(fs::exists(path.parent_path())) << "the private directory is removed";
        // The put has to be the last call, and it must name the very file whose content was
        // checked above.
        EXPECT_EQ(run.calls.back(), "s3api put-bucket-lifecycle-configuration --bucket my-bucket "
                                    "--lifecycle-configuration file://" + run.document_path);
      }
    }
  }
}

}  // namespace s3_lifecycle_test
