/*
 * Turns each plugin-layer tool into a registry slot whose `execute` runs that tool later. The
 * confinement is worked out at each call from the dispatch context, not when the slot is built.
 */
#include "tools/plugin_tools.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tools/call_confinement.h"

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
    // The closure owns a copy of the tool, so the slot may outlive the input vector; copies of the
    // slot share that one tool.
    auto shared = std::make_shared<const plugins::PluginTool>(tool);
    slot.execute = [shared](const nlohmann::json& input, Abort abort, DispatchContext context) -> ToolResult {
      const CallConfinement call = call_confinement(context);
      std::optional<plugins::ToolConfinement> confinement;
      // Without rules the optional stays empty, and the tool gets a null confinement pointer
      // below.
      if (auto rules = plugin_confinement(call)) {
        confinement = plugins::ToolConfinement{std::move(*rules),
                                               std::string(runtime::bash::blocked_write_note(call.confine)),
                                               runtime::bash::note_unconfined_once};
      }
      const std::filesystem::path& workspace = workspace_of(context);
      // Both pointers refer to data that lives until this call returns. An empty workspace path is
      // passed as null.
      auto result = shared->execute(input, abort, confinement ? &*confinement : nullptr,
                                    workspace.empty() ? nullptr : &workspace);
      if (!result) return std::unexpected(result.error().text());
      return std::move(*result);
    };
    out.push_back(std::move(slot));
  }
  return out;
}

}  // namespace tools
