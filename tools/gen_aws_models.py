#!/usr/bin/env python3
"""Generates the compact AWS service models of src/tarnveldo/aws/models/ from the service
definitions that ship with botocore (Apache-2.0), plus models_data.cpp embedding them.

Only the operations listed in tools/aws-operations.md and the shapes they reach are kept. To
add an operation, add its row to that table and re-run:  python3 tools/gen_aws_models.py
"""

import gzip
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The one list of the operations the program calls: tools/aws-operations.md, read by this
# generator and by the model tests alike.
OPERATIONS_LIST = os.path.join(HERE, "aws-operations.md")


def listed_operations():
    """client name -> [wire operation names], in the order of the list's table rows."""
    import re
    row = re.compile(r"^\| ([a-z0-9-]+) \| [a-z0-9_]+ \| ([A-Za-z0-9]+) \| ")
    operations = {}
    with open(OPERATIONS_LIST, encoding="utf-8") as f:
        for line in f:
            m = row.match(line)
            if m:
                ops = operations.setdefault(m.group(1), [])
                if m.group(2) not in ops:
                    ops.append(m.group(2))
    return operations


OPERATIONS = listed_operations()

# Services served from one endpoint of a partition although the botocore endpoint data lists
# them per region (the hub answers only in us-east-1).
PINNED_REGION = {"cost-optimization-hub": {"aws": "us-east-1"}}

PARTITIONS = ("aws", "aws-cn", "aws-us-gov")

# Wire protocols the client layer speaks; a service offering several gets the first of its
# own list that is among these (CloudWatch lists CBOR first, then json).
SUPPORTED_PROTOCOLS = ("json", "query", "ec2", "rest-json", "rest-xml")

SHAPE_KEYS = ("type", "member", "key", "value", "flattened", "locationName", "timestampFormat",
              "payload", "xmlNamespace", "required")
MEMBER_KEYS = ("shape", "location", "locationName", "queryName", "xmlNamespace", "flattened",
               "xmlAttribute", "timestampFormat", "jsonvalue")

OUT_DIR = os.path.join(HERE, "..", "src", "tarnveldo", "aws", "models")


def botocore_data():
    import botocore  # noqa: the machine's Python provides it
    return os.path.join(os.path.dirname(botocore.__file__), "data"), botocore.__version__


def load(path):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    with gzip.open(path + ".gz", "rt", encoding="utf-8") as f:
        return json.load(f)


def newest_version_dir(root):
    versions = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    return os.path.join(root, versions[-1])


def compact_shape(shape):
    out = {k: shape[k] for k in SHAPE_KEYS if k in shape}
    if shape["type"] == "structure":
        out["members"] = {name: {k: m[k] for k in MEMBER_KEYS if k in m} for name, m in shape["members"].items()}
    for k in ("member", "key", "value"):
        if k in out:
            out[k] = {kk: shape[k][kk] for kk in MEMBER_KEYS if kk in shape[k]}
    return out


def reach(shapes, name, seen):
    if name in seen:
        return
    seen.add(name)
    shape = shapes[name]
    for m in shape.get("members", {}).values():
        reach(shapes, m["shape"], seen)
    for k in ("member", "key", "value"):
        if k in shape:
            reach(shapes, shape[k]["shape"], seen)


def endpoint_hints(endpoints, prefix, client):
    """Per partition: the one endpoint (hostname + signing region) of a global service, and
    the region-less endpoint used when no region is given."""
    hints = {}
    for part in endpoints["partitions"]:
        if part["partition"] not in PARTITIONS:
            continue
        svc = part["services"].get(prefix)
        if not svc:
            continue
        entry = {}
        pe = svc.get("partitionEndpoint")
        if pe and pe in svc["endpoints"]:
            e = svc["endpoints"][pe]
            host = e.get("hostname", "{}.{}".format(prefix, part["dnsSuffix"]))
            region = e.get("credentialScope", {}).get("region", "us-east-1")
            if svc.get("isRegionalized", True) is False:
                entry["global"] = {"hostname": host, "region": region}
            else:
                entry["regionless"] = {"hostname": host, "region": region}
        pinned = PINNED_REGION.get(client, {}).get(part["partition"])
        if pinned:
            e = svc["endpoints"].get(pinned, {})
            entry["global"] = {"hostname": e.get("hostname", "{}.{}.{}".format(prefix, pinned, part["dnsSuffix"])),
                               "region": e.get("credentialScope", {}).get("region", pinned)}
        if entry:
            hints[part["partition"]] = entry
    return hints


def build(data, client, ops, endpoints):
    vdir = newest_version_dir(os.path.join(data, client))
    svc = load(os.path.join(vdir, "service-2.json"))
    pag_path = os.path.join(vdir, "paginators-1.json")
    paginators = load(pag_path)["pagination"] if os.path.exists(pag_path) else {}
    meta = svc["metadata"]
    model = {
        "client": client,
        "serviceId": meta.get("serviceId", client),
        "protocol": next(p for p in meta.get("protocols", [meta["protocol"]]) if p in SUPPORTED_PROTOCOLS),
        "apiVersion": meta["apiVersion"],
        "endpointPrefix": meta["endpointPrefix"],
        "signingName": meta.get("signingName", meta["endpointPrefix"]),
    }
    for k in ("targetPrefix", "jsonVersion", "xmlNamespace"):
        if k in meta:
            model[k] = meta[k]
    if "awsQueryCompatible" in meta:
        model["awsQueryCompatible"] = True
    hints = endpoint_hints(endpoints, meta["endpointPrefix"], client)
    if hints:
        model["endpoints"] = hints
    seen = set()
    operations = {}
    for name in ops:
        op = svc["operations"][name]
        o = {"method": op["http"]["method"], "requestUri": op["http"]["requestUri"]}
        for io in ("input", "output"):
            if io in op:
                o[io] = op[io]["shape"]
                reach(svc["shapes"], op[io]["shape"], seen)
                for k in ("resultWrapper", "locationName", "xmlNamespace"):
                    if k in op[io]:
                        o[io + "_" + k] = op[io][k]
        if name in paginators:
            p = paginators[name]
            o["paginator"] = {k: p[k] for k in ("input_token", "output_token", "limit_key", "result_key",
                                                 "more_results", "non_aggregate_keys") if k in p}
        operations[name] = o
    model["operations"] = operations
    model["shapes"] = {n: compact_shape(svc["shapes"][n]) for n in sorted(seen)}
    return model, os.path.basename(vdir)


def main():
    data, version = botocore_data()
    endpoints = load(os.path.join(data, "endpoints.json"))
    os.makedirs(OUT_DIR, exist_ok=True)
    texts = {}
    for client, ops in OPERATIONS.items():
        model, api_dir = build(data, client, ops, endpoints)
        text = json.dumps(model, indent=1, sort_keys=False, ensure_ascii=True)
        with open(os.path.join(OUT_DIR, client + ".json"), "w", encoding="utf-8") as f:
            f.write(text + "\n")
        texts[client] = json.dumps(model, separators=(",", ":"), ensure_ascii=True)
        print("{}: {} ({} operations, {} shapes)".format(client, api_dir, len(ops), len(model["shapes"])))
    notice = os.path.join(OUT_DIR, "NOTICE")
    if os.path.exists(notice):
        import re
        with open(notice, encoding="utf-8") as f:
            text = re.sub(r"botocore \d+\.\d+\.\d+", "botocore " + version, f.read())
        with open(notice, "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(OUT_DIR, "..", "models_data.cpp"), "w", encoding="utf-8") as f:
        f.write("// Generated by tools/gen_aws_models.py from botocore {} service data. Do not edit.\n".format(version))
        f.write('#include "tarnveldo/aws/model.hpp"\n\nnamespace tarnveldo::aws::detail {\n\n')
        f.write("const std::vector<EmbeddedModel>& embedded_models() {\n")
        f.write("  static const std::vector<EmbeddedModel> models = {\n")
        for client, text in texts.items():
            # Split into chunks: string literals stay well below compiler limits.
            chunks = [text[i:i + 16000] for i in range(0, len(text), 16000)]
            f.write('      {"' + client + '", std::string{}')
            for c in chunks:
                f.write(' + R"TVMODEL(' + c + ')TVMODEL"')
            f.write("},\n")
        f.write("  };\n  return models;\n}\n\n}  // namespace tarnveldo::aws::detail\n")


if __name__ == "__main__":
    sys.exit(main())
