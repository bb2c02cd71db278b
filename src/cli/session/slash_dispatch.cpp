// The REPL's slash-command dispatch (slash_dispatch.h).
#include <cstdio>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/admin/config_report.h"
#include "cli/admin/cron.h"
#include "cli/admin/doctor.h"
#include "cli/admin/help.h"
#include "cli/admin/init.h"
#include "cli/admin/managed_sessions.h"
#include "cli/admin/pager.h"
#include "cli/admin/status.h"
#include "cli/render/reports.h"
#include "cli/render/tool_result.h"
#include "cli/session/mode_handlers.h"
#include "cli/session/plugin_stage.h"
#include "cli/session/repl_loop.h"
#include "cli/session/report_handlers.h"
#include "cli/session/resume.h"
#include "cli/session/session_handlers.h"
#include "cli/session/slash_dispatch.h"
#include "cli/session/slash_table.h"
#include "cli/session/turn.h"
#include "commands/skills_command.h"
#include "commands/slash_command_help.h"
#include "commands/slash_command_table.h"
#include "runtime/config/config.h"
#include "runtime/config/model_capabilities.h"
#include "runtime/session/usage.h"
#include "support/os_error.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq {
namespace {

namespace fs = std::filesystem;
using Cmd = commands::SlashCommand;

// The identifiers of the working directory's saved sessions, newest first.
// Only the ids are needed before each prompt: the lifecycle of the
// workspace (tmux and git probes) is not classified for them.
std::expected<std::vector<std::string>, std::string> saved_session_ids(const fs::path& cwd) {
  auto listed = cli::session::list_managed_sessions_with(
      cwd, [](const fs::path&) { return cli::lifecycle::SessionLifecycleSummary{}; });
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> ids;
  // The listing's order is kept, because completion_list_from takes ids from the front and stops
  // at its limit; a reordered list would offer old sessions in place of new ones.
  for (const auto& summary : *listed) ids.push_back(summary.id);
  return ids;
}

std::vector<std::string> configured_model_names(const fs::path& cwd) {
  std::vector<std::string> names;
  auto velloq = runtime::config::ConfigLoader::default_for(cwd).load_velloq_config();
  if (velloq) {
    for (const auto& entry : velloq->models) names.push_back(entry.first);
  }
  return names;
}

// The text the parser would have printed had it known nothing better.
std::string fallback_unknown_text(std::string_view name) {
  // Used only when the live session has no formatter of its own. Up to three suggestions share one
  // second line, separated by commas; with none the message stays a single line.
  std::string message = "Unknown slash command: /" + std::string(name);
  auto suggestions = commands::suggest_slash_commands(name, 3);
  if (!suggestions.empty()) {
    message += "\n  Did you mean     ";
    for (std::size_t i = 0; i < suggestions.size(); ++i) message += (i ? ", " : "") + suggestions[i];
  }
  return message;
}

// A form that ends in a blank expects an argument, so accepting it leaves the cursor where the
// argument goes. The blank also makes "/model " a different candidate from the plain "/model" of
// the command table, and both can be offered.
constexpr std::string_view kFixedCompletions[] = {
    "/bughunter ",       "/clear --confirm",    "/config ",           "/config env",
    "/config hooks",     "/config model",       "/config plugins",    "/mcp ",
    "/mcp list",         "/mcp show ",          "/export ",           "/issue ",
    "/model ",           "/permissions ",       "/permissions read-only",
    "/permissions workspace-write",             "/permissions danger-full-access",
    "/auth ",            "/auth subscription",  "/auth proxy",        "/auth api-key",
    "/plugin list",      "/plugin install ",    "/plugin enable ",    "/plugin disable ",
    "/plugin uninstall ", "/plugin update ",    "/plugins list",      "/pr ",
    "/resume ",          "/session list",       "/session switch ",   "/session fork ",
    "/teleport ",        "/ultraplan ",         "/agents help",       "/mcp help",
    "/skills help",
};
// The array takes its length from the list, so a comma lost between two forms would silently join
// them into one; the count turns that into a build error. Adding or dropping a form means changing
// the number too.
static_assert(std::size(kFixedCompletions) == 38);

// Counts saved sessions, not candidates: each session gives a /resume and a /session switch line,
// so ten sessions make up to twenty lines.
constexpr std::size_t kSavedSessionCompletions = 10;

// Tab offers only what the prompt carries out: a row the parser takes for an
// unknown command there (/approve, /deny and their aliases) is left out.
CompletionList without_unknown(CompletionList list) {
  // Each candidate is parsed as if it had been typed. Only a parse that succeeds with Unknown
  // removes it; one that fails or yields no command keeps the candidate, so an unfinished form is
  // not lost for lacking its argument.
  std::erase_if(list, [](const auto& candidate) {
    auto parsed = commands::SlashCommand::parse(candidate.first);
    return parsed && *parsed && (*parsed)->template get_if<commands::SlashCommand::Unknown>() != nullptr;
  });
  return list;
}

}  // namespace

// Merges all sources into a map keyed by the candidate text, which removes duplicates and gives
// the byte order the header promises. It reads no session or configuration itself: the callers
// fill the inputs, and an empty field simply adds nothing.
CompletionList completion_list_from(const CompletionInputs& inputs) {
  std::map<std::string, std::string> candidates;
  // emplace leaves an existing entry alone, so a plain candidate with the same text as a table row
  // does not wipe out that row's description. This is why the table rows go in first.
  auto add = [&](std::string text) { candidates.emplace(std::move(text), std::string()); };
  // Table rows: a later row with the same name replaces the description.
  for (const auto& spec : commands::SLASH_COMMAND_SPECS) {
    // Skipping a row by its name drops its aliases with it; an alias of a row that stays is still
    // tested on its own below.
    if (is_unimplemented_slash_command(spec.name)) continue;
    candidates[fmt::format("/{}", spec.name)] = std::string(spec.summary);
    for (auto alias : spec.aliases) {
      if (!is_unimplemented_slash_command(alias)) candidates[fmt::format("/{}", alias)] = std::string(spec.summary);
    }
  }
  for (auto fixed : kFixedCompletions) add(std::string(fixed));
  for (const auto& name : inputs.configured_models) add("/model " + name);
  for (const auto& id : inputs.capability_ids) add("/model " + id);
  // The model is blank when there is no live session, and adding it would offer a "/model " with
  // nothing behind it. When the name is no alias, both lines are the same text and the map keeps
  // one.
  if (!support::text::trim_unicode_ws(inputs.model).empty()) {
    add("/model " + inputs.resolved_model);
    add("/model " + inputs.model);
  }
  auto add_session = [&](const std::string& id) {
    add("/resume " + id);
    add("/session switch " + id);
  };
  // The current session is added outside the limit, so it is offered even when ten newer ones
  // exist. If it is among the ten, the map holds it once: ten sessions in all, otherwise eleven.
  if (!support::text::trim_unicode_ws(inputs.current_session_id).empty()) add_session(inputs.current_session_id);
  std::size_t offered = 0;
  for (const auto& id : inputs.saved_session_ids) {
    if (offered == kSavedSessionCompletions) break;
    // Blank ids are passed over before the count goes up, so they do not use up one of the ten
    // places.
    if (support::text::trim_unicode_ws(id).empty()) continue;
    add_session(id);
    ++offered;
  }
  return CompletionList(candidates.begin(), candidates.end());
}

std::expected<CompletionList, std::string> repl_completion_candidates(const SessionController& live) {
  const std::filesystem::path& cwd = support::start_directory();
  auto ids = saved_session_ids(cwd);
  if (!ids) return std::unexpected(ids.error());
  CompletionInputs inputs;
  inputs.saved_session_ids = std::move(*ids);
  inputs.configured_models = configured_model_names(cwd);
  inputs.capability_ids = runtime::model_capabilities::all_model_ids();
  inputs.model = live.config().model;
  // The alias resolver is an optional hook; without it the stored name stands for the resolved one
  // too, and the two candidates fall together.
  inputs.resolved_model = live.resolve_model_alias ? live.resolve_model_alias(live.config().model) : live.config().model;
  inputs.current_session_id = live.session_handle().id;
  return without_unknown(completion_list_from(inputs));
}

// Without a live session: the table, the fixed forms, the models and the
// saved sessions (none when they cannot be listed).
std::vector<std::pair<std::string, std::string>> repl_completion_candidates() {
  // The model, resolved model and current session id stay empty, which completion_list_from takes
  // as absent.
  CompletionInputs inputs;
  const fs::path& cwd = support::start_directory();
  if (auto ids = saved_session_ids(cwd)) inputs.saved_session_ids = std::move(*ids);
  inputs.configured_models = configured_model_names(cwd);
  inputs.capability_ids = runtime::model_capabilities::all_model_ids();
  return without_unknown(completion_list_from(inputs));
}

// Tests the command's alternatives in turn; the first match carries it out and returns, so the
// order of the branches matters. True can come only from handlers whose own result is passed on:
// session commands, model, permissions, auth, MCP server control and plugins. Reports, turns and
// usage hints return false, and an error text is left for the caller to show.
std::expected<bool, std::string> handle_repl_command(SessionController& live, CommandContext& context,
                                                     const commands::SlashCommand& command) {
  // The session commands come first; their helper owns them.
  if (auto handled = handle_session_slash(live, context, command)) return std::move(*handled);

  // Fits handlers that return nothing into this function's result: success becomes false, as they
  // leave nothing for the caller to save, and an error passes through unchanged.
  auto as_flag = [](std::expected<void, std::string> result) -> std::expected<bool, std::string> {
    if (!result) return std::unexpected(std::move(result.error()));
    return false;
  };

  // The REPL's help lists the keys of the table this REPL reads.
  if (command.get_if<Cmd::Help>()) {
    // Help is answered before the shared table is searched, although that table has a help row for
    // the REPL as well, because only here are the key table in use and the terminal width known.
    // An unknown width is passed as 0.
    live.out_println(cli::help::render_repl_help(
        kUnimplementedSlashCommands, context.queue_mode ? term::KeyTable::fullscreen : term::KeyTable::classic,
        cli::format::terminal_columns().value_or(0)));
    return false;
  }
  // The setting form must not reach the shared table: its config handler would answer that the
  // command needs the interactive REPL, which is this one. It is carried out further down.
  if (!command.get_if<Cmd::ConfigSet>()) {
    if (const auto* row = find_shared_slash_command(command, FrontEnd::Repl)) {
      auto report =
          row->handler(SlashScope{FrontEnd::Repl, live.runtime().engine().session(), live.workspace()}, command);
      if (!report) return std::unexpected(std::move(report.error()));
      // Only the report's text is used here; a JSON value that the handler may have added is
      // dropped.
      if (row->paged) {
        live.page(report->text);
      } else {
        live.out_println(report->text);
      }
      return false;
    }
  }
  if (command.get_if<Cmd::Status>()) return as_flag(print_status(live));
  if (command.get_if<Cmd::Sandbox>()) return as_flag(print_sandbox_status(live));
  if (const auto* c = command.get_if<Cmd::Bughunter>()) {
    run_bughunter(live, c->scope);
    return false;
  }
  if (command.get_if<Cmd::Commit>()) return as_flag(run_commit(live));
  if (const auto* c = command.get_if<Cmd::Pr>()) return as_flag(run_pr(live, c->context));
  if (const auto* c = command.get_if<Cmd::Issue>()) {
    run_issue(live, c->context);
    return false;
  }
  if (const auto* c = command.get_if<Cmd::Ultraplan>()) {
    run_ultraplan(live, c->task);
    return false;
  }
  if (const auto* c = command.get_if<Cmd::Teleport>()) return as_flag(run_teleport(live, c->target));
  if (command.get_if<Cmd::DebugToolCall>()) return as_flag(run_debug_tool_call(live));
  // These three return the handler's own flag rather than going through as_flag, since they can
  // change the session and so ask for a save.
  if (const auto* c = command.get_if<Cmd::Model>()) return set_model(live, c->model);
  if (const auto* c = command.get_if<Cmd::Permissions>()) return set_permissions(live, c->mode);
  if (const auto* c = command.get_if<Cmd::Auth>()) return set_auth(live, c->mode);
  if (const auto* c = command.get_if<Cmd::ConfigSet>()) {
    // Only the full-screen REPL has an input queue; the line editor has no cell.
    handle_config_set(context.queue_mode.get(), c->key, c->value, live.reports());
    return false;
  }
  if (const auto* c = command.get_if<Cmd::Mcp>()) {
    // These actions work on one named server. Without a name the usage line is printed and the
    // command counts as done, not as an error; every other action falls through to the report
    // below.
    if (c->action && (*c->action == "enable" || *c->action == "disable" || *c->action == "reconnect")) {
      if (!c->target) {
        live.out_println("usage: /mcp " + *c->action + " <server>");
        return false;
      }
      return control_mcp_server(live, *c->action, *c->target);
    }
    std::optional<std::string> args;
    // Puts the parsed parts back into one argument text: action "show" and target "files" become
    // "show files". With neither, args stays unset.
    if (c->action && c->target) {
      args = *c->action + " " + *c->target;
    } else if (c->action) {
      args = *c->action;
    } else if (c->target) {
      args = *c->target;
    }
    return as_flag(print_mcp(live, args, false));
  }
  if (command.get_if<Cmd::Memory>()) return as_flag(edit_memory(live));
  if (command.get_if<Cmd::Init>()) return as_flag(run_init(false, live.reports().out));
  if (const auto* c = command.get_if<Cmd::Plugins>()) return handle_plugins_command(live, c->action, c->target);
  if (const auto* c = command.get_if<Cmd::Agents>()) return as_flag(print_agents(c->args, false, live.reports()));
  if (const auto* c = command.get_if<Cmd::Skills>()) {
    const std::filesystem::path& cwd = support::start_directory();
    // The skill folders of the plugins this runtime loaded take part.
    const auto plugin_skills = skill_plugins(live.runtime().plugin_load_outcome());
    // There are three outcomes: an error, a prompt text when the arguments invoke a skill, or
    // nothing, in which case the arguments go to the skills report at the end. Both paths use the
    // same plugin list, so they agree on which skills exist.
    auto invocation = commands::expand_skill_invocation_with_plugins(cwd, c->args, plugin_skills);
    if (!invocation) return std::unexpected(invocation.error());
    if (*invocation) {
      // With deferred turns the prompt is only left in the context for the caller to run, and this
      // function returns at once. Otherwise the turn runs here and the command ends when the turn
      // does.
      if (context.defer_turns) {
        context.turn_request = std::move(**invocation);
        return false;
      }
      if (auto turn = run_turn(live, **invocation); !turn) return std::unexpected(turn.error());
      return false;
    }
    return as_flag(print_skills_for_outcome(c->args, false, cwd, live.reports(), plugin_skills));
  }
  if (const auto* c = command.get_if<Cmd::Cron>()) {
    auto result = ::cli::cron::run_slash(c->args, runtime::cron_registry::cron_store_path());
    // The REPL shows the error in red, as it does every command's.
    if (!result) return std::unexpected("cron error: " + result.error());
    live.out_println(*result);
    return false;
  }
  if (const auto* unknown = command.get_if<Cmd::Unknown>()) {
    // An unknown command is a message on the error output, not an error result. The session's own
    // formatter is preferred when it is set.
    live.err_println(live.format_unknown_slash_command ? live.format_unknown_slash_command(unknown->name)
                                                       : fallback_unknown_text(unknown->name));
    return false;
  }
  // Everything left is recognised but not carried out here.
  live.err_println(std::string(command.slash_name()) + " is not yet implemented in this build.");
  return false;
}

}  // namespace velq
