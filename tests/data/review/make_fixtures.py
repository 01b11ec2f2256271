#!/usr/bin/env python3
"""Writes the saved scans of this folder, as `tarnveldo scan --format json` writes them:
empty.json (no findings), small.json (one account, a few findings), large.json (all six
categories, many accounts, long and non-Latin texts), partial.json (failed rules), queue26.json
and queue40.json (26 and 40 findings: the executive report's priority queue shows 25 of them),
accounts.json (many accounts, the longest scope line), hostile.json (markup, quotes and
template syntax in every data text), empty_partial.json (no findings, every account failed to
assume its role and a rule failed), long_texts.json (a 342-character risk line, labels cut to fit,
a finding without remediation, one without resource type) and hostile_ids.json (line feed, ESC and
a right-to-left override in resource ids, tenant and account names).
Run it from anywhere; it writes beside itself. Deterministic."""

import hashlib
import json
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
SCANNED_AT = "2025-03-14T09:30:00.123456+00:00"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def finding(i, account_id, account_name, rule_id, category, resource_id, waste, *, confidence="HIGH",
            blast="LOW", label="P1", score=0.9, effort=10, region="us-east-1", tenant="acme", evidence=None):
    f = {
        "finding_id": "00000000-0000-4000-8000-%012d" % i,
        "tenant_id": tenant,
        "cloud": "aws",
        "account_id": account_id,
        "account_name": account_name,
        "region": region,
        "resource_id": resource_id,
        "resource_type": "ec2:instance",
        "rule_id": rule_id,
        "category": category,
        "confidence": confidence,
        "estimated_monthly_waste_usd": waste,
        "cumulative_waste_usd": None,
        "adjusted_monthly_waste_usd": waste,
        "pricing_basis": "on-demand",
        "evidence": evidence if evidence is not None else {"days_idle": 30, "avg_cpu_pct": 0.4},
        "tags": {"Name": resource_id},
        "ownership_signal": "UNKNOWN",
        "scanned_at": SCANNED_AT,
        "blast_radius": blast,
        "drift_status": None,
        "priority_score": score,
        "priority_label": label,
        "remediation": {
            "safe_to_automate": False,
            "requires_approval": True,
            "cli_script": "#!/bin/bash\nset -euo pipefail\necho proposal",
            "terraform": None,
            "duvovav": None,
            "preconditions": [],
            "estimated_effort_minutes": effort,
            "rollback_steps": ["Recreate the resource from its snapshot."],
            "reversible": True,
            "risk_summary": "Low risk.",
        },
        "finding_class": "cost" if waste is not None and waste >= 1.0 else "hygiene",
        "finding_hash": "",
    }
    identity = {k: f[k] for k in ("tenant_id", "cloud", "account_id", "region", "resource_id", "resource_type",
                                  "rule_id", "category", "confidence", "estimated_monthly_waste_usd",
                                  "cumulative_waste_usd", "adjusted_monthly_waste_usd", "pricing_basis", "evidence",
                                  "tags", "ownership_signal", "blast_radius")}
    f["finding_hash"] = hashlib.sha256(canonical(identity).encode()).hexdigest()
    return f


def envelope(findings, *, tenant="acme", regions=("us-east-1",), failed=(), summaries=None):
    total = 0.0
    for f in findings:
        total += f["estimated_monthly_waste_usd"] or 0.0
    if summaries is None:
        summaries = []
        for f in findings:
            s = next((s for s in summaries if s["account_id"] == f["account_id"]), None)
            if s is None:
                s = {"account_id": f["account_id"], "account_name": "", "finding_count": 0, "monthly_waste_usd": 0.0}
                summaries.append(s)
            if not s["account_name"]:
                s["account_name"] = f["account_name"]
            s["finding_count"] += 1
            s["monthly_waste_usd"] = round(s["monthly_waste_usd"] + (f["estimated_monthly_waste_usd"] or 0.0), 2)
    return {
        "tenant_id": tenant,
        "provider": "aws",
        "regions": list(regions),
        "scan_profile": "quick",
        "scanned_at": SCANNED_AT,
        "integrity_checksum": hashlib.sha256(canonical(findings).encode()).hexdigest(),
        "finding_count": len(findings),
        "total_monthly_waste_usd": total,
        "total_annual_waste_usd": total * 12,
        "spend_context_pct": None,
        "pricing_basis": "on-demand",
        "discount_factor": 1.0,
        "failed_rules": list(failed),
        "account_summaries": summaries,
        "findings": findings,
    }


def write(name, env):
    with open(os.path.join(HERE, name), "w", encoding="ascii") as out:
        out.write(json.dumps(env, indent=2))


def small():
    acct, name = "123456789012", "demo"
    return [
        finding(1, acct, name, "AWS-EC2-001", "idle", "i-0a1b2c3d4e5f60001", 61.32),
        finding(2, acct, name, "AWS-EBS-001", "orphaned", "vol-0a1b2c3d4e5f60002", 8.0, label="P2", score=0.61),
        finding(3, acct, name, "AWS-EIP-001", "orphaned", "eipalloc-0a1b2c3d4e5f6003", 3.6, label="P3", score=0.4),
        finding(4, acct, name, "AWS-SG-001", "orphaned", "sg-0a1b2c3d4e5f60004", None, label="P4", score=0.1),
    ]


def large():
    rng = random.Random(7)
    categories = [
        ("orphaned", ["AWS-EBS-001", "AWS-EIP-001", "AWS-SNAP-001", "AWS-ECR-001"]),
        ("idle", ["AWS-EC2-001", "AWS-NAT-001", "AWS-ELB-001", "AWS-SM-001"]),
        ("overprovisioned", ["AWS-EC2-002", "AWS-RDS-002", "AWS-EBS-003"]),
        ("commitment_mismatch", ["AWS-RI-001", "AWS-SP-001", "AWS-SP-002"]),
        ("schedule_blindness", ["AWS-SCHED-001", "AWS-SCHED-002"]),
        ("modernization", ["AWS-EC2-005", "AWS-RDS-003", "AWS-GRAVITON-001"]),
    ]
    names = [
        "production-payments-eu — primary ledger & settlement workloads",
        "staging",
        "データ分析チーム (analytics)",
        "shared-services-networking-and-observability-platform-account",
        "sandbox “experiments”",
        "marketing-web",
        "ml-training €-billing",
        "security-tooling",
        "legacy-erp-migration",
        "dev-team-αβγ",
        "edge-cdn",
        "data-lake-raw",
    ]
    accounts = ["%012d" % (100000000000 + 111111111 * k) for k in range(len(names))]
    findings = []
    i = 0
    for round_ in range(5):
        for cat, rules in categories:
            for rule in rules:
                if rng.random() < 0.35:
                    continue
                i += 1
                k = rng.randrange(len(accounts))
                waste = rng.choice([None, 0.0, round(rng.uniform(0.2, 4.0), 2), round(rng.uniform(5, 900), 2),
                                    round(rng.uniform(1000, 18000), 2)])
                resource = "arn:aws:ec2:eu-central-1:%s:instance/i-%017x-with-a-very-long-resource-name-%d" % (
                    accounts[k], rng.getrandbits(68), i)
                label, score = rng.choice([("P1", 0.91), ("P2", 0.7), ("P3", 0.42), ("P4", 0.12)])
                findings.append(finding(i, accounts[k], names[k], rule, cat, resource, waste,
                                        confidence=rng.choice(["HIGH", "HIGH", "MEDIUM", "LOW"]),
                                        blast=rng.choice(["LOW", "LOW", "MEDIUM", "HIGH"]), label=label, score=score,
                                        effort=rng.choice([5, 15, 30, 60]),
                                        region=rng.choice(["eu-central-1", "us-east-1", "ap-northeast-1"]),
                                        tenant="globex-holdings",
                                        evidence={"note": "idle for 45 days ≥ threshold → candidate",
                                                  "days_idle": 45}))
    return findings


def queue(n):
    acct, name = "123456789012", "platform"
    rules = [("AWS-EC2-001", "idle"), ("AWS-EBS-001", "orphaned"), ("AWS-RDS-002", "overprovisioned"),
             ("AWS-SP-001", "commitment_mismatch"), ("AWS-SCHED-001", "schedule_blindness"),
             ("AWS-GRAVITON-001", "modernization")]
    labels = [("P1", 0.9), ("P2", 0.66), ("P3", 0.4), ("P4", 0.15)]
    findings = []
    for i in range(n):
        rule, cat = rules[i % len(rules)]
        label, score = labels[(i * 7) % 4]
        findings.append(finding(i + 1, acct, name, rule, cat, "i-%017x" % (0xabc000 + i), round(12.5 + 37.25 * i, 2),
                                label=label, score=round(score - i / 1000, 4), effort=[5, 15, 30, 60][i % 4]))
    return findings


def many_accounts():
    findings = []
    for k in range(48):
        account = "%012d" % (200000000000 + 7919 * k)
        findings.append(finding(k + 1, account, "team-%02d-workloads" % k, "AWS-EBS-001", "orphaned",
                                "vol-%017x" % (0xdef000 + k), round(3.5 + 11 * k, 2), label="P3", score=0.4))
    return findings


# Markup, quotes, an ampersand and template syntax: every report must show these as text.
HOSTILE = "<script>alert('x')</script><img src=x onerror=\"alert(1)\"> & {{view}} {{{narrative}}} </style>"


def hostile():
    acct = "<b>1234</b>&\"'"
    findings = [
        finding(1, acct, "<i>name</i> & 'quoted' \"team\"", "AWS-EC2-001" + HOSTILE, "idle",
                "i-<script>evil()</script>\"'&", 42.5, tenant=HOSTILE, region="us-east-1<br>"),
        finding(2, acct, HOSTILE, "AWS-EBS-001", "orphaned", "vol-" + HOSTILE, None,
                label="P2<svg onload=alert(1)>", score=0.5),
    ]
    for f in findings:
        f["resource_type"] = "ec2:<u>instance</u>"
        f["remediation"]["rollback_steps"] = ["Step one " + HOSTILE, "<a href=\"https://evil.example/\">click</a>"]
        f["remediation"]["risk_summary"] = "Risk " + HOSTILE
        f["remediation"]["reversible"] = False
    return findings


# A risk summary of 342 characters: wider than the priority queue's line at any squeeze.
LONG_RISK = ("Deleting this volume destroys every block written since the last snapshot; the instance that "
             "mounted it last may still reference it in /etc/fstab and fail to boot, backup jobs that name the "
             "volume id will fail, and any restore needs a new volume id in every runbook, launch template, "
             "cost report and dashboard that still names the old volume.")
assert len(LONG_RISK) == 342, len(LONG_RISK)


def long_texts():
    acct, name = "123456789012", "finance-shared-services-reporting-and-analytics"
    findings = [
        finding(1, acct, name, "AWS-EBS-001", "orphaned", "vol-0a1b2c3d4e5f60001", 412.0, label="P1", score=0.93),
        finding(2, acct, name, "AWS-SCHED-001", "schedule_blindness", "i-0a1b2c3d4e5f60002", 188.4, label="P1",
                score=0.9),
        finding(3, "210987654321", "dev", "AWS-EC2-001", "idle", "i-0a1b2c3d4e5f60003", 61.0, label="P2", score=0.7),
        finding(4, "210987654321", "dev", "AWS-EIP-001", "orphaned", "eipalloc-0a1b2c3d4e5f6004", 3.6, label="P2",
                score=0.6),
    ]
    findings[0]["remediation"]["risk_summary"] = LONG_RISK
    findings[0]["remediation"]["reversible"] = False
    findings[1]["remediation"]["risk_summary"] = LONG_RISK
    findings[2]["remediation"] = None  # no remediation proposed
    findings[3]["resource_type"] = ""  # no resource type
    return findings


# What a terminal or a browser would obey instead of show: a line feed, ESC and a right-to-left
# override (U+202E) inside data texts.
def hostile_ids():
    acct = "123456789012"
    findings = [
        finding(1, acct, "team\x1b[31mred", "AWS-EC2-001", "idle", "i-0abc\nsecond-line", 42.5, label="P1",
                score=0.9, tenant="acme\nsecond-line"),
        finding(2, acct, "team\x1b[31mred", "AWS-EBS-001", "orphaned", "vol-\x1b[2Jcleared", 12.0, label="P2",
                score=0.6, tenant="acme\nsecond-line"),
        finding(3, acct, "team\x1b[31mred", "AWS-EBS-001", "orphaned", "vol-\u202egpj.exe", 8.0, label="P2",
                score=0.55, tenant="acme\nsecond-line"),
    ]
    return findings


def main():
    write("empty.json", envelope([], tenant="acme"))
    write("small.json", envelope(small(), tenant="acme"))
    write("large.json", envelope(large(), tenant="globex-holdings — EMEA™ division",
                                 regions=("eu-central-1", "us-east-1", "ap-northeast-1")))
    failed = [
        {"rule_id": "AWS-RI-001", "region": "us-east-1", "account_id": "123456789012",
         "error": "An error occurred (AccessDeniedException) when calling the GetReservationUtilization operation"},
        {"rule_id": "account", "region": "", "account_id": "210987654321",
         "error": "could not assume role TarnveldoReadOnly"},
    ]
    write("partial.json", envelope(small()[:2], tenant="acme", failed=failed))
    write("queue26.json", envelope(queue(26), tenant="acme"))
    write("queue40.json", envelope(queue(40), tenant="acme"))
    write("accounts.json", envelope(many_accounts(), tenant="initech",
                                    regions=("us-east-1", "us-west-2", "eu-west-1", "eu-central-1", "ap-southeast-2")))
    hostile_failed = [{"rule_id": "AWS-EC2-001", "region": "us-east-1", "account_id": "<b>1234</b>", "error": HOSTILE}]
    write("hostile.json", envelope(hostile(), tenant=HOSTILE, regions=("us-east-1", HOSTILE), failed=hostile_failed))
    roles_failed = [
        {"rule_id": "account", "region": "", "account_id": account_id,
         "error": "could not assume role TarnveldoReadOnly: AccessDenied"}
        for account_id in ("123456789012", "210987654321", "345678901234")
    ]
    roles_failed.append({"rule_id": "AWS-CE-001", "region": "us-east-1", "account_id": "",
                         "error": "An error occurred (AccessDeniedException) when calling the GetCostAndUsage operation"})
    write("empty_partial.json", envelope([], tenant="acme", failed=roles_failed))
    write("long_texts.json", envelope(long_texts(), tenant="acme"))
    write("hostile_ids.json", envelope(hostile_ids(), tenant="acme\nsecond-line"))


if __name__ == "__main__":
    main()
