/*
 * Reads the workspace out of a call's context and puts the coordinator gate's question, where an
 * empty slot means yes.
 */
#include "tools/tool_handlers.h"

#include "runtime/conversation/tool_executor.h"

namespace tools {

const support::Workspace& workspace_of(DispatchContext context) { return context->workspace; }

bool is_tool_allowed_in_coordinator_mode(const ToolHandlers& handlers, std::string_view tool_name) {
  const auto& gate = handlers.is_tool_allowed_in_coordinator_mode;
  return !gate || gate(tool_name);
}

}  // namespace tools
