#include "api/providers/gemini_body.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace api::providers::gemini {

using nlohmann::json;
using types::InputContentBlock;

namespace {

bool dropped_keyword(std::string_view key) {
  return key == "$schema" || key == "default" || key == "additionalProperties" || key == "anyOf" || key == "oneOf" ||
         key == "allOf";
}

json sanitized_type(const json& type) {
  if (!type.is_array()) return type;
  for (const json& entry : type) {
    if (!(entry.is_string() && entry.get_ref<const std::string&>() == "null")) return entry;
  }
  return "string";
}

json content(std::string_view role, json parts) { return json{{"role", role}, {"parts", std::move(parts)}}; }

}  // namespace

json sanitize_schema_for_gemini(const json& schema) {
  if (!schema.is_object()) return schema;
  json out = json::object();
  for (const auto& [key, value] : schema.items()) {
    if (dropped_keyword(key)) continue;
    if (key == "type") {
      out[key] = sanitized_type(value);
    } else if (key == "properties" && value.is_object()) {
      json properties = json::object();
      for (const auto& [name, property] : value.items()) properties[name] = sanitize_schema_for_gemini(property);
      out[key] = std::move(properties);
    } else {
      out[key] = sanitize_schema_for_gemini(value);
    }
  }
  return out;
}

json gemini_function_declaration(const types::ToolDefinition& tool) {
  json out{{"name", tool.name}, {"parameters", sanitize_schema_for_gemini(tool.input_schema.get())}};
  if (tool.description) out["description"] = *tool.description;
  return out;
}

json build_gemini_request_body(const types::MessageRequest& request) {
  // Call id → name of the nearest call before the point reached, so a reused
  // id never sends an earlier result under a later call's name.
  std::unordered_map<std::string, std::string> names;
  json contents = json::array();
  for (const auto& message : request.messages) {
    const std::string_view role = message.role == "assistant" ? "model" : "user";
    json pending = json::array();
    for (const auto& block : message.content) {
      std::visit(
          [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, InputContentBlock::Text>) {
              pending.push_back(json{{"text", b.text}});
            } else if constexpr (std::is_same_v<B, InputContentBlock::Image>) {
              pending.push_back(json{{"inlineData", {{"mimeType", b.source.media_type}, {"data", b.source.data}}}});
            } else if constexpr (std::is_same_v<B, InputContentBlock::ToolUse>) {
              names[b.id] = b.name;
              json part{{"functionCall", {{"name", b.name}, {"args", b.input.get()}}}};
              if (b.thought_signature) part["thoughtSignature"] = *b.thought_signature;
              pending.push_back(std::move(part));
            } else if constexpr (std::is_same_v<B, InputContentBlock::ToolResult>) {
              if (!pending.empty()) {
                contents.push_back(content(role, std::move(pending)));
                pending = json::array();
              }
              auto name = names.find(b.tool_use_id);
              json response{{"name", name != names.end() ? name->second : b.tool_use_id},
                            {"response", {{"result", types::flatten_tool_result(b.content)}}}};
              contents.push_back(content("user", json::array({json{{"functionResponse", std::move(response)}}})));
            }
          },
          block.value);
    }
    if (!pending.empty()) contents.push_back(content(role, std::move(pending)));
  }

  json body{{"contents", std::move(contents)}, {"generationConfig", {{"maxOutputTokens", request.max_tokens}}}};
  if (request.system && !request.system->empty()) {
    body["systemInstruction"] = json{{"parts", json::array({json{{"text", *request.system}}})}};
  }
  if (request.tools && !request.tools->empty()) {
    json declarations = json::array();
    for (const auto& tool : *request.tools) declarations.push_back(gemini_function_declaration(tool));
    body["tools"] = json::array({json{{"functionDeclarations", std::move(declarations)}}});
  }
  return body;
}

}  // namespace api::providers::gemini
