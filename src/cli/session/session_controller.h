// The live session of the command line: the runtime options, the current
// conversation runtime, the managed session file rewritten after every
// turn, and the switches the turn machinery reads. One thread at a time.
//
// The controller only holds that state. The front ends (the line-editor
// REPL, the full-screen REPL, velq prompt, resume) drive it; the turns
// (turn.h) and the slash commands (slash_dispatch.h and the handler files)
// are free functions over its public interface.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/providers/auth_mode.h"
#include "cli/admin/cli_error.h"
#include "cli/client/runtime_options.h"
#include "cli/session/abort_monitor.h"
#include "cli/session/runtime_assembly.h"
#include "cli/term/menu.h"
#include "runtime/config/permission_mode.h"
#include "runtime/session/session.h"
#include "runtime/session/session_store.h"
#include "support/abort_signal.h"

namespace velq {

class SessionController {
 public:
  // Sets up configuration, velloq.json, the auth mode, a new managed session
  // and its runtime, then saves the empty session file. A mode not typed
  // came from the settings: one that is their plan mode starts the session
  // in plan mode (tool_executor::FollowedPlanMode).
  // A missing velloq.json fails as MissingConfig, a session store failure
  // with its kind; other failures are outside text.
  // The session works in the start directory; create_in names another (a
  // cron entry's).
  static cli::CliResult<std::unique_ptr<SessionController>> create(
      std::string model, bool enable_tools, std::optional<std::set<std::string>> allowed_tools,
      runtime::permissions::PermissionMode permission_mode, std::optional<api::providers::AuthMode> auth,
      bool permission_mode_typed = true);
  static cli::CliResult<std::unique_ptr<SessionController>> create_in(
      const std::filesystem::path& directory, std::string model, bool enable_tools,
      std::optional<std::set<std::string>> allowed_tools, runtime::permissions::PermissionMode permission_mode,
      std::optional<api::providers::AuthMode> auth, bool permission_mode_typed = true);

  // Stops a capabilities refresh still running and removes the session's
  // file when the session ends without a message.
  ~SessionController();
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;
  // Removes the session file at `path` when it holds no message.
  static void remove_if_without_messages(const std::filesystem::path& path) noexcept;

  // ---- the session ----
  const RuntimeConfig& config() const { return config_; }
  const runtime::session::SessionHandle& session_handle() const { return session_; }
  // The directory the session works in: its tools, reports and git probes.
  const std::filesystem::path& workspace() const { return runtime_.engine().workspace(); }
  BuiltRuntime& runtime() { return runtime_; }
  const BuiltRuntime& runtime() const { return runtime_; }
  // The telemetry tracer of the current runtime, when it has one.
  std::optional<telemetry::SessionTracer> session_tracer() const { return runtime_.session_tracer(); }
  // Records the "session_summary" usage and the session-ended event.
  void record_session_end(std::chrono::steady_clock::duration elapsed) const;
  void set_reasoning_effort(std::optional<std::string> effort);

  // ---- persistence ----
  // Writes the whole session file from the conversation in memory.
  std::expected<void, std::string> persist_session();
  // Writes it only when memory holds what appending could not record (a
  // compaction). Turns and exits save this way: the lines a failed turn
  // appended stay in the file, though the conversation was taken back.
  std::expected<void, std::string> save_if_changed();
  // A turn compacted the conversation: the next save_if_changed writes.
  void note_compaction() { needs_snapshot_ = true; }

  // ---- changing the running session in place ----
  // Between turns. Each keeps the MCP servers (their processes run on), the
  // plugins and whatever else it does not name; a failure leaves the
  // session as it was.

  // Requests go to `model` from now on (a new model client under the
  // session's auth mode); the session records it.
  std::expected<void, std::string> switch_model(std::string model);
  // The mode the policy enforces from the next tool call on.
  void switch_permission_mode(runtime::permissions::PermissionMode mode);
  // A new model client under `mode` for the session's model.
  std::expected<void, std::string> switch_auth_mode(api::providers::AuthMode mode);
  // Another conversation on the same session file (a compacted one, the
  // fresh one of a plan's "clear context and execute").
  void replace_conversation(runtime::session::Session session);
  // Another session (switched to, forked, cleared, resumed), known to the
  // model client and the tracer as `runtime_id` (default `handle.id`); the
  // live handle becomes `handle` once it is in place.
  std::expected<void, std::string> adopt_session(runtime::session::Session session,
                                                 runtime::session::SessionHandle handle,
                                                 std::optional<std::string> runtime_id = std::nullopt);
  // /mcp enable, disable or reconnect of one server (the others keep
  // running); a disabled server stays off across apply_settings until it
  // is enabled or reconnected. The control's report, or its error text.
  std::expected<std::string, std::string> control_mcp_server(const std::string& action, const std::string& name);

  // ---- the settings files changed ----
  // Settings changed: apply them (a trust granted, a plugin installed). A
  // new runtime for the current conversation (same session file and id,
  // the session's model, modes, reasoning effort and disabled servers,
  // settings read afresh) is built while the current one runs on; it takes
  // the current one's place only once it is built, and then the old MCP
  // servers and plugins are shut down. A failed build leaves the current
  // runtime, its servers and its plugins as they were.
  std::expected<void, std::string> apply_settings();
  // Servers /mcp disable turned off: every runtime this session builds
  // keeps them off (nothing spawned) until /mcp enable or reconnect. True
  // when the set changed.
  bool set_mcp_server_disabled(const std::string& name, bool disabled);

  // ---- reports and menus ----
  // Where the reports, notices and warnings of slash commands and turns
  // go: each call takes whole text with its line feed. Standard output and
  // standard error until the full-screen REPL points both at its output
  // channel, since nothing may write to the terminal while it runs.
  struct Reports {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
    static Reports stdio();
  };
  void set_reports(Reports reports) { reports_ = std::move(reports); }
  const Reports& reports() const { return reports_; }
  void out_println(const std::string& text) const;
  void err_println(const std::string& text) const;
  // A long report through the pager, which takes the terminal through a
  // term::Handover; a short one (or one with no terminal) as a report.
  void page(const std::string& text) const;
  // The selection menus of slash commands (/model, /session, /resume,
  // /memory): on the terminal until the full-screen REPL shows them as a
  // view of its interface. The chosen index; none when cancelled.
  using SelectMenu = std::function<std::expected<std::optional<std::size_t>, std::string>(term::MenuSpec)>;
  void set_select_menu(SelectMenu menu) { select_menu_ = std::move(menu); }
  std::expected<std::optional<std::size_t>, std::string> select(term::MenuSpec spec) const;

  // ---- turns ----
  // The signal of the next turn (the shared one, reset, when there is one)
  // and its key watcher.
  runtime::hooks::HookAbortSignal next_turn_signal();
  HookAbortMonitor watch_turn(const runtime::hooks::HookAbortSignal& signal) const;
  // Takes over the exit request of a turn's watcher once it is stopped.
  void note_exit_request(const HookAbortMonitor& stopped);
  // A double Ctrl-C during a turn asked the program to leave: the front end
  // stops at once (saving as on any exit) and returns its status to main.
  bool exit_requested() const { return exit_requested_; }
  // The signal every turn then reuses (reset before each turn).
  void set_hook_abort_signal(runtime::hooks::HookAbortSignal signal) { hook_abort_signal_ = std::move(signal); }
  void set_watch_abort_keys(bool on) { watch_abort_keys_ = on; }
  bool watch_abort_keys() const { return watch_abort_keys_; }
  void set_plan_review(bool on) { plan_review_ = on; }
  bool plan_review() const { return plan_review_; }
  // Turns nobody watches (a cron firing): no permission prompter, so a tool
  // that needs approval is denied with the policy's reason.
  void set_unattended(bool on) { unattended_ = on; }
  bool unattended() const { return unattended_; }

  // ---- set by the command line's entry ----
  // The unknown-command text ("Unknown slash command: /NAME" with
  // suggestions).
  std::function<std::string(std::string_view)> format_unknown_slash_command;
  // Resolves a typed model name through velloq.json and the settings'
  // aliases (identity until set).
  std::function<std::string(const std::string&)> resolve_model_alias;

 private:
  SessionController(RuntimeConfig config, BuiltRuntime runtime, runtime::session::SessionHandle session)
      : config_(std::move(config)), runtime_(std::move(runtime)), session_(std::move(session)) {}

  // Shuts the current runtime's MCP servers and plugins down, then puts
  // `next` in its place; when a shutdown fails, `next` is dropped instead.
  std::expected<void, std::string> replace_runtime(BuiltRuntime next);
  // EnterPlanMode makes the session read-only from the very next tool
  // call, whether or not the workspace is trusted, since it only narrows;
  // ExitPlanMode puts back the mode it replaced at once (the footer and the
  // prompter follow).
  void follow_plan_mode();

  RuntimeConfig config_;
  BuiltRuntime runtime_;
  runtime::session::SessionHandle session_;
  std::set<std::string> mcp_disabled_;
  std::optional<runtime::hooks::HookAbortSignal> hook_abort_signal_;
  bool watch_abort_keys_ = true;
  bool plan_review_ = false;
  bool unattended_ = false;
  bool needs_snapshot_ = false;
  bool exit_requested_ = false;
  Reports reports_ = Reports::stdio();
  SelectMenu select_menu_;
  std::optional<std::string> reasoning_effort_;
  support::AbortSignal refresh_abort_;
  std::optional<std::thread> refresh_;
};

// The background refresh of the model-capabilities cache from the tolvane
// proxy's model list: "{base URL without trailing /}/models" with a bearer
// key. Silent in every outcome; a failure leaves the cache as it was.
void refresh_model_capabilities(const std::filesystem::path& config_home, const std::string& base_url,
                                const std::string& key, const support::AbortSignal& abort);

// A new session bound to `cwd` with a fresh id.
runtime::session::Session new_cli_session(const std::filesystem::path& cwd);

// "\x1b[31m{}\x1b[0m" and a line feed on standard error.
void print_red_error(const std::string& message);

// The estimated cost in dollars of `usage` for `model` (fixed list prices
// when the model has none).
double estimate_turn_cost(const std::string& model, const runtime::session::MessageUsage& usage);

}  // namespace velq
