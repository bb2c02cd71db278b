#include "tools/tool_handlers.h"

namespace tools {

ToolHandlers& tool_handlers() {
  static ToolHandlers handlers;
  return handlers;
}

bool is_tool_allowed_in_coordinator_mode(std::string_view tool_name) {
  const auto& gate = tool_handlers().is_tool_allowed_in_coordinator_mode;
  return !gate || gate(tool_name);
}

}  // namespace tools
