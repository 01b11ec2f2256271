// Shows one scan envelope ("demo_output.json" beside this page). Every value from the file is
// inserted as text, never as markup. Findings are listed by priority (P1 first), then by monthly
// waste (largest first), PAGE_ROWS rows at a time: a page of a 10,000-finding scan is drawn as
// fast as the demo's, where one table of every row would take the browser many seconds to lay
// out and would stall scrolling meanwhile.
(function () {
  "use strict";

  var PAGE_ROWS = 200;
  var PRIORITY_RANK = { P1: 1, P2: 2, P3: 3, P4: 4 };

  // A value from the file as it is shown: text a terminal or the browser's text layout would obey
  // instead of show is escaped as the reports escape it, visible and inert. C0 controls and DEL
  // become \n, \r, \t or \xHH; C1 controls and the bidirectional controls (U+061C, U+200E,
  // U+200F, U+202A-U+202E, U+2066-U+2069) become \uHHHH, so that no id or name shows reversed
  // or reordered ("i-\u202egpj.exe", not "i-exe.jpg").
  var CONTROLS = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  var NAMED = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };

  function shown(value) {
    if (value === undefined || value === null) return "";
    return String(value).replace(CONTROLS, function (c) {
      if (Object.prototype.hasOwnProperty.call(NAMED, c)) return NAMED[c];
      var code = c.charCodeAt(0);
      return code < 0x80 ? "\\x" + ("0" + code.toString(16)).slice(-2) : "\\u" + ("000" + code.toString(16)).slice(-4);
    });
  }

  function setText(id, value) {
    document.getElementById(id).textContent = shown(value);
  }

  function money(value) {
    var n = value === null || value === undefined || value === "" ? NaN : Number(value);
    return isFinite(n) ? "$" + n.toFixed(2) : "";
  }

  // A finding's monthly waste; a finding without an amount reads "not priced", as in the reports.
  function findingMoney(value) {
    return money(value) || "not priced";
  }

  function showEmpty() {
    setText("status", "no findings in this file");
  }

  function asObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : {};
  }

  function priorityRank(f) {
    return Object.prototype.hasOwnProperty.call(PRIORITY_RANK, f.priority_label) ? PRIORITY_RANK[f.priority_label] : 5;
  }

  function waste(f) {
    var v = f.estimated_monthly_waste_usd;
    var n = v === null || v === undefined || v === "" ? NaN : Number(v);
    return isFinite(n) ? n : -Infinity;
  }

  // By priority, then by waste, largest first; the file's order among equals (a stable sort).
  function sorted(findings) {
    var keyed = findings.map(function (value, index) {
      var f = asObject(value);
      return { f: f, rank: priorityRank(f), waste: waste(f), index: index };
    });
    keyed.sort(function (a, b) {
      if (a.rank !== b.rank) return a.rank - b.rank;
      if (a.waste !== b.waste) return a.waste > b.waste ? -1 : 1;
      return a.index - b.index;
    });
    return keyed.map(function (k) { return k.f; });
  }

  function row(f) {
    var tr = document.createElement("tr");
    var evidence = asObject(f.evidence);
    [f.priority_label, f.rule_id, f.category, f.resource_id, f.region, f.account_id, f.confidence,
     findingMoney(f.estimated_monthly_waste_usd), evidence.source].forEach(function (value) {
      var cell = document.createElement("td");
      cell.textContent = shown(value);
      tr.appendChild(cell);
    });
    return tr;
  }

  // Shows rows first .. first + PAGE_ROWS - 1 of `findings`, and where they lie in the pagers.
  function showPage(findings, first) {
    var last = Math.min(first + PAGE_ROWS, findings.length);
    var rows = document.createDocumentFragment();
    for (var i = first; i < last; i++) rows.appendChild(row(findings[i]));
    document.querySelector("#findings tbody").replaceChildren(rows);
    var paged = findings.length > PAGE_ROWS;
    Array.prototype.forEach.call(document.querySelectorAll(".pager"), function (pager) {
      pager.hidden = !paged;
      pager.querySelector(".pager-range").textContent =
          "findings " + (first + 1) + "\u2013" + last + " of " + findings.length;
      pager.querySelector(".pager-previous").disabled = first === 0;
      pager.querySelector(".pager-next").disabled = last >= findings.length;
    });
  }

  function render(scan) {
    if (scan === null || typeof scan !== "object" || Array.isArray(scan) || !Array.isArray(scan.findings)) {
      showEmpty();
      return;
    }
    setText("tenant", scan.tenant_id);
    setText("scanned-at", scan.scanned_at);
    setText("finding-count", scan.findings.length);
    setText("total-waste", money(scan.total_monthly_waste_usd));
    if (Array.isArray(scan.failed_rules) && scan.failed_rules.length > 0) {
      var partial = document.getElementById("partial");
      partial.textContent = "partial scan: " + scan.failed_rules.length + " rule run(s) failed";
      partial.hidden = false;
    }
    if (scan.findings.length === 0) {
      showEmpty();
      return;
    }
    var findings = sorted(scan.findings);
    var first = 0;
    Array.prototype.forEach.call(document.querySelectorAll(".pager"), function (pager) {
      function turn(step) {
        first = Math.max(0, Math.min(first + step * PAGE_ROWS, (Math.ceil(findings.length / PAGE_ROWS) - 1) * PAGE_ROWS));
        showPage(findings, first);
        document.getElementById("findings").scrollIntoView();
      }
      pager.querySelector(".pager-previous").addEventListener("click", function () { turn(-1); });
      pager.querySelector(".pager-next").addEventListener("click", function () { turn(1); });
    });
    showPage(findings, first);
    document.getElementById("findings").hidden = false;
    document.getElementById("status").hidden = true;
  }

  var name = new URLSearchParams(window.location.search).get("name");
  setText("file-name", name || "demo_output.json");

  fetch("demo_output.json", { cache: "no-store" })
    .then(function (response) {
      if (!response.ok) throw new Error("HTTP " + response.status);
      return response.json();
    })
    .then(render)
    .catch(function () {
      showEmpty();
    });
})();
