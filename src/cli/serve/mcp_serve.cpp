#include "cli/serve/mcp_serve.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/client/tool_executor.h"
#include "json/write.h"
#include "runtime/conversation/hooks.h"
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/tool_call.h"
#include "runtime/mcp/mcp_server.h"
#include "support/build_info.h"
#include "support/start_directory.h"
#include "tools/builtin_handlers.h"
#include "tools/mcp_catalogue_tools.h"
#include "tools/registry.h"
#include "tools/tool_catalogue.h"

namespace velq {

namespace {

namespace mm = runtime::mcp_server_manager;
namespace conv = runtime::conversation;

// What every served call passes through, built at the first call: the
// policy asks git for the work tree's root (its memory allow rules) and the
// features may load the plugins, none of which "initialize" and
// "tools/list" need.
struct ServedGate {
  runtime::permissions::PermissionPolicy policy;
  runtime::hooks::HookRunner hooks;
  cli::tool_executor::CliToolExecutor executor;
};

std::expected<std::unique_ptr<ServedGate>, std::string> build_gate(
    runtime::permissions::PermissionMode mode, const std::filesystem::path& cwd,
    const runtime::config::RuntimeConfig& settings, const McpServeSession& session,
    std::shared_ptr<cli::tool_executor::FollowedPlanMode> plan, std::shared_ptr<const tools::ToolHandlers> handlers) {
  runtime::config::RuntimeFeatureConfig features = settings.feature_config();
  if (session.features) {
    auto merged = session.features(cwd, settings);
    if (!merged) return std::unexpected(std::move(merged.error()));
    features = std::move(*merged);
  }
  // The built-in tools through the server's handler table, with no MCP
  // servers of their own: what the server lists.
  tools::GlobalToolRegistry registry(std::move(handlers));
  // EnterPlanMode makes the calls after it read-only and ExitPlanMode gives
  // the mode back, as in a session.
  auto policy = cli::tool_executor::permission_policy(mode, features, registry, cwd, plan);
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto gate = std::make_unique<ServedGate>(ServedGate{
      std::move(*policy), runtime::hooks::HookRunner::from_feature_config(features),
      cli::tool_executor::CliToolExecutor(std::nullopt, std::move(registry), nullptr)});
  gate->executor.set_plan_mode_listener([plan, &policy = gate->policy](bool active) {
    if (auto next = plan->follow(active, policy.active_mode())) policy.set_active_mode(*next);
  });
  return gate;
}

}  // namespace

std::optional<std::expected<McpServeOptions, std::string>> parse_mcp_serve_args(std::string_view args) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < args.size()) {
    const std::size_t start = args.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(args.find_first_of(" \t\r\n", start), args.size());
    words.push_back(args.substr(start, end - start));
    at = end;
  }
  if (words.empty() || words.front() != "serve") return std::nullopt;
  McpServeOptions options;
  auto mode_of = [&](std::string_view value) -> std::expected<void, std::string> {
    auto mode = runtime::permissions::parse_permission_mode_option(value);
    if (!mode) {
      return std::unexpected(fmt::format(
          "velq mcp serve: unsupported permission mode '{}'. Use read-only, workspace-write, or danger-full-access.",
          value));
    }
    options.permission_mode = *mode;
    return {};
  };
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    std::expected<void, std::string> taken;
    if (word == "--permission-mode") {
      if (i + 1 == words.size()) return std::unexpected(std::string("velq mcp serve: '--permission-mode' needs a value"));
      taken = mode_of(words[++i]);
    } else if (word.starts_with("--permission-mode=")) {
      taken = mode_of(word.substr(std::string_view("--permission-mode=").size()));
    } else if (word == "--dangerously-skip-permissions") {
      options.permission_mode = runtime::permissions::PermissionMode::DangerFullAccess;
    } else {
      return std::unexpected(fmt::format(
          "velq mcp serve: unexpected argument '{}' (it takes --permission-mode MODE or --dangerously-skip-permissions)",
          word));
    }
    if (!taken) return std::unexpected(std::move(taken.error()));
  }
  return options;
}

std::expected<void, std::string> run_mcp_serve(runtime::permissions::PermissionMode mode,
                                               const McpServeSession& session) {
  const std::filesystem::path& cwd = support::start_directory();
  auto settings = runtime::config::ConfigLoader::default_for(cwd).load();
  if (!settings) return std::unexpected(settings.error().display());
  // The provider file names the variables that hold keys; loading it makes
  // sure no tool or hook started from here inherits them.
  (void)runtime::config::ConfigLoader::default_for(cwd).load_velloq_config();

  auto handlers = std::make_shared<tools::ToolHandlers>();
  tools::install_builtin_handlers(*handlers);
  cli::install_skill_tool(session.skill_plugins, *handlers);

  runtime::mcp_server::McpServerSpec spec;
  spec.server_name = "velq";
  spec.server_version = support::build_info::kVersion;
  spec.list_tools = [] {
    std::vector<mm::McpTool> tools;
    for (const tools::ToolSpec& tool : tools::mvp_tool_specs()) {
      // No MCP servers of its own for the catalogue's MCP tools to act on.
      if (tools::is_mcp_catalogue_tool(tool.name)) continue;
      tools.push_back(mm::McpTool{std::string(tool.name), std::string(tool.description), tool.input_schema.get(),
                                  std::nullopt, std::nullopt});
    }
    return tools;
  };
  // A workspace left in plan mode by an earlier EnterPlanMode (through
  // another serve, say) starts in it, with ExitPlanMode as the way out.
  auto plan = cli::tool_executor::FollowedPlanMode::for_session(mode, session.mode_typed, cwd);
  if (plan->replaced()) {
    std::fputs(
        "velq mcp serve: this workspace is in plan mode (read-only), as EnterPlanMode left it; ExitPlanMode "
        "leaves it\n",
        stderr);
  }
  // Calls come one at a time (the server runs them in request order).
  std::optional<std::expected<std::unique_ptr<ServedGate>, std::string>> gate;
  spec.tool_handler = [&](std::string_view name, const nlohmann::json& arguments,
                          const support::AbortSignal& cancelled) -> std::expected<std::string, std::string> {
    if (!gate) gate = build_gate(mode, cwd, *settings, session, plan, handlers);
    // If it cannot be built, every call reports why.
    if (!*gate) return std::unexpected((*gate).error());
    ServedGate& served = ***gate;
    conv::ToolDispatchContext context{.workspace = support::Workspace(cwd)};
    context.abort = &cancelled;
    context.permission_policy = &served.policy;
    // Standard input carries the protocol, so there is no one to ask (and
    // AskUserQuestion, with no console installed, says so).
    const conv::ToolCallGate call_gate{served.hooks, served.policy, served.executor, nullptr};
    runtime::permissions::UnattendedPermissionPrompter nobody;
    auto outcome = conv::run_tool_call(call_gate, name, json::dump(arguments), context, &nobody, cancelled);
    if (!outcome) return std::unexpected(std::string("cancelled before it ran"));
    if (outcome->is_error) return std::unexpected(std::move(outcome->output));
    return std::move(outcome->output);
  };

  runtime::mcp_server::McpServer server(std::move(spec));
  auto served = server.run();
  if (!served) return std::unexpected(std::move(served.error().message));
  return {};
}

}  // namespace velq
