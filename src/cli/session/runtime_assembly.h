// Assembly of the session-lifetime agent every command-line session runs on:
// tool registry, permission policy and system prompt, the model client and
// the tool executor, joined into one ConversationRuntime under the agent,
// which keeps it across turns and re-reads the settings only when a file
// changed. BuiltRuntime owns that agent together with the MCP state, the
// plugins and the options the parts were built with (model, auth mode,
// system prompt, workspace), and shuts the MCP servers and the plugins down
// exactly once each. The plugin stage (plugin_stage.h) adds the enabled
// plugins' hooks, tools and capabilities section; their Init commands run
// last. The MCP servers are started (and their tools discovered) once, when
// the agent builds its engine.
//
// BuiltRuntime is the one session object of every front end (both REPLs,
// velq prompt, --resume, cron firings, ACP sessions): its methods are the
// only way a running session changes — the model (with its system prompt
// and auth mode), the auth mode, the reasoning effort, the permission mode,
// the conversation, one MCP server at a time, and changed settings files
// (apply_settings, which builds anew and swaps on success). start_session
// (session_start.h) builds it for every front end.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "api/providers/auth_mode.h"
#include "cli/client/api_client.h"
#include "cli/client/mcp_tools.h"
#include "cli/client/runtime_options.h"
#include "cli/client/tool_executor.h"
#include "plugins/load_outcome.h"
#include "plugins/registry.h"
#include "runtime/config/mcp_config.h"
#include "runtime/config/velloq_config.h"
#include "runtime/agent/agent.h"
#include "runtime/conversation/conversation.h"
#include "runtime/prompt/prompt.h"
#include "runtime/session/session.h"

namespace velq {

// The assembly that built a runtime's agent (runtime_assembly.cpp); the
// in-place changes tell it their new options before the agent builds the
// changed part again.
class CliAssembly;

class BuiltRuntime {
 public:
  BuiltRuntime(std::unique_ptr<runtime::agent::Agent> agent, std::shared_ptr<CliAssembly> assembly,
               std::shared_ptr<cli::mcp::SharedMcpState> mcp_state, plugins::PluginRegistry plugin_registry = {},
               plugins::PluginLoadOutcome plugin_load_outcome = {});
  BuiltRuntime(BuiltRuntime&& other) noexcept;
  BuiltRuntime& operator=(BuiltRuntime&& other) noexcept;
  BuiltRuntime(const BuiltRuntime&) = delete;
  BuiltRuntime& operator=(const BuiltRuntime&) = delete;
  // Shuts down what is still active, discarding errors.
  ~BuiltRuntime();

  // Each succeeds at once when its part was already shut down; a failure
  // leaves the part active so a later call tries again.
  std::expected<void, std::string> shutdown_mcp();
  std::expected<void, std::string> shutdown_plugins();

  // The telemetry tracer of the runtime's session, shared with its engine.
  BuiltRuntime with_session_tracer(telemetry::SessionTracer tracer) &&;
  const std::optional<telemetry::SessionTracer>& session_tracer() const { return session_tracer_; }

  // ---- the running session, changed in place ----
  // Between turns. Each keeps what it does not name: the conversation, the
  // tools, the MCP servers (their processes run on) and the plugins. A
  // failure leaves the runtime as it was.

  // The engine's active mode, and the mode every policy a settings reload
  // builds keeps, so a changed settings file does not undo the switch.
  void set_permission_mode(runtime::permissions::PermissionMode mode);
  // EnterPlanMode and ExitPlanMode switch this runtime's mode at once
  // through the session's plan mode (RuntimeConfig::plan_mode; nothing
  // without one), and tell `switched` the new mode.
  void follow_plan_mode(std::function<void(runtime::permissions::PermissionMode)> switched = {});
  // Requests go to `model` from now on, with the system prompt built for it
  // in the workspace and the auth mode of the switch rule (the preferred
  // mode when the model's configuration offers it), under velloq.json read
  // afresh (the build's when it does not read). The conversation records
  // the model. A failure changes nothing; its text is "failed to resolve
  // auth mode: …", "failed to build system prompt: …" or the client's own.
  std::expected<void, std::string> switch_model(std::string model);
  // A new model client under `mode` for the session's model; `mode` is the
  // preferred mode of later model switches.
  std::expected<void, std::string> switch_auth_mode(api::providers::AuthMode mode);
  // The mode a model switch keeps when the new model offers it: the one the
  // user chose (--auth, /auth), none when the configuration chose.
  void set_preferred_auth_mode(std::optional<api::providers::AuthMode> mode) { preferred_auth_ = mode; }
  // The reasoning effort of the requests that follow, kept by every model
  // client built later.
  void set_reasoning_effort(std::optional<std::string> effort);
  // The conversation: a compacted, cleared, resumed, switched or forked
  // session. With `session_id` the model client and the tracer report under
  // that id from now on (a client for it is built first).
  std::expected<void, std::string> replace_session(runtime::session::Session session,
                                                   std::optional<std::string> session_id = std::nullopt);
  // /mcp enable, disable or reconnect (`action`) of one server: the manager
  // acts on it alone, and the tools the model is offered and the policy
  // follow. The control's report text, or the manager's error text.
  std::expected<std::string, std::string> control_mcp_server(std::string_view action, std::string_view name);
  // /mcp disable keeps a server off (never spawned) in every runtime
  // apply_settings builds until /mcp enable or reconnect.
  const std::set<std::string>& disabled_mcp_servers() const { return mcp_disabled_; }
  // The settings files changed (a trust granted, a plugin installed): a
  // new runtime for the same conversation, session id, options, reasoning
  // effort and disabled servers, settings read afresh, is built while this
  // one runs on and takes its place once built; then the old MCP servers
  // and plugins are shut down. A failed build leaves this one as it was.
  std::expected<void, std::string> apply_settings();

  // The session id the model client and the tracer report under.
  const std::string& session_id() const;
  // The options the parts were built with and every in-place change keeps
  // up to date: model, auth mode, system prompt, permission mode.
  const RuntimeConfig& config() const;
  // The directory the session works in: its tools, settings and reports.
  const std::filesystem::path& workspace() const;

  // The agent and its engine; a missing agent is a broken invariant and
  // stops the process.
  runtime::agent::Agent& agent();
  runtime::conversation::ConversationRuntime& engine();
  const runtime::conversation::ConversationRuntime& engine() const;

  bool mcp_active() const { return mcp_active_; }
  bool plugins_active() const { return plugins_active_; }
  const std::shared_ptr<cli::mcp::SharedMcpState>& mcp_state() const { return mcp_state_; }
  // The initialised plugins, and the loaded plugins with the load failures
  // (kept for the reports, the skills commands and the MCP servers).
  const plugins::PluginRegistry& plugin_registry() const { return plugin_registry_; }
  const plugins::PluginLoadOutcome& plugin_load_outcome() const { return plugin_load_outcome_; }

 private:
  void release();
  // The system prompt (another model's), with the plugins' capabilities
  // section after it as at the build.
  void set_system_prompt(runtime::prompt::SystemPrompt prompt);
  // A model client for `model` under `auth` and `velloq`; on failure the
  // options are as before.
  std::expected<void, std::string> set_model(std::string model, api::providers::AuthMode auth,
                                             runtime::config::VelloqConfig velloq);

  std::unique_ptr<runtime::agent::Agent> agent_;
  std::shared_ptr<CliAssembly> assembly_;
  std::shared_ptr<cli::mcp::SharedMcpState> mcp_state_;
  std::optional<telemetry::SessionTracer> session_tracer_;
  plugins::PluginRegistry plugin_registry_;
  plugins::PluginLoadOutcome plugin_load_outcome_;
  std::optional<api::providers::AuthMode> preferred_auth_;
  std::set<std::string> mcp_disabled_;
  std::optional<std::string> reasoning_effort_;
  bool plugins_active_ = true;
  bool mcp_active_ = true;
};

// The MCP servers of one runtime beyond the configured ones.
struct RuntimeMcpServers {
  // A session's own servers (an ACP session's): they replace configured
  // servers of the same name, and their tools bypass --allowedTools.
  runtime::config::McpServerMap scoped;
  // Disabled by the user in this session: never started.
  std::set<std::string> disabled;
};

// Builds for `directory`; session and options are consumed.
// `scoped_mcp_servers` are the servers an ACP client gave its session
// (empty for command-line sessions); they are kept with the build.
std::expected<BuiltRuntime, std::string> build_runtime_for_cwd(
    const std::filesystem::path& directory, runtime::session::Session session, std::string session_id,
    RuntimeConfig config, const runtime::config::McpServerMap& scoped_mcp_servers = {});
// The same with the session's servers beyond the configured ones.
std::expected<BuiltRuntime, std::string> build_runtime(const std::filesystem::path& directory,
                                                       runtime::session::Session session, std::string session_id,
                                                       RuntimeConfig config, RuntimeMcpServers mcp_servers = {});

// The tool registry a runtime for `directory` would offer (built-in and MCP
// tools), for normalising --allowedTools: the MCP servers are started for
// their tools and shut down again before this returns.
std::expected<tools::GlobalToolRegistry, std::string> assembled_tool_registry_for(
    const std::filesystem::path& directory);

// The one system-prompt builder: the request's and `velq system-prompt`'s
// (which may name the date). The platform is the host's.
std::expected<runtime::prompt::SystemPrompt, std::string> build_system_prompt_for(
    const std::filesystem::path& directory, const std::string& model, std::optional<std::string> date = std::nullopt);

// When an auth mode is chosen. At a session's start an explicit mode always
// wins. At a model switch the session is already running, so the explicit
// mode is kept only when the new model's configuration offers it (a model
// configured only under proxy switches to proxy), and it is what a model
// missing from the configuration gets.
enum class AuthChoice { Start, Switch };
// The explicit mode by `choice`; else the first of subscription, proxy,
// api-key the model's configuration offers. The error is the rule's text
// ("model '…' is not configured in velloq.json …" / "no auth mode available …").
std::expected<api::providers::AuthMode, std::string> resolve_auth_mode(
    const std::string& model, std::optional<api::providers::AuthMode> explicit_mode,
    const runtime::config::VelloqConfig& config, AuthChoice choice = AuthChoice::Start);

// The tolvane proxy's base URL and key, when both are non-empty.
std::optional<std::pair<std::string, std::string>> extract_tolvane_credentials(
    const runtime::config::VelloqConfig& config);

// The end of a session on its tracer: the "session_summary" usage of
// `usage` and the session-ended event with its turns and `elapsed`.
void record_session_end(const telemetry::SessionTracer& tracer, const runtime::usage::UsageTracker& usage,
                        std::chrono::steady_clock::duration elapsed);

// Locks and shuts the state down; errors are discarded.
void shutdown_mcp_state_best_effort(const std::shared_ptr<cli::mcp::SharedMcpState>& state);

}  // namespace velq
