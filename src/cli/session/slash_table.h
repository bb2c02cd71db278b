// The slash commands every front end answers alike, written once: one row
// per command with the front ends that run it and its handler, which takes
// the session it runs in and the parsed command and gives the report. The
// REPL's dispatch, a --resume session's command list and an ACP prompt are
// filters over it (their own rows are the commands only they have: the
// model switch, the session commands, the REPL's input queue). Which front
// ends list a command (help, completion, ACP's available_commands_update)
// is the commands table's (commands/slash_command_table.h).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/session/session_start.h"
#include "commands/slash_command.h"
#include "commands/slash_command_table.h"
#include "runtime/session/session.h"

namespace velq {

// What a shared command works on: the conversation and the directory of
// the session it runs in, and the front end that asked (the texts differ
// where the front ends' users read them differently).
struct SlashScope {
  FrontEnd front_end = FrontEnd::Repl;
  const runtime::session::Session& conversation;
  const std::filesystem::path& workspace;
};

// The text a front end shows; `json` is what --resume prints under JSON
// output, none where the command has no JSON form.
struct SlashReport {
  std::string text;
  std::optional<nlohmann::json> json;
};

using SlashHandler = std::expected<SlashReport, std::string> (*)(const SlashScope&, const commands::SlashCommand&);

struct SlashCommandRow {
  std::string_view name;    // as the parser names the command, without "/"
  std::uint8_t front_ends;  // commands::SlashFrontEnd bits
  SlashHandler handler;
  // Reads the session's conversation: an ACP prompt naming no open session
  // is refused.
  bool reads_conversation = false;
  // Long enough for the REPL's pager.
  bool paged = false;
};

std::span<const SlashCommandRow> shared_slash_commands();

// The bit of a front end in the tables: the REPL's for the REPLs, the
// prompt and cron.
commands::SlashFrontEnd slash_front_end(FrontEnd front_end);

// The row `front_end` runs for `command`; none when the command is not a
// shared one there.
const SlashCommandRow* find_shared_slash_command(const commands::SlashCommand& command, FrontEnd front_end);

// `/help` as a front end lists it: what that front end runs.
std::string slash_help_text(FrontEnd front_end);

// ACP's /diff: "No changes detected." or the staged section ("**Staged:**"
// and a diff fence) followed by the unstaged one.
std::string format_acp_diff(std::string_view staged, std::string_view unstaged);
std::expected<std::string, std::string> render_acp_diff(const std::filesystem::path& directory);

}  // namespace velq
