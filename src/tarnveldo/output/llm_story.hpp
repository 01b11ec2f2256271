#pragma once
// The executive narrative written by a language model through the Anthropic Messages API. The
// model gets an anonymised summary of one scan (aggregate figures, the five costliest findings
// as "Resource-N" and, for two or more accounts, per-account totals as "Account-N"); no
// resource, account or tenant identifier leaves the machine. Its JSON answer fills the same
// ExecutiveNarrative record as the template narrative.
//
// The API key is a caller's argument only: it goes into the request's "x-api-key" header and
// nowhere else (no log line, no error text; an echo of it in a reply is masked as "***").

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/output/narrative.hpp"

namespace tarnveldo::output {


// The fixed system prompt (41 lines, no final line feed).
extern const std::string SYSTEM_PROMPT;

inline constexpr const char* DEFAULT_LLM_MODEL = "claude-sonnet-4-20250514";
inline constexpr const char* DEFAULT_ANTHROPIC_BASE_URL = "https://api.anthropic.com";

// What a report holds of the model's narrative, in characters (code points): the headline, each
// other text, each recommendation, and the number of recommendations. A longer text is cut at a
// word boundary and ends in NARRATIVE_CUT_MARK (the mark counts towards the limit); extra
// recommendations are dropped. A warning names what was cut.
inline constexpr std::size_t NARRATIVE_HEADLINE_LIMIT = 300;
inline constexpr std::size_t NARRATIVE_FIELD_LIMIT = 4000;
inline constexpr std::size_t NARRATIVE_RECOMMENDATION_LIMIT = 1000;
inline constexpr std::size_t NARRATIVE_RECOMMENDATIONS_LIMIT = 10;
inline constexpr const char* NARRATIVE_CUT_MARK = "\u2026";

struct LlmStoryOptions {
  std::string model = DEFAULT_LLM_MODEL;
  double timeout = 30.0;  // seconds: one total time-out per request
};

// Sends the two prompts of `envelope` to the Messages API and returns the model's narrative.
// The API's address is ANTHROPIC_BASE_URL when set (https, or http on a loopback address only),
// else https://api.anthropic.com; libcurl's proxy variables apply. Throws LlmStoryError for
// every failure of the request or of the answer; a rate-limit refusal is retried once after 2 s.
ExecutiveNarrative generate_llm_story(const core::ScanEnvelope& envelope, const std::string& api_key,
                                      const LlmStoryOptions& options = {});

namespace detail {

// The anonymised form of `findings`, in their order: {"label": "Resource-<i>", "rule_id",
// "category", "monthly_waste_usd" (2 decimals), "confidence"}.
nlohmann::ordered_json anonymize_findings(const std::vector<const core::Finding*>& findings);

// (SYSTEM_PROMPT, user prompt) for one envelope.
std::pair<std::string, std::string> build_prompt(const core::ScanEnvelope& envelope);

// The narrative in a model's answer text (a JSON object, possibly inside a ``` fence). Throws
// LlmStoryError for missing keys and for recommendations that are no array, nlohmann's
// parse_error for text that is not JSON, and TypeError for JSON that is not an object.
ExecutiveNarrative parse_response(const std::string& response_text);

// `text` cut to at most `limit` code points (limit >= 2) when it is longer: the cut moves back to
// the last blank when that keeps nine tenths of it, trailing blanks go, and NARRATIVE_CUT_MARK
// ends it. Nothing when the text fits.
std::optional<std::string> cut_at_word(const std::string& text, std::size_t limit);

// Cuts the narrative's texts and recommendations to the limits above; the names of what was cut.
std::vector<std::string> bound_narrative(ExecutiveNarrative& narrative);

// What a caller can change of the client: tests point it at a fake, replace the pause before
// the retry and pretend the client is missing. The command line has no way to reach it.
struct LlmClientSeam {
  std::string base_url = DEFAULT_ANTHROPIC_BASE_URL;
  std::function<void(std::chrono::duration<double>)> sleeper;  // empty: sleep on this thread
  bool client_missing = false;
};

// The seam `generate_llm_story` uses: ANTHROPIC_BASE_URL when set and not empty.
LlmClientSeam default_seam();

// Checks an API address as the client will (https, or http on a loopback address only, and no
// credentials, query or fragment); LlmStoryError naming ANTHROPIC_BASE_URL and what is wrong.
void check_base_url(const std::string& url);

// Whether the Messages API client can be used (false only when the seam says it is missing).
bool check_anthropic_available(const LlmClientSeam& seam);

ExecutiveNarrative generate_llm_story(const core::ScanEnvelope& envelope, const std::string& api_key,
                                      const LlmStoryOptions& options, const LlmClientSeam& seam);

}  // namespace detail

}  // namespace tarnveldo::output
