// The tool definitions the model is offered for MCP: one per discovered
// server tool, and the five wrapper tools through which it calls a tool by
// its qualified name and reads resources and prompts.
#pragma once

#include <vector>

#include "runtime/mcp/manager.h"
#include "tools/registry.h"

namespace velq::cli::mcp {

// The qualified name, the tool's description (else "Invoke MCP tool
// `NAME`."), its input schema as given (else an open object schema), and the
// permission its annotations ask for: any destructiveHint or openWorldHint
// true needs danger-full-access, readOnlyHint true alone is read-only,
// anything else (no annotations included) workspace-write.
tools::RuntimeToolDefinition mcp_runtime_tool_definition(const runtime::mcp_server_manager::ManagedMcpTool& tool);

// MCPTool, ListMcpResourcesTool, ReadMcpResourceTool, ListMcpPromptsTool,
// GetMcpPromptTool, in that order; the same on every call.
std::vector<tools::RuntimeToolDefinition> mcp_wrapper_tool_definitions();

}  // namespace velq::cli::mcp
