// The reporting and prompt-driven slash commands (report_handlers.h).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/admin/git.h"
#include "cli/admin/pager.h"
#include "cli/admin/status.h"
#include "cli/admin/teleport.h"
#include "cli/render/reports.h"
#include "cli/serve/mcp_serve.h"
#include "cli/session/report_handlers.h"
#include "cli/session/plugin_stage.h"
#include "cli/session/prompters.h"
#include "cli/term/handover.h"
#include "commands/agents_command.h"
#include "commands/mcp_command.h"
#include "commands/skills_command.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "runtime/config/sandbox_status.h"
#include "runtime/prompt/local_date.h"
#include "runtime/prompt/project_context.h"
#include "runtime/session/compact.h"
#include "runtime/session/fs_backend.h"
#include "support/os_error.h"
#include "commands/plugins_command.h"
#include "plugins/manager.h"
#include "runtime/config/config.h"
#include "support/process.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq {
namespace {

namespace fs = std::filesystem;

// Copies the start directory into the result, so the caller owns its path. No branch here yields
// an error; the expected type lets the handlers below chain it like their other steps.
std::expected<fs::path, std::string> working_directory() {
  const std::filesystem::path& cwd = support::start_directory();
  return cwd;
}

}  // namespace

// Gathers the counts from the engine's usage tracker and session, adds the context read for the
// session's file, and shows the report through page() rather than out_println(). Nothing is shown
// when the context cannot be read.
std::expected<void, std::string> print_status(const SessionController& live) {
  const auto& engine = live.runtime().engine();
  cli::status::StatusUsage usage;
  usage.message_count = engine.session().messages.size();
  usage.turns = engine.usage_tracker().turns();
  usage.latest = engine.usage_tracker().latest_turn();
  usage.cumulative = engine.usage_tracker().cumulative();
  // The estimate is worked out over the live session's messages at each call. The resumed /status
  // in resume.cpp has no such figure and reports 0 instead.
  usage.estimated_tokens = runtime::compact::estimate_session_tokens(engine.session());
  auto context = cli::status::status_context(live.session_handle().path);
  if (!context) return std::unexpected(context.error());
  auto report = cli::status::format_status_report(live.config().model, usage,
                                                  runtime::permissions::to_string(live.config().permission_mode), *context);
  live.page(report);
  return {};
}

std::expected<void, std::string> print_sandbox_status(const SessionController& live) {
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(cwd.error());
  // A settings file that does not load still gets a report, from defaults.
  auto settings = runtime::config::ConfigLoader::default_for(*cwd).load();
  // Both branches resolve against the same directory; just the configuration differs. The load
  // error itself is dropped here, while the resumed /sandbox in resume.cpp returns it and prints
  // no report.
  auto status = settings ? runtime::sandbox::resolve_sandbox_status(settings->sandbox(), *cwd)
                         : runtime::sandbox::resolve_sandbox_status(runtime::sandbox::SandboxConfig{}, *cwd);
  live.out_println(cli::format::format_sandbox_report(status));
  return {};
}

// Both forms are built completely before reports.out gets them, so a handler error leaves no
// partial output. Output goes through `reports` because a live session and the bare command line
// send it to different places.
std::expected<void, std::string> print_agents(const std::optional<std::string>& args, bool json,
                                              const SessionController::Reports& reports) {
  const std::filesystem::path& cwd = support::start_directory();
  if (json) {
    auto value = commands::handle_agents_slash_command_json(args, cwd);
    if (!value) return std::unexpected(value.error().message);
    reports.out(json::dump(*value, json::Layout::pretty) + "\n");
    return {};
  }
  auto text = commands::handle_agents_slash_command(args, cwd);
  if (!text) return std::unexpected(text.error().message);
  reports.out(*text + "\n");
  return {};
}

std::expected<void, std::string> print_skills_for_outcome(
    const std::optional<std::string>& args, bool json, const std::filesystem::path& cwd,
    const SessionController::Reports& reports, const std::optional<std::vector<commands::SkillPlugin>>& plugins) {
  // An absent list and an empty one differ: nullopt looks up the plugins of `cwd`, while an empty
  // vector is taken as it is and no plugin folder joins the report.
  const std::vector<commands::SkillPlugin> skill_plugins = plugins ? *plugins : skill_plugins_for_cwd(cwd);
  std::string out;
  if (json) {
    auto value = commands::handle_skills_slash_command_json_with_plugins(args, cwd, skill_plugins);
    if (!value) return std::unexpected(value.error().message);
    out = json::dump(*value, json::Layout::pretty);
  } else {
    // Same inputs as the JSON branch, so the two forms describe the same skills. The text is moved
    // into `out`, which gets its one closing line feed below for both.
    auto text = commands::handle_skills_slash_command_with_plugins(args, cwd, skill_plugins);
    if (!text) return std::unexpected(text.error().message);
    out = std::move(*text);
  }
  out += "\n";
  reports.out(out);
  return {};
}

// Tells serving from reporting first, because the two use the terminal in different ways. The
// number returned is an exit status, while the error side is for a report or a server that failed.
std::expected<int, std::string> print_mcp_report(const std::optional<std::string>& args, bool json,
                                                 runtime::permissions::PermissionMode mode, bool mode_typed,
                                                 const SessionController::Reports& reports) {
  // The parse has three answers: none means the arguments are not a serve request and the report
  // follows; an error means serve was asked for with options it refuses; a value holds the
  // options. Absent arguments skip the parse and go to the report.
  if (auto serve = args ? parse_mcp_serve_args(*args) : std::nullopt) {
    // Standard output would carry the protocol: the refusal is one line on
    // standard error, and nothing else is printed.
    if (!*serve) {
      reports.err(serve->error() + "\n");
      return 2;
    }
    // A mode among serve's own options replaces the caller's, and then counts as typed even if the
    // caller's mode came from the settings. Both variables must change together, since the session
    // below is told where the mode came from.
    if ((*serve)->permission_mode) {
      mode = *(*serve)->permission_mode;
      mode_typed = true;
    }
    // The serve mode reads and writes the terminal itself: whoever owns the
    // keyboard (the full-screen interface) lets go until it ends.
    McpServeSession session;
    // The lookup is handed over as a function, not as a finished list, so the serve mode can call
    // it with a directory of its own choosing.
    session.skill_plugins = skill_plugins_for_cwd;
    session.features = [](const std::filesystem::path& directory, const runtime::config::RuntimeConfig& settings)
        -> std::expected<runtime::config::RuntimeFeatureConfig, std::string> {
      // Only the features are read: no tool runs through this state's registry.
      auto state =
          build_runtime_plugin_state_with_loader(directory, runtime::config::ConfigLoader::default_for(directory),
                                                 settings, std::make_shared<const tools::ToolHandlers>());
      if (!state) return std::unexpected(std::move(state.error()));
      // `state` ends with this call, so its features are moved out and the rest of the plugin
      // state is dropped.
      return std::move(state->feature_config);
    };
    session.mode_typed = mode_typed;
    // The lambda takes `mode` and `session` by reference, so both must be settled before this
    // line. with_terminal hands back the lambda's own result, which carries the server's error.
    auto served = term::with_terminal([&] { return run_mcp_serve(mode, session); });
    if (!served) return std::unexpected(served.error());
    return 0;
  }
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(cwd.error());
  // Without the plugins (a settings error, say) the report still comes,
  // and the settings error shows in it.
  auto outcome = plugin_load_outcome_for_cwd(*cwd);
  // Points into `outcome`, which therefore has to stay alive until the handlers below have
  // returned. Null stands for a failed plugin load.
  const plugins::PluginLoadOutcome* plugins = outcome ? &*outcome : nullptr;
  if (!json) {
    // The text form has no status field to inspect, so a report that could be built gives 0.
    auto text = commands::handle_mcp_slash_command_with_plugins(args, *cwd, plugins);
    if (!text) return std::unexpected(text.error());
    reports.out(*text + "\n");
    return 0;
  }
  auto value = commands::handle_mcp_slash_command_json_with_plugins(args, *cwd, plugins);
  if (!value) return std::unexpected(value.error());
  reports.out(json::dump(*value, json::Layout::pretty) + "\n");
  // Just a boolean false counts as failure: {"ok": false} gives 1, while {"ok": true}, a missing
  // "ok" or {"ok": "no"} gives 0. The type is tested before get<bool>(), which throws on a value
  // that is not a boolean. The report has been printed by then in either case.
  const auto ok = value->find("ok");
  return ok != value->end() && ok->is_boolean() && !ok->get<bool>() ? 1 : 0;
}

// Drops the exit status, which has no use inside a session. Refused serve options (2) or an "ok":
// false report (1) thus count as success here, their text having gone out already; an error from
// print_mcp_report is passed on.
std::expected<void, std::string> print_mcp(const SessionController& live, const std::optional<std::string>& args,
                                           bool json) {
  // The session's own mode stands, plan mode or not.
  auto status = print_mcp_report(args, json, live.config().permission_mode, true, live.reports());
  if (!status) return std::unexpected(status.error());
  return {};
}

// Failures are shown to the user instead of returned: each path prints one answer and returns
// false, so the error side of the result stays unused.
std::expected<bool, std::string> control_mcp_server(SessionController& live, const std::string& action,
                                                    const std::string& name) {
  // Used just to tell whether the session has MCP servers at all. The action itself goes through
  // the controller, not through this pointer.
  const std::shared_ptr<cli::mcp::SharedMcpState> state = live.runtime().mcp_state();
  if (!state) {
    live.out_println(
        "No MCP servers are running in this session.\n"
        "Hint: if you just added a server via `/mcp add-json`, restart velq to load it.");
    return false;
  }
  // That server alone: the others keep running, and the tools the next
  // request offers follow the change.
  auto answer = live.control_mcp_server(action, name);
  if (!answer) {
    live.out_println("Error: " + answer.error());
    return false;
  }
  live.out_println(*answer);
  return false;
}

namespace {

// The plugin manager of `cwd`'s merged settings.
std::expected<plugins::PluginManager, std::string> plugin_manager_for(const fs::path& cwd) {
  // The loader is kept in a variable because it is needed twice: for the merged settings and for
  // the config home that the manager's configuration is built from.
  auto loader = runtime::config::ConfigLoader::default_for(cwd);
  auto settings = loader.load();
  // Settings that do not load are an error here, unlike in print_sandbox_status and
  // print_mcp_report, which go on without them: a manager has nothing to be built from.
  if (!settings) return std::unexpected(settings.error().display());
  return plugins::PluginManager(settings->plugins().to_plugin_manager_config(cwd, loader.config_home()));
}

}  // namespace

// Runs the action with a manager built afresh from the settings on disk, then brings the live
// session in line if the result asks for it.
std::expected<bool, std::string> handle_plugins_command(SessionController& live,
                                                        const std::optional<std::string>& action,
                                                        const std::optional<std::string>& target) {
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(cwd.error());
  auto manager = plugin_manager_for(*cwd);
  if (!manager) return std::unexpected(manager.error());
  auto result = commands::handle_plugins_slash_command(action, target, *manager, *cwd);
  if (!result) return std::unexpected(result.error().text());
  // Printed before the rebuild, so the user learns what the action did even if applying it to the
  // session then fails and comes back as an error.
  live.out_println(result->message);
  if (result->reload_runtime) {
    // The plugin's tools, hooks and lifecycle commands take effect at once:
    // the settings changed, so the runtime is built again (first, and put in
    // place only once it is built).
    if (auto rebuilt = live.apply_settings(); !rebuilt) return std::unexpected(rebuilt.error());
    // Reached after a successful rebuild; if apply_settings failed, the session is not saved here.
    if (auto saved = live.persist_session(); !saved) return std::unexpected(saved.error());
  }
  return false;
}

// The same action as handle_plugins_command but with no session to rebuild: `reload_runtime` is
// merely passed on in the JSON form, and the text form leaves it out. Output goes straight to
// standard output.
std::expected<void, std::string> print_plugins(const std::optional<std::string>& action,
                                               const std::optional<std::string>& target, bool json) {
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(cwd.error());
  auto manager = plugin_manager_for(*cwd);
  if (!manager) return std::unexpected(manager.error());
  auto result = commands::handle_plugins_slash_command(action, target, *manager, *cwd);
  if (!result) return std::unexpected(result.error().text());
  std::string out;
  if (json) {
    // A missing action is reported as "list", so the JSON of a bare `velq plugins` has "action":
    // "list" and also carries the "plugins" array below. For another action the array is left out,
    // not set to null.
    const std::string verb = action.value_or("list");
    nlohmann::json value = {{"kind", "plugin"},
                            {"action", verb},
                            {"target", target ? nlohmann::json(*target) : nlohmann::json(nullptr)},
                            {"message", result->message},
                            {"reload_runtime", result->reload_runtime}};
    if (verb == "list") value["plugins"] = commands::installed_plugins_json(result->listed);
    out = json::dump(value, json::Layout::pretty);
  } else {
    out = result->message;
  }
  out += "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return {};
}

// One git call feeds both parsers: --branch adds the header line that the branch is read from, and
// --short gives one line per changed file. Branch and counts therefore describe the same moment.
std::expected<void, std::string> run_commit(const SessionController& live) {
  auto status = cli::git::git_output({"status", "--short", "--branch"});
  if (!status) return std::unexpected(status.error());
  auto summary = cli::git::parse_git_workspace_summary(*status);
  // No changes is a normal outcome with its own report, not an error.
  if (summary.changed_files == 0) {
    live.out_println(
        "Commit\n  Result           skipped\n  Reason           no workspace changes\n"
        "  Action           create a git commit from the current workspace changes\n"
        "  Next             /status to inspect context · /diff to inspect repo changes");
    return {};
  }
  auto branch = cli::git::parse_git_status_branch(*status);
  // "unknown" stands in when the status output names no branch; the report is still printed.
  live.out_println(cli::format::format_commit_preflight_report(branch.value_or("unknown"), summary.changed_files,
                                                          summary.headline()));
  return {};
}

std::expected<void, std::string> run_pr(const SessionController& live, const std::optional<std::string>& context) {
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(cwd.error());
  // Failing to find a branch does not fail the command: it shows as "unknown", and an absent
  // context as "none".
  auto branch = cli::git::resolve_git_branch_for(*cwd);
  live.out_println("PR\n  Branch           " + branch.value_or("unknown") + "\n  Context          " +
              context.value_or("none") +
              "\n  Action           draft or create a pull request for the current branch"
              "\n  Output           title and markdown body suitable for GitHub");
  return {};
}

// value_or replaces an absent context and nothing else: an empty string that was passed in is
// printed as an empty field. The same holds for the scope and the task of the two reports below.
void run_issue(const SessionController& live, const std::optional<std::string>& context) {
  live.out_println("Issue\n  Context          " + context.value_or("none") +
              "\n  Action           draft or create a GitHub issue from the current context"
              "\n  Output           title and markdown body suitable for GitHub");
}

void run_bughunter(const SessionController& live, const std::optional<std::string>& scope) {
  live.out_println("Bughunter\n  Scope            " + scope.value_or("the current repository") +
              "\n  Action           inspect the selected code for likely bugs and correctness issues"
              "\n  Output           findings should include file paths, severity, and suggested fixes");
}

void run_ultraplan(const SessionController& live, const std::optional<std::string>& task) {
  live.out_println("Ultraplan\n  Task             " + task.value_or("the current repo work") +
              "\n  Action           break work into a multi-step execution plan"
              "\n  Output           plan should cover goals, risks, sequencing, verification, and rollback");
}

// Trims before testing, so a target of nothing but blanks gets the usage line. That line counts as
// success; the error side is kept for a search that failed.
std::expected<void, std::string> run_teleport(const SessionController& live, const std::string& target) {
  auto trimmed = support::text::trim_unicode_ws(target);
  if (trimmed.empty()) {
    live.out_println("Usage: /teleport <symbol-or-path>");
    return {};
  }
  auto report = cli::help::render_teleport_report(trimmed);
  if (!report) return std::unexpected(report.error());
  live.out_println(*report);
  return {};
}

std::expected<void, std::string> run_debug_tool_call(const SessionController& live) {
  // Works from the session's recorded messages, so it runs no tool again.
  auto report = cli::help::render_last_tool_debug_report(live.runtime().engine().session());
  if (!report) return std::unexpected(report.error());
  live.out_println(*report);
  return {};
}

// Picks one instruction file, makes sure that it exists, and runs the user's editor on it while
// this process waits. The final message is printed once the editor has exited successfully; a
// failure on the way returns early, and a file created by then stays.
std::expected<void, std::string> edit_memory(const SessionController& live) {
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(cwd.error());
  runtime::fs_backend::StdFsBackend fs_backend;
  auto context = runtime::prompt::ProjectContext::discover_with_fs(*cwd, runtime::time::today_local(), fs_backend);
  if (!context) return std::unexpected(context.error().message());
  // A reference into `context`, which has to outlive the uses below.
  const auto& files = context->instruction_files;

  fs::path path;
  // With no file found, AGENTS.md in the start directory is the target; a single file is opened
  // without asking; with two or more the user picks one.
  if (files.empty()) {
    live.out_println("No instruction files found. Creating AGENTS.md in the current directory.");
    path = *cwd / "AGENTS.md";
  } else if (files.size() == 1) {
    path = files.front().path;
  } else {
    std::vector<std::string> items;
    // Keeps the order of `files`, so the index chosen from `items` can be used directly on
    // `files`.
    for (const auto& file : files) items.push_back(file.path.string());
    auto chosen = live.select({"Select memory file to edit", items, 0, false});
    if (!chosen) return std::unexpected(chosen.error());
    // No choice made, or an index past the end, ends the command quietly and opens nothing. The
    // range test has to come before the index is used on the next line.
    if (!*chosen || **chosen >= files.size()) return {};
    path = files[**chosen].path;
  }

  std::error_code ec;
  if (path.has_parent_path()) {
    // A folder that already exists sets no error code, so just a real failure to create one ends
    // here.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // symlink_status looks at the link itself, so a link whose target is gone counts as present and
  // no target is created for it.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // Created empty, never truncated: an existing file keeps its content.
    std::FILE* created = std::fopen(path.c_str(), "ab");
    if (created == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    std::fclose(created);
  }

  std::string editor;
  std::string label;
  // $VISUAL wins over $EDITOR, and vi is used when neither is set. `label` remembers which one
  // applied and picks the hint in the final message.
  if (const char* visual = std::getenv("VISUAL")) {
    editor = visual;
    label = "$VISUAL";
  } else if (const char* from_env = std::getenv("EDITOR")) {
    editor = from_env;
    label = "$EDITOR";
  } else {
    editor = "vi";
    label = "default";
  }

  // The path is an argument of its own and passes through no shell, so blanks or quotes in it need
  // no escaping.
  auto command = support::process::Command::argv({editor, path.string()});
  command.stdin_mode = support::process::Stdio::inherit;
  command.stdout_mode = support::process::Stdio::inherit;
  command.stderr_mode = support::process::Stdio::inherit;
  // The editor owns the terminal until it exits.
  command.new_process_group = false;
  // Text still in the stdio buffer has to leave before the editor starts drawing, or it would
  // appear in the middle of or after the editor's screen.
  std::fflush(stdout);
  // Created before the child starts and kept until this function returns, so it covers the whole
  // time the editor runs.
  term::ChildKeyboardSignals keys_to_editor;
  // Spawning and waiting share one handover. If the wait were outside the lambda, the terminal
  // would be taken back while the editor was still using it.
  auto status = term::with_terminal([&]() -> std::expected<support::process::ExitStatus, std::string> {
    auto child = support::process::Child::spawn(command);
    if (!child) return std::unexpected(child.error().message);
    auto waited = child->wait();
    if (!waited) return std::unexpected(waited.error().message);
    return *waited;
  });
  // Two different failures: the first is an editor that could not be started or waited for, the
  // second one that ran and reported an unsuccessful exit.
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return std::unexpected("Editor '" + editor + "' exited with " + status->to_string());

  std::string message = "Opened memory file at " + path.string();
  if (label == "default") {
    message += "\n> To use a different editor, set the $EDITOR or $VISUAL environment variable.";
  } else {
    message += "\n> Using " + label + "=\"" + editor + "\". To change editor, set $EDITOR or $VISUAL environment variable.";
  }
  live.out_println(message);
  return {};
}

}  // namespace velq
