#include "tarnveldo/providers/aws/modelcatalog.hpp"

#include <algorithm>
#include <cctype>

#include "tarnveldo/aws/errors.hpp"

namespace tarnveldo::providers::aws {

const FamilyTable CLAUDE_FAMILIES = {
    {"claude-sonnet",
     {"anthropic.claude-3-5-sonnet-20241022-v2:0", "anthropic.claude-3-5-sonnet-20240620-v1:0",
      "anthropic.claude-3-sonnet-20240229-v1:0"}},
    {"claude-haiku", {"anthropic.claude-3-5-haiku-20241022-v1:0", "anthropic.claude-3-haiku-20240307-v1:0"}},
    {"claude-opus", {"anthropic.claude-3-opus-20240229-v1:0"}},
};

const FamilyTable NOVA_FAMILIES = {
    {"nova-pro", {"amazon.nova-pro-v1:0"}},
    {"nova-lite", {"amazon.nova-lite-v1:0"}},
    {"nova-micro", {"amazon.nova-micro-v1:0"}},
};

const FamilyTable LLAMA_FAMILIES = {
    {"llama3-70b", {"meta.llama3-70b-instruct-v1:0"}},
    {"llama3-8b", {"meta.llama3-8b-instruct-v1:0"}},
};

const FamilyTable MISTRAL_FAMILIES = {
    {"mistral-large", {"mistral.mistral-large-2407-v1:0"}},
};

const std::vector<std::pair<std::string, const FamilyTable*>> ALL_FAMILIES = {
    {"claude", &CLAUDE_FAMILIES},
    {"nova", &NOVA_FAMILIES},
    {"llama", &LLAMA_FAMILIES},
    {"mistral", &MISTRAL_FAMILIES},
};

const std::set<std::string, std::less<>> TOP_TIER_MODELS = {
    "anthropic.claude-3-opus-20240229-v1:0",
    "anthropic.claude-3-5-sonnet-20241022-v2:0",
    "anthropic.claude-3-5-sonnet-20240620-v1:0",
    "anthropic.claude-3-sonnet-20240229-v1:0",
    "amazon.nova-pro-v1:0",
    "meta.llama3-70b-instruct-v1:0",
    "mistral.mistral-large-2407-v1:0",
};

const std::set<std::string, std::less<>> REGIONAL_UNAVAILABLE_CODES = {
    "UnknownEndpointError",
    "UnknownServiceError",
    "EndpointConnectionError",
};

std::string strip_arn(std::string_view model_arn) {
  auto slash = model_arn.rfind('/');
  if (slash == std::string_view::npos) return std::string(model_arn);
  return std::string(model_arn.substr(slash + 1));
}

namespace {

// The versions of a family from the first vendor table that has it.
const std::vector<std::string>* family_versions(std::string_view family) {
  for (const auto& [vendor, table] : ALL_FAMILIES) {
    for (const auto& [key, ids] : *table) {
      if (key == family) return &ids;
    }
  }
  return nullptr;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The text form of a JSON value as a message: strings as they are, anything else as JSON.
std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

std::optional<std::string> classify_family(std::string_view model_arn_or_id) {
  const std::string model_id = strip_arn(model_arn_or_id);
  if (model_id.empty()) return std::nullopt;
  for (const auto& [vendor, table] : ALL_FAMILIES) {
    for (const auto& [key, ids] : *table) {
      if (std::find(ids.begin(), ids.end(), model_id) != ids.end()) return key;
    }
  }
  return std::nullopt;
}

std::vector<std::string> newer_versions(std::string_view model_arn_or_id,
                                        const std::set<std::string, std::less<>>& available_models) {
  const std::string model_id = strip_arn(model_arn_or_id);
  const auto family = classify_family(model_id);
  if (!family) return {};
  const auto* versions = family_versions(*family);
  if (versions == nullptr || versions->empty()) return {};
  const auto position = std::find(versions->begin(), versions->end(), model_id);
  if (position == versions->end() || position == versions->begin()) return {};
  std::vector<std::string> newer;
  for (auto it = versions->begin(); it != position; ++it) {
    if (available_models.count(*it) != 0) newer.push_back(*it);
  }
  return newer;
}

bool is_top_tier(std::string_view model_arn_or_id) {
  return TOP_TIER_MODELS.count(strip_arn(model_arn_or_id)) != 0;
}

bool is_bedrock_unavailable_error(const ErrorFacts& error) {
  if (REGIONAL_UNAVAILABLE_CODES.count(error.kind) != 0) return true;
  if (!error.response || !error.response->is_object()) return false;

  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json* entry = &empty;
  if (auto it = error.response->find("Error"); it != error.response->end() && !it->is_null() && !it->empty()) {
    entry = &*it;
  }
  std::string code;
  std::string message;
  if (entry->is_object()) {
    if (auto it = entry->find("Code"); it != entry->end() && !it->is_null()) code = text_of(*it);
    if (auto it = entry->find("Message"); it != entry->end() && !it->is_null()) message = lower(text_of(*it));
  }
  if (REGIONAL_UNAVAILABLE_CODES.count(code) != 0) return true;
  if (code != "ValidationException") return false;
  if (message.find("not available") != std::string::npos) return true;
  return message.find("region") != std::string::npos &&
         (message.find("supported") != std::string::npos || message.find("enabled") != std::string::npos);
}

bool is_bedrock_unavailable_error(const std::exception& error) {
  if (const auto* client_side = dynamic_cast<const tarnveldo::aws::ClientSideError*>(&error)) {
    return is_bedrock_unavailable_error(ErrorFacts{client_side->kind(), std::nullopt});
  }
  if (const auto* service = dynamic_cast<const tarnveldo::aws::ServiceError*>(&error)) {
    // A modeled service error is named after its code.
    return is_bedrock_unavailable_error(ErrorFacts{service->code(), service->response()});
  }
  return false;
}

}  // namespace tarnveldo::providers::aws
