#!/usr/bin/env python3
"""Refreshes the EC2 part of the catalogue of what AWS offers (src/tarnveldo/pricing/
catalogue_data.cpp) from two lists of instance types, grouped by family, sizes smallest first:

  - the EC2 API model's InstanceType list, as shipped with botocore (Apache-2.0): every instance
    type AWS's API accepted when the model was cut;
  - moto's instance-type list (moto/ec2/resources/instance_types.json(.gz), Apache-2.0), taken
    from DescribeInstanceTypes answers: it knows types newer than the API model.

A type either list has is in the catalogue.

    python3 tools/gen_catalogue.py [SERVICE-2.JSON(.GZ) [INSTANCE_TYPES.JSON(.GZ)]]

Without paths the files of the installed botocore and moto are read. The block between the lines
"// BEGIN EC2 TYPES" and "// END EC2 TYPES" is rewritten and both sources' versions noted; the
RDS classes and the Lambda runtimes of the same file are kept by hand (see the note there).
"""

import gzip
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "src", "tarnveldo", "pricing", "catalogue_data.cpp")
NAMED = ["nano", "micro", "small", "medium", "large", "xlarge"]


def existing(base):
    return base + ".gz" if os.path.exists(base + ".gz") else base


def model_path():
    if len(sys.argv) > 1:
        return sys.argv[1], "given file"
    import botocore
    base = os.path.join(os.path.dirname(botocore.__file__), "data", "ec2", "2016-11-15", "service-2.json")
    return existing(base), "botocore " + botocore.__version__


def moto_path():
    if len(sys.argv) > 2:
        return sys.argv[2], "given file"
    import moto
    base = os.path.join(os.path.dirname(moto.__file__), "ec2", "resources", "instance_types.json")
    return existing(base), "moto " + moto.__version__


def load(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return json.load(f)


def rank(size):
    """Where a size stands: the named sizes, N-xlarge by N, metal, then any other size."""
    if size in NAMED:
        return (0, NAMED.index(size), size)
    m = re.fullmatch(r"([1-9][0-9]*)xlarge", size)
    if m:
        return (1, int(m.group(1)), size)
    if size == "metal":
        return (2, 0, size)
    return (3, 0, size)


def main():
    path, origin = model_path()
    model_types = set(load(path)["shapes"]["InstanceType"]["enum"])
    moto_file, moto_origin = moto_path()
    moto_types = set(load(moto_file))
    types = model_types | moto_types
    families = {}
    for t in types:
        family, _, size = t.partition(".")
        families.setdefault(family, set()).add(size)
    lines = [
        f"// From the EC2 API model's InstanceType list ({origin}): {len(model_types)} types; and moto's",
        f"// instance-type list ({moto_origin}): {len(moto_types)} types, {len(moto_types - model_types)} of them not in the model.",
        f"// Together {len(types)} types, {len(families)} families.",
    ]
    lines.append('constexpr std::string_view kEc2Types = R"(')
    for family in sorted(families):
        lines.append(family + ": " + " ".join(sorted(families[family], key=rank)))
    lines.append(')";')
    with open(DATA, encoding="utf-8") as f:
        text = f.read()
    begin, end = "// BEGIN EC2 TYPES\n", "// END EC2 TYPES\n"
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(DATA, "w", encoding="utf-8") as f:
        f.write(head + begin + "\n".join(lines) + "\n" + end + tail)


if __name__ == "__main__":
    main()
