#include "tools/plugin_tools.h"

#include <memory>
#include <string>

namespace tools {

std::vector<PluginTool> registry_plugin_tools(const std::vector<plugins::PluginTool>& tools) {
  std::vector<PluginTool> out;
  out.reserve(tools.size());
  for (const plugins::PluginTool& tool : tools) {
    PluginTool slot;
    slot.name = tool.definition.name;
    slot.description = tool.definition.description;
    slot.input_schema = tool.definition.input_schema;
    slot.required_permission = std::string(plugins::tool_permission_label(tool.required_permission));
    auto shared = std::make_shared<const plugins::PluginTool>(tool);
    slot.execute = [shared](const nlohmann::json& input, Abort abort) -> ToolResult {
      auto result = shared->execute(input, abort);
      if (!result) return std::unexpected(result.error().text());
      return std::move(*result);
    };
    out.push_back(std::move(slot));
  }
  return out;
}

}  // namespace tools
