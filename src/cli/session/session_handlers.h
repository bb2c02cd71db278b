// The slash commands that change which saved session the live session works
// on, or what is kept of it: /session, /resume, /clear, /compact, /export,
// /history, the recording of each prompt, and /undo.
//
// Changing the session always builds a new runtime around the new
// conversation and puts it in place; the live handle changes only after
// that succeeded, so a failure leaves the live session on the one it had.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "cli/session/command_context.h"
#include "commands/slash_command.h"

namespace runtime::session {
struct LoadedManagedSession;
}

namespace velq {

class SessionController;

// The session commands (/clear, /resume, /session, /compact, /export,
// /history, /undo); none for any other command. True when the session
// changed and should be saved.
std::optional<std::expected<bool, std::string>> handle_session_slash(SessionController& live,
                                                                      CommandContext& context,
                                                                      const commands::SlashCommand& command);
// /session with "list" (or none), "switch", "fork", "delete" or
// "delete-force"; true when the live session now works on another session.
std::expected<bool, std::string> handle_session_command(SessionController& live,
                                                        const std::optional<std::string>& action,
                                                        const std::optional<std::string>& target);
// /resume: switches to a saved session (id, path or "latest"; a menu when
// none is given); true when one was loaded. Prints nothing.
std::expected<bool, std::string> load_session(SessionController& live, const std::optional<std::string>& reference);
// Switches to a session already loaded from the store: rebuilt with its
// handle's id, then known by the id it records.
std::expected<void, std::string> adopt_loaded_session(SessionController& live,
                                                      runtime::session::LoadedManagedSession loaded);
// /clear: without confirmation only the hint; with it a fresh session with
// its own file (the previous file stays as it is).
std::expected<bool, std::string> clear_session(SessionController& live, bool confirm);
// /compact: compacts through the model (locally when that fails), rebuilds
// and saves.
std::expected<void, std::string> compact_session(SessionController& live);
std::expected<void, std::string> export_session(const SessionController& live, const std::optional<std::string>& path);
void print_prompt_history(const SessionController& live, const CommandContext& context,
                          const std::optional<std::string>& count);
// Called before each prompt turn; a failed write is a warning on stderr.
void record_prompt_history(SessionController& live, CommandContext& context, const std::string& text);
// Reverts the newest edit not yet undone in this live session.
void handle_undo(SessionController& live, CommandContext& context);

}  // namespace velq
