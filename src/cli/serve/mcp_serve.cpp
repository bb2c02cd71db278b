#include "cli/serve/mcp_serve.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/client/skill_lookup.h"
#include "cli/client/tool_executor.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "runtime/conversation/permissions.h"
#include "support/build_info.h"
#include "tools/dispatch.h"
#include "tools/builtin_handlers.h"
#include "tools/registry.h"
#include "tools/tool_catalogue.h"

namespace velq {

namespace mm = runtime::mcp_server_manager;

runtime::mcp_server::McpServerSpec mcp_serve_spec(runtime::mcp_server::ToolHandler handler) {
  runtime::mcp_server::McpServerSpec spec;
  spec.server_name = "velq";
  spec.server_version = support::build_info::kVersion;
  // The schemas are built when a client first lists the tools.
  spec.list_tools = [] {
    std::vector<mm::McpTool> tools;
    for (const tools::ToolSpec& tool : tools::mvp_tool_specs()) {
      tools.push_back(mm::McpTool{std::string(tool.name), std::string(tool.description), tool.input_schema.get(),
                                  std::nullopt, std::nullopt});
    }
    return tools;
  };
  spec.tool_handler = std::move(handler);
  return spec;
}

std::expected<std::string, std::string> run_served_tool(const runtime::permissions::PermissionPolicy& policy,
                                                        std::string_view name, const nlohmann::json& arguments) {
  // Standard input carries the protocol, so there is no one to answer (and
  // AskUserQuestion, with no console installed, says so).
  auto outcome = policy.authorize(name, json::dump(arguments), nullptr);
  if (!outcome.allowed) return std::unexpected(std::move(outcome.reason));
  return tools::execute_tool(name, arguments);
}

std::expected<void, std::string> run_mcp_serve(runtime::permissions::PermissionMode mode,
                                               const cli::SkillPluginsFor& skill_plugins) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ec.message());
  auto settings = runtime::config::ConfigLoader::default_for(cwd).load();
  if (!settings) return std::unexpected(settings.error().display());

  tools::install_builtin_handlers();
  cli::install_skill_tool(skill_plugins);

  // The policy asks git for the work tree's root (its memory allow rules),
  // which "initialize" and "tools/list" do not need: it is built at the
  // first call. Built-in tools alone never fail it; if it does, every call
  // reports why.
  std::optional<std::expected<runtime::permissions::PermissionPolicy, std::string>> policy;
  runtime::mcp_server::McpServer server(mcp_serve_spec(
      [&](std::string_view name, const nlohmann::json& arguments) -> std::expected<std::string, std::string> {
        if (!policy) {
          policy = cli::tool_executor::permission_policy(mode, settings->feature_config(), tools::GlobalToolRegistry(),
                                                         cwd);
        }
        if (!*policy) return std::unexpected(policy->error());
        return run_served_tool(**policy, name, arguments);
      }));
  auto served = server.run();
  if (!served) return std::unexpected(std::move(served.error().message));
  return {};
}

}  // namespace velq
