// Two reports of the interactive session: `/teleport`, which looks for a
// target among the workspace's file paths and file contents with ripgrep,
// and `/debug-tool-call`, which shows the session's most recent tool call
// and the result that answered it. Both only build their text (lines joined
// with "\n", no trailing line feed); outside text in them is made safe to
// print.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/session/session.h"

namespace velq::cli::help {

// `target` comes trimmed and non-empty. Ripgrep that cannot start, or that
// prints output that is not UTF-8, is the error; finding nothing is not.
std::expected<std::string, std::string> render_teleport_report(std::string_view target);
// The same in `directory` instead of the start directory.
std::expected<std::string, std::string> render_teleport_report_for(const std::filesystem::path& directory,
                                                                   std::string_view target);

// Fails with "no prior tool call found in session" when the session has no
// tool call; a call without a recorded result is reported as such.
std::expected<std::string, std::string> render_last_tool_debug_report(const runtime::session::Session& session);

// Every line prefixed with four spaces; "" stays "".
std::string indent_block(std::string_view text);

}  // namespace velq::cli::help
