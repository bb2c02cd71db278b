// The records in which velq reads what an OpenAI-compatible chat-completions
// endpoint sends: streamed chunks, whole replies, usage and error bodies.
//
// They are only read. Each record reads from a JSON object by key (unknown
// keys skipped, a repeated key fails with "duplicate field `KEY`", a missing
// required key with "missing field `KEY`") or from a JSON array of its
// field values in declaration order; anything else fails with
// "invalid type: ..., expected struct NAME". Integers take only JSON
// integers in range; an optional field reads null as none. Errors from text
// end with " at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"

namespace json {
template <class R>
class Table;
}  // namespace json

namespace api::providers::openai_compat {

struct PromptTokensDetails {
  std::uint32_t cached_tokens = 0;
  static const json::Table<PromptTokensDetails>& json_table();
  bool operator==(const PromptTokensDetails&) const = default;
};

// Every field has a default: {} is a usage of zeros.
struct OpenAiUsage {
  std::uint32_t prompt_tokens = 0;  // cached tokens included
  std::uint32_t completion_tokens = 0;
  // Null reads as none, which counts as all zero.
  std::optional<PromptTokensDetails> prompt_tokens_details;
  std::optional<std::uint64_t> cost_units;
  std::optional<std::string> cost_currency;
  std::optional<std::uint64_t> quota;  // the cost when cost_units is absent
  static const json::Table<OpenAiUsage>& json_table();
  bool operator==(const OpenAiUsage&) const = default;
};

// Input tokens exclude the cached ones, which are counted as cache reads
// (a cached token is not counted twice); cost units are "cost_units", else
// "quota" (then in currency "vask_point" unless "cost_currency" names one).
types::Usage to_usage(const OpenAiUsage& usage);

// ---- streamed chunks ----

struct DeltaFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // a raw fragment of the JSON text
  static const json::Table<DeltaFunction>& json_table();
  bool operator==(const DeltaFunction&) const = default;
};

struct DeltaToolCall {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  DeltaFunction function;
  static const json::Table<DeltaToolCall>& json_table();
  bool operator==(const DeltaToolCall&) const = default;
};

struct ChunkDelta {
  std::optional<std::string> content;            // "" is present, not absent
  std::optional<std::string> reasoning_content;  // likewise
  // Null and absence both read as none, an empty list.
  std::optional<std::vector<DeltaToolCall>> tool_calls;
  static const json::Table<ChunkDelta>& json_table();
  bool operator==(const ChunkDelta&) const = default;
};

struct ChunkChoice {
  ChunkDelta delta;
  std::optional<std::string> finish_reason;
  static const json::Table<ChunkChoice>& json_table();
  bool operator==(const ChunkChoice&) const = default;
};

struct ChatCompletionChunk {
  // Optional: OpenAI-compatible servers send a last usage chunk without one.
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<ChunkChoice> choices;  // null is refused, absence is empty
  std::optional<OpenAiUsage> usage;
  static const json::Table<ChatCompletionChunk>& json_table();
  bool operator==(const ChatCompletionChunk&) const = default;
};

// ---- whole replies ----

struct ResponseToolFunction {
  std::string name;
  std::string arguments;  // JSON text, kept unparsed
  static const json::Table<ResponseToolFunction>& json_table();
  bool operator==(const ResponseToolFunction&) const = default;
};

struct ResponseToolCall {
  std::string id;
  ResponseToolFunction function;
  static const json::Table<ResponseToolCall>& json_table();
  bool operator==(const ResponseToolCall&) const = default;
};

struct ChatMessage {
  std::string role;
  std::optional<std::string> content;  // a list of parts is refused
  std::optional<std::string> reasoning_content;
  std::vector<ResponseToolCall> tool_calls;  // null is refused, absence is empty
  static const json::Table<ChatMessage>& json_table();
  bool operator==(const ChatMessage&) const = default;
};

struct ChatChoice {
  ChatMessage message;
  std::optional<std::string> finish_reason;
  static const json::Table<ChatChoice>& json_table();
  bool operator==(const ChatChoice&) const = default;
};

struct ChatCompletionResponse {
  std::string id;
  std::string model;
  std::vector<ChatChoice> choices;
  std::optional<OpenAiUsage> usage;
  static const json::Table<ChatCompletionResponse>& json_table();
  bool operator==(const ChatCompletionResponse&) const = default;
};

// ---- error bodies ----

// In the array form both fields are required.
struct ErrorBody {
  std::optional<std::string> type;
  std::optional<std::string> message;
  static const json::Table<ErrorBody>& json_table();
  bool operator==(const ErrorBody&) const = default;
};

struct ErrorEnvelope {
  ErrorBody error;
  static const json::Table<ErrorEnvelope>& json_table();
  bool operator==(const ErrorEnvelope&) const = default;
};

// Readers of one JSON text holding exactly one value.
std::expected<ChatCompletionChunk, std::string> read_chunk(std::string_view text);
// The chunk in the plain object form servers write, read in one pass; none
// for any other text (read_chunk then decides) and for a chunk with a
// top-level "error" member, which may be the provider's error.
std::optional<ChatCompletionChunk> read_plain_chunk(std::string_view text);
// The same into an existing chunk, reusing its storage (a stream reads
// thousands of chunks of one shape); `out` is unspecified when it fails.
bool read_plain_chunk_into(std::string_view text, ChatCompletionChunk& out);
std::expected<ChatCompletionResponse, std::string> read_chat_completion(std::string_view text);
std::expected<ErrorEnvelope, std::string> read_error_envelope(std::string_view text);
std::expected<OpenAiUsage, std::string> read_usage(std::string_view text);

}  // namespace api::providers::openai_compat
