// The ACP prompt turn: session/prompt's content, its answer, and the bridges
// between a running turn and the client.
//
// A turn has three parts. The handler (on the dispatch loop) checks the
// content and starts the turn task on a thread of its own. The task starts
// the blocking body on the connection's pool and forwards what the body
// queues, in a fixed priority at every wake: session updates first, then a
// permission request, then a question, then the body's end. It asks the
// client itself (session/request_permission, _velq/ask_user_question) and
// hands the answer back to the waiting body; the body (delegate lock held)
// installs the question bridge, adds the images and runs the slash command
// or the turn. When the body has ended the task sends the updates still
// queued and answers the request.
//
// A session/cancel while the task waits for the client ends that wait at
// once: the permission is denied ("user cancelled permission prompt"), the
// question fails ("question cancelled") and the client's late answer is
// dropped. When the input ends, waits fail at once the same way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/acp/sdk_delegate.h"
#include "runtime/conversation/observer.h"
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/question_prompter.h"
#include "runtime/jsonrpc/connection.h"

namespace runtime::acp_sdk_server {

// ---- content, answer, error text ----

struct PromptContent {
  std::string text;
  std::vector<PromptImage> images;
};

// Trimmed non-empty texts joined with "\n" and the images in order. A
// resource link becomes a text line naming it (name, uri, mime type), an
// embedded resource its uri and text, or one line saying its binary content
// was left out; audio gets such a line too. Nothing is dropped unsaid.
// InvalidParams when neither text nor image is left.
std::expected<PromptContent, AcpError> extract_content_from_blocks(const nlohmann::json& blocks);

// The "velloq" object of the answer's "_meta", keys in byte order.
nlohmann::json velloq_meta_from_prompt_usage(const PromptUsage& usage);

// {"stopReason"} or, with usage, {"_meta": {"velloq"}, "stopReason", "usage"}.
nlohmann::json prompt_response(const PromptOutcome& outcome);

// A tool call's input and output in a tool_call or tool_call_update (and
// the permission request's toolCall): every schema a client may check,
// older ones included, takes only objects there. An input that is an
// object becomes "rawInput"; an output that is one becomes "rawOutput",
// any other output (text, an array) the call's text "content".
void set_raw_input(nlohmann::json& call, std::string_view input);
void set_raw_output(nlohmann::json& call, std::string_view output);

// The session/update message of `update` for `session_id`, compact.
std::string session_update_message(std::string_view session_id, const nlohmann::json& update);
// The same for a text chunk ("agent_message_chunk" or
// "agent_thought_chunk"), written without building a JSON value: the
// streaming path of every delta.
std::string chunk_update_message(std::string_view session_id, std::string_view kind, std::string_view text);
// The same, appended to `out`.
void append_chunk_update_message(std::string& out, std::string_view session_id, std::string_view kind,
                                 std::string_view text);

// ---- the turn's queues ----

// What one agent request to the client settles with.
template <class T>
class OneShot {
 public:
  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  T wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

using QuestionResult = std::expected<std::vector<permissions::QuestionPromptAnswer>, std::string>;

struct PermissionItem {
  permissions::PermissionRequest request;
  // The "tool_call" update's id for the call that asks, so the client can
  // put the question on that call's card; empty when none is open.
  std::string tool_call_id;
  std::shared_ptr<OneShot<permissions::PermissionPromptDecision>> reply;
};

struct QuestionItem {
  std::string call_id;
  permissions::QuestionPromptRequest request;
  std::shared_ptr<OneShot<QuestionResult>> reply;
};

// The three channels of one turn behind one lock, so the forwarding loop
// waits on all of them at once. A channel closes when its sender goes; the
// loop forwards the others until the body's end all the same.
class TurnChannels {
 public:
  struct State {
    // Whole session/update messages, each ended by LF, in order: ready to
    // be written as they stand, the queue in one write.
    std::string notifications;
    std::deque<PermissionItem> permissions;
    std::deque<QuestionItem> questions;
    bool notifications_closed = false;
    bool permissions_closed = false;
    bool questions_closed = false;
    bool reader_gone = false;  // the forwarding loop has ended
    bool body_done = false;
    std::optional<std::expected<PromptOutcome, AcpError>> result;
    // Tool calls told as "tool_call" and not yet finished, oldest first:
    // (id, tool name). The engine runs them in order, so the one asking
    // for permission is the oldest of its name.
    std::vector<std::pair<std::string, std::string>> open_calls;
  };

  // False when the reader is gone (the item is dropped). `message` is one
  // compact JSON value.
  bool push_notification(std::string_view message);
  // A text chunk's message (chunk_update_message), written straight into
  // the queue.
  bool push_chunk(std::string_view session_id, std::string_view kind, std::string_view text);
  bool push_permission(PermissionItem item);
  bool push_question(QuestionItem item);
  void open_call(std::string_view id, std::string_view name);
  void close_call(std::string_view id);
  // The open call of `tool_name` (oldest first); empty when none is.
  std::string open_call_id(std::string_view tool_name);
  void close_notifications();
  void close_permissions();
  void close_questions();
  void finish_body(std::expected<PromptOutcome, AcpError> result);

  std::mutex mutex;
  std::condition_variable cv;
  State state;

 private:
  template <class F>
  bool update(F&& f);
  // Appends one message through `write(out)` and its LF; wakes the loop
  // only when the queue was empty.
  template <class F>
  bool append_notification(F&& write);
};

// ---- the bridges ----

// Every callback becomes one session/update; never blocks or fails.
class SdkSessionObserver final : public conversation::RuntimeObserver {
 public:
  SdkSessionObserver(std::string session_id, std::shared_ptr<TurnChannels> channels);
  ~SdkSessionObserver() override;
  SdkSessionObserver(const SdkSessionObserver&) = delete;
  SdkSessionObserver& operator=(const SdkSessionObserver&) = delete;

  void on_thinking_delta(std::string_view text) override;
  void on_text_delta(std::string_view text) override;
  void on_tool_use(std::string_view id, std::string_view name, std::string_view input) override;
  void on_tool_result(std::string_view tool_use_id, std::string_view tool_name, std::string_view output,
                      bool is_error) override;
  // A "tool_call_update" of the running call whose content is the line.
  void on_tool_progress(std::string_view tool_name, std::string_view line) override;

  void push(const nlohmann::json& update);

 private:
  void push_text(std::string_view kind, std::string_view text);
  std::string session_id_;
  std::shared_ptr<TurnChannels> channels_;
};

class AcpPermissionBridge final : public permissions::PermissionPrompter {
 public:
  explicit AcpPermissionBridge(std::shared_ptr<TurnChannels> channels);
  ~AcpPermissionBridge() override;
  AcpPermissionBridge(const AcpPermissionBridge&) = delete;
  AcpPermissionBridge& operator=(const AcpPermissionBridge&) = delete;

  permissions::PermissionPromptDecision decide(const permissions::PermissionRequest& request) override;

 private:
  std::shared_ptr<TurnChannels> channels_;
};

class AcpQuestionBridge final : public permissions::QuestionPrompter {
 public:
  explicit AcpQuestionBridge(std::shared_ptr<TurnChannels> channels);
  ~AcpQuestionBridge() override;
  AcpQuestionBridge(const AcpQuestionBridge&) = delete;
  AcpQuestionBridge& operator=(const AcpQuestionBridge&) = delete;

  QuestionResult ask(const permissions::QuestionPromptRequest& request) override;

 private:
  std::shared_ptr<TurnChannels> channels_;
};

// ---- requests to the client ----

// `prefix` and the Unix time in nanoseconds as 32 lower-case hex digits.
std::string agent_call_id(std::string_view prefix);

// session/request_permission params: the toolCall carries `tool_call_id`
// (the tool call's own id, else a "perm-" id) and the tool's name as
// "title" so the client shows what it approves.
nlohmann::json build_acp_permission_request(const std::string& session_id,
                                            const permissions::PermissionRequest& request,
                                            const std::string& tool_call_id);
// The selected option id, or "" for the cancelled outcome; an error when
// the result has neither shape.
std::expected<std::optional<std::string>, std::string> read_permission_outcome(const nlohmann::json& result);
// Allow only for exactly "allow_once" and "allow_always"; the cancelled
// outcome (none) denies with "user cancelled permission prompt".
permissions::PermissionPromptDecision map_permission_response(const std::optional<std::string>& option_id);

nlohmann::json build_ask_user_question_payload(const std::string& session_id, const std::string& call_id,
                                               const permissions::QuestionPromptRequest& request);
// The answers in reply order, or "deserialize: {reader's text}".
QuestionResult read_ask_user_question_reply(const nlohmann::json& result);

// ---- diagnostics ----

// ~/.orvane/logs/acp-diag.log, beside the default telemetry log.
std::optional<std::filesystem::path> acp_diag_log_path();
// Appends one line (folder 0700, file 0600, never through a link); every
// failure is ignored.
void append_acp_diag_line(std::string_view line);

// ---- the method ----

// Tool names the client answered "allow_always" or "reject_always" for, per
// session, until the session closes. Copies share one table.
class PermissionMemory {
 public:
  PermissionMemory();
  std::optional<bool> find(const std::string& session_id, const std::string& tool) const;
  void remember(const std::string& session_id, const std::string& tool, bool allow) const;
  void forget_session(const std::string& session_id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Registers "session/prompt" on `connection`.
void register_prompt_handler(jsonrpc::Connection& connection, const SharedDelegate& delegate,
                             const AbortRegistry& registry, const PermissionMemory& memory);

}  // namespace runtime::acp_sdk_server
