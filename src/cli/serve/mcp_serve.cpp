#include "cli/serve/mcp_serve.h"

#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/client/tool_executor.h"
#include "json/write.h"
#include "runtime/conversation/conversation.h"
#include "runtime/conversation/hooks.h"
#include "runtime/conversation/permissions.h"
#include "runtime/mcp/mcp_server.h"
#include "support/build_info.h"
#include "tools/builtin_handlers.h"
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

std::expected<std::unique_ptr<ServedGate>, std::string> build_gate(runtime::permissions::PermissionMode mode,
                                                                   const std::filesystem::path& cwd,
                                                                   const runtime::config::RuntimeConfig& settings,
                                                                   const McpServeSession& session) {
  runtime::config::RuntimeFeatureConfig features = settings.feature_config();
  if (session.features) {
    auto merged = session.features(cwd, settings);
    if (!merged) return std::unexpected(std::move(merged.error()));
    features = std::move(*merged);
  }
  // The built-in tools through the process's handler table, with no MCP
  // servers of their own: what the server lists.
  tools::GlobalToolRegistry registry;
  auto policy = cli::tool_executor::permission_policy(mode, features, registry, cwd);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return std::make_unique<ServedGate>(ServedGate{
      std::move(*policy), runtime::hooks::HookRunner::from_feature_config(features),
      cli::tool_executor::CliToolExecutor(std::nullopt, std::move(registry), nullptr)});
}

}  // namespace

std::expected<void, std::string> run_mcp_serve(runtime::permissions::PermissionMode mode,
                                               const McpServeSession& session) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ec.message());
  auto settings = runtime::config::ConfigLoader::default_for(cwd).load();
  if (!settings) return std::unexpected(settings.error().display());

  tools::install_builtin_handlers();
  cli::install_skill_tool(session.skill_plugins);

  runtime::mcp_server::McpServerSpec spec;
  spec.server_name = "velq";
  spec.server_version = support::build_info::kVersion;
  spec.list_tools = [] {
    std::vector<mm::McpTool> tools;
    for (const tools::ToolSpec& tool : tools::mvp_tool_specs()) {
      tools.push_back(mm::McpTool{std::string(tool.name), std::string(tool.description), tool.input_schema.get(),
                                  std::nullopt, std::nullopt});
    }
    return tools;
  };
  // Calls come one at a time (the server runs them in request order).
  std::optional<std::expected<std::unique_ptr<ServedGate>, std::string>> gate;
  spec.tool_handler = [&](std::string_view name, const nlohmann::json& arguments,
                          const support::AbortSignal& cancelled) -> std::expected<std::string, std::string> {
    if (!gate) gate = build_gate(mode, cwd, *settings, session);
    // If it cannot be built, every call reports why.
    if (!*gate) return std::unexpected((*gate).error());
    ServedGate& served = ***gate;
    conv::ToolDispatchContext context;
    context.abort = &cancelled;
    context.permission_policy = &served.policy;
    // Standard input carries the protocol, so there is no one to ask (and
    // AskUserQuestion, with no console installed, says so).
    const conv::ToolCallGate call_gate{served.hooks, served.policy, served.executor, nullptr};
    auto outcome = conv::run_tool_call(call_gate, name, json::dump(arguments), context, nullptr, cancelled);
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
