// Installs the Skill tool's slot for the hosts that run tools (the REPLs,
// one-shot runs, mcp serve): the slash-command skills lookup, with the skill
// folders of the plugins `plugins_for` names for the working directory (read
// afresh on every call), runs first; then the tool's own compatibility lookup.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "commands/skills_discovery.h"
#include "tools/tool_handlers.h"

namespace velq::cli {

using SkillPluginsFor = std::function<std::vector<commands::SkillPlugin>(const std::filesystem::path& cwd)>;

// Into `handlers`, a session's table.
void install_skill_tool(SkillPluginsFor plugins_for, tools::ToolHandlers& handlers);

}  // namespace velq::cli
