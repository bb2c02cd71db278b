/*
 * Continues a saved session, either as a live REPL or by carrying out a list of slash commands on
 * it from the command line. run_resume loads the session once; without commands it prints a JSON
 * summary or starts a SessionController that takes the loaded session over. With commands it
 * passes them one by one to run_resume_command, and the session each one returns is the input of
 * the next. Results go to standard output and errors to standard error. The exit status is 1 when
 * loading or starting fails and 2 at the first command that is refused or fails, which also ends
 * the run.
 */
#include "cli/session/resume.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/admin/config_report.h"
#include "cli/admin/cron.h"
#include "cli/admin/doctor.h"
#include "cli/admin/export.h"
#include "cli/admin/init.h"
#include "cli/admin/managed_sessions.h"
#include "cli/admin/status.h"
#include "cli/admin/undo.h"
#include "cli/render/reports.h"
#include "cli/session/fullscreen_dispatch.h"
#include "cli/session/plugin_stage.h"
#include "cli/session/repl_loop.h"
#include "cli/session/session_controller.h"
#include "cli/session/session_handlers.h"
#include "cli/session/slash_table.h"
#include "cli/term/input_queue.h"
#include "commands/agents_command.h"
#include "commands/mcp_command.h"
#include "commands/skills_command.h"
#include "commands/slash_command_help.h"
#include "runtime/config/config.h"
#include "runtime/config/sandbox_status.h"
#include "runtime/session/compact.h"
#include "runtime/session/fs_backend.h"
#include "runtime/session/session_store.h"
#include "runtime/session/usage.h"
#include "support/crypto.h"
#include "support/http_client.h"
#include "support/os_error.h"
#include "support/start_directory.h"

namespace velq {

namespace fs = std::filesystem;

namespace {

// Writes by length, so a zero byte inside the text does not cut it short. Flushing each time keeps
// standard output and standard error in order when both go to one terminal.
void write_to(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// One line without indentation. Invalid UTF-8, which a path or an error text may hold, is
// replaced; the default handler would throw instead.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first word after every leading "/".
std::string first_command_word(std::string_view text) {
  // "/session list" gives "session" and "//help" gives "help". Text of slashes alone, or empty
  // text, gives an empty word.
  auto start = text.find_first_not_of('/');
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  auto end = text.find_first_of(" \t\r\n\v\f");
  // Without a blank after the word, `end` is npos and substr takes the rest of the text.
  return std::string(text.substr(0, end));
}

// Wraps a copy of the start directory in the result type that the command branches below check; no
// error arises here.
std::expected<fs::path, std::string> current_directory() {
  const std::filesystem::path& cwd = support::start_directory();
  return cwd;
}

// Turns the store's error into plain text, the error form that run_resume_command returns.
std::expected<void, std::string> save_session_to(runtime::session::Session& session, const fs::path& path) {
  auto saved = session.save_to_path(path);
  if (!saved) return std::unexpected(saved.error().to_string());
  return {};
}

}  // namespace

// Tries the shared command table first, then one branch per command. A command with a row for this
// front end never reaches its branch below. `session` is not changed in place: a command that
// changes it saves the new one to `session_file` and returns it in the outcome.
std::expected<ResumeCommandOutcome, std::string> run_resume_command(const fs::path& session_file,
                                                                    const runtime::session::Session& session,
                                                                    const commands::SlashCommand& command,
                                                                    const ResumeEnv& env) {
  using Cmd = commands::SlashCommand;
  // Starts with a copy of the session, so commands that merely report hand the same conversation
  // back to the caller without further work.
  ResumeCommandOutcome outcome{session, std::nullopt, std::nullopt};
  if (const auto* row = find_shared_slash_command(command, FrontEnd::Resume)) {
    // The table's handlers get "." if there is no directory, where the branches below return the
    // error.
    const fs::path cwd = current_directory().value_or(fs::path("."));
    auto report = row->handler(SlashScope{FrontEnd::Resume, session, cwd}, command);
    if (!report) return std::unexpected(std::move(report.error()));
    outcome.message = std::move(report->text);
    outcome.json = std::move(report->json);
    return outcome;
  }
  if (command.get_if<Cmd::Compact>()) {
    auto result = runtime::compact::compact_session_sync(session, {4, 0});
    auto compacted = std::move(result.compacted_session);
    // Saved before the outcome is filled in: if the write fails, the error returns and the caller
    // keeps the session it had. The save happens even when nothing was removed.
    if (auto r = save_session_to(compacted, session_file); !r) return std::unexpected(r.error());
    bool skipped = result.removed_message_count == 0;
    // Counted on the compacted session itself, and before that session is moved into the outcome
    // below.
    auto kept = compacted.messages.size();
    outcome.message = cli::format::format_compact_report(result.removed_message_count, kept, skipped);
    outcome.json = nlohmann::json{{"kind", "compact"},
                                  {"skipped", skipped},
                                  {"removed_messages", result.removed_message_count},
                                  {"kept_messages", kept}};
    outcome.session = std::move(compacted);
    return outcome;
  }
  if (const auto* clear = command.get_if<Cmd::Clear>()) {
    // A missing confirmation is an answer, not a failure: the outcome says how to rerun, nothing
    // on disk is touched, and run_resume goes on to the next command.
    if (!clear->confirm) {
      outcome.message = "clear: confirmation required; rerun with /clear --confirm";
      outcome.json = nlohmann::json{
          {"kind", "error"}, {"error", "confirmation required"}, {"hint", "rerun with /clear --confirm"}};
      return outcome;
    }
    // The order protects the conversation: the backup is written first, then the new session is
    // made, and the session file is overwritten last. If one of the first two steps fails, the
    // file still holds the old conversation.
    auto backup = cli::session::write_session_clear_backup(session, session_file);
    if (!backup) return std::unexpected(backup.error());
    auto fresh = cli::session::new_cli_session();
    if (!fresh) return std::unexpected(fresh.error());
    // The new session is stored under the old path, so the file name stays while the session id
    // changes. Resuming the old conversation therefore needs the backup's path, which the message
    // gives.
    if (auto r = save_session_to(*fresh, session_file); !r) return std::unexpected(r.error());
    outcome.message = "Session cleared\n  Mode             resumed session reset\n  Previous session " +
                      session.session_id + "\n  Backup           " + backup->string() +
                      "\n  Resume previous  velq --resume " + backup->string() + "\n  New session      " +
                      fresh->session_id + "\n  Session file     " + session_file.string();
    outcome.json = nlohmann::json{{"kind", "clear"},
                                  {"previous_session_id", session.session_id},
                                  {"new_session_id", fresh->session_id},
                                  {"backup", backup->string()},
                                  {"session_file", session_file.string()}};
    // Commands that follow in the same run now work on the empty session.
    outcome.session = std::move(*fresh);
    return outcome;
  }
  // The formatter is optional; without it the plain text with the name is used. Either way the
  // command ends as an error.
  if (const auto* unknown = command.get_if<Cmd::Unknown>()) {
    return std::unexpected(env.format_unknown_slash_command ? env.format_unknown_slash_command(unknown->name)
                                                            : "unknown slash command: /" + unknown->name);
  }
  if (const auto* e = command.get_if<Cmd::Export>()) {
    // export_transcript returns the path it wrote to, and both forms report that path rather than
    // the argument typed.
    auto target = cli::export_::export_transcript(e->path, session);
    if (!target) return std::unexpected(target.error());
    outcome.message = cli::export_::format_export_report(*target, session.messages.size());
    outcome.json = nlohmann::json{
        {"kind", "export"}, {"file", target->string()}, {"message_count", session.messages.size()}};
    return outcome;
  }
  if (const auto* h = command.get_if<Cmd::History>()) {
    // Checked before the history is collected, so a bad count is an error and prints no rows.
    auto count = cli::export_::parse_history_count(h->count);
    if (!count) return std::unexpected(count.error());
    auto entries = cli::export_::collect_session_prompt_history(session);
    // Limits the count to what exists. With 50 entries and a count of 20, `showing` is 20 and the
    // loop runs from 30 to 49; with 3 entries it is 3 and the loop starts at 0. The limit also
    // keeps the unsigned subtraction in the loop from wrapping around.
    auto showing = std::min(*count, entries.size());
    auto rows = nlohmann::json::array();
    for (std::size_t i = entries.size() - showing; i < entries.size(); ++i)
      rows.push_back({{"timestamp_ms", entries[i].timestamp_ms}, {"text", entries[i].text}});
    outcome.message = cli::export_::render_prompt_history_report(entries, *count);
    outcome.json = nlohmann::json{
        {"kind", "history"}, {"total", entries.size()}, {"showing", showing}, {"entries", std::move(rows)}};
    return outcome;
  }
  if (command.get_if<Cmd::Undo>()) {
    // A fresh set each time: the newest edit is always the one taken.
    auto edit = cli::undo::find_last_undoable_edit(session.messages, {});
    // Having nothing to undo is a successful outcome; scripts can tell it by "applied": false.
    if (!edit) {
      outcome.message =
          "Nothing to undo in this session. /undo only restores edit_file and write_file results recorded in the "
          "loaded session.";
      outcome.json = nlohmann::json{{"kind", "undo"}, {"applied", false}, {"reason", "no eligible tool result"}};
      return outcome;
    }
    auto applied = cli::undo::apply_undo(*edit);
    if (!applied) return std::unexpected(applied.error());
    outcome.message = *applied;
    // "deleted" is derived from the recorded edit: without original content there was nothing to
    // put back, so it is true; with original content it is false.
    outcome.json = nlohmann::json{{"kind", "undo"},
                                  {"applied", true},
                                  {"tool_name", edit->tool_name},
                                  {"tool_use_id", edit->tool_use_id},
                                  {"file_path", edit->file_path},
                                  {"deleted", !edit->original_file.has_value()}};
    return outcome;
  }
  // Just the list action is handled here. Another action, or /session alone, matches no later
  // branch and reaches the error at the end.
  if (const auto* s = command.get_if<Cmd::Session>(); s && s->action && *s->action == "list") {
    // A failed listing becomes an empty list in the JSON, while the text form shows the error of
    // its own rendering. The command succeeds in both cases.
    auto sessions = cli::session::list_managed_sessions().value_or(std::vector<cli::session::ManagedSessionSummary>{});
    auto text = cli::session::render_session_list(session.session_id);
    outcome.message = text ? *text : "error: " + text.error();
    auto ids = nlohmann::json::array();
    auto details = nlohmann::json::array();
    // `ids` and `details` are filled in the same pass, so position i in one describes the same
    // session as position i in the other.
    for (const auto& row : sessions) {
      ids.push_back(row.id);
      details.push_back({{"id", row.id},
                         {"path", row.path.string()},
                         {"message_count", row.message_count},
                         {"updated_at_ms", row.modified_epoch_ms},
                         {"lifecycle", row.lifecycle.json_value()}});
    }
    outcome.json = nlohmann::json{{"kind", "session_list"},
                                  {"sessions", std::move(ids)},
                                  {"session_details", std::move(details)},
                                  {"active", session.session_id}};
    return outcome;
  }
  if (command.get_if<Cmd::Status>()) {
    auto context = cli::status::status_context(session_file);
    if (!context) return std::unexpected(context.error());
    // No engine is running, so turns and token counts are rebuilt from the loaded session.
    auto tracker = runtime::usage::UsageTracker::from_session(session);
    cli::status::StatusUsage usage;
    usage.message_count = session.messages.size();
    usage.turns = tracker.turns();
    usage.latest = tracker.latest_turn();
    usage.cumulative = tracker.cumulative();
    usage.estimated_tokens = 0;  // no estimate without a live conversation
    // The lookup is optional here. run_resume fills it in before it calls, so WorkspaceWrite
    // applies to other callers that leave it unset.
    auto mode = runtime::permissions::to_string(env.default_permission_mode
                                                    ? env.default_permission_mode()
                                                    : runtime::permissions::PermissionMode::WorkspaceWrite);
    // A session without a recorded model shows as "restored-session" in the text, while the JSON
    // function gets the optional itself and can tell that none was recorded.
    outcome.message = cli::status::format_status_report(session.model.value_or("restored-session"), usage, mode,
                                                        *context);
    outcome.json = cli::status::status_json_value(session.model, usage, mode, *context);
    return outcome;
  }
  if (command.get_if<Cmd::Sandbox>()) {
    auto cwd = current_directory();
    if (!cwd) return std::unexpected(cwd.error());
    auto settings = runtime::config::ConfigLoader::default_for(*cwd).load();
    // Settings that do not load end the command with their error, where the live session's report
    // would go on with defaults.
    if (!settings) return std::unexpected(settings.error().display());
    auto status = runtime::sandbox::resolve_sandbox_status(settings->sandbox(), *cwd);
    outcome.message = cli::format::format_sandbox_report(status);
    outcome.json = cli::status::sandbox_json_value(status);
    return outcome;
  }
  if (command.get_if<Cmd::Memory>()) {
    auto text = cli::help::render_memory_report();
    if (!text) return std::unexpected(text.error());
    // Text and JSON are rendered separately, and both have to succeed before the outcome is filled
    // in.
    auto value = cli::help::render_memory_json();
    if (!value) return std::unexpected(value.error());
    outcome.message = std::move(*text);
    outcome.json = std::move(*value);
    return outcome;
  }
  if (command.get_if<Cmd::Init>()) {
    auto cwd = current_directory();
    if (!cwd) return std::unexpected(cwd.error());
    auto report = init::initialize_repo(*cwd);
    if (!report) return std::unexpected(report.error());
    auto text = report->render();
    // The JSON has to be built before `text` is moved into the message on the next line; the other
    // way round it would be given a moved-from string.
    outcome.json = init::init_json_value(*report, text);
    outcome.message = std::move(text);
    return outcome;
  }
  if (const auto* agents = command.get_if<Cmd::Agents>()) {
    auto cwd = current_directory();
    if (!cwd) return std::unexpected(cwd.error());
    // Both forms are built whatever the output format is; run_resume picks one when it prints. An
    // error in either fails the command.
    auto text = commands::handle_agents_slash_command(agents->args, *cwd);
    if (!text) return std::unexpected(text.error().message);
    auto value = commands::handle_agents_slash_command_json(agents->args, *cwd);
    if (!value) return std::unexpected(value.error().message);
    outcome.message = std::move(*text);
    outcome.json = std::move(*value);
    return outcome;
  }
  if (const auto* skills = command.get_if<Cmd::Skills>()) {
    // A truthy answer means that the arguments invoke a skill, which takes a turn with the model.
    // No turn can run here, so the command is refused with a pointer to the REPL.
    if (commands::classify_skills_slash_command(skills->args))
      return std::unexpected(std::string(
          "resumed /skills invocations are interactive-only; start `velq` and run `/skills <skill>` in the REPL"));
    auto cwd = current_directory();
    if (!cwd) return std::unexpected(cwd.error());
    // Looked up once and used for both forms, so text and JSON list the same plugin skills.
    const auto plugin_skills = skill_plugins_for_cwd(*cwd);
    auto text = commands::handle_skills_slash_command_with_plugins(skills->args, *cwd, plugin_skills);
    if (!text) return std::unexpected(text.error().message);
    auto value = commands::handle_skills_slash_command_json_with_plugins(skills->args, *cwd, plugin_skills);
    if (!value) return std::unexpected(value.error().message);
    outcome.message = std::move(*text);
    outcome.json = std::move(*value);
    return outcome;
  }
  if (const auto* cron = command.get_if<Cmd::Cron>()) {
    auto text = ::cli::cron::run_slash(cron->args, runtime::cron_registry::cron_store_path());
    if (!text) return std::unexpected(text.error());
    // Just the text is set. With JSON output requested, run_resume finds no JSON and prints this
    // text as it is.
    outcome.message = std::move(*text);
    return outcome;
  }
  if (const auto* mcp = command.get_if<Cmd::Mcp>()) {
    auto cwd = current_directory();
    if (!cwd) return std::unexpected(cwd.error());
    auto plugins = plugin_load_outcome_for_cwd(*cwd);
    // Null when the plugins cannot be loaded; the report is still made. Otherwise it points into
    // `plugins`, which has to live through the calls below.
    const plugins::PluginLoadOutcome* loaded = plugins ? &*plugins : nullptr;
    // Puts the parsed pieces back into the one argument string that the handler takes: an action
    // "show" with a target "files" becomes "show files", one piece alone stays as it is, and with
    // neither the argument is absent.
    std::optional<std::string> args;
    if (mcp->action && mcp->target) {
      args = *mcp->action + " " + *mcp->target;
    } else if (mcp->action) {
      args = mcp->action;
    } else if (mcp->target) {
      args = mcp->target;
    }
    // Builds just the form that will be printed, unlike the agents and skills branches.
    // `json_output` therefore has to match the format the caller prints, which run_resume sees to.
    if (env.json_output) {
      auto value = commands::handle_mcp_slash_command_json_with_plugins(args, *cwd, loaded);
      if (!value) return std::unexpected(value.error());
      outcome.json = std::move(*value);
    } else {
      auto text = commands::handle_mcp_slash_command_with_plugins(args, *cwd, loaded);
      if (!text) return std::unexpected(text.error());
      outcome.message = std::move(*text);
    }
    return outcome;
  }
  // Reached by commands that parse correctly but have neither a table row nor a branch here.
  return std::unexpected(std::string("unsupported resumed slash command"));
}

int run_resume(const ResumeRequest& request, const ResumeEnv& env) {
  // The REPL's set-up loads libcurl and libcrypto, which takes long enough
  // to matter beside a long session's load: they load while it reads.
  std::jthread library_loader;
  // Only the path to the REPL needs the libraries early; JSON output or a list of commands skips
  // the thread. The jthread is declared outside this block so that it runs on beside the load, and
  // its destructor joins it on whichever return leaves the function.
  if (request.commands.empty() && !request.json) {
    try {
      library_loader = std::jthread([] {
        support::http::preload();
        support::crypto::preload();
      });
    } catch (const std::system_error&) {
      // No thread: the set-up loads them as it always does.
    }
  }
  // Everything below works on this one result: the REPL takes it over whole, and the command loop
  // moves its handle and session out.
  auto loaded = cli::session::load_session_reference(request.session_path);
  if (!loaded) {
    // A session that is not there or is held elsewhere keeps that kind;
    // any other failure to read it is a failed restore.
    const auto inner = loaded.error().kind;
    // The message is the same for each kind; the kind matters for the code in the JSON error, by
    // which a script can tell a missing or busy session from an unreadable one.
    const bool named = inner == cli::CliErrorKind::SessionNotFound || inner == cli::CliErrorKind::SessionInUse;
    std::string message = "failed to restore session: " + loaded.error().message();
    const auto failure =
        cli::CliError::of_message(named ? inner : cli::CliErrorKind::SessionLoadFailed, message);
    if (request.json) {
      auto [error, hint] = env.split_error_hint(message);
      nlohmann::json object{{"type", "error"}, {"error", error}, {"kind", env.error_kind_code(failure)}};
      // "hint" is present in this object even without a hint, as null, so a reader need not test
      // for the key.
      object["hint"] = hint ? nlohmann::json(*hint) : nlohmann::json(nullptr);
      write_to(stderr, compact_json(object) + "\n");
    } else {
      write_to(stderr, message + "\n");
    }
    return 1;
  }
  // Goes to standard error also with JSON output, so that standard output carries results alone.
  if (auto note = cli::session::torn_line_note(*loaded)) write_to(stderr, *note + "\n");

  if (request.commands.empty()) {
    // JSON output without commands describes the restored session and ends; no REPL is started.
    if (request.json) {
      write_to(stdout, compact_json(nlohmann::json{{"kind", "restored"},
                                                   {"session_id", loaded->session.session_id},
                                                   {"path", loaded->handle.path.string()},
                                                   {"message_count", loaded->session.messages.size()}}) +
                           "\n");
      return 0;
    }
    // Without a resolver the requested model is used unchanged.
    auto model = env.resolve_repl_model ? env.resolve_repl_model(request.model) : request.model;
    auto live = SessionController::start(
        SessionController::options_for(FrontEnd::Resume, model, std::nullopt, request.permission_mode, request.auth));
    if (!live) {
      write_to(stderr, "failed to initialize: " + live.error().message() + "\n");
      return 1;
    }
    (*live)->resolve_model_alias = env.resolve_model_alias;
    (*live)->format_unknown_slash_command = env.format_unknown_slash_command;
    // The live session starts on a fresh file of its own; the resumed one
    // takes over, and the fresh file (no messages yet) must not linger as
    // the newest session.
    const auto fresh = (*live)->session_handle().path;
    // The session read above is the one taken over: the file is parsed once.
    if (auto r = adopt_loaded_session(**live, std::move(*loaded)); !r) {
      write_to(stderr, "failed to resume: " + r.error() + "\n");
      return 1;
    }
    // If the controller still uses the path it started with, that file is the live session and
    // must stay. A failed removal goes into `ec` and is ignored, since the session has been taken
    // over already.
    if ((*live)->session_handle().path != fresh) {
      std::error_code ec;
      std::filesystem::remove(fresh, ec);
    }
    // The controller is moved into the loop and must not be touched afterwards. An error from the
    // loop is printed, and the exit status is 0 either way.
    if (auto r = run_repl_for_mode(std::move(*live), input_queue::QueueMode::from_env()); !r)
      print_red_error(r.error());
    return 0;
  }

  // The handle keeps the path that all commands save to, while `session` is a variable of its own
  // because each command replaces it.
  auto handle = std::move(loaded->handle);
  auto session = std::move(loaded->session);
  // Reports one failed command in the requested format. The JSON form also names the command as
  // typed, and has "kind" just when the caller passes one.
  auto report_error = [&](const std::string& text, const std::optional<std::string>& kind,
                          const std::string& command) {
    if (request.json) {
      nlohmann::json object{{"type", "error"}, {"error", text}, {"command", command}};
      if (kind) object["kind"] = *kind;
      write_to(stderr, compact_json(object) + "\n");
    } else {
      write_to(stderr, text + "\n");
    }
  };
  // Without the command line's lookup, the mode the request was resolved to.
  ResumeEnv command_env = env;
  // `env` is const, so the changes are made on a copy. The format is set from the request, which
  // keeps the /mcp branch in step with what is printed below.
  command_env.json_output = request.json;
  if (!command_env.default_permission_mode) {
    command_env.default_permission_mode = [mode = request.permission_mode] { return mode; };
  }
  // Commands run in the order given. When one fails, the output and saved changes of those before
  // it stay, and the ones after it are not run.
  for (const auto& text : request.commands) {
    // Taken from the raw text, because the test for unimplemented commands comes before parsing
    // and gives those its own message and kind.
    auto word = first_command_word(text);
    // /cron stays out of help and completion but runs when typed.
    if (word != "cron" && is_unimplemented_slash_command(word)) {
      report_error("/" + word + " is not yet implemented in this build", "unsupported_command", text);
      return 2;
    }
    // Three answers: an error is a command with bad arguments, an empty result is text that is no
    // slash command, and a value is run.
    auto parsed = commands::SlashCommand::parse(text);
    if (!parsed) {
      report_error(parsed.error().message, std::nullopt, text);
      return 2;
    }
    if (!*parsed) {
      report_error("unsupported resumed command: " + text, "unsupported_resumed_command", text);
      return 2;
    }
    // Gets the current session, not the one first loaded, together with the unchanged file path.
    auto outcome = run_resume_command(handle.path, session, **parsed, command_env);
    if (!outcome) {
      report_error(outcome.error(), std::nullopt, text);
      return 2;
    }
    // Carries changes forward: with "/compact" followed by "/history", the history is taken from
    // the compacted session. On a failure above, this line is not reached.
    session = std::move(outcome->session);
    // Falls back to the text when JSON was requested but the command produced none. Results are
    // indented by two spaces, while errors are single lines; both replace invalid UTF-8 instead of
    // throwing.
    if (request.json && outcome->json) {
      write_to(stdout, outcome->json->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    } else if (outcome->message) {
      write_to(stdout, *outcome->message + "\n");
    }
  }
  // Reached when no command in the list returned an error.
  return 0;
}

}  // namespace velq
