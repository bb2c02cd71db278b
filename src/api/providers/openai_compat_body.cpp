/*
 * Turns a message request into the JSON body of a chat completion or a Responses call, and reads
 * fields out of Responses event data. Both builders strip the routing prefix from the model name,
 * walk the messages in order, treat the role "assistant" one way and every other role as the
 * user's, then add tools, sampling and the optional settings. The chat path also makes a last pass
 * over the finished list to drop tool results that their assistant message did not announce.
 * Differences between models come from one table of name rules. Nothing is kept between calls:
 * each function works on its arguments alone.
 */
#include "api/providers/openai_compat_body.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "support/text.h"

namespace api::providers::openai_compat {

using types::InputContentBlock;
using types::MessageRequest;

namespace {

// ---- the model-name rules, all in one table ----

enum class Trait { Reasoning, MaxCompletionTokens, RejectsIsError, ReasoningInHistory };
enum class Match { Prefix, Exact, Contains };
// LastSegmentLower compares the part after the last slash, in lower case. WholeModel compares the
// name exactly as given, case included.
enum class On { LastSegmentLower, WholeModel };

struct NameRule {
  Trait trait;
  On on;
  Match match;
  // Has to be lower case in a LastSegmentLower rule, since the name is lowered before the
  // comparison and the text is not.
  std::string_view text;
};

// Rows with the same trait are alternatives: one hit is enough, so their order has no effect. The
// "gpt-5" row looks at the whole name, so it misses "openai/gpt-5" until the prefix is stripped,
// while the "o3" rows also hit "openai/o3-mini".
constexpr NameRule kNameRules[] = {
    {Trait::Reasoning, On::LastSegmentLower, Match::Prefix, "o1"},
    {Trait::Reasoning, On::LastSegmentLower, Match::Prefix, "o3"},
    {Trait::Reasoning, On::LastSegmentLower, Match::Prefix, "o4"},
    {Trait::Reasoning, On::LastSegmentLower, Match::Exact, "grok-3-mini"},
    {Trait::Reasoning, On::LastSegmentLower, Match::Prefix, "qwen-qwq"},
    {Trait::Reasoning, On::LastSegmentLower, Match::Prefix, "qwq"},
    {Trait::Reasoning, On::LastSegmentLower, Match::Contains, "thinking"},
    {Trait::MaxCompletionTokens, On::WholeModel, Match::Prefix, "gpt-5"},
    {Trait::MaxCompletionTokens, On::LastSegmentLower, Match::Prefix, "o1"},
    {Trait::MaxCompletionTokens, On::LastSegmentLower, Match::Prefix, "o3"},
    {Trait::MaxCompletionTokens, On::LastSegmentLower, Match::Prefix, "o4"},
    {Trait::RejectsIsError, On::LastSegmentLower, Match::Prefix, "kimi"},
    {Trait::ReasoningInHistory, On::LastSegmentLower, Match::Prefix, "deepseek-v4"},
};

// Tries the trait's rows until one matches. For "qwen/QwQ-32B" the last segment becomes "qwq-32b",
// which the "qwq" prefix row accepts as a reasoning model.
bool has_trait(std::string_view model, Trait trait) {
  const auto slash = model.rfind('/');
  // Held in a named string because the views compared below point into it.
  const std::string last = support::text::to_ascii_lower(slash == model.npos ? model : model.substr(slash + 1));
  for (const NameRule& rule : kNameRules) {
    if (rule.trait != trait) continue;
    const std::string_view subject = rule.on == On::WholeModel ? model : std::string_view(last);
    bool hit = false;
    switch (rule.match) {
      case Match::Prefix: hit = subject.starts_with(rule.text); break;
      case Match::Exact: hit = subject == rule.text; break;
      case Match::Contains: hit = subject.find(rule.text) != std::string_view::npos; break;
    }
    if (hit) return true;
  }
  return false;
}

// The data is pasted in unchanged, so it must already be base64: "image/png" with "AAAA" gives
// "data:image/png;base64,AAAA".
std::string data_url(const types::ImageSource& source) {
  return "data:" + source.media_type + ";base64," + source.data;
}

// True for a list that is present and empty. An absent list gives false, so a tool choice without
// a list is still sent.
bool has_empty_tool_list(const MessageRequest& r) { return r.tools && r.tools->empty(); }

void set_sampling(nlohmann::json& body, const MessageRequest& r) {
  // Reasoning models get none of the four sampling fields, even when the request sets them. The
  // unstripped name works here because the reasoning rules look at the last segment alone.
  if (is_reasoning_model(r.model)) return;
  auto put = [&](const char* key, const std::optional<double>& v) {
    // An unset value leaves its key out of the body, while an explicit 0 is sent.
    if (v) body[key] = *v;
  };
  put("temperature", r.temperature);
  put("top_p", r.top_p);
  put("frequency_penalty", r.frequency_penalty);
  put("presence_penalty", r.presence_penalty);
}

// A non-object, a missing key and a value that is not a string all count as unequal, so callers
// can probe any JSON without checking its shape first.
bool is_string_equal(const nlohmann::json& object, const char* key, std::string_view want) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// ---- chat messages ----

nlohmann::json chat_part(const InputContentBlock& block) {
  if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
    return nlohmann::json{{"type", "text"}, {"text", t->text}};
  }
  // The caller must pass a text or an image block; any other kind makes std::get throw.
  const auto& image = std::get<InputContentBlock::Image>(block.value);
  return nlohmann::json{{"type", "image_url"}, {"image_url", {{"url", data_url(image.source)}}}};
}

// Closes the run of user parts gathered so far as one user message. A lone text part may shrink to
// a plain string; several parts, or an image, need the array form.
void flush_user_parts(std::vector<nlohmann::json>& parts, std::vector<nlohmann::json>& out, bool short_form_allowed) {
  if (parts.empty()) return;
  if (short_form_allowed && parts.size() == 1 && is_string_equal(parts[0], "type", "text")) {
    out.push_back(nlohmann::json{{"role", "user"}, {"content", parts[0]["text"]}});
  } else {
    out.push_back(nlohmann::json{{"role", "user"}, {"content", nlohmann::json(std::move(parts))}});
  }
  // The vector may have been moved from, and the caller goes on filling it, so it is brought back
  // to a known empty state.
  parts.clear();
}

// Keeps the block order by splitting at each tool result. Text "a", a tool result, then text "b"
// become a user message with a one-part array, a tool message, and a user message whose content is
// the string "b".
std::vector<nlohmann::json> translate_user(const types::InputMessage& message, std::string_view stripped_model) {
  std::vector<nlohmann::json> out;
  std::vector<nlohmann::json> parts;
  const bool with_is_error = !model_rejects_is_error_field(stripped_model);
  for (const auto& block : message.content) {
    if (std::holds_alternative<InputContentBlock::Text>(block.value) ||
        std::holds_alternative<InputContentBlock::Image>(block.value)) {
      parts.push_back(chat_part(block));
    } else if (const auto* r = std::get_if<InputContentBlock::ToolResult>(&block.value)) {
      // Parts gathered before the result must go out first, or they would land after it. The
      // string form is reserved for the final flush.
      flush_user_parts(parts, out, false);
      nlohmann::json tool{
          {"role", "tool"}, {"tool_call_id", r->tool_use_id}, {"content", types::flatten_tool_result(r->content)}};
      // Models that reject the field get no key at all, not even a false one.
      if (with_is_error) tool["is_error"] = r->is_error;
      out.push_back(std::move(tool));
    }
  }
  flush_user_parts(parts, out, true);
  return out;
}

// Folds the whole message into at most one chat message. Text blocks are joined without a
// separator and tool calls are collected apart, so how the two were interleaved is not kept.
std::vector<nlohmann::json> translate_assistant(const types::InputMessage& message, std::string_view stripped_model) {
  std::string content;
  std::string reasoning;
  // Tracked apart from the text, so that a thinking block with empty text still counts as
  // thinking.
  bool thinking_seen = false;
  nlohmann::json tool_calls = nlohmann::json::array();
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
      content += t->text;
    } else if (const auto* th = std::get_if<InputContentBlock::Thinking>(&block.value)) {
      reasoning += th->thinking;
      thinking_seen = true;
    } else if (const auto* u = std::get_if<InputContentBlock::ToolUse>(&block.value)) {
      // The arguments travel as a string holding JSON text, not as a nested object, hence the
      // dump.
      tool_calls.push_back(nlohmann::json{
          {"id", u->id}, {"type", "function"}, {"function", {{"name", u->name}, {"arguments", u->input.dump()}}}});
    }
  }
  // For models that want reasoning in the history, a tool call alone is enough to require the
  // field; without thinking blocks it is then sent as an empty string.
  const bool include_reasoning =
      model_requires_reasoning_content_in_history(stripped_model) && (thinking_seen || !tool_calls.empty());
  // A message with nothing to send yields no entry, for instance one holding only thinking for a
  // model that does not take it back.
  if (content.empty() && tool_calls.empty() && !include_reasoning) return {};
  nlohmann::json out{{"role", "assistant"}};
  if (!content.empty()) {
    out["content"] = std::move(content);
  } else if (!tool_calls.empty()) {
    // Tool calls without text carry an empty string; null is kept for a message that has reasoning
    // and nothing else.
    out["content"] = "";
  } else {
    out["content"] = nullptr;
  }
  if (include_reasoning) out["reasoning_content"] = std::move(reasoning);
  if (!tool_calls.empty()) out["tool_calls"] = std::move(tool_calls);
  return {std::move(out)};
}

// ---- Responses input items ----

void flush_responses_text(std::string& buffer, nlohmann::json& items) {
  // Called before each item that interrupts the text and once at the end, so an empty buffer is
  // common and must not produce an empty message.
  if (buffer.empty()) return;
  items.push_back(nlohmann::json{{"role", "assistant"}, {"content", std::move(buffer)}});
  buffer.clear();
}

// Accepts "reasoning" and dotted forms such as "reasoning.x", but not "reasoning_x".
bool is_reasoning_item(const nlohmann::json& item) {
  if (!item.is_object()) return false;
  auto it = item.find("type");
  if (it == item.end() || !it->is_string()) return false;
  const auto& type = it->get_ref<const std::string&>();
  return type == "reasoning" || type.starts_with("reasoning.");
}

// The Responses counterpart of translate_user, with the same splitting at tool results. The
// results become items of their own, tied to their call by call_id.
void responses_user_items(const types::InputMessage& message, nlohmann::json& items) {
  nlohmann::json parts = nlohmann::json::array();
  auto flush = [&](bool short_form_allowed) {
    if (parts.empty()) return;
    if (short_form_allowed && parts.size() == 1 && is_string_equal(parts[0], "type", "input_text")) {
      items.push_back(nlohmann::json{{"role", "user"}, {"content", parts[0]["text"]}});
    } else {
      items.push_back(nlohmann::json{{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}});
    }
    // Needed after both branches: the short form leaves the part in place, and it would be sent
    // again with the next flush.
    parts = nlohmann::json::array();
  };
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
      parts.push_back(nlohmann::json{{"type", "input_text"}, {"text", t->text}});
    } else if (const auto* i = std::get_if<InputContentBlock::Image>(&block.value)) {
      parts.push_back(nlohmann::json{{"type", "input_image"}, {"image_url", data_url(i->source)}});
    } else if (const auto* r = std::get_if<InputContentBlock::ToolResult>(&block.value)) {
      flush(false);
      items.push_back(nlohmann::json{{"type", "function_call_output"},
                                     {"call_id", r->tool_use_id},
                                     {"output", types::flatten_tool_result(r->content)}});
    }
  }
  flush(true);
}

// Unlike the chat form, this keeps the order of text and calls: "a", a tool use, "b" become an
// assistant item, a function_call item and a second assistant item. Thinking without a signature
// is skipped and does not split the text.
void responses_assistant_items(const types::InputMessage& message, nlohmann::json& items) {
  std::string buffer;
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
      buffer += t->text;
    } else if (const auto* u = std::get_if<InputContentBlock::ToolUse>(&block.value)) {
      flush_responses_text(buffer, items);
      items.push_back(nlohmann::json{
          {"type", "function_call"}, {"call_id", u->id}, {"name", u->name}, {"arguments", u->input.dump()}});
    } else if (const auto* th = std::get_if<InputContentBlock::Thinking>(&block.value); th && th->signature) {
      // The signature of a Responses thinking block is the reasoning item
      // itself, replayed so the server can continue its reasoning.
      flush_responses_text(buffer, items);
      // A signature that does not parse, or parses to something other than a reasoning item, is
      // dropped without an error; the text before it has already been flushed as its own item.
      if (auto item = ::json::parse(*th->signature); item && is_reasoning_item(*item)) items.push_back(std::move(*item));
    }
  }
  flush_responses_text(buffer, items);
}

// Chat completions expect the tool's name inside a "function" object, Responses beside "type"; the
// flag picks the shape. Any becomes "required", meaning that some tool must be called.
nlohmann::json tool_choice_value(const types::ToolChoice& choice, bool nested_function) {
  if (std::holds_alternative<types::ToolChoice::Auto>(choice.value)) return nlohmann::json("auto");
  if (std::holds_alternative<types::ToolChoice::Any>(choice.value)) return nlohmann::json("required");
  const auto& name = std::get<types::ToolChoice::Tool>(choice.value).name;
  if (nested_function) return nlohmann::json{{"type", "function"}, {"function", {{"name", name}}}};
  return nlohmann::json{{"type", "function"}, {"name", name}};
}

}  // namespace

// ---- model names ----

std::string_view strip_routing_prefix(std::string_view model) {
  // Cuts at the first slash, and only for a listed head in exactly this case: "openai/gpt-5" gives
  // "gpt-5", while "OpenAI/gpt-5" and "other/model" stay whole. The result is a view into the
  // argument and must not outlive it.
  const auto slash = model.find('/');
  if (slash == std::string_view::npos) return model;
  const std::string_view head = model.substr(0, slash);
  for (std::string_view p : {"openai", "xai", "grok", "qwen", "kimi"}) {
    if (head == p) return model.substr(slash + 1);
  }
  return model;
}

bool is_reasoning_model(std::string_view model) { return has_trait(model, Trait::Reasoning); }
// Needs the stripped name, because its "gpt-5" rule compares from the very start of the string.
bool uses_max_completion_tokens(std::string_view stripped_model) {
  return has_trait(stripped_model, Trait::MaxCompletionTokens);
}
bool model_rejects_is_error_field(std::string_view stripped_model) {
  return has_trait(stripped_model, Trait::RejectsIsError);
}
bool model_requires_reasoning_content_in_history(std::string_view stripped_model) {
  return has_trait(stripped_model, Trait::ReasoningInHistory);
}

// ---- shared pieces ----

void normalize_object_schema(nlohmann::json& schema) {
  // Also ends the recursion for values that are not schemas, such as a boolean, or an "items"
  // given as an array.
  if (!schema.is_object()) return;
  if (is_string_equal(schema, "type", "object")) {
    // Only missing keys are filled in, so a schema that sets additionalProperties itself keeps its
    // choice. A bare object type ends up with empty properties and additionalProperties false.
    if (!schema.contains("properties")) schema["properties"] = nlohmann::json::object();
    if (!schema.contains("additionalProperties")) schema["additionalProperties"] = false;
  }
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
    for (auto& [key, value] : it->items()) normalize_object_schema(value);
  }
  // The recursion follows "properties" and "items"; schemas under other keywords, such as anyOf,
  // are left as they are.
  if (auto it = schema.find("items"); it != schema.end()) normalize_object_schema(*it);
}

// ---- chat completions ----

std::vector<nlohmann::json> translate_message(const types::InputMessage& message, std::string_view stripped_model) {
  if (message.role == "assistant") return translate_assistant(message, stripped_model);
  return translate_user(message, stripped_model);
}

// Drops a tool message when the nearest message before it that is not a tool message is an
// assistant's and lists no call with its id. With an assistant calling c1 followed by results for
// c1 and c2, both walk back to that assistant and only c2 goes.
std::vector<nlohmann::json> sanitize_tool_message_pairing(std::vector<nlohmann::json> messages) {
  std::vector<bool> drop(messages.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!is_string_equal(messages[i], "role", "tool")) continue;
    std::string call_id;
    if (auto it = messages[i].find("tool_call_id"); it != messages[i].end() && it->is_string()) {
      call_id = it->get<std::string>();
    }
    const nlohmann::json* owner = nullptr;
    // Tests before decrementing, so the unsigned index runs from i - 1 down to 0 without wrapping;
    // for i = 0 the body does not run.
    for (std::size_t j = i; j-- > 0;) {
      if (!is_string_equal(messages[j], "role", "tool")) {
        owner = &messages[j];
        break;
      }
    }
    // A result with no such message before it, or one that follows a user or system message, is
    // kept.
    if (owner == nullptr || !is_string_equal(*owner, "role", "assistant")) continue;
    bool announced = false;
    if (auto calls = owner->find("tool_calls"); calls != owner->end() && calls->is_array()) {
      for (const auto& call : *calls) {
        if (is_string_equal(call, "id", call_id)) {
          announced = true;
          break;
        }
      }
    }
    // Only marked here; removing it at once would shift the indices the walk relies on.
    if (!announced) drop[i] = any = true;
  }
  if (!any) return messages;
  std::vector<nlohmann::json> kept;
  kept.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(messages[i]));
  }
  return kept;
}

nlohmann::json openai_tool_definition(const types::ToolDefinition& tool) {
  nlohmann::json parameters = tool.input_schema.get();
  // Works on the local schema, so the request itself is not changed.
  normalize_object_schema(parameters);
  // Chat tools carry an explicit null when there is no description; the Responses form leaves the
  // key out.
  nlohmann::json description = tool.description ? nlohmann::json(*tool.description) : nlohmann::json(nullptr);
  return nlohmann::json{
      {"type", "function"},
      {"function", {{"name", tool.name}, {"description", std::move(description)}, {"parameters", parameters}}}};
}

nlohmann::json build_chat_completion_request(const MessageRequest& request, const OpenAiCompatConfig& config) {
  // A view into the request's model name, good for as long as the request lives.
  const std::string_view stripped = strip_routing_prefix(request.model);
  std::vector<nlohmann::json> messages;
  if (request.system && !request.system->empty()) {
    messages.push_back(nlohmann::json{{"role", "system"}, {"content", *request.system}});
  }
  for (const auto& message : request.messages) {
    for (auto& m : translate_message(message, stripped)) messages.push_back(std::move(m));
  }
  // Has to wait until the whole list is built, since a call and its result come from different
  // input messages.
  messages = sanitize_tool_message_pairing(std::move(messages));

  nlohmann::json body = nlohmann::json::object();
  body["model"] = std::string(stripped);
  body[uses_max_completion_tokens(stripped) ? "max_completion_tokens" : "max_tokens"] = request.max_tokens;
  body["messages"] = nlohmann::json(std::move(messages));
  body["stream"] = request.stream;
  // Streamed chat completions report token usage only when asked; the option goes out just for the
  // provider named exactly "OpenAI".
  if (request.stream && config.provider_name == "OpenAI") body["stream_options"] = {{"include_usage", true}};
  // An empty tool list offers nothing, so there is nothing to choose from.
  if (!has_empty_tool_list(request)) {
    if (request.tools) {
      nlohmann::json tools = nlohmann::json::array();
      for (const auto& t : *request.tools) tools.push_back(openai_tool_definition(t));
      body["tools"] = std::move(tools);
    }
    // The true asks for the nested chat shape of a named tool.
    if (request.tool_choice) body["tool_choice"] = tool_choice_value(*request.tool_choice, true);
  }
  set_sampling(body, request);
  if (request.stop && !request.stop->empty()) body["stop"] = *request.stop;
  if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
  return body;
}

// ---- Responses ----

nlohmann::json responses_tool_definition(const types::ToolDefinition& tool) {
  nlohmann::json parameters = tool.input_schema.get();
  normalize_object_schema(parameters);
  nlohmann::json out{{"type", "function"}, {"name", tool.name}, {"parameters", std::move(parameters)}};
  if (tool.description) out["description"] = *tool.description;
  return out;
}

nlohmann::json build_responses_request(const MessageRequest& request) {
  nlohmann::json input = nlohmann::json::array();
  for (const auto& message : request.messages) {
    if (message.role == "assistant") {
      responses_assistant_items(message, input);
    } else {
      responses_user_items(message, input);
    }
  }
  nlohmann::json body = nlohmann::json::object();
  body["model"] = std::string(strip_routing_prefix(request.model));
  body["input"] = std::move(input);
  body["stream"] = request.stream;
  body["max_output_tokens"] = request.max_tokens;
  // The system prompt goes in its own field here, not in as the first message as in the chat body.
  if (request.system && !request.system->empty()) body["instructions"] = *request.system;
  if (!has_empty_tool_list(request)) {
    if (request.tools) {
      nlohmann::json tools = nlohmann::json::array();
      for (const auto& t : *request.tools) tools.push_back(responses_tool_definition(t));
      body["tools"] = std::move(tools);
    }
    if (request.tool_choice) body["tool_choice"] = tool_choice_value(*request.tool_choice, false);
  }
  set_sampling(body, request);
  if (request.stop && !request.stop->empty()) body["stop"] = *request.stop;
  if (request.reasoning_effort) {
    body["reasoning"] = {{"effort", *request.reasoning_effort}, {"summary", "auto"}};
    // Asks for reasoning items in a form that can be sent back in a later request, which is how
    // responses_assistant_items replays them.
    body["include"] = nlohmann::json::array({"reasoning.encrypted_content"});
  }
  return body;
}

// ---- readers of Responses event data ----

std::string json_str(const nlohmann::json& value, std::string_view key) {
  // A missing or mistyped field reads as an empty string, which callers cannot tell from a field
  // that is really empty.
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Covers values stored as signed integers. Negative numbers and floating-point ones, even 3.0,
  // give none.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Reads "output_index". An absent, negative or non-integer index counts as 0, and none is returned
// only for one too large: 4294967295 passes, 4294967296 does not.
std::optional<std::uint32_t> json_u32(const nlohmann::json& value) {
  if (!value.is_object()) return 0;
  auto it = value.find("output_index");
  const auto n = it == value.end() ? std::nullopt : non_negative_integer(*it);
  if (!n) return 0;
  if (*n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Joins the summary texts with a blank line between them, skipping elements without a string text.
std::string responses_reasoning_summary_text(const nlohmann::json& item) {
  if (!item.is_object()) return {};
  auto summary = item.find("summary");
  if (summary == item.end() || !summary->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& element : *summary) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    // Goes by a flag and not by whether the output is empty, so an empty first text still gets its
    // separator: "" and "b" give a blank line, then "b".
    if (!first) out += "\n\n";
    first = false;
    out += text->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace api::providers::openai_compat
