// The catalogue of what AWS offers, as data: EC2 instance types and RDS DB instance classes by
// family (sizes smallest first), and the Lambda runtimes offered on arm64. Read by
// pricing/catalogue.cpp; the rules name no type, class or runtime outside it.
//
// Taken on 2026-12-18 from:
//   - EC2: the EC2 API model's InstanceType list (botocore 1.43.11, ec2/2016-11-15/service-2.json):
//     every type the API accepts, previous generations included.
//   - RDS: "Supported DB engines for DB instance classes" and "Hardware specifications for DB
//     instance classes" of the Amazon RDS User Guide (Concepts.DBInstanceClass.Support,
//     Concepts.DBInstanceClass.Summary); the RDS API model has no list of classes. Only the RDS
//     (not Aurora) classes of the common engines; Oracle's tpc/mem variants and families whose
//     sizes were not certain (db.r6gd, db.r6id, db.m6gd, db.m6id) are left out: a class of such a
//     family is never named as a target.
//   - Lambda: the runtimes tables of the Lambda Developer Guide ("Lambda runtimes") and of the AWS
//     Toolkit for JetBrains ("AWS Lambda runtimes and support", docs.aws.amazon.com/
//     toolkit-for-jetbrains/latest/userguide/lambda-runtimes.html), their Architecture column:
//     arm64 from python3.8, nodejs12.x, java8.al2, dotnetcore3.1, ruby2.7 and provided.al2 on;
//     never python3.6, python3.7, java8, go1.x or provided.
//
// Refreshing: run `python3 tools/gen_catalogue.py` (it rewrites the EC2 block below from the
// installed botocore, or from a service-2.json given as its argument), then check the RDS
// classes and the Lambda runtimes against the pages named above by hand and update the date
// here and kCatalogueDate in catalogue.hpp. A type a price table or a rule's own table uses must
// stay in the catalogue (tests/pricing/catalogue_test.cpp checks it).

#include <string_view>

namespace tarnveldo::pricing::catalogue_data {

// One family per line: "FAMILY: SIZE SIZE ...".

// BEGIN EC2 TYPES
// From the EC2 API model's InstanceType list (botocore 1.43.11): 1212 types, 188 families.
constexpr std::string_view kEc2Types = R"(
a1: medium large xlarge 2xlarge 4xlarge metal
c1: medium xlarge
c3: large xlarge 2xlarge 4xlarge 8xlarge
c4: large xlarge 2xlarge 4xlarge 8xlarge
c5: large xlarge 2xlarge 4xlarge 9xlarge 12xlarge 18xlarge 24xlarge metal
c5a: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
c5ad: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
c5d: large xlarge 2xlarge 4xlarge 9xlarge 12xlarge 18xlarge 24xlarge metal
c5n: large xlarge 2xlarge 4xlarge 9xlarge 18xlarge metal
c6a: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge metal
c6g: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
c6gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
c6gn: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
c6i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
c6id: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
c6in: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
c7a: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge metal-48xl
c7g: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
c7gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
c7gn: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
c7i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
c7i-flex: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
c8a: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
c8g: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
c8gb: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
c8gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
c8gn: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
c8i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge 96xlarge metal-48xl metal-96xl
c8i-flex: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
c8id: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge 96xlarge metal-48xl metal-96xl
cc1: 4xlarge
cc2: 8xlarge
cg1: 4xlarge
cr1: 8xlarge
d2: xlarge 2xlarge 4xlarge 8xlarge
d3: xlarge 2xlarge 4xlarge 8xlarge
d3en: xlarge 2xlarge 4xlarge 6xlarge 8xlarge 12xlarge
dl1: 24xlarge
dl2q: 24xlarge
f1: 2xlarge 4xlarge 16xlarge
f2: 6xlarge 12xlarge 48xlarge
g2: 2xlarge 8xlarge
g3: 4xlarge 8xlarge 16xlarge
g3s: xlarge
g4ad: xlarge 2xlarge 4xlarge 8xlarge 16xlarge
g4dn: xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
g5: xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge
g5g: xlarge 2xlarge 4xlarge 8xlarge 16xlarge metal
g6: xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge
g6e: xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge
g6f: large xlarge 2xlarge 4xlarge
g7e: 2xlarge 4xlarge 8xlarge 12xlarge 24xlarge 48xlarge
gr6: 4xlarge 8xlarge
gr6f: 4xlarge
h1: 2xlarge 4xlarge 8xlarge 16xlarge
hi1: 4xlarge
hpc6a: 48xlarge
hpc6id: 32xlarge
hpc7a: 12xlarge 24xlarge 48xlarge 96xlarge
hpc7g: 4xlarge 8xlarge 16xlarge
hpc8a: 96xlarge
hs1: 8xlarge
i2: xlarge 2xlarge 4xlarge 8xlarge
i3: large xlarge 2xlarge 4xlarge 8xlarge 16xlarge metal
i3en: large xlarge 2xlarge 3xlarge 6xlarge 12xlarge 24xlarge metal
i4g: large xlarge 2xlarge 4xlarge 8xlarge 16xlarge
i4i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
i7i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
i7ie: large xlarge 2xlarge 3xlarge 6xlarge 12xlarge 18xlarge 24xlarge 48xlarge metal-24xl metal-48xl
i8g: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl
i8ge: large xlarge 2xlarge 3xlarge 6xlarge 12xlarge 18xlarge 24xlarge 48xlarge metal-24xl metal-48xl
im4gn: large xlarge 2xlarge 4xlarge 8xlarge 16xlarge
inf1: xlarge 2xlarge 6xlarge 24xlarge
inf2: xlarge 8xlarge 24xlarge 48xlarge
is4gen: medium large xlarge 2xlarge 4xlarge 8xlarge
m1: small medium large xlarge
m2: xlarge 2xlarge 4xlarge
m3: medium large xlarge 2xlarge
m4: large xlarge 2xlarge 4xlarge 10xlarge 16xlarge
m5: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge metal
m5a: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
m5ad: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
m5d: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge metal
m5dn: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge metal
m5n: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge metal
m5zn: large xlarge 2xlarge 3xlarge 6xlarge 12xlarge metal
m6a: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge metal
m6g: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
m6gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
m6i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
m6id: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
m6idn: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
m6in: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
m7a: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge metal-48xl
m7g: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
m7gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
m7i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
m7i-flex: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
m8a: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
m8azn: medium large xlarge 3xlarge 6xlarge 12xlarge 24xlarge metal-12xl metal-24xl
m8g: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
m8gb: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
m8gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
m8gn: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
m8i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge 96xlarge metal-48xl metal-96xl
m8i-flex: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
m8id: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge 96xlarge metal-48xl metal-96xl
mac-m4: metal
mac-m4max: metal
mac-m4pro: metal
mac1: metal
mac2: metal
mac2-m1ultra: metal
mac2-m2: metal
mac2-m2pro: metal
p2: xlarge 8xlarge 16xlarge
p3: 2xlarge 8xlarge 16xlarge
p3dn: 24xlarge
p4d: 24xlarge
p4de: 24xlarge
p5: 4xlarge 48xlarge
p5e: 48xlarge
p5en: 48xlarge
p6-b200: 48xlarge
p6-b300: 48xlarge
p6e-gb200: 36xlarge
r3: large xlarge 2xlarge 4xlarge 8xlarge
r4: large xlarge 2xlarge 4xlarge 8xlarge 16xlarge
r5: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge metal
r5a: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
r5ad: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
r5b: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge metal
r5d: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge metal
r5dn: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge metal
r5n: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge metal
r6a: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge metal
r6g: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
r6gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
r6i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
r6id: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
r6idn: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
r6in: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge metal
r7a: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge metal-48xl
r7g: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
r7gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
r7i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
r7iz: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 32xlarge metal-16xl metal-32xl
r8a: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
r8g: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
r8gb: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge metal-24xl
r8gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
r8gn: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
r8i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge 96xlarge metal-48xl metal-96xl
r8i-flex: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
r8id: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge 96xlarge metal-48xl metal-96xl
t1: micro
t2: nano micro small medium large xlarge 2xlarge
t3: nano micro small medium large xlarge 2xlarge
t3a: nano micro small medium large xlarge 2xlarge
t4g: nano micro small medium large xlarge 2xlarge
trn1: 2xlarge 32xlarge
trn1n: 32xlarge
trn2: 3xlarge 48xlarge
u-12tb1: 112xlarge metal
u-18tb1: 112xlarge metal
u-24tb1: 112xlarge metal
u-3tb1: 56xlarge
u-6tb1: 56xlarge 112xlarge metal
u-9tb1: 112xlarge metal
u7i-12tb: 224xlarge
u7i-6tb: 112xlarge
u7i-8tb: 112xlarge
u7ib-12tb: 224xlarge
u7in-16tb: 224xlarge
u7in-24tb: 224xlarge
u7in-32tb: 224xlarge
u7inh-32tb: 480xlarge
vt1: 3xlarge 6xlarge 24xlarge
x1: 16xlarge 32xlarge
x1e: xlarge 2xlarge 4xlarge 8xlarge 16xlarge 32xlarge
x2gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge metal
x2idn: 16xlarge 24xlarge 32xlarge metal
x2iedn: xlarge 2xlarge 4xlarge 8xlarge 16xlarge 24xlarge 32xlarge metal
x2iezn: 2xlarge 4xlarge 6xlarge 8xlarge 12xlarge metal
x8aedz: large xlarge 3xlarge 6xlarge 12xlarge 24xlarge metal-12xl metal-24xl
x8g: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge metal-24xl metal-48xl
x8i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge 48xlarge 64xlarge 96xlarge metal-48xl metal-96xl
z1d: large xlarge 2xlarge 3xlarge 6xlarge 12xlarge metal
)";
// END EC2 TYPES

extern const std::string_view kEc2TypesText;
const std::string_view kEc2TypesText = kEc2Types;

extern const std::string_view kRdsClassesText;
const std::string_view kRdsClassesText = R"(
db.c6gd: medium large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
db.m1: small medium large xlarge
db.m2: xlarge 2xlarge 4xlarge
db.m3: medium large xlarge 2xlarge
db.m4: large xlarge 2xlarge 4xlarge 10xlarge 16xlarge
db.m5: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
db.m5d: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
db.m6g: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
db.m6i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge
db.m6idn: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge
db.m6in: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge
db.m7g: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
db.m7i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge
db.m8g: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge
db.r3: large xlarge 2xlarge 4xlarge 8xlarge
db.r4: large xlarge 2xlarge 4xlarge 8xlarge 16xlarge
db.r5: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
db.r5b: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
db.r5d: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge
db.r6g: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
db.r6i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge
db.r6idn: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge
db.r6in: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 32xlarge
db.r7g: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
db.r7i: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge
db.r8g: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge 24xlarge 48xlarge
db.t2: micro small medium large xlarge 2xlarge
db.t3: micro small medium large xlarge 2xlarge
db.t4g: micro small medium large xlarge 2xlarge
db.x1: 16xlarge 32xlarge
db.x1e: xlarge 2xlarge 4xlarge 8xlarge 16xlarge 32xlarge
db.x2g: large xlarge 2xlarge 4xlarge 8xlarge 12xlarge 16xlarge
db.x2idn: 16xlarge 24xlarge 32xlarge
db.x2iedn: xlarge 2xlarge 4xlarge 8xlarge 16xlarge 24xlarge 32xlarge
db.x2iezn: 2xlarge 4xlarge 6xlarge 8xlarge 12xlarge
db.z1d: large xlarge 2xlarge 3xlarge 6xlarge 12xlarge
)";

// The runtime identifiers Lambda offers on arm64, one family of versions per line.
extern const std::string_view kLambdaArm64RuntimesText;
const std::string_view kLambdaArm64RuntimesText = R"(
nodejs12.x nodejs14.x nodejs16.x nodejs18.x nodejs20.x nodejs22.x nodejs24.x
python3.8 python3.9 python3.10 python3.11 python3.12 python3.13 python3.14
java8.al2 java11 java17 java21 java25
dotnetcore3.1 dotnet6 dotnet8 dotnet10
ruby2.7 ruby3.2 ruby3.3 ruby3.4
provided.al2 provided.al2023
)";

}  // namespace tarnveldo::pricing::catalogue_data
