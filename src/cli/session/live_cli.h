// The live session of the command line: the runtime options, the current
// conversation runtime, the managed session file rewritten after every
// turn, and the switches the turn machinery reads. One thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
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
#include "cli/client/runtime_options.h"
#include "cli/session/abort_monitor.h"
#include "cli/session/runtime_assembly.h"
#include "cli/term/menu.h"
#include "commands/skills_discovery.h"
#include "commands/slash_command.h"
#include "runtime/config/permission_mode.h"
#include "runtime/session/session.h"
#include "runtime/session/session_store.h"
#include "support/abort_signal.h"

namespace velq {

enum class TurnOutput { Text, Json };

class LiveCli {
 public:
  // Sets up configuration, velloq.json, the auth mode, a new managed session
  // and its runtime, then saves the empty session file.
  static std::expected<std::unique_ptr<LiveCli>, std::string> create(
      std::string model, bool enable_tools, std::optional<std::set<std::string>> allowed_tools,
      runtime::permissions::PermissionMode permission_mode, std::optional<api::providers::AuthMode> auth);

  // Stops a capabilities refresh still running.
  ~LiveCli();
  LiveCli(const LiveCli&) = delete;
  LiveCli& operator=(const LiveCli&) = delete;

  std::string startup_banner() const;
  // Writes the whole session file from the conversation in memory.
  std::expected<void, std::string> persist_session();
  // Writes it only when memory holds what appending could not record (a
  // compaction). Turns and exits save this way: the lines a failed turn
  // appended stay in the file, though the conversation was taken back.
  std::expected<void, std::string> save_if_changed();
  std::expected<void, std::string> replace_runtime(BuiltRuntime next);
  std::expected<BuiltRuntime, std::string> build_replacement_runtime(runtime::session::Session session,
                                                                     std::string session_id, RuntimeConfig config);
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
  // The selection menus of slash commands (/model, /session, /resume,
  // /memory): on the terminal until the full-screen REPL shows them as a
  // view of its interface. The chosen index; none when cancelled.
  using SelectMenu = std::function<std::expected<std::optional<std::size_t>, std::string>(term::MenuSpec)>;
  void set_select_menu(SelectMenu menu) { select_menu_ = std::move(menu); }
  std::expected<std::optional<std::size_t>, std::string> select(term::MenuSpec spec) const;
  // In the full-screen REPL a command that starts a turn (a skill through
  // /skills) leaves its prompt here for the dispatch, which runs every turn
  // on its own thread; elsewhere the turn runs at once.
  void set_defer_command_turns(bool on) { defer_command_turns_ = on; }
  std::optional<std::string> take_turn_request() { return std::exchange(turn_request_, std::nullopt); }
  const Reports& reports() const { return reports_; }
  void out_println(const std::string& text) const;
  void err_println(const std::string& text) const;
  // A long report through the pager, which takes the terminal through a
  // term::Handover; a short one (or one with no terminal) as a report.
  void page(const std::string& text) const;
  void set_reasoning_effort(std::optional<std::string> effort);

  // ---- turns ----
  // The signal of the next turn (the shared one, reset, when there is one)
  // and its key watcher.
  runtime::hooks::HookAbortSignal next_turn_signal();
  HookAbortMonitor watch_turn(const runtime::hooks::HookAbortSignal& signal) const;
  // A double Ctrl-C during a turn asked the program to leave: the front end
  // stops at once (saving as on any exit) and returns its status to main.
  bool exit_requested() const { return exit_requested_; }
  // The line-editor turn: spinner, summary lines, save.
  std::expected<void, std::string> run_turn(const std::string& input);
  // The one-shot turn: text, or one JSON object on standard output.
  std::expected<void, std::string> run_turn_with_output(const std::string& input, TurnOutput output, bool compact);

  // ---- session handling ----

  const RuntimeConfig& config() const { return config_; }
  const runtime::session::SessionHandle& session_handle() const { return session_; }
  BuiltRuntime& runtime() { return runtime_; }
  const BuiltRuntime& runtime() const { return runtime_; }
  void set_plan_review(bool on) { plan_review_ = on; }
  // Turns nobody watches (a cron firing): no permission prompter, so a tool
  // that needs approval is denied with the policy's reason.
  void set_unattended(bool on) { unattended_ = on; }

  // ---- full-screen REPL (block owned by the full-screen dispatch) ----
  // Where a full-screen turn talks to the interface: output lines, interface
  // commands, the spinner state and the pending-answer slot (turn.h).
  struct FullscreenIo;
  // The full-screen turn: spinner state, output lines and status line go to
  // the interface; questions and permission requests to its question view.
  std::expected<void, std::string> run_turn_fullscreen(const std::string& input, const FullscreenIo& io);
  // The telemetry tracer of the current runtime, when it has one.
  std::optional<telemetry::SessionTracer> session_tracer() const { return runtime_.session_tracer(); }
  // Records the "session_summary" usage and the session-ended event.
  void record_session_end(std::chrono::steady_clock::duration elapsed) const;
  // The full-screen REPL's shared queue mode (bit 0 queue, bit 1
  // interrupt); none outside it.
  using QueueModeCell = std::atomic<std::uint8_t>;
  const std::shared_ptr<QueueModeCell>& queue_mode() const { return queue_mode_; }
  void set_queue_mode(std::shared_ptr<QueueModeCell> cell) { queue_mode_ = std::move(cell); }
  // The signal every turn then reuses (reset before each turn).
  void set_hook_abort_signal(runtime::hooks::HookAbortSignal signal) { hook_abort_signal_ = std::move(signal); }
  void set_watch_abort_keys(bool on) { watch_abort_keys_ = on; }
  bool watch_abort_keys() const { return watch_abort_keys_; }
  // Carries out a plan approved with "Clear context & execute plan" during
  // the turn that just ended: a fresh conversation, then one turn through
  // `run`. Nothing without a plan.
  std::expected<void, std::string> run_pending_plan(
      std::optional<std::string> plan, const std::function<std::expected<void, std::string>(const std::string&)>& run);
  // The dim status line after a successful turn.
  std::string turn_status_line(const runtime::conversation::TurnSummary& summary,
                               std::chrono::steady_clock::duration elapsed) const;
  // ---- end full-screen REPL ----

  // ---- slash-command handlers (block owned by the handlers) ----
  // A REPL slash command; true when the session changed and should be saved.
  // Errors are shown in red by the REPL, which then goes on.
  std::expected<bool, std::string> handle_repl_command(const commands::SlashCommand& command);

  // (candidate, description) pairs in byte order of the candidate.
  using CompletionList = std::vector<std::pair<std::string, std::string>>;
  // The line editor's completions; fails only when listing the saved
  // sessions fails.
  std::expected<CompletionList, std::string> repl_completion_candidates() const;
  // What the completion list is made of, gathered by the call above.
  struct CompletionInputs {
    std::vector<std::string> saved_session_ids;  // newest first
    std::vector<std::string> configured_models;  // velloq.json model names
    std::vector<std::string> capability_ids;     // the model-capabilities table
    std::string model;                           // as stored
    std::string resolved_model;                  // through the configured aliases
    std::string current_session_id;
  };
  static CompletionList completion_list_from(const CompletionInputs& inputs);

  // Model, permission and auth switches; true when switched.
  std::expected<bool, std::string> set_model(const std::optional<std::string>& model);
  std::expected<bool, std::string> set_permissions(const std::optional<std::string>& mode);
  std::expected<bool, std::string> set_auth(const std::optional<std::string>& mode);
  // `/config set KEY VALUE` on the full-screen REPL's queue-mode cell (bit 0
  // queue, bit 1 auto-interrupt); `cell` is null in the line-editor REPL.
  // Every outcome is printed; rejections go to standard error.
  static void handle_config_set(std::atomic<std::uint8_t>* cell, const std::string& key, const std::string& value,
                                const Reports& reports = Reports::stdio());
  // "on"/"1"/"true" and "off"/"0"/"false", ASCII case ignored; none otherwise.
  static std::optional<bool> parse_on_off(std::string_view text);

  // Reports and prompt-driven commands.
  void print_cost() const;
  std::expected<void, std::string> print_status() const;
  std::expected<void, std::string> print_sandbox_status() const;
  // Needs no session: `velq agents` calls it too.
  static std::expected<void, std::string> print_agents(const std::optional<std::string>& args, bool json,
                                                       const Reports& reports = Reports::stdio());
  std::expected<void, std::string> print_mcp(const std::optional<std::string>& args, bool json) const;
  // /mcp enable|disable|reconnect NAME on the running MCP servers: prints
  // the state's answer or "Error: ..."; the hint when none are running.
  std::expected<bool, std::string> control_mcp_server(const std::string& action, const std::string& name);
  std::expected<bool, std::string> handle_plugins_command(const std::optional<std::string>& action,
                                                          const std::optional<std::string>& target);
  // `velq plugins [ACTION] [TARGET]`: the report, or pretty JSON with the
  // installed list when the action is list.
  static std::expected<void, std::string> print_plugins(const std::optional<std::string>& action,
                                                        const std::optional<std::string>& target, bool json);
  std::expected<void, std::string> run_commit() const;
  std::expected<void, std::string> run_pr(const std::optional<std::string>& context) const;
  void run_issue(const std::optional<std::string>& context) const;
  void run_bughunter(const std::optional<std::string>& scope) const;
  void run_ultraplan(const std::optional<std::string>& task) const;
  std::expected<void, std::string> run_teleport(const std::string& target) const;
  std::expected<void, std::string> run_debug_tool_call() const;
  std::expected<void, std::string> edit_memory() const;

  // The unknown-command text ("Unknown slash command: /NAME" with
  // suggestions); set by the command line's entry.
  std::function<std::string(std::string_view)> format_unknown_slash_command;
  // ---- end slash-command handlers ----

  // ---- session handlers (block owned by the session handlers) ----
  // The session commands (/clear, /resume, /session, /compact, /export,
  // /history, /undo); none for any other command.
  std::optional<std::expected<bool, std::string>> handle_session_slash(const commands::SlashCommand& command);
  // /session with "list" (or none), "switch", "fork", "delete" or
  // "delete-force"; true when the live session now works on another session.
  std::expected<bool, std::string> handle_session_command(const std::optional<std::string>& action,
                                                          const std::optional<std::string>& target);
  // /resume: switches to a saved session (id, path or "latest"; a menu when
  // none is given); true when one was loaded. Prints nothing.
  std::expected<bool, std::string> load_session(const std::optional<std::string>& reference);
  // /clear: without confirmation only the hint; with it a fresh session with
  // its own file (the previous file stays as it is).
  std::expected<bool, std::string> clear_session(bool confirm);
  // Compacts through the model (locally when that fails), rebuilds and saves.
  std::expected<void, std::string> compact();
  std::expected<void, std::string> export_session(const std::optional<std::string>& path);
  void print_prompt_history(const std::optional<std::string>& count);
  // Called before each prompt turn; a failed write is a warning on stderr.
  void record_prompt_history(const std::string& text);
  // Reverts the newest edit not yet undone in this live session.
  void handle_undo();
  // ---- end session handlers ----

  // Resolves a typed model name through velloq.json and the settings'
  // aliases; set by the command line's entry (identity until then).
  std::function<std::string(const std::string&)> resolve_model_alias;
  bool plan_review() const { return plan_review_; }

 private:
  LiveCli(RuntimeConfig config, BuiltRuntime runtime, runtime::session::SessionHandle session)
      : config_(std::move(config)), runtime_(std::move(runtime)), session_(std::move(session)) {}

  // Rebuilds around a copy of the conversation with `config`.
  std::expected<void, std::string> rebuild_with(runtime::session::Session session, RuntimeConfig config);

  RuntimeConfig config_;
  BuiltRuntime runtime_;
  runtime::session::SessionHandle session_;
  std::vector<runtime::session::SessionPromptEntry> prompt_history_;
  std::set<std::string> undone_edits_;
  std::optional<runtime::hooks::HookAbortSignal> hook_abort_signal_;
  bool watch_abort_keys_ = true;
  // full-screen REPL state
  std::shared_ptr<QueueModeCell> queue_mode_;
  // end full-screen REPL state
  // slash-command handler state
  // Servers /mcp disable turned off: every runtime this session builds
  // keeps them off (nothing spawned) until /mcp enable or reconnect.
  std::set<std::string> mcp_disabled_;
  // end slash-command handler state
  // session handler state
  // Rebuilds around `session` with `runtime_id` (default `handle.id`); the
  // live handle becomes `handle` only once the new runtime is in place.
  std::expected<void, std::string> adopt_session(runtime::session::Session session,
                                                 runtime::session::SessionHandle handle,
                                                 std::optional<std::string> runtime_id = std::nullopt);
  // A session loaded from the store: rebuilt with its handle's id, then known
  // by the id it records.
  std::expected<void, std::string> adopt_loaded_session(runtime::session::LoadedManagedSession loaded);
  std::expected<bool, std::string> pick_session_from_menu();
  // end session handler state
  bool plan_review_ = false;
  bool unattended_ = false;
  bool needs_snapshot_ = false;
  bool exit_requested_ = false;
  // Takes over the exit request of a turn's watcher once it is stopped.
  void note_exit_request(const HookAbortMonitor& stopped);
  Reports reports_ = Reports::stdio();
  SelectMenu select_menu_;
  bool defer_command_turns_ = false;
  std::optional<std::string> turn_request_;
  std::optional<std::string> reasoning_effort_;
  support::AbortSignal refresh_abort_;
  std::optional<std::thread> refresh_;
};

// The background refresh of the model-capabilities cache from the tolvane
// proxy's model list: "{base URL without trailing /}/models" with a bearer
// key. Silent in every outcome; a failure leaves the cache as it was.
void refresh_model_capabilities(const std::filesystem::path& config_home, const std::string& base_url,
                                const std::string& key, const support::AbortSignal& abort);

// The nine label/value rows in their grey frame (no trailing line feed).
std::string frame_banner_rows(const std::vector<std::pair<std::string, std::string>>& rows);

// A new session bound to `cwd` with a fresh id.
runtime::session::Session new_cli_session(const std::filesystem::path& cwd);

// The skills report of `cwd` (text, or pretty JSON) on standard output.
// The plugins' skill folders join: those of `plugins`, else of the plugins
// the settings of `cwd` enable.
std::expected<void, std::string> print_skills_for_outcome(
    const std::optional<std::string>& args, bool json, const std::filesystem::path& cwd,
    const LiveCli::Reports& reports = LiveCli::Reports::stdio(),
    const std::optional<std::vector<commands::SkillPlugin>>& plugins = std::nullopt);

// `velq mcp` and /mcp: "serve" runs the MCP serve mode (with `mode` for its
// tools); anything else prints the MCP report of the current directory and
// its plugins, in text or pretty JSON. The exit status: 1 only when a JSON
// report says "ok": false.
std::expected<int, std::string> print_mcp_report(const std::optional<std::string>& args, bool json,
                                                 runtime::permissions::PermissionMode mode,
                                                 const LiveCli::Reports& reports = LiveCli::Reports::stdio());

// "\x1b[31m{}\x1b[0m" and a line feed on standard error.
void print_red_error(const std::string& message);

// The estimated cost in dollars of `usage` for `model` (fixed list prices
// when the model has none).
double estimate_turn_cost(const std::string& model, const runtime::session::MessageUsage& usage);

}  // namespace velq
