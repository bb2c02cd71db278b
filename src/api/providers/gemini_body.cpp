/*
 * Turns a message request into the JSON body of a generate-content call. Messages are walked in
 * order: text, images and calls collect in a pending content, while tool results collect in a
 * group that may span several messages. Either one is written out before the other would overtake
 * it, so contents keep the order of the conversation. Two maps filled at each call let a later
 * result find its function name, its turn and its place. Tool schemas pass through a recursive
 * filter that removes keywords and reduces type lists to one type.
 */
#include "api/providers/gemini_body.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace api::providers::gemini {

using types::InputContentBlock;

namespace {

bool dropped_keyword(std::string_view key) {
  return key == "$schema" || key == "default" || key == "additionalProperties" || key == "anyOf" || key == "oneOf" ||
         key == "allOf";
}

// The first entry other than "null" wins: ["null", "integer"] gives "integer" and ["integer",
// "string"] gives "integer" too. An empty list, or one of nothing but "null", falls back to
// "string".
nlohmann::json sanitized_type(const nlohmann::json& type) {
  if (!type.is_array()) return type;
  for (const nlohmann::json& entry : type) {
    if (!(entry.is_string() && entry.get_ref<const std::string&>() == "null")) return entry;
  }
  return "string";
}

nlohmann::json content(std::string_view role, nlohmann::json parts) {
  return nlohmann::json{{"role", role}, {"parts", std::move(parts)}};
}

}  // namespace

nlohmann::json sanitize_schema_for_gemini(const nlohmann::json& schema) {
  // Also the end of the recursion. Arrays such as "required" or "enum" are returned whole, without
  // a look at their entries.
  if (!schema.is_object()) return schema;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : schema.items()) {
    if (dropped_keyword(key)) continue;
    if (key == "type") {
      out[key] = sanitized_type(value);
    } else if (key == "properties" && value.is_object()) {
      // The keys in here are names chosen by the tool, not schema keywords, so they skip the
      // keyword test: a property called "default" or "type" survives, and only its value is
      // filtered.
      nlohmann::json properties = nlohmann::json::object();
      for (const auto& [name, property] : value.items()) properties[name] = sanitize_schema_for_gemini(property);
      out[key] = std::move(properties);
    } else {
      out[key] = sanitize_schema_for_gemini(value);
    }
  }
  return out;
}

nlohmann::json gemini_function_declaration(const types::ToolDefinition& tool) {
  nlohmann::json out{{"name", tool.name}, {"parameters", sanitize_schema_for_gemini(tool.input_schema.get())}};
  if (tool.description) out["description"] = *tool.description;
  return out;
}

nlohmann::json build_gemini_request_body(const types::MessageRequest& request) {
  // Call id -> name of the nearest call before the point reached, so a reused
  // id never sends an earlier result under a later call's name.
  std::unordered_map<std::string, std::string> names;
  // Call id -> (model content it stands in, position among its calls).
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> calls;
  // Counts the model contents written so far, and so is also the number of the next one: calls in
  // the first model content get turn 0.
  std::size_t model_contents = 0;
  nlohmann::json contents = nlohmann::json::array();
  // The function responses that answer one model turn's calls travel in one
  // "user" content, in call order: the service refuses a turn whose
  // function responses are split over several contents. A run of results
  // with nothing between them is one group; a result for another turn's
  // call starts a new one.
  struct Response {
    std::size_t position;
    nlohmann::json part;
  };
  std::vector<Response> group;
  std::optional<std::size_t> group_turn;
  auto close_group = [&] {
    if (group.empty()) return;
    // With calls a and b answered in the order b, a, the positions 1, 0 are sorted back to a, b.
    // The sort is stable so that results of unknown calls, which share the highest position, keep
    // their order of arrival.
    std::stable_sort(group.begin(), group.end(),
                     [](const Response& a, const Response& b) { return a.position < b.position; });
    nlohmann::json parts = nlohmann::json::array();
    for (auto& r : group) parts.push_back(std::move(r.part));
    contents.push_back(content("user", std::move(parts)));
    group.clear();
    group_turn.reset();
  };
  for (const auto& message : request.messages) {
    const bool model = message.role == "assistant";
    const std::string_view role = model ? "model" : "user";
    // Starts again with each message, so positions compare only within one turn.
    std::size_t call_count = 0;
    nlohmann::json pending = nlohmann::json::array();
    auto flush_pending = [&] {
      // Returning before close_group matters: a message without pending parts leaves the group
      // open, and results in following messages can still join it.
      if (pending.empty()) return;
      // The open group is older than the pending parts, so it has to be written first.
      close_group();
      if (model) ++model_contents;
      contents.push_back(content(role, std::move(pending)));
      pending = nlohmann::json::array();
    };
    for (const auto& block : message.content) {
      std::visit(
          [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, InputContentBlock::Text>) {
              pending.push_back(nlohmann::json{{"text", b.text}});
            } else if constexpr (std::is_same_v<B, InputContentBlock::Image>) {
              pending.push_back(
                  nlohmann::json{{"inlineData", {{"mimeType", b.source.media_type}, {"data", b.source.data}}}});
            } else if constexpr (std::is_same_v<B, InputContentBlock::ToolUse>) {
              // A reused id overwrites both entries. Results look theirs up at once, so they see
              // the latest call before them and not one still to come.
              names[b.id] = b.name;
              // The content these parts go into once flushed.
              calls[b.id] = {model ? model_contents : std::numeric_limits<std::size_t>::max(), call_count++};
              nlohmann::json part{{"functionCall", {{"name", b.name}, {"args", b.input.get()}}}};
              if (b.thought_signature) part["thoughtSignature"] = *b.thought_signature;
              pending.push_back(std::move(part));
            } else if constexpr (std::is_same_v<B, InputContentBlock::ToolResult>) {
              // Text ahead of a result goes out first, which also closes the group: result, text,
              // result becomes three contents.
              flush_pending();
              auto name = names.find(b.tool_use_id);
              nlohmann::json response{{"name", name != names.end() ? name->second : b.tool_use_id},
                                      {"response", {{"result", types::flatten_tool_result(b.content)}}}};
              // A result whose call is unknown stays in its group, after
              // the known ones.
              std::optional<std::size_t> turn;
              std::size_t position = std::numeric_limits<std::size_t>::max();
              if (auto call = calls.find(b.tool_use_id); call != calls.end()) {
                turn = call->second.first;
                position = call->second.second;
              }
              // Only two known and different turns split a group. A group begun by an unknown
              // result has no turn yet and takes that of the first known one to join.
              if (!group.empty() && turn && group_turn && *turn != *group_turn) close_group();
              if (turn) group_turn = turn;
              group.push_back(Response{position, nlohmann::json{{"functionResponse", std::move(response)}}});
            }
          },
          block.value);
    }
    flush_pending();
  }
  // A conversation often ends with tool results, and without this call that last group would never
  // be written.
  close_group();

  nlohmann::json body{{"contents", std::move(contents)},
                      {"generationConfig", {{"maxOutputTokens", request.max_tokens}}}};
  // An empty system prompt is treated like a missing one, and so is an empty tool list below: the
  // key is left out and not sent empty.
  if (request.system && !request.system->empty()) {
    body["systemInstruction"] =
        nlohmann::json{{"parts", nlohmann::json::array({nlohmann::json{{"text", *request.system}}})}};
  }
  if (request.tools && !request.tools->empty()) {
    nlohmann::json declarations = nlohmann::json::array();
    for (const auto& tool : *request.tools) declarations.push_back(gemini_function_declaration(tool));
    body["tools"] = nlohmann::json::array({nlohmann::json{{"functionDeclarations", std::move(declarations)}}});
  }
  return body;
}

}  // namespace api::providers::gemini
