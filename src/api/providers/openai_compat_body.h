// The request bodies of the two OpenAI-compatible formats, built from the
// provider-neutral MessageRequest: chat completions (POST .../chat/completions)
// and Responses (POST .../responses), with the model-name rules both share.
//
// Bodies are JSON values whose object keys sort by byte order, so they are
// written with sorted keys; a sampling value that is not finite is written as
// null. Building never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/providers/openai_compat_config.h"
#include "api/types.h"

namespace api::providers::openai_compat {

// ---- model names ----
// The "last segment" of a model is the text after its last "/"; rules on it
// ignore ASCII case.

// The text after the first "/" when the text before it is exactly one of
// openai, xai, grok, qwen or kimi; otherwise the model unchanged.
std::string_view strip_routing_prefix(std::string_view model);
// o1/o3/o4 families, grok-3-mini, QwQ and any "thinking" model: they take no
// sampling settings. Applied to the unstripped model.
bool is_reasoning_model(std::string_view model);
// gpt-5 (case-sensitive, on the stripped model) and the o1/o3/o4 families,
// which refuse "max_tokens".
bool uses_max_completion_tokens(std::string_view stripped_model);
// kimi models refuse "is_error" on tool messages.
bool model_rejects_is_error_field(std::string_view stripped_model);
// deepseek-v4 models want their reasoning back on assistant turns.
bool model_requires_reasoning_content_in_history(std::string_view stripped_model);

// ---- shared pieces ----

// Strict-object repair: an "object" schema gains "properties": {} and
// "additionalProperties": false when absent; nested "properties" values and
// "items" are repaired the same way.
void normalize_object_schema(nlohmann::json& schema);

// ---- chat completions ----

nlohmann::json build_chat_completion_request(const types::MessageRequest& request, const OpenAiCompatConfig& config);
// Zero or more chat messages for one conversation message.
std::vector<nlohmann::json> translate_message(const types::InputMessage& message, std::string_view stripped_model);
// Drops tool messages whose call id the assistant message before them did
// not announce.
std::vector<nlohmann::json> sanitize_tool_message_pairing(std::vector<nlohmann::json> messages);
nlohmann::json openai_tool_definition(const types::ToolDefinition& tool);

// ---- Responses ----

nlohmann::json build_responses_request(const types::MessageRequest& request);
nlohmann::json responses_tool_definition(const types::ToolDefinition& tool);

// ---- readers of Responses event data ----

// The value when it is a JSON integer of at least 0.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);
// The member when the value is an object and the member a string, else "".
std::string json_str(const nlohmann::json& value, std::string_view key);
// "output_index" when a non-negative integer; 0 when missing or of another
// kind; none when it does not fit 32 bits (such an event is ignored rather
// than folded onto a low index).
std::optional<std::uint32_t> json_u32(const nlohmann::json& value);
// The "text" of each "summary" element that has one, joined by "\n\n".
std::string responses_reasoning_summary_text(const nlohmann::json& item);

}  // namespace api::providers::openai_compat
