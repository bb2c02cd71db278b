// Installs the Skill tool's slot for the hosts that run tools (the REPLs,
// one-shot runs, mcp serve): the slash-command skills lookup runs first,
// then the tool's own compatibility lookup.
#pragma once

namespace velq::cli {

void install_skill_tool();

}  // namespace velq::cli
