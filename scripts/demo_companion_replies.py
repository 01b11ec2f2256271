"""The demo companion's reply table: the operations the rules call that moto_server does not emulate.

One row per operation:  (client, operation) -> reply
  * client and operation as tools/aws-operations.md names them ("lambda", "ListProvisionedConcurrencyConfigs");
    the operation must be in the program's service models.
  * reply: the operation's result as boto3 would return it (the API's member names, lists as
    lists, timestamps as datetime objects or ISO text), or a function (seed, params) -> that result,
    where `seed` is the demo seed's output (seeded-resources.json: "expected", "ignored" and
    whatever else scripts/demo_seed.py writes) and `params` the request's parameters (JSON body,
    query/form fields, or path and query-string fields of a REST request).
The companion writes the result in the service's own wire form (query or EC2 XML, JSON 1.0/1.1,
REST JSON or REST XML). One page holds the whole answer: no pagination token is returned.

Adding a row is all it takes; the server code stays as it is.
"""

REPLIES = {
    # No demo function has provisioned concurrency.
    ("lambda", "ListProvisionedConcurrencyConfigs"): {"ProvisionedConcurrencyConfigs": []},
}
