// The dashboard page itself, served by the real binary and rendered by headless Chromium.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/chromium.hpp"
#include "support/cli_run.hpp"
#include "support/hostile_text.hpp"
#include "support/files.hpp"
#include "support/moto.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace dashboard_page_test {

namespace {

namespace fs = std::filesystem;
using tarnveldo::testing::TempDir;

using tarnveldo::testing::have_chromium;
using tarnveldo::testing::shell_output;

// Loads the page once more in a frame as wide as the address's "#width=N" (headless Chromium
// keeps its window at least 500 px wide; a frame is as narrow as asked), measures it once its
// table shows and writes the measures into <pre id="probe"> as JSON: the viewport width, the
// page's full width, each column heading (shown or not, its right edge), the right edge of the
// widest cell, the pager's text and the resources of the page's rows; then presses "Next" (when
// there is a next page) and reads the rows again.
const char* const kProbe = R"JS((function () {
  if (window !== window.top) return;
  var width = Number((/#width=([0-9]+)/.exec(location.hash) || [])[1] || 1280);
  var frame = document.createElement("iframe");
  frame.style.cssText = "width:" + width + "px;height:900px;border:0;display:block";
  frame.src = location.href.split("#")[0];
  function measure() {
    var w = frame.contentWindow, d = frame.contentDocument;
    var table = d && d.getElementById("findings");
    if (!table || table.hidden) { setTimeout(measure, 20); return; }
    function resources() {
      return Array.prototype.map.call(d.querySelectorAll("#findings tbody tr"), function (tr) {
        return tr.children[3].textContent;
      });
    }
    function pager() {
      var p = d.querySelector(".pager");
      return p && !p.hidden ? p.querySelector(".pager-range").textContent : "";
    }
    var out = { width: w.innerWidth, scrollWidth: d.documentElement.scrollWidth, heads: [], cellsRight: 0 };
    Array.prototype.forEach.call(d.querySelectorAll("#findings th"), function (th) {
      var r = th.getBoundingClientRect();
      out.heads.push({ text: th.textContent, shown: w.getComputedStyle(th).display !== "none" && r.width > 0, right: r.right });
    });
    Array.prototype.forEach.call(d.querySelectorAll("#findings td"), function (td) {
      var r = td.getBoundingClientRect();
      if (r.width > 0 && r.right > out.cellsRight) out.cellsRight = r.right;
    });
    out.pager = pager();
    out.rows = resources();
    var next = d.querySelector(".pager-next");
    if (out.pager && !next.disabled) {
      next.click();
      out.nextPager = pager();
      out.nextRows = resources();
    }
    var pre = document.createElement("pre");
    pre.id = "probe";
    pre.textContent = JSON.stringify(out);
    document.body.appendChild(pre);
  }
  frame.addEventListener("load", measure);
  document.body.appendChild(frame);
})();
)JS";

struct Rendered {
  std::string dom;
  nlohmann::json probe;  // null without the probe
};

// Serves `scan_text` (as file `name`) with the build's bundle, at the address the command prints
// (its token included), and returns the DOM Chromium makes of the page at `width` px, its fetch
// included. With a `probe` script (kProbe, kAmountProbe), the page also loads it (from a copy of
// the bundle with one more script); it measures the page at `width` px, and its measures come
// back parsed.
Rendered render(const std::string& name, const std::string& scan_text, int width = 1280,
                const char* probe = nullptr) {
  TempDir tmp;
  const fs::path scan = tmp.write(name, scan_text);
  const fs::path err = tmp.path() / "err.txt";
  std::string binary = TARNVELDO_CLI_PATH;
  if (probe) {
    const fs::path app = tmp.path() / "app";
    fs::create_directories(app);
    fs::copy(fs::path(TARNVELDO_CLI_PATH).parent_path() / "dashboard_dist", app / "dashboard_dist",
             fs::copy_options::recursive);
    fs::copy_file(TARNVELDO_CLI_PATH, app / "tarnveldo");
    std::string index = tarnveldo::testing::read_file(app / "dashboard_dist" / "index.html");
    tmp.write("app/dashboard_dist/index.html",
              std::regex_replace(index, std::regex("</body>"), "<script src=\"probe.js\"></script>\n</body>"));
    tmp.write("app/dashboard_dist/probe.js", probe);
    binary = (app / "tarnveldo").string();
  }
  const int port = tarnveldo::testing::free_port();
  const std::string start = "TMPDIR='" + tmp.path().string() + "' '" + binary + "' dashboard '" + scan.string() +
                            "' --no-open --port " + std::to_string(port) + " >/dev/null 2>'" + err.string() +
                            "' & echo $!";
  const int pid = std::stoi(shell_output(start));
  std::string url;
  for (int i = 0; i < 400 && url.empty(); ++i) {
    std::smatch m;
    const std::string text = shell_output("cat '" + err.string() + "'");
    if (std::regex_search(text, m, std::regex("at (http://127\\.0\\.0\\.1:[0-9]+\\?embedded=1&name=\\S+&token=[0-9a-f]+)"))) {
      url = m[1];
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Rendered out;
  if (url.empty()) {
    ::kill(pid, SIGTERM);
    return out;
  }
  // The file name as a browser shows "my scan.json" in the address; the token as printed.
  url = std::regex_replace(url, std::regex("name=[^&]*"), "name=my%20scan.json");
  if (probe) url += "#width=" + std::to_string(width);
  out.dom = tarnveldo::testing::chromium_dom(url, width, tmp.path() / "profile");
  ::kill(pid, SIGTERM);
  if (probe) out.probe = tarnveldo::testing::probe_json(out.dom);
  return out;
}

std::string rendered_dom(const std::string& name, const std::string& scan_text) { return render(name, scan_text).dom; }

// A finding as the page reads it.
nlohmann::json finding(const std::string& resource, const nlohmann::json& label, const nlohmann::json& waste) {
  nlohmann::json f = {{"rule_id", "AWS-EC2-001"}, {"category", "idle"}, {"resource_id", resource},
                      {"region", "us-east-1"}, {"account_id", "123456789012"}, {"confidence", "HIGH"},
                      {"evidence", {{"source", "tarnveldo"}}}};
  if (!label.is_null()) f["priority_label"] = label;
  f["estimated_monthly_waste_usd"] = waste;
  return f;
}

std::string envelope(const nlohmann::json& findings) {
  return nlohmann::json{{"tenant_id", "acme"}, {"scanned_at", "2026-01-02T03:04:05+00:00"},
                        {"total_monthly_waste_usd", 1.0}, {"failed_rules", nlohmann::json::array()},
                        {"findings", findings}}
      .dump();
}

TEST(DashboardPage, ShowsTheScanAsText) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  const std::string envelope = R"({
  "tenant_id": "acme-prod", "scanned_at": "2026-01-02T03:04:05+00:00", "total_monthly_waste_usd": 42.5,
  "failed_rules": [{"rule_id": "AWS-RI-001"}],
  "findings": [
    {"priority_label": "P1", "rule_id": "AWS-EBS-001", "category": "orphaned", "resource_id": "vol-0abc",
     "region": "us-east-1", "account_id": "123456789012", "confidence": "HIGH",
     "estimated_monthly_waste_usd": 40.0, "evidence": {"source": "tarnveldo"}},
    {"priority_label": "P3", "rule_id": "AWS-EC2-001", "category": "idle",
     "resource_id": "<img src=x onerror=document.title='pwned'>", "region": "eu-west-1",
     "account_id": "123456789012", "confidence": "LOW", "estimated_monthly_waste_usd": 2.5, "evidence": {}}
  ]})";
  const std::string dom = rendered_dom("scan.json", envelope);
  ASSERT_NE(dom.find("<tbody>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("my scan.json"), std::string::npos);
  EXPECT_NE(dom.find("acme-prod"), std::string::npos);
  EXPECT_NE(dom.find("2026-01-02T03:04:05+00:00"), std::string::npos);
  EXPECT_NE(dom.find("$42.50"), std::string::npos);
  EXPECT_NE(dom.find("partial scan"), std::string::npos);
  EXPECT_NE(dom.find("<td>vol-0abc</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td>tarnveldo</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td>$40.00</td>"), std::string::npos);
  const std::regex rows("<tr>");
  EXPECT_EQ(std::distance(std::sregex_iterator(dom.begin(), dom.end(), rows), std::sregex_iterator()), 3);  // + header
  // The hostile id is text: escaped, no element made, nothing run.
  EXPECT_NE(dom.find("&lt;img src=x onerror"), std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(dom.find("pwned</title>"), std::string::npos);
}

TEST(DashboardPage, AFileThatIsNoEnvelopeShowsTheEmptyState) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  const std::string dom = rendered_dom("list.json", "[]");
  EXPECT_NE(dom.find("no findings in this file"), std::string::npos) << dom;
}

TEST(DashboardPage, ListsFindingsByPriorityThenWaste) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  const nlohmann::json findings = nlohmann::json::array({
      finding("res-p3-900", "P3", 900.0), finding("res-p1-5", "P1", 5.0), finding("res-none-10000", nullptr, 10000.0),
      finding("res-p1-50-first", "P1", 50.0), finding("res-p2-null", "P2", nullptr), finding("res-p2-20", "P2", 20.0),
      finding("res-p1-50-second", "P1", 50.0), finding("res-p4-1", "P4", 1.0)});
  const std::string dom = rendered_dom("sort.json", envelope(findings));
  std::vector<std::size_t> at;
  for (const char* id : {"res-p1-50-first", "res-p1-50-second", "res-p1-5", "res-p2-20", "res-p2-null",
                                "res-p3-900", "res-p4-1", "res-none-10000"}) {
    at.push_back(dom.find("<td>" + std::string(id) + "</td>"));
    ASSERT_NE(at.back(), std::string::npos) << id << "\n" << dom;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << dom;
  // One page: no pager.
  EXPECT_NE(dom.find("<nav class=\"pager\" aria-label=\"Findings pages\" hidden=\"\">"), std::string::npos) << dom;
}

TEST(DashboardPage, PriorityRuleResourceAndWasteFitAPhoneAndEveryColumnADesktop) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  // Long unbroken ids and texts, as a 140-character id or a CJK account name would be.
  nlohmann::json findings = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) {
    nlohmann::json f = finding("arn:aws:ec2:ap-southeast-2:123456789012:instance/i-" + std::string(100, 'a' + i),
                               i % 2 == 0 ? "P1" : "P2", 123456.78 - i);
    f["rule_id"] = "AWS-GRAVITON-001";
    f["category"] = "schedule_blindness";
    f["account_id"] = "123456789012";
    f["evidence"]["source"] = "cost-optimization-hub-recommendation-" + std::string(30, 'x');
    findings.push_back(f);
  }
  struct Case {
    int width;
    std::vector<std::string> shown;
  };
  for (const auto& c : std::vector<Case>{
           {1280, {"Priority", "Rule", "Category", "Resource", "Region", "Account", "Confidence", "Monthly waste", "Source"}},
           {390, {"Priority", "Rule", "Resource", "Monthly waste"}}}) {
    const Rendered page = render("wide.json", envelope(findings), c.width, kProbe);
    ASSERT_TRUE(page.probe.is_object()) << c.width << "\n" << page.dom;
    const auto& probe = page.probe;
    ASSERT_EQ(probe["width"], c.width) << probe.dump();
    EXPECT_LE(probe["scrollWidth"].get<double>(), c.width) << probe.dump();  // no sideways scrolling
    EXPECT_LE(probe["cellsRight"].get<double>(), c.width) << probe.dump();
    std::vector<std::string> shown;
    for (const auto& head : probe["heads"]) {
      if (!head["shown"].get<bool>()) continue;
      shown.push_back(head["text"]);
      EXPECT_LE(head["right"].get<double>(), c.width) << head.dump();
    }
    EXPECT_EQ(shown, c.shown) << c.width;
    EXPECT_NE(page.dom.find("<td>$123456.78</td>"), std::string::npos);
  }
}

TEST(DashboardPage, TenThousandFindingsComeInSortedPages) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  // 10,000 findings in a scrambled order, and the order the page is to show them in.
  struct Entry {
    int rank;
    double waste;
    int index;
    std::string id;
  };
  nlohmann::json findings = nlohmann::json::array();
  std::vector<Entry> expected;
  unsigned state = 12345;
  for (int i = 0; i < 10000; ++i) {
    state = state * 1103515245u + 12345u;
    const int rank = 1 + static_cast<int>((state >> 16) % 4);
    const double waste = static_cast<double>((state >> 8) % 5000) / 4.0;
    const std::string id = "i-" + std::to_string(100000 + i);
    static const char* const kLabels[] = {"P1", "P2", "P3", "P4"};
    findings.push_back(finding(id, kLabels[rank - 1], waste));
    expected.push_back({rank, waste, i, id});
  }
  std::stable_sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.waste > b.waste;
  });
  const Rendered page = render("big.json", envelope(findings), 1280, kProbe);
  ASSERT_TRUE(page.probe.is_object()) << page.dom.substr(0, 2000);
  EXPECT_NE(page.dom.find("<dd id=\"finding-count\">10000</dd>"), std::string::npos);
  EXPECT_EQ(page.probe["pager"], "findings 1\u2013200 of 10000");
  EXPECT_EQ(page.probe["nextPager"], "findings 201\u2013400 of 10000");
  std::vector<std::string> first_page, second_page;
  for (int i = 0; i < 200; ++i) first_page.push_back(expected[static_cast<std::size_t>(i)].id);
  for (int i = 200; i < 400; ++i) second_page.push_back(expected[static_cast<std::size_t>(i)].id);
  EXPECT_EQ(page.probe["rows"].get<std::vector<std::string>>(), first_page);
  EXPECT_EQ(page.probe["nextRows"].get<std::vector<std::string>>(), second_page);
}

// Text in the HTML as Chromium serializes it: & < > as entities.
std::string as_html(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

TEST(DashboardPage, ControlAndBidirectionalCharactersShowEscaped) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  // Each hostile text as a resource id (with a marker, so that each row is found by its id), and
  // a tenant and a region that would show reversed.
  nlohmann::json findings = nlohmann::json::array();
  std::vector<tarnveldo::testing::HostileText> cases;
  for (const auto& c : tarnveldo::testing::hostile_texts()) {
    if (!c.valid_utf8) continue;  // a JSON file cannot carry it
    cases.push_back(c);
    findings.push_back(finding("id" + std::to_string(cases.size()) + ":" + c.text, "P1", 1.0));
  }
  findings.push_back(finding("i-\xE2\x80\xAEgpj.exe", "P2", 1.0));
  findings.back()["region"] = "us-east-1\xE2\x81\xA6x";
  nlohmann::json scan = nlohmann::json::parse(envelope(findings));
  scan["tenant_id"] = "acme\xE2\x80\xAE" "evil";
  const std::string dom = rendered_dom("hostile.json", scan.dump());
  ASSERT_NE(dom.find("<tbody>"), std::string::npos) << dom;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string cell = "<td>" + as_html("id" + std::to_string(i + 1) + ":" + cases[i].shown) + "</td>";
    EXPECT_NE(dom.find(cell), std::string::npos) << cases[i].name << ": " << cell;
  }
  EXPECT_NE(dom.find("<td>i-\\u202egpj.exe</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td>us-east-1\\u2066x</td>"), std::string::npos);
  EXPECT_NE(dom.find("<dd id=\"tenant\">acme\\u202eevil</dd>"), std::string::npos);
  // No bidirectional or C1 control character is left anywhere in the page.
  for (const char* control : {"\xE2\x80\xAE", "\xE2\x80\xAA", "\xE2\x81\xA6", "\xE2\x81\xA9", "\xE2\x80\x8E",
                              "\xE2\x80\x8F", "\xD8\x9C", "\xC2\x9B", "\xC2\x85"}) {
    EXPECT_EQ(dom.find(control), std::string::npos) << dom;
  }
}

TEST(DashboardPage, AmountsReadWholeAndAFindingWithoutOneReadsNotPriced) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  nlohmann::json findings = nlohmann::json::array(
      {finding("i-wide", "P1", 6655311.54), finding("i-unpriced", "P1", nullptr), finding("i-small", "P2", 5.0)});
  nlohmann::json scan = nlohmann::json::parse(envelope(findings));
  scan["total_monthly_waste_usd"] = 6655316.54;
  for (int width : {1280, 390}) {
    const Rendered page = render("wide.json", scan.dump(), width, tarnveldo::testing::kAmountProbe);
    ASSERT_TRUE(page.probe.is_object()) << width << "\n" << page.dom;
    const auto& probe = page.probe;
    ASSERT_EQ(probe["width"], width) << probe.dump();
    EXPECT_LE(probe["scrollWidth"].get<double>(), width) << probe.dump();
    std::vector<std::string> texts;
    for (const auto& amount : probe["amounts"]) {
      texts.push_back(amount["text"]);
      EXPECT_EQ(amount["lines"], 1) << width << " " << amount.dump();
      EXPECT_TRUE(amount["fits"].get<bool>()) << width << " " << amount.dump();
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"$6655316.54", "$6655311.54", "not priced", "$5.00"})) << width;
  }
}

}  // namespace

}  // namespace dashboard_page_test
