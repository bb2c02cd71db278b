// Assembly of the session-lifetime agent every command-line session runs on:
// tool registry, permission policy and system prompt, the model client and
// the tool executor, joined into one ConversationRuntime under the agent,
// which keeps it across turns and re-reads the settings only when a file
// changed. BuiltRuntime owns that agent together with the MCP state and
// shuts the MCP servers and the plugins down exactly once each. The plugin
// stage (plugin_stage.h) adds the enabled plugins' hooks, tools and
// capabilities section; their Init commands run last. The MCP servers are
// started (and their tools discovered) once, when the agent builds its
// engine.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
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

class BuiltRuntime {
 public:
  BuiltRuntime(std::unique_ptr<runtime::agent::Agent> agent, std::shared_ptr<cli::mcp::SharedMcpState> mcp_state,
               plugins::PluginRegistry plugin_registry = {}, plugins::PluginLoadOutcome plugin_load_outcome = {});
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

  BuiltRuntime with_hook_abort_signal(runtime::hooks::HookAbortSignal signal) &&;
  // The engine's active mode, and the mode a settings reload rebuilds the
  // policy with, so a changed settings file does not undo the switch.
  void set_permission_mode(runtime::permissions::PermissionMode mode);
  // Told every mode set_permission_mode sets (the build's own use).
  void on_permission_mode(std::function<void(runtime::permissions::PermissionMode)> listener) {
    on_permission_mode_ = std::move(listener);
  }
  // The telemetry tracer of the runtime's session, shared with its engine.
  BuiltRuntime with_session_tracer(telemetry::SessionTracer tracer) &&;
  const std::optional<telemetry::SessionTracer>& session_tracer() const { return session_tracer_; }

  // The agent and its engine; a missing agent is a broken invariant and
  // stops the process.
  runtime::agent::Agent& agent();
  runtime::conversation::ConversationRuntime& engine();
  const runtime::conversation::ConversationRuntime& engine() const;
  cli::api_client::AnthropicRuntimeClient& client();
  cli::tool_executor::CliToolExecutor& executor();

  bool mcp_active() const { return mcp_active_; }
  bool plugins_active() const { return plugins_active_; }
  const std::shared_ptr<cli::mcp::SharedMcpState>& mcp_state() const { return mcp_state_; }
  // The initialised plugins, and the loaded plugins with the load failures
  // (kept for the reports, the skills commands and the MCP servers).
  const plugins::PluginRegistry& plugin_registry() const { return plugin_registry_; }
  const plugins::PluginLoadOutcome& plugin_load_outcome() const { return plugin_load_outcome_; }

 private:
  void release();

  std::unique_ptr<runtime::agent::Agent> agent_;
  std::shared_ptr<cli::mcp::SharedMcpState> mcp_state_;
  std::optional<telemetry::SessionTracer> session_tracer_;
  plugins::PluginRegistry plugin_registry_;
  plugins::PluginLoadOutcome plugin_load_outcome_;
  std::function<void(runtime::permissions::PermissionMode)> on_permission_mode_;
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
// The same for the process's current directory.
std::expected<BuiltRuntime, std::string> build_runtime(runtime::session::Session session, std::string session_id,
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

// An explicit mode wins; else the first of subscription, proxy, api-key the
// model's configuration offers.
std::expected<api::providers::AuthMode, std::string> resolve_auth_mode(
    const std::string& model, std::optional<api::providers::AuthMode> explicit_mode,
    const runtime::config::VelloqConfig& config);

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
