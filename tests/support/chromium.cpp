#include "support/chromium.hpp"

#include <array>
#include <cstdio>
#include <regex>
#include <utility>
#include <vector>

namespace tarnveldo::testing {

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

bool have_chromium() { return shell_output("command -v chromium").find("chromium") != std::string::npos; }

std::string chromium_dom(const std::string& url, int width, const std::filesystem::path& profile_dir) {
  return shell_output("chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                      "--disable-component-update --disable-sync --hide-scrollbars --user-data-dir='" +
                      profile_dir.string() + "' --window-size=" + std::to_string(width) +
                      ",900 --dump-dom --virtual-time-budget=10000 '" + url + "' 2>/dev/null");
}

nlohmann::json probe_json(const std::string& dom) {
  const std::string open = "<pre id=\"probe\">";
  const auto at = dom.find(open);
  if (at == std::string::npos) return nullptr;
  const auto from = at + open.size();
  std::string text = dom.substr(from, dom.find("</pre>", from) - from);
  for (const auto& [entity, plain] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", "\xC2\xA0"}, {"&amp;", "&"}}) {
    text = std::regex_replace(text, std::regex(entity), plain);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

const char* const kAmountProbe = R"JS((function () {
  if (window !== window.top) return;
  var width = Number((/#width=([0-9]+)/.exec(location.hash) || [])[1] || 1280);
  var frame = document.createElement("iframe");
  frame.style.cssText = "width:" + width + "px;height:900px;border:0;display:block";
  frame.src = location.href.split("#")[0];
  var SELECTOR = ".money, #findings td:nth-child(8), #total-waste";
  function shown(d) {
    if (d.readyState !== "complete") return false;
    var table = d.getElementById("findings");
    return table ? !table.hidden : d.querySelector(".money") !== null;
  }
  function measure() {
    var w = frame.contentWindow, d = frame.contentDocument;
    if (!d || !shown(d)) { setTimeout(measure, 20); return; }
    var out = { width: w.innerWidth, scrollWidth: d.documentElement.scrollWidth, amounts: [] };
    Array.prototype.forEach.call(d.querySelectorAll(SELECTOR), function (e) {
      if (w.getComputedStyle(e).display === "none") return;
      var range = d.createRange();
      range.selectNodeContents(e);
      var tops = {};
      Array.prototype.forEach.call(range.getClientRects(), function (r) {
        if (r.width > 0) tops[Math.round(r.top)] = true;
      });
      // A ".money" span must fit its container; a cell or a value element, itself.
      var box = (e.classList.contains("money") ? e.parentElement : e).getBoundingClientRect();
      var text = range.getBoundingClientRect();
      out.amounts.push({ text: e.textContent, lines: Object.keys(tops).length,
                         fits: text.left >= box.left - 0.5 && text.right <= box.right + 0.5 });
    });
    var pre = document.createElement("pre");
    pre.id = "probe";
    pre.textContent = JSON.stringify(out);
    document.body.appendChild(pre);
  }
  frame.addEventListener("load", measure);
  document.body.appendChild(frame);
})();
)JS";

}  // namespace tarnveldo::testing
