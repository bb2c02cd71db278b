/*
 * Assembles a runnable session, changes it while it runs, and shuts its MCP servers and plugins
 * down at the end. build_runtime_with_servers makes a CliAssembly, has Agent::create build the
 * engine through it, and wraps agent, assembly, MCP state and plugins in a BuiltRuntime. The
 * assembly keeps the options, the tool registries and raw pointers to the client and executor that
 * the engine owns. Changes that need a new client or tool set update the assembly first, then ask
 * the agent to rebuild or reload, and put the old values back if that fails. The free functions
 * near the end settle the system prompt, the auth mode and the available tool names.
 */
#include "cli/session/runtime_assembly.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include "api/providers/registry.h"
#include "cli/client/mcp_state.h"
#include "cli/client/skill_lookup.h"
#include "cli/session/coordinator_notifications.h"
#include "cli/session/plugin_stage.h"
#include "cli/session/prompters.h"
#include "cli/term/child_stderr.h"
#include "runtime/config/config.h"
#include "runtime/coordination/coordinator_mode.h"
#include "runtime/mcp/stdio_transport.h"
#include "runtime/prompt/local_date.h"
#include "runtime/prompt/prompt_sections.h"
#include "runtime/session/fs_backend.h"
#include "telemetry/log_sink.h"
#include "tools/agents/agent_tool.h"
#include "tools/ask_user_tool.h"
#include "tools/builtin_handlers.h"
#include "tools/registry.h"

namespace velq {

namespace {

// For broken invariants, not for user errors: abort ends the process without unwinding, so no
// destructor runs and no servers are shut down here.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::abort();
}

}  // namespace

// The agent holds the same assembly, and the assembly holds the same MCP state, so the state's
// mutex must be taken before its contents are touched.
BuiltRuntime::BuiltRuntime(std::unique_ptr<runtime::agent::Agent> agent, std::shared_ptr<CliAssembly> assembly,
                           std::shared_ptr<cli::mcp::SharedMcpState> mcp_state,
                           plugins::PluginRegistry plugin_registry, plugins::PluginLoadOutcome plugin_load_outcome)
    : agent_(std::move(agent)),
      assembly_(std::move(assembly)),
      mcp_state_(std::move(mcp_state)),
      plugin_registry_(std::move(plugin_registry)),
      plugin_load_outcome_(std::move(plugin_load_outcome)) {}

// The two active flags are exchanged for false so that the source's destructor finds nothing to
// do. If they were copied, destroying the source would try to shut down plugins that have moved
// on.
BuiltRuntime::BuiltRuntime(BuiltRuntime&& other) noexcept
    : agent_(std::move(other.agent_)),
      assembly_(std::move(other.assembly_)),
      mcp_state_(std::move(other.mcp_state_)),
      session_tracer_(std::move(other.session_tracer_)),
      plugin_registry_(std::move(other.plugin_registry_)),
      plugin_load_outcome_(std::move(other.plugin_load_outcome_)),
      preferred_auth_(other.preferred_auth_),
      mcp_disabled_(std::move(other.mcp_disabled_)),
      reasoning_effort_(std::move(other.reasoning_effort_)),
      plugins_active_(std::exchange(other.plugins_active_, false)),
      mcp_active_(std::exchange(other.mcp_active_, false)) {}

// Whatever this runtime still runs is shut down before its members are overwritten, because
// afterwards nothing here could reach the old plugins or servers.
BuiltRuntime& BuiltRuntime::operator=(BuiltRuntime&& other) noexcept {
  // Without this check a self-assignment would shut down its own live servers in release().
  if (this != &other) {
    release();
    agent_ = std::move(other.agent_);
    assembly_ = std::move(other.assembly_);
    mcp_state_ = std::move(other.mcp_state_);
    session_tracer_ = std::move(other.session_tracer_);
    plugin_registry_ = std::move(other.plugin_registry_);
    plugin_load_outcome_ = std::move(other.plugin_load_outcome_);
    preferred_auth_ = other.preferred_auth_;
    mcp_disabled_ = std::move(other.mcp_disabled_);
    reasoning_effort_ = std::move(other.reasoning_effort_);
    plugins_active_ = std::exchange(other.plugins_active_, false);
    mcp_active_ = std::exchange(other.mcp_active_, false);
  }
  return *this;
}

BuiltRuntime::~BuiltRuntime() { release(); }

// Runs from the destructor and from move assignment, where an error cannot be returned, so
// failures are dropped. A caller that wants to know calls the two shutdown methods first, as
// apply_settings does; release() then finds the flags cleared.
void BuiltRuntime::release() {
  (void)shutdown_mcp();
  (void)shutdown_plugins();
}

// Can be called repeatedly: after a success the flag is false and later calls return at once. On
// failure the flag stays true, so the next call, at the latest the one in release(), tries again.
std::expected<void, std::string> BuiltRuntime::shutdown_mcp() {
  if (!mcp_active_) return {};
  if (mcp_state_) {
    std::lock_guard lock(mcp_state_->mutex);
    // The shared holder can exist with no state inside; that counts as already shut down.
    if (mcp_state_->state) {
      if (auto done = mcp_state_->state->shutdown(); !done) return done;
    }
  }
  mcp_active_ = false;
  return {};
}

// Follows the same pattern as shutdown_mcp: the flag is cleared after the registry reports
// success, so a failed shutdown is tried again later.
std::expected<void, std::string> BuiltRuntime::shutdown_plugins() {
  if (!plugins_active_) return {};
  if (auto stopped = plugin_registry_.shutdown(); !stopped) return std::unexpected(stopped.error().text());
  plugins_active_ = false;
  return {};
}

// The engine gets a copy of the tracer and this object keeps the other, which apply_settings and
// replace_session need to carry the sink over to a new engine or session id. Callable on an
// rvalue, whose contents move into the result.
BuiltRuntime BuiltRuntime::with_session_tracer(telemetry::SessionTracer tracer) && {
  engine() = std::move(engine()).with_session_tracer(tracer);
  session_tracer_ = std::move(tracer);
  return std::move(*this);
}

runtime::agent::Agent& BuiltRuntime::agent() {
  // The pointer is null once the runtime has been moved from, so using such an object ends here
  // with a message and not in a null dereference.
  if (!agent_) fatal("agent should exist while built runtime is alive");
  return *agent_;
}

runtime::conversation::ConversationRuntime& BuiltRuntime::engine() { return agent().engine(); }

const runtime::conversation::ConversationRuntime& BuiltRuntime::engine() const {
  if (!agent_) fatal("agent should exist while built runtime is alive");
  return agent_->engine();
}

// Every engine built here holds exactly these two types.
void record_session_end(const telemetry::SessionTracer& tracer, const runtime::usage::UsageTracker& usage,
                        std::chrono::steady_clock::duration elapsed) {
  // The tracker's totals cover the whole session, so this belongs at its end; calling it after
  // each turn would report the same tokens again.
  const auto& total = usage.cumulative();
  tracer.record_usage_with_cost("session_summary", total.input_tokens, total.output_tokens,
                                total.cache_creation_input_tokens, total.cache_read_input_tokens, std::nullopt,
                                std::nullopt);
  // The cast drops fractions, so 1999 microseconds are reported as 1 ms. A negative duration is
  // raised to 0 below, since converting it to an unsigned value would give an enormous number.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  tracer.record_session_ended(usage.turns(), total.input_tokens, total.output_tokens,
                              static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
}

// For a build that failed before a BuiltRuntime existed to own the servers. The state is null when
// the failure came before the MCP stage, and a shutdown error is dropped so that the caller can
// report the original one.
void shutdown_mcp_state_best_effort(const std::shared_ptr<cli::mcp::SharedMcpState>& state) {
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (state->state) (void)state->state->shutdown();
}

namespace {

void write_stderr_line(const std::string& text) {
  // The line feed is joined on first so that one write carries the whole line, and output from
  // another thread does not land between the text and its end.
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Each line once per process: a rebuilt runtime (or the --allowedTools
// check before it) says nothing new.
void write_stderr_line_once(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> written;
  std::lock_guard lock(mutex);
  // insert reports true in second for a text not seen before. The lock is held during the write
  // too, so the check and the output form one step.
  if (written.insert(text).second) write_stderr_line(text);
}

// The MCP stage: the servers of the settings and of `servers`, their tools
// added to `registry` (a name taken already is left out with a warning).
std::shared_ptr<cli::mcp::SharedMcpState> assemble_mcp(const std::filesystem::path& directory,
                                                        const runtime::config::RuntimeConfig& settings,
                                                        const runtime::config::VelloqConfig& velloq,
                                                        const RuntimeMcpServers& servers,
                                                        const plugins::PluginLoadOutcome& plugins,
                                                        tools::GlobalToolRegistry& registry) {
  // Gathers the plugins' server files, the session's own servers and the disabled names into one
  // request, then builds the state from it and the settings. The caller's registry is changed in
  // place.
  cli::mcp::McpStateRequest request;
  for (const plugins::LoadedPlugin& plugin : plugins.plugins) {
    if (!plugin.mcp_server_paths.empty()) request.plugins.push_back({plugin.id, true, plugin.mcp_server_paths});
  }
  request.extra_servers = servers.scoped;
  request.disabled_servers = servers.disabled;
  // Names of environment variables that hold credentials, derived from the provider configuration,
  // are passed along as the ones to scrub for the servers.
  request.options.connect.scrubbed_env = runtime::mcp_stdio::credential_env_names(velloq);
  request.options.workspace = directory;
  // A server never gets velq's terminal: what it writes on its standard
  // error is read and shown by velq (cli/term/child_stderr.h).
  if (term::child_stderr_is_read()) request.options.connect.stdio_stderr_line = term::write_child_stderr_line;
  auto built = cli::mcp::build_runtime_mcp_state(settings, std::move(request));
  // Notices and conflict warnings go out once per process, because apply_settings runs this stage
  // again with mostly the same results.
  for (const std::string& notice : built.notices) write_stderr_line_once(notice);
  std::vector<std::string> warnings;
  // The registry is moved through the call and assigned back. Tools already in it win, so a
  // server's tool with the name of a built-in or plugin tool is the one left out.
  registry = std::move(registry).with_runtime_tools_skipping_conflicts(std::move(built.tools), warnings);
  for (const std::string& warning : warnings) write_stderr_line_once("warning: " + warning);
  return std::move(built.state);
}

}  // namespace

// Builds the command line's engine under the settings the agent loaded, the
// policy again when they changed, and the parts an in-place change replaces:
// a model client for changed options, the tool set after an MCP control.
class CliAssembly final : public runtime::agent::AgentAssembly {
 public:
  // Members are initialised in the order they are declared, not in the order listed here. config_
  // must precede auth_mode_, which reads it, and both must precede handlers_, from which the two
  // registries are made. Later entries read config_ because the parameter has been moved from.
  CliAssembly(std::filesystem::path directory, std::string session_id, RuntimeConfig config,
              RuntimeMcpServers mcp_servers)
      : directory_(std::move(directory)),
        session_id_(std::move(session_id)),
        config_(std::move(config)),
        mcp_servers_(std::move(mcp_servers)),
        auth_mode_(std::make_shared<std::atomic<api::providers::AuthMode>>(config_.auth_mode)),
        handlers_(own_tool_handlers(auth_mode_, config_.question_console)),
        base_registry_(handlers_),
        registry_(handlers_) {}

  // The options the next client and policy are built with.
  RuntimeConfig& options() { return config_; }
  const std::filesystem::path& directory() const { return directory_; }
  const std::string& session_id() const { return session_id_; }
  // Affects the next client that is built; the current one goes on reporting under the old id
  // until the agent rebuilds it.
  void set_session_id(std::string id) { session_id_ = std::move(id); }
  // The effort is stored for clients built later and also applied to the present one, so no
  // rebuild is needed. Before the engine exists there is no client and the value just waits.
  void set_reasoning_effort(std::optional<std::string> effort) {
    reasoning_effort_ = effort;
    if (client_ != nullptr) client_->set_reasoning_effort(std::move(effort));
  }
  const runtime::config::McpServerMap& scoped_mcp_servers() const { return mcp_servers_.scoped; }

  // The stages depend on each other: plugin tools, then MCP tools, then the allow list, and after
  // those the policy, prompt, client and executor, which read the finished registry. An error
  // returns early, and build_runtime_with_servers then stops any servers already started.
  std::expected<runtime::conversation::ConversationRuntime, std::string> build_engine(
      runtime::session::Session session, const runtime::config::RuntimeConfig& settings) override {
    // Withheld means that the workspace is not trusted and some of what its settings ask for was
    // held back; the notice lists those grants.
    if (const auto& trust = settings.workspace_trust(); trust.withheld()) {
      // Once per process: a rebuilt runtime says nothing new.
      static std::once_flag noticed;
      std::call_once(noticed, [&] {
        auto config_home = runtime::config::ConfigLoader::default_for(directory_).config_home();
        const std::string line = runtime::config::untrusted_notice(trust.grants, config_home) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      });
    }
    auto loader = runtime::config::ConfigLoader::default_for(directory_);
    auto plugin_state = build_runtime_plugin_state_with_loader(directory_, loader, settings, handlers_);
    if (!plugin_state) return std::unexpected(std::move(plugin_state.error()));
    // The registry without MCP tools is kept separately, so that set_mcp_tools can later start
    // again from it.
    base_registry_ = std::move(plugin_state->tool_registry);
    registry_ = base_registry_;
    plugin_hooks_ = std::move(plugin_state->plugin_hooks);
    // The MCP servers start once per engine, their tools after the plugins'.
    if (!mcp_built_) {
      mcp_state_ = assemble_mcp(directory_, settings, config_.velloq_config, mcp_servers_,
                                plugin_state->plugin_load_outcome, registry_);
      mcp_built_ = true;
      add_scoped_tools_to_allow_list();
    }
    // A restored session that already names a model or a workspace root keeps it; the fields are
    // filled in just when they are empty.
    if (!session.model) session.model = config_.model;
    // The engine's tools resolve paths and start processes here.
    if (!session.workspace_root) session.workspace_root = directory_;

    // Built after the MCP stage because the policy is given registry_, which by now includes the
    // servers' tools.
    auto policy = policy_for(settings);
    if (!policy) return std::unexpected(policy.error());

    // Must be set before system_prompt_sections runs, since that method appends this section.
    plugin_prompt_section_ = plugins::render_plugin_capabilities_section(plugin_state->plugin_load_outcome.plugins);
    auto prompt_sections = system_prompt_sections(config_.system_prompt);

    // The setting, when present, replaces the timeout in the options. This has to happen before
    // build_client_for, which creates the client from those options.
    if (auto idle = settings.feature_config().stream_idle_timeout_seconds) {
      config_.stream_idle_timeout = std::chrono::seconds(*idle);
    }
    auto client = build_client_for(session_id_);
    if (!client) return std::unexpected(client.error());
    auto executor = std::make_unique<cli::tool_executor::CliToolExecutor>(config_.allowed_tools, registry_, mcp_state_);
    // The raw pointer is taken before ownership passes to the engine, so that the tools and the
    // plan mode listener can still be set on the executor later.
    executor_ = executor.get();

    auto engine = runtime::conversation::ConversationRuntime::new_with_features(
        std::move(session), std::move(*client), std::move(executor), std::move(*policy), std::move(prompt_sections),
        std::move(plugin_state->feature_config));
    // The plugins' Init commands run last; a plugin that fails them fails the
    // build (the plugins started before it are shut down again).
    if (auto started = plugin_state->plugin_registry.initialize(); !started) return std::unexpected(started.error().text());
    // Only the engine can be returned from here, so the registry and load outcome are parked in
    // the assembly until build_runtime_with_servers takes them.
    plugin_registry_ = std::move(plugin_state->plugin_registry);
    plugin_load_outcome_ = std::move(plugin_state->plugin_load_outcome);
    // The user's own conversation takes the coordinator's task notifications.
    return std::move(engine)
        .with_system_prompt_date(runtime::time::today_local())
        .with_task_notifications(coordinator_notification_source());
  }

  // The hooks come from the last build_engine, because new settings alone do not contain what the
  // plugins contributed.
  runtime::config::RuntimeFeatureConfig features_for(const runtime::config::RuntimeConfig& settings) override {
    return features_with_plugin_hooks(settings, plugin_hooks_);
  }

  // Reads the current options and registry on each call, so a mode stored in the options
  // beforehand also holds for a policy that is rebuilt after a settings change.
  std::expected<runtime::permissions::PermissionPolicy, std::string> policy_for(
      const runtime::config::RuntimeConfig& settings) override {
    return cli::tool_executor::permission_policy(config_.permission_mode, settings.feature_config(), registry_,
                                                 directory_, config_.plan_mode);
  }

  // Uses whatever the options and session id are now; callers such as set_model change those first
  // and then trigger the rebuild. The last line only converts the pointer to the interface type.
  std::expected<std::unique_ptr<runtime::conversation::ApiClient>, std::string> build_client() override {
    auto client = build_client_for(session_id_);
    if (!client) return std::unexpected(std::move(client.error()));
    return std::unique_ptr<runtime::conversation::ApiClient>(std::move(*client));
  }

  // Client and executor must get the same registry: the first tells the model which tools exist,
  // the second runs them. The engine argument is not needed because the assembly kept pointers to
  // both.
  std::expected<void, std::string> install_tools(runtime::conversation::ConversationRuntime&) override {
    if (client_ != nullptr) client_->set_tool_registry(registry_);
    if (executor_ != nullptr) executor_->set_tool_registry(registry_);
    return {};
  }

  // The tool set after an MCP control: the plugins' and built-in tools,
  // then `mcp_tools` (a name taken already is left out with a warning).
  void set_mcp_tools(std::vector<tools::RuntimeToolDefinition> mcp_tools) {
    std::vector<std::string> warnings;
    // Starts from the registry without MCP tools, not from registry_. Otherwise the tools of a
    // disabled server would remain, and those of a running server would clash with their own
    // earlier entries.
    registry_ = tools::GlobalToolRegistry(base_registry_)
                    .with_runtime_tools_skipping_conflicts(std::move(mcp_tools), warnings);
    for (const std::string& warning : warnings) write_stderr_line_once("warning: " + warning);
  }
  const tools::GlobalToolRegistry& tool_registry() const { return registry_; }
  // Undoes set_mcp_tools when the agent could not reload; the caller saves the registry
  // beforehand.
  void restore_tool_registry(tools::GlobalToolRegistry registry) { registry_ = std::move(registry); }

  // `prompt`'s sections, static then dynamic, and the plugins' capabilities.
  std::vector<std::string> system_prompt_sections(const runtime::prompt::SystemPrompt& prompt) const {
    // Works on a copy, so the stored prompt keeps its general text and can be expanded again for
    // another tool set.
    std::vector<std::string> sections = prompt.static_sections;
    // The tool guidance names only the tools this session offers.
    const std::string_view all_tools_guidance = runtime::prompt::static_section_texts()[4];
    // The section is found by its exact text. A prompt that does not contain it passes through
    // unchanged.
    if (auto guidance = std::ranges::find(sections, all_tools_guidance); guidance != sections.end()) {
      // The transparent comparison lets the lookup below take a string_view without building a
      // string for each query.
      std::set<std::string, std::less<>> offered;
      for (auto& definition : registry_.definitions(config_.allowed_tools)) offered.insert(std::move(definition.name));
      *guidance = runtime::prompt::using_tools_section([&](std::string_view tool) { return offered.contains(tool); });
    }
    // Static sections stay in front and the plugins' section comes last, whichever of them are
    // present.
    sections.insert(sections.end(), prompt.dynamic_sections.begin(), prompt.dynamic_sections.end());
    if (plugin_prompt_section_) sections.push_back(*plugin_prompt_section_);
    return sections;
  }

  const std::shared_ptr<cli::mcp::SharedMcpState>& mcp_state() const { return mcp_state_; }
  // The executor this assembly built for the engine (the engine owns it).
  cli::tool_executor::CliToolExecutor& executor() const { return *executor_; }
  // Moves the registry out, so it is meant to be called once, after a successful build; what stays
  // behind is a moved-from object.
  plugins::PluginRegistry take_plugin_registry() { return std::move(plugin_registry_); }
  plugins::PluginLoadOutcome take_plugin_load_outcome() { return std::move(plugin_load_outcome_); }

 private:
  // A client under the current options reporting as `session_id`; it
  // becomes the one the assembly adjusts (effort, tools) from then on.
  std::expected<std::unique_ptr<cli::api_client::AnthropicRuntimeClient>, std::string> build_client_for(
      const std::string& session_id) {
    // The new client sees the registry as it is now, including changes made by set_mcp_tools.
    auto client = cli::api_client::AnthropicRuntimeClient::create(session_id, config_, registry_);
    if (!client) return std::unexpected(std::move(client.error()));
    (*client)->set_reasoning_effort(reasoning_effort_);
    // Reached only when creation succeeded, so a failed attempt leaves both the pointer and the
    // sub-agents' auth mode as they were.
    client_ = client->get();
    auth_mode_->store(config_.auth_mode);
    return client;
  }

  // The tools of a session's own servers are always allowed; configured
  // servers' tools stay subject to --allowedTools.
  void add_scoped_tools_to_allow_list() {
    // With no allow list there is nothing to extend. This must run before the executor is built
    // and the tool guidance is written, as both read the list.
    if (!config_.allowed_tools || !mcp_state_ || mcp_servers_.scoped.empty()) return;
    std::lock_guard lock(mcp_state_->mutex);
    if (!mcp_state_->state) return;
    // The server a tool belongs to decides, not the tool's name. If the session brings server
    // "files" and the settings bring "search", the tools of "files" are added and those of
    // "search" still need to be listed by the user.
    for (auto& [tool, server] : mcp_state_->state->tools_with_server()) {
      if (mcp_servers_.scoped.contains(server)) config_.allowed_tools->insert(std::move(tool));
    }
  }

  // The session's own handler table, made from nothing the process holds:
  // the built-in handlers and the Skill lookup. Every registry of this
  // agent dispatches through it. Its sub-agents use the session's auth mode
  // as it is when they start, read from `auth_mode` (they start on the
  // pool's threads); AskUserQuestion asks on the session's console.
  static std::shared_ptr<const tools::ToolHandlers> own_tool_handlers(
      std::shared_ptr<std::atomic<api::providers::AuthMode>> auth_mode,
      const std::shared_ptr<const tools::QuestionConsole>& console) {
    auto handlers = std::make_shared<tools::ToolHandlers>();
    tools::install_builtin_handlers(*handlers);
    // A session without a console passes an empty optional, so the handler is installed in either
    // case.
    tools::install_ask_user_question(*handlers,
                                     console ? std::optional<tools::QuestionConsole>(*console) : std::nullopt);
    // The lambda owns a share of the atomic, so it stays valid even if a handler table outlives
    // the assembly. The value is loaded at each call, which is how a later switch of auth mode
    // reaches new sub-agents.
    tools::install_agent_tool(*handlers, [auth_mode = std::move(auth_mode)] {
      return std::optional<api::providers::AuthMode>(auth_mode->load());
    });
    cli::install_skill_tool(skill_plugins_for_cwd, *handlers);
    return handlers;
  }

  std::filesystem::path directory_;
  std::string session_id_;
  // The live options: BuiltRuntime edits them through options(), and they are also what
  // apply_settings passes to the next runtime.
  RuntimeConfig config_;
  RuntimeMcpServers mcp_servers_;
  // The auth mode of the current client, for the sub-agents.
  std::shared_ptr<std::atomic<api::providers::AuthMode>> auth_mode_;
  // Shared by the registries made from it, and passed again to the plugin stage in build_engine so
  // that plugin tools join the same table.
  std::shared_ptr<const tools::ToolHandlers> handlers_;
  // The plugins' and built-in tools; registry_ adds the MCP tools.
  tools::GlobalToolRegistry base_registry_;
  tools::GlobalToolRegistry registry_;
  // Null until the MCP stage has run; the executor and BuiltRuntime share it.
  std::shared_ptr<cli::mcp::SharedMcpState> mcp_state_;
  // Written by build_engine and read by features_for when the settings change.
  runtime::config::RuntimeHookConfig plugin_hooks_;
  std::optional<std::string> plugin_prompt_section_;
  plugins::PluginRegistry plugin_registry_;
  plugins::PluginLoadOutcome plugin_load_outcome_;
  std::optional<std::string> reasoning_effort_;
  // The engine's client and executor, which this assembly built; the
  // engine owns them.
  cli::api_client::AnthropicRuntimeClient* client_ = nullptr;
  // Null until build_engine has made the executor; executor() dereferences it unchecked and so
  // needs a completed build.
  cli::tool_executor::CliToolExecutor* executor_ = nullptr;
  bool mcp_built_ = false;
};

// ---- in-place changes ----

void BuiltRuntime::set_permission_mode(runtime::permissions::PermissionMode mode) {
  // Both places must agree: the agent applies the mode now, while the options feed later policies
  // and are what the plan mode listener compares against.
  assembly_->options().permission_mode = mode;
  agent().set_permission_mode(mode);
}

void BuiltRuntime::follow_plan_mode(std::function<void(runtime::permissions::PermissionMode)> switched) {
  auto plan = assembly_->options().plan_mode;
  // Plan mode is optional in the options; without it there is nothing to listen to.
  if (plan == nullptr) return;
  // The executor lives in the agent's engine, and the agent holds the
  // assembly: both outlive the listener.
  assembly_->executor().set_plan_mode_listener(
      [plan, assembly = assembly_.get(), agent = &agent(), switched = std::move(switched)](bool active) {
        // follow is given the new plan state and the current mode. An empty result means that the
        // mode stays, and then nobody is notified.
        auto next = plan->follow(active, assembly->options().permission_mode);
        if (!next) return;
        assembly->options().permission_mode = *next;
        agent->set_permission_mode(*next);
        if (switched) switched(*next);
      });
}

// The options are changed first because the rebuilt client reads them. If the rebuild fails, all
// three are restored, so config() keeps describing the client in use.
std::expected<void, std::string> BuiltRuntime::set_model(std::string model, api::providers::AuthMode auth,
                                                         runtime::config::VelloqConfig velloq) {
  auto& options = assembly_->options();
  // The tuple holds copies, not references, so the old values survive the assignments that follow.
  auto previous = std::tuple{options.model, options.auth_mode, options.velloq_config};
  options.model = std::move(model);
  options.auth_mode = auth;
  options.velloq_config = std::move(velloq);
  if (auto rebuilt = agent().rebuild_client(); !rebuilt) {
    std::tie(options.model, options.auth_mode, options.velloq_config) = std::move(previous);
    return std::unexpected(std::move(rebuilt.error().text));
  }
  return {};
}

// Everything that can fail without side effects (auth mode, prompt) comes before set_model. An
// error up to and including that call leaves the model, the prompt and the session's record as
// they were.
std::expected<void, std::string> BuiltRuntime::switch_model(std::string model) {
  const auto& dir = workspace();
  auto velloq = runtime::config::ConfigLoader::default_for(dir).load_velloq_config();
  // The provider file is read again so that a model configured during the session is found; if it
  // cannot be read, the configuration in use serves instead.
  runtime::config::VelloqConfig provider = velloq ? std::move(*velloq) : config().velloq_config;
  // With Switch the preferred mode is a wish, not an order: a model that does not offer it gets
  // one that it does.
  auto auth = resolve_auth_mode(model, preferred_auth_, provider, AuthChoice::Switch);
  if (!auth) return std::unexpected("failed to resolve auth mode: " + auth.error());
  // The prompt names the model family: a switch without it would tell the
  // new model it is the old one.
  auto prompt = build_system_prompt_for(dir, model);
  if (!prompt) return std::unexpected("failed to build system prompt: " + prompt.error());
  if (auto switched = set_model(model, *auth, std::move(provider)); !switched) return switched;
  set_system_prompt(std::move(*prompt));
  // Recorded last, after the switch has succeeded, and the only place where the string may be
  // moved, since the calls above still read it.
  engine().session().model = std::move(model);
  return {};
}

std::expected<void, std::string> BuiltRuntime::switch_auth_mode(api::providers::AuthMode mode) {
  // set_model takes its arguments by value, so passing members of the very options it overwrites
  // does no harm.
  if (auto switched = set_model(config().model, mode, config().velloq_config); !switched) return switched;
  // Remembered after success only. switch_model consults this preference later, and a mode that
  // failed should not steer it.
  preferred_auth_ = mode;
  return {};
}

void BuiltRuntime::set_reasoning_effort(std::optional<std::string> effort) {
  // A second copy is kept here because apply_settings replaces the assembly and must hand the
  // effort to the new one.
  reasoning_effort_ = effort;
  assembly_->set_reasoning_effort(std::move(effort));
}

void BuiltRuntime::set_system_prompt(runtime::prompt::SystemPrompt prompt) {
  // The engine gets the expanded sections while the options keep the prompt itself, so that a
  // rebuild can expand it again with its own tools and plugins.
  engine().set_system_prompt(assembly_->system_prompt_sections(prompt));
  assembly_->options().system_prompt = std::move(prompt);
}

std::expected<void, std::string> BuiltRuntime::replace_session(runtime::session::Session session,
                                                                std::optional<std::string> session_id) {
  // No id, or the same one, swaps just the conversation. A new id needs a new client, because the
  // client reports under the id it was created with.
  if (session_id && *session_id != assembly_->session_id()) {
    std::string previous = assembly_->session_id();
    assembly_->set_session_id(*session_id);
    // Done before the session is replaced, so that a failure leaves the old conversation running
    // under its old id.
    if (auto rebuilt = agent().rebuild_client(); !rebuilt) {
      assembly_->set_session_id(std::move(previous));
      return std::unexpected(std::move(rebuilt.error().text));
    }
    if (session_tracer_) {
      // The tracer is tied to an id, so a new one is made on the same sink; events after this
      // point carry the new session's id.
      telemetry::SessionTracer tracer(*session_id, session_tracer_->sink());
      engine() = std::move(engine()).with_session_tracer(tracer);
      session_tracer_ = std::move(tracer);
    }
  }
  agent().replace_session(std::move(session));
  return {};
}

const std::string& BuiltRuntime::session_id() const { return assembly_->session_id(); }

const RuntimeConfig& BuiltRuntime::config() const { return assembly_->options(); }

const std::filesystem::path& BuiltRuntime::workspace() const { return assembly_->directory(); }

// Builds a complete second runtime from a copy of the session before touching this one, so
// settings that fail to build leave the session working. For a short time both sets of servers are
// running.
std::expected<void, std::string> BuiltRuntime::apply_settings() {
  auto next = build_runtime(workspace(), engine().session(), session_id(), config(),
                            RuntimeMcpServers{assembly_->scoped_mcp_servers(), mcp_disabled_});
  if (!next) return std::unexpected(next.error());
  // What this session changed in place goes over: its tracer, its reasoning
  // effort and its choices (the cancel signal is each turn's own).
  BuiltRuntime built = std::move(*next);
  // Replaces the tracer the build may have opened itself, so that telemetry continues on the
  // session's existing sink.
  if (session_tracer_) built = std::move(built).with_session_tracer(*session_tracer_);
  built.set_reasoning_effort(reasoning_effort_);
  built.preferred_auth_ = preferred_auth_;
  // The list was already used to build the new runtime, but it must be copied too, or a second
  // apply_settings would start the disabled servers again.
  built.mcp_disabled_ = mcp_disabled_;
  built.follow_plan_mode();
  // Called explicitly although the assignment below would also release the old parts, because
  // release() drops errors and here they can be returned.
  if (auto r = shutdown_mcp(); !r) return r;
  if (auto r = shutdown_plugins(); !r) return r;
  *this = std::move(built);
  return {};
}

// Acts on the server first, then rebuilds the registry from the tools that remain and has the
// agent reload them. Any action other than "enable" or "disable" is treated as a reconnect.
std::expected<std::string, std::string> BuiltRuntime::control_mcp_server(std::string_view action,
                                                                          std::string_view name) {
  if (!mcp_state_) return std::unexpected(std::string("no MCP servers are running in this session"));
  std::expected<std::string, std::string> answer;
  std::vector<tools::RuntimeToolDefinition> tools;
  {
    // Held for the server action and the listing of its tools, so that both see the same state; it
    // is released before the agent reloads.
    std::lock_guard lock(mcp_state_->mutex);
    if (!mcp_state_->state) return std::unexpected(std::string("the MCP servers of this session are shut down"));
    if (action == "enable") {
      answer = mcp_state_->state->enable_server(name);
    } else if (action == "disable") {
      answer = mcp_state_->state->disable_server(name);
    } else {
      answer = mcp_state_->state->reconnect_server(name);
    }
    if (!answer) return answer;
    tools = mcp_state_->state->runtime_tools();
  }
  // A copy for the way back: if the reload fails, the assembly's registry again matches the one in
  // use before.
  auto previous = assembly_->tool_registry();
  assembly_->set_mcp_tools(std::move(tools));
  if (auto reloaded = agent().reload_tools(); !reloaded) {
    assembly_->restore_tool_registry(std::move(previous));
    return std::unexpected(std::move(reloaded.error().text));
  }
  // Noted after the reload has succeeded. Disabling "files" puts it in the set, so apply_settings
  // builds without it; enabling or reconnecting it takes it out.
  if (action == "disable") {
    mcp_disabled_.emplace(name);
  } else {
    mcp_disabled_.erase(std::string(name));
  }
  return answer;
}

namespace {

std::expected<BuiltRuntime, std::string> build_runtime_with_servers(const std::filesystem::path& directory,
                                                                    runtime::session::Session session,
                                                                    std::string session_id, RuntimeConfig config,
                                                                    RuntimeMcpServers mcp_servers) {
  // The id is copied, not moved, because the tracer below still needs it.
  auto assembly = std::make_shared<CliAssembly>(directory, session_id, std::move(config), std::move(mcp_servers));
  auto agent = runtime::agent::Agent::create(directory, std::move(session), assembly);
  if (!agent) {
    // The servers may have started before a later stage failed, and no BuiltRuntime exists yet
    // whose destructor would stop them.
    shutdown_mcp_state_best_effort(assembly->mcp_state());
    return std::unexpected(std::move(agent.error().text));
  }
  // These three are fetched before the constructor call, which moves the assembly pointer; reading
  // through it within the same argument list could hit a null pointer.
  auto mcp_state = assembly->mcp_state();
  auto plugin_registry = assembly->take_plugin_registry();
  auto plugin_load_outcome = assembly->take_plugin_load_outcome();
  BuiltRuntime built(std::move(*agent), std::move(assembly), std::move(mcp_state), std::move(plugin_registry),
                     std::move(plugin_load_outcome));
  // The same log the model client writes its request telemetry to; without
  // a log there is no tracer and telemetry is skipped.
  if (auto sink = telemetry::QuennetLogSink::open()) {
    built = std::move(built).with_session_tracer(
        telemetry::SessionTracer(session_id, std::shared_ptr<telemetry::TelemetrySink>(*sink)));
  }
  return built;
}

}  // namespace

std::expected<BuiltRuntime, std::string> build_runtime_for_cwd(const std::filesystem::path& directory,
                                                               runtime::session::Session session,
                                                               std::string session_id, RuntimeConfig config,
                                                               const runtime::config::McpServerMap& scoped_mcp_servers) {
  // The empty second member means that no server starts out disabled; apply_settings uses
  // build_runtime instead to pass such names on.
  return build_runtime_with_servers(directory, std::move(session), std::move(session_id), std::move(config),
                                    RuntimeMcpServers{scoped_mcp_servers, {}});
}

std::expected<BuiltRuntime, std::string> build_runtime(const std::filesystem::path& directory,
                                                       runtime::session::Session session, std::string session_id,
                                                       RuntimeConfig config, RuntimeMcpServers mcp_servers) {
  return build_runtime_with_servers(directory, std::move(session), std::move(session_id), std::move(config),
                                    std::move(mcp_servers));
}

// Runs the plugin and MCP stages in the order build_engine uses, so the names and the conflicts
// match those of a real run. No agent is made and the plugins' Init commands are not run.
std::expected<tools::GlobalToolRegistry, std::string> assembled_tool_registry_for(
    const std::filesystem::path& directory) {
  auto loader = runtime::config::ConfigLoader::default_for(directory);
  auto settings = loader.load();
  if (!settings) return std::unexpected(settings.error().display());
  // A provider file that does not read scrubs nothing extra here; the run
  // itself fails on it.
  auto velloq = loader.load_velloq_config();
  // Plugin tools count too.
  // The registry answers for the tool names only; no call runs through it.
  auto plugin_state = build_runtime_plugin_state_with_loader(directory, loader, *settings,
                                                             std::make_shared<const tools::ToolHandlers>());
  if (!plugin_state) return std::unexpected(std::move(plugin_state.error()));
  tools::GlobalToolRegistry registry = std::move(plugin_state->tool_registry);
  // The empty braces stand for no session servers and no disabled ones, so what counts here comes
  // from the settings and the plugins.
  auto state = assemble_mcp(directory, *settings, velloq ? *velloq : runtime::config::VelloqConfig{}, {},
                            plugin_state->plugin_load_outcome, registry);
  if (state) {
    std::lock_guard lock(state->mutex);
    // The servers were started just to learn their tools. They are stopped before returning, and a
    // failed stop is reported as an error although the names are known.
    if (auto done = state->state->shutdown(); !done) return std::unexpected(done.error());
  }
  return registry;
}

// The model matters because the prompt states its family, and so switch_model calls this again.
// Without a date, today's local one is used.
std::expected<runtime::prompt::SystemPrompt, std::string> build_system_prompt_for(
    const std::filesystem::path& directory, const std::string& model, std::optional<std::string> date) {
  runtime::fs_backend::StdFsBackend fs;
  // The environment section names the platform velq really runs on.
  auto platform = runtime::prompt::host_platform();
  auto prompt = runtime::prompt::load_system_prompt_impl(directory, date ? *date : runtime::time::today_local(),
                                                         platform.os_name, platform.os_version,
                                                         api::providers::model_family_identity_for(model), fs);
  if (!prompt) return std::unexpected(prompt.error().display());
  // Only the dynamic sections are handed over, so the static ones stay the same whether or not
  // coordinator mode is on.
  runtime::coordinator_mode::apply_coordinator_prompt_if_enabled(prompt->dynamic_sections);
  return std::move(*prompt);
}

// Start and Switch differ in how binding the explicit mode is. At the start it is taken unchecked,
// even for an unknown model; on a switch it must be offered by the model, unless the model is
// unknown.
std::expected<api::providers::AuthMode, std::string> resolve_auth_mode(
    const std::string& model, std::optional<api::providers::AuthMode> explicit_mode,
    const runtime::config::VelloqConfig& config, AuthChoice choice) {
  if (explicit_mode && choice == AuthChoice::Start) return *explicit_mode;
  const auto* entry = api::providers::registry::resolve_model(config, model);
  if (entry == nullptr) {
    if (explicit_mode) return *explicit_mode;
    return std::unexpected(api::providers::registry::unknown_model_message(model, config));
  }
  if (explicit_mode && entry->providers.contains(std::string(api::providers::auth_mode_label(*explicit_mode)))) {
    return *explicit_mode;
  }
  // Tried in order of preference. When a switch prefers "subscription" but the model lists only
  // "proxy" and "api-key", the check above fails, the first name here is not found, and "proxy" is
  // returned.
  for (const char* name : {"subscription", "proxy", "api-key"}) {
    if (entry->providers.contains(name)) return api::providers::parse_auth_mode(name);
  }
  // Reached when the model is known but lists none of the three modes.
  return std::unexpected("no auth mode available for model '" + model +
                         "'. Run /model to configure it, or pass --auth=<subscription|proxy|api-key> explicitly.");
}

// Returns base URL and key together or nothing: a missing mode, a missing entry, an empty URL, and
// an absent or empty key all give an empty result, so a caller never receives half a pair.
std::optional<std::pair<std::string, std::string>> extract_tolvane_credentials(
    const runtime::config::VelloqConfig& config) {
  auto mode = config.providers_by_mode.find("proxy");
  if (mode == config.providers_by_mode.end()) return std::nullopt;
  auto entry = mode->second.find("tolvane");
  if (entry == mode->second.end()) return std::nullopt;
  const auto& conn = entry->second;
  if (conn.base_url.empty() || !conn.api_key || conn.api_key->empty()) return std::nullopt;
  return std::pair{conn.base_url, *conn.api_key};
}

}  // namespace velq

