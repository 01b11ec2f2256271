// The client layer against moto_server: one or more operations of every protocol.

#include <gtest/gtest.h>

#include <httplib.h>

#include "support/moto.hpp"
#include "tarnveldo/aws/errors.hpp"

namespace tarnveldo::aws::moto_client_test {
namespace {

using testing::MotoServer;
using testing::moto_session;

// The tests built on this fixture count resources exactly, so each one depends on the reset in
// SetUp to clear what an earlier test seeded into the shared server.
class MotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The availability check has to come first, because the next line dereferences the pointer
    // from instance() without testing it.
    TARNVELDO_REQUIRE_MOTO();
    MotoServer::instance()->reset();
  }
  // Dereferences without a null check, so it may be called only once SetUp has got past its
  // availability check.
  MotoServer& moto() { return *MotoServer::instance(); }
};

TEST_F(MotoTest, Ec2DescribeVolumesTypesEveryField) {
  // The two volumes differ in size, type, encryption and tags so that later checks can tell them
  // apart: Size 8 picks the tagged one, the gp2 filter the other. The script uses boto3 and region
  // without defining them, so seed() has to supply both.
  moto().seed(R"(
ec2 = boto3.client('ec2', region_name=region)
v = ec2.create_volume(AvailabilityZone='us-east-1a', Size=8, VolumeType='gp3', Encrypted=True,
    TagSpecifications=[{'ResourceType': 'volume', 'Tags': [{'Key': 'team', 'Value': 'data'}]}])
ec2.create_volume(AvailabilityZone='us-east-1b', Size=100, VolumeType='gp2')
)");
  auto ec2 = moto_session().client("ec2", "us-east-1");
  json out = ec2->call("DescribeVolumes");
  ASSERT_TRUE(out["Volumes"].is_array());
  ASSERT_EQ(out["Volumes"].size(), 2u);
  // Counts how often the Size 8 branch runs. Without the check after the loop, a reply with no
  // such volume would skip the tag checks and still pass.
  int tagged = 0;
  for (const auto& v : out["Volumes"]) {
    // EC2 answers in XML, where values are plain text, so an integer or boolean here shows that
    // the client converted the field to its declared type.
    EXPECT_TRUE(v["Size"].is_number_integer());
    EXPECT_TRUE(v["Encrypted"].is_boolean());
    // Neither volume is attached and one has no tags, so these two lines require an empty list to
    // appear as an empty array rather than as a missing key.
    EXPECT_TRUE(v["Attachments"].is_array());
    EXPECT_TRUE(v["Tags"].is_array());
    const std::string created = v["CreateTime"].get<std::string>();
    EXPECT_EQ(created.back(), 'Z') << created;
    // In a text such as 2026-12-01T00:00:00Z the date fills indexes 0 to 9, so index 10 must be
    // the 'T' separator; with the final 'Z' this pins ISO 8601 in UTC.
    EXPECT_EQ(created[10], 'T') << created;
    if (v["Size"] == 8) {
      EXPECT_EQ(v["VolumeType"], "gp3");
      EXPECT_EQ(v["Encrypted"], true);
      ASSERT_EQ(v["Tags"].size(), 1u);
      EXPECT_EQ(v["Tags"][0]["Key"], "team");
      EXPECT_EQ(v["Tags"][0]["Value"], "data");
      ++tagged;
    }
  }
  EXPECT_EQ(tagged, 1);

  // Filters serialise as Filter.N.Name / Filter.N.Value.M.
  json filtered = ec2->call("DescribeVolumes", {{"Filters", {{{"Name", "volume-type"}, {"Values", {"gp2"}}}}}});
  // One filter with one value gives Filter.1.Name=volume-type and Filter.1.Value.1=gp2. The gp3
  // volume must drop out, leaving the one of size 100.
  ASSERT_EQ(filtered["Volumes"].size(), 1u);
  EXPECT_EQ(filtered["Volumes"][0]["Size"], 100);
}

TEST_F(MotoTest, Ec2DescribeInstancesNestsReservations) {
  moto().seed(R"(
ec2 = boto3.client('ec2', region_name=region)
ec2.run_instances(ImageId='ami-12345678', MinCount=2, MaxCount=2, InstanceType='t3.micro')
)");
  auto ec2 = moto_session().client("ec2");
  json out = ec2->call("DescribeInstances");
  // A single run_instances call makes a single reservation, and its count of 2 puts both instances
  // inside it. The size is asserted fatally because the next line indexes element 0.
  ASSERT_EQ(out["Reservations"].size(), 1u);
  const json& instances = out["Reservations"][0]["Instances"];
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0]["InstanceType"], "t3.micro");
  EXPECT_EQ(instances[0]["State"]["Name"], "running");
  EXPECT_TRUE(instances[0]["State"]["Code"].is_number_integer());
  EXPECT_TRUE(instances[0]["LaunchTime"].is_string());

  // An unknown instance id is the service's error with its code.
  try {
    ec2->call("DescribeInstances", {{"InstanceIds", {"i-0123456789abcdef0"}}});
    // FAIL() returns from the test, so a call that wrongly succeeds cannot end the test quietly
    // with the handler's checks never run.
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "InvalidInstanceID.NotFound");
    EXPECT_EQ(e.operation(), "DescribeInstances");
    EXPECT_EQ(e.http_status(), 400);
    // Searches for the fixed part of the message up to the colon; what follows is the server's own
    // wording and is left open.
    EXPECT_NE(std::string(e.what()).find("An error occurred (InvalidInstanceID.NotFound) when calling the DescribeInstances operation: "),
              std::string::npos);
  }
}

TEST_F(MotoTest, StsGetCallerIdentityOverQuery) {
  auto sts = moto_session().client("sts");
  json out = sts->call("GetCallerIdentity");
  // Account ids are compared as text: an id with leading zeros would lose them if it were turned
  // into a number.
  EXPECT_EQ(out["Account"], "123456789012");
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_TRUE(out["Arn"].get<std::string>().rfind("arn:aws:", 0) == 0);
  EXPECT_FALSE(out["ResponseMetadata"]["RequestId"].get<std::string>().empty() &&
               out["ResponseMetadata"]["HTTPStatusCode"] != 200);
}

TEST_F(MotoTest, StsAssumeRoleReturnsTemporaryCredentials) {
  auto sts = moto_session().client("sts", "us-east-1");
  json out = sts->call("AssumeRole", {{"RoleArn", "arn:aws:iam::123456789012:role/scanner"},
                                      {"RoleSessionName", "tarnveldo-scanner"},
                                      {"DurationSeconds", 3600}});
  EXPECT_FALSE(out["Credentials"]["AccessKeyId"].get<std::string>().empty());
  EXPECT_FALSE(out["Credentials"]["SessionToken"].get<std::string>().empty());
  // The expiry arrives as a timestamp in the XML reply and must come out as UTC text, in the same
  // form as the other timestamps checked here.
  EXPECT_EQ(out["Credentials"]["Expiration"].get<std::string>().back(), 'Z');
}

TEST_F(MotoTest, DynamoDbListTablesOverJson10WithPagination) {
  moto().seed(R"(
ddb = boto3.client('dynamodb', region_name=region)
for name in ['alpha', 'beta', 'gamma']:
    ddb.create_table(TableName=name, KeySchema=[{'AttributeName': 'id', 'KeyType': 'HASH'}],
        AttributeDefinitions=[{'AttributeName': 'id', 'AttributeType': 'S'}], BillingMode='PAY_PER_REQUEST')
)");
  auto ddb = moto_session().client("dynamodb");
  json out = ddb->call("ListTables");
  // A braced list of three plain strings becomes a JSON array; nlohmann builds an object only when
  // each element is a pair that starts with a string.
  EXPECT_EQ(out["TableNames"], json({"alpha", "beta", "gamma"}));

  std::vector<std::string> names;
  int pages = 0;
  // With Limit 2 and three tables, the first page holds alpha and beta and the second holds gamma.
  // Two callbacks therefore show both that the continuation token was sent on and that paging
  // stopped when no token came back.
  ddb->paginate("ListTables", {{"Limit", 2}}, [&](const json& page) {
    ++pages;
    for (const auto& n : page["TableNames"]) names.push_back(n.get<std::string>());
  });
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));

  json table = ddb->call("DescribeTable", {{"TableName", "beta"}});
  EXPECT_EQ(table["Table"]["TableName"], "beta");
  EXPECT_TRUE(table["Table"]["ItemCount"].is_number_integer());
  // DynamoDB's JSON protocol sends dates as epoch seconds, so text ending in 'Z' shows that the
  // client converted the number.
  EXPECT_EQ(table["Table"]["CreationDateTime"].get<std::string>().back(), 'Z');

  try {
    ddb->call("DescribeTable", {{"TableName", "missing"}});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "ResourceNotFoundException");
    EXPECT_FALSE(e.message().empty());
  }
}

TEST_F(MotoTest, LogsDescribeLogGroupsOverJson11) {
  // Five groups make an uneven last page at two per page. Retention is set on group-0 alone, which
  // sorts first and so can be found at a known place.
  moto().seed(R"(
logs = boto3.client('logs', region_name=region)
for i in range(5):
    logs.create_log_group(logGroupName='/app/group-%d' % i)
logs.put_retention_policy(logGroupName='/app/group-0', retentionInDays=14)
)");
  auto logs = moto_session().client("logs");
  // The page size goes in as a paginator option, not under the service's own parameter name as
  // with Limit for DynamoDB. Five groups at two per page come back as 2, 2 and 1, hence three
  // pages.
  std::vector<json> pages = logs->paginate_all("DescribeLogGroups", {{"logGroupNamePrefix", "/app/"}}, {.page_size = 2});
  // Fatal on a mismatch, since pages[0] is indexed further down.
  ASSERT_EQ(pages.size(), 3u);
  std::vector<std::string> names;
  for (const auto& p : pages) {
    for (const auto& g : p["logGroups"]) names.push_back(g["logGroupName"]);
  }
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names.front(), "/app/group-0");
  EXPECT_EQ(pages[0]["logGroups"][0]["retentionInDays"], 14);
  EXPECT_TRUE(pages[0]["logGroups"][0]["storedBytes"].is_number_integer());
  // creationTime is a long (epoch milliseconds) in this API, not a timestamp.
  EXPECT_TRUE(pages[0]["logGroups"][0]["creationTime"].is_number_integer());
}

TEST_F(MotoTest, LambdaListAndGetFunctionOverRestJson) {
  // The role comes first because create_function needs its ARN. In the raw string, the \n inside
  // the handler source reaches Python as an escape and becomes a line break there.
  moto().seed(R"(
import io, zipfile
iam = boto3.client('iam', region_name=region)
role = iam.create_role(RoleName='fn-role', AssumeRolePolicyDocument=json.dumps({'Version': '2012-10-17', 'Statement': []}))
buf = io.BytesIO()
with zipfile.ZipFile(buf, 'w') as z:
    z.writestr('index.py', 'def handler(e, c):\n    return 1\n')
lam = boto3.client('lambda', region_name=region)
for name in ['first', 'second']:
    lam.create_function(FunctionName=name, Runtime='python3.12', Role=role['Role']['Arn'], Handler='index.handler',
        Code={'ZipFile': buf.getvalue()}, MemorySize=512)
)");
  auto lam = moto_session().client("lambda");
  std::vector<std::string> names;
  // Passes an empty object to say that the operation gets no parameters. The checks in the
  // callback run for each function on each page, while the names are gathered for one comparison
  // afterwards.
  lam->paginate("ListFunctions", json::object(), [&](const json& page) {
    for (const auto& f : page["Functions"]) {
      names.push_back(f["FunctionName"]);
      EXPECT_EQ(f["MemorySize"], 512);
      EXPECT_EQ(f["Runtime"], "python3.12");
    }
  });
  // Sorting keeps the comparison independent of the order in which the service lists the
  // functions.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));

  json fn = lam->call("GetFunction", {{"FunctionName", "second"}});
  EXPECT_EQ(fn["Configuration"]["FunctionName"], "second");
  try {
    lam->call("GetFunction", {{"FunctionName", "absent"}});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "ResourceNotFoundException");
    EXPECT_EQ(e.http_status(), 404);
  }
}

TEST_F(MotoTest, CloudWatchGetMetricStatistics) {
  // The loop stores 10 at the current time, 20 ten minutes earlier and 30 twenty minutes earlier,
  // all under the same metric and dimension.
  moto().seed(R"(
import datetime
cw = boto3.client('cloudwatch', region_name=region)
now = datetime.datetime.now(datetime.timezone.utc)
for i in range(3):
    cw.put_metric_data(Namespace='AWS/EC2', MetricData=[{'MetricName': 'CPUUtilization',
        'Dimensions': [{'Name': 'InstanceId', 'Value': 'i-1'}], 'Timestamp': now - datetime.timedelta(minutes=10 * i),
        'Value': 10.0 * (i + 1), 'Unit': 'Percent'}])
)");
  auto cw = moto_session().client("cloudwatch");
  const auto now = core::datetime::now_utc();
  // The window runs from two hours back to five minutes ahead, 7500 seconds in all, so the newest
  // sample lies inside it and not on its edge. The period of 14400 seconds is longer than the
  // window, so that all three samples fall into one datapoint.
  json out = cw->call("GetMetricStatistics",
                      {{"Namespace", "AWS/EC2"},
                       {"MetricName", "CPUUtilization"},
                       {"Dimensions", {{{"Name", "InstanceId"}, {"Value", "i-1"}}}},
                       {"StartTime", core::datetime::iso_z(now - std::chrono::hours(2))},
                       {"EndTime", core::datetime::iso_z(now + std::chrono::minutes(5))},
                       {"Period", 7200 * 2},
                       {"Statistics", {"Average", "Maximum"}}});
  ASSERT_EQ(out["Datapoints"].size(), 1u) << out.dump();
  // The average of 10, 20 and 30 is 20, a whole number, so this checks that the field stays a
  // floating-point value even without a fraction.
  EXPECT_TRUE(out["Datapoints"][0]["Average"].is_number_float());
  EXPECT_DOUBLE_EQ(out["Datapoints"][0]["Maximum"].get<double>(), 30.0);
  EXPECT_EQ(out["Datapoints"][0]["Timestamp"].get<std::string>().back(), 'Z');
}

TEST_F(MotoTest, ElbV2DescribeLoadBalancersOverQuery) {
  // Each step needs the id from the one before: VPC, then subnets, then load balancer. The subnets
  // lie in different zones, which is why two AvailabilityZones are expected below.
  moto().seed(R"(
ec2 = boto3.client('ec2', region_name=region)
vpc = ec2.create_vpc(CidrBlock='10.0.0.0/16')['Vpc']['VpcId']
s1 = ec2.create_subnet(VpcId=vpc, CidrBlock='10.0.1.0/24', AvailabilityZone='us-east-1a')['Subnet']['SubnetId']
s2 = ec2.create_subnet(VpcId=vpc, CidrBlock='10.0.2.0/24', AvailabilityZone='us-east-1b')['Subnet']['SubnetId']
elb = boto3.client('elbv2', region_name=region)
elb.create_load_balancer(Name='web', Subnets=[s1, s2])
)");
  auto elb = moto_session().client("elbv2");
  json out = elb->call("DescribeLoadBalancers", {{"Names", {"web"}}});
  ASSERT_EQ(out["LoadBalancers"].size(), 1u);
  EXPECT_EQ(out["LoadBalancers"][0]["LoadBalancerName"], "web");
  EXPECT_EQ(out["LoadBalancers"][0]["AvailabilityZones"].size(), 2u);
  json tg = elb->call("DescribeTargetGroups");
  // No target group was seeded; the reply must still hold the list, as an empty array.
  EXPECT_TRUE(tg["TargetGroups"].is_array());
  EXPECT_TRUE(tg["TargetGroups"].empty());
}

TEST_F(MotoTest, S3ObjectsRoundTripOverRestXml) {
  auto s3 = moto_session().client("s3");
  moto().seed(R"(
s3 = boto3.client('s3', region_name=region)
s3.create_bucket(Bucket='scan-store')
s3.put_bucket_tagging(Bucket='scan-store', Tagging={'TagSet': [{'Key': 'owner', 'Value': 'finops'}]})
s3.create_bucket(Bucket='untagged')
)");
  // The key mixes slashes, a space, '+', '=', '&', a '%' that does not begin a valid escape, and
  // the two UTF-8 bytes of an accented e. Each must survive the request path, and later the
  // listing, unchanged. The '.' after \xA9 also ends that hex escape; a hex digit there would be
  // read as part of it.
  const std::string odd_key = "reports/2026 12/a+b=c&d%e/caf\xC3\xA9.json";
  json put = s3->call("PutObject", {{"Bucket", "scan-store"}, {"Key", odd_key}, {"Body", "{\"ok\": true}"},
                                    {"ContentType", "application/json"}, {"Metadata", {{"origin", "test"}}}});
  EXPECT_FALSE(put["ETag"].get<std::string>().empty());
  s3->call("PutObject", {{"Bucket", "scan-store"}, {"Key", "reports/other.json"}, {"Body", "x"}});

  json got = s3->call("GetObject", {{"Bucket", "scan-store"}, {"Key", odd_key}});
  EXPECT_EQ(got["Body"], "{\"ok\": true}");
  // The body {"ok": true} is 12 bytes long. The length travels as a header, which is text, and
  // must come back as a number.
  EXPECT_EQ(got["ContentLength"], 12);
  EXPECT_EQ(got["ContentType"], "application/json");
  EXPECT_EQ(got["Metadata"]["origin"], "test");
  EXPECT_EQ(got["LastModified"].get<std::string>().back(), 'Z');

  json list = s3->call("ListObjectsV2", {{"Bucket", "scan-store"}, {"Prefix", "reports/"}});
  ASSERT_EQ(list["Contents"].size(), 2u);
  // Keys are listed in byte order, and '2' sorts before the 'o' of reports/other.json, so the odd
  // key comes first.
  EXPECT_EQ(list["Contents"][0]["Key"], odd_key);  // url-encoded on the wire, decoded here
  EXPECT_EQ(list["KeyCount"], 2);
  EXPECT_EQ(list["IsTruncated"], false);
  EXPECT_EQ(list["Prefix"], "reports/");
  // No Delimiter was sent, so there are no common prefixes, but the list must still be present as
  // an array.
  EXPECT_TRUE(list["CommonPrefixes"].is_array());

  json delimited = s3->call("ListObjectsV2", {{"Bucket", "scan-store"}, {"Delimiter", "/"}});
  // Both keys share everything up to their first slash, so they fold into the single prefix
  // reports/ and none is left for Contents.
  ASSERT_EQ(delimited["CommonPrefixes"].size(), 1u);
  EXPECT_EQ(delimited["CommonPrefixes"][0]["Prefix"], "reports/");
  EXPECT_TRUE(delimited["Contents"].empty());

  std::vector<std::string> keys;
  // One key per page forces a second request, so collecting both keys shows that the continuation
  // works for S3 as well.
  s3->paginate("ListObjectsV2", {{"Bucket", "scan-store"}}, [&](const json& page) {
    for (const auto& o : page["Contents"]) keys.push_back(o["Key"]);
  }, {.page_size = 1});
  EXPECT_EQ(keys.size(), 2u);

  json buckets = s3->call("ListBuckets");
  ASSERT_EQ(buckets["Buckets"].size(), 2u);
  EXPECT_EQ(buckets["Buckets"][0]["Name"], "scan-store");
  EXPECT_EQ(buckets["Buckets"][0]["CreationDate"].get<std::string>().back(), 'Z');

  json tags = s3->call("GetBucketTagging", {{"Bucket", "scan-store"}});
  EXPECT_EQ(tags["TagSet"], json::parse(R"([{"Key": "owner", "Value": "finops"}])"));
  try {
    // A bucket without tags is an error from the service, not an empty TagSet, so callers have to
    // handle this code.
    s3->call("GetBucketTagging", {{"Bucket", "untagged"}});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "NoSuchTagSet");
    EXPECT_EQ(e.http_status(), 404);
  }
  json location = s3->call("GetBucketLocation", {{"Bucket", "scan-store"}});
  // Presence is checked before the value because operator[] on a non-const json inserts null for a
  // missing key, and the is_null() check alone would then pass. Null is how S3 reports us-east-1.
  EXPECT_TRUE(location.contains("LocationConstraint"));
  EXPECT_TRUE(location["LocationConstraint"].is_null());

  json head = s3->call("HeadObject", {{"Bucket", "scan-store"}, {"Key", "reports/other.json"}});
  EXPECT_EQ(head["ContentLength"], 1);
  // Removes the object so that the next HeadObject on the same key, which has just succeeded, must
  // fail.
  s3->call("DeleteObject", {{"Bucket", "scan-store"}, {"Key", "reports/other.json"}});
  try {
    s3->call("HeadObject", {{"Bucket", "scan-store"}, {"Key", "reports/other.json"}});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    // HEAD replies have no body: the status stands in for the code.
    EXPECT_EQ(e.code(), "404");
    EXPECT_EQ(e.message(), "Not Found");
  }
}

TEST_F(MotoTest, S3PresignedGetObjectUrlFetchesTheObject) {
  moto().seed(R"(
s3 = boto3.client('s3', region_name=region)
s3.create_bucket(Bucket='reports')
s3.put_object(Bucket='reports', Key='board/summary 1.pdf', Body=b'%PDF-1.4 test')
)");
  auto s3 = moto_session().client("s3");
  // The key contains a space, so the path must be escaped the same way in the signature and in the
  // URL that is sent.
  std::string url = s3->presigned_url("GetObject", {{"Bucket", "reports"}, {"Key", "board/summary 1.pdf"}},
                                      std::chrono::seconds(3600));
  EXPECT_NE(url.find("X-Amz-Signature="), std::string::npos);
  EXPECT_NE(url.find("X-Amz-Expires=3600"), std::string::npos);
  const std::string prefix = moto().url();
  // Must hold before substr() below, which cuts off prefix.size() characters on the assumption
  // that they are the server's address.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  httplib::Client http(prefix);
  // The client is already bound to the server's address, so it gets only the path and query. It
  // has no credentials of its own; the signature travels in the query.
  auto r = http.Get(url.substr(prefix.size()).c_str());
  // The result is false when the connection itself failed, and r-> may not be used then.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "%PDF-1.4 test");
}

TEST_F(MotoTest, CostExplorerAndOrganizationsAreReachedThroughTheOverride) {
  moto().seed(R"(
org = boto3.client('organizations', region_name='us-east-1')
org.create_organization(FeatureSet='ALL')
org.create_account(AccountName='member', Email='member@example.com')
)");
  auto session = moto_session("eu-west-1");
  auto org = session.client("organizations", "eu-west-1");
  // Organizations is signed for us-east-1 although both the session and the client ask for
  // eu-west-1.
  EXPECT_EQ(org->endpoint().signing_region, "us-east-1");
  std::vector<std::string> names;
  org->paginate("ListAccounts", json::object(), [&](const json& page) {
    for (const auto& a : page["Accounts"]) names.push_back(a["Name"]);
  });
  // Creating the organization already adds its management account, so the one account created
  // above makes two.
  EXPECT_EQ(names.size(), 2u);

  auto ce = session.client("ce", "eu-west-1");
  json cost = ce->call("GetCostAndUsage", {{"TimePeriod", {{"Start", "2026-11-01"}, {"End", "2026-12-01"}}},
                                           {"Granularity", "MONTHLY"},
                                           {"Metrics", {"UnblendedCost"}}});
  // No cost data was seeded, so the check covers just the shape of the reply.
  EXPECT_TRUE(cost["ResultsByTime"].is_array());
}

}  // namespace
}  // namespace tarnveldo::aws::moto_client_test
