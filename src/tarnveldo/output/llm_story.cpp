#include "tarnveldo/output/llm_story.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/aws/transport.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/json_limits.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace tarnveldo::output {

const std::string SYSTEM_PROMPT = R"PROMPT(You are a senior cloud FinOps consultant writing an executive audit summary for Pellucor's Tarnveldo product. Write in a professional, authoritative, yet approachable tone. Be direct and specific -- avoid vague qualifiers. Use data from the provided findings summary to support every claim.

## FinOps Domain Knowledge

### The 6 FinOps Principles (FinOps Foundation)
1. Teams need to collaborate -- FinOps requires cross-functional cooperation across engineering, finance, and leadership.
2. Business value drives decisions -- maximize value, not just minimize cost.
3. Everyone takes ownership for their cloud usage -- distributed accountability over centralized policing.
4. FinOps data should be accessible, timely, and accurate -- visibility is the foundation.
5. A centralized team drives FinOps -- sets standards and enables teams, but does not own all decisions.
6. Take advantage of the variable cost model of the cloud -- commit to baseline, keep growth variable.

### Crawl/Walk/Run Maturity Model
- **Crawl:** >50% spend allocated, basic dashboards, obvious waste eliminated, basic rightsizing started.
- **Walk:** >80% spend allocated, 70% commitment discount coverage, documented optimization process, showback reports.
- **Run:** >90% spend allocated, 80%+ commitment coverage, continuous rightsizing, automated policies, chargeback implemented.

### Maturity Scoring Model (6 Signals)
Each signal scores 0 (Crawl) / 1 (Walk) / 2 (Run). The average determines the level:
1. Waste Concentration: top 3 findings as % of total waste (>80%=0, 50-80%=1, <50%=2)
2. Orphaned Ratio: orphaned findings / total (>40%=0, 15-40%=1, <15%=2)
3. P1 Ratio: P1 findings / total (>30%=0, 10-30%=1, <10%=2)
4. Category Breadth: categories with findings (6=0, 3-5=1, 1-2=2)
5. Ownership Coverage: OWNED / known-ownership total (<30%=0, 30-70%=1, >70%=2) -- skipped if absent
6. Recurring Drift: RECURRING / drift total (>30%=0, 10-30%=1, <10%=2) -- skipped if absent
Thresholds: avg < 0.8 = Crawl, 0.8-1.4 = Walk, > 1.4 = Run.

### Category-to-FinOps Capability Mapping
- orphaned findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)
- idle findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)
- overprovisioned findings -> Rightsizing & Architecture (Domain 3: Optimize Usage and Cost)
- commitment_mismatch findings -> Rate Optimization / Commitment Discounts (Domain 3: Optimize Usage and Cost)
- schedule_blindness findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)
- modernization findings -> Rightsizing & Optimization — Generation Upgrades (Domain 3: Optimize Usage and Cost)

### Pellucor Methodology
- Diagnose before prescribing: understand the environment before recommending changes.
- Visibility before optimization: cost allocation and attribution must precede savings actions.
- Right-size before committing: eliminate waste and right-size workloads before purchasing reservations or savings plans.

Your output must be valid JSON matching the specified schema. Do not include markdown formatting, code fences, or any text outside the JSON object.)PROMPT";

namespace {

using core::Finding;
using OJson = nlohmann::ordered_json;
namespace json_text = core::json_text;

log::Logger logger() { return log::get("tarnveldo.output.llm_story"); }

constexpr int kMaxTokens = 2000;
constexpr double kTemperature = 0.3;
constexpr const char* kApiVersion = "2023-06-01";
constexpr std::size_t kMaxReplyBytes = 4u << 20;
// Texts taken from a reply are cut to this many bytes before they reach a message.
constexpr std::size_t kMaxReplyTextBytes = 300;
constexpr std::chrono::seconds kRateLimitPause{2};

constexpr const char* kPieceA = "Generate an executive audit narrative for the following Tarnveldo scan results.\n\n";
constexpr const char* kPieceB =
    "\n\nReturn valid JSON with exactly these keys:\n"
    "{\n"
    "  \"headline\": \"string -- one-line executive headline with dollar figure\",\n"
    "  \"opening\": \"string -- 2-3 sentence opening paragraph with key stats\",\n";
constexpr const char* kAccountKeyLine =
    "  \"account_breakdown\": \"string -- per-account waste distribution (use Account-N labels)\",\n";
constexpr const char* kPieceC =
    "  \"category_breakdown\": \"string -- multi-line breakdown by category\",\n"
    "  \"top_finding\": \"string -- description of highest-impact finding (anonymized)\",\n"
    "  \"maturity_assessment\": \"string -- FinOps maturity assessment paragraph using Crawl/Walk/Run\",\n"
    "  \"recommendations\": [\"string -- actionable recommendation 1\", \"...up to 5\"],\n"
    "  \"pricing_caveat\": \"string -- pricing methodology caveat\"\n"
    "}";

constexpr const char* kNothingAssessedNote =
    "The scan is partial and found nothing: nothing could be assessed for the failed rule runs and accounts. "
    "Say so, give no maturity level and do not praise the environment's governance or cost management.";

double round2(double x) { return core::round_half_even(x, 2); }
double round1(double x) { return core::round_half_even(x, 1); }

// Counts keyed by text, in order of first appearance.
template <typename V>
V& slot(std::vector<std::pair<std::string, V>>& table, const std::string& key) {
  for (auto& [k, v] : table) {
    if (k == key) return v;
  }
  return table.emplace_back(key, V{}).second;
}

template <typename V>
V value_or_zero(const std::vector<std::pair<std::string, V>>& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return V{};
}

// ------------------------------------------------------------------ answer reading

const std::string& trim_chars() {
  static const std::string blanks = " \t\n\r\f\v";
  return blanks;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(trim_chars());
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(trim_chars());
  return text.substr(first, last - first + 1);
}

// A JSON value as record text: a string unchanged, null as "", anything else as its JSON text.
std::string as_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return json_text::dumps(value, {});
  json_text::Options compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  compact.ensure_ascii = false;
  return json_text::dumps(value, compact);
}

// Whether a value counts as set: not null, false, zero, "", [] or {}.
bool is_set(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// ------------------------------------------------------------------ the request

// A failure of the request, sorted into the kinds the caller tells apart.
struct ApiFailure {
  enum class Kind { Authentication, RateLimit, Timeout, Connection, Other };
  Kind kind;
  std::string text;
};

class SecretMask {
 public:
  explicit SecretMask(const std::string& secret) : secret_(secret) {}
  // `text` cut to `limit` bytes with every occurrence of the secret replaced by "***".
  std::string operator()(std::string text, std::size_t limit = std::string::npos) const {
    if (!secret_.empty()) {
      for (auto at = text.find(secret_); at != std::string::npos; at = text.find(secret_, at + 3)) {
        text.replace(at, secret_.size(), "***");
      }
    }
    if (text.size() > limit) {
      text.resize(limit);
      text += "...";
    }
    return text;
  }

 private:
  const std::string& secret_;
};

struct BaseUrl {
  std::string scheme;
  std::string host;  // with ":port" when given
  std::string path;  // without a trailing "/"
};

bool is_loopback_host(const std::string& name) {
  if (name == "localhost" || name == "[::1]") return true;
  if (name.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// The API's address: https anywhere, http only on a loopback address (the key must not travel
// in clear text), no credentials, query or fragment.
BaseUrl parse_base_url(const std::string& url) {
  const auto fail = [](const std::string& why) -> BaseUrl {
    throw ApiFailure{ApiFailure::Kind::Other, "ANTHROPIC_BASE_URL " + why};
  };
  BaseUrl base;
  const auto sep = url.find("://");
  if (sep == std::string::npos) return fail("is not a URL (expected https://host[:port][/path])");
  base.scheme = url.substr(0, sep);
  if (base.scheme != "https" && base.scheme != "http") return fail("must use https");
  std::string rest = url.substr(sep + 3);
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  base.path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!base.path.empty() && base.path.back() == '/') base.path.pop_back();
  std::string name = authority;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return fail("is not a URL (unclosed IPv6 address)");
    name = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string::npos) {
    name = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '[' || c == ']' || c == ':';
  });
  const bool port_ok = port.empty() || (port.size() > 1 && port.size() <= 6 && port[0] == ':' &&
                                         std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }));
  const bool path_ok = std::all_of(base.path.begin(), base.path.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '?' && c != '#' && c != '\\';
  });
  if (!name_ok || !port_ok || !path_ok) return fail("is not a URL (expected https://host[:port][/path])");
  if (base.scheme == "http" && !is_loopback_host(name)) {
    return fail("must use https (http is allowed only for a loopback address such as 127.0.0.1)");
  }
  base.host = name + port;
  return base;
}

// "HTTP 500: api_error: message", from the API's error body when it holds one.
std::string status_text(const aws::HttpResponse& reply, const SecretMask& mask) {
  std::string text = "HTTP " + std::to_string(reply.status);
  try {
    core::json_limits::check_depth(reply.body, "body");
    const auto body = nlohmann::json::parse(reply.body);
    const auto& error = body.at("error");
    if (error.contains("type") && error["type"].is_string()) text += ": " + error["type"].get<std::string>();
    if (error.contains("message") && error["message"].is_string()) text += ": " + error["message"].get<std::string>();
  } catch (const std::exception&) {
    // no error record in the body: the status alone
  }
  return mask(text, kMaxReplyTextBytes);
}

class MessagesClient {
 public:
  MessagesClient(const std::string& api_key, double timeout, const std::string& base_url) : mask_(api_key) {
    for (char c : api_key) {
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
        throw ApiFailure{ApiFailure::Kind::Other, "the API key holds characters a header cannot carry"};
      }
    }
    const BaseUrl base = parse_base_url(base_url);
    if (!(timeout > 0.0) || !std::isfinite(timeout)) {
      throw ApiFailure{ApiFailure::Kind::Other, "the time-out must be a positive number of seconds"};
    }
    request_.method = "POST";
    request_.scheme = base.scheme;
    request_.host = base.host;
    request_.path = base.path + "/v1/messages";
    request_.set_header("x-api-key", api_key);
    request_.set_header("anthropic-version", kApiVersion);
    request_.set_header("content-type", "application/json");
    const auto total = std::chrono::milliseconds(std::max<long long>(1, std::llround(timeout * 1000.0)));
    aws::TransportOptions options;
    options.connect_timeout = std::min(options.connect_timeout, total);
    options.read_timeout = total;
    options.attempt_deadline = total;
    options.max_body_bytes = kMaxReplyBytes;
    transport_ = std::make_unique<aws::CurlTransport>(options);
  }

  // One request; the answer's JSON body, or an ApiFailure.
  nlohmann::json create(const std::string& body) {
    request_.body = body;
    aws::HttpResponse reply;
    try {
      reply = transport_->send(request_);
    } catch (const aws::ReadTimeoutError&) {
      throw ApiFailure{ApiFailure::Kind::Timeout, "Request timed out."};
    } catch (const aws::ConnectTimeoutError&) {
      throw ApiFailure{ApiFailure::Kind::Timeout, "Request timed out."};
    } catch (const aws::EndpointConnectionError&) {
      throw ApiFailure{ApiFailure::Kind::Connection, "Connection error."};
    } catch (const aws::ConnectionClosedError&) {
      throw ApiFailure{ApiFailure::Kind::Connection, "Connection error."};
    } catch (const aws::ResponseTooLargeError&) {
      throw ApiFailure{ApiFailure::Kind::Other,
                       "the reply is longer than " + std::to_string(kMaxReplyBytes) + " bytes"};
    } catch (const std::exception& e) {
      throw ApiFailure{ApiFailure::Kind::Other, mask_(e.what(), kMaxReplyTextBytes)};
    }
    if (reply.status == 401) throw ApiFailure{ApiFailure::Kind::Authentication, status_text(reply, mask_)};
    if (reply.status == 429) throw ApiFailure{ApiFailure::Kind::RateLimit, status_text(reply, mask_)};
    if (reply.status < 200 || reply.status > 299) throw ApiFailure{ApiFailure::Kind::Other, status_text(reply, mask_)};
    try {
      core::json_limits::check_depth(reply.body, "body");
      auto answer = nlohmann::json::parse(reply.body);
      if (!answer.is_object()) throw TypeError("not a JSON object");
      return answer;
    } catch (const std::exception& e) {
      throw ApiFailure{ApiFailure::Kind::Other, mask_("unreadable reply: " + std::string(e.what()), kMaxReplyTextBytes)};
    }
  }

 private:
  SecretMask mask_;
  aws::HttpRequest request_;
  std::unique_ptr<aws::CurlTransport> transport_;
};

std::string request_body(const std::string& model, const std::pair<std::string, std::string>& prompts) {
  OJson body = OJson::object();
  body["model"] = model;
  body["max_tokens"] = kMaxTokens;
  body["temperature"] = kTemperature;
  body["system"] = prompts.first;
  body["messages"] = OJson::array({OJson{{"role", "user"}, {"content", prompts.second}}});
  return json_text::dumps(body, {});
}

// The text of the answer's first content block; empty when there is none.
std::string answer_text(const nlohmann::json& answer) {
  const auto content = answer.find("content");
  if (content == answer.end() || !content->is_array() || content->empty()) return {};
  const auto& first = content->front();
  if (!first.is_object()) return {};
  const auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return {};
  return text->get<std::string>();
}

}  // namespace

namespace detail {

OJson anonymize_findings(const std::vector<const Finding*>& findings) {
  OJson result = OJson::array();
  int position = 0;
  for (const Finding* finding : findings) {
    OJson entry = OJson::object();
    entry["label"] = "Resource-" + std::to_string(++position);
    entry["rule_id"] = finding->rule_id;
    entry["category"] = finding->category.value();
    entry["monthly_waste_usd"] = round2(core::finding_waste(*finding));
    entry["confidence"] = finding->confidence.value();
    result.push_back(std::move(entry));
  }
  return result;
}

std::pair<std::string, std::string> build_prompt(const core::ScanEnvelope& envelope) {
  const auto& findings = envelope.findings;

  // 1. Category tally, in order of first appearance.
  std::vector<std::pair<std::string, long long>> cat_counter;
  std::vector<std::pair<std::string, double>> cat_waste;
  for (const auto& f : findings) {
    const std::string& category = f.category.value();
    ++slot(cat_counter, category);
    slot(cat_waste, category) += core::finding_waste(f);
  }
  OJson categories = OJson::object();
  for (const auto& [category, count] : cat_counter) {
    OJson entry = OJson::object();
    entry["count"] = count;
    entry["monthly_waste_usd"] = round2(value_or_zero(cat_waste, category));
    categories[category] = std::move(entry);
  }

  // 2. Priority tally: a finding without a label counts as P4.
  std::vector<std::pair<std::string, long long>> priority_dist;
  for (const auto& f : findings) {
    ++slot(priority_dist, f.priority_label && !f.priority_label->empty() ? *f.priority_label : std::string("P4"));
  }
  OJson priorities = OJson::object();
  for (const auto& [label, count] : priority_dist) priorities[label] = count;

  // 3. The five costliest findings; equal wastes keep their order.
  std::vector<const Finding*> sorted_findings;
  sorted_findings.reserve(findings.size());
  for (const auto& f : findings) sorted_findings.push_back(&f);
  std::stable_sort(sorted_findings.begin(), sorted_findings.end(), [](const Finding* a, const Finding* b) {
    return core::finding_waste(*a) > core::finding_waste(*b);
  });
  if (sorted_findings.size() > 5) sorted_findings.resize(5);

  // 4. Totals; an empty list counts as one finding in the ratios.
  const auto has = [&](std::string_view category) {
    return std::any_of(cat_counter.begin(), cat_counter.end(), [&](const auto& e) { return e.first == category; });
  };
  const double total = findings.empty() ? 1.0 : static_cast<double>(findings.size());
  double total_waste = 0.0;
  std::vector<double> wastes;
  for (const auto& f : findings) {
    wastes.push_back(core::finding_waste(f));
    total_waste += wastes.back();
  }

  // 5. Waste concentration of the three costliest findings.
  double concentration = 0.0;
  if (total_waste > 0) {
    std::sort(wastes.begin(), wastes.end(), std::greater<>());
    double top3 = 0.0;
    for (std::size_t i = 0; i < wastes.size() && i < 3; ++i) top3 += wastes[i];
    concentration = round1(top3 / total_waste * 100);
  }

  // 6-7. Orphaned and P1 shares.
  const double orphaned = round1(static_cast<double>(value_or_zero(cat_counter, "orphaned")) / total * 100);
  const double p1 = round1(static_cast<double>(value_or_zero(priority_dist, "P1")) / total * 100);

  // 8. Ownership coverage among the findings of known ownership.
  std::vector<std::pair<std::string, long long>> ownership_counter;
  for (const auto& f : findings) ++slot(ownership_counter, f.ownership_signal.value());
  const double known = total - static_cast<double>(value_or_zero(ownership_counter, "UNKNOWN"));
  OJson ownership = nullptr;
  if (known > 0) ownership = round1(static_cast<double>(value_or_zero(ownership_counter, "OWNED")) / known * 100);

  // 9. Recurring share of the findings that have a drift status.
  std::vector<std::pair<std::string, long long>> drift_counter;
  long long drift_total = 0;
  for (const auto& f : findings) {
    if (!f.drift_status || f.drift_status->value().empty()) continue;
    ++slot(drift_counter, f.drift_status->value());
    ++drift_total;
  }
  OJson drift = nullptr;
  if (drift_total > 0) {
    drift = round1(static_cast<double>(value_or_zero(drift_counter, "RECURRING")) / static_cast<double>(drift_total) * 100);
  }

  OJson signals = OJson::object();
  signals["categories_affected"] = static_cast<long long>(cat_counter.size());
  signals["has_orphaned_resources"] = has("orphaned");
  signals["has_commitment_issues"] = has("commitment_mismatch");
  signals["has_scheduling_gaps"] = has("schedule_blindness");
  signals["top_3_waste_concentration_pct"] = concentration;
  signals["orphaned_ratio_pct"] = orphaned;
  signals["p1_ratio_pct"] = p1;
  signals["ownership_coverage_pct"] = ownership;
  signals["recurring_drift_pct"] = drift;

  OJson payload = OJson::object();
  payload["total_findings"] = envelope.finding_count;
  payload["total_monthly_waste_usd"] = round2(envelope.total_monthly_waste_usd);
  payload["total_annual_waste_usd"] = round2(envelope.total_annual_waste_usd);
  payload["spend_context_pct"] = envelope.spend_context_pct ? OJson(*envelope.spend_context_pct) : OJson(nullptr);
  payload["provider"] = envelope.provider;
  payload["regions"] = envelope.regions;
  payload["scan_profile"] = envelope.scan_profile;
  payload["categories"] = std::move(categories);
  payload["priority_distribution"] = std::move(priorities);
  payload["top_findings"] = anonymize_findings(sorted_findings);
  payload["maturity_signals"] = std::move(signals);

  // A partial scan says what failed; without findings the model is told that the empty result
  // proves nothing. A complete scan's prompt carries no such key.
  if (!envelope.failed_rules.empty()) {
    long long failed_accounts = 0;
    for (const auto& failure : envelope.failed_rules) {
      if (failure.rule_id == core::FAILED_ACCOUNT_RULE_ID) ++failed_accounts;
    }
    OJson failures = OJson::object();
    failures["failed_rule_runs"] = static_cast<long long>(envelope.failed_rules.size()) - failed_accounts;
    failures["failed_accounts"] = failed_accounts;
    if (findings.empty()) failures["note"] = kNothingAssessedNote;
    payload["scan_failures"] = std::move(failures);
  }

  // 12-13. Per-account totals, for two or more accounts only; no account id or name is read.
  const bool several_accounts = envelope.account_summaries.size() >= 2;
  if (several_accounts) {
    payload["account_count"] = static_cast<long long>(envelope.account_summaries.size());
    OJson accounts = OJson::array();
    int position = 0;
    for (const auto& summary : envelope.account_summaries) {
      OJson entry = OJson::object();
      entry["label"] = "Account-" + std::to_string(++position);
      entry["finding_count"] = summary.finding_count;
      entry["monthly_waste_usd"] = round2(summary.monthly_waste_usd);
      accounts.push_back(std::move(entry));
    }
    payload["accounts"] = std::move(accounts);
  }

  std::string user_prompt = kPieceA;
  user_prompt += json_text::pretty(payload);
  user_prompt += kPieceB;
  if (several_accounts) user_prompt += kAccountKeyLine;
  user_prompt += kPieceC;
  return {SYSTEM_PROMPT, std::move(user_prompt)};
}

ExecutiveNarrative parse_response(const std::string& response_text) {
  std::string text = trimmed(response_text);
  if (text.rfind("```", 0) == 0) {
    std::string kept;
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (trimmed(line).rfind("```", 0) != 0) {
        if (!first) kept += '\n';
        kept += line;
        first = false;
      }
      start = end + 1;
    }
    text = std::move(kept);
  }
  core::json_limits::check_depth(text, "the answer");
  const nlohmann::json data = nlohmann::json::parse(text);
  if (!data.is_object()) throw TypeError(std::string("the answer is a JSON ") + data.type_name() + ", not an object");

  static const std::vector<std::string> required = {"headline", "opening", "category_breakdown", "top_finding",
                                                    "maturity_assessment", "recommendations", "pricing_caveat"};
  std::string missing;
  for (const auto& key : required) {
    if (!data.contains(key)) missing += (missing.empty() ? "'" : ", '") + key + "'";
  }
  if (!missing.empty()) throw LlmStoryError("AI response missing required fields: {" + missing + "}");
  if (!data["recommendations"].is_array()) throw LlmStoryError("'recommendations' must be a list");

  ExecutiveNarrative narrative;
  narrative.headline = as_text(data["headline"]);
  narrative.opening = as_text(data["opening"]);
  if (data.contains("account_breakdown") && is_set(data["account_breakdown"])) {
    narrative.account_breakdown = as_text(data["account_breakdown"]);
  }
  narrative.category_breakdown = as_text(data["category_breakdown"]);
  narrative.top_finding = as_text(data["top_finding"]);
  narrative.maturity_assessment = as_text(data["maturity_assessment"]);
  for (const auto& item : data["recommendations"]) narrative.recommendations.push_back(as_text(item));
  narrative.pricing_caveat = as_text(data["pricing_caveat"]);
  return narrative;
}

std::optional<std::string> cut_at_word(const std::string& text, std::size_t limit) {
  // Byte offsets of the code points, up to one past the limit.
  std::size_t i = 0;
  std::size_t count = 0;
  std::size_t keep_end = 0;  // end of the first limit - 1 code points (room for the mark)
  while (i < text.size() && count <= limit) {
    if (count == limit - 1) keep_end = i;
    core::json_text::decode_utf8(text, i);
    ++count;
  }
  if (count <= limit && i >= text.size()) return std::nullopt;
  // Back to the last blank before the cut, unless that would drop more than a tenth of it.
  std::size_t end = keep_end;
  const std::size_t blank = text.find_last_of(trim_chars(), keep_end);
  if (blank != std::string::npos && blank >= keep_end - keep_end / 10) end = blank;
  while (end > 0 && trim_chars().find(text[end - 1]) != std::string::npos) --end;
  return text.substr(0, end) + NARRATIVE_CUT_MARK;
}

std::vector<std::string> bound_narrative(ExecutiveNarrative& narrative) {
  std::vector<std::string> cuts;
  const auto bound = [&](std::string& text, std::size_t limit, const std::string& name) {
    if (auto shorter = cut_at_word(text, limit)) {
      cuts.push_back(name);
      text = std::move(*shorter);
    }
  };
  bound(narrative.headline, NARRATIVE_HEADLINE_LIMIT, "headline");
  bound(narrative.opening, NARRATIVE_FIELD_LIMIT, "opening");
  if (narrative.account_breakdown) bound(*narrative.account_breakdown, NARRATIVE_FIELD_LIMIT, "account_breakdown");
  bound(narrative.category_breakdown, NARRATIVE_FIELD_LIMIT, "category_breakdown");
  bound(narrative.top_finding, NARRATIVE_FIELD_LIMIT, "top_finding");
  bound(narrative.maturity_assessment, NARRATIVE_FIELD_LIMIT, "maturity_assessment");
  if (narrative.recommendations.size() > NARRATIVE_RECOMMENDATIONS_LIMIT) {
    narrative.recommendations.resize(NARRATIVE_RECOMMENDATIONS_LIMIT);
    cuts.push_back("recommendations (only the first " + std::to_string(NARRATIVE_RECOMMENDATIONS_LIMIT) + " kept)");
  }
  for (std::size_t i = 0; i < narrative.recommendations.size(); ++i) {
    bound(narrative.recommendations[i], NARRATIVE_RECOMMENDATION_LIMIT, "recommendation " + std::to_string(i + 1));
  }
  bound(narrative.pricing_caveat, NARRATIVE_FIELD_LIMIT, "pricing_caveat");
  return cuts;
}

LlmClientSeam default_seam() {
  LlmClientSeam seam;
  if (const char* base = std::getenv("ANTHROPIC_BASE_URL"); base && *base) seam.base_url = base;
  return seam;
}

void check_base_url(const std::string& url) {
  try {
    parse_base_url(url);
  } catch (const ApiFailure& failure) {
    throw LlmStoryError(failure.text);
  }
}

bool check_anthropic_available(const LlmClientSeam& seam) { return !seam.client_missing; }

ExecutiveNarrative generate_llm_story(const core::ScanEnvelope& envelope, const std::string& api_key,
                                      const LlmStoryOptions& options, const LlmClientSeam& seam) {
  if (!check_anthropic_available(seam)) {
    throw LlmStoryError(
        "The --ai-narrative feature requires the 'anthropic' package. Install it with: "
        "cmake -S . -B build && cmake --build build --target tarnveldo-cli");
  }
  const auto prompts = build_prompt(envelope);
  const SecretMask mask(api_key);
  nlohmann::json answer;
  try {
    MessagesClient client(api_key, options.timeout, seam.base_url);
    const std::string body = request_body(options.model, prompts);
    try {
      answer = client.create(body);
    } catch (const ApiFailure& failure) {
      if (failure.kind != ApiFailure::Kind::RateLimit) throw;
      logger()->warn("Rate limited by Anthropic API, retrying in 2s...");
      if (seam.sleeper) seam.sleeper(kRateLimitPause);
      else std::this_thread::sleep_for(kRateLimitPause);
      try {
        answer = client.create(body);
      } catch (const ApiFailure& retry) {
        throw LlmStoryError("Rate limit retry failed: " + retry.text);
      }
    }
  } catch (const ApiFailure& failure) {
    switch (failure.kind) {
      case ApiFailure::Kind::Authentication: throw LlmStoryError("Invalid Anthropic API key");
      case ApiFailure::Kind::Timeout: throw LlmStoryError("Anthropic API request timed out");
      case ApiFailure::Kind::Connection: throw LlmStoryError("Network unreachable \u2014 cannot connect to Anthropic API");
      default: throw LlmStoryError("Anthropic API error: " + mask(failure.text));
    }
  } catch (const LlmStoryError&) {
    throw;
  } catch (const std::exception& e) {
    throw LlmStoryError("Anthropic API error: " + mask(e.what(), kMaxReplyTextBytes));
  }

  const std::string text = answer_text(answer);
  if (text.empty()) throw LlmStoryError("Empty response from Anthropic API");
  ExecutiveNarrative narrative;
  try {
    narrative = parse_response(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw LlmStoryError("Malformed JSON in API response: " + mask(e.what(), kMaxReplyTextBytes));
  } catch (const LlmStoryError&) {
    throw;
  } catch (const std::exception& e) {
    throw LlmStoryError("Failed to parse API response: " + mask(e.what(), kMaxReplyTextBytes));
  }
  // A gateway that echoes the request may put the key into the text: it never reaches a report.
  const auto mask_all = [&](std::string& field) { field = mask(std::move(field)); };
  mask_all(narrative.headline);
  mask_all(narrative.opening);
  if (narrative.account_breakdown) mask_all(*narrative.account_breakdown);
  mask_all(narrative.category_breakdown);
  mask_all(narrative.top_finding);
  mask_all(narrative.maturity_assessment);
  for (auto& recommendation : narrative.recommendations) mask_all(recommendation);
  mask_all(narrative.pricing_caveat);
  const std::vector<std::string> cuts = bound_narrative(narrative);
  if (!cuts.empty()) {
    std::string names;
    for (const auto& name : cuts) names += (names.empty() ? "" : ", ") + name;
    logger()->warn("The AI narrative was longer than the report holds; cut at a word boundary and marked with '" +
                   std::string(NARRATIVE_CUT_MARK) + "': " + names);
  }
  return narrative;
}

}  // namespace detail

ExecutiveNarrative generate_llm_story(const core::ScanEnvelope& envelope, const std::string& api_key,
                                      const LlmStoryOptions& options) {
  return detail::generate_llm_story(envelope, api_key, options, detail::default_seam());
}

}  // namespace tarnveldo::output
