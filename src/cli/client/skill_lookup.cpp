#include "cli/client/skill_lookup.h"

#include <utility>

#include "tools/skill_tool.h"

namespace velq::cli {

void install_skill_tool(SkillPluginsFor plugins_for, tools::ToolHandlers& handlers) {
  auto lookup = [plugins_for = std::move(plugins_for)](const std::filesystem::path& cwd,
                                                       std::string_view skill) -> std::optional<std::filesystem::path> {
    const std::vector<commands::SkillPlugin> plugins =
        plugins_for ? plugins_for(cwd) : std::vector<commands::SkillPlugin>{};
    // Its refusals ("unknown skill", an unreadable root) are discarded: the
    // compatibility lookup answers for both stages.
    auto found = commands::resolve_skill_path_with_plugins(cwd, skill, plugins);
    if (!found) return std::nullopt;
    return std::move(*found);
  };
  tools::install_skill_handler(std::move(lookup), handlers);
}

}  // namespace velq::cli
