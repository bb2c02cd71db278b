#include "cli/client/skill_lookup.h"

#include "commands/skills_discovery.h"
#include "tools/skill_tool.h"

namespace velq::cli {

void install_skill_tool() {
  tools::install_skill_handler(
      [](const std::filesystem::path& cwd, std::string_view skill) -> std::optional<std::filesystem::path> {
        // Its refusals ("unknown skill", an unreadable root) are discarded:
        // the compatibility lookup answers for both stages.
        auto found = commands::resolve_skill_path_with_plugins(cwd, skill);
        if (!found) return std::nullopt;
        return std::move(*found);
      });
}

}  // namespace velq::cli
