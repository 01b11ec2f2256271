/*
 * Runs rule AWS-EIP-001 from listing addresses to proposing their release. The first test scans a
 * moto server seeded by a Python script, once with tag exemptions and prices and once without. The
 * second feeds canned XML for records that are incomplete and for a refused listing. The last
 * builds a finding by hand and compares the generated texts, which takes no scan. The scan time is
 * fixed at 2030-01-15, and whether an exemption tag still holds is judged against it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/rule_scan.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"

namespace address_orphan_test {

using namespace tarnveldo;
using namespace tarnveldo::testing;
using nlohmann::json;

namespace {
const char* kRule = "AWS-EIP-001";

// The map points into the vector, so the findings must outlive it and must not be resized
// meanwhile. If two findings had the same id, the later one would replace the earlier.
std::map<std::string, const core::Finding*> by_id(const std::vector<core::Finding>& findings) {
  std::map<std::string, const core::Finding*> map;
  for (const auto& f : findings) map[f.resource_id] = &f;
  return map;
}
}  // namespace

TEST(OrphanedElasticIP, UnassociatedAddressesWithAndWithoutEstimator) {
  TARNVELDO_REQUIRE_MOTO();
  // The server instance is shared, so addresses left by another test would upset the counts below.
  MotoServer::instance()->reset();
  // The script prints the allocation ids as JSON, which is how they reach the C++ side. At the
  // scan time the exemption to 2030-06-01 still holds and the one to 2030-01-01 has run out. The
  // parked address also carries an exemption that ended in 2020, so it is the parked tag that
  // keeps it out.
  const json ids = json::parse(MotoServer::instance()->seed(R"(
ec2 = boto3.client("ec2", region_name=region)
instance = ec2.run_instances(ImageId="ami-12345678", InstanceType="t3.micro", MinCount=1, MaxCount=1)["Instances"][0]["InstanceId"]
def address(tags=()):
    tag_spec = [{"ResourceType": "elastic-ip", "Tags": list(tags)}] if tags else []
    return ec2.allocate_address(Domain="vpc", TagSpecifications=tag_spec)["AllocationId"]
ids = {
  "associated": address(),
  "plain": address(),
  "owned": address([{"Key": "Owner", "Value": "  "}, {"Key": "team", "Value": "net"}]),
  "blank": address([{"Key": "Owner", "Value": " "}, {"Key": "created-by", "Value": ""}]),
  "exempt": address([{"Key": "tarnveldo:exempt", "Value": "2030-06-01"}]),
  "expired": address([{"Key": "tarnveldo:exempt", "Value": "2030-01-01"}]),
  "parked": address([{"Key": "tarnveldo:parked", "Value": "yes"}, {"Key": "tarnveldo:exempt", "Value": "2020-01-01"}]),
}
ec2.associate_address(InstanceId=instance, AllocationId=ids["associated"])
print(json.dumps(ids))
)"));
  auto session = moto_session();
  auto estimator = std::make_shared<const pricing::CostEstimator>(0.9);

  // With a checker and an estimator: exempt and parked addresses are skipped, money is priced.
  const RuleRun priced = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z"), true, estimator));
  // The message is evaluated only when the check fails, and then failure holds a text to
  // dereference.
  ASSERT_FALSE(priced.failure) << *priced.failure;
  auto found = by_id(priced.findings);
  EXPECT_EQ(found.size(), 4u);
  for (const char* skipped : {"associated", "exempt", "parked"}) EXPECT_FALSE(found.count(ids[skipped]));

  // On this map operator[] inserts a null pointer for an unknown id, so presence is checked before
  // the dereference.
  ASSERT_TRUE(found.count(ids["plain"]));
  const core::Finding& plain = *found[ids["plain"]];
  EXPECT_EQ(plain.resource_type, "ec2:eip");
  EXPECT_EQ(plain.account_id, "123456789012");
  EXPECT_EQ(plain.confidence, core::Confidence::HIGH);
  EXPECT_EQ(plain.blast_radius, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(plain.ownership_signal, core::OwnershipSignal::UNOWNED);
  // The built-in price: 0.005 USD an hour over 730 hours.
  EXPECT_DOUBLE_EQ(*plain.estimated_monthly_waste_usd, 3.65);
  // The 0.9 given to the estimator is a multiplier: 3.65 * 0.9 = 3.285.
  EXPECT_DOUBLE_EQ(*plain.adjusted_monthly_waste_usd, 3.285);
  EXPECT_EQ(plain.finding_class, "cost");
  EXPECT_EQ(plain.scanned_at, "2030-01-15T00:00:00+00:00");
  // The server picks the address, so it is taken from the finding. The evidence is compared as
  // dumped text, which makes key order part of the check.
  const std::string public_ip = plain.evidence["public_ip"];
  EXPECT_EQ(plain.evidence.dump(), nlohmann::ordered_json({{"public_ip", public_ip},
                                                           {"allocation_id", ids["plain"]},
                                                           {"domain", "vpc"},
                                                           {"association_id", nullptr},
                                                           {"blast_radius_reason", "Elastic IPs have no downstream dependencies"},
                                                           {"cost_estimate_quality", "approximate"}})
                                       .dump());
  // An Owner made of blanks does not count, but team=net on the same address does.
  EXPECT_EQ(found[ids["owned"]]->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found[ids["blank"]]->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(found[ids["expired"]]->evidence["exempt_expired"], true);
  // The six keys checked for the plain address plus exempt_expired.
  EXPECT_EQ(found[ids["expired"]]->evidence.size(), 7u);

  // Without checker or estimator: nothing but the associated address is passed over, and no
  // finding carries money (so none is "cost") or an expired-exemption mark.
  const RuleRun bare = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z"), false));
  ASSERT_FALSE(bare.failure);
  EXPECT_EQ(bare.findings.size(), 6u);
  for (const auto& f : bare.findings) {
    EXPECT_NE(f.resource_id, ids["associated"]);
    EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.finding_class, "hygiene");
    EXPECT_FALSE(f.evidence.contains("exempt_expired"));
  }
}

TEST(OrphanedElasticIP, AddressesWithoutIdsAndFailedReads) {
  const std::string identity =
      "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
      "</GetCallerIdentityResponse>";
  FakeAws fake;
  fake.on_xml("GetCallerIdentity", identity);
  // The items are an address with only a public IP, one with neither IP nor allocation id, one
  // with a broken tag and one in use.
  fake.on_xml("DescribeAddresses",
              "<DescribeAddressesResponse><addressesSet>"
              "<item><publicIp>198.51.100.7</publicIp><instanceId>i-1</instanceId></item>"
              "<item><domain>standard</domain></item>"
              "<item><allocationId>eipalloc-bad</allocationId><tagSet><item><key>Owner</key></item></tagSet></item>"
              "<item><allocationId>eipalloc-used</allocationId><associationId>eipassoc-1</associationId></item>"
              "</addressesSet></DescribeAddressesResponse>");
  auto session = fake.session();
  const RuleRun run = run_rule(kRule, session, scan_options(at("2030-01-15T00:00:00Z")));
  ASSERT_EQ(run.findings.size(), 2u);
  // An address naming an instance but holding no association id counts as unassociated.
  EXPECT_EQ(run.findings[0].resource_id, "198.51.100.7");
  // Without an allocation id the public IP takes its place, in the evidence as well as in the
  // resource id.
  EXPECT_EQ(run.findings[0].evidence["allocation_id"], "198.51.100.7");
  EXPECT_EQ(run.findings[1].resource_id, "unknown");
  EXPECT_EQ(run.findings[1].evidence["public_ip"], "unknown");
  EXPECT_EQ(run.findings[1].evidence["domain"], "standard");
  // A tag record without its value cannot be read: that address is skipped, the rule partial.
  ASSERT_TRUE(run.failure);
  EXPECT_THAT(*run.failure, ::testing::HasSubstr("eipalloc-bad (skipped)"));

  FakeAws denied;
  denied.on_xml("GetCallerIdentity", identity);
  denied.on_xml("DescribeAddresses",
                "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error></Errors>"
                "</Response>",
                403);
  auto denied_session = denied.session();
  // A refused listing leaves no address to report, so it surfaces as an exception, whereas a
  // single unreadable address is reported beside the findings.
  EXPECT_THROW(run_rule(kRule, denied_session, scan_options(at("2030-01-15T00:00:00Z"))), aws::ServiceError);
}

TEST(OrphanedElasticIP, ReleaseProposal) {
  auto finding = core::Finding::create({.tenant_id = "t", .account_id = "1", .region = "eu-west-1",
                                        .resource_id = "eipalloc-0a1b2c", .resource_type = "ec2:eip",
                                        .rule_id = kRule, .estimated_monthly_waste_usd = 3.65,
                                        .finding_id = "f-1"});
  const auto r = rule(kRule)->generate_remediation(finding);
  // The script looks up the association again before asking for confirmation, since the address
  // may have been taken into use after the scan. In text output the CLI prints None for a missing
  // value. Under set -e a failed lookup ends the script before the release; a found association
  // exits with 1, a declined prompt with 0.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n# Tarnveldo Remediation — AWS-EIP-001\n# Finding: f-1\n# Resource: eipalloc-0a1b2c\n"
            "# Est. Monthly Waste: $3.65\n#\nset -euo pipefail\n\nALLOC_ID=\"eipalloc-0a1b2c\"\nREGION=\"eu-west-1\"\n\n"
            "# Precondition: verify EIP is still unassociated\n"
            "ASSOC=$(aws ec2 describe-addresses --allocation-ids $ALLOC_ID --region $REGION --query "
            "'Addresses[0].AssociationId' --output text 2>/dev/null)\n"
            "if [ \"$ASSOC\" != \"None\" ] && [ -n \"$ASSOC\" ]; then\n"
            "  echo \"EIP $ALLOC_ID is now associated ($ASSOC). Aborting.\"\n  exit 1\nfi\n\n"
            "read -p \"Release EIP $ALLOC_ID? Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n\n"
            "aws ec2 release-address --allocation-id $ALLOC_ID --region $REGION\n"
            "echo \"Released EIP $ALLOC_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // Hyphens in the id become underscores in the resource name. With destroy = true Terraform
  // deletes the address instead of only dropping it from its state.
  EXPECT_EQ(*r.terraform,
            "# Tarnveldo Remediation — AWS-EIP-001\n# Resource: eipalloc-0a1b2c\n\nremoved {\n"
            "  from = aws_eip.orphaned_eipalloc_0a1b2c\n\n  lifecycle {\n    destroy = true\n  }\n}\n");
  EXPECT_EQ(*r.duvovav,
            "name: remediate-eipalloc-0a1b2c\ntrigger: manual\nsteps:\n  - notify:\n"
            "      message: \"Orphaned EIP eipalloc-0a1b2c — $3.65/mo\"\n  - approve:\n      timeout: 48h\n"
            "  - execute:\n      action: aws ec2 release-address --allocation-id eipalloc-0a1b2c --region eu-west-1\n");
  EXPECT_EQ(r.preconditions, std::vector<std::string>{"EIP is not associated to any instance or ENI"});
  EXPECT_TRUE(r.safe_to_automate && r.requires_approval && r.reversible);
  // Matching the expected text does not show that bash can parse it, so the syntax is checked
  // separately.
  EXPECT_EQ(bash_syntax_problem(*r.cli_script), "");

  // Unpriced, or a public IP as resource id (its dots stay in the Terraform address).
  finding.estimated_monthly_waste_usd = std::nullopt;
  finding.resource_id = "198.51.100.7";
  const auto unpriced = rule(kRule)->generate_remediation(finding);
  EXPECT_THAT(*unpriced.cli_script, ::testing::HasSubstr("# Est. Monthly Waste: $N/A\n"));
  EXPECT_THAT(*unpriced.duvovav, ::testing::HasSubstr("Orphaned EIP 198.51.100.7 — $N/A/mo"));
  EXPECT_THAT(*unpriced.terraform, ::testing::HasSubstr("aws_eip.orphaned_198_51_100_7\n"));
  // The id is written into a shell script, so a semicolon has to end in an error and no script.
  finding.resource_id = "eipalloc-1;reboot";
  EXPECT_THROW(rule(kRule)->generate_remediation(finding), ValueError);
  FakeAws fake;
  auto session = fake.session();
  EXPECT_EQ(rule(kRule)->assess_blast_radius(session, json::object(), "r"), core::BlastRadiusLevel::LOW);
}

}  // namespace address_orphan_test
