// The agent interface of the ACP server and the records it shares with the
// method handlers: the delegate operations, their error, the usage report of
// a prompt turn, the server configuration, the shared delegate handle and the
// abort registry.
//
// The server calls every delegate operation from a blocking-pool thread
// through SharedDelegate::exclusive_unless_concurrent. A delegate that is not concurrent() is used
// by one thread at a time (the guard holds the one delegate lock); a
// concurrent one is entered by several at once and locks what it shares
// itself. Prompts of one session start in the order they arrived
// (SharedDelegate::enter_prompt), whatever the delegate. The abort registry
// has a lock of its own; no code holds both.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/config/mcp_config.h"
#include "runtime/config/permission_mode.h"
#include "support/abort_signal.h"

namespace runtime::conversation {
class RuntimeObserver;
}
namespace runtime::permissions {
class PermissionPrompter;
class QuestionPrompter;
}  // namespace runtime::permissions
namespace runtime::jsonrpc {
struct JsonRpcError;
}  // namespace runtime::jsonrpc

namespace runtime::acp_sdk_server {

using HookAbortSignal = support::AbortSignal;
using permissions::PermissionMode;
// Client-given MCP servers by name, in byte order of the names.
using ScopedMcpServers = config::McpServerMap;

// The error of a delegate operation or a method handler.
struct AcpError {
  enum class Kind {
    InvalidParams,  // names something that does not exist or cannot be used
    Internal,       // the agent failed while doing the work
  };
  Kind kind = Kind::Internal;
  std::string message;

  static AcpError invalid_params(std::string text) { return AcpError{Kind::InvalidParams, std::move(text)}; }
  static AcpError internal(std::string text) { return AcpError{Kind::Internal, std::move(text)}; }

  // The text the client is shown before the error answer of a failed turn.
  std::string user_friendly_message() const;

  bool operator==(const AcpError&) const = default;
};

// -32602 "Invalid params" or -32603 "Internal error", the message as data.
jsonrpc::JsonRpcError acp_error_to_sdk(const AcpError& error);

// How a prompt turn ended, as the protocol writes it.
enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };
// "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled".
std::string_view to_string(StopReason reason);

// The session's usage after a turn.
struct CumulativeUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<std::uint64_t> cached_read_tokens;
  std::optional<std::uint64_t> cached_write_tokens;

  bool operator==(const CumulativeUsage&) const = default;
};

// The usage report of one successful prompt turn that used tokens.
struct PromptUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Input, output, cache-creation and cache-read tokens of the turn.
  std::uint64_t total_tokens = 0;
  std::optional<std::uint64_t> cached_read_tokens;
  std::optional<std::uint64_t> cached_write_tokens;
  std::optional<std::uint64_t> context_window_tokens;
  std::optional<std::uint64_t> estimated_session_tokens;
  std::optional<std::uint64_t> cost_units;
  // The cost is counted in the routing proxy's points ("vask_point").
  bool cost_in_points = false;
  std::optional<CumulativeUsage> cumulative;

  bool operator==(const PromptUsage&) const = default;
};

struct PromptOutcome {
  StopReason stop_reason = StopReason::EndTurn;
  // None when the turn used no tokens.
  std::optional<PromptUsage> usage;
};

// A slash command a client may offer its user (available_commands_update).
struct AvailableCommand {
  std::string name;  // without "/"
  std::string description;
  // What the command takes, shown as the input's hint; none: no argument.
  std::optional<std::string> hint;
};

// What session/new and session/load hand back.
struct OpenedSession {
  std::string session_id;
  std::filesystem::path cwd;
  // A copy of the signal installed in the session's engine: firing it
  // cancels a turn running in that session.
  HookAbortSignal abort;
  // For a load: the conversation as session/update messages
  // (session_replay_messages), sent before the answer.
  std::vector<std::string> replay{};
  // The session's slash commands, told to the client after the answer.
  std::vector<AvailableCommand> commands{};
};

struct SessionListing {
  std::string session_id;
  std::filesystem::path cwd;
};

struct PromptImage {
  std::string data;  // base64
  std::string mime_type;
};

// The agent behind the server. Twelve operations, each called with the
// delegate lock held; none answers the client itself except through the
// observer and prompters it is handed during a turn.
class SdkAcpDelegate {
 public:
  virtual ~SdkAcpDelegate() = default;

  virtual std::expected<OpenedSession, AcpError> new_session(std::filesystem::path cwd,
                                                             ScopedMcpServers mcp_servers) = 0;
  // A turn without an interactive permission prompter.
  virtual std::expected<PromptOutcome, AcpError> run_prompt(const std::string& session_id, std::string prompt,
                                                            conversation::RuntimeObserver& observer,
                                                            std::optional<std::string> trace_id) = 0;
  virtual std::expected<PromptOutcome, AcpError> run_prompt_with_prompter(
      const std::string& session_id, std::string prompt, conversation::RuntimeObserver& observer,
      permissions::PermissionPrompter& prompter, std::optional<std::string> trace_id) = 0;
  // Ownership passes to the delegate; the session's earlier one is dropped.
  virtual std::expected<void, AcpError> set_question_prompter(
      const std::string& session_id, std::unique_ptr<permissions::QuestionPrompter> prompter) = 0;
  // The command's text answer goes out through the observer.
  virtual std::expected<void, AcpError> handle_slash_command(const std::string& session_id, std::string_view prompt,
                                                             conversation::RuntimeObserver& observer) = 0;
  virtual std::vector<SessionListing> list_sessions() = 0;
  // True when a session was removed.
  virtual bool close_session(const std::string& session_id) = 0;
  // A text reporting the switch.
  virtual std::expected<std::string, AcpError> set_model(const std::string& session_id,
                                                         const std::string& model_id) = 0;
  // The agent-wide model and the available model ids.
  virtual std::pair<std::string, std::vector<std::string>> get_model_info() = 0;
  virtual std::expected<void, AcpError> set_permission_mode(const std::string& session_id, PermissionMode mode) = 0;
  virtual std::expected<void, AcpError> push_images(const std::string& session_id,
                                                    const std::vector<PromptImage>& images) = 0;
  virtual std::expected<OpenedSession, AcpError> load_session(const std::string& session_id,
                                                              std::filesystem::path cwd,
                                                              ScopedMcpServers mcp_servers) = 0;

  // Whether the operations may run on several threads at once (the
  // delegate locks its own state); false: the server serialises them.
  virtual bool concurrent() const { return false; }
};

// The server configuration; `version` becomes agentInfo.version.
struct SdkAcpConfig {
  std::string version;
};

// The one delegate of a server run behind the one delegate lock. Copies
// share it; the delegate goes when the last copy does.
class SharedDelegate {
 public:
  explicit SharedDelegate(std::unique_ptr<SdkAcpDelegate> delegate);

  // The delegate while the guard lives: for exclusive use unless the
  // delegate is concurrent(). A guard left by an exception unlocks on
  // unwinding, so the next operation runs normally.
  class Guard {
   public:
    SdkAcpDelegate& operator*() const { return *delegate_; }
    SdkAcpDelegate* operator->() const { return delegate_; }

   private:
    friend class SharedDelegate;
    Guard(std::unique_lock<std::mutex> lock, SdkAcpDelegate* delegate)
        : lock_(std::move(lock)), delegate_(delegate) {}
    std::unique_lock<std::mutex> lock_;
    SdkAcpDelegate* delegate_;
  };

  // Blocks until no other operation holds a delegate that is not
  // concurrent(); a concurrent one is handed over at once, with no lock.
  Guard exclusive_unless_concurrent() const;

  // Prompts of one session, in the order they arrived: enter() is called
  // where requests are read, in their order; the ticket's wait() returns
  // once every earlier prompt of the session has let its ticket go.
  // Sessions do not wait for one another.
  class PromptTicket {
   public:
    PromptTicket() = default;
    PromptTicket(PromptTicket&& other) noexcept;
    PromptTicket& operator=(PromptTicket&& other) noexcept;
    ~PromptTicket();
    void wait();

   private:
    friend class SharedDelegate;
    struct Queue;
    PromptTicket(std::shared_ptr<Queue> queue, std::string session_id, std::uint64_t number);
    void release();
    std::shared_ptr<Queue> queue_;
    std::string session_id_;
    std::uint64_t number_ = 0;
  };
  PromptTicket enter_prompt(const std::string& session_id) const;

 private:
  struct State {
    std::mutex mutex;
    std::unique_ptr<SdkAcpDelegate> delegate;
    std::shared_ptr<PromptTicket::Queue> prompts;
  };
  std::shared_ptr<State> state_;
};

// Session id -> that session's abort signal, behind its own lock. Copies
// share one map.
class AbortRegistry {
 public:
  AbortRegistry();

  // Replaces a signal stored under `session_id` without firing it.
  void insert(std::string session_id, HookAbortSignal signal) const;
  // Drops the entry, if any, without firing it.
  void remove(const std::string& session_id) const;
  // A copy of the session's signal; fire it after this returns, outside the
  // registry lock.
  std::optional<HookAbortSignal> find(const std::string& session_id) const;
  std::size_t size() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::unordered_map<std::string, HookAbortSignal> signals;
  };
  std::shared_ptr<State> state_;
};

AbortRegistry new_abort_registry();

}  // namespace runtime::acp_sdk_server
