// The adapter from the plugin layer's tools to the registry's PluginTool
// slots: name, description, schema, the permission label, and an `execute`
// that runs the plugin's command (abortable) and hands a failure to the model
// as the plugin error's text.
#pragma once

#include <vector>

#include "plugins/plugin_tool.h"
#include "tools/registry.h"

namespace tools {

std::vector<PluginTool> registry_plugin_tools(const std::vector<plugins::PluginTool>& tools);

}  // namespace tools
