#include "cli/session/runtime_assembly.h"

#include <mutex>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "api/providers/registry.h"
#include "cli/session/prompters.h"
#include "runtime/config/config.h"
#include "runtime/prompt/local_date.h"
#include "runtime/session/fs_backend.h"
#include "telemetry/log_sink.h"
#include "tools/builtin_handlers.h"
#include "tools/registry.h"

namespace velq {

namespace {

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::abort();
}

}  // namespace

BuiltRuntime::BuiltRuntime(runtime::conversation::ConversationRuntime engine,
                           std::shared_ptr<cli::mcp::SharedMcpState> mcp_state)
    : runtime_(std::move(engine)), mcp_state_(std::move(mcp_state)) {}

BuiltRuntime::BuiltRuntime(BuiltRuntime&& other) noexcept
    : runtime_(std::move(other.runtime_)),
      mcp_state_(std::move(other.mcp_state_)),
      session_tracer_(std::move(other.session_tracer_)),
      plugins_active_(std::exchange(other.plugins_active_, false)),
      mcp_active_(std::exchange(other.mcp_active_, false)) {
  other.runtime_.reset();
}

BuiltRuntime& BuiltRuntime::operator=(BuiltRuntime&& other) noexcept {
  if (this != &other) {
    release();
    runtime_ = std::move(other.runtime_);
    other.runtime_.reset();
    mcp_state_ = std::move(other.mcp_state_);
    session_tracer_ = std::move(other.session_tracer_);
    plugins_active_ = std::exchange(other.plugins_active_, false);
    mcp_active_ = std::exchange(other.mcp_active_, false);
  }
  return *this;
}

BuiltRuntime::~BuiltRuntime() { release(); }

void BuiltRuntime::release() {
  (void)shutdown_mcp();
  (void)shutdown_plugins();
}

std::expected<void, std::string> BuiltRuntime::shutdown_mcp() {
  if (!mcp_active_) return {};
  if (mcp_state_) {
    std::lock_guard lock(mcp_state_->mutex);
    // Dropping the state stops its servers; the state offers no failing stop.
    mcp_state_->state.reset();
  }
  mcp_active_ = false;
  return {};
}

std::expected<void, std::string> BuiltRuntime::shutdown_plugins() {
  // No plugins are loaded by this build, so there is nothing that can fail.
  plugins_active_ = false;
  return {};
}

BuiltRuntime BuiltRuntime::with_hook_abort_signal(runtime::hooks::HookAbortSignal signal) && {
  if (!runtime_) fatal("runtime should exist before installing hook abort signal");
  auto engine = std::move(*runtime_).with_hook_abort_signal(std::move(signal));
  runtime_.reset();
  runtime_.emplace(std::move(engine));
  return std::move(*this);
}

BuiltRuntime BuiltRuntime::with_session_tracer(telemetry::SessionTracer tracer) && {
  if (!runtime_) fatal("runtime should exist while built runtime is alive");
  auto engine = std::move(*runtime_).with_session_tracer(tracer);
  runtime_.reset();
  runtime_.emplace(std::move(engine));
  session_tracer_ = std::move(tracer);
  return std::move(*this);
}

runtime::conversation::ConversationRuntime& BuiltRuntime::engine() {
  if (!runtime_) fatal("runtime should exist while built runtime is alive");
  return *runtime_;
}

const runtime::conversation::ConversationRuntime& BuiltRuntime::engine() const {
  if (!runtime_) fatal("runtime should exist while built runtime is alive");
  return *runtime_;
}

// Every engine built here holds exactly these two types.
cli::api_client::AnthropicRuntimeClient& BuiltRuntime::client() {
  return static_cast<cli::api_client::AnthropicRuntimeClient&>(engine().api_client());
}

cli::tool_executor::CliToolExecutor& BuiltRuntime::executor() {
  return static_cast<cli::tool_executor::CliToolExecutor&>(engine().tool_executor());
}

void shutdown_mcp_state_best_effort(const std::shared_ptr<cli::mcp::SharedMcpState>& state) {
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->state.reset();
}

std::expected<BuiltRuntime, std::string> build_runtime_for_cwd(const std::filesystem::path& directory,
                                                               runtime::session::Session session,
                                                               std::string session_id, RuntimeConfig config) {
  // The built-in tools' handlers are installed once, the first time a
  // runtime is assembled, so commands that never run a turn pay nothing.
  static std::once_flag handlers_installed;
  std::call_once(handlers_installed, [] {
    tools::install_builtin_handlers();
  });

  auto loader = runtime::config::ConfigLoader::default_for(directory);
  auto settings = loader.load();
  if (!settings) return std::unexpected(settings.error().display());
  if (const auto& trust = settings->workspace_trust(); trust.withheld()) {
    // Once per process: a rebuilt runtime says nothing new.
    static std::once_flag noticed;
    std::call_once(noticed, [&] {
      const std::string line = runtime::config::untrusted_notice(trust.grants, loader.config_home()) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    });
  }

  // The plugin and MCP stages contribute nothing yet: the registry holds the
  // built-in tools only and there is no MCP state.
  tools::GlobalToolRegistry registry;
  std::shared_ptr<cli::mcp::SharedMcpState> mcp_state;
  const auto& features = settings->feature_config();

  if (!session.model) session.model = config.model;

  auto policy = cli::tool_executor::permission_policy(config.permission_mode, features, registry, directory);
  if (!policy) {
    shutdown_mcp_state_best_effort(mcp_state);
    return std::unexpected(policy.error());
  }

  std::vector<std::string> prompt_sections = config.system_prompt.static_sections;
  prompt_sections.insert(prompt_sections.end(), config.system_prompt.dynamic_sections.begin(),
                         config.system_prompt.dynamic_sections.end());

  auto allowed = config.allowed_tools;
  bool emit_output = config.emit_output;
  auto client = cli::api_client::AnthropicRuntimeClient::create(session_id, config, registry);
  if (!client) {
    shutdown_mcp_state_best_effort(mcp_state);
    return std::unexpected(client.error());
  }
  auto executor = std::make_unique<cli::tool_executor::CliToolExecutor>(allowed, registry, mcp_state);

  auto engine = runtime::conversation::ConversationRuntime::new_with_features(
      std::move(session), std::move(*client), std::move(executor), std::move(*policy), std::move(prompt_sections),
      features);
  engine = std::move(engine).with_system_prompt_date(runtime::time::today_local());
  if (emit_output) engine = std::move(engine).with_hook_progress_reporter(std::make_unique<CliHookProgressReporter>());
  BuiltRuntime built(std::move(engine), std::move(mcp_state));
  // The same log the model client writes its request telemetry to; without
  // a log there is no tracer and telemetry is skipped.
  if (auto sink = telemetry::QuennetLogSink::open()) {
    built = std::move(built).with_session_tracer(
        telemetry::SessionTracer(session_id, std::shared_ptr<telemetry::TelemetrySink>(*sink)));
  }
  return built;
}

std::expected<BuiltRuntime, std::string> build_runtime(runtime::session::Session session, std::string session_id,
                                                       RuntimeConfig config) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ec.message());
  return build_runtime_for_cwd(cwd, std::move(session), std::move(session_id), std::move(config));
}

std::expected<runtime::prompt::SystemPrompt, std::string> build_system_prompt_for(
    const std::filesystem::path& directory, const std::string& model) {
  runtime::fs_backend::StdFsBackend fs;
  // The operating-system facts are fixed texts: the prompt must not vary
  // with the machine it was built on.
  auto prompt = runtime::prompt::load_system_prompt_impl(directory, runtime::time::today_local(), "macos", "unknown",
                                                         api::providers::model_family_identity_for(model), fs);
  if (!prompt) return std::unexpected(prompt.error().display());
  return std::move(*prompt);
}

std::expected<api::providers::AuthMode, std::string> resolve_auth_mode(
    const std::string& model, std::optional<api::providers::AuthMode> explicit_mode,
    const runtime::config::VelloqConfig& config) {
  if (explicit_mode) return *explicit_mode;
  const auto* entry = api::providers::registry::resolve_model(config, model);
  if (entry == nullptr) {
    return std::unexpected("model '" + model +
                           "' not found in config. Run /model to configure it, or pass "
                           "--auth=<subscription|proxy|api-key> explicitly.");
  }
  for (const char* name : {"subscription", "proxy", "api-key"}) {
    if (entry->providers.contains(name)) {
      auto parsed = api::providers::parse_auth_mode(name);
      if (!parsed) return std::unexpected(parsed.error());
      return *parsed;
    }
  }
  return std::unexpected("no auth mode available for model '" + model +
                         "'. Run /model to configure it, or pass --auth=<subscription|proxy|api-key> explicitly.");
}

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
