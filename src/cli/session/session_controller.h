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
#include "cli/session/session_start.h"
#include "cli/term/menu.h"
#include "runtime/config/permission_mode.h"
#include "runtime/session/session.h"
#include "runtime/session/session_store.h"
#include "support/abort_signal.h"

namespace velq {

class SessionController {
 public:
  // Starts the session (start_session), then refreshes a stale
  // capabilities cache in the background. A missing velloq.json fails as
  // MissingConfig, a session store failure with its kind; other failures
  // are outside text.
  static cli::CliResult<std::unique_ptr<SessionController>> start(SessionStartOptions options);
  // The options of the command line's own sessions, in the start directory.
  static SessionStartOptions options_for(FrontEnd front_end, std::string model,
                                         std::optional<std::set<std::string>> allowed_tools,
                                         runtime::permissions::PermissionMode permission_mode,
                                         std::optional<api::providers::AuthMode> auth,
                                         bool permission_mode_typed = true);

  // Stops a capabilities refresh still running and removes the session's
  // file when the session ends without a message.
  ~SessionController();
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;
  // Removes the session file at `path` when it holds no message.
  static void remove_if_without_messages(const std::filesystem::path& path) noexcept;

  // ---- the session ----
  const RuntimeConfig& config() const { return runtime_.config(); }
  const runtime::session::SessionHandle& session_handle() const { return session_; }
  // The directory the session works in: its tools, reports and git probes.
  const std::filesystem::path& workspace() const { return runtime_.workspace(); }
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
  // Between turns, through the session object (BuiltRuntime). Each keeps
  // the MCP servers (their processes run on), the plugins and whatever else
  // it does not name; a failure leaves the session as it was.

  // Requests go to `model` from now on, with its system prompt and auth
  // mode (BuiltRuntime::switch_model); the session records it.
  std::expected<void, std::string> switch_model(std::string model) { return runtime_.switch_model(std::move(model)); }
  // The mode the policy enforces from the next tool call on.
  void switch_permission_mode(runtime::permissions::PermissionMode mode) { runtime_.set_permission_mode(mode); }
  // A new model client under `mode` for the session's model.
  std::expected<void, std::string> switch_auth_mode(api::providers::AuthMode mode) {
    return runtime_.switch_auth_mode(mode);
  }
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
  std::expected<std::string, std::string> control_mcp_server(const std::string& action, const std::string& name) {
    return runtime_.control_mcp_server(action, name);
  }
  // Settings changed: apply them (BuiltRuntime::apply_settings).
  std::expected<void, std::string> apply_settings() { return runtime_.apply_settings(); }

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
  // The last Ctrl-C that aborted one of this session's turns, which a
  // second press within 800 ms makes a request to leave.
  const cancel::LastCtrlC& last_ctrl_c() const { return last_ctrl_c_; }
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
  bool unattended() const { return unattended_; }

  // ---- set by the command line's entry ----
  // The unknown-command text ("Unknown slash command: /NAME" with
  // suggestions).
  std::function<std::string(std::string_view)> format_unknown_slash_command;
  // Resolves a typed model name through velloq.json and the settings'
  // aliases (identity until set).
  std::function<std::string(const std::string&)> resolve_model_alias;

 private:
  SessionController(BuiltRuntime runtime, runtime::session::SessionHandle session, bool unattended)
      : runtime_(std::move(runtime)), session_(std::move(session)), unattended_(unattended) {}

  BuiltRuntime runtime_;
  runtime::session::SessionHandle session_;
  std::optional<runtime::hooks::HookAbortSignal> hook_abort_signal_;
  bool watch_abort_keys_ = true;
  bool plan_review_ = false;
  bool unattended_ = false;
  bool needs_snapshot_ = false;
  bool exit_requested_ = false;
  cancel::LastCtrlC last_ctrl_c_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  Reports reports_ = Reports::stdio();
  SelectMenu select_menu_;
  support::AbortSignal refresh_abort_;
  std::optional<std::thread> refresh_;
};

// The background refresh of the model-capabilities cache from the tolvane
// proxy's model list: "{base URL without trailing /}/models" with a bearer
// key. Silent in every outcome; a failure leaves the cache as it was.
void refresh_model_capabilities(const std::filesystem::path& config_home, const std::string& base_url,
                                const std::string& key, const support::AbortSignal& abort);

// "\x1b[31m{}\x1b[0m" and a line feed on standard error.
void print_red_error(const std::string& message);

// The estimated cost in dollars of `usage` for `model` (fixed list prices
// when the model has none).
double estimate_turn_cost(const std::string& model, const runtime::session::MessageUsage& usage);

}  // namespace velq
