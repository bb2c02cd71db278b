// The body of a Gemini generate-content request, built from the
// provider-neutral MessageRequest: the conversation as "contents", the
// system prompt as "systemInstruction", the tools as function declarations
// (their schemas cut down to what Gemini accepts) and the output limit.
//
// Pure functions: they read their argument and return a new JSON value whose
// object keys sort by byte order. Building never fails and validates
// nothing; the server answers a body it refuses.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "api/types.h"

namespace api::providers::gemini {

// "contents" (one content per message, split where a tool result stands:
// each result is a "user" content of its own), "generationConfig" with
// "maxOutputTokens", "systemInstruction" and "tools" only when not empty.
// A result is named after the nearest tool_use before it with its id (its
// id itself when there is none); thinking blocks are not sent.
nlohmann::json build_gemini_request_body(const types::MessageRequest& request);

// {"name", "parameters" (sanitised schema), "description" when present}.
nlohmann::json gemini_function_declaration(const types::ToolDefinition& tool);

// A copy without "$schema", "default", "additionalProperties", "anyOf",
// "oneOf" and "allOf" at any object depth; a "type" array loses its "null"
// entries and becomes its first remaining entry ("string" when none is
// left). Property names are never dropped; arrays are copied unchanged.
nlohmann::json sanitize_schema_for_gemini(const nlohmann::json& schema);

}  // namespace api::providers::gemini
