// The body of a Codex Responses request, built from the provider-neutral
// MessageRequest: "instructions", a flat "input" list of messages, function
// calls and function-call outputs, the tools as function definitions, and
// "stream": true with "store": false. No output limit, sampling, tool choice
// or reasoning member is ever sent.
//
// Pure functions returning JSON values whose object keys sort by byte
// order. Building never fails and validates nothing.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/types.h"

namespace api::providers::codex {

inline constexpr std::string_view kDefaultInstructions = "You are a helpful assistant.";

// "model" (one leading "codex/" removed), "instructions" (the system text,
// or kDefaultInstructions when it is absent or empty), "input", "stream",
// "store", and "tools" whenever the request has a tool list, even empty.
nlohmann::json build_codex_request(const types::MessageRequest& request);

// Appends the buffered assistant text as one assistant message item and
// empties the buffer; an empty buffer adds nothing.
void flush_text(std::string& buffer, nlohmann::json& input);

// {"type": "function", "name", "parameters", "description" when present}; a
// schema of type "object" without "properties" gains "properties": {}.
nlohmann::json codex_tool_definition(const types::ToolDefinition& tool);

}  // namespace api::providers::codex
