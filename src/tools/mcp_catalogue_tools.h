// The catalogue's MCP tools (MCP, McpAuth, ListMcpResources,
// ReadMcpResource) over the tool library's process-wide bridge registry.
// A session with MCP servers serves them from its own servers (the command
// line's tool executor takes them first); the tool list offers them only
// there. What reaches these handlers finds the process-wide registry empty:
// its failures are the call's error, with the result object as the text, so
// the model never takes "not found" for an answer. The `_with` forms take
// another registry.
#pragma once

#include "runtime/mcp/tool_bridge.h"
#include "tools/tool_handlers.h"

namespace tools {

// MCP, McpAuth, ListMcpResources or ReadMcpResource.
bool is_mcp_catalogue_tool(std::string_view name);

// Created empty on first use, kept for the process.
runtime::mcp_tool_bridge::McpToolRegistry& global_mcp_registry();

ToolResult run_mcp_tool(const McpToolInput& input);
ToolResult run_mcp_auth(const McpAuthInput& input);
ToolResult run_list_mcp_resources(const McpResourceInput& input);
ToolResult run_read_mcp_resource(const McpResourceInput& input);

ToolResult run_mcp_tool_with(const runtime::mcp_tool_bridge::McpToolRegistry& registry, const McpToolInput& input);
ToolResult run_mcp_auth_with(const runtime::mcp_tool_bridge::McpToolRegistry& registry, const McpAuthInput& input);
ToolResult run_list_mcp_resources_with(const runtime::mcp_tool_bridge::McpToolRegistry& registry,
                                       const McpResourceInput& input);
ToolResult run_read_mcp_resource_with(const runtime::mcp_tool_bridge::McpToolRegistry& registry,
                                      const McpResourceInput& input);

// Installs the four into their handler slots.
void install_mcp_catalogue_handlers(ToolHandlers& handlers);

}  // namespace tools
