/*
 * Turns the command line into one action, carries it out and gives the process its exit status.
 * main calls run, which parses the words with the callbacks of default_conversion_env and visits
 * the resulting action; the visitor picks a handler, and status_of and usage_status_of bring the
 * handlers' differing results to one type. One-shot prompts, the interactive session and cron
 * firings start a SessionController for their turns. Errors travel back as values, and main
 * renders those that reach it.
 */
#include "cli/app.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/acp/acp_command.h"
#include "cli/admin/config_report.h"
#include "cli/admin/cron.h"
#include "cli/admin/doctor.h"
#include "cli/admin/export.h"
#include "cli/admin/git.h"
#include "cli/admin/help.h"
#include "cli/admin/init.h"
#include "cli/admin/status.h"
#include "cli/admin_actions.h"
#include "cli/client/output.h"
#include "cli/error_report.h"
#include "cli/model_defaults.h"
#include "cli/serve/mcp_serve.h"
#include "cli/session/abort_monitor.h"
#include "cli/session/fullscreen_dispatch.h"
#include "cli/session/plugin_stage.h"
#include "cli/session/repl_loop.h"
#include "cli/session/report_handlers.h"
#include "cli/session/resume.h"
#include "cli/session/session_controller.h"
#include "cli/session/trust_prompt.h"
#include "cli/session/turn.h"
#include "cli/suggest.h"
#include "commands/agents_command.h"
#include "commands/mcp_command.h"
#include "commands/plugins_command.h"
#include "commands/skills_command.h"
#include "commands/slash_command.h"
#include "harness/compat_harness.h"
#include "runtime/session/session_store.h"
#include "runtime/workspace/git_context.h"
#include "support/small_file.h"
#include "support/start_directory.h"
#include "support/text.h"
#include "tools/agents/agent_tool.h"
#include "tools/agents/job_pool.h"
#include "tools/ask_user_tool.h"
#include "tools/registry.h"

namespace velq {

// Piped standard input for a one-shot prompt, and its join with the prompt.
std::optional<std::string> read_piped_stdin(bool prompt_given);
std::string merge_prompt_with_stdin(const std::string& prompt, const std::optional<std::string>& piped);

namespace {

// The prompt `skills NAME ARGS` sends: the skill's own text with the
// arguments; an unknown or unreadable skill keeps the bare invocation, which
// the model can still resolve through its Skill tool.
std::optional<std::string> skill_prompt_for(const std::optional<std::string>& args) {
  auto expanded = commands::expand_skill_invocation_with_plugins(support::start_directory(), args);
  // Both layers are tested, so an error and an empty optional alike fall through to the
  // classification of the bare words.
  if (expanded && *expanded) return std::move(**expanded);
  return commands::classify_skills_slash_command(args);
}

// What a shell reports for a process SIGPIPE ended (128 + 13).
constexpr int kSigpipeStatus = 141;
// And for one SIGINT ended (128 + 2).
constexpr int kSigintStatus = 130;

using cli::args::CliAction;
using cli::args::OutputFormat;

// Writes by length, so embedded null bytes do not cut the text short. Flushing at once keeps the
// output in order with what is written to standard error afterwards.
void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A failure handed up as text from below the command line.
cli::CliError outside(const std::string& message) { return cli::CliError::outside(message); }

// Lifts a result with a text error into the command line's error type. The void case needs its own
// compile-time branch because there is no value to dereference and move.
template <class T>
cli::CliResult<T> outside(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(outside(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A zero from fread means the end of the input or an error, and the loop does not tell them apart;
// read_piped_stdin_impl asks ferror afterwards for that reason.
std::string read_all(std::FILE* in) {
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out.append(buf, n);
  return out;
}

// The date takes ten characters and a terminating null, which fits the 16-byte buffer. localtime_r
// fills the local tm instead of storage shared with other threads.
std::string today_local_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// `velq state`: the worker-state file, printed unchanged.
cli::CliResult<void> run_state(OutputFormat format) {
  const std::filesystem::path& cwd = support::start_directory();
  auto path = cwd / ".orvane" / "velloq" / "worker-state.json";
  std::error_code ec;
  // Metadata that cannot be read counts as no file, whatever the reason.
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found || ec) {
    return std::unexpected(
        cli::CliError(cli::CliErrorKind::MissingWorkerState, "no worker state file found at " + path.string(),
                      "  Hint: velq itself does not write this file; `velq state` prints the one a worker"
                      "\n  harness or CI job keeps there, byte for byte."));
  }
  auto read = support::read_small_file(path);
  if (!read) return std::unexpected(outside("failed to read " + path.string() + ": " + read.error().reason()));
  std::string text = std::move(*read);
  // JSON output only checks that the file parses; the parsed value is dropped and the original
  // text printed, so key order and spacing stay as the writer left them. Text output skips the
  // check.
  if (format == OutputFormat::Json) {
    try {
      auto parsed = nlohmann::json::parse(text);
      (void)parsed;
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(outside(e.what()));
    }
  }
  write_stdout(text + "\n");
  return {};
}

// A slash command given as the first argument outside the REPL.
std::expected<CliAction, cli::CliError> slash_command_action(const std::string& joined, const std::string& first,
                                                              const cli::args::ConversionEnv& env) {
  using commands::SlashCommand;
  // Three outcomes are possible: an error carries the parser's own message, an empty optional
  // means the words are no slash command, and a value is sorted by its kind below. The first two
  // end as usage errors.
  auto parsed = SlashCommand::parse(joined);
  if (!parsed) return std::unexpected(outside(parsed.error().message).as_usage());
  if (!*parsed)
    return std::unexpected(cli::CliError(cli::CliErrorKind::Unknown, "unknown subcommand: " + first).as_usage());
  const SlashCommand& command = **parsed;
  if (command.get_if<SlashCommand::Help>()) return CliAction{CliAction::Help{OutputFormat::Text}};
  if (auto* mcp = command.get_if<SlashCommand::Mcp>()) {
    std::optional<std::string> args;
    // Puts back together the words the parser had split: action "show" with target "x" gives "show
    // x". With neither, the optional stays empty.
    if (mcp->action && mcp->target) args = *mcp->action + " " + *mcp->target;
    else if (mcp->action) args = mcp->action;
    else if (mcp->target) args = mcp->target;
    return CliAction{CliAction::Mcp{args, OutputFormat::Text, env.default_permission_mode()}};
  }
  if (auto* agents = command.get_if<SlashCommand::Agents>()) {
    return CliAction{CliAction::Agents{agents->args, OutputFormat::Text}};
  }
  if (auto* skills = command.get_if<SlashCommand::Skills>()) {
    // A skills command that amounts to an invocation becomes a one-shot prompt with the default
    // model and permission mode; otherwise the words go on to the skills report.
    if (auto invocation = skill_prompt_for(skills->args)) {
      return CliAction{CliAction::Prompt{std::nullopt, *invocation, cli::args::kDefaultModel, std::nullopt,
                                         std::nullopt, OutputFormat::Text, false, false, std::nullopt,
                                         env.default_permission_mode()}};
    }
    return CliAction{CliAction::Skills{skills->args, OutputFormat::Text}};
  }
  if (auto* unknown = command.get_if<SlashCommand::Unknown>()) {
    std::string hint;
    // The suggestion and the compatibility note each bring their own line feed when present, so
    // the closing advice stands on a line of its own in the four possible combinations.
    if (auto line = cli::args::render_suggestion_line(cli::args::suggest_slash_commands(unknown->name))) {
      hint += *line + "\n";
    }
    if (auto note = cli::args::compatibility_note_for(unknown->name)) hint += *note + "\n";
    hint += "Run `velq --help` for CLI usage, or start `velq` and use /help.";
    return std::unexpected(
        cli::CliError(cli::CliErrorKind::Unknown, "unknown slash command outside the REPL: /" + unknown->name, hint)
            .as_usage());
  }
  // Commands that parsed but matched no branch above end here. Giving another command a
  // command-line form means adding its branch before this return.
  return std::unexpected(cli::CliError(
      cli::CliErrorKind::Unknown, "slash command " + first +
                                      " is interactive-only. Start `velq` and run it there, or use `velq --resume "
                                      "SESSION.jsonl " +
                                      first + "` when the command supports resume.")
                             .as_usage());
}

// The replace handler keeps dump from throwing on strings that are not valid UTF-8, which file
// names and git output can contain.
void write_pretty_json(const nlohmann::json& value) {
  write_stdout(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

bool is_json(OutputFormat format) { return format == OutputFormat::Json; }

cli::CliResult<void> print_status_action(const CliAction::Status& a) {
  auto lookup = []() -> std::optional<cli::status::ModelProvenance> {
    auto found = cli::args::lookup_default_model();
    if (!found) return std::nullopt;
    // Just the Environment source is singled out; the rest are reported as Config. A further
    // source in DefaultModelSource would therefore show up as config until it is mapped here.
    return cli::status::ModelProvenance{found->model, found->raw,
                                        found->source == cli::args::DefaultModelSource::Environment
                                            ? cli::status::ModelSource::Env
                                            : cli::status::ModelSource::Config};
  };
  return outside(
      cli::status::print_status_snapshot(a.model, a.model_flag, a.permission_mode, is_json(a.output_format), lookup));
}

cli::CliResult<void> print_config_action(const CliAction::Config& a) {
  if (is_json(a.output_format)) {
    auto value = cli::help::render_config_json(a.section);
    if (!value) return std::unexpected(outside(value.error()));
    write_pretty_json(*value);
    return {};
  }
  auto text = cli::help::render_config_report(a.section);
  if (!text) return std::unexpected(outside(text.error()));
  // The report text comes without a trailing line feed, so it is added here; write_pretty_json
  // does the same for the JSON branch.
  write_stdout(*text + "\n");
  return {};
}

cli::CliResult<void> print_diff_action(const CliAction::Diff& a) {
  if (is_json(a.output_format)) {
    const std::filesystem::path& cwd = support::start_directory();
    auto value = cli::help::render_diff_json_for(cwd);
    if (!value) return std::unexpected(outside(value.error()));
    write_pretty_json(*value);
    return {};
  }
  auto text = cli::help::render_diff_report();
  if (!text) return std::unexpected(outside(text.error()));
  write_stdout(*text + "\n");
  return {};
}

// `velq bootstrap-plan`: the program's own default start-up plan.
cli::CliResult<void> print_bootstrap_plan(OutputFormat format) {
  auto plan = runtime::bootstrap::BootstrapPlan::claude_code_default();
  std::vector<std::string> names;
  for (auto phase : plan.phases()) names.emplace_back(runtime::bootstrap::phase_name(phase));
  if (format == OutputFormat::Json) {
    write_pretty_json({{"kind", "bootstrap-plan"}, {"phases", names}});
    return {};
  }
  std::string text;
  for (const auto& name : names) text += "- " + name + "\n";
  write_stdout(text);
  return {};
}

// `velq dump-manifests`: counts of what an upstream checkout's sources declare.
cli::CliResult<void> dump_manifests(const std::optional<std::string>& manifests_dir, OutputFormat format) {
  namespace fs = std::filesystem;
  constexpr const char* kHint =
      "Hint: set CLAUDE_CODE_UPSTREAM=/path/to/upstream or pass `velq dump-manifests --manifests-dir "
      "/path/to/upstream`.";
  // canonical fails on a path that does not exist. Keeping the path as given in that case lets the
  // error below still name where the search looked.
  auto canonical_or_same = [](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  compat_harness::UpstreamPaths paths;
  if (manifests_dir) {
    paths.repo_root = canonical_or_same(*manifests_dir);
  } else {
    // Without the option, the search starts two levels above a directory fixed when the program
    // was built, so the result does not depend on where velq was started.
    paths = compat_harness::UpstreamPaths::from_workspace_dir(canonical_or_same(fs::path(VELQ_CLI_WORKSPACE_DIR) / "../.."));
  }
  const std::string root = paths.repo_root.string();
  std::error_code ec;
  // A status that cannot be read, for example because a parent directory denies access, is
  // reported in the same way as a directory that is absent.
  if (fs::status(paths.repo_root, ec).type() == fs::file_type::not_found || ec) {
    return std::unexpected(cli::CliError(cli::CliErrorKind::Unknown, "Manifest source directory does not exist.",
                                         "  looked in: " + root + "\n  " + kHint));
  }
  // Missing sources are collected rather than reported one at a time, so a checkout lacking two of
  // them gets a single error with both labels joined by ", ".
  std::vector<std::string> missing;
  const std::pair<fs::path, const char*> sources[] = {{paths.commands_path(), "src/commands.ts"},
                                                      {paths.tools_path(), "src/tools.ts"},
                                                      {paths.cli_path(), "src/entrypoints/cli.tsx"}};
  for (const auto& [path, label] : sources) {
    if (!fs::is_regular_file(path, ec)) missing.emplace_back(label);
  }
  if (!missing.empty()) {
    std::string labels;
    for (std::size_t i = 0; i < missing.size(); ++i) labels += (i ? ", " : "") + missing[i];
    return std::unexpected(cli::CliError(cli::CliErrorKind::MissingManifests, "Manifest source files are missing.",
                                         "  repo root: " + root + "\n  missing: " + labels + "\n  " + kHint));
  }
  auto manifest = compat_harness::extract_manifest(paths);
  if (!manifest) {
    return std::unexpected(outside("failed to extract manifests: " + manifest.error() + "\n  looked in: " + root +
                                   "\n  " + kHint));
  }
  if (format == OutputFormat::Json) {
    write_pretty_json({{"kind", "dump-manifests"},
                       {"commands", manifest->commands.size()},
                       {"tools", manifest->tools.size()},
                       {"bootstrap_phases", manifest->bootstrap.phases().size()}});
    return {};
  }
  write_stdout("commands: " + std::to_string(manifest->commands.size()) + "\ntools: " +
               std::to_string(manifest->tools.size()) + "\nbootstrap phases: " +
               std::to_string(manifest->bootstrap.phases().size()) + "\n");
  return {};
}


// ---- one-shot prompt and interactive session ----

// With prompt words the pipe is context, not the prompt: a pipe left open
// and idle (a script's own stdin) must not hold the turn. The first bytes get
// a second to come, later ones half of one.
std::string read_until_idle(int fd) {
  constexpr int kFirstWaitMs = 1000;
  constexpr int kIdleMs = 500;
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts anew on each pass, so the limit is on silence and not on total time: a
    // writer that sends something every 400 ms is read to its end.
    const int ready = ::poll(&p, 1, out.empty() ? kFirstWaitMs : kIdleMs);
    // A signal can interrupt poll, and read below, with EINTR. Retrying keeps an unrelated signal
    // from passing for the end of the input.
    if (ready < 0 && errno == EINTR) continue;
    // Zero is the time-out and a negative value another failure; in both cases the bytes gathered
    // so far are returned, possibly none.
    if (ready <= 0) return out;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means that the writing end was closed. Other read errors end the loop in the same
    // way, and what came before them is kept.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A terminal gives nothing at once, so a user at the keyboard is not waited for. Without prompt
// words the pipe is the prompt and is read to its end, however long that takes; input of nothing
// but white space counts as none.
std::optional<std::string> read_piped_stdin_impl(bool prompt_given) {
  if (::isatty(STDIN_FILENO) == 1) return std::nullopt;
  std::string text = prompt_given ? read_until_idle(STDIN_FILENO) : read_all(stdin);
  // The idle reader works on the descriptor and bypasses the stdio stream, so ferror has a meaning
  // just for the read_all path. There a failed read drops the partial text instead of sending half
  // a prompt.
  if (!prompt_given && std::ferror(stdin)) return std::nullopt;
  if (support::text::trim_unicode_ws(text).empty()) return std::nullopt;
  return text;
}

// Keeps "no list given" apart from "a list given": the first stays an empty optional, the second
// becomes a set even when it has no entries.
std::optional<std::set<std::string>> to_allowed(const std::optional<cli::args::AllowedToolSet>& allowed) {
  if (!allowed) return std::nullopt;
  return std::set<std::string>(allowed->begin(), allowed->end());
}

// Warns on standard error when HEAD is not the expected base; never fails.
void run_stale_base_preflight(const std::optional<std::string>& base_commit) {
  const std::filesystem::path& cwd = support::start_directory();
  // The base is resolved from the option and the directory first, then compared with the checkout.
  // An empty optional from the formatter means there is nothing to warn about.
  auto expected = runtime::stale_base::resolve_expected_base(base_commit, cwd);
  auto state = runtime::stale_base::check_base_commit(cwd, expected);
  if (auto warning = runtime::stale_base::format_stale_base_warning(state)) {
    auto line = *warning + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// Runs one turn and returns the exit status. The directory guard comes before standard input is
// read and before a session starts, so a refused directory costs neither. Foreground sub-agents
// are waited for before the end of the session is recorded, so the recorded duration includes that
// wait.
cli::CliResult<int> run_prompt(CliAction::Prompt& a) {
  auto guard = cli::git::enforce_broad_cwd_policy(a.allow_broad_cwd, a.output_format == OutputFormat::Json);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // A status inside the guard ends the run with that status; an empty optional lets the run go on.
  if (*guard) return **guard;
  run_stale_base_preflight(a.base_commit);
  // Piped input is the prompt's data in every mode: no approval is ever
  // read from it. With prompt words it is read until the pipe goes idle.
  auto prompt = merge_prompt_with_stdin(a.prompt, read_piped_stdin(!support::text::trim_unicode_ws(a.prompt).empty()));
  // Taken after standard input has been read, so the time spent waiting on the pipe does not count
  // towards the session.
  auto started = std::chrono::steady_clock::now();
  auto model = cli::args::resolve_repl_model(a.model);
  auto options = SessionController::options_for(FrontEnd::Prompt, model, to_allowed(a.allowed_tools), a.permission_mode,
                                                a.auth, a.permission_mode_typed);
  options.reasoning_effort = a.reasoning_effort;
  // Questions go to stderr under JSON output, so stdout stays one document.
  options.question_console = std::make_shared<const tools::QuestionConsole>(
      terminal_question_console(a.output_format == OutputFormat::Json ? stderr : stdout));
  auto live = SessionController::start(std::move(options));
  if (!live) return std::unexpected(std::move(live.error()));
  auto output = a.output_format == OutputFormat::Json ? TurnOutput::Json : TurnOutput::Text;
  // The SIGINT count is sampled before the turn, and a later difference means an interrupt arrived
  // in between. With a sample of 0 and a count of 1 at the end, the run returns 130. Sampling
  // after the turn would miss a Ctrl-C pressed during it.
  const std::uint64_t interrupts = sigint_count();
  if (auto turn = run_turn_with_output(**live, prompt, output, a.compact); !turn) {
    return std::unexpected(outside(turn.error()));
  }
  // A foreground sub-agent that outlived the auto-background limit is
  // still this run's work: its end is waited for (Ctrl-C gives up).
  if (const std::size_t waiting = tools::foreground_agents_running(); waiting > 0) {
    const std::string note = fmt::format("velq: waiting for {} sub-agent{} to finish (Ctrl-C stops {})\n", waiting,
                                         waiting == 1 ? "" : "s", waiting == 1 ? "it" : "them");
    std::fwrite(note.data(), 1, note.size(), stderr);
    // The callback is the test for giving up. It compares with the sample from before the turn, so
    // an interrupt during the turn itself also counts.
    tools::wait_for_foreground_agents([interrupts] { return sigint_count() != interrupts; });
  }
  (*live)->record_session_end(std::chrono::steady_clock::now() - started);
  // The process's end stops sub-agents still running in the background:
  // say so, rather than drop their work without a word.
  if (const std::size_t running = tools::AgentJobPool::global().active_jobs(); running > 0) {
    const std::string note = fmt::format(
        "velq: {} background sub-agent{} still running {} stopped as velq exits; what {} wrote so far is in the "
        "agent store (velq --resume latest, then TaskOutput)\n",
        running, running == 1 ? "" : "s", running == 1 ? "is" : "are", running == 1 ? "it" : "they");
    std::fwrite(note.data(), 1, note.size(), stderr);
  }
  // Cancelled by SIGINT (the session is saved): the status a shell expects
  // of an interrupted command.
  return sigint_count() != interrupts ? kSigintStatus : 0;
}

// Opens like run_prompt, but tells the guard that no JSON output is wanted. The trust question has
// to come before the model and the mode are put into the options, and the two callbacks must be
// set before the controller is handed to the loop.
cli::CliResult<int> run_interactive(CliAction::Repl& a) {
  auto guard = cli::git::enforce_broad_cwd_policy(a.allow_broad_cwd, false);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (*guard) return **guard;
  run_stale_base_preflight(a.base_commit);
  // A trust granted now applies the workspace's settings to this session at
  // once: its mode too, unless one was given.
  if (ask_workspace_trust(support::start_directory()) && !a.permission_mode_typed)
    a.permission_mode = cli::args::default_permission_mode();
  // Resolved after the trust question, so that a model named in settings trusted just now can take
  // effect.
  auto model = cli::args::resolve_repl_model(a.model);
  auto options = SessionController::options_for(FrontEnd::Repl, model, to_allowed(a.allowed_tools), a.permission_mode,
                                                a.auth, a.permission_mode_typed);
  options.reasoning_effort = a.reasoning_effort;
  options.question_console = std::make_shared<const tools::QuestionConsole>(terminal_question_console(stdout));
  auto live = SessionController::start(std::move(options));
  if (!live) return std::unexpected(std::move(live.error()));
  (*live)->resolve_model_alias = [](const std::string& m) { return cli::args::resolve_model_alias_with_config(m); };
  (*live)->format_unknown_slash_command = [](std::string_view n) { return cli::args::format_unknown_slash_command(n); };
  // The loop takes over the controller, so *live must not be used after this call.
  if (auto ended = run_repl_for_mode(std::move(*live), input_queue::QueueMode::from_env()); !ended) {
    return std::unexpected(outside(ended.error()));
  }
  return 0;
}

// A firing's turn, in the entry's directory by now: the model, the
// authentication and the permission mode given to `velq cron`, otherwise
// the ones `velq prompt` would get there; nobody is asked for approval. A
// double Ctrl-C during it sets `leave` and fails the firing as interrupted.
std::expected<void, std::string> run_cron_turn(const std::string& prompt, const std::filesystem::path& directory,
                                               bool& leave, const CliAction::Cron& a) {
  // Model and mode are looked up for the entry's directory, not for the one velq was started in.
  // value_or evaluates its argument in either case, so the mode lookup below runs even when a mode
  // was given.
  auto model = cli::args::resolve_repl_model_for(directory, a.model.value_or("claude-opus-4-6"));
  auto mode = a.permission_mode.value_or(cli::args::default_permission_mode_for(directory));
  // has_value() is passed along because the mode alone no longer shows whether it was typed or
  // looked up.
  auto live = SessionController::start(
      SessionStartOptions::for_cron(directory, model, mode, a.permission_mode.has_value(), a.auth, a.allowed_tools));
  if (!live) return std::unexpected(live.error().message());
  auto ran = run_turn_with_output(**live, prompt, TurnOutput::Text, false);
  // The exit request counts just after a turn that succeeded; a failed turn returns its own error
  // and leaves the flag as it was.
  if (ran && (*live)->exit_requested()) {
    leave = true;
    return std::unexpected(std::string("interrupted"));
  }
  return ran;
}

// The daemon's child tick: this program with the options of this run.
std::vector<std::string> cron_tick_argv(const CliAction::Cron& a) {
  std::vector<std::string> argv{"/proc/self/exe"};
  std::error_code ec;
  // The resolved path of the running program replaces the /proc link; if the link cannot be read,
  // the link itself stays as the program to start.
  if (auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) argv[0] = self.string();
  if (a.model) argv.insert(argv.end(), {"--model", *a.model});
  if (a.auth) argv.insert(argv.end(), {"--auth", std::string(api::providers::auth_mode_label(*a.auth))});
  if (a.permission_mode)
    argv.insert(argv.end(),
                {"--permission-mode", std::string(runtime::permissions::permission_mode_label(*a.permission_mode))});
  if (a.allowed_tools && !a.allowed_tools->empty())
    argv.insert(argv.end(), {"--allowedTools", support::text::join(*a.allowed_tools, ",")});
  // The options stand before the subcommand, so what follows cron is its own word alone.
  argv.insert(argv.end(), {"cron", "tick"});
  return argv;
}

std::expected<int, std::string> run_cron(const CliAction::Cron& a) {
  // Connects three places: a firing's turn sets the flag, leave_requested lets the cron code ask
  // for it, and the test at the end turns it into the exit status. The callbacks own a share of
  // it, so it lives as long as they do.
  auto leave = std::make_shared<bool>(false);
  auto env =
      ::cli::cron::process_env([leave, a](const std::string& prompt, const std::filesystem::path& directory) {
        return run_cron_turn(prompt, directory, *leave, a);
      });
  env.leave_requested = [leave] { return *leave; };
  env.tick_argv = cron_tick_argv(a);
  auto status = ::cli::cron::run(a.args, is_json(a.output_format), env);
  // Left by a double Ctrl-C during a firing: the daemon that started this
  // tick ends too.
  if (status && *leave) return ::cli::cron::kLeftStatus;
  return status;
}

// Hands the resume code the command line's rules as callbacks, so that models, permission modes
// and error codes come out as they do for the other actions.
ResumeEnv resume_env() {
  ResumeEnv env;
  env.error_kind_code = [](const cli::CliError& e) { return std::string(cli::error_kind_code(e)); };
  env.default_permission_mode = [] { return cli::args::default_permission_mode(); };
  env.split_error_hint = [](const std::string& m) { return cli::split_error_hint(m); };
  env.resolve_repl_model = [](const std::string& m) { return cli::args::resolve_repl_model(m); };
  env.format_unknown_slash_command = [](std::string_view n) { return cli::args::format_unknown_slash_command(n); };
  env.resolve_model_alias = [](const std::string& m) { return cli::args::resolve_model_alias_with_config(m); };
  return env;
}

// Resume reports its own failures; its status is the process's.
int run_resume_action(CliAction::ResumeSession& a) {
  ResumeRequest request;
  request.session_path = a.session_path;
  request.commands = a.commands;
  request.json = a.output_format == OutputFormat::Json;
  request.model = a.model;
  request.permission_mode = a.permission_mode;
  request.auth = a.auth;
  request.prompt = a.prompt;
  return run_resume(request, resume_env());
}

// Rounds down to whole units: 59 seconds print as "just now", 7199 as "1h ago" and 86400 as "1d
// ago".
std::string format_session_age(std::uint64_t modified_ms) {
  auto now = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
  // The clock has whole seconds while the file time has milliseconds, so a session saved within
  // the current second can look newer than now. The comparison turns that into 0, where the
  // unsigned subtraction would wrap to a huge age.
  std::uint64_t secs = now > modified_ms ? (now - modified_ms) / 1000 : 0;
  if (secs < 60) return "just now";
  if (secs < 3600) return std::to_string(secs / 60) + "m ago";
  if (secs < 86400) return std::to_string(secs / 3600) + "h ago";
  return std::to_string(secs / 86400) + "d ago";
}

cli::CliResult<void> list_sessions_cli(OutputFormat format) {
  const std::filesystem::path& cwd = support::start_directory();
  auto store = runtime::session::SessionStore::from_cwd(cwd);
  if (!store) return std::unexpected(cli::session_error(store.error()));
  auto sessions = store->list_sessions();
  if (!sessions) return std::unexpected(cli::session_error(sessions.error()));
  if (format == OutputFormat::Json) {
    auto list = nlohmann::json::array();
    for (const auto& s : *sessions) {
      // The branch key is present in each row, as null when there is no name, whereas unreadable
      // is added just for sessions that have a reason. Readers of the JSON have to test for the
      // second key.
      nlohmann::json row{{"id", s.id},
                         {"path", s.path.string()},
                         {"messages", s.message_count},
                         {"modified_ms", s.modified_epoch_millis},
                         {"branch", s.branch_name ? nlohmann::json(*s.branch_name) : nlohmann::json(nullptr)}};
      if (s.unreadable) row["unreadable"] = *s.unreadable;
      list.push_back(std::move(row));
    }
    // An indent of -1 puts the whole document on one line, unlike write_pretty_json.
    write_stdout(nlohmann::json{{"sessions", list}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                 "\n");
    return {};
  }
  if (sessions->empty()) {
    write_stdout("No saved sessions found.\nStart a session first, then use `velq --resume latest` or `velq --resume <id>`.\n");
    return {};
  }
  std::string out = "Available sessions (use `velq --resume <id>`):\n\n";
  bool first = true;
  for (const auto& s : *sessions) {
    // Unreadable sessions are listed with their reason and leave the loop before `first` is
    // cleared, so "(latest)" falls on the first readable row. That mark relies on the store
    // listing the newest session first.
    if (s.unreadable) {
      out += "  " + s.id + "  unreadable: " + *s.unreadable + "  " + s.path.string() + "\n";
      continue;
    }
    out += "  " + s.id + "  " + std::to_string(s.message_count) + " msgs  " + format_session_age(s.modified_epoch_millis);
    if (s.branch_name) out += "  branch=" + *s.branch_name;
    if (first) out += "  (latest)";
    first = false;
    out += "\n";
  }
  out += "\nTip: `velq --resume latest` resumes the most recent session.\n";
  write_stdout(out);
  return {};
}

}  // namespace

// Gives the reader above a name with external linkage. The declaration near the top of the
// namespace is what lets run_prompt call it before this point.
std::optional<std::string> read_piped_stdin(bool prompt_given) { return read_piped_stdin_impl(prompt_given); }

// The prompt stays as written and comes first, the trimmed pipe text follows after a blank line:
// "explain" and " log \n" give "explain\n\nlog". With an empty prompt the piped text stands alone,
// and a blank pipe changes nothing.
std::string merge_prompt_with_stdin(const std::string& prompt, const std::optional<std::string>& piped) {
  if (!piped) return prompt;
  std::string trimmed(support::text::trim_unicode_ws(*piped));
  if (trimmed.empty()) return prompt;
  if (prompt.empty()) return trimmed;
  return prompt + "\n\n" + trimmed;
}

// Supplies the argument parser with facts from outside: settings, standard input, the date and the
// tool registry. They are callbacks that do their work when the parser calls them, so building the
// environment reads no settings and no input by itself.
cli::args::ConversionEnv default_conversion_env() {
  cli::args::ConversionEnv env;
  env.default_permission_mode = [] { return cli::args::default_permission_mode(); };
  env.permission_mode_variable_error = [] { return cli::args::permission_mode_variable_error(); };
  env.velloq_accepts_model = [](const std::string& trimmed) {
    return cli::args::velloq_accepts_model(cli::args::load_velloq_config_for_current_dir(), trimmed);
  };
  env.resolve_model_alias_with_config = [](const std::string& model) {
    return cli::args::resolve_model_alias_with_config(model);
  };
  // Here a value means trouble: an empty optional says that the settings can be used, and a string
  // is the reason they cannot.
  env.velloq_config_error = []() -> std::optional<std::string> {
    const std::filesystem::path& cwd = support::start_directory();
    auto config = cli::args::require_velloq_config_for_cwd(cwd);
    if (config) return std::nullopt;
    return config.error();
  };
  env.normalize_allowed_tools = [](const std::vector<std::string>& values)
      -> std::expected<cli::args::AllowedToolSet, std::string> {
    // Against the registry a runtime here would have, MCP tools included.
    const std::filesystem::path& cwd = support::start_directory();
    auto registry = assembled_tool_registry_for(cwd);
    if (!registry) return std::unexpected(registry.error());
    auto normalized = registry->normalize_allowed_tools(values);
    if (!normalized) return std::unexpected(normalized.error());
    // The return type has no room for an absent list, so an empty optional from the registry
    // becomes an empty set.
    if (!*normalized) return cli::args::AllowedToolSet{};
    return cli::args::AllowedToolSet((*normalized)->begin(), (*normalized)->end());
  };
  env.stdin_is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  env.read_stdin = [] { return read_all(stdin); };
  env.current_dir = []() -> std::expected<std::string, std::string> {
    const std::filesystem::path& cwd = support::start_directory();
    return cwd.string();
  };
  env.today_local = today_local_date;
  env.looks_like_slash_command_token = [](const std::string& word) {
    return cli::args::looks_like_slash_command_token(word);
  };
  env.is_export_without_destination = [](const std::string& buffer) {
    auto parsed = commands::SlashCommand::parse(buffer);
    // Text that fails to parse or is no slash command gives false, so the answer is true just for
    // an export command without a path.
    if (!parsed || !*parsed) return false;
    auto* exp = (*parsed)->get_if<commands::SlashCommand::Export>();
    return exp != nullptr && !exp->path;
  };
  env.classify_skills_slash_command = [](const std::optional<std::string>& args) { return skill_prompt_for(args); };
  env.slash_command_action = slash_command_action;
  return env;
}

namespace {

// A command that only succeeds or fails ends with status 0 on success.
cli::CliResult<int> status_of(cli::CliResult<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return 0;
}
// Converts the text error and passes on to the overload above. The result of outside has the other
// error type, so the call does not come back here.
cli::CliResult<int> status_of(std::expected<void, std::string> done) { return status_of(outside(std::move(done))); }

// A subcommand whose words it did not understand still shows its usage
// report (or its error), and then ends with the usage status.
cli::CliResult<int> usage_status_of(cli::CliResult<int> done, bool usage_error) {
  if (!usage_error) return done;
  if (!done) return std::unexpected(std::move(done.error()).as_usage());
  // A non-zero status from the handler wins over the usage status: 0 becomes kUsageExitStatus,
  // while 3 would stay 3.
  return *done == 0 ? cli::kUsageExitStatus : *done;
}

}  // namespace

namespace {

// `velq acp` on standard input and output, `velq acp serve` over WebSocket.
cli::CliResult<int> run_acp_action(const CliAction::Acp& a) {
  acp::AcpAgentOptions options;
  options.model = a.model;
  options.explicit_model = a.model_flag;
  options.reasoning_effort = a.reasoning_effort;
  options.allowed_tools = a.allowed_tools;
  options.auth_mode = a.auth;
  options.permission_mode = a.permission_mode;
  // These rules take a directory because an ACP session can work somewhere other than the start
  // directory; model, mode, aliases and settings are then looked up where the session is.
  acp::AcpDirectoryRules rules;
  rules.resolve_repl_model = [](const std::filesystem::path& dir, const std::string& model) {
    return cli::args::resolve_repl_model_for(dir, model);
  };
  rules.default_permission_mode = [](const std::filesystem::path& dir) {
    return cli::args::default_permission_mode_for(dir);
  };
  rules.resolve_model_alias = [](const std::filesystem::path& dir, const std::string& name) {
    return cli::args::resolve_model_alias_with_config_for(dir, name);
  };
  rules.load_velloq_config = [](const std::filesystem::path& dir) { return cli::args::load_velloq_config_for_cwd(dir); };
  // A port selects the WebSocket server, and without one standard input and output are used. Both
  // calls move the options and rules away, so this return must stay ahead of the second.
  if (a.port) return status_of(acp::run_acp_ws(std::move(options), std::move(rules), a.host, *a.port));
  return status_of(acp::run_acp_stdio(std::move(options), std::move(rules)));
}

}  // namespace

// Parsing gives an error, text to display or an action. Display text is printed as it is and ends
// with status 0 without reaching a handler.
cli::CliResult<int> run(const std::vector<std::string>& args) {
  auto outcome = cli::args::parse_args(args, default_conversion_env());
  if (!outcome) return std::unexpected(outcome.error());
  if (auto* display = std::get_if<cli::args::GrammarDisplay>(&outcome->value)) {
    write_stdout(display->text);
    return 0;
  }
  // Taken by non-const reference because some handlers need that: run_interactive, for one, may
  // replace the permission mode after the trust question.
  auto& action = std::get<CliAction>(outcome->value);
  return std::visit(
      [&](auto& a) -> cli::CliResult<int> {
        using T = std::decay_t<decltype(a)>;
        // The branch is chosen at compile time by the action's type. The chain has no closing
        // else, so a new kind of action needs its own branch here or the lambda would end without
        // a value.
        if constexpr (std::is_same_v<T, CliAction::State>) return status_of(run_state(a.output_format));
        else if constexpr (std::is_same_v<T, CliAction::DumpManifests>) return status_of(dump_manifests(a.manifests_dir, a.output_format));
        else if constexpr (std::is_same_v<T, CliAction::BootstrapPlan>) return status_of(print_bootstrap_plan(a.output_format));
        else if constexpr (std::is_same_v<T, CliAction::Agents>)
          return usage_status_of(status_of(print_agents(a.args, is_json(a.output_format))),
                                 commands::agents_args_are_usage_error(a.args));
        else if constexpr (std::is_same_v<T, CliAction::Mcp>)
          return usage_status_of(
              outside(print_mcp_report(a.args, is_json(a.output_format), a.permission_mode, a.permission_mode_typed)),
              commands::mcp_args_are_usage_error(a.args));
        else if constexpr (std::is_same_v<T, CliAction::Skills>) {
          // Skills take the directory as an argument, unlike the agents, mcp and plugins reports
          // in the neighbouring branches.
          const std::filesystem::path& cwd = support::start_directory();
          return status_of(print_skills_for_outcome(a.args, is_json(a.output_format), cwd));
        }
        else if constexpr (std::is_same_v<T, CliAction::Plugins>)
          return usage_status_of(status_of(print_plugins(a.action, a.target, is_json(a.output_format))),
                                 commands::plugins_action_is_usage_error(a.action, a.target));
        else if constexpr (std::is_same_v<T, CliAction::Cron>)
          return usage_status_of(outside(run_cron(a)), ::cli::cron::usage_error_of(a.args));
        else if constexpr (std::is_same_v<T, CliAction::SystemPrompt>) return status_of(print_system_prompt(a));
        else if constexpr (std::is_same_v<T, CliAction::Version>) return status_of(cli::status::print_version(is_json(a.output_format)));
        else if constexpr (std::is_same_v<T, CliAction::ResumeSession>) return run_resume_action(a);
        else if constexpr (std::is_same_v<T, CliAction::ListSessions>) return status_of(list_sessions_cli(a.output_format));
        else if constexpr (std::is_same_v<T, CliAction::Status>) return status_of(print_status_action(a));
        else if constexpr (std::is_same_v<T, CliAction::Sandbox>) return status_of(cli::status::print_sandbox_status_snapshot(is_json(a.output_format)));
        else if constexpr (std::is_same_v<T, CliAction::Prompt>) return run_prompt(a);
        else if constexpr (std::is_same_v<T, CliAction::Doctor>) return cli::doctor::run_doctor(is_json(a.output_format));
        else if constexpr (std::is_same_v<T, CliAction::Acp>) return run_acp_action(a);
        else if constexpr (std::is_same_v<T, CliAction::Init>) return status_of(run_init(is_json(a.output_format)));
        else if constexpr (std::is_same_v<T, CliAction::Config>)
          return usage_status_of(status_of(print_config_action(a)),
                                 a.section && !cli::help::is_supported_config_section(*a.section));
        else if constexpr (std::is_same_v<T, CliAction::Diff>) return status_of(print_diff_action(a));
        else if constexpr (std::is_same_v<T, CliAction::Export>) {
          std::optional<std::filesystem::path> output;
          if (a.output) output = std::filesystem::path(*a.output);
          // An export that names no session falls back to "latest".
          return status_of(cli::export_::run_export(a.session.empty() ? "latest" : a.session, output, is_json(a.output_format)));
        }
        else if constexpr (std::is_same_v<T, CliAction::Repl>) return run_interactive(a);
        else if constexpr (std::is_same_v<T, CliAction::HelpTopic>) return status_of(cli::help::print_help_topic(a.topic, is_json(a.output_format)));
        else if constexpr (std::is_same_v<T, CliAction::Help>) return status_of(cli::help::print_help(is_json(a.output_format), kUnimplementedSlashCommands));
        else if constexpr (std::is_same_v<T, CliAction::Login>) return status_of(run_login());
        else if constexpr (std::is_same_v<T, CliAction::Logout>) return status_of(run_logout());
      },
      action.value);
}

// Returns run's status as it is, or reports the error and maps it to a status. With SIGPIPE
// ignored, a write to a closed pipe fails instead of ending the process, and the test for a lost
// reader has to come before the report for that case to stay silent.
int main(int argc, char** argv) {
  // Quitting a pager early must not kill velq.
  std::signal(SIGPIPE, SIG_IGN);
  // Leaves out the program name, which the parser does not expect; the second vector below keeps
  // it for the error report.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = run(args);
  if (result) return *result;
  // The reader of standard output went away (`velq ... | head`): end as a
  // process SIGPIPE killed, without a report nobody asked for.
  if (cli::output::stdout_reader_gone()) return kSigpipeStatus;
  std::vector<std::string> all(argv, argv + argc);
  // The renderer chooses the stream as well as the text, so an error report can go to standard
  // output when to_stdout is set.
  auto report = cli::render_error_report(result.error(), all);
  if (report.to_stdout) {
    write_stdout(report.text);
  } else {
    std::fwrite(report.text.data(), 1, report.text.size(), stderr);
  }
  return cli::exit_status_of(result.error());
}

}  // namespace velq
