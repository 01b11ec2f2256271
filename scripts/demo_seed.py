"""Seeds the demo account in a local moto_server (reached through AWS_ENDPOINT_URL).

The demo scan runs 45 days after this seeding (under faketime), so the stopped instance has
been stopped for 45 days, and the metrics written here sit inside the rules' look-back windows
(14 days for load balancers, NAT gateways and Redshift, 30 days for Lambda) as seen from then.

Detected: a stopped instance, a load balancer without targets or traffic, a NAT gateway that
moves no data, a Lambda function nobody invokes and an idle Redshift cluster.
Also detected: an unassociated Elastic IP, an unused security group, a secret never read and an ECR
repository without a lifecycle policy.
Not detected: the running instance, a stopped instance with a valid exemption tag, the busy load
balancer, NAT gateway, Lambda function and Redshift cluster; the Elastic IP of the running instance
and an exempt one, the running instance's group and the group only its rule names, the default
groups, an exempt secret and a repository with a lifecycle policy.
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

# --- Orphaned resources: Elastic IPs, security groups, secrets, ECR repositories ------------
# The NAT gateways' addresses are associated (moto marks them so) and the VPCs' default groups
# are never reported.
EXEMPT_UNTIL = [{"Key": "tarnveldo:exempt", "Value": (SCAN + datetime.timedelta(days=365)).date().isoformat()}]
web_frontend = ignored["AWS-EC2-001"][0]


def address(tags=()):
    spec = [{"ResourceType": "elastic-ip", "Tags": list(tags)}] if tags else []
    return ec2.allocate_address(Domain="vpc", TagSpecifications=spec)["AllocationId"]


held_eip = address()
ec2.associate_address(InstanceId=web_frontend, AllocationId=held_eip)
expected["AWS-EIP-001"] = [address([{"Key": "Name", "Value": "old-bastion-ip"}])]
ignored["AWS-EIP-001"] = [held_eip, address(EXEMPT_UNTIL)]

default_vpc = ec2.describe_vpcs(Filters=[{"Name": "is-default", "Values": ["true"]}])["Vpcs"][0]["VpcId"]


def security_group(name):
    return ec2.create_security_group(GroupName=name, Description=name, VpcId=default_vpc)["GroupId"]


web_sg = security_group("web-frontend-sg")
db_clients_sg = security_group("db-clients-sg")
# Referenced only by the web group's ingress rule; the web group itself is attached to the instance.
ec2.authorize_security_group_ingress(GroupId=web_sg, IpPermissions=[
    {"IpProtocol": "tcp", "FromPort": 443, "ToPort": 443, "UserIdGroupPairs": [{"GroupId": db_clients_sg}]}])
web_eni = ec2.describe_instances(InstanceIds=[web_frontend])["Reservations"][0]["Instances"][0]["NetworkInterfaces"][0]
ec2.modify_network_interface_attribute(NetworkInterfaceId=web_eni["NetworkInterfaceId"], Groups=[web_sg])
default_sg = ec2.describe_security_groups(Filters=[{"Name": "vpc-id", "Values": [default_vpc]},
                                                   {"Name": "group-name", "Values": ["default"]}])["SecurityGroups"][0]["GroupId"]
expected["AWS-SG-001"] = [security_group("launch-wizard-7")]
ignored["AWS-SG-001"] = [web_sg, db_clients_sg, default_sg]

sm = boto3.client("secretsmanager", region_name=REGION)
# Moto never reports LastAccessedDate: every secret counts as never read.
expected["AWS-SECRETS-001"] = [sm.create_secret(Name="legacy/reporting-db-password", SecretString="demo")["ARN"]]
ignored["AWS-SECRETS-001"] = [sm.create_secret(Name="payments/api-key", SecretString="demo", Tags=EXEMPT_UNTIL)["ARN"]]

ecr = boto3.client("ecr", region_name=REGION)


def repository(name, image_bytes=None):
    ecr.create_repository(repositoryName=name)
    if image_bytes:
        # Moto takes an image's size from its manifest's config size.
        manifest = {"schemaVersion": 2, "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
                    "config": {"mediaType": "application/vnd.docker.container.image.v1+json", "size": image_bytes,
                               "digest": "sha256:" + "%064x" % image_bytes}, "layers": []}
        ecr.put_image(repositoryName=name, imageManifest=json.dumps(manifest), imageTag="latest")
    return name


expected["AWS-ECR-001"] = [repository("ml-training-images", 4 * 1024 ** 3)]
ignored["AWS-ECR-001"] = [repository("checkout-api-images", 1024 ** 3)]
ecr.put_lifecycle_policy(repositoryName="checkout-api-images", lifecyclePolicyText=json.dumps({"rules": [{
    "rulePriority": 1, "description": "Expire untagged images after 14 days",
    "selection": {"tagStatus": "untagged", "countType": "sinceImagePushed", "countUnit": "days", "countNumber": 14},
    "action": {"type": "expire"}}]}))

print(json.dumps({"expected": expected, "ignored": ignored}))
