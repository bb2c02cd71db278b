/*
 * Answers the slash commands whose result is a report, from one table shared by the REPL, resumed
 * sessions and ACP clients. A caller looks a command up by name and front end, then runs the row's
 * handler on a SlashScope, which carries the front end, the conversation and the workspace. The
 * handler returns text, in some cases with JSON, or an error; printing is left to the caller.
 * Where the front ends need different forms, the handler itself branches on the scope. The table
 * is constant, and a command it does not offer to a front end is simply not found.
 */
#include "cli/session/slash_table.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "cli/admin/config_report.h"
#include "cli/admin/doctor.h"
#include "cli/admin/help.h"
#include "cli/admin/status.h"
#include "cli/render/reports.h"
#include "commands/slash_command_help.h"
#include "runtime/session/usage.h"
#include "support/git.h"
#include "support/process.h"
#include "support/text.h"

namespace velq {

namespace fs = std::filesystem;
using Cmd = commands::SlashCommand;

namespace {

std::expected<SlashReport, std::string> run_help(const SlashScope& scope, const Cmd&) {
  std::string text = slash_help_text(scope.front_end);
  // The JSON copies the text before the next line moves it into the report; the other way round it
  // would hold an emptied string.
  nlohmann::json json{{"kind", "help"}, {"text", text}};
  return SlashReport{std::move(text), std::move(json)};
}

// /cost and /stats: the conversation's cumulative usage.
std::expected<SlashReport, std::string> run_usage(const SlashScope& scope, const Cmd& command) {
  // The totals are added up from the conversation on each call, so they cover a loaded session's
  // earlier turns as far as their usage is recorded there.
  const auto usage = runtime::usage::UsageTracker::from_session(scope.conversation).cumulative();
  if (scope.front_end == FrontEnd::Acp) {
    return SlashReport{
        fmt::format("Token usage: {} input, {} output, {} cache-create, {} cache-read", usage.input_tokens,
                    usage.output_tokens, usage.cache_creation_input_tokens, usage.cache_read_input_tokens),
        std::nullopt};
  }
  // Widening the first term makes the whole sum 64-bit, since addition runs from left to right:
  // two counts of 3,000,000,000 give 6,000,000,000, more than 32 bits can hold.
  const std::uint64_t total = std::uint64_t{usage.input_tokens} + usage.output_tokens +
                              usage.cache_creation_input_tokens + usage.cache_read_input_tokens;
  nlohmann::json json{{"kind", command.get_if<Cmd::Cost>() ? "cost" : "stats"},
                      {"input_tokens", usage.input_tokens},
                      {"output_tokens", usage.output_tokens},
                      {"cache_creation_input_tokens", usage.cache_creation_input_tokens},
                      {"cache_read_input_tokens", usage.cache_read_input_tokens},
                      {"total_tokens", total}};
  return SlashReport{cli::format::format_cost_report(usage), std::move(json)};
}

std::expected<SlashReport, std::string> run_config(const SlashScope& scope, const Cmd& command) {
  // The setting form needs the full-screen REPL's input queue.
  if (command.get_if<Cmd::ConfigSet>())
    return SlashReport{"/config set is only available in interactive REPL mode", std::nullopt};
  // Past the test above the command has to be a Config. The pointer is used unchecked, so this
  // handler must stay bound to the config row alone.
  const auto& section = command.get_if<Cmd::Config>()->section;
  auto text = cli::help::render_config_report_for(scope.workspace, section);
  if (!text) return std::unexpected(text.error());
  // Only a resumed session gets the JSON, so the others are spared the second rendering. If that
  // rendering fails the whole command fails, even though the text is ready.
  if (scope.front_end != FrontEnd::Resume) return SlashReport{std::move(*text), std::nullopt};
  auto json = cli::help::render_config_json_for(scope.workspace, section);
  if (!json) return std::unexpected(json.error());
  return SlashReport{std::move(*text), std::move(*json)};
}

std::expected<SlashReport, std::string> run_diff(const SlashScope& scope, const Cmd&) {
  // An ACP client shows markdown: the staged and unstaged parts in fences.
  if (scope.front_end == FrontEnd::Acp) {
    auto diff = render_acp_diff(scope.workspace);
    if (!diff) return std::unexpected(diff.error());
    return SlashReport{std::move(*diff), std::nullopt};
  }
  auto text = cli::help::render_diff_report_for(scope.workspace);
  if (!text) return std::unexpected(text.error());
  // As with config, the JSON is made for a resumed session only.
  if (scope.front_end != FrontEnd::Resume) return SlashReport{std::move(*text), std::nullopt};
  auto json = cli::help::render_diff_json_for(scope.workspace);
  if (!json) return std::unexpected(json.error());
  return SlashReport{std::move(*text), std::move(*json)};
}

std::expected<SlashReport, std::string> run_doctor(const SlashScope& scope, const Cmd&) {
  // Failing checks are part of the report, not a failure of the command.
  auto report = cli::doctor::render_doctor_report_for(scope.workspace);
  if (!report) return std::unexpected(report.error());
  return SlashReport{report->render(), report->json_value()};
}

std::expected<SlashReport, std::string> run_version(const SlashScope&, const Cmd&) {
  return SlashReport{cli::status::render_version_text(), cli::status::version_json_value()};
}

using commands::kSlashAcp;
using commands::kSlashRepl;
using commands::kSlashResume;

// Names are written without the slash, which the lookup strips. The bits say who may run a row:
// stats and version lack the ACP bit, so an ACP client does not find them. The array size must
// grow with a new row.
constexpr std::array<SlashCommandRow, 7> kRows{{
    {"help", kSlashRepl | kSlashResume | kSlashAcp, run_help},
    {"cost", kSlashRepl | kSlashResume | kSlashAcp, run_usage, true},
    {"stats", kSlashRepl | kSlashResume, run_usage, true},
    // The REPL's setting form goes to its input queue first.
    {"config", kSlashRepl | kSlashResume | kSlashAcp, run_config, false, true},
    {"diff", kSlashRepl | kSlashResume | kSlashAcp, run_diff, false, true},
    {"doctor", kSlashRepl | kSlashResume | kSlashAcp, run_doctor},
    {"version", kSlashRepl | kSlashResume, run_version},
}};

}  // namespace

std::span<const SlashCommandRow> shared_slash_commands() { return kRows; }

// Prompt and Cron have no bit of their own and count as the REPL. The switch has no default, so a
// compiler that warns about unhandled enumerators points here when a front end is added.
commands::SlashFrontEnd slash_front_end(FrontEnd front_end) {
  switch (front_end) {
    case FrontEnd::Resume: return commands::kSlashResume;
    case FrontEnd::Acp: return commands::kSlashAcp;
    case FrontEnd::Repl:
    case FrontEnd::Prompt:
    case FrontEnd::Cron: break;
  }
  return commands::kSlashRepl;
}

// Null means that no row has the name or that the front end is not served: "/stats" matches by
// name for ACP, but its bit test gives 0 and the search runs on to the end. A found pointer refers
// to the constant table and stays valid for the whole run.
const SlashCommandRow* find_shared_slash_command(const Cmd& command, FrontEnd front_end) {
  std::string_view name = command.slash_name();
  if (name.starts_with('/')) name.remove_prefix(1);
  const auto bit = slash_front_end(front_end);
  for (const SlashCommandRow& row : kRows) {
    if (row.name == name && (row.front_ends & bit) != 0) return &row;
  }
  return nullptr;
}

std::string slash_help_text(FrontEnd front_end) {
  switch (front_end) {
    // The commands an ACP prompt answers, and nothing it would refuse.
    case FrontEnd::Acp: return commands::render_slash_command_list(kSlashAcp);
    // A --resume list runs no REPL: no key bindings. Its lines mark what
    // runs on a resumed session.
    case FrontEnd::Resume: {
      const std::vector<std::string_view> hidden(commands::UNIMPLEMENTED_SLASH_COMMANDS.begin(),
                                                 commands::UNIMPLEMENTED_SLASH_COMMANDS.end());
      return commands::render_slash_command_help_filtered(hidden);
    }
    case FrontEnd::Repl:
    case FrontEnd::Prompt:
    case FrontEnd::Cron: break;
  }
  // No key table or width is given here, unlike in the REPL's own /help, so the renderer's
  // defaults apply.
  return cli::help::render_repl_help(commands::UNIMPLEMENTED_SLASH_COMMANDS);
}

// The closing fence follows the diff directly and relies on the diff ending in a newline; without
// one the fence would land on the last diff line. An empty part is left out with its heading, and
// two empty parts give the plain sentence.
std::string format_acp_diff(std::string_view staged, std::string_view unstaged) {
  if (staged.empty() && unstaged.empty()) return "No changes detected.";
  std::string text;
  if (!staged.empty()) text += fmt::format("**Staged:**\n```diff\n{}```\n\n", staged);
  if (!unstaged.empty()) text += fmt::format("**Unstaged:**\n```diff\n{}```", unstaged);
  return text;
}

namespace {

std::expected<std::string, std::string> git_diff(const fs::path& directory, const std::vector<std::string>& args) {
  auto command = support::git::command(directory, args);
  auto ran = support::process::run(command);
  if (!ran) return std::unexpected(ran.error().message);
  // A diff carries file contents in whatever encoding they have, so bytes that are not valid UTF-8
  // are replaced before the text goes further.
  return support::text::to_utf8_lossy(ran->stdout_bytes);
}

}  // namespace

// Runs git twice: first the index against the last commit, then the working tree against the
// index. A file staged and then edited again therefore appears in both parts. Colour is switched
// off so that a user's git settings cannot put escape codes into the markdown.
std::expected<std::string, std::string> render_acp_diff(const fs::path& directory) {
  auto staged = git_diff(directory, {"diff", "--cached", "--no-color"});
  if (!staged) return std::unexpected(staged.error());
  auto unstaged = git_diff(directory, {"diff", "--no-color"});
  if (!unstaged) return std::unexpected(unstaged.error());
  return format_acp_diff(*staged, *unstaged);
}

}  // namespace velq
