"""The demo companion's reply table: the operations the rules call that moto_server does not emulate.

One row per operation:  (client, operation) -> reply
  * client and operation as tools/aws-operations.md names them ("lambda", "ListProvisionedConcurrencyConfigs");
    the operation must be in the program's service models.
  * reply: the operation's result as boto3 would return it (the API's member names, lists as
    lists, timestamps as datetime objects or ISO text), or a function (seed, params) -> that result,
    where `seed` is the demo seed's output (seeded-resources.json: "expected", "ignored" and
    whatever else scripts/demo_seed.py writes) and `params` the request's parameters (JSON body,
    query/form fields, or path and query-string fields of a REST request). A function that returns
    None leaves that request to moto.
The companion writes the result in the service's own wire form (query or EC2 XML, JSON 1.0/1.1,
REST JSON or REST XML). One page holds the whole answer: no pagination token is returned.

Adding a row is all it takes; the server code stays as it is.
"""

def images_mapping_snapshot(seed, params):
    """DescribeImages filtered by block-device-mapping.snapshot-id (moto fails on that filter): the
    seeded images mapping the snapshot. Every other DescribeImages request goes to moto (None)."""
    names = {k: v for k, v in params.items() if k.startswith("Filter.") and k.endswith(".Name")}
    wanted = [k for k, v in names.items() if v == "block-device-mapping.snapshot-id"]
    if not wanted:
        return None
    prefix = wanted[0][: -len("Name")]
    snapshots = [v for k, v in params.items() if k.startswith(prefix + "Value.")]
    images = sorted({i for s in snapshots for i in seed.get("image_snapshots", {}).get(s, [])})
    return {"Images": [{"ImageId": i} for i in images]}


REPLIES = {
    # No demo function has provisioned concurrency.
    ("lambda", "ListProvisionedConcurrencyConfigs"): {"ProvisionedConcurrencyConfigs": []},
    ("ec2", "DescribeImages"): images_mapping_snapshot,
}
