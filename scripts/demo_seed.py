"""Seeds the demo account in a local moto_server (reached through AWS_ENDPOINT_URL).

The demo scan runs 45 days after this seeding (under faketime), so the stopped instance has
been stopped for 45 days, and the metrics written here sit inside the rules' look-back windows
(14 days for load balancers, NAT gateways and Redshift, 30 days for Lambda) as seen from then.

Detected: a stopped instance, a load balancer without targets or traffic, a NAT gateway that
moves no data, a Lambda function nobody invokes, an idle Redshift cluster, a DynamoDB table
nobody reads or writes and a notebook instance whose CPU stays near zero.
Also detected: unused machine images (one named by a launch template), an available EBS volume,
and EBS snapshots whose volume is gone (among them the snapshots behind the images).
Also detected, from the demo companion's Cost Explorer replies: an under-used reservation, an
under-used Savings Plan and the account's low Savings Plan coverage; from its reserved-instance
listing, a reservation about to expire.
Not detected: the running instance, a stopped instance with a valid exemption tag, the busy load
balancer, NAT gateway, Lambda function, Redshift cluster and DynamoDB table, an exempt DynamoDB
table, a busy notebook instance and one without CPU data, and an S3 bucket (moto holds no
request-metrics configurations, without which no bucket is found idle).
Prints the ids of both groups as JSON: {"expected": {rule id: [resource ids]}, "ignored": {...}}.
The demo scans with every registered rule, so "expected" lists every finding the scan must make
(each (rule id, resource) pair exactly once) and "ignored" resources a rule must pass over.

Every instance is launched through launch() and every datapoint written through metric(): a
setting one rule needs on every resource (a gp3 root volume, say) goes there, once.
"""
import datetime
import io
import json
import zipfile

import boto3

REGION = "us-east-1"
NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
SCAN = NOW + datetime.timedelta(days=45)

ec2 = boto3.client("ec2", region_name=REGION)
elb = boto3.client("elbv2", region_name=REGION)
cw = boto3.client("cloudwatch", region_name=REGION)
lam = boto3.client("lambda", region_name=REGION)
iam = boto3.client("iam", region_name=REGION)
rs = boto3.client("redshift", region_name=REGION)

expected, ignored = {}, {}


def metric(namespace, name, dimension, days_before_scan, amount):
    """One datapoint per day, `days_before_scan` days back from the scan time."""
    cw.put_metric_data(Namespace=namespace, MetricData=[
        {"MetricName": name, "Timestamp": SCAN - datetime.timedelta(days=d) + datetime.timedelta(hours=6),
         "Dimensions": [{"Name": dimension[0], "Value": dimension[1]}], "Value": amount}
        for d in range(1, days_before_scan + 1)])


# --- EC2 instances -----------------------------------------------------------------------
# What every demo instance is launched with; launch() may override a key for one instance.
INSTANCE = {"ImageId": "ami-12345678", "InstanceType": "m5.large"}


def launch(name, tags=(), stop=True, **settings):
    """One instance named `name`, stopped unless `stop` is false; returns its id."""
    tag_spec = [{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}] + list(tags)}]
    instance = ec2.run_instances(**{**INSTANCE, **settings}, MinCount=1, MaxCount=1,
                                 TagSpecifications=tag_spec)["Instances"][0]["InstanceId"]
    if stop:
        ec2.stop_instances(InstanceIds=[instance])
    return instance


expected["AWS-EC2-001"] = [launch("legacy-batch", [{"Key": "Team", "Value": "data"}])]
ignored["AWS-EC2-001"] = [
    launch("web-frontend", stop=False),
    launch("dr-standby", [{"Key": "tarnveldo:exempt", "Value": (SCAN + datetime.timedelta(days=365)).date().isoformat()}]),
]

# --- Network: VPC, NAT gateways, load balancers --------------------------------------------
vpc = ec2.create_vpc(CidrBlock="10.20.0.0/16")["Vpc"]["VpcId"]
subnets = [ec2.create_subnet(VpcId=vpc, CidrBlock=f"10.20.{i}.0/24", AvailabilityZone=f"{REGION}{z}")["Subnet"]["SubnetId"]
           for i, z in ((1, "a"), (2, "b"))]


def nat(name):
    eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
    tag_spec = [{"ResourceType": "natgateway", "Tags": [{"Key": "Name", "Value": name}]}]
    return ec2.create_nat_gateway(SubnetId=subnets[0], AllocationId=eip, TagSpecifications=tag_spec)["NatGateway"]["NatGatewayId"]


quiet_nat = nat("forgotten-nat")
busy_nat = nat("egress-nat")
metric("AWS/NATGateway", "BytesOutToDestination", ("NatGatewayId", busy_nat), 14, 5.0e9)
expected["AWS-NGW-001"] = [quiet_nat]
ignored["AWS-NGW-001"] = [busy_nat]


def load_balancer(name):
    return elb.create_load_balancer(Name=name, Subnets=subnets, Type="application")["LoadBalancers"][0]["LoadBalancerArn"]


empty_alb = load_balancer("old-campaign-alb")
busy_alb = load_balancer("shop-alb")
metric("AWS/ApplicationELB", "RequestCount", ("LoadBalancer", busy_alb.split("loadbalancer/", 1)[1]), 14, 12000.0)
expected["AWS-ELB-001"] = [empty_alb]
ignored["AWS-ELB-001"] = [busy_alb]

# --- Lambda functions ------------------------------------------------------------------------
role = iam.create_role(RoleName="demo-lambda-role", AssumeRolePolicyDocument=json.dumps({
    "Version": "2012-10-17",
    "Statement": [{"Effect": "Allow", "Principal": {"Service": "lambda.amazonaws.com"}, "Action": "sts:AssumeRole"}]}))["Role"]["Arn"]
code = io.BytesIO()
with zipfile.ZipFile(code, "w") as archive:
    archive.writestr("handler.py", "def handler(event, context):\n    return {}\n")


def function(name):
    return lam.create_function(FunctionName=name, Runtime="python3.12", Role=role, Handler="handler.handler",
                               Code={"ZipFile": code.getvalue()})["FunctionName"]


idle_fn = function("quarterly-report-2023")
busy_fn = function("checkout-api")
metric("AWS/Lambda", "Invocations", ("FunctionName", busy_fn), 30, 250.0)
expected["AWS-LAMBDA-001"] = [idle_fn]
ignored["AWS-LAMBDA-001"] = [busy_fn]

# --- Redshift clusters ------------------------------------------------------------------------
def cluster(name, cpu, connections):
    rs.create_cluster(ClusterIdentifier=name, NodeType="dc2.large", MasterUsername="admin",
                      MasterUserPassword="DemoPassw0rd", ClusterType="multi-node", NumberOfNodes=2)
    metric("AWS/Redshift", "CPUUtilization", ("ClusterIdentifier", name), 14, cpu)
    metric("AWS/Redshift", "DatabaseConnections", ("ClusterIdentifier", name), 14, connections)
    return name


expected["AWS-RS-002"] = [cluster("analytics-poc", 1.5, 0.2)]
ignored["AWS-RS-002"] = [cluster("finance-dw", 45.0, 12.0)]

# --- DynamoDB tables --------------------------------------------------------------------------
ddb = boto3.client("dynamodb", region_name=REGION)


def table(name, tags=()):
    """A provisioned table with 5 read and 5 write units."""
    extra = {"Tags": list(tags)} if tags else {}
    ddb.create_table(TableName=name, KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}], BillingMode="PROVISIONED",
                     ProvisionedThroughput={"ReadCapacityUnits": 5, "WriteCapacityUnits": 5}, **extra)
    return name


expected["AWS-DDB-001"] = [table("legacy-sessions")]
ignored["AWS-DDB-001"] = [
    table("orders"),
    table("audit-archive", [{"Key": "tarnveldo:exempt", "Value": (SCAN + datetime.timedelta(days=365)).date().isoformat()}]),
]
metric("AWS/DynamoDB", "ConsumedReadCapacityUnits", ("TableName", "orders"), 30, 40.0)

# --- S3 buckets -------------------------------------------------------------------------------
# moto keeps no request-metrics configurations, so no demo bucket can be found idle by AWS-S3-005.
# (No tag with an empty value: moto would leave out its Value element.)
s3 = boto3.client("s3", region_name=REGION)
s3.create_bucket(Bucket="marketing-assets")
s3.put_bucket_tagging(Bucket="marketing-assets", Tagging={"TagSet": [{"Key": "Team", "Value": "marketing"}]})
s3.put_object(Bucket="marketing-assets", Key="logo.png", Body=b"not really a picture")
ignored["AWS-S3-005"] = ["marketing-assets"]

# --- SageMaker notebook instances ------------------------------------------------------------
sm = boto3.client("sagemaker", region_name=REGION)


def notebook(name, cpu=None):
    """A notebook instance in service, with a week of daily CPU datapoints when `cpu` is given."""
    sm.create_notebook_instance(NotebookInstanceName=name, InstanceType="ml.t3.medium",
                                RoleArn="arn:aws:iam::123456789012:role/demo-sagemaker")
    if cpu is not None:
        metric("AWS/SageMaker", "CPUUtilization", ("NotebookInstanceName", name), 7, cpu)
    return name


expected["AWS-SM-001"] = [notebook("forgotten-experiments", cpu=0.8)]
# Busy, and one without CPU datapoints (no data is not idleness).
ignored["AWS-SM-001"] = [notebook("training-dev", cpu=35.0), notebook("fresh-notebook")]

# --- Machine images, EBS volumes and snapshots ------------------------------------------------
# Every image made here gets a backing snapshot whose source volume moto does not keep: the
# snapshot rule reports each of them (HIGH blast radius: an image maps it).
image_snapshots = {}


def image(name, tags=()):
    """An image of the stopped legacy-batch instance; returns its id."""
    spec = [{"ResourceType": "image", "Tags": list(tags)}] if tags else []
    image_id = ec2.create_image(InstanceId=expected["AWS-EC2-001"][0], Name=name, TagSpecifications=spec)["ImageId"]
    for mapping in ec2.describe_images(ImageIds=[image_id])["Images"][0].get("BlockDeviceMappings", []):
        if "SnapshotId" in mapping.get("Ebs", {}):
            image_snapshots.setdefault(mapping["Ebs"]["SnapshotId"], []).append(image_id)
    return image_id


EXEMPT_UNTIL = [{"Key": "tarnveldo:exempt", "Value": (SCAN + datetime.timedelta(days=365)).date().isoformat()}]
unused_image = image("golden-image-2023")
templated_image = image("worker-image")
ec2.create_launch_template(LaunchTemplateName="worker", LaunchTemplateData={"ImageId": templated_image})
used_image = image("web-image")
ignored["AWS-EC2-001"].append(launch("web-from-image", stop=False, ImageId=used_image))
expected["AWS-AMI-001"] = [unused_image, templated_image]
ignored["AWS-AMI-001"] = [used_image, image("release-candidate-image", EXEMPT_UNTIL)]


def volume(name, tags=()):
    tag_spec = [{"ResourceType": "volume", "Tags": [{"Key": "Name", "Value": name}] + list(tags)}]
    return ec2.create_volume(AvailabilityZone=f"{REGION}a", Size=50, VolumeType="gp3",
                             TagSpecifications=tag_spec)["VolumeId"]


spare = volume("spare-data")
gone = volume("scratch")
deleted_volume_snapshot = ec2.create_snapshot(VolumeId=gone, Description="before cleanup")["SnapshotId"]
ec2.delete_volume(VolumeId=gone)
live_snapshot = ec2.create_snapshot(VolumeId=spare)["SnapshotId"]
attached = ec2.describe_instances(InstanceIds=[ignored["AWS-EC2-001"][0]])["Reservations"][0]["Instances"][0][
    "BlockDeviceMappings"][0]["Ebs"]["VolumeId"]
expected["AWS-EBS-001"] = [spare]
ignored["AWS-EBS-001"] = [attached, volume("restore-target", EXEMPT_UNTIL)]
expected["AWS-SNAP-001"] = [deleted_volume_snapshot] + list(image_snapshots)
ignored["AWS-SNAP-001"] = [live_snapshot]

# --- Commitments (Cost Explorer) ----------------------------------------------------------------
# moto has no Cost Explorer reports: the demo companion answers them from these ids (see
# scripts/demo_companion_replies.py): a reservation used 40 % of its hours and one used fully, a
# Savings Plan used 45 % and one used 97 %, and an account whose spend plans cover only 25 %.
ACCOUNT = boto3.client("sts", region_name=REGION).get_caller_identity()["Account"]
commitments = {
    "idle_reservation": "2f1c7a9e-5b3d-4e8a-9c61-7d0b3e5f4a12",
    "busy_reservation": "8a4e6d2c-1f7b-4c3e-a5d9-0b2e6f8c1d47",
    "idle_plan": f"arn:aws:savingsplans::{ACCOUNT}:savingsplan/5e9b1d3f-7c2a-4f6e-8b0d-3a1c5e7f9b24",
    "busy_plan": f"arn:aws:savingsplans::{ACCOUNT}:savingsplan/c3d7f1a5-9e2b-4d8c-b6f0-1e4a7c9d2b58",
}
expected["AWS-RI-001"] = [commitments["idle_reservation"]]
ignored["AWS-RI-001"] = [commitments["busy_reservation"]]
expected["AWS-SP-001"] = [commitments["idle_plan"]]
ignored["AWS-SP-001"] = [commitments["busy_plan"]]
expected["AWS-SP-002"] = [f"arn:aws:ce:{ACCOUNT}:savings-plan-coverage"]
# moto does not list reserved instances either: the companion lists one active reservation whose
# term ends 10 days after the scan clock.
commitments["expiring_reservation"] = "7b3e9f15-2d6c-4a8b-8e1f-5c0d2a4b6e93"
commitments["expiring_reservation_end"] = (SCAN + datetime.timedelta(days=10)).isoformat()
expected["AWS-RI-002"] = [commitments["expiring_reservation"]]

print(json.dumps({"expected": expected, "ignored": ignored, "image_snapshots": image_snapshots,
                  "commitments": commitments}))
