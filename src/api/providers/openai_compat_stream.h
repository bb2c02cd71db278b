// The translation of streamed OpenAI-compatible replies into provider-neutral
// stream events, one state per reply: chat-completions chunks
// (ChatStreamState) or Responses frames (ResponsesStreamState).
//
// Both give the same shape as the Anthropic stream: message_start, then for
// each content block its start, deltas and stop, then message_delta and
// message_stop from finish(). Blocks follow one another: each takes its index
// from a counter when it starts, and starting a block stops the one open
// before it, so no delta or stop ever reaches a block that has not started or
// has already stopped. Reasoning after text or a tool call therefore opens a
// new thinking block rather than reopening the first one.
//
// Parallel tool calls may stream their arguments interleaved (chat chunks
// by "index", Responses events by "output_index"), so each call is built on
// its own and emitted whole (start, its arguments as one delta, stop) once
// its part of the reply has ended, in index order. Arguments past what the
// tool takes are refused by their length as they arrive (tool_input_cap.h).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/error.h"
#include "api/tool_input_cap.h"
#include "api/providers/openai_compat_records.h"
#include "api/providers/openai_compat_sse.h"
#include "api/types.h"

namespace api::providers::openai_compat {

// Numbers blocks in order of appearance and keeps at most one open.
class BlockSequence {
 public:
  enum class Kind { None, Thinking, Text, Tool };

  Kind open_kind() const { return open_; }
  std::uint32_t open_index() const { return open_index_; }
  // Stops the open block, then starts `block` at the next index.
  std::uint32_t open(std::vector<types::StreamEvent>& events, Kind kind, types::OutputContentBlock block);
  // Stops the open block; returns what it was (None: nothing was open).
  Kind close(std::vector<types::StreamEvent>& events);

 private:
  Kind open_ = Kind::None;
  std::uint32_t open_index_ = 0;
  std::uint32_t next_index_ = 0;
};

// One whole tool call as the next block: its start (input {}), its arguments
// as one input_json_delta (none when empty) and its stop.
void emit_whole_tool_call(BlockSequence& blocks, std::vector<types::StreamEvent>& events, std::string id,
                          std::string name, std::string arguments);

// "stop" → "end_turn", "tool_calls" → "tool_use", anything else unchanged.
std::string map_finish_reason(std::string_view reason);

class ChatStreamState {
 public:
  explicit ChatStreamState(std::string model);

  // Appends the chunk's events to `events`; the texts it keeps are moved
  // out of the chunk.
  void ingest_chunk(ChatCompletionChunk& chunk, std::vector<types::StreamEvent>& events);
  // The closing events; empty on later calls, and when no message started.
  std::vector<types::StreamEvent> finish();

  // A choice carried a finish reason: the provider ended its reply.
  bool finish_reason_seen() const { return finish_reason_seen_; }
  const std::optional<types::Usage>& usage() const { return usage_; }
  const std::string& model() const { return fallback_model_; }

 private:
  struct ToolCallState {
    std::optional<std::string> id;
    std::optional<std::string> name;
    tool_input_cap::StreamedToolInput arguments;
    bool emitted = false;
  };

  void ensure_message_started(std::vector<types::StreamEvent>& events);
  void ingest_tool_fragment(DeltaToolCall& fragment, std::vector<types::StreamEvent>& events);
  // Every call not emitted yet, in index order; a call that never got a
  // name is dropped.
  void emit_tool_calls(std::vector<types::StreamEvent>& events);

  std::string fallback_model_;
  std::optional<std::string> message_id_;
  std::optional<std::string> response_model_;
  std::optional<types::Usage> usage_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint32_t, ToolCallState> tool_calls_;
  BlockSequence blocks_;
  bool message_started_ = false;
  bool finish_reason_seen_ = false;
  bool finished_ = false;
};

class ResponsesStreamState {
 public:
  explicit ResponsesStreamState(std::string model);

  // "error" and "response.failed" end the stream with the ApiError::Api they
  // describe; data that is not JSON fails as ApiError::Json.
  std::expected<std::vector<types::StreamEvent>, error::ApiError> ingest_frame(const ResponsesSseFrame& frame);
  std::vector<types::StreamEvent> finish();

  // "response.completed" or "response.incomplete" arrived.
  bool provider_finished() const { return provider_finished_; }
  const std::optional<types::Usage>& usage() const { return usage_; }
  const std::string& model() const { return model_; }

 private:
  struct ToolCall {
    std::string call_id;
    std::string name;
    tool_input_cap::StreamedToolInput arguments;
    bool done = false;  // its arguments or its item are done
    bool emitted = false;
  };

  void ensure_message_started(std::vector<types::StreamEvent>& events);
  void ensure_thinking_block(std::vector<types::StreamEvent>& events);
  void ensure_text_block(std::vector<types::StreamEvent>& events);
  // The calls not emitted yet, in output-index order: all of them, or (not
  // `all`) those up to the first that is still streaming.
  void emit_tool_calls(std::vector<types::StreamEvent>& events, bool all);
  // The call at `output_index` has finished streaming.
  void end_tool_call(std::uint32_t output_index, std::vector<types::StreamEvent>& events);
  void take_usage(const nlohmann::json& response);

  std::string model_;
  std::optional<types::Usage> usage_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint32_t, ToolCall> tool_calls_;  // by output index
  BlockSequence blocks_;
  bool message_started_ = false;
  bool reasoning_seen_ = false;  // the open thinking block got reasoning text
  bool provider_finished_ = false;
  bool finished_ = false;
};

using MessageStreamState = std::variant<ChatStreamState, ResponsesStreamState>;

}  // namespace api::providers::openai_compat
