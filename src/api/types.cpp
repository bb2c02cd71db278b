/*
 * Writes chat requests as JSON, reads replies and stream events back, and counts, prices and
 * flattens what they hold. Requests have two writers that must agree: the build templates make a
 * JSON tree, the write overloads put the same text straight into a string. For reading, read_tag
 * picks the variant, body reads its fields through the type's json_table, and converters let
 * tables nest. Stream events try a fast path for deltas before those tables. ToolList keeps
 * definitions and the texts made from them in one shared state behind a mutex.
 */
#include "api/types.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/compact_writer.h"
#include "json/record.h"
#include "json/object_builder.h"
#include "json/string_text.h"
#include "json/write.h"
#include "runtime/session/usage.h"
#include "support/overload.h"

namespace api::types {

// ---- request writers -----------------------------------------------------

namespace {

// One builder for both forms: J = ordered_json keeps writing order for the
// compact text, J = json sorts keys for the value form.
template <class J>
J value_of(const JsonValue& v) {
  // The stored value already has the type of the value form. The ordered form needs a conversion,
  // which copies the tree in the sorted key order it finds.
  if constexpr (std::is_same_v<J, nlohmann::json>) {
    return v.get();
  } else {
    return J(v.get());
  }
}

// JSON has no infinity or NaN, so such a number is written as null.
template <class J>
J number(double d) {
  return std::isfinite(d) ? J(d) : J(nullptr);
}

// Builds one item of a tool result. Each lambda returns a finished J, because std::visit needs the
// same result type from all of them.
template <class J>
J build(const ToolResultContentBlock& b) {
  return std::visit(support::Overload{
                        [](const ToolResultContentBlock::Text& t) {
                          J o = J::object();
                          o["type"] = "text";
                          o["text"] = t.text;
                          return o;
                        },
                        [](const ToolResultContentBlock::Json& j) {
                          J o = J::object();
                          o["type"] = "json";
                          o["value"] = value_of<J>(j.value);
                          return o;
                        },
                        [](const ToolResultContentBlock::Image& i) {
                          J o = J::object();
                          o["type"] = "image";
                          J s = J::object();
                          s["type"] = i.source.type;
                          s["media_type"] = i.source.media_type;
                          s["data"] = i.source.data;
                          o["source"] = std::move(s);
                          return o;
                        },
                    },
                    b.value);
}

// Builds one block of a message. The object is made before the visit and each case fills it;
// "type" goes in first so that it leads in the ordered form.
template <class J>
J build(const InputContentBlock& b) {
  using B = InputContentBlock;
  J o = J::object();
  std::visit(support::Overload{
                 [&](const B::Text& t) {
                   o["type"] = "text";
                   o["text"] = t.text;
                 },
                 [&](const B::Image& i) {
                   o["type"] = "image";
                   J s = J::object();
                   s["type"] = i.source.type;
                   s["media_type"] = i.source.media_type;
                   s["data"] = i.source.data;
                   o["source"] = std::move(s);
                 },
                 [&](const B::Thinking& t) {
                   o["type"] = "thinking";
                   o["thinking"] = t.thinking;
                   // An unset signature is left out altogether, not written as null. The same
                   // holds for thought_signature below.
                   if (t.signature) o["signature"] = *t.signature;
                 },
                 [&](const B::ToolUse& t) {
                   o["type"] = "tool_use";
                   o["id"] = t.id;
                   o["name"] = t.name;
                   o["input"] = value_of<J>(t.input);
                   if (t.thought_signature) o["thought_signature"] = *t.thought_signature;
                 },
                 [&](const B::ToolResult& t) {
                   o["type"] = "tool_result";
                   o["tool_use_id"] = t.tool_use_id;
                   J content = J::array();
                   // The items are built by the overload for tool result blocks, in the same form
                   // J as the block around them.
                   for (const auto& c : t.content) content.push_back(build<J>(c));
                   o["content"] = std::move(content);
                   // Success is the unwritten case: the member appears only for a failed call.
                   if (t.is_error) o["is_error"] = true;
                 },
             },
             b.value);
  return o;
}

// The content is an array even for a message with a single text block, and [] for a message with
// none.
template <class J>
J build(const InputMessage& m) {
  J o = J::object();
  o["role"] = m.role;
  J content = J::array();
  for (const auto& b : m.content) content.push_back(build<J>(b));
  o["content"] = std::move(content);
  return o;
}

// The schema is passed through as it stands; only the description may be missing.
template <class J>
J build(const ToolDefinition& t) {
  J o = J::object();
  o["name"] = t.name;
  if (t.description) o["description"] = *t.description;
  o["input_schema"] = value_of<J>(t.input_schema);
  return o;
}

// Auto and Any carry nothing but their tag, while Tool also names the tool to call.
template <class J>
J build(const ToolChoice& c) {
  J o = J::object();
  std::visit(support::Overload{
                 [&](const ToolChoice::Auto&) { o["type"] = "auto"; },
                 [&](const ToolChoice::Any&) { o["type"] = "any"; },
                 [&](const ToolChoice::Tool& t) {
                   o["type"] = "tool";
                   o["name"] = t.name;
                 },
             },
             c.value);
  return o;
}

// The order of these assignments is the member order of the ordered text, so it has to stay the
// same as in to_json_text_with_parts. Optional members that are unset are left out.
template <class J>
J build(const MessageRequest& r) {
  J o = J::object();
  o["model"] = r.model;
  o["max_tokens"] = r.max_tokens;
  J messages = J::array();
  for (const auto& m : r.messages) messages.push_back(build<J>(m));
  o["messages"] = std::move(messages);
  if (r.system) o["system"] = *r.system;
  // A list that is present but empty is still written, as "tools":[]; only an unset one is left
  // out.
  if (r.tools) {
    J tools = J::array();
    for (const auto& t : *r.tools) tools.push_back(build<J>(t));
    o["tools"] = std::move(tools);
  }
  if (r.tool_choice) o["tool_choice"] = build<J>(*r.tool_choice);
  // A false stream flag is not written at all.
  if (r.stream) o["stream"] = true;
  if (r.temperature) o["temperature"] = number<J>(*r.temperature);
  if (r.top_p) o["top_p"] = number<J>(*r.top_p);
  if (r.frequency_penalty) o["frequency_penalty"] = number<J>(*r.frequency_penalty);
  if (r.presence_penalty) o["presence_penalty"] = number<J>(*r.presence_penalty);
  if (r.stop) o["stop"] = *r.stop;
  if (r.reasoning_effort) o["reasoning_effort"] = *r.reasoning_effort;
  return o;
}

// The ordered tree is what makes the text follow field order; the plain nlohmann::json form would
// sort the keys.
template <class T>
std::string compact(const T& record) {
  return json::dump(build<nlohmann::ordered_json>(record));
}

// The compact field-order text of a request written straight from the
// record, with no JSON tree built first: byte for byte what dumping
// build<ordered_json> gives. A schema or a tool input is dumped from its own
// value, whose keys are sorted, which is also the order the ordered form
// copies them in.
using ::json::CompactWriter;

// Mirrors the build overload for the same type. A member added, moved or made optional in one has
// to change the same way in the other, or the two request texts differ.
void write(CompactWriter& w, const ToolResultContentBlock& b) {
  w.open_object();
  std::visit(support::Overload{
                 [&](const ToolResultContentBlock::Text& t) {
                   w.member("type", "text");
                   w.member("text", t.text);
                 },
                 [&](const ToolResultContentBlock::Json& j) {
                   w.member("type", "json");
                   // member is used for strings; a raw JSON value takes the key and the value in
                   // two steps.
                   w.key("value");
                   w.value(j.value);
                 },
                 [&](const ToolResultContentBlock::Image& i) {
                   w.member("type", "image");
                   w.key("source");
                   w.open_object();
                   w.member("type", i.source.type);
                   w.member("media_type", i.source.media_type);
                   w.member("data", i.source.data);
                   w.close_object();
                 },
             },
             b.value);
  w.close_object();
}

// The cases follow the build overload for message blocks, with the same order of members and the
// same conditions for the optional ones. Here an object opened by a case also has to be closed by
// it, since the outer close_object ends only the block itself.
void write(CompactWriter& w, const InputContentBlock& b) {
  using B = InputContentBlock;
  w.open_object();
  std::visit(support::Overload{
                 [&](const B::Text& t) {
                   w.member("type", "text");
                   w.member("text", t.text);
                 },
                 [&](const B::Image& i) {
                   w.member("type", "image");
                   w.key("source");
                   w.open_object();
                   w.member("type", i.source.type);
                   w.member("media_type", i.source.media_type);
                   w.member("data", i.source.data);
                   w.close_object();
                 },
                 [&](const B::Thinking& t) {
                   w.member("type", "thinking");
                   w.member("thinking", t.thinking);
                   // The condition matches the one in build: an unset signature leaves no key
                   // behind.
                   if (t.signature) w.member("signature", *t.signature);
                 },
                 [&](const B::ToolUse& t) {
                   w.member("type", "tool_use");
                   w.member("id", t.id);
                   w.member("name", t.name);
                   w.key("input");
                   w.value(t.input);
                   if (t.thought_signature) w.member("thought_signature", *t.thought_signature);
                 },
                 [&](const B::ToolResult& t) {
                   w.member("type", "tool_result");
                   w.member("tool_use_id", t.tool_use_id);
                   w.key("content");
                   w.open_array();
                   // Overload resolution picks the writer for tool result blocks, which opens and
                   // closes its own object inside this array.
                   for (const auto& c : t.content) write(w, c);
                   w.close_array();
                   // Only true is ever written, so the literal needs no choice.
                   if (t.is_error) {
                     w.key("is_error");
                     w.literal("true");
                   }
                 },
             },
             b.value);
  w.close_object();
}

// The role comes before the content, as in build, and the array is opened and closed even when the
// message has no blocks.
void write(CompactWriter& w, const InputMessage& m) {
  w.open_object();
  w.member("role", m.role);
  w.key("content");
  w.open_array();
  for (const auto& b : m.content) write(w, b);
  w.close_array();
  w.close_object();
}

// Description stands between name and schema when it is set; the schema is dumped from its own
// value.
void write(CompactWriter& w, const ToolDefinition& t) {
  w.open_object();
  w.member("name", t.name);
  if (t.description) w.member("description", *t.description);
  w.key("input_schema");
  w.value(t.input_schema);
  w.close_object();
}

// Writes an object for each kind of choice, so Auto gives {"type":"auto"} and not a bare string.
void write(CompactWriter& w, const ToolChoice& c) {
  w.open_object();
  std::visit(support::Overload{
                 [&](const ToolChoice::Auto&) { w.member("type", "auto"); },
                 [&](const ToolChoice::Any&) { w.member("type", "any"); },
                 [&](const ToolChoice::Tool& t) {
                   w.member("type", "tool");
                   w.member("name", t.name);
                 },
             },
             c.value);
  w.close_object();
}

}  // namespace

// A shorthand for a message of role "user" with a single text block, holding its own copy of the
// text.
InputMessage InputMessage::user_text(std::string_view text) {
  return InputMessage{"user", {InputContentBlock{InputContentBlock::Text{std::string(text)}}}};
}

// This form goes through the ordered tree; to_json_text_with_parts gives the same text without
// one, and also the places of its parts.
std::string to_json_text(const MessageRequest& r) { return compact(r); }

// Writes the request in one pass and notes where the values of some members lie. The spans are
// offsets into the text, not pointers, so they stay valid when the text grows or the result is
// moved.
RequestJsonText to_json_text_with_parts(const MessageRequest& r) {
  RequestJsonText out;
  CompactWriter w(out.text);
  // The span of the member whose value `write_value` writes.
  auto part = [&](std::string_view name, auto&& write_value) {
    // The offset is read after the key is written, so the span covers the value alone. For a model
    // named m the text begins {"model":"m", and the span has offset 9 and length 3, quotes
    // included.
    w.key(name);
    const std::size_t offset = w.size();
    write_value();
    return RequestJsonText::Span{offset, w.size() - offset};
  };
  w.open_object();
  out.model = part("model", [&] { w.string(r.model); });
  // For members without a span in the result, part is called only for its writing and the returned
  // span is dropped.
  part("max_tokens", [&] { w.unsigned_number(r.max_tokens); });
  out.messages = part("messages", [&] {
    w.open_array();
    for (const auto& m : r.messages) write(w, m);
    w.close_array();
  });
  // When the member is unset, nothing is written and its span in the result is not touched.
  if (r.system) out.system = part("system", [&] { w.string(*r.system); });
  if (r.tools) {
    out.tools = part("tools", [&] {
      w.open_array();
      for (const auto& t : *r.tools) write(w, t);
      w.close_array();
    });
  }
  // The span takes in the whole object that write produces, braces included.
  if (r.tool_choice) out.tool_choice = part("tool_choice", [&] { write(w, *r.tool_choice); });
  if (r.stream) part("stream", [&] { w.literal("true"); });
  // The order from here on repeats that of build: sampling values, stop, then reasoning_effort.
  if (r.temperature) part("temperature", [&] { w.number(*r.temperature); });
  if (r.top_p) part("top_p", [&] { w.number(*r.top_p); });
  if (r.frequency_penalty) part("frequency_penalty", [&] { w.number(*r.frequency_penalty); });
  if (r.presence_penalty) part("presence_penalty", [&] { w.number(*r.presence_penalty); });
  // Like tools, a stop list that is set but empty is written as [].
  if (r.stop) {
    part("stop", [&] {
      w.open_array();
      for (const auto& s : *r.stop) w.string(s);
      w.close_array();
    });
  }
  if (r.reasoning_effort) part("reasoning_effort", [&] { w.string(*r.reasoning_effort); });
  w.close_object();
  return out;
}
// The smaller records have only the tree route to text; the write overloads for them serve the
// request writer above.
std::string to_json_text(const InputMessage& m) { return compact(m); }
std::string to_json_text(const InputContentBlock& b) { return compact(b); }
std::string to_json_text(const ToolDefinition& t) { return compact(t); }
std::string to_json_text(const ToolChoice& c) { return compact(c); }
// The value forms use nlohmann::json, whose keys are sorted, so their member order differs from
// that of the texts.
nlohmann::json to_json_value(const MessageRequest& r) { return build<nlohmann::json>(r); }
nlohmann::json to_json_value(const InputMessage& m) { return build<nlohmann::json>(m); }
nlohmann::json to_json_value(const InputContentBlock& b) { return build<nlohmann::json>(b); }
nlohmann::json to_json_value(const ToolDefinition& t) { return build<nlohmann::json>(t); }
nlohmann::json to_json_value(const ToolChoice& c) { return build<nlohmann::json>(c); }

// ---- readers ---------------------------------------------------------------

namespace {

using json::field;

// The position of a tag here is the case number in block_from_value, so a new tag needs its case
// and the order of the two must stay in step.
constexpr std::string_view kBlockTags[] = {"text", "tool_use", "thinking", "redacted_thinking"};
// For deltas the position can also appear in the input itself, because delta_from_value accepts a
// number as tag. Reordering this list would change what such input means.
constexpr std::string_view kDeltaTags[] = {"text_delta", "input_json_delta", "thinking_delta",
                                           "signature_delta"};
// The positions are the case numbers of event_from_value.
constexpr std::string_view kEventTags[] = {"message_start",       "message_delta",
                                           "content_block_start", "content_block_delta",
                                           "content_block_stop",  "message_stop"};

// A reader's outcome: the value, or a message saying why it could not be read.
template <class T>
using Read = std::expected<T, std::string>;

// The tag of an internally tagged object: its "type" member, which may stand
// anywhere among the others. Gives the tag's position in `tags`.
// `allow_index` also accepts an unsigned integer naming the variant by position.
template <std::size_t N>
Read<std::size_t> read_tag(const nlohmann::json& v, std::string_view union_name,
                           const std::string_view (&tags)[N], bool allow_index) {
  if (!v.is_object()) {
    return std::unexpected(
        json::invalid_type(v, "internally tagged enum " + std::string(union_name)));
  }
  auto it = v.find("type");
  if (it == v.end()) return std::unexpected(std::string("missing field `type`"));
  if (it->is_string()) {
    const auto& tag = it->template get_ref<const std::string&>();
    // Tags are compared whole and with case, so "Text" is an unknown variant.
    for (std::size_t i = 0; i < N; ++i) {
      if (tags[i] == tag) return i;
    }
    return std::unexpected(json::unknown_variant(tag, tags));
  }
  // With the delta tags, "type": 1 means input_json_delta. A negative number is not unsigned and
  // falls through to the type error below.
  if (allow_index && it->is_number_unsigned()) {
    auto n = it->template get<std::uint64_t>();
    // The number is checked against N while still 64 bits wide, so the narrowing cast cannot
    // change it.
    if (n < N) return static_cast<std::size_t>(n);
    return std::unexpected("invalid value: integer `" + std::to_string(n) +
                           "`, expected variant index 0 <= i < " + std::to_string(N));
  }
  return std::unexpected(json::invalid_type(*it, "variant identifier"));
}

// Reads the variant body R from the same object (the tag is skipped as an
// unknown key) and wraps it into U.
template <class U, class R>
Read<U> body(const nlohmann::json& v) {
  // The fields come from R's json_table. The variant's record is then moved into U, whose value
  // member holds it.
  auto r = json::read(v, json::record<R>);
  if (!r) return std::unexpected(std::move(r.error()));
  return U{std::move(*r)};
}

// Reads a reply block in two steps over the same object: first the tag, then the fields of the
// variant it names. A failure in either comes back as its message.
Read<OutputContentBlock> block_from_value(const nlohmann::json& v) {
  using B = OutputContentBlock;
  auto tag = read_tag(v, "OutputContentBlock", kBlockTags, false);
  if (!tag) return std::unexpected(std::move(tag.error()));
  switch (*tag) {
    case 0: return body<B, B::Text>(v);
    case 1: return body<B, B::ToolUse>(v);
    case 2: return body<B, B::Thinking>(v);
    // Only position 3 gets here, since read_tag gives no position outside the list.
    default: return body<B, B::RedactedThinking>(v);
  }
}

// Works as block_from_value does, except that the tag may be a number.
Read<ContentBlockDelta> delta_from_value(const nlohmann::json& v) {
  using D = ContentBlockDelta;
  auto tag = read_tag(v, "ContentBlockDelta", kDeltaTags, true);
  if (!tag) return std::unexpected(std::move(tag.error()));
  switch (*tag) {
    case 0: return body<D, D::TextDelta>(v);
    case 1: return body<D, D::InputJsonDelta>(v);
    case 2: return body<D, D::ThinkingDelta>(v);
    default: return body<D, D::SignatureDelta>(v);
  }
}

// The top of the reading chain for a stream event. The bodies of start and delta events lead back
// to block_from_value and delta_from_value through their tables.
Read<StreamEvent> event_from_value(const nlohmann::json& v) {
  auto tag = read_tag(v, "StreamEvent", kEventTags, false);
  if (!tag) return std::unexpected(std::move(tag.error()));
  switch (*tag) {
    case 0: return body<StreamEvent, MessageStartEvent>(v);
    case 1: return body<StreamEvent, MessageDeltaEvent>(v);
    case 2: return body<StreamEvent, ContentBlockStartEvent>(v);
    case 3: return body<StreamEvent, ContentBlockDeltaEvent>(v);
    case 4: return body<StreamEvent, ContentBlockStopEvent>(v);
    // message_stop has no fields to read, so other members of the object are not looked at.
    default: return StreamEvent{MessageStopEvent{}};
  }
}

// These wrap the functions above in the form a table's field takes, so a tagged union can stand as
// a member or, with json::list, as an array's element.
constexpr auto kBlock = json::converted<OutputContentBlock>(&block_from_value);
constexpr auto kDelta = json::converted<ContentBlockDelta>(&delta_from_value);
constexpr auto kEvent = json::converted<StreamEvent>(&event_from_value);

}  // namespace

// Each json_table holds its table in a function-local static: it is built on the first call,
// safely even when threads race for it, and shared by reference afterwards.
const json::Table<OutputContentBlock::Text>& OutputContentBlock::Text::json_table() {
  static const json::Table<Text> t{"Text", field("text", &Text::text, json::text)};
  return t;
}
const json::Table<OutputContentBlock::ToolUse>& OutputContentBlock::ToolUse::json_table() {
  // The input is taken over as whatever JSON value it is; its converter checks nothing and cannot
  // report a failure. thought_signature is the one defaulted field.
  static const json::Table<ToolUse> t{
      "ToolUse", field("id", &ToolUse::id, json::text), field("name", &ToolUse::name, json::text),
      field("input", &ToolUse::input, json::converted<JsonValue>([](const nlohmann::json& v) {
              return Read<JsonValue>(JsonValue(v));
            })),
      field("thought_signature", &ToolUse::thought_signature, json::text).defaulted()};
  return t;
}
const json::Table<OutputContentBlock::Thinking>& OutputContentBlock::Thinking::json_table() {
  // Both fields are defaulted, unlike the text of a text block.
  static const json::Table<Thinking> t{
      "Thinking", field("thinking", &Thinking::thinking, json::text).defaulted(),
      field("signature", &Thinking::signature, json::text).defaulted()};
  return t;
}
const json::Table<OutputContentBlock::RedactedThinking>&
OutputContentBlock::RedactedThinking::json_table() {
  // The data is kept as a raw JSON value, and block_value writes it back in the same form.
  static const json::Table<RedactedThinking> t{
      "RedactedThinking",
      field("data", &RedactedThinking::data, json::converted<JsonValue>([](const nlohmann::json& v) {
              return Read<JsonValue>(JsonValue(v));
            }))};
  return t;
}

const json::Table<Usage>& Usage::json_table() {
  // Every field is defaulted, so a usage object may carry just some of the counts. Token counts
  // are read as 32-bit numbers, cost_units as a 64-bit one.
  static const json::Table<Usage> t{
      "Usage",
      field("input_tokens", &Usage::input_tokens, json::u32).defaulted(),
      field("cache_creation_input_tokens", &Usage::cache_creation_input_tokens, json::u32)
          .defaulted(),
      field("cache_read_input_tokens", &Usage::cache_read_input_tokens, json::u32).defaulted(),
      field("output_tokens", &Usage::output_tokens, json::u32).defaulted(),
      field("cost_units", &Usage::cost_units, json::u64).defaulted(),
      field("cost_currency", &Usage::cost_currency, json::text).defaulted()};
  return t;
}

const json::Table<MessageResponse>& MessageResponse::json_table() {
  using M = MessageResponse;
  // Serves both a whole reply and the message inside a message_start event. Blocks go through
  // kBlock, so their tags are resolved while the list is read.
  static const json::Table<M> t{
      "MessageResponse",
      field("id", &M::id, json::text),
      field("type", &M::type, json::text),
      field("role", &M::role, json::text),
      field("content", &M::content, json::list(kBlock)),
      field("model", &M::model, json::text),
      field("stop_reason", &M::stop_reason, json::text).defaulted(),
      field("stop_sequence", &M::stop_sequence, json::text).defaulted(),
      field("usage", &M::usage, json::record<Usage>).defaulted(),
      field("request_id", &M::request_id, json::text).defaulted()};
  return t;
}

const json::Table<MessageDelta>& MessageDelta::json_table() {
  // Both fields are defaulted, so an empty delta object is enough.
  static const json::Table<MessageDelta> t{
      "MessageDelta", field("stop_reason", &MessageDelta::stop_reason, json::text).defaulted(),
      field("stop_sequence", &MessageDelta::stop_sequence, json::text).defaulted()};
  return t;
}

const json::Table<ContentBlockDelta::TextDelta>& ContentBlockDelta::TextDelta::json_table() {
  // The key and the string type here, and in the three delta tables below, are also spelled out in
  // kVariants of read_delta_fast. A change to one has to be made in the other, or the two paths
  // read the same delta differently.
  static const json::Table<TextDelta> t{"TextDelta",
                                        field("text", &TextDelta::text, json::text)};
  return t;
}
const json::Table<ContentBlockDelta::InputJsonDelta>&
ContentBlockDelta::InputJsonDelta::json_table() {
  static const json::Table<InputJsonDelta> t{
      "InputJsonDelta", field("partial_json", &InputJsonDelta::partial_json, json::text)};
  return t;
}
const json::Table<ContentBlockDelta::ThinkingDelta>&
ContentBlockDelta::ThinkingDelta::json_table() {
  static const json::Table<ThinkingDelta> t{
      "ThinkingDelta", field("thinking", &ThinkingDelta::thinking, json::text)};
  return t;
}
const json::Table<ContentBlockDelta::SignatureDelta>&
ContentBlockDelta::SignatureDelta::json_table() {
  static const json::Table<SignatureDelta> t{
      "SignatureDelta", field("signature", &SignatureDelta::signature, json::text)};
  return t;
}

const json::Table<MessageStartEvent>& MessageStartEvent::json_table() {
  // The message is a full MessageResponse, so the fields that table does not default are needed
  // here too.
  static const json::Table<MessageStartEvent> t{
      "MessageStartEvent",
      field("message", &MessageStartEvent::message, json::record<MessageResponse>)};
  return t;
}
const json::Table<MessageDeltaEvent>& MessageDeltaEvent::json_table() {
  // The usage stands beside the delta, not inside it, and is defaulted.
  static const json::Table<MessageDeltaEvent> t{
      "MessageDeltaEvent", field("delta", &MessageDeltaEvent::delta, json::record<MessageDelta>),
      field("usage", &MessageDeltaEvent::usage, json::record<Usage>).defaulted()};
  return t;
}
const json::Table<ContentBlockStartEvent>& ContentBlockStartEvent::json_table() {
  // The index is the number by which later deltas name this block. It is read as u32, the key type
  // ResponseFold uses for its positions.
  static const json::Table<ContentBlockStartEvent> t{
      "ContentBlockStartEvent", field("index", &ContentBlockStartEvent::index, json::u32),
      field("content_block", &ContentBlockStartEvent::content_block, kBlock)};
  return t;
}
const json::Table<ContentBlockDeltaEvent>& ContentBlockDeltaEvent::json_table() {
  // The delta goes through kDelta, which is the slow path for the events read_delta_fast
  // recognises.
  static const json::Table<ContentBlockDeltaEvent> t{
      "ContentBlockDeltaEvent", field("index", &ContentBlockDeltaEvent::index, json::u32),
      field("delta", &ContentBlockDeltaEvent::delta, kDelta)};
  return t;
}
const json::Table<ContentBlockStopEvent>& ContentBlockStopEvent::json_table() {
  static const json::Table<ContentBlockStopEvent> t{
      "ContentBlockStopEvent", field("index", &ContentBlockStopEvent::index, json::u32)};
  return t;
}

// The text form parses first and then reads through kBlock; the value form below starts from an
// already parsed value and calls the same function.
std::expected<OutputContentBlock, std::string> read_output_block(std::string_view text) {
  return json::read_text(text, kBlock);
}
std::expected<OutputContentBlock, std::string> read_output_block(const nlohmann::json& value) {
  return block_from_value(value);
}
std::expected<MessageResponse, std::string> read_message_response(std::string_view text) {
  // No converter is needed here, because MessageResponse is a plain record with its own table and
  // not a tagged union.
  return json::from_text<MessageResponse>(text);
}
std::expected<MessageResponse, std::string> read_message_response(const nlohmann::json& value) {
  return json::from_value<MessageResponse>(value);
}
std::expected<Usage, std::string> read_usage(std::string_view text) {
  return json::from_text<Usage>(text);
}
std::expected<Usage, std::string> read_usage(const nlohmann::json& value) {
  return json::from_value<Usage>(value);
}
namespace {

// A stream is almost all content_block_delta events, and providers write them
// in one byte layout: {"type":"content_block_delta","index":N,"delta":
// {"type":"<tag>","<field>":"<string>"}}. That layout is recognised here
// directly and only its string goes through the JSON reader; anything that
// differs in the least (spacing, key order, escapes that do not read, extra
// keys) returns none and is read by the general reader, which also gives
// every error. So both paths agree on every input this one accepts.
std::optional<StreamEvent> read_delta_fast(std::string_view text) {
  constexpr std::string_view kHead = R"({"type":"content_block_delta","index":)";
  // Within this function the name hides the converter kDelta declared above.
  constexpr std::string_view kDelta = R"(,"delta":{"type":")";
  struct Variant {
    // A head starts inside the quotes of the tag and ends with the colon before the value. The
    // index is the tag's position in kDeltaTags and picks the case in the switch below.
    std::string_view head;
    int index;
  };
  static constexpr Variant kVariants[] = {
      {R"(text_delta","text":)", 0},
      {R"(input_json_delta","partial_json":)", 1},
      {R"(thinking_delta","thinking":)", 2},
      {R"(signature_delta","signature":)", 3},
  };
  if (!text.starts_with(kHead)) return std::nullopt;
  std::size_t i = kHead.size();
  // The index: a JSON integer without sign or leading zero, within u32.
  std::size_t digits = i;
  // Ten digits are enough for 4294967295, and the largest ten-digit number fits easily in 64 bits,
  // so the sum cannot overflow. An eleventh digit is left standing and fails the comparison with
  // kDelta.
  std::uint64_t index = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 10) {
    index = index * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
  }
  // Refuses a missing number, a leading zero and a value above 32 bits: 0 passes, while 01 and
  // 4294967296 go to the general reader.
  if (i == digits || (text[digits] == '0' && i - digits > 1) || index > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  if (!text.substr(i).starts_with(kDelta)) return std::nullopt;
  i += kDelta.size();
  const Variant* variant = nullptr;
  for (const auto& v : kVariants) {
    // No head is the beginning of another, so the first match is the only one.
    if (text.substr(i).starts_with(v.head)) {
      variant = &v;
      break;
    }
  }
  if (!variant) return std::nullopt;
  i += variant->head.size();
  // From here i stays on the opening quote, which is part of the token handed to the JSON reader.
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  // The end of the string token: the first quote not taken by an escape.
  std::size_t end = i + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  // A backslash moves the scan two characters on, so the quote in a\"b does not end the token. A
  // backslash at the very end can carry it past the size, hence >= and not ==.
  if (end >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(end + 1);
  // The first brace closes the delta, the second the event. A further key would put a comma here
  // and send the text to the general reader.
  if (!rest.starts_with("}}")) return std::nullopt;
  // JSON allows only these four characters as white space after the value.
  for (char c : rest.substr(2)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  }
  // The token goes in with both quotes, end + 1 - i characters: with i at 60 and end at 64 that is
  // 5, three of them content. The reader resolves the escapes, and a string it refuses is left to
  // the general reader for its message.
  auto value = json::read_text(text.substr(i, end + 1 - i), json::text);
  if (!value) return std::nullopt;
  using D = ContentBlockDelta;
  // The cast loses nothing, as larger numbers were turned away above.
  ContentBlockDeltaEvent e{static_cast<std::uint32_t>(index), {}};
  switch (variant->index) {
    case 0: e.delta.value = D::TextDelta{std::move(*value)}; break;
    case 1: e.delta.value = D::InputJsonDelta{std::move(*value)}; break;
    case 2: e.delta.value = D::ThinkingDelta{std::move(*value)}; break;
    default: e.delta.value = D::SignatureDelta{std::move(*value)}; break;
  }
  return StreamEvent{std::move(e)};
}

}  // namespace

std::expected<StreamEvent, std::string> read_stream_event(std::string_view text) {
  // Other events fail at the first comparison, so trying the fast path costs them next to nothing.
  if (auto fast = read_delta_fast(text)) return std::move(*fast);
  return json::read_text(text, kEvent);
}

// ---- reply writers ---------------------------------------------------------

namespace {

// Builds the ordered tree of a reply block, with the tag first as in the request writers. Optional
// signatures are added only when set, and raw JSON values are converted to the ordered type.
nlohmann::ordered_json block_value(const OutputContentBlock& b) {
  using B = OutputContentBlock;
  return std::visit(
      support::Overload{
          [](const B::Text& t) { return json::object().add("type", "text").add("text", t.text).take(); },
          [](const B::ToolUse& t) {
            return json::object()
                .add("type", "tool_use")
                .add("id", t.id)
                .add("name", t.name)
                .add("input", nlohmann::ordered_json(t.input.get()))
                .add_if("thought_signature", t.thought_signature)
                .take();
          },
          [](const B::Thinking& t) {
            return json::object()
                .add("type", "thinking")
                .add("thinking", t.thinking)
                .add_if("signature", t.signature)
                .take();
          },
          [](const B::RedactedThinking& t) {
            return json::object()
                .add("type", "redacted_thinking")
                .add("data", nlohmann::ordered_json(t.data.get()))
                .take();
          },
      },
      b.value);
}

// Writes all six members. Unlike the signatures of a block, an unset cost appears as null instead
// of being left out.
nlohmann::ordered_json usage_value(const Usage& u) {
  return json::object()
      .add("input_tokens", u.input_tokens)
      .add("cache_creation_input_tokens", u.cache_creation_input_tokens)
      .add("cache_read_input_tokens", u.cache_read_input_tokens)
      .add("output_tokens", u.output_tokens)
      .add_or_null("cost_units", u.cost_units)
      .add_or_null("cost_currency", u.cost_currency)
      .take();
}

}  // namespace

std::string to_pretty_json(const OutputContentBlock& block) {
  return json::dump(block_value(block), json::Layout::pretty);
}

// Unset stop_reason, stop_sequence and request_id are written as null, so the reply shows the same
// set of members each time.
std::string to_pretty_json(const MessageResponse& r) {
  nlohmann::ordered_json content = nlohmann::ordered_json::array();
  // The blocks are built before the reply object, which then takes over the finished array.
  for (const auto& b : r.content) content.push_back(block_value(b));
  auto v = json::object()
               .add("id", r.id)
               .add("type", r.type)
               .add("role", r.role)
               .add("content", std::move(content))
               .add("model", r.model)
               .add_or_null("stop_reason", r.stop_reason)
               .add_or_null("stop_sequence", r.stop_sequence)
               .add("usage", usage_value(r.usage))
               .add_or_null("request_id", r.request_id)
               .take();
  return json::dump(v, json::Layout::pretty);
}

// ---- usage -------------------------------------------------------------------

std::uint64_t Usage::total_tokens() const {
  // Widening the first count makes each addition a 64-bit one. Four counts at the 32-bit limit add
  // up to 17179869180, which 32 bits could not hold.
  return std::uint64_t{input_tokens} + cache_creation_input_tokens + cache_read_input_tokens +
         output_tokens;
}

CostBreakdown Usage::estimated_cost_usd(std::string_view model) const {
  const auto tier = runtime::usage::pricing_for_model_or_default(model);
  // Prices are per million tokens: 500000 tokens at 3.0 cost 0.5 * 3.0 = 1.5. The count becomes a
  // double before the division, so small counts do not round to zero.
  auto cost = [](std::uint32_t count, double per_million) {
    return static_cast<double>(count) / 1'000'000.0 * per_million;
  };
  // The values are matched by position, with output second and the cache costs after it, which is
  // not the order of the counts in total_tokens. All are doubles, so a swap would compile.
  return CostBreakdown{cost(input_tokens, tier.input_cost_per_million),
                       cost(output_tokens, tier.output_cost_per_million),
                       cost(cache_creation_input_tokens, tier.cache_creation_cost_per_million),
                       cost(cache_read_input_tokens, tier.cache_read_cost_per_million)};
}

// The state behind a ToolList. The definitions are set in the constructor and then only read, so
// they need no lock; the mutex guards the map of texts. std::less<> lets the map be searched with
// a string_view without building a string.
struct ToolList::Shared {
  std::vector<ToolDefinition> definitions;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const ToolListText>, std::less<>> texts;
};

// Goes through the other constructor so that an empty list also has a shared state; the methods
// below use it without a check.
ToolList::ToolList() : ToolList(std::vector<ToolDefinition>{}) {}

ToolList::ToolList(std::vector<ToolDefinition> definitions) : shared_(std::make_shared<Shared>()) {
  shared_->definitions = std::move(definitions);
}

// The reference points into the shared state and is good only as long as some list still holds
// that state.
const std::vector<ToolDefinition>& ToolList::definitions() const { return shared_->definitions; }

// Gives the text for a format, calling make only when the format is not in the map yet; later
// calls get the stored text whatever make they pass. make runs with the mutex held, so two threads
// never make the same text twice, but it must not call text on this list, which would lock the
// mutex again. If make throws, nothing is stored. The returned pointer keeps the text alive on its
// own.
std::shared_ptr<const ToolListText> ToolList::text(
    std::string_view format, const std::function<ToolListText(const std::vector<ToolDefinition>&)>& make) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->texts.find(format);
  if (it == shared_->texts.end()) {
    it = shared_->texts.emplace(std::string(format), std::make_shared<const ToolListText>(make(shared_->definitions)))
             .first;
  }
  return it->second;
}

bool operator==(const ToolList& a, const ToolList& b) {
  // Lists with the same state are equal without comparing definitions. The stored texts play no
  // part, since they are derived from the definitions.
  return a.shared_ == b.shared_ || a.definitions() == b.definitions();
}

std::string tool_result_image_placeholder(const ImageSource& source) {
  // Base64: three bytes for four characters, less the padding.
  const std::string& data = source.data;
  // Eight characters ending in == give 8 / 4 * 3 = 6, less 2, so 4 bytes. The longer padding is
  // tested first because it also ends with a single =. Empty data gives 0.
  std::size_t bytes = data.size() / 4 * 3;
  if (data.ends_with("==")) bytes -= 2;
  else if (data.ends_with("=")) bytes -= 1;
  return "[image: " + source.media_type + ", " + std::to_string(bytes) + " bytes, not shown to this model]";
}

// Joins a tool result into one text, an item per piece, with images as placeholders and JSON
// values dumped.
std::string flatten_tool_result(const std::vector<ToolResultContentBlock>& content) {
  std::string out;
  bool first = true;
  for (const auto& block : content) {
    // The flag, not an empty out, decides on the separator: an empty first text followed by a
    // gives "\na", so the items stay apart.
    if (!first) out += '\n';
    first = false;
    if (const auto* t = std::get_if<ToolResultContentBlock::Text>(&block.value)) {
      out += t->text;
    } else if (const auto* i = std::get_if<ToolResultContentBlock::Image>(&block.value)) {
      out += tool_result_image_placeholder(i->source);
    } else {
      // Json is the one kind left after the two tests above; std::get would throw on another.
      out += std::get<ToolResultContentBlock::Json>(block.value).value.dump();
    }
  }
  return out;
}

// Replaces images in place, both those standing directly in a message and those inside tool
// results. Other blocks, their order and their number stay as they are.
void images_as_text(std::vector<InputMessage>& messages) {
  for (InputMessage& message : messages) {
    for (InputContentBlock& block : message.content) {
      if (const auto* image = std::get_if<InputContentBlock::Image>(&block.value)) {
        // The placeholder is a finished string before the assignment, which matters because the
        // assignment destroys the image it was made from.
        block.value = InputContentBlock::Text{tool_result_image_placeholder(image->source)};
      } else if (auto* result = std::get_if<InputContentBlock::ToolResult>(&block.value)) {
        for (ToolResultContentBlock& item : result->content)
          if (const auto* i = std::get_if<ToolResultContentBlock::Image>(&item.value))
            item.value = ToolResultContentBlock::Text{tool_result_image_placeholder(i->source)};
      }
    }
  }
}

}  // namespace api::types
