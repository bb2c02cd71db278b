#include "cli/session/trust_prompt.h"

#include <cstdio>

#include "runtime/config/config.h"

namespace velq {

bool ask_workspace_trust(const std::filesystem::path& cwd, const PromptIo& io) {
  if (!io.stdin_is_terminal) return false;
  const auto loader = runtime::config::ConfigLoader::default_for(cwd);
  auto state = loader.workspace_trust();
  // A settings file that does not load fails the session anyway, with its
  // own message.
  if (!state || !state->withheld()) return false;
  // The answer is the project root's, as the loader weighs it.
  const runtime::config::WorkspaceTrust trust(loader.cwd(), loader.config_home());
  io.write(runtime::config::trust_question(trust.workspace(), state->grants) + "\n");
  auto chosen = select_menu_on_terminal("Trust this workspace?", {"Trust", "Don't trust"}, 1);
  if (!chosen || !*chosen || **chosen != 0) return false;
  if (auto stored = trust.remember(state->grants); !stored) {
    std::fprintf(stderr, "velq: could not store the workspace trust: %s\n", stored.error().c_str());
    return false;
  }
  return true;
}

}  // namespace velq
