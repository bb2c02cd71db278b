// The workspace trust question of an interactive session.
#pragma once

#include <filesystem>

#include "cli/session/prompters.h"

namespace velq {

// At the start of an interactive session on a terminal: when the
// workspace's own settings files grant something and the workspace is not
// trusted yet, shows what they grant (the hooks' commands in full) and
// stores a yes (runtime/config/trust.h). Without a terminal nothing is
// asked and the workspace stays untrusted. True when the user trusted it
// now: the caller then applies the workspace's settings, its permission
// mode included, to the session it starts.
bool ask_workspace_trust(const std::filesystem::path& cwd, const PromptIo& io = PromptIo::from_process());

}  // namespace velq
