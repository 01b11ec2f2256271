// Organization accounts, member-role sessions and the organization scan against moto's
// Organizations and STS (IAM checks on, so a denied AssumeRole is a real denial), plus the
// fake endpoint for the exact AssumeRole requests and credential renewal.

#include <gtest/gtest.h>

#include <mutex>

#include <map>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "providers/scan_test_rules.hpp"
#include "support/fake_aws.hpp"
#include "support/hostile_text.hpp"
#include "support/moto.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/console.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/providers/aws/org_sweep.hpp"
#include "tarnveldo/rules/registry.hpp"

namespace tarnveldo::providers::aws::org_sweep_test {
namespace {

using testing::MotoServer;

// moto checks signatures and IAM policies from here on, until the test ends.
class MotoAuth {
 public:
  // The posted text is the number of requests moto still lets through unchecked, so "0" turns the
  // checks on from the next request and "inf" turns them off again. The setting belongs to the
  // shared server, so an instance must live as long as the calls that need real denials, and
  // seeding has to happen outside its lifetime.
  MotoAuth() { set("0"); }
  ~MotoAuth() { set("inf"); }
  static void set(const std::string& count) {
    httplib::Client c(MotoServer::instance()->url());
    auto r = c.Post("/moto-api/reset-auth", count, "text/plain");
    // The result is empty when the request itself failed, so it is tested before the status is
    // read. Without the throw a test would go on with the checks in the wrong state and its
    // denials would mean nothing.
    if (!r || r->status != 200) throw RuntimeError("moto reset-auth failed");
  }
};

// Builds a session that signs with the given long-term keys and sends its requests to moto. The
// keys decide which IAM user moto sees, and with it which policy applies.
tarnveldo::aws::Session keyed_session(const std::string& key, const std::string& secret) {
  tarnveldo::aws::SessionOptions options;
  options.credentials = std::make_shared<tarnveldo::aws::StaticCredentialsProvider>(key, secret);
  options.region = "us-east-1";
  options.endpoints.endpoint_url = MotoServer::instance()->url();
  // The sleeper returns at once, so waits that go through it cost the test no time.
  options.sleeper = [](std::chrono::milliseconds) {};
  return tarnveldo::aws::Session(std::move(options));
}

// The order of members is the creation order dev, prod, locked, and the tests index it by
// position. The management id also stands as a literal key in the seed script, so the two must
// change together. Its entry in volume_of is two volume ids joined by a comma, unlike the single
// id of a member.
struct Org {
  std::string management = "123456789012";
  std::vector<std::string> members;  // dev, prod, locked (the scanner may not assume into locked)
  std::map<std::string, std::string> volume_of;  // account -> its one volume
  std::string key, secret;                       // the scanner user of the management account
  std::string nobody_key, nobody_secret;         // a user without any permission
};

// An organization with three members, each holding one volume in us-east-1 (the management
// account two). The scanner user may do anything but assume a role in the "locked" account;
// ScanRole exists (allowing everything) in the two other members.
Org seed_org() {
  // Runs before MotoAuth exists, so the script needs no permissions of its own and can assume a
  // role named seed in each member without creating it. The scanner's Deny on the third member
  // wins over its Allow on everything, because in IAM an explicit Deny beats an Allow; that makes
  // the later failure a policy decision.
  std::string out = MotoServer::instance()->seed(R"(
org = boto3.client('organizations')
org.create_organization(FeatureSet='ALL')
members = [org.create_account(AccountName=n, Email=n + '@example.com')['CreateAccountStatus']['AccountId']
           for n in ('dev', 'prod', 'locked')]
iam = boto3.client('iam')
iam.create_user(UserName='scanner')
iam.put_user_policy(UserName='scanner', PolicyName='scan', PolicyDocument=json.dumps({
    'Version': '2012-10-17', 'Statement': [
        {'Effect': 'Allow', 'Action': '*', 'Resource': '*'},
        {'Effect': 'Deny', 'Action': 'sts:AssumeRole', 'Resource': 'arn:aws:iam::%s:role/*' % members[2]}]}))
key = iam.create_access_key(UserName='scanner')['AccessKey']
iam.create_user(UserName='nobody')
nobody = iam.create_access_key(UserName='nobody')['AccessKey']
ec2 = boto3.client('ec2')
vols = {'123456789012': ec2.create_volume(AvailabilityZone='us-east-1a', Size=30)['VolumeId'] + ',' +
        ec2.create_volume(AvailabilityZone='us-east-1a', Size=20)['VolumeId']}
sts = boto3.client('sts')
for acct in members:
    c = sts.assume_role(RoleArn='arn:aws:iam::%s:role/seed' % acct, RoleSessionName='seed')['Credentials']
    kw = dict(aws_access_key_id=c['AccessKeyId'], aws_secret_access_key=c['SecretAccessKey'],
              aws_session_token=c['SessionToken'])
    if acct != members[2]:
        miam = boto3.client('iam', **kw)
        miam.create_role(RoleName='ScanRole', AssumeRolePolicyDocument='{}')
        miam.put_role_policy(RoleName='ScanRole', PolicyName='all', PolicyDocument=json.dumps({
            'Version': '2012-10-17', 'Statement': [{'Effect': 'Allow', 'Action': '*', 'Resource': '*'}]}))
    vols[acct] = boto3.client('ec2', **kw).create_volume(AvailabilityZone='us-east-1a', Size=100)['VolumeId']
print(json.dumps({'members': members, 'vols': vols, 'key': key['AccessKeyId'], 'secret': key['SecretAccessKey'],
                  'nobody_key': nobody['AccessKeyId'], 'nobody_secret': nobody['SecretAccessKey']}))
)");
  // The script's output is parsed as one JSON document, so the script may print nothing besides
  // its last line.
  auto j = nlohmann::json::parse(out);
  Org org;
  org.members = j["members"].get<std::vector<std::string>>();
  org.volume_of = j["vols"].get<std::map<std::string, std::string>>();
  org.key = j["key"];
  org.secret = j["secret"];
  org.nobody_key = j["nobody_key"];
  org.nobody_secret = j["nobody_secret"];
  return org;
}

// Looks the rules up in the registry and keeps the order of the ids, so a test can name its rules
// by id alone.
core::RuleList rules_of(const std::vector<std::string>& ids) {
  core::RuleList out;
  for (const auto& id : ids) out.push_back(rules::find_rule(id));
  return out;
}

// A newline at the end of the text adds no empty line, while a blank line inside it comes back as
// an empty string. That is why the expected lists hold "" before the closing summary but never end
// with one. Empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The same text is expected in the exception, on the account's console line, in the failed
// account's record and in the combined failure list, so the wording is kept in one place. The role
// name is fixed, so it fits only sweeps and calls that use ScanRole.
std::string denied_text(const std::string& account) {
  return "Cannot assume role arn:aws:iam::" + account +
         ":role/ScanRole. Ensure the role exists and trusts the management account.";
}

class OrgMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNVELDO_REQUIRE_MOTO();
    // The order matters: the reset drops what an earlier test left on the shared server, the
    // seeding runs unchecked, and the checks start last.
    MotoServer::instance()->reset();
    org_ = seed_org();
    auth_ = std::make_unique<MotoAuth>();
  }
  // Turns the checks off before the next test seeds. GoogleTest also calls this when SetUp ended
  // early, and resetting an empty pointer does nothing, as after a test that has already dropped
  // auth_ itself.
  void TearDown() override { auth_.reset(); }

  // Builds a new session from the scanner's keys at each call, so two sweeps in one test do not
  // share one.
  SafeAwsSession management() const { return SafeAwsSession(keyed_session(org_.key, org_.secret)); }

  // Runs a whole scan of us-east-1 as the scanner user and collects the console text in out.
  // Colour is off, so the lines can be compared as plain text. The console and the options live
  // only in this function, which works because the scan has finished before it returns.
  MultiAccountScanResult sweep(int workers, std::vector<std::string> exclude, std::ostringstream& out,
                               const std::vector<std::string>& rule_ids = {"AWS-TST-001", "AWS-TST-002"}) {
    core::Console console(out, false);
    OrgSweepOptions options;
    options.tenant_id = "acme";
    options.exclude_accounts = std::move(exclude);
    options.max_workers = workers;
    options.console = &console;
    OrgSweep sweep(management(), "ScanRole", rules_of(rule_ids), options);
    return sweep.scan(std::vector<std::string>{"us-east-1"});
  }

  Org org_;
  std::unique_ptr<MotoAuth> auth_;
};

TEST_F(OrgMotoTest, DiscoversActiveAccountsInListingOrder) {
  // The listing has the management account first and then the members in the order they were
  // created, which gives 1 + 3 = 4 accounts.
  auto accounts = discover_accounts(management());
  ASSERT_EQ(accounts.size(), 4u);
  EXPECT_EQ(accounts[0].account_id, org_.management);
  EXPECT_EQ(accounts[1], (AccountInfo{org_.members[0], "dev", "dev@example.com", "ACTIVE"}));
  EXPECT_EQ(accounts[2].account_name, "prod");
  EXPECT_EQ(accounts[3].account_name, "locked");
}

TEST_F(OrgMotoTest, ClosedAccountsAreNotDiscovered) {
  // The checks must be off before seeding again, because the script that closes the account does
  // not sign with the scanner's keys. The discovery below then runs unchecked too, which does not
  // matter for filtering by state.
  auth_.reset();
  MotoServer::instance()->seed("boto3.client('organizations').close_account(AccountId='" + org_.members[1] + "')");
  auto accounts = discover_accounts(management());
  std::vector<std::string> ids;
  for (const auto& a : accounts) ids.push_back(a.account_id);
  // Closing prod, the second member, leaves the management account, dev and locked, still in
  // listing order.
  EXPECT_EQ(ids, (std::vector<std::string>{org_.management, org_.members[0], org_.members[2]}));
}

TEST_F(OrgMotoTest, ADeniedAssumeRoleBecomesAPermissionErrorNamingTheRole) {
  try {
    // The seeded Deny covers roles in this account, so the refusal comes from moto's policy check.
    // An exception of another type would leave the try block uncaught and fail the test.
    assume_role_session(management(), org_.members[2], "ScanRole");
    FAIL() << "no error";
  } catch (const PermissionError& e) {
    EXPECT_EQ(std::string(e.what()), denied_text(org_.members[2]));
    // The friendly message does not contain the AWS error code, so finding AccessDenied here shows
    // that the original error is still attached as the cause and reaches the full description.
    EXPECT_NE(describe_exception(e).find("AccessDenied"), std::string::npos);
  }
}

TEST_F(OrgMotoTest, AssumedSessionActsInTheMemberAccount) {
  // The empty external id stands for none given. What follows proves the switch of account from
  // both sides: STS names the member as the caller, and EC2 lists the member's single volume
  // rather than the two of the management account. ScanRole allows everything, so the
  // PermissionError for PutObject at the end comes from the session wrapper and not from IAM.
  SafeAwsSession member = assume_role_session(management(), org_.members[0], "ScanRole", std::string());
  auto identity = member.client("sts", "us-east-1")->call("GetCallerIdentity");
  EXPECT_EQ(identity["Account"], org_.members[0]);
  EXPECT_NE(identity["Arn"].get<std::string>().find("assumed-role/ScanRole/tarnveldo-scanner"), std::string::npos);
  auto volumes = member.client("ec2", "us-east-1")->call("DescribeVolumes");
  ASSERT_EQ(volumes["Volumes"].size(), 1u);
  EXPECT_EQ(volumes["Volumes"][0]["VolumeId"], org_.volume_of[org_.members[0]]);
  // The member session is read-only too.
  EXPECT_THROW(member.client("s3", "us-east-1")->call("PutObject", {{"Bucket", "b"}, {"Key", "k"}}), PermissionError);
}

TEST_F(OrgMotoTest, ScansEveryAccountAndRecordsTheUnassumableOne) {
  std::ostringstream out;
  log::CaptureSink logs;
  // One worker scans the accounts one after another, which makes the order of the lines below
  // fixed.
  MultiAccountScanResult result = sweep(1, {}, out);

  const auto& m = org_.members;
  const std::string mgmt = org_.management;
  // The management account has two volumes of 30 and 20 GB plus one account-wide finding, so 3
  // findings and $5.00; dev and prod have one 100 GB volume and the account-wide finding, so 2
  // findings and $10.00. The totals are 3 + 2 + 2 = 7 and 5 + 10 + 10 = $25.00. The locked account
  // keeps its number and line but counts in neither total.
  EXPECT_EQ(lines_of(out.str()),
            (std::vector<std::string>{
                "Organization scan: 4 accounts, 2 rules",
                "[1/4] Scanning " + mgmt + " (master)... 3 findings ($5.00/mo)",
                "[2/4] Scanning " + m[0] + " (dev)... 2 findings ($10.00/mo)",
                "[3/4] Scanning " + m[1] + " (prod)... 2 findings ($10.00/mo)",
                "[4/4] Scanning " + m[2] + " (locked)... FAILED: " + denied_text(m[2]),
                "",
                "Organization scan complete: 7 findings across 3 accounts ($25.00/mo)",
                "1 account(s) failed (see warnings above)",
            }));
  ASSERT_EQ(result.failed_accounts.size(), 1u);
  EXPECT_EQ(result.failed_accounts[0], (FailedAccount{m[2], "locked", denied_text(m[2])}));
  EXPECT_TRUE(result.is_partial());
  EXPECT_TRUE(result.failed_rules.empty());
  ASSERT_EQ(result.account_results.size(), 3u);
  // The fields are the account id, its name, the number of findings, the monthly waste and the
  // number of failed rules. Index 1 is dev because one worker keeps the listing order.
  EXPECT_EQ(result.account_results[1], (AccountScanResult{m[0], "dev", 2, 10.0, 0}));

  // Each account's findings carry that account's id, and the global rule saw the same account.
  for (const auto& f : result.findings) {
    if (f.rule_id == "AWS-TST-002") {
      EXPECT_EQ(f.resource_id, "account:" + f.account_id);
    } else {
      // A substring search is used because the management account's entry joins two volume ids
      // with a comma; for a member it amounts to comparing with its one id.
      EXPECT_NE(org_.volume_of[f.account_id].find(f.resource_id), std::string::npos) << f.resource_id;
    }
  }
  // The combined list turns a failed account into a rule failure with "account" as the rule id and
  // an empty region, so callers can show both kinds together.
  auto failures = result.all_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], (RuleFailure{"account", "", m[2], denied_text(m[2])}));
  // A refused role is an expected outcome and goes to the result and the console, not to the error
  // log. An exception during the scan itself is logged as an error.
  EXPECT_TRUE(logs.find(spdlog::level::err).empty());
}

// The per-account hook sees each scanned account's own session and result, and what it adds
// counts in that account's summary.
TEST_F(OrgMotoTest, TheAccountHookExtendsEachAccountsResultWithItsOwnSession) {
  std::ostringstream out;
  core::Console console(out, false);
  OrgSweepOptions options;
  options.console = &console;
  options.max_workers = 3;
  // The hook runs on the worker threads, three of them here, so the map shared between its calls
  // needs a lock. The STS call is made before taking it, so workers do not wait for each other's
  // request.
  std::mutex lock;
  std::map<std::string, std::string> seen;  // account -> the caller the hook's session is
  options.on_account_scanned = [&](const AccountInfo& account, const SafeAwsSession& session, ScanResult& result) {
    const std::string caller = session.client("sts", "us-east-1")->call("GetCallerIdentity")["Account"];
    {
      std::lock_guard guard(lock);
      seen[account.account_id] = caller;
    }
    core::FindingFields extra;
    extra.tenant_id = "default";
    extra.account_id = account.account_id;
    extra.region = "us-east-1";
    extra.resource_id = "extra";
    extra.rule_id = "HUB-Extra";
    extra.estimated_monthly_waste_usd = 1.5;
    // The hook changes the result in place, before the account's summary is made from it. An
    // addition here therefore shows up in the counts, the waste and the merged lists.
    result.findings.push_back(core::Finding::create(std::move(extra)));
    result.failed_rules.push_back(RuleFailure{"native:test", "us-east-1", account.account_id, "no"});
  };
  OrgSweep sweep(management(), "ScanRole", rules_of({"AWS-TST-001", "AWS-TST-002"}), options);
  const MultiAccountScanResult result = sweep.scan(std::vector<std::string>{"us-east-1"});

  const auto& m = org_.members;
  // Only accounts whose role could be assumed reach the hook: the management account, dev and
  // prod.
  ASSERT_EQ(seen.size(), 3u);  // the locked account is never scanned
  for (const auto& [account, caller] : seen) EXPECT_EQ(caller, account);
  ASSERT_EQ(result.account_results.size(), 3u);
  for (const auto& summary : result.account_results) {
    EXPECT_EQ(summary.failed_rule_count, 1) << summary.account_id;
    if (summary.account_id == m[0]) {
      // Dev has 2 findings worth $10.00 from the rules; the hook adds one of $1.50 and one
      // failure, giving 3 findings, $11.50 and 1 failed rule.
      EXPECT_EQ(summary, (AccountScanResult{m[0], "dev", 3, 11.5, 1}));
    }
  }
  // One failure from the hook for each of the three scanned accounts ends up in the merged list.
  EXPECT_EQ(result.failed_rules.size(), 3u);
}

TEST_F(OrgMotoTest, OneWorkerAndFiveWorkersGiveTheSameResults) {
  // Reduces a result to an unordered collection of texts, because with several workers the
  // accounts may finish in a different order. A multiset keeps duplicates, so an account scanned
  // twice would still make the two sides differ.
  auto summary = [](const MultiAccountScanResult& r) {
    std::multiset<std::string> items;
    for (const auto& f : r.findings) items.insert("finding " + f.account_id + " " + f.rule_id + " " + f.resource_id);
    for (const auto& a : r.account_results) {
      items.insert("account " + a.account_id + " " + std::to_string(a.finding_count) + " " +
                   std::to_string(a.monthly_waste_usd));
    }
    for (const auto& a : r.failed_accounts) items.insert("failed " + a.account_id + " " + a.error);
    for (const auto& f : r.failed_rules) items.insert("rule " + f.rule_id + " " + f.account_id + " " + f.error);
    return items;
  };
  std::ostringstream out1, out5;
  auto one = sweep(1, {}, out1, {"AWS-TST-001", "AWS-TST-002", "AWS-TST-003"});
  auto five = sweep(5, {}, out5, {"AWS-TST-001", "AWS-TST-002", "AWS-TST-003"});
  EXPECT_EQ(summary(one), summary(five));
  EXPECT_EQ(one.failed_rules.size(), 3u);  // the throwing rule, once per scanned account
  auto sorted_lines = [](const std::string& text) {
    auto lines = lines_of(text);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // The lines carry the "[n/4]" label, so equal sorted lines also mean that an account's number is
  // its place in the listing and not the order in which it finished.
  EXPECT_EQ(sorted_lines(out1.str()), sorted_lines(out5.str()));
}

TEST_F(OrgMotoTest, ExcludedAccountsAreLeftOut) {
  std::ostringstream out;
  // The second id belongs to no account of the organization and is not counted, so the first line
  // says 1 and not 2. With locked left out nothing fails: the totals are still 7 findings and
  // $25.00, but the result is not partial.
  auto result = sweep(3, {org_.members[2], "999999999999"}, out);
  auto lines = lines_of(out.str());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Excluded 1 account(s)");
  EXPECT_EQ(lines[1], "Organization scan: 3 accounts, 2 rules");
  EXPECT_EQ(lines.back(), "Organization scan complete: 7 findings across 3 accounts ($25.00/mo)");
  EXPECT_FALSE(result.is_partial());

  std::ostringstream all_out;
  // Excluding everything is no error: the scan prints its heading and a summary of zeros, and a
  // result without accounts does not count as partial.
  auto none = sweep(2, {org_.management, org_.members[0], org_.members[1], org_.members[2]}, all_out);
  EXPECT_EQ(lines_of(all_out.str()),
            (std::vector<std::string>{"Excluded 4 account(s)", "Organization scan: 0 accounts, 2 rules", "",
                                      "Organization scan complete: 0 findings across 0 accounts ($0.00/mo)"}));
  EXPECT_FALSE(none.is_partial());
}

TEST_F(OrgMotoTest, NoWorkersIsRefusedAfterTheHeading) {
  std::ostringstream out;
  // The heading already names 4 accounts, so discovery has run by the time the worker count is
  // refused. The text is still in out after the throw because the stream belongs to the test, not
  // to the helper.
  EXPECT_THROW(sweep(0, {}, out), ValueError);
  EXPECT_EQ(lines_of(out.str()), (std::vector<std::string>{"Organization scan: 4 accounts, 2 rules"}));
}

TEST(OrgMotoPlainTest, AnAccountWithoutOrganizationHasNoActiveAccounts) {
  TARNVELDO_REQUIRE_MOTO();
  // The plain reset leaves moto without an organization, which is why this test does not use the
  // fixture that seeds one.
  MotoServer::instance()->reset();
  try {
    discover_accounts(SafeAwsSession(testing::moto_session()));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No active accounts found in the AWS Organization.");
  }
}

TEST(DiscoverAccountsFakeTest, ListingErrorsAreConvertedOnlyWhenTheySayAccessDenied) {
  const std::string denied =
      "Access denied for organizations:ListAccounts. Ensure the current credentials belong to the management account "
      "or a delegated administrator with Organizations access.";
  struct Case {
    std::string code, message;
    bool converted;
  };
  // The first case converts by its code and the second by its message, where "not authorized"
  // matches in whatever case. The third shows that "accessdenied" in lower case inside the message
  // is not enough, and the last that an unrelated error keeps its own type.
  const std::vector<Case> cases = {
      {"AccessDeniedException", "You don't have permissions to access this resource.", true},
      {"ValidationException", "User arn:x is NOT Authorized to perform this", true},
      {"ValidationException", "accessdenied in small letters", false},
      {"TooManyRequestsException", "Rate exceeded", false},
  };
  for (const auto& c : cases) {
    testing::FakeAws fake;
    // The first page succeeds and points to another, so the error arrives in the middle of the
    // listing. The account already read must not be returned as if the list were whole.
    fake.on_json("ListAccounts", R"({"Accounts":[{"Id":"111122223333","Status":"ACTIVE"}],"NextToken":"t"})");
    for (int i = 0; i < 3; ++i) {  // every attempt of the second page fails
      fake.on_json("ListAccounts", nlohmann::json{{"__type", c.code}, {"message", c.message}}.dump(), 400);
    }
    try {
      discover_accounts(SafeAwsSession(fake.session()));
      FAIL() << c.code;
    } catch (const PermissionError& e) {
      // Both handlers check the flag, so an error converted wrongly and one wrongly left alone
      // each fail the test with the message of their case.
      EXPECT_TRUE(c.converted) << c.message;
      EXPECT_EQ(std::string(e.what()), denied);
    } catch (const tarnveldo::aws::ServiceError& e) {
      EXPECT_FALSE(c.converted) << c.message;
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST(DiscoverAccountsFakeTest, KeepsActiveAccountsByStateThenStatusInPageOrder) {
  testing::FakeAws fake;
  // The session's region is eu-west-1, yet the request must be signed for us-east-1, where the
  // global Organizations endpoint is addressed.
  fake.expect_signing("organizations", "us-east-1");
  fake.on_json("ListAccounts", R"({"Accounts":[
      {"Id":"000000000001","Name":"a","Email":"a@x","Status":"ACTIVE","State":"ACTIVE"},
      {"Id":"000000000002","Status":"ACTIVE","State":"SUSPENDED"},
      {"Id":"000000000003","Status":"Active"}],"NextToken":"p2"})");
  // A page without accounts but with a token must not end the listing: account 4 is found only
  // when the third page is read.
  fake.on_json("ListAccounts", R"({"NextToken":"p3"})");
  fake.on_json("ListAccounts", R"({"Accounts":[
      {"Id":"000000000004","Status":"ACTIVE"},
      {"Id":"000000000005"},
      {"Id":"000000000006","Status":"SUSPENDED","State":"ACTIVE"}]})");
  auto accounts = discover_accounts(SafeAwsSession(fake.session("eu-west-1")));
  // State decides when it is present, and Status only when it is missing. Account 2 is dropped for
  // its State despite an active Status, and account 6 is kept the other way round and recorded as
  // ACTIVE. Account 3 is dropped because the comparison is case-sensitive, and account 5 because
  // it has neither field. Missing names and emails become empty strings.
  EXPECT_EQ(accounts, (std::vector<AccountInfo>{{"000000000001", "a", "a@x", "ACTIVE"},
                                                {"000000000004", "", "", "ACTIVE"},
                                                {"000000000006", "", "", "ACTIVE"}}));
  EXPECT_TRUE(fake.problems().empty());
}

// --- the exact AssumeRole requests, over the fake endpoint ---------------------------------

std::string assume_role_reply(const std::string& expiration) {
  // The credentials are the same whatever role was asked for, so tests tell the accounts apart by
  // the requests sent and not by the keys received. Only the expiry varies.
  return "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAFAKE</AccessKeyId>"
         "<SecretAccessKey>secret</SecretAccessKey><SessionToken>token</SessionToken><Expiration>" +
         expiration +
         "</Expiration></Credentials><AssumedRoleUser><Arn>arn:aws:sts::111122223333:assumed-role/R/tarnveldo-scanner"
         "</Arn><AssumedRoleId>AROA:tarnveldo-scanner</AssumedRoleId></AssumedRoleUser></AssumeRoleResult>"
         "<ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></AssumeRoleResponse>";
}

std::string in_seconds(int seconds) {
  // The time is taken when the function is called, so a reply should be built shortly before the
  // test uses it.
  return core::datetime::iso_z(core::datetime::now_utc() + std::chrono::seconds(seconds));
}

TEST(AssumeRoleFakeTest, SendsExactlyTheDocumentedRequest) {
  struct Case {
    std::optional<std::string> external_id;
    std::optional<std::string> sent;
  };
  // No external id and an empty one must both leave the parameter out of the request; only a real
  // value is sent.
  for (const auto& c : {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{"ext-42", "ext-42"}}) {
    testing::FakeAws fake;
    fake.expect_signing("sts", "us-east-1");
    fake.on_xml("AssumeRole", assume_role_reply(in_seconds(3600)));
    SafeAwsSession member = assume_role_session(SafeAwsSession(fake.session("eu-west-1")), "111122223333",
                                                "TarnveldoScan", c.external_id);
    auto requests = fake.requests();
    // One request shows that the role is assumed while the session is being made and not put off
    // until its first use.
    ASSERT_EQ(requests.size(), 1u);
    const auto& form = requests[0].form;
    std::map<std::string, std::string> expected = {{"Action", "AssumeRole"},
                                                   {"Version", "2011-06-15"},
                                                   {"RoleArn", "arn:aws:iam::111122223333:role/TarnveldoScan"},
                                                   {"RoleSessionName", "tarnveldo-scanner"},
                                                   {"DurationSeconds", "3600"}};
    if (c.sent) expected["ExternalId"] = *c.sent;
    // The whole form is compared, so an extra parameter fails the test as well as a missing or
    // changed one.
    EXPECT_EQ(form, expected);
    EXPECT_TRUE(fake.problems().empty());
    EXPECT_EQ(member.raw_session().credentials_provider()->get().access_key_id, "ASIAFAKE");
  }
}

TEST(AssumeRoleFakeTest, RenewsTheRoleBeforeItsCredentialsExpire) {
  testing::FakeAws fake;
  // Credentials that last only 120 seconds count as due for renewal at once, so the first call
  // through the member session has to assume the role again. The second reply lasts an hour, which
  // stops the renewals there.
  fake.on_xml("AssumeRole", assume_role_reply(in_seconds(120)));  // inside the renewal margin
  fake.on_xml("AssumeRole", assume_role_reply(in_seconds(3600)));
  fake.on_xml("GetCallerIdentity",
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>111122223333</Account><Arn>a</Arn>"
              "<UserId>u</UserId></GetCallerIdentityResult></GetCallerIdentityResponse>");
  SafeAwsSession member = assume_role_session(SafeAwsSession(fake.session()), "111122223333", "R", "x");
  member.client("sts", "us-east-1")->call("GetCallerIdentity");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].operation, "AssumeRole");
  EXPECT_EQ(requests[1].operation, "AssumeRole");
  // The renewal repeats the first request in full, including the external id "x", so the provider
  // has to keep all the inputs of the first call.
  EXPECT_EQ(requests[1].form, requests[0].form);
  EXPECT_EQ(requests[2].operation, "GetCallerIdentity");
}

TEST(AssumeRoleFakeTest, RefusesAnAccountIdThatIsNotTwelveDigitsBeforeCallingAws) {
  testing::FakeAws fake;
  // The ids are empty, one digit short, one digit long, twelve characters with a letter, and text
  // with path parts. The id is built into the role ARN, so it is checked first and nothing is
  // sent.
  for (const std::string id : {"", "12345678901", "1234567890123", "12345678901a", "../../role/x"}) {
    EXPECT_THROW(assume_role_session(SafeAwsSession(fake.session()), id, "R"), ValueError) << id;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(AssumeRoleFakeTest, OtherAssumeRoleErrorsPassUnchanged) {
  testing::FakeAws fake;
  // The status is 403, as for a denial, but the code is another one. The conversion to
  // PermissionError must go by the code, or this message about the region would be replaced by
  // advice about the role's trust.
  fake.on_xml("AssumeRole",
              "<ErrorResponse><Error><Type>Sender</Type><Code>RegionDisabledException</Code><Message>STS is not "
              "activated in this region</Message></Error><RequestId>r</RequestId></ErrorResponse>",
              403);
  try {
    assume_role_session(SafeAwsSession(fake.session()), "111122223333", "R");
    FAIL() << "no error";
  } catch (const tarnveldo::aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "RegionDisabledException");
  }
}

// --- the organization scan over the fake endpoint -------------------------------------------

std::string caller_identity_reply(const std::string& account) {
  return "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>" + account +
         "</Account><Arn>arn:aws:iam::" + account + ":user/scanner</Arn><UserId>u</UserId></GetCallerIdentityResult>"
         "<ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></GetCallerIdentityResponse>";
}

std::string sts_denial() {
  // This is only the body; the tests queue it with status 403 so that the client takes it as an
  // error.
  return "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>User is not allowed</Message>"
         "</Error><RequestId>r</RequestId></ErrorResponse>";
}

// Three findings per run without calling AWS: $1,000.00 + $234.5678 + one unpriced.
class PricedTestRule : public test_rules::TestRuleBase {
 public:
  const core::RuleMetadata& metadata() const override {
    // The metadata is returned by reference, so it must outlive the call. A static local does, and
    // C++ initializes it once even when several workers ask for it together.
    static const core::RuleMetadata m{"AWS-TST-006", "test", core::Category::IDLE, core::Cloud::AWS, {}, {}, false};
    return m;
  }
  std::vector<core::Finding> scan(tarnveldo::aws::Session&, const std::string& region, const std::string& tenant_id,
                                  const core::ScanOptions& options) const override {
    // The account id goes into the resource ids, so findings from different accounts stay distinct
    // after merging.
    const std::string account = options.account_id_or_unknown();
    return {test_rules::test_finding(rule_id(), tenant_id, account, region, "a-" + account, 1000.0),
            test_rules::test_finding(rule_id(), tenant_id, account, region, "b-" + account, 234.5678),
            test_rules::test_finding(rule_id(), tenant_id, account, region, "c-" + account, std::nullopt)};
  }
};

// An organization of three accounts on the fake endpoint: the management account first.
void queue_org(testing::FakeAws& fake) {
  // Answers the identity call that the scan makes before discovery. A test that needs the later
  // lookup of the management id must queue a second identity reply after this one. The third
  // account's name looks like console markup and has to be printed literally.
  fake.on_xml("GetCallerIdentity", caller_identity_reply("111111111111"));
  fake.on_json("ListAccounts", R"({"Accounts":[
      {"Id":"111111111111","Name":"mgmt","Status":"ACTIVE"},
      {"Id":"222222222222","Name":"dev","Status":"ACTIVE"},
      {"Id":"333333333333","Name":"[error]ops","Status":"ACTIVE"}]})");
}

std::vector<std::string> role_arns_assumed(const testing::FakeAws& fake) {
  std::vector<std::string> arns;
  for (const auto& r : fake.requests()) {
    if (r.operation == "AssumeRole") arns.push_back(r.form_value("RoleArn"));
  }
  // Sorted, because workers may send their requests in a different order from run to run.
  std::sort(arns.begin(), arns.end());
  return arns;
}

TEST(OrgSweepFakeTest, AFailedFirstIdentityCallStopsBeforeDiscoveryWithNothingPrinted) {
  testing::FakeAws fake;
  fake.on_xml("GetCallerIdentity", sts_denial(), 403);
  std::ostringstream out;
  core::Console console(out, false);
  OrgSweepOptions options;
  options.console = &console;
  OrgSweep sweep(SafeAwsSession(fake.session()), "ScanRole", {}, options);
  // The error leaves the scan as the AWS error it was. The checks below show that it came before
  // the heading, and that neither a retry nor a listing followed.
  EXPECT_THROW(sweep.scan(std::vector<std::string>{"us-east-1"}), tarnveldo::aws::ServiceError);
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].operation, "GetCallerIdentity");
}

TEST(OrgSweepFakeTest, WithoutTheManagementIdEveryAccountGoesThroughTheRole) {
  testing::FakeAws fake;
  queue_org(fake);
  // The first identity call succeeded, but its account is not taken as the management id. When the
  // second is denied the scan carries on, and having no account to treat as its own it assumes the
  // role in all three, so three replies are queued.
  fake.on_xml("GetCallerIdentity", sts_denial(), 403);  // the management account's id stays unknown
  for (int i = 0; i < 3; ++i) fake.on_xml("AssumeRole", assume_role_reply(in_seconds(3600)));
  std::ostringstream out;
  core::Console console(out, false);
  OrgSweepOptions options;
  options.console = &console;
  options.max_workers = 1;
  auto result = OrgSweep(SafeAwsSession(fake.session()), "ScanRole", {}, options).scan();
  EXPECT_EQ(lines_of(out.str()),
            (std::vector<std::string>{"Organization scan: 3 accounts, 0 rules",
                                      "[1/3] Scanning 111111111111 (mgmt)... 0 findings ($0.00/mo)",
                                      "[2/3] Scanning 222222222222 (dev)... 0 findings ($0.00/mo)",
                                      "[3/3] Scanning 333333333333 ([error]ops)... 0 findings ($0.00/mo)", "",
                                      "Organization scan complete: 0 findings across 3 accounts ($0.00/mo)"}));
  EXPECT_EQ(role_arns_assumed(fake),
            (std::vector<std::string>{"arn:aws:iam::111111111111:role/ScanRole", "arn:aws:iam::222222222222:role/ScanRole",
                                      "arn:aws:iam::333333333333:role/ScanRole"}));
  EXPECT_FALSE(result.is_partial());
  EXPECT_TRUE(fake.problems().empty());
}

// An account whose scan fails after its session was obtained is logged and recorded as failed,
// with no line of its own, with one worker as on the pool; the other accounts are kept.
TEST(OrgSweepFakeTest, AnAccountWhoseScanFailsIsRecordedAsFailedAndTheOthersAreKept) {
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    testing::FakeAws fake;
    queue_org(fake);
    // The management id is known this time, so that account is scanned with the original session
    // and only the two others need an AssumeRole reply.
    fake.on_xml("GetCallerIdentity", caller_identity_reply("111111111111"));
    for (int i = 0; i < 2; ++i) fake.on_xml("AssumeRole", assume_role_reply(in_seconds(3600)));
    std::ostringstream out;
    core::Console console(out, false);
    OrgSweepOptions options;
    options.console = &console;
    options.max_workers = workers;
    OrgSweep sweep(SafeAwsSession(fake.session()), "ScanRole", {std::make_shared<PricedTestRule>()}, options);
    // Atomic because workers may report progress at the same time; exactly one of them sees 0 and
    // throws.
    std::atomic<int> calls{0};
    log::CaptureSink logs;
    auto result = sweep.scan(std::vector<std::string>{"us-east-1"}, [&](const std::string&, const std::string&) {
      if (calls++ == 0) throw std::runtime_error("progress [sink] broke");
    });

    ASSERT_EQ(result.failed_accounts.size(), 1u);
    const FailedAccount failed = result.failed_accounts[0];
    EXPECT_EQ(failed.error, "progress [sink] broke");
    // With one worker the first progress call belongs to the management account. On the pool it
    // can be any of the three, so the later checks use the recorded id.
    if (workers == 1) {
      EXPECT_EQ(failed, (FailedAccount{"111111111111", "mgmt", "progress [sink] broke"}));
    }
    auto errors = logs.find(spdlog::level::err, "tarnveldo.providers.aws.org_sweep");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Unexpected error scanning " + failed.account_id + ": progress [sink] broke");

    ASSERT_EQ(result.account_results.size(), 2u);
    for (const auto& account : result.account_results) {
      EXPECT_NE(account.account_id, failed.account_id);
      EXPECT_EQ(account.finding_count, 3);
      // The findings add up to 1000 + 234.5678 = 1234.5678, and the one without a price counts as
      // a finding but adds nothing. The exact comparison works only because the sum has been
      // rounded to 1234.57.
      EXPECT_EQ(account.monthly_waste_usd, 1234.57);  // 1234.5678 rounded to cents
      EXPECT_EQ(account.failed_rule_count, 0);
    }
    EXPECT_EQ(result.findings.size(), 6u);
    for (const auto& f : result.findings) EXPECT_NE(f.account_id, failed.account_id);

    auto lines = lines_of(out.str());
    // The heading, two account lines, the blank line, the summary and the failure count make 6.
    // The failed account has no line, as its exception came before its outcome could be printed.
    ASSERT_EQ(lines.size(), 6u) << out.str();
    EXPECT_EQ(lines[0], "Organization scan: 3 accounts, 1 rules");
    for (int i : {1, 2}) {
      EXPECT_EQ(lines[i].find(failed.account_id), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(" findings ($1,234.57/mo)"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines[3], "");
    // Two accounts with 3 findings each give 6, and 2 x 1234.57 = 2469.14.
    EXPECT_EQ(lines[4], "Organization scan complete: 6 findings across 2 accounts ($2,469.14/mo)");
    EXPECT_EQ(lines[5], "1 account(s) failed (see warnings above)");
    EXPECT_TRUE(result.is_partial());
  }
}

// XML text with every control character as a character reference, as a server may send it.
std::string xml_text(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass the test for control
    // characters. The cast keeps such UTF-8 bytes unchanged, while a newline becomes "&#10;" and
    // "<" becomes "&#60;".
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || ch == '&' || ch == '<' || ch == '>') {
      out += "&#" + std::to_string(c) + ";";
    } else {
      out += ch;
    }
  }
  return out;
}

// Account names and error texts come from the organization and from AWS: each account line shows
// them escaped, never raw.
TEST(OrgSweepFakeTest, AccountNamesAndErrorsShowEscapedOnTheAccountLines) {
  std::vector<testing::HostileText> cases;
  for (const auto& c : testing::hostile_texts()) {
    // The texts travel inside JSON, and nlohmann's dump throws on invalid UTF-8, so those cases
    // cannot be used here.
    if (c.valid_utf8) cases.push_back(c);
  }
  testing::FakeAws fake;
  nlohmann::json accounts = nlohmann::json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Adding the index to 100000000000 gives ids of exactly twelve digits, which the account id
    // check accepts.
    accounts.push_back({{"Id", std::to_string(100000000000 + i)}, {"Name", cases[i].text}, {"Status", "ACTIVE"}});
  }
  for (bool color : {false, true}) {
    SCOPED_TRACE(color);
    fake.on_xml("GetCallerIdentity", caller_identity_reply("111111111111"));
    fake.on_json("ListAccounts", nlohmann::json{{"Accounts", accounts}}.dump());
    // The denied lookup leaves the management id unknown. Both colour passes share one fake
    // endpoint, so a pass must use up just the replies it queued: two identity calls, one listing
    // and one AssumeRole per case.
    fake.on_xml("GetCallerIdentity", sts_denial(), 403);  // every account goes through the role
    for (const auto& c : cases) {
      fake.on_xml("AssumeRole",
                  "<ErrorResponse><Error><Type>Sender</Type><Code>ValidationError</Code><Message>" + xml_text(c.text) +
                      "</Message></Error><RequestId>r</RequestId></ErrorResponse>",
                  400);
    }
    std::ostringstream out;
    core::Console console(out, color);
    OrgSweepOptions options;
    options.console = &console;
    // The AssumeRole replies are handed out in the order they were queued, so a single worker is
    // needed for account i to receive the error text of case i.
    options.max_workers = 1;
    auto result = OrgSweep(SafeAwsSession(fake.session()), "ScanRole", {}, options).scan();
    ASSERT_EQ(result.failed_accounts.size(), cases.size());
    auto lines = lines_of(out.str());
    // Besides one line per case there are the heading, the blank line, the summary and the failure
    // count. A raw newline in a name or an error would add lines and break this count.
    ASSERT_EQ(lines.size(), cases.size() + 4) << out.str();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string label = "[" + std::to_string(i + 1) + "/" + std::to_string(cases.size()) + "] Scanning " +
                                std::to_string(100000000000 + i) + " (";
      // With colour on, only the word FAILED is styled, and the style is reset before the error
      // text. The escape codes the console writes itself must stay while those inside the texts
      // are shown escaped.
      const std::string failed = color ? "\x1b[0m\x1b[1;31mFAILED\x1b[0m: " : "FAILED: ";
      EXPECT_EQ(lines[i + 1], label + cases[i].shown + ")... " + failed +
                                  "An error occurred (ValidationError) when calling the AssumeRole operation: " +
                                  cases[i].shown)
          << cases[i].name;
      // Escaping belongs to the display only: the name is recorded as received, so other users of
      // the result can apply their own.
      EXPECT_EQ(result.failed_accounts[i].account_name, cases[i].text) << "the records keep the names as they are";
    }
  }
}

}  // namespace
}  // namespace tarnveldo::providers::aws::org_sweep_test
