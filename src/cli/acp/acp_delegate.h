// The command line's ACP agent: AcpSdkDelegate implements the server's
// delegate interface (SdkAcpDelegate) over AcpCliAgent, which holds the
// agent-wide defaults of the command line and the open sessions, each one
// session-lifetime runtime built for one working directory.
//
// Operations come from several threads at once (the server does not
// serialise this delegate): a lock guards the session map and the
// agent-wide model, and each session has a lock of its own that an
// operation on it holds (a whole turn, a model switch), so turns of
// different sessions run side by side and a listing answers during a turn.
// Opening sessions (new, load, bringing a released one back) is serialised
// among itself. Every directory-dependent step (model default, permission
// default, configuration, system prompt, the tools) is given the session's
// directory; the process's current directory is never changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/providers/auth_mode.h"
#include "cli/session/runtime_assembly.h"
#include "cli/session/session_start.h"
#include "runtime/acp/sdk_delegate.h"
#include "runtime/config/velloq_config.h"
#include "runtime/conversation/question_prompter.h"
#include "runtime/session/session.h"
#include "support/build_info.h"

namespace telemetry {
class SessionTracer;
class TelemetrySink;
}

namespace velq::acp {

using runtime::acp_sdk_server::AcpError;
using runtime::acp_sdk_server::OpenedSession;
using runtime::acp_sdk_server::PromptOutcome;
using runtime::acp_sdk_server::ScopedMcpServers;
using runtime::acp_sdk_server::SessionListing;
using runtime::permissions::PermissionMode;

// The canonical absolute path (a relative one against the start
// directory): InvalidParams "params.cwd is not accessible: {}" or
// "params.cwd must be a directory".
std::expected<std::filesystem::path, AcpError> canonical_session_cwd(const std::filesystem::path& directory);

// What session/load accepts over ACP: "last", "latest" or "recent" in any
// case, or a store id (letters, digits, "_", "-", "." and not starting with
// "."). Never a path: a loaded session is written back to its file.
bool is_acp_session_reference(std::string_view reference);

// The model ids a client may offer: `ids` sorted without duplicates, with
// `current` in front unless it is listed in some letter case.
std::vector<std::string> model_info_ids(const std::string& current, std::vector<std::string> ids);

// The context-window guard's threshold: 85 % of the window, truncated.
std::uint64_t context_threshold(std::uint64_t context_window);

// Before a turn: an estimate above the threshold compacts the conversation
// locally (keeping the 2 newest messages) when it has more than 4, and saves
// it to `session_path`; the turn is refused with the single-request or the
// history text when compaction cannot help.
std::expected<void, AcpError> guard_context_window(runtime::conversation::ConversationRuntime& engine,
                                                   std::uint64_t context_window,
                                                   const std::filesystem::path& session_path,
                                                   const std::optional<telemetry::SessionTracer>& tracer);

// What the delegate asks of the command line about a session's directory.
struct AcpDirectoryRules {
  // The configured default replaces exactly "claude-opus-4-6".
  std::function<std::string(const std::filesystem::path& dir, const std::string& model)> resolve_repl_model;
  std::function<PermissionMode(const std::filesystem::path& dir)> default_permission_mode;
  // Configured and built-in aliases.
  std::function<std::string(const std::filesystem::path& dir, const std::string& name)> resolve_model_alias;
  // velloq.json, or an empty configuration.
  std::function<runtime::config::VelloqConfig(const std::filesystem::path&)> load_velloq_config;
};

// The command line's options, agent-wide.
struct AcpAgentOptions {
  // The resolved model; the default of new sessions and of the reports.
  std::string model;
  // Present when the command line named a model: every session uses `model`.
  std::optional<std::string> explicit_model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::set<std::string>> allowed_tools;
  std::optional<api::providers::AuthMode> auth_mode;
  std::optional<PermissionMode> permission_mode;
  // The program's version, reported by "initialize" and in the
  // session-started record.
  std::string version = support::build_info::kVersion;
  // Sessions nobody used for `idle_release`, and the least recently used
  // past `max_open_sessions`, let go of their runtime, files and lock when
  // another session opens; they stay listed and come back on their next use
  // (or session/load). Clients that never close would otherwise run the
  // process out of descriptors.
  std::size_t max_open_sessions = 32;
  std::chrono::seconds idle_release{600};
};

// Stand-ins for tests.
struct AcpAgentSeams {
  // When set, every runtime built traces into it instead of the log file.
  std::shared_ptr<telemetry::TelemetrySink> telemetry;
  // Writes a new session's first snapshot (default: save_to_path).
  std::function<std::expected<void, std::string>(runtime::session::Session&, const std::filesystem::path&)>
      save_session;
};

// One open session. Its fields are used only with `mutex` held (the
// session's lock); `cwd` and `session_id` never change.
struct AcpCliSession {
  AcpCliSession(BuiltRuntime runtime, std::filesystem::path cwd, std::string session_id,
                std::filesystem::path session_path, runtime::hooks::HookAbortSignal abort_signal,
                ScopedMcpServers mcp_servers)
      : runtime(std::move(runtime)),
        cwd(std::move(cwd)),
        session_id(std::move(session_id)),
        session_path(std::move(session_path)),
        started_at(std::chrono::steady_clock::now()),
        abort_signal(std::move(abort_signal)),
        mcp_servers(std::move(mcp_servers)) {}

  std::mutex mutex;
  BuiltRuntime runtime;
  std::filesystem::path cwd;  // canonical
  std::string session_id;
  std::filesystem::path session_path;
  std::chrono::steady_clock::time_point started_at;
  // Installed in the runtime; the server fires its copy on session/cancel.
  runtime::hooks::HookAbortSignal abort_signal;
  // The client's servers, kept to open the session again after a release.
  ScopedMcpServers mcp_servers;
  // The current turn's question bridge; kept until the next turn's.
  std::unique_ptr<runtime::permissions::QuestionPrompter> questions;
};

// An open session held for one operation: the session's lock is held while
// the lease lives, and the session stays alive even when it is closed
// meanwhile.
struct AcpSessionLease {
  std::shared_ptr<AcpCliSession> session;
  std::unique_lock<std::mutex> lock;

  AcpCliSession* operator->() const { return session.get(); }
  AcpCliSession& operator*() const { return *session; }
};

class AcpCliAgent {
 public:
  AcpCliAgent(AcpAgentOptions options, AcpDirectoryRules rules, AcpAgentSeams seams = {});
  // The files of sessions that never got a message go with the server.
  ~AcpCliAgent();
  AcpCliAgent(const AcpCliAgent&) = delete;
  AcpCliAgent& operator=(const AcpCliAgent&) = delete;

  std::string resolve_model_for_cwd(const std::filesystem::path& cwd) const;
  PermissionMode resolve_permission_mode_for_cwd(std::optional<PermissionMode> explicit_mode,
                                                 const std::filesystem::path& cwd) const;

  std::expected<OpenedSession, AcpError> new_session(std::filesystem::path cwd, ScopedMcpServers mcp_servers);
  std::expected<OpenedSession, AcpError> load_session(const std::string& reference, std::filesystem::path cwd,
                                                      ScopedMcpServers mcp_servers);
  bool close_session(const std::string& session_id);
  std::vector<SessionListing> list_sessions() const;

  // The model report without `model`; with one, the switch (or the report
  // when the session already runs that model). The _locked form works on a
  // session whose lease the caller holds.
  std::expected<std::string, AcpError> handle_acp_model_switch(const std::string& session_id,
                                                               std::optional<std::string> model);
  std::expected<std::string, AcpError> handle_acp_model_switch_locked(AcpCliSession& session,
                                                                      std::optional<std::string> model);
  std::pair<std::string, std::vector<std::string>> get_model_info() const;
  std::expected<void, AcpError> set_permission_mode(const std::string& session_id, PermissionMode mode);

  // One turn in the session's directory: the guard, the agent's turn with
  // `observer`, `prompter` (null: none) and the session's question bridge,
  // the usage records and the full save. "cancelled" when the session's
  // signal fired during the turn.
  std::expected<PromptOutcome, AcpError> run_prompt_impl(const std::string& session_id, std::string text,
                                                         runtime::conversation::RuntimeObserver& observer,
                                                         runtime::permissions::PermissionPrompter* prompter,
                                                         std::optional<std::string> trace_id);

  // One user message per image, before the turn's text: the session is
  // looked up first, and its own model decides whether images are sent as
  // images.
  std::expected<void, AcpError> push_images(const std::string& session_id,
                                            const std::vector<runtime::acp_sdk_server::PromptImage>& images);

  // The open session (a released one is brought back first) with its lock
  // held; none for an unknown id. Blocks while another operation holds it.
  std::optional<AcpSessionLease> lease(const std::string& session_id);
  // The agent-wide model: the default of new sessions and of the reports,
  // the last one a switch chose.
  std::string model() const;
  const AcpAgentOptions& options() const { return options_; }

 private:
  // The start of a session in `cwd` (new or loaded): the command line's
  // options and the directory's model and permission mode.
  SessionStartOptions start_options(const std::filesystem::path& cwd, const ScopedMcpServers& mcp_servers) const;

  // ---- released sessions ----
  // Enough of a released session to open it again as it was.
  struct ReleasedSession {
    std::filesystem::path cwd;
    ScopedMcpServers mcp_servers;
    runtime::hooks::HookAbortSignal abort_signal;
    std::filesystem::path session_path;
  };
  // Releases idle sessions, and the least recently used past the cap less
  // one (room for the session about to open); a session in use is never
  // released. Called with `open_mutex_` held.
  void release_idle_sessions();
  // Loads a released session again under its own abort signal (the server
  // still holds it); false when it is not released or does not load.
  bool revive_session(const std::string& session_id);
  // load_session's work, with `open_mutex_` held; the session is opened
  // under `signal`.
  std::expected<OpenedSession, AcpError> load_session_opening(const std::string& reference,
                                                              std::filesystem::path cwd, ScopedMcpServers mcp_servers,
                                                              runtime::hooks::HookAbortSignal signal);
  // Under `map_mutex_`.
  void touch_locked(const std::string& session_id);
  void set_model_locked(std::string model);

  AcpAgentOptions options_;
  AcpDirectoryRules rules_;
  AcpAgentSeams seams_;
  // Guards the three maps and options_.model.
  mutable std::mutex map_mutex_;
  // Serialises opening sessions; taken before map_mutex_ or a session's.
  std::mutex open_mutex_;
  std::unordered_map<std::string, std::shared_ptr<AcpCliSession>> sessions_;
  std::unordered_map<std::string, ReleasedSession> released_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_used_;
};

// The delegate handed to the server; its name stays apart from the
// interface's (SdkAcpDelegate).
class AcpSdkDelegate final : public runtime::acp_sdk_server::SdkAcpDelegate {
 public:
  AcpSdkDelegate(AcpAgentOptions options, AcpDirectoryRules rules, AcpAgentSeams seams = {})
      : agent_(std::move(options), std::move(rules), std::move(seams)) {}

  // The agent locks its sessions itself.
  bool concurrent() const override { return true; }

  std::expected<OpenedSession, AcpError> new_session(std::filesystem::path cwd, ScopedMcpServers mcp_servers) override;
  std::expected<PromptOutcome, AcpError> run_prompt(const std::string& session_id, std::string prompt,
                                                    runtime::conversation::RuntimeObserver& observer,
                                                    std::optional<std::string> trace_id) override;
  std::expected<PromptOutcome, AcpError> run_prompt_with_prompter(const std::string& session_id, std::string prompt,
                                                                  runtime::conversation::RuntimeObserver& observer,
                                                                  runtime::permissions::PermissionPrompter& prompter,
                                                                  std::optional<std::string> trace_id) override;
  std::expected<void, AcpError> set_question_prompter(
      const std::string& session_id, std::unique_ptr<runtime::permissions::QuestionPrompter> prompter) override;
  std::expected<void, AcpError> handle_slash_command(const std::string& session_id, std::string_view prompt,
                                                     runtime::conversation::RuntimeObserver& observer) override;
  std::vector<SessionListing> list_sessions() override;
  bool close_session(const std::string& session_id) override;
  std::expected<std::string, AcpError> set_model(const std::string& session_id, const std::string& model_id) override;
  std::pair<std::string, std::vector<std::string>> get_model_info() override;
  std::expected<void, AcpError> set_permission_mode(const std::string& session_id, PermissionMode mode) override;
  std::expected<void, AcpError> push_images(const std::string& session_id,
                                            const std::vector<runtime::acp_sdk_server::PromptImage>& images) override;
  std::expected<OpenedSession, AcpError> load_session(const std::string& session_id, std::filesystem::path cwd,
                                                      ScopedMcpServers mcp_servers) override;

  AcpCliAgent& agent() { return agent_; }

 private:
  AcpCliAgent agent_;
};

}  // namespace velq::acp
