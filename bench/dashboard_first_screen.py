#!/usr/bin/env python3
"""How soon the local dashboard shows a big scan, in headless Chromium on this machine.

    bench/dashboard_first_screen.py [--bin PATH] [--findings N] [--runs R] [--width PX]

Writes a scan of N findings (default 10000, about 1.6 KB each as `tarnveldo scan` writes them,
in no particular order), serves it with `tarnveldo dashboard --no-open`, and opens the printed
address R times (default 5) in headless Chromium, driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: no port, no extra package). For each load it reads, in milliseconds from
the start of the navigation:
  scan received the last byte of the scan file has arrived
  first screen  the first page of rows is in the table and a frame has been drawn with it
  next page     from a click on "Next" to the frame drawn with the next page (measured from the
                click; "-" when the scan fits one page)
  longest task  the longest time the page's main thread was busy at one stretch (how long a
                click or a scroll could wait)
and prints each load and the medians. Needs a built tarnveldo (`make build`) and chromium.
Run by hand; not part of the test suite.
"""

import argparse
import json
import os
import random
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Runs in every page before its own script: records when the first rows are drawn and the
# longest main-thread task.
PROBE = r"""
(function () {
  window.__bench = { first: null, longest: 0 };
  try {
    new PerformanceObserver(function (list) {
      list.getEntries().forEach(function (e) {
        if (e.duration > window.__bench.longest) window.__bench.longest = e.duration;
      });
    }).observe({ type: "longtask", buffered: true });
  } catch (e) {}
  function check() {
    var table = document.getElementById("findings");
    if (table && !table.hidden && document.querySelectorAll("#findings tbody tr").length > 0) {
      requestAnimationFrame(function () {
        requestAnimationFrame(function () { window.__bench.first = performance.now(); });
      });
      return;
    }
    setTimeout(check, 5);
  }
  document.addEventListener("DOMContentLoaded", check);
})();
"""


NEXT_PAGE = r"""
new Promise(function (resolve) {
  var next = document.querySelector(".pager-next");
  if (!next || next.disabled || next.closest(".pager").hidden) { resolve(null); return; }
  var start = performance.now();
  next.click();
  requestAnimationFrame(function () {
    requestAnimationFrame(function () { resolve(performance.now() - start); });
  });
})
"""


# When the last byte of the scan had arrived.
RECEIVED = r"""
(performance.getEntriesByType("resource").filter(function (e) {
  return /demo_output\.json/.test(e.name);
})[0] || {}).responseEnd
"""


def scan(n):
    rng = random.Random(7)
    rules = ["AWS-EBS-001", "AWS-EC2-001", "AWS-SNAP-001", "AWS-RDS-002", "AWS-ELB-001", "AWS-NAT-001"]
    categories = ["orphaned", "idle", "rightsizing", "commitment", "storage", "network"]
    regions = ["us-east-1", "eu-west-1", "ap-southeast-2", "eu-central-1"]
    findings = []
    for i in range(n):
        rule = rng.choice(rules)
        account = "%012d" % rng.randrange(10**11, 10**12)
        region = rng.choice(regions)
        resource = "arn:aws:ec2:%s:%s:instance/i-%017x" % (region, account, rng.getrandbits(68))
        waste = round(rng.uniform(0.5, 4000.0), 2)
        label = rng.choice(["P1", "P2", "P3", "P4"])
        findings.append({
            "finding_id": "00000000-0000-4000-8000-%012d" % i, "tenant_id": "bench", "cloud": "aws",
            "account_id": account, "account_name": "account-%d" % (i % 70), "region": region,
            "resource_id": resource, "resource_type": "ec2:instance", "rule_id": rule,
            "category": rng.choice(categories), "confidence": rng.choice(["HIGH", "MEDIUM", "LOW"]),
            "estimated_monthly_waste_usd": waste, "cumulative_waste_usd": None,
            "adjusted_monthly_waste_usd": waste, "pricing_basis": "on-demand",
            "evidence": {"source": "tarnveldo", "note": "idle for 45 days against a 14-day threshold",
                         "days_idle": 45, "cpu_p95": 1.2},
            "tags": {"Name": "service-%d" % i, "team": "platform"}, "ownership_signal": "UNKNOWN",
            "scanned_at": "2026-01-02T03:04:05+00:00", "blast_radius": "LOW", "drift_status": None,
            "priority_score": round(rng.random(), 3), "priority_label": label,
            "remediation": {"safe_to_automate": False, "requires_approval": True,
                            "cli_script": "#!/bin/bash\nset -euo pipefail\naws ec2 stop-instances --instance-ids x",
                            "terraform": None, "preconditions": [], "estimated_effort_minutes": 15,
                            "rollback_steps": ["Start the instance again."], "reversible": True,
                            "risk_summary": "Low risk: the instance can be started again."},
            "finding_class": "cost", "finding_hash": "%064x" % rng.getrandbits(256)})
    total = round(sum(f["estimated_monthly_waste_usd"] for f in findings), 2)
    return {"tenant_id": "bench", "scanned_at": "2026-01-02T03:04:05+00:00", "findings": findings,
            "failed_rules": [], "total_monthly_waste_usd": total}


class DevTools:
    """The DevTools protocol over Chromium's pipe: JSON messages ended by NUL."""

    def __init__(self, browser):
        self.to_browser = browser.to_browser
        self.from_browser = browser.from_browser
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("chromium closed its pipe")
                self.buffer += chunk
            text, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(text)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
        raise RuntimeError("no answer to " + method)


class Browser:
    def __init__(self, width, profile):
        cmd_read, self.to_browser = os.pipe()
        self.from_browser, reply_write = os.pipe()
        # Chromium reads commands on fd 3 and answers on fd 4 (kept open in the child: pass_fds).
        def fds():
            os.dup2(cmd_read, 3)
            os.dup2(reply_write, 4)
        self.process = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--window-size=%d,900" % width, "about:blank"],
            preexec_fn=fds, pass_fds=(3, 4), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(cmd_read)
        os.close(reply_write)

    def close(self):
        self.process.kill()
        self.process.wait()


def shown(ms):
    return "%5.0f" % ms if ms is not None else "    -"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load(tools, url, width):
    target = tools.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    tools.call("Emulation.setDeviceMetricsOverride",
               {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session)
    tools.call("Page.enable", {}, session)
    # A tab in front, as a user sees it: a hidden one gets its timers and frames throttled.
    tools.call("Page.bringToFront", {}, session)
    tools.call("Emulation.setFocusEmulationEnabled", {"enabled": True}, session)
    tools.call("Page.addScriptToEvaluateOnNewDocument", {"source": PROBE}, session)
    tools.call("Page.navigate", {"url": url}, session)
    deadline = time.monotonic() + 120
    result = None
    while time.monotonic() < deadline:
        reply = tools.call("Runtime.evaluate", {"expression": "JSON.stringify(window.__bench || null)",
                                                "returnByValue": True}, session)
        value = json.loads(reply["result"].get("value") or "null")
        if value and value["first"] is not None:
            result = value
            break
        time.sleep(0.02)
    if result is not None:
        # The next page: from the click on "Next" to the frame drawn with its rows.
        reply = tools.call("Runtime.evaluate", {"expression": NEXT_PAGE, "awaitPromise": True,
                                                "returnByValue": True}, session)
        result["next"] = reply["result"].get("value")
        reply = tools.call("Runtime.evaluate", {"expression": RECEIVED, "returnByValue": True}, session)
        result["received"] = reply["result"].get("value")
    tools.call("Target.closeTarget", {"targetId": target})
    if result is None:
        raise RuntimeError("the page did not show its rows within 120 s")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin", "tarnveldo"))
    parser.add_argument("--findings", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--width", type=int, default=1280)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "scan.json")
        with open(path, "w") as out:
            json.dump(scan(args.findings), out, indent=2)
        print("scan: %d findings, %.1f MB" % (args.findings, os.path.getsize(path) / 1e6))
        err = open(os.path.join(tmp, "err.txt"), "w+")
        server = subprocess.Popen([args.bin, "dashboard", path, "--no-open", "--port", str(free_port())],
                                  stdout=subprocess.DEVNULL, stderr=err, env=dict(os.environ, TMPDIR=tmp))
        browser = None
        try:
            url = None
            for _ in range(200):
                err.seek(0)
                found = re.search(r"(http://127\.0\.0\.1:\S+token=[0-9a-f]+)", err.read())
                if found:
                    url = found.group(1)
                    break
                if server.poll() is not None:
                    break
                time.sleep(0.05)
            if url is None:
                err.seek(0)
                sys.exit("the dashboard did not start:\n" + err.read())
            browser = Browser(args.width, os.path.join(tmp, "profile"))
            tools = DevTools(browser)
            loads = []
            for i in range(args.runs):
                r = load(tools, url, args.width)
                loads.append(r)
                print("load %d: scan received %s ms, first screen %6.0f ms, next page %s ms, longest task %5.0f ms"
                      % (i + 1, shown(r["received"]), r["first"], shown(r["next"]), r["longest"]))
            nexts = [r["next"] for r in loads if r["next"] is not None]
            print("median: first screen %6.0f ms, next page %s ms, longest task %5.0f ms"
                  % (statistics.median(r["first"] for r in loads), shown(statistics.median(nexts) if nexts else None),
                     statistics.median(r["longest"] for r in loads)))
        finally:
            if browser:
                browser.close()
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
