// RuntimeObserver: how a turn's progress reaches the user. Every front end
// (terminal view, full-screen interface, JSON output, ACP session updates,
// sub-agent records) implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/session/session.h"

namespace runtime::conversation {

using session::MessageUsage;

struct AssistantEvent;

// Told about a turn as it runs; notifications only, on the turn's thread
// (on_tool_progress may also come from a tool's reader thread, never two at
// once). Every event has an empty default so an observer takes what it needs.
class RuntimeObserver {
 public:
  virtual ~RuntimeObserver() = default;
  // A model request is about to be sent (iteration counts from 1).
  virtual void on_model_request(std::uint64_t iteration) { (void)iteration; }
  virtual void on_thinking_delta(std::string_view text) { (void)text; }
  // A whole thinking block of a reply that was not streamed (its character
  // count; none when redacted), told by the model client before the block's
  // text arrives as a thinking delta.
  virtual void on_thinking_block(std::optional<std::size_t> chars, bool redacted) { (void)chars, (void)redacted; }
  virtual void on_text_delta(std::string_view text) { (void)text; }
  // The model's reply is complete (tool uses, if any, were told already).
  virtual void on_message_stop() {}
  // The model asked for a tool; it has not run yet.
  virtual void on_tool_use(std::string_view id, std::string_view name, std::string_view input) {
    (void)id, (void)name, (void)input;
  }
  // The tool passed hooks and permissions and now runs.
  virtual void on_tool_started(std::string_view id, std::string_view name) { (void)id, (void)name; }
  // A running tool's live output (a shell command's latest lines, an MCP
  // server's progress) as one line of plain text, not yet made safe for a
  // terminal.
  virtual void on_tool_progress(std::string_view tool_name, std::string_view line) { (void)tool_name, (void)line; }
  // A running tool talks to the user itself (a plan review): live status
  // drawing stops until the matching call with false.
  virtual void on_user_dialogue(bool active) { (void)active; }
  virtual void on_tool_result(std::string_view tool_use_id, std::string_view tool_name, std::string_view output,
                              bool is_error) {
    (void)tool_use_id, (void)tool_name, (void)output, (void)is_error;
  }
  // The usage of one model response, once it is known.
  virtual void on_usage(const MessageUsage& usage) { (void)usage; }
};

// Tells `observer` what one event of a model reply shows (the engine does
// this for every event it reads).
void notify_assistant_event(RuntimeObserver& observer, const AssistantEvent& event);

}  // namespace runtime::conversation
