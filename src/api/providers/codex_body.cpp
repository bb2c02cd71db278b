/*
 * Translates a provider-neutral message request into the JSON body of a Codex Responses call.
 * build_codex_request walks the messages in order and appends to one flat input array, holding
 * back text or content parts until a tool item or the end of the message forces them out, so the
 * original order survives. flush_text empties the assistant side's buffer, and full_user_message
 * wraps the parts held on the user side. Model, instructions and tools are added after the walk.
 */
#include "api/providers/codex_body.h"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace api::providers::codex {

using types::InputContentBlock;

namespace {

// The long message form, for content that is an array of parts; a lone text skips it.
nlohmann::json full_user_message(nlohmann::json parts) {
  return nlohmann::json{{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}};
}

}  // namespace

void flush_text(std::string& buffer, nlohmann::json& input) {
  if (buffer.empty()) return;
  input.push_back(nlohmann::json{{"role", "assistant"}, {"content", std::move(buffer)}});
  // A moved-from string has unspecified contents, so it is cleared before the caller appends to it
  // again.
  buffer.clear();
}

nlohmann::json codex_tool_definition(const types::ToolDefinition& tool) {
  // A copy, so the member added below does not reach the caller's tool.
  nlohmann::json parameters = tool.input_schema.get();
  if (parameters.is_object() && !parameters.contains("properties")) {
    // {"type": "object"} gains an empty "properties", while a type list such as ["object", "null"]
    // does not compare equal and is left alone.
    if (auto type = parameters.find("type"); type != parameters.end() && *type == "object") {
      parameters["properties"] = nlohmann::json::object();
    }
  }
  nlohmann::json out{{"type", "function"}, {"name", tool.name}, {"parameters", std::move(parameters)}};
  if (tool.description) out["description"] = *tool.description;
  return out;
}

nlohmann::json build_codex_request(const types::MessageRequest& request) {
  nlohmann::json input = nlohmann::json::array();
  for (const auto& message : request.messages) {
    // Any other role takes the user path below.
    if (message.role == "assistant") {
      std::string text;
      for (const auto& block : message.content) {
        if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
          text += t->text;
        } else if (const auto* call = std::get_if<InputContentBlock::ToolUse>(&block.value)) {
          // Text before a call must precede it: texts "a" and "b", a call, then "c" give the
          // message "ab", the call, and the message "c".
          flush_text(text, input);
          // "arguments" is a string holding JSON text, not a nested object.
          input.push_back(nlohmann::json{{"type", "function_call"},
                                         {"call_id", call->id},
                                         {"name", call->name},
                                         {"arguments", call->input.dump()}});
        }
      }
      flush_text(text, input);
      continue;
    }
    nlohmann::json pending = nlohmann::json::array();
    for (const auto& block : message.content) {
      if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
        pending.push_back(nlohmann::json{{"type", "input_text"}, {"text", t->text}});
      } else if (const auto* image = std::get_if<InputContentBlock::Image>(&block.value)) {
        pending.push_back(nlohmann::json{
            {"type", "input_image"},
            {"image_url", fmt::format("data:{};base64,{}", image->source.media_type, image->source.data)}});
      } else if (const auto* result = std::get_if<InputContentBlock::ToolResult>(&block.value)) {
        // Tool outputs are input items of their own, not message parts, so the parts gathered so
        // far go out first.
        if (!pending.empty()) {
          input.push_back(full_user_message(std::move(pending)));
          // Moving out of the value leaves it null, so it is made an array again for later parts.
          pending = nlohmann::json::array();
        }
        input.push_back(nlohmann::json{{"type", "function_call_output"},
                                       {"call_id", result->tool_use_id},
                                       {"output", types::flatten_tool_result(result->content)}});
      }
    }
    // The size test also guards pending[0]; a lone image fails the type test and takes the long
    // form.
    if (pending.size() == 1 && pending[0]["type"] == "input_text") {
      // One trailing text goes in the short form.
      input.push_back(nlohmann::json{{"role", "user"}, {"content", std::move(pending[0]["text"])}});
    } else if (!pending.empty()) {
      input.push_back(full_user_message(std::move(pending)));
    }
  }

  std::string_view model = request.model;
  // Shortens the view and leaves the request untouched; 6 is the length of "codex/", so "codex/m"
  // becomes "m".
  if (model.starts_with("codex/")) model.remove_prefix(6);
  nlohmann::json body{{"model", model},
                      {"instructions", request.system && !request.system->empty() ? *request.system
                                                                                  : std::string(kDefaultInstructions)},
                      {"input", std::move(input)},
                      {"stream", true},
                      {"store", false}};
  if (request.tools) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& tool : *request.tools) tools.push_back(codex_tool_definition(tool));
    body["tools"] = std::move(tools);
  }
  return body;
}

}  // namespace api::providers::codex
