/*
 * Checks the AWS-ECR-001 rule, which reports ECR repositories without a lifecycle policy, and the
 * remediation text built from its findings. One test seeds a moto server and checks which
 * repositories are reported and at what cost. Two others script a FakeAws endpoint reply by reply,
 * because they need a denied call or a failing second page at an exact point. Replies for one
 * operation are used in the order they are queued, so that order must follow the rule's own calls.
 * The last test makes a finding by hand and compares the generated scripts with exact text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/core/errors.hpp"

namespace registry_no_lifecycle_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-ECR-001";
// Account 1 matches the account in the ARNs that repositories() builds.
const char* kIdentity =
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
    "</GetCallerIdentityResponse>";
// This body and kDenied both go out with status 400, so the rule has to look at the body: this one
// means there is no policy and the repository is reported, while kDenied leaves the question open.
const char* kNoPolicy = R"({"__type":"LifecyclePolicyNotFoundException","message":"none"})";
const char* kDenied = R"({"__type":"AccessDeniedException","message":"denied"})";

// Builds one DescribeRepositories page. A non-empty next makes the rule ask for another page, so a
// test that passes it must queue a second reply for that operation.
std::string repositories(std::initializer_list<const char*> names, const std::string& next = "") {
  json page = {{"repositories", json::array()}};
  for (const char* name : names) {
    // Only the name and ARN are filled in, so the FakeAws tests also run the rule on records
    // without a URI or creation time.
    page["repositories"].push_back({{"repositoryName", name},
                                    {"repositoryArn", std::string("arn:aws:ecr:us-east-1:1:repository/") + name}});
  }
  if (!next.empty()) page["nextToken"] = next;
  return page.dump();
}
}  // namespace

TEST(ECRNoLifecyclePolicy, RepositoriesWithoutPolicyFromMoto) {
  TARNVELDO_REQUIRE_MOTO();
  // The server instance is shared, so repositories left by another test would otherwise turn up in
  // the counts below.
  MotoServer::instance()->reset();
  // Five repositories, three of them to be reported. "managed" drops out because it has a policy
  // and "kept" because its exemption is still running. The image sizes exist only as the config
  // size in the manifest, so 3 GiB and 2 GiB are simulated without uploading data.
  MotoServer::instance()->seed(R"(
ecr = boto3.client("ecr", region_name=region)
def repo(name, tags=()):
    return ecr.create_repository(repositoryName=name, tags=list(tags))["repository"]["repositoryName"]
def image(name, tag, size):
    manifest = {"schemaVersion": 2, "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
                "config": {"mediaType": "application/vnd.docker.container.image.v1+json", "size": size,
                           "digest": "sha256:" + ("%064x" % size)},
                "layers": []}
    ecr.put_image(repositoryName=name, imageManifest=json.dumps(manifest), imageTag=tag)
repo("builds", [{"Key": "owner", "Value": ""}])
image("builds", "v1", 3221225472)
image("builds", "v2", 2147483648)
repo("empty")
repo("managed")
image("managed", "v1", 1073741824)
ecr.put_lifecycle_policy(repositoryName="managed", lifecyclePolicyText=json.dumps({"rules": [{"rulePriority": 1,
    "selection": {"tagStatus": "untagged", "countType": "sinceImagePushed", "countUnit": "days", "countNumber": 14},
    "action": {"type": "expire"}}]}))
repo("kept", [{"Key": "tarnveldo:exempt", "Value": "2031-01-01"}])
repo("lapsed", [{"Key": "tarnveldo:exempt", "Value": "2029-01-01"}, {"Key": "CreatedBy", "Value": "ci"}])
)");
  auto session = moto_session();
  // The factor 0.8 gives the adjusted figure: 0.50 USD becomes 0.40 USD for "builds".
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.8);
  // The scan time lies between the two exemption dates, so 2031-01-01 still holds and 2029-01-01
  // has expired.
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z"), true, estimator));
  ASSERT_FALSE(run.failure) << *run.failure;
  // Findings are looked up by name, so this test does not depend on their order. The pointers
  // refer into run.findings, which must outlive the map.
  std::map<std::string, const core::Finding*> found;
  for (const auto& f : run.findings) found[f.resource_id] = &f;
  ASSERT_EQ(found.size(), 3u);
  // Must stop the test on a missing name: operator[] below would insert a null pointer for it,
  // which would then be dereferenced.
  ASSERT_TRUE(found.count("builds") && found.count("empty") && found.count("lapsed"));

  // 5 GiB in two images: 0.50 USD a month, HIGH.
  const core::Finding& builds = *found["builds"];
  EXPECT_EQ(builds.resource_type, "ecr:repository");
  EXPECT_EQ(builds.account_id, "123456789012");
  EXPECT_EQ(builds.confidence, core::Confidence::HIGH);
  EXPECT_EQ(builds.blast_radius, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(builds.estimated_monthly_waste_usd, 0.5);
  EXPECT_EQ(builds.adjusted_monthly_waste_usd, 0.4);
  EXPECT_EQ(builds.finding_class, "hygiene");
  EXPECT_EQ(builds.ownership_signal, core::OwnershipSignal::OWNED);  // "owner" present, even empty
  // The evidence keeps insertion order, so this comparison fixes the order of the keys as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : builds.evidence.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"repository_name", "repository_uri", "image_count", "total_size_gb",
                                            "created_at", "has_lifecycle_policy", "lookback_days",
                                            "blast_radius_reason", "cost_estimate_quality"}));
  EXPECT_EQ(builds.evidence["repository_uri"], "123456789012.dkr.ecr.us-east-1.amazonaws.com/builds");
  EXPECT_EQ(builds.evidence["image_count"], 2);
  EXPECT_EQ(builds.evidence["total_size_gb"], 5.0);
  // The creation time comes from the server and changes with each run, so only its shape is
  // checked: the fraction is optional, the UTC offset is not.
  EXPECT_THAT(builds.evidence["created_at"].get<std::string>(), ::testing::MatchesRegex("....-..-..T..:..:..(\\.[0-9]+)?\\+00:00"));
  EXPECT_EQ(builds.evidence["has_lifecycle_policy"], false);
  EXPECT_EQ(builds.evidence["lookback_days"], 0);
  EXPECT_EQ(builds.evidence["cost_estimate_quality"], "approximate");

  // No images: no waste, no discounted figure, MEDIUM, "hygiene" (unpriced).
  const core::Finding& empty = *found["empty"];
  EXPECT_EQ(empty.evidence["image_count"], 0);
  EXPECT_EQ(empty.evidence["total_size_gb"], 0.0);
  EXPECT_EQ(empty.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(empty.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(empty.confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(empty.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(empty.finding_class, "hygiene");
  // "CreatedBy" is not among this rule's owner keys; an expired exemption is not written.
  EXPECT_EQ(found["lapsed"]->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_FALSE(found["lapsed"]->evidence.contains("exempt_expired"));
}

TEST(ECRNoLifecyclePolicy, FailedReadsKeepWhatTheyCanAndFailTheRule) {
  struct Case {
    const char* name;
    bool checker;
    bool tags_denied;
    bool policy_denied;
    bool images_fail_on_page_two;
    // Repository names in the order of the findings, which is the order of the listing.
    std::vector<std::string> reported;
    // Compared only when both repositories are reported, and then against "a"; in the other cases
    // the value is not used.
    long long image_count;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"tags denied with a checker", true, true, false, false, {"b"}, 1, "a (skipped)"},
      {"tags denied without a checker", false, true, false, false, {"a", "b"}, 3, "a (tags)"},
      {"policy denied", true, false, true, false, {"b"}, 1, "a (skipped)"},
      {"images fail on page two", true, false, false, true, {"a", "b"}, 2, "a (images)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake;
    fake.on_xml("GetCallerIdentity", kIdentity);
    fake.on_json("DescribeRepositories", repositories({"a", "b"}));
    // Repository "a".
    fake.on_json("ListTagsForResource",
                 c.tags_denied ? kDenied : R"({"tags":[{"Key":"tarnveldo:exempt","Value":"2020-01-01"}]})",
                 c.tags_denied ? 400 : 200);
    // With a checker, denied tags end the work on "a" at once, since an exemption can be neither
    // confirmed nor ruled out. No policy or image reply may be queued for it then, or "b" would
    // receive it instead of its own.
    if (!(c.tags_denied && c.checker)) {
      fake.on_json("GetLifecyclePolicy", c.policy_denied ? kDenied : kNoPolicy, 400);
      if (!c.policy_denied) {
        fake.on_json("DescribeImages",
                     R"({"imageDetails":[{"imageSizeInBytes":53687092},{"imageDigest":"sha256:x"}],"nextToken":"i2"})");
        // Page two is asked for in both branches because page one carries a nextToken. When it is
        // read, its single image without a size raises the count from 2 to 3 and leaves the total
        // size unchanged.
        if (c.images_fail_on_page_two) {
          fake.on_json("DescribeImages", kDenied, 400);
        } else {
          fake.on_json("DescribeImages", R"({"imageDetails":[{}]})");
        }
      }
    }
    // Repository "b": one image of 1 GiB.
    fake.on_json("ListTagsForResource", R"({"tags":[]})");
    fake.on_json("GetLifecyclePolicy", kNoPolicy, 400);
    fake.on_json("DescribeImages", R"({"imageDetails":[{"imageSizeInBytes":1073741824}]})");
    auto session = fake.session();
    const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z"), c.checker));
    // A failure does not discard the findings: the run carries both, and the checks below rely on
    // that.
    ASSERT_TRUE(run.failure) << ::testing::PrintToString(fake.problems());
    EXPECT_THAT(*run.failure, ::testing::HasSubstr(c.failure));
    std::vector<std::string> reported;
    for (const auto& f : run.findings) reported.push_back(f.resource_id);
    EXPECT_EQ(reported, c.reported);
    EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
    if (reported.size() == 2) {
      // 53,687,092 bytes on page one (an image without a size counts with 0 bytes): 0.05 GB and
      // 0.01 USD; three images when page two is read, the two of page one when it fails.
      EXPECT_EQ(run.findings[0].evidence["image_count"], c.image_count);
      EXPECT_EQ(run.findings[0].evidence["total_size_gb"], 0.05);
      EXPECT_EQ(run.findings[0].estimated_monthly_waste_usd, 0.01);
      // When the tags are readable, "a" carries an exemption from 2020, which has expired by the
      // scan time and so does not hide it; when they are denied, the finding has no tags.
      EXPECT_EQ(run.findings[0].tags.empty(), c.tags_denied);
    }
    // "b" is last in each case and comes out the same whatever happened to "a": 1 GiB at 0.10 USD
    // per GB is 0.10 USD.
    EXPECT_EQ(run.findings.back().estimated_monthly_waste_usd, 0.1);
    EXPECT_EQ(run.findings.back().evidence["total_size_gb"], 1.0);
  }
}

TEST(ECRNoLifecyclePolicy, ListingFailingOnPageTwoKeepsPageOne) {
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", kIdentity);
  fake.on_json("DescribeRepositories", repositories({"first"}, "r2"));
  fake.on_json("ListTagsForResource", R"({})");
  fake.on_json("GetLifecyclePolicy", kNoPolicy, 400);
  // One byte less than in the test above. 5% of a GiB is 53,687,091.2 bytes, so this size costs
  // just under 0.005 USD and rounds to zero, while 53,687,092 bytes rounds up to 0.01. Both show
  // as 0.05 GB, so the cost must come from the unrounded size.
  fake.on_json("DescribeImages", R"({"imageDetails":[{"imageSizeInBytes":53687091}]})");
  fake.on_json("DescribeRepositories", kDenied, 400);
  auto session = fake.session();
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_EQ(run.findings.size(), 1u);
  // 0.05 GB rounds to no money at all.
  EXPECT_EQ(run.findings[0].evidence["total_size_gb"], 0.05);
  EXPECT_EQ(run.findings[0].estimated_monthly_waste_usd, std::nullopt);
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("DescribeRepositories failed part-way"));
}

// Needs no endpoint: the remediation is built from the finding alone, with the region taken from
// the finding and the name from its evidence.
TEST(ECRNoLifecyclePolicy, LifecyclePolicyProposal) {
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "us-west-2",
                                        .resource_id = "my-repo", .resource_type = "ecr:repository",
                                        .rule_id = kRule, .evidence = {{"repository_name", "my-repo"}}});
  const auto r = rule(kRule)->generate_remediation(finding);
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n# Tarnveldo — AWS-ECR-001: Add lifecycle policy to my-repo\nset -euo pipefail\n\n"
            "POLICY='{\"rules\":[{\"rulePriority\":1,\"description\":\"Expire untagged images after 14 days\","
            "\"selection\":{\"tagStatus\":\"untagged\",\"countType\":\"sinceImagePushed\",\"countUnit\":\"days\","
            "\"countNumber\":14},\"action\":{\"type\":\"expire\"}}]}'\n\n"
            "read -p \"Add lifecycle policy to my-repo? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n\n"
            "aws ecr put-lifecycle-policy --repository-name my-repo --lifecycle-policy-text \"$POLICY\" --region "
            "us-west-2\necho \"Lifecycle policy added to my-repo\"\n");
  // The Terraform label is my_repo while the repository argument keeps the hyphen of my-repo.
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo — AWS-ECR-001: my-repo\n# Add lifecycle policy to ECR repository:\n"
            "# resource \"aws_ecr_lifecycle_policy\" \"my_repo\" {\n#   repository = \"my-repo\"\n"
            "#   policy     = jsonencode({\n#     rules = [{\n#       rulePriority = 1\n"
            "#       description  = \"Expire untagged images after 14 days\"\n#       selection = {\n"
            "#         tagStatus   = \"untagged\"\n#         countType   = \"sinceImagePushed\"\n"
            "#         countUnit   = \"days\"\n#         countNumber = 14\n#       }\n"
            "#       action = { type = \"expire\" }\n#     }]\n#   })\n# }\n");
  EXPECT_EQ(*r.duvovav,
            "name: add-lifecycle-my-repo\nsteps:\n  - notify:\n      message: \"ECR repository my-repo has no lifecycle "
            "policy\"\n  - approve:\n      timeout: 48h\n  - execute:\n      action: aws ecr put-lifecycle-policy "
            "--repository-name my-repo --region us-west-2 --lifecycle-policy-text '...'\n");
  EXPECT_TRUE(r.safe_to_automate);
  EXPECT_FALSE(r.requires_approval);
  EXPECT_EQ(r.estimated_effort_minutes, 10);
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");

  // Without a name in the evidence the text falls back to "unknown", even though resource_id is
  // still "my-repo".
  finding.evidence = nlohmann::ordered_json::object();
  EXPECT_THAT(*rule(kRule)->generate_remediation(finding).duvovav, ::testing::StartsWith("name: add-lifecycle-unknown\n"));
  // A single quote could end a quoted string in the generated shell script, so such a name is
  // refused and no text is produced.
  finding.evidence = {{"repository_name", "repo'name"}};
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
}

}  // namespace registry_no_lifecycle_test
