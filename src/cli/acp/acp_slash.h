// The slash commands an ACP prompt answers itself: /help, /status, /model,
// /cost, /config, /diff and /doctor. Each sends exactly one text through the
// turn's observer on success; errors are returned, never sent.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/acp/acp_delegate.h"

namespace velq::acp {

inline constexpr std::string_view kAcpSlashCommands = "/model, /status, /cost, /config, /diff, /doctor, /help";

// "Unknown slash command: `{prompt}`. Type `/help` for available commands."
std::string unknown_slash_command_text(std::string_view prompt);
// "`{first word}` is not supported in ACP mode. Available: ..."
std::string unsupported_slash_command_text(std::string_view prompt);
// The staged part, then the unstaged part, in their fences; "No changes
// detected." when both are empty.
std::string format_acp_diff(std::string_view staged, std::string_view unstaged);
// git diff --cached and git diff (--no-color) in `directory`; git's exit
// status and standard error are not looked at.
std::expected<std::string, std::string> render_acp_diff(const std::filesystem::path& directory);

// The reports run in the session's directory when the id names an open
// session, else in the process's; /status and /cost need the session.
std::expected<std::string, AcpError> acp_slash_command_text(AcpCliAgent& agent, const std::string& session_id,
                                                            std::string_view prompt);

}  // namespace velq::acp
