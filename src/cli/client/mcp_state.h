// The command line's hold on the MCP servers of one built runtime: the
// manager with every configured server, what went wrong when they were first
// started, and the text answers the tool executor and the /mcp commands get.
//
// Every operation runs on the calling thread (the connections are
// synchronous); a tool call's progress reaches the callback passed with it.
// The caller holds SharedMcpState's mutex throughout.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/client/mcp_tools.h"
#include "runtime/config/config.h"
#include "runtime/mcp/manager.h"
#include "tools/registry.h"

namespace velq::cli::mcp {

// The MCP server files one loaded plugin declares, in its manifest's order.
struct PluginMcpFiles {
  std::string plugin;  // the plugin's id
  bool enabled = true;
  std::vector<std::filesystem::path> files;
};

struct McpStateRequest {
  std::vector<PluginMcpFiles> plugins;
  // A session's own servers (an ACP session's); they replace configured
  // servers of the same name.
  runtime::config::McpServerMap extra_servers;
  // Disabled by the user in this session: "disabled by user" before
  // discovery, never spawned.
  std::set<std::string> disabled_servers;
  runtime::mcp_server_manager::McpManagerOptions options;
};

struct RuntimeMcpBuild {
  // None when there is no MCP server at all, withheld ones included.
  std::shared_ptr<SharedMcpState> state;
  // One per discovered tool in discovery order, then the five wrappers when
  // the manager drives at least one server.
  std::vector<tools::RuntimeToolDefinition> tools;
  // Lines for standard error (no line feed): project servers that were not
  // started for want of consent.
  std::vector<std::string> notices;
};

// The text an unapproved project server is reported with.
std::string not_approved_text(std::string_view server);

// The servers of `settings`, then of each enabled plugin's files (names
// already present are dropped; a file that does not load becomes one failed
// server in phase "config_load"), then the request's own. Discovers every
// server's tools once. Project and local servers that the workspace trust
// gate withheld are reported as failed in phase "server_registration".
RuntimeMcpBuild build_runtime_mcp_state(const runtime::config::RuntimeConfig& settings, McpStateRequest request);

// The state over a manager whose discovery already ran (tests and the
// builder above). `extra_failures` join the degraded report after the
// discovery's own.
std::unique_ptr<McpState> make_runtime_mcp_state(
    std::unique_ptr<runtime::mcp_server_manager::McpServerManager> manager,
    runtime::mcp_server_manager::McpToolDiscoveryReport report,
    std::vector<runtime::mcp_lifecycle_hardened::McpFailedServer> extra_failures = {});

}  // namespace velq::cli::mcp
