// The slash commands an ACP prompt answers itself: /help, /status, /model,
// /cost, /config, /diff and /doctor. Each sends exactly one text through the
// turn's observer on success; errors are returned, never sent.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/acp/acp_delegate.h"
#include "cli/session/slash_table.h"

namespace velq::acp {

inline constexpr std::string_view kAcpSlashCommands = "/model, /status, /cost, /config, /diff, /doctor, /help";

// "Unknown slash command: `{prompt}`. Type `/help` for available commands."
std::string unknown_slash_command_text(std::string_view prompt);
// "`{first word}` is not supported in ACP mode. Available: ..."
std::string unsupported_slash_command_text(std::string_view prompt);
// /diff is the shared table's (slash_table.h).
using velq::format_acp_diff;
using velq::render_acp_diff;

// The commands an ACP session offers its client: the table's ACP rows.
std::vector<runtime::acp_sdk_server::AvailableCommand> acp_available_commands();

// The reports run in the session's directory when the id names an open
// session, else in the process's; /status and /cost need the session.
std::expected<std::string, AcpError> acp_slash_command_text(AcpCliAgent& agent, const std::string& session_id,
                                                            std::string_view prompt);

}  // namespace velq::acp
