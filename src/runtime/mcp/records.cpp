/*
 * Maps the MCP records to and from JSON. Reading is driven by tables that tie each wire key to a
 * struct member and a value reader; prompt content, whose form depends on its keys, has a
 * hand-written reader that the prompt message table plugs in. Writing goes three ways: request
 * params are appended as compact text, records become JSON values with sorted keys, and a tool
 * call result can also become pretty text in a fixed key order. The tables are function-local
 * statics, built at the first call and shared from then on.
 */
#include "runtime/mcp/records.h"

#include <algorithm>

#include "json/object_builder.h"
#include "json/write.h"

namespace runtime::mcp_server_manager {

// The returned reference stays valid until the program's static objects are destroyed, so callers
// may hold on to it. The other json_table functions work the same way.
const ::json::Table<McpProgressNotification>& McpProgressNotification::json_table() {
  using R = McpProgressNotification;
  static const ::json::Table<R> table{
      "McpProgressNotification", ::json::field("progressToken", &R::progress_token, ::json::any),
      ::json::field("progress", &R::progress, ::json::f64), ::json::field("total", &R::total, ::json::f64),
      ::json::field("message", &R::message, ::json::text)};
  return table;
}

// ---- tables --------------------------------------------------------------------

const ::json::Table<McpInitializeServerInfo>& McpInitializeServerInfo::json_table() {
  using R = McpInitializeServerInfo;
  static const ::json::Table<R> table{"McpInitializeServerInfo", ::json::field("name", &R::name, ::json::text),
                                    ::json::field("version", &R::version, ::json::text)};
  return table;
}

// "serverInfo" is read through the table of McpInitializeServerInfo, so a change to that table
// also changes what is accepted here.
const ::json::Table<McpInitializeResult>& McpInitializeResult::json_table() {
  using R = McpInitializeResult;
  static const ::json::Table<R> table{"McpInitializeResult",
                                    ::json::field("protocolVersion", &R::protocol_version, ::json::text),
                                    ::json::field("capabilities", &R::capabilities, ::json::any),
                                    ::json::field("serverInfo", &R::server_info, ::json::record<McpInitializeServerInfo>)};
  return table;
}

const ::json::Table<McpTool>& McpTool::json_table() {
  using R = McpTool;
  // The members read with `any` are held as raw JSON, so a tool's schema and annotations pass
  // through without being checked here.
  static const ::json::Table<R> table{
      "McpTool", ::json::field("name", &R::name, ::json::text), ::json::field("description", &R::description, ::json::text),
      ::json::field("inputSchema", &R::input_schema, ::json::any), ::json::field("annotations", &R::annotations, ::json::any),
      ::json::field("_meta", &R::meta, ::json::any)};
  return table;
}

const ::json::Table<McpListToolsResult>& McpListToolsResult::json_table() {
  using R = McpListToolsResult;
  // The cap bounds only the room reserved in advance, not the length of the list: with more than
  // kToolReserveCap tools the vector simply grows as they are read. The other capped lists follow
  // the same rule.
  static const ::json::Table<R> table{"McpListToolsResult",
                                    ::json::field("tools", &R::tools, ::json::capped_records<McpTool>(kToolReserveCap)),
                                    ::json::field("nextCursor", &R::next_cursor, ::json::text)};
  return table;
}

const ::json::Table<McpToolCallParams>& McpToolCallParams::json_table() {
  using R = McpToolCallParams;
  static const ::json::Table<R> table{"McpToolCallParams", ::json::field("name", &R::name, ::json::text),
                                    ::json::field("arguments", &R::arguments, ::json::any),
                                    ::json::field("_meta", &R::meta, ::json::any)};
  return table;
}

const ::json::Table<McpToolCallContent>& McpToolCallContent::json_table() {
  using R = McpToolCallContent;
  // Only "type" has a field of its own; with_rest sends the remaining members to `data`. Naming
  // another member as a field here would take it out of `data`, and the writers below would then
  // lose it unless they were changed too.
  static const ::json::Table<R> table =
      ::json::Table<R>{"McpToolCallContent", ::json::field("type", &R::type, ::json::text)}.with_rest(&R::data);
  return table;
}

const ::json::Table<McpToolCallResult>& McpToolCallResult::json_table() {
  using R = McpToolCallResult;
  // `content` is a plain vector with no absent state, so defaulted() is what turns a missing key
  // into an empty list. "_meta" is deliberately outside that treatment, which matters for the
  // array form.
  static const ::json::Table<R> table{
      "McpToolCallResult",
      ::json::field("content", &R::content, ::json::capped_records<McpToolCallContent>(kToolCallContentReserveCap))
          .defaulted(),
      ::json::field("structuredContent", &R::structured_content, ::json::any).defaulted(),
      ::json::field("isError", &R::is_error, ::json::boolean).defaulted(), ::json::field("_meta", &R::meta, ::json::any)};
  return table;
}

const ::json::Table<McpResource>& McpResource::json_table() {
  using R = McpResource;
  static const ::json::Table<R> table{
      "McpResource",          ::json::field("uri", &R::uri, ::json::text),
      ::json::field("name", &R::name, ::json::text), ::json::field("description", &R::description, ::json::text),
      ::json::field("mimeType", &R::mime_type, ::json::text), ::json::field("annotations", &R::annotations, ::json::any),
      ::json::field("_meta", &R::meta, ::json::any)};
  return table;
}

const ::json::Table<McpListResourcesResult>& McpListResourcesResult::json_table() {
  using R = McpListResourcesResult;
  static const ::json::Table<R> table{
      "McpListResourcesResult",
      ::json::field("resources", &R::resources, ::json::capped_records<McpResource>(kResourceReserveCap)),
      ::json::field("nextCursor", &R::next_cursor, ::json::text)};
  return table;
}

const ::json::Table<McpResourceContents>& McpResourceContents::json_table() {
  using R = McpResourceContents;
  // "blob" uses the same reader as "text": its string is stored without any base64 decoding, and
  // to_value writes it back the same way.
  static const ::json::Table<R> table{"McpResourceContents",
                                    ::json::field("uri", &R::uri, ::json::text),
                                    ::json::field("mimeType", &R::mime_type, ::json::text),
                                    ::json::field("text", &R::text, ::json::text),
                                    ::json::field("blob", &R::blob, ::json::text),
                                    ::json::field("_meta", &R::meta, ::json::any)};
  return table;
}

const ::json::Table<McpReadResourceResult>& McpReadResourceResult::json_table() {
  using R = McpReadResourceResult;
  static const ::json::Table<R> table{
      "McpReadResourceResult",
      ::json::field("contents", &R::contents, ::json::capped_records<McpResourceContents>(kResourceContentsReserveCap))};
  return table;
}

const ::json::Table<McpPromptArgument>& McpPromptArgument::json_table() {
  using R = McpPromptArgument;
  static const ::json::Table<R> table{"McpPromptArgument", ::json::field("name", &R::name, ::json::text),
                                    ::json::field("description", &R::description, ::json::text),
                                    ::json::field("required", &R::required, ::json::boolean)};
  return table;
}

const ::json::Table<McpPrompt>& McpPrompt::json_table() {
  using R = McpPrompt;
  // The argument list sits in an optional vector, which lets to_value tell a prompt that sent []
  // from one that sent no "arguments" at all.
  static const ::json::Table<R> table{
      "McpPrompt", ::json::field("name", &R::name, ::json::text), ::json::field("description", &R::description, ::json::text),
      ::json::field("arguments", &R::arguments, ::json::capped_records<McpPromptArgument>(kPromptArgumentReserveCap))};
  return table;
}

const ::json::Table<McpListPromptsResult>& McpListPromptsResult::json_table() {
  using R = McpListPromptsResult;
  static const ::json::Table<R> table{
      "McpListPromptsResult",
      ::json::field("prompts", &R::prompts, ::json::capped_records<McpPrompt>(kPromptReserveCap)),
      ::json::field("nextCursor", &R::next_cursor, ::json::text)};
  return table;
}

const ::json::Table<McpPromptMessage>& McpPromptMessage::json_table() {
  using R = McpPromptMessage;
  // `prompt_content` wraps read_prompt_content, so the choice between the text and resource forms
  // is made while the message is being read, and a failure there is a failure to read the message.
  static const ::json::Table<R> table{"McpPromptMessage", ::json::field("role", &R::role, ::json::text),
                                    ::json::field("content", &R::content, prompt_content)};
  return table;
}

const ::json::Table<McpGetPromptResult>& McpGetPromptResult::json_table() {
  using R = McpGetPromptResult;
  static const ::json::Table<R> table{
      "McpGetPromptResult", ::json::field("description", &R::description, ::json::text),
      ::json::field("messages", &R::messages, ::json::capped_records<McpPromptMessage>(kPromptMessageReserveCap))};
  return table;
}

// ---- prompt content --------------------------------------------------------------

namespace {

// Works on the key list as written because a parsed object holds each key once: for the keys type,
// text, type the object shows one "type", but the count here is 2.
bool repeated(std::span<const std::string> keys, std::string_view key) {
  return std::count(keys.begin(), keys.end(), key) > 1;
}

// Gives null both for a missing member and for one that is not a string. The pointer refers into
// `object`, so it must not outlive it; read_prompt_content copies the string at once.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::expected<McpPromptContent, std::string> read_prompt_content(const nlohmann::json& value,
                                                                 std::span<const std::string> keys) {
  if (value.is_object()) {
    // Both forms need "type", so a repeated, missing or non-string one rules out both and leads
    // straight to the error below. Its value is not compared with anything:
    // {"type":"image","text":"x"} is read as the text form.
    const std::string* type = repeated(keys, "type") ? nullptr : string_member(value, "type");
    if (type != nullptr) {
      if (!repeated(keys, "text"))
        if (const std::string* text = string_member(value, "text")) return McpPromptText{*type, *text};
      // Reached also when "text" is present but repeated or not a string, so
      // {"type":"a","text":1,"resource":null} becomes the resource form, with a null resource.
      if (!repeated(keys, "resource"))
        if (auto it = value.find("resource"); it != value.end()) return McpPromptResource{*type, *it};
    }
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum McpPromptContent"));
}

// A parsed value has already lost any repeated keys of its source text, so where repeats must be
// refused the text has to go through read_prompt_content_text instead.
std::expected<McpPromptContent, std::string> read_prompt_content_value(const nlohmann::json& value) {
  return ::json::read(value, prompt_content);
}

std::expected<McpPromptContent, std::string> read_prompt_content_text(std::string_view text) {
  return ::json::read_text(text, prompt_content);
}

// ---- text writers ------------------------------------------------------------------

void write_params(std::string& out, const McpInitializeParams& params) {
  // Keys and punctuation are fixed literals; only the values pass through the writers that quote
  // them. Each write_params overload appends to `out` and leaves what is already there, so the
  // params can be placed inside a larger message.
  out += "{\"protocolVersion\":";
  write_string(out, params.protocol_version);
  out += ",\"capabilities\":";
  write_value(out, params.capabilities);
  out += ",\"clientInfo\":{\"name\":";
  write_string(out, params.client_info.name);
  out += ",\"version\":";
  write_string(out, params.client_info.version);
  // Closes "clientInfo" first and then the params object.
  out += "}}";
}

void write_params(std::string& out, const McpListParams& params) {
  out += '{';
  // Presence decides, not content: an empty cursor string is still sent as "cursor":"". As the
  // only member it needs no comma.
  if (params.cursor) {
    out += "\"cursor\":";
    write_string(out, *params.cursor);
  }
  out += '}';
}

void write_params(std::string& out, const McpToolCallParams& params) {
  out += "{\"name\":";
  write_string(out, params.name);
  // "name" is written unconditionally, so each optional member can carry its own leading comma. A
  // tool "add" with arguments {"a":1} and no meta gives {"name":"add","arguments":{"a":1}}.
  if (params.arguments) {
    out += ",\"arguments\":";
    write_value(out, *params.arguments);
  }
  if (params.meta) {
    out += ",\"_meta\":";
    write_value(out, *params.meta);
  }
  out += '}';
}

void write_params(std::string& out, const McpReadResourceParams& params) {
  out += "{\"uri\":";
  write_string(out, params.uri);
  out += '}';
}

void write_params(std::string& out, const McpGetPromptParams& params) {
  out += "{\"name\":";
  write_string(out, params.name);
  // Arguments that are present but hold JSON null are written as null; only an empty optional
  // leaves the key out.
  if (params.arguments) {
    out += ",\"arguments\":";
    write_value(out, *params.arguments);
  }
  out += '}';
}

// ---- value writers -------------------------------------------------------------------

namespace {

// Tests whether the optional is filled, not what it holds: an empty string, false or a JSON null
// is written, and only an empty optional leaves the key out.
template <class T>
void put_if(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

template <class T>
nlohmann::json array_of(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector come out as []; a default-constructed
  // JSON value would be null.
  nlohmann::json array = nlohmann::json::array();
  for (const T& item : items) array.push_back(to_value(item));
  return array;
}

}  // namespace

nlohmann::json to_value(const McpInitializeServerInfo& info) {
  return nlohmann::json{{"name", info.name}, {"version", info.version}};
}

nlohmann::json to_value(const McpInitializeResult& result) {
  nlohmann::json object = nlohmann::json::object();
  object["protocolVersion"] = result.protocol_version;
  // Not an optional member, so it is written even when its value is null, which the reader accepts
  // as well.
  object["capabilities"] = result.capabilities;
  object["serverInfo"] = to_value(result.server_info);
  return object;
}

nlohmann::json to_value(const McpTool& tool) {
  nlohmann::json object = nlohmann::json::object();
  object["name"] = tool.name;
  put_if(object, "description", tool.description);
  put_if(object, "inputSchema", tool.input_schema);
  put_if(object, "annotations", tool.annotations);
  put_if(object, "_meta", tool.meta);
  return object;
}

nlohmann::json to_value(const McpListToolsResult& result) {
  nlohmann::json object = nlohmann::json::object();
  object["tools"] = array_of(result.tools);
  put_if(object, "nextCursor", result.next_cursor);
  return object;
}

nlohmann::json to_value(const McpToolCallContent& content) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : content.data) object[key] = value;
  // Written after the other members so that `content.type` wins should `data` ever hold a "type"
  // key.
  object["type"] = content.type;
  return object;
}

nlohmann::json to_value(const McpToolCallResult& result) {
  nlohmann::json object = nlohmann::json::object();
  object["content"] = array_of(result.content);
  put_if(object, "structuredContent", result.structured_content);
  // Both branches are wrapped as JSON values because a bool and a null have no common type for the
  // conditional. put_if would not do here, since it drops the key when the flag is absent.
  object["isError"] = result.is_error ? nlohmann::json(*result.is_error) : nlohmann::json(nullptr);
  put_if(object, "_meta", result.meta);
  return object;
}

nlohmann::json to_value(const McpResource& resource) {
  nlohmann::json object = nlohmann::json::object();
  object["uri"] = resource.uri;
  put_if(object, "name", resource.name);
  put_if(object, "description", resource.description);
  put_if(object, "mimeType", resource.mime_type);
  put_if(object, "annotations", resource.annotations);
  put_if(object, "_meta", resource.meta);
  return object;
}

nlohmann::json to_value(const McpResourceContents& contents) {
  nlohmann::json object = nlohmann::json::object();
  object["uri"] = contents.uri;
  put_if(object, "mimeType", contents.mime_type);
  put_if(object, "text", contents.text);
  put_if(object, "blob", contents.blob);
  put_if(object, "_meta", contents.meta);
  return object;
}

nlohmann::json to_value(const McpPromptArgument& argument) {
  nlohmann::json object = nlohmann::json::object();
  object["name"] = argument.name;
  put_if(object, "description", argument.description);
  put_if(object, "required", argument.required);
  return object;
}

nlohmann::json to_value(const McpPrompt& prompt) {
  nlohmann::json object = nlohmann::json::object();
  object["name"] = prompt.name;
  put_if(object, "description", prompt.description);
  // put_if cannot be used, as the elements are records that each need to_value. A present but
  // empty list is written as [].
  if (prompt.arguments) object["arguments"] = array_of(*prompt.arguments);
  return object;
}

// Writes back the two members the chosen form holds. Any other member the content had when it was
// read, such as "annotations", was not stored and does not reappear.
nlohmann::json to_value(const McpPromptContent& content) {
  if (const auto* text = std::get_if<McpPromptText>(&content))
    return nlohmann::json{{"type", text->type}, {"text", text->text}};
  // With only two alternatives, content that is not the text form must hold the resource form, so
  // this get finds it.
  const auto& resource = std::get<McpPromptResource>(content);
  nlohmann::json object = nlohmann::json::object();
  object["type"] = resource.type;
  object["resource"] = resource.resource;
  return object;
}

nlohmann::json to_value(const McpPromptMessage& message) {
  return nlohmann::json{{"role", message.role}, {"content", to_value(message.content)}};
}

// Uses ordered_json throughout because it keeps keys in the order of insertion, whereas the plain
// JSON type would sort them and put "content" after "_meta". The order of the assignments below is
// therefore the order of the output.
std::string to_pretty_text(const McpToolCallResult& result) {
  nlohmann::ordered_json content = nlohmann::ordered_json::array();
  for (const McpToolCallContent& item : result.content) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["type"] = item.type;
    // `data` is a sorted map, so the members after "type" come in byte order, not in the order the
    // server sent: an item with "text" and "annotations" shows type, annotations, text. Keys
    // inside nested values are sorted as well.
    for (const auto& [key, value] : item.data) object[key] = nlohmann::ordered_json(value);
    content.push_back(std::move(object));
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["content"] = std::move(content);
  // Null stands in for an absent value here, unlike in to_value for the same record, which leaves
  // the key out. The two outputs are not interchangeable.
  object["structuredContent"] =
      result.structured_content ? nlohmann::ordered_json(*result.structured_content) : nlohmann::ordered_json(nullptr);
  object["isError"] = result.is_error ? nlohmann::ordered_json(*result.is_error) : nlohmann::ordered_json(nullptr);
  if (result.meta) object["_meta"] = nlohmann::ordered_json(*result.meta);
  return ::json::dump(object, ::json::Layout::pretty);
}

}  // namespace runtime::mcp_server_manager
