// The provider-neutral vocabulary of model requests, reply content blocks,
// replies, usage and stream events, with their JSON forms.
//
// Requests are only written (compact text in field order, or a JSON value);
// replies and blocks are read from provider JSON and written pretty by the
// prompt cache; stream events are only read. Readers ignore keys a record
// does not list, reject unknown tags, and fail with the JSON reader's message
// (followed by " at line L column C" when reading text).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/value.h"

namespace json {
template <class R>
class Table;
}  // namespace json

namespace api::types {

// An arbitrary JSON value held by pointer (json/value.h).
using JsonValue = ::json::Value;

// ---- request records (written only) ------------------------------------

struct ImageSource {
  std::string type = "base64";
  std::string media_type;
  std::string data;
  bool operator==(const ImageSource&) const = default;
};

struct ToolResultContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Json {
    JsonValue value;
    bool operator==(const Json&) const = default;
  };
  // An image a tool returned (an MCP tool's image content), sent as an image
  // where the provider takes images in tool results.
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };
  std::variant<Text, Json, Image> value;
  bool operator==(const ToolResultContentBlock&) const = default;
};

// The line an image of a tool result becomes for a provider that takes no
// images there: "[image: {media type}, {n} bytes, not shown to this model]".
std::string tool_result_image_placeholder(const ImageSource& source);

// A tool result's content as one text: text blocks as they are, JSON blocks
// as compact JSON, images as their placeholder line, joined by "\n" (the
// empty text for no blocks).
std::string flatten_tool_result(const std::vector<ToolResultContentBlock>& content);

struct InputContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };
  struct Thinking {
    std::string thinking;
    std::optional<std::string> signature;
    bool operator==(const Thinking&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    JsonValue input;
    std::optional<std::string> thought_signature;
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::vector<ToolResultContentBlock> content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  std::variant<Text, Image, Thinking, ToolUse, ToolResult> value;
  bool operator==(const InputContentBlock&) const = default;
};

struct InputMessage {
  std::string role;
  std::vector<InputContentBlock> content;

  // A "user" message of one text block.
  static InputMessage user_text(std::string_view text);
  bool operator==(const InputMessage&) const = default;
};

// Every image in `messages`, a user's or a tool result's, as its
// placeholder line (tool_result_image_placeholder): what a model that takes
// no images is sent instead.
void images_as_text(std::vector<InputMessage>& messages);

struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  JsonValue input_schema;
  bool operator==(const ToolDefinition&) const = default;
};

// A tool list's request text in one body writer's format, made once for a
// tool set, with what a request digest takes of it (prompt_cache.cpp), so
// that a long list is neither written nor hashed again for every request.
struct ToolListText {
  std::string text;
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t fnv1a64 = 0;
};

// The tools a request offers: a shared, unchanging list (copies share it),
// which keeps each writer's text of it once that writer has made it.
class ToolList {
 public:
  ToolList();
  ToolList(std::vector<ToolDefinition> definitions);  // NOLINT: implicit by design

  const std::vector<ToolDefinition>& definitions() const;
  std::vector<ToolDefinition>::const_iterator begin() const { return definitions().begin(); }
  std::vector<ToolDefinition>::const_iterator end() const { return definitions().end(); }
  std::size_t size() const { return definitions().size(); }
  bool empty() const { return definitions().empty(); }
  const ToolDefinition& operator[](std::size_t i) const { return definitions()[i]; }

  // The text `format` names, made by `make` the first time it is asked for
  // (one call at a time; later callers wait for the first).
  std::shared_ptr<const ToolListText> text(
      std::string_view format, const std::function<ToolListText(const std::vector<ToolDefinition>&)>& make) const;

  friend bool operator==(const ToolList& a, const ToolList& b);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct ToolChoice {
  struct Auto {
    bool operator==(const Auto&) const = default;
  };
  struct Any {
    bool operator==(const Any&) const = default;
  };
  struct Tool {
    std::string name;
    bool operator==(const Tool&) const = default;
  };
  std::variant<Auto, Any, Tool> value;
  bool operator==(const ToolChoice&) const = default;
};

// Prompt-cache hints; never part of the request's JSON form.
struct CacheHints {
  std::optional<std::string> static_system;
  std::optional<std::string> dynamic_system;
  bool cache_last_message = false;
  bool operator==(const CacheHints&) const = default;
};

// What a body writer keeps of a body it wrote, for a later request whose
// history starts with the same messages (opaque to the history source).
struct WrittenPrefix {
  virtual ~WrittenPrefix() = default;
};

// A history handed to a request one converted message at a time, for writers
// that write each message as it comes (the Anthropic body) instead of
// holding the whole history converted beside the session it came from.
class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // Calls `visit` with each message in order; may be called more than once.
  virtual void each(const std::function<void(InputMessage&&)>& visit) const = 0;
  // About the bytes of the history's texts, for sizing a body up front.
  virtual std::size_t size_hint() const = 0;

  // For a writer whose text of a message depends on that message alone
  // (the last one aside, which may take a marker): the record it kept of an
  // earlier body (keep_written_prefix), handed back while the history still
  // starts with the messages it was written from, so that a later request
  // (the history only grows between turns) writes only what was added. The
  // record is taken: a writer hands back the new one it makes. Sets
  // `position` to where each_from goes on; none when there is no record, it
  // is `writer`'s no more (one's text is not another's) or the messages it
  // came from changed.
  virtual std::shared_ptr<WrittenPrefix> take_written_prefix(std::string_view /*writer*/,
                                                             std::size_t& /*position*/) const {
    return nullptr;
  }
  // As each, from a position take_written_prefix gave; `visit` also
  // receives each message's position, where a later request may go on after
  // the messages ahead of it.
  virtual void each_from(std::size_t /*position*/,
                         const std::function<void(InputMessage&&, std::size_t position)>& visit) const {
    each([&](InputMessage&& m) { visit(std::move(m), 0); });
  }
  // Keeps `record`, written from the messages ahead of `position`, for
  // later requests; a source may keep it or not.
  virtual void keep_written_prefix(std::string_view /*writer*/, std::shared_ptr<WrittenPrefix> /*record*/,
                                   std::size_t /*position*/) const {}
};

struct MessageRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<InputMessage> messages;
  std::optional<std::string> system;
  std::optional<ToolList> tools;
  std::optional<ToolChoice> tool_choice;
  bool stream = false;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::optional<std::vector<std::string>> stop;
  std::optional<std::string> reasoning_effort;
  std::optional<CacheHints> cache_hints;
  // When set, the history's messages, ahead of those in `messages`; only a
  // provider whose body writer takes it gets a request with one (equal when
  // it is the same source). Valid while the request is in use.
  std::shared_ptr<const HistorySource> history = nullptr;
  // Not sent: how long a streamed reply may go without a byte before the
  // attempt ends (the HTTP client's stall limit when none).
  std::optional<std::chrono::milliseconds> stream_idle_timeout;
  bool operator==(const MessageRequest&) const = default;
};

// A digest's state over a body's first bytes, and the cell one is left in
// for a later body (prompt_cache.h).
struct DigestState;
struct DigestCell;

// Compact JSON text in writing order; absent optionals and a false `stream`
// are left out; non-finite sampling values are written as null.
std::string to_json_text(const MessageRequest& request);
std::string to_json_text(const InputMessage& message);
std::string to_json_text(const InputContentBlock& block);
std::string to_json_text(const ToolDefinition& tool);
std::string to_json_text(const ToolChoice& choice);
// The request's compact text (exactly to_json_text) with where the values of
// its members sit in it, so that those who need a member's text (the prompt
// cache's fingerprint, the token estimate's sizes) and those who need the
// whole text share one serialisation.
struct RequestJsonText {
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::string text;
  Span model;
  Span messages;
  std::optional<Span> system;
  std::optional<Span> tools;
  std::optional<Span> tool_choice;
  // The tool list's text when the writer took it from the request's
  // ToolList: it is what `tools` spans, hashed already.
  std::shared_ptr<const ToolListText> tools_text;
  // When the text starts with an earlier body's first bytes: the state a
  // digest of that body had reached there (prompt_cache.cpp), so only the
  // rest is hashed.
  std::shared_ptr<const DigestState> digest_from;
  // Where a digest of this text leaves its state for a later body (the end
  // of the messages a writer kept; 0: nowhere), and the cell it goes to.
  std::size_t digest_keep_at = 0;
  std::shared_ptr<DigestCell> digest_keep;

  std::string_view part(Span span) const { return std::string_view(text).substr(span.offset, span.size); }
};
RequestJsonText to_json_text_with_parts(const MessageRequest& request);
// The same keys and omissions as a JSON value (keys then sort by byte order).
nlohmann::json to_json_value(const MessageRequest& request);
nlohmann::json to_json_value(const InputMessage& message);
nlohmann::json to_json_value(const InputContentBlock& block);
nlohmann::json to_json_value(const ToolDefinition& tool);
nlohmann::json to_json_value(const ToolChoice& choice);

// ---- reply content blocks ------------------------------------------------

struct OutputContentBlock {
  struct Text {
    std::string text;
    static const json::Table<Text>& json_table();
    bool operator==(const Text&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    JsonValue input;
    std::optional<std::string> thought_signature;
    static const json::Table<ToolUse>& json_table();
    bool operator==(const ToolUse&) const = default;
  };
  struct Thinking {
    std::string thinking;
    std::optional<std::string> signature;
    static const json::Table<Thinking>& json_table();
    bool operator==(const Thinking&) const = default;
  };
  struct RedactedThinking {
    JsonValue data;
    static const json::Table<RedactedThinking>& json_table();
    bool operator==(const RedactedThinking&) const = default;
  };
  std::variant<Text, ToolUse, Thinking, RedactedThinking> value;
  bool operator==(const OutputContentBlock&) const = default;
};

std::expected<OutputContentBlock, std::string> read_output_block(std::string_view text);
std::expected<OutputContentBlock, std::string> read_output_block(const nlohmann::json& value);
// Indented JSON (two spaces), "type" first; absent signatures are left out.
std::string to_pretty_json(const OutputContentBlock& block);

// ---- replies and usage -----------------------------------------------------

// Dollar amounts of a usage, priced per model.
struct CostBreakdown {
  double input_usd = 0;
  double output_usd = 0;
  double cache_creation_usd = 0;
  double cache_read_usd = 0;
  double total_usd() const { return input_usd + output_usd + cache_creation_usd + cache_read_usd; }
  bool operator==(const CostBreakdown&) const = default;
};

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint64_t> cost_units;
  std::optional<std::string> cost_currency;

  // Sum of the four counts (64-bit, so it cannot wrap).
  std::uint64_t total_tokens() const;
  // Prices the four counts by the model's tier in the session model's price
  // table; a model it does not know gets the 15 / 75 / 18.75 / 1.5
  // dollars-per-million fallback. Never fails; the amounts are not rounded.
  CostBreakdown estimated_cost_usd(std::string_view model) const;
  static const json::Table<Usage>& json_table();
  bool operator==(const Usage&) const = default;
};

struct MessageResponse {
  std::string id;
  std::string type;
  std::string role;
  std::vector<OutputContentBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  Usage usage;
  std::optional<std::string> request_id;
  static const json::Table<MessageResponse>& json_table();
  bool operator==(const MessageResponse&) const = default;
};

std::expected<MessageResponse, std::string> read_message_response(std::string_view text);
std::expected<MessageResponse, std::string> read_message_response(const nlohmann::json& value);
std::expected<Usage, std::string> read_usage(std::string_view text);
std::expected<Usage, std::string> read_usage(const nlohmann::json& value);
// Pretty JSON with all nine members (absent optionals as null).
std::string to_pretty_json(const MessageResponse& response);

// ---- stream events (read only) ---------------------------------------------

struct MessageDelta {
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  static const json::Table<MessageDelta>& json_table();
  bool operator==(const MessageDelta&) const = default;
};

struct ContentBlockDelta {
  struct TextDelta {
    std::string text;
    static const json::Table<TextDelta>& json_table();
    bool operator==(const TextDelta&) const = default;
  };
  struct InputJsonDelta {
    std::string partial_json;
    static const json::Table<InputJsonDelta>& json_table();
    bool operator==(const InputJsonDelta&) const = default;
  };
  struct ThinkingDelta {
    std::string thinking;
    static const json::Table<ThinkingDelta>& json_table();
    bool operator==(const ThinkingDelta&) const = default;
  };
  struct SignatureDelta {
    std::string signature;
    static const json::Table<SignatureDelta>& json_table();
    bool operator==(const SignatureDelta&) const = default;
  };
  std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta> value;
  bool operator==(const ContentBlockDelta&) const = default;
};

struct MessageStartEvent {
  MessageResponse message;
  static const json::Table<MessageStartEvent>& json_table();
  bool operator==(const MessageStartEvent&) const = default;
};
struct MessageDeltaEvent {
  MessageDelta delta;
  Usage usage;
  static const json::Table<MessageDeltaEvent>& json_table();
  bool operator==(const MessageDeltaEvent&) const = default;
};
struct ContentBlockStartEvent {
  std::uint32_t index = 0;
  OutputContentBlock content_block;
  static const json::Table<ContentBlockStartEvent>& json_table();
  bool operator==(const ContentBlockStartEvent&) const = default;
};
struct ContentBlockDeltaEvent {
  std::uint32_t index = 0;
  ContentBlockDelta delta;
  static const json::Table<ContentBlockDeltaEvent>& json_table();
  bool operator==(const ContentBlockDeltaEvent&) const = default;
};
struct ContentBlockStopEvent {
  std::uint32_t index = 0;
  static const json::Table<ContentBlockStopEvent>& json_table();
  bool operator==(const ContentBlockStopEvent&) const = default;
};
struct MessageStopEvent {
  bool operator==(const MessageStopEvent&) const = default;
};

struct StreamEvent {
  std::variant<MessageStartEvent, MessageDeltaEvent, ContentBlockStartEvent,
               ContentBlockDeltaEvent, ContentBlockStopEvent, MessageStopEvent>
      value;
  bool operator==(const StreamEvent&) const = default;
};

// Reads one event from a text holding exactly one JSON value.
std::expected<StreamEvent, std::string> read_stream_event(std::string_view text);

}  // namespace api::types
