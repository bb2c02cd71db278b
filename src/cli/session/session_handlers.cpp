// The slash commands that change which saved session the live session works
// on, or what is kept of it.
#include <filesystem>
#include <string>

#include "cli/session/live_cli.h"

namespace velq {

std::optional<std::expected<bool, std::string>> LiveCli::handle_session_slash(const commands::SlashCommand& command) {
  using Cmd = commands::SlashCommand;
  if (const auto* clear = command.get_if<Cmd::Clear>()) {
    if (!clear->confirm) {
      out_println("clear: confirmation required; run /clear --confirm to start a fresh session.");
      return false;
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto fresh = new_cli_session(ec ? std::filesystem::path() : cwd);
    fresh = std::move(fresh).with_persistence_path(session_.path);
    auto next = build_replacement_runtime(std::move(fresh), session_.id, config_);
    if (!next) return std::unexpected(next.error());
    if (auto r = replace_runtime(std::move(*next)); !r) return std::unexpected(r.error());
    out_println("Session cleared");
    return true;
  }
  return std::nullopt;
}

}  // namespace velq
