#include "cli/app.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/error_report.h"
#include "cli/model_defaults.h"
#include "harness/compat_harness.h"
#include "cli/suggest.h"
#include "commands/skills_command.h"
#include "commands/slash_command.h"
#include "support/text.h"

namespace velq {
namespace {

using cli::args::CliAction;
using cli::args::OutputFormat;

void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string not_yet(std::string_view what) {
  return std::string(what) + " is not yet implemented in this build of velq";
}

std::string read_all(std::FILE* in) {
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out.append(buf, n);
  return out;
}

std::string today_local_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// `velq state`: the worker-state file, printed unchanged.
std::expected<void, std::string> run_state(OutputFormat format) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ec.message());
  auto path = cwd / ".orvane" / "velloq" / "worker-state.json";
  // Metadata that cannot be read counts as no file, whatever the reason.
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found || ec) {
    return std::unexpected(
        "no worker state file found at " + path.string() +
        "\n  Hint: worker state is written by the interactive REPL or a non-interactive prompt."
        "\n  Run:   velq               # start the REPL (writes state on first turn)"
        "\n  Or:    velq prompt <text> # run one non-interactive turn"
        "\n  Then rerun: velq state [--output-format json]");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("failed to read ") + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (format == OutputFormat::Json) {
    try {
      auto parsed = nlohmann::json::parse(text);
      (void)parsed;
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  write_stdout(text + "\n");
  return {};
}

// A slash command given as the first argument outside the REPL.
std::expected<CliAction, std::string> slash_command_action(const std::string& joined, const std::string& first,
                                                           const cli::args::ConversionEnv& env) {
  using commands::SlashCommand;
  auto parsed = SlashCommand::parse(joined);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!*parsed) return std::unexpected("unknown subcommand: " + first);
  const SlashCommand& command = **parsed;
  if (command.get_if<SlashCommand::Help>()) return CliAction{CliAction::Help{OutputFormat::Text}};
  if (auto* mcp = command.get_if<SlashCommand::Mcp>()) {
    std::optional<std::string> args;
    if (mcp->action && mcp->target) args = *mcp->action + " " + *mcp->target;
    else if (mcp->action) args = mcp->action;
    else if (mcp->target) args = mcp->target;
    return CliAction{CliAction::Mcp{args, OutputFormat::Text}};
  }
  if (auto* agents = command.get_if<SlashCommand::Agents>()) {
    return CliAction{CliAction::Agents{agents->args, OutputFormat::Text}};
  }
  if (auto* skills = command.get_if<SlashCommand::Skills>()) {
    if (auto invocation = commands::classify_skills_slash_command(skills->args)) {
      return CliAction{CliAction::Prompt{std::nullopt, *invocation, cli::args::kDefaultModel, std::nullopt,
                                         std::nullopt, OutputFormat::Text, false, false, std::nullopt,
                                         env.default_permission_mode()}};
    }
    return CliAction{CliAction::Skills{skills->args, OutputFormat::Text}};
  }
  if (auto* unknown = command.get_if<SlashCommand::Unknown>()) {
    std::string message = "unknown slash command outside the REPL: /" + unknown->name;
    if (auto line = cli::args::render_suggestion_line(cli::args::suggest_slash_commands(unknown->name))) {
      message += "\n" + *line;
    }
    if (auto note = cli::args::compatibility_note_for(unknown->name)) message += "\n" + *note;
    message += "\nRun `velq --help` for CLI usage, or start `velq` and use /help.";
    return std::unexpected(message);
  }
  return std::unexpected("slash command " + first + " is interactive-only. Start `velq` and run it there, or use `velq --resume SESSION.jsonl " + first + "` when the command supports resume.");
}

void write_pretty_json(const nlohmann::json& value) {
  write_stdout(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// `velq bootstrap-plan`: the program's own default start-up plan.
std::expected<void, std::string> print_bootstrap_plan(OutputFormat format) {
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
std::expected<void, std::string> dump_manifests(const std::optional<std::string>& manifests_dir, OutputFormat format) {
  namespace fs = std::filesystem;
  constexpr const char* kHint =
      "Hint: set CLAUDE_CODE_UPSTREAM=/path/to/upstream or pass `velq dump-manifests --manifests-dir "
      "/path/to/upstream`.";
  auto canonical_or_same = [](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  compat_harness::UpstreamPaths paths;
  if (manifests_dir) {
    paths.repo_root = canonical_or_same(*manifests_dir);
  } else {
    paths = compat_harness::UpstreamPaths::from_workspace_dir(canonical_or_same(fs::path(VELQ_CLI_WORKSPACE_DIR) / "../.."));
  }
  const std::string root = paths.repo_root.string();
  std::error_code ec;
  if (fs::status(paths.repo_root, ec).type() == fs::file_type::not_found || ec) {
    return std::unexpected("Manifest source directory does not exist.\n  looked in: " + root + "\n  " + kHint);
  }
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
    return std::unexpected("Manifest source files are missing.\n  repo root: " + root + "\n  missing: " + labels +
                           "\n  " + kHint);
  }
  auto manifest = compat_harness::extract_manifest(paths);
  if (!manifest) {
    return std::unexpected("failed to extract manifests: " + manifest.error() + "\n  looked in: " + root + "\n  " +
                           kHint);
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

}  // namespace

cli::args::ConversionEnv default_conversion_env() {
  cli::args::ConversionEnv env;
  env.default_permission_mode = [] { return cli::args::default_permission_mode(); };
  env.velloq_accepts_model = [](const std::string& trimmed) {
    return cli::args::velloq_accepts_model(cli::args::load_velloq_config_for_current_dir(), trimmed);
  };
  env.resolve_model_alias_with_config = [](const std::string& model) {
    return cli::args::resolve_model_alias_with_config(model);
  };
  env.normalize_allowed_tools = [](const std::vector<std::string>&)
      -> std::expected<cli::args::AllowedToolSet, std::string> { return std::unexpected(not_yet("--allowedTools")); };
  env.stdin_is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  env.read_stdin = [] { return read_all(stdin); };
  env.current_dir = []() -> std::expected<std::string, std::string> {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec.message());
    return cwd.string();
  };
  env.today_local = today_local_date;
  env.looks_like_slash_command_token = [](const std::string& word) {
    return cli::args::looks_like_slash_command_token(word);
  };
  env.is_export_without_destination = [](const std::string& buffer) {
    auto parsed = commands::SlashCommand::parse(buffer);
    if (!parsed || !*parsed) return false;
    auto* exp = (*parsed)->get_if<commands::SlashCommand::Export>();
    return exp != nullptr && !exp->path;
  };
  env.classify_skills_slash_command = [](const std::optional<std::string>& args) {
    return commands::classify_skills_slash_command(args);
  };
  env.slash_command_action = slash_command_action;
  return env;
}

std::expected<void, std::string> run(const std::vector<std::string>& args) {
  auto outcome = cli::args::parse_args(args, default_conversion_env());
  if (!outcome) return std::unexpected(outcome.error());
  if (auto* display = std::get_if<cli::args::GrammarDisplay>(&outcome->value)) {
    write_stdout(display->text);
    std::exit(0);
  }
  auto& action = std::get<CliAction>(outcome->value);
  return std::visit(
      [&](auto& a) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, CliAction::State>) return run_state(a.output_format);
        else if constexpr (std::is_same_v<T, CliAction::DumpManifests>) return dump_manifests(a.manifests_dir, a.output_format);
        else if constexpr (std::is_same_v<T, CliAction::BootstrapPlan>) return print_bootstrap_plan(a.output_format);
        else if constexpr (std::is_same_v<T, CliAction::Agents>) return std::unexpected(not_yet("`velq agents`"));
        else if constexpr (std::is_same_v<T, CliAction::Mcp>) return std::unexpected(not_yet("`velq mcp`"));
        else if constexpr (std::is_same_v<T, CliAction::Skills>) return std::unexpected(not_yet("`velq skills`"));
        else if constexpr (std::is_same_v<T, CliAction::Plugins>) return std::unexpected(not_yet("`velq plugins`"));
        else if constexpr (std::is_same_v<T, CliAction::Cron>) return std::unexpected(not_yet("`velq cron`"));
        else if constexpr (std::is_same_v<T, CliAction::SystemPrompt>) return std::unexpected(not_yet("`velq system-prompt`"));
        else if constexpr (std::is_same_v<T, CliAction::Version>) return std::unexpected(not_yet("`velq version`"));
        else if constexpr (std::is_same_v<T, CliAction::ResumeSession>) return std::unexpected(not_yet("`velq --resume`"));
        else if constexpr (std::is_same_v<T, CliAction::ListSessions>) return std::unexpected(not_yet("the session list"));
        else if constexpr (std::is_same_v<T, CliAction::Status>) return std::unexpected(not_yet("`velq status`"));
        else if constexpr (std::is_same_v<T, CliAction::Sandbox>) return std::unexpected(not_yet("`velq sandbox`"));
        else if constexpr (std::is_same_v<T, CliAction::Prompt>) return std::unexpected(not_yet("the one-shot prompt"));
        else if constexpr (std::is_same_v<T, CliAction::Doctor>) return std::unexpected(not_yet("`velq doctor`"));
        else if constexpr (std::is_same_v<T, CliAction::Acp>) return std::unexpected(not_yet("`velq acp`"));
        else if constexpr (std::is_same_v<T, CliAction::Init>) return std::unexpected(not_yet("`velq init`"));
        else if constexpr (std::is_same_v<T, CliAction::Config>) return std::unexpected(not_yet("`velq config`"));
        else if constexpr (std::is_same_v<T, CliAction::Diff>) return std::unexpected(not_yet("`velq diff`"));
        else if constexpr (std::is_same_v<T, CliAction::Export>) return std::unexpected(not_yet("`velq export`"));
        else if constexpr (std::is_same_v<T, CliAction::Repl>) return std::unexpected(not_yet("the interactive session"));
        else if constexpr (std::is_same_v<T, CliAction::HelpTopic>) return std::unexpected(not_yet("subcommand help"));
        else if constexpr (std::is_same_v<T, CliAction::Help>) return std::unexpected(not_yet("`velq help`"));
        else if constexpr (std::is_same_v<T, CliAction::Login>) return std::unexpected(not_yet("`velq login`"));
        else if constexpr (std::is_same_v<T, CliAction::Logout>) return std::unexpected(not_yet("`velq logout`"));
      },
      action.value);
}

int main(int argc, char** argv) {
  // Quitting a pager early must not kill velq.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = run(args);
  if (result) return 0;
  std::vector<std::string> all(argv, argv + argc);
  auto report = cli::render_error_report(result.error(), all);
  if (report.to_stdout) {
    write_stdout(report.text);
  } else {
    std::fwrite(report.text.data(), 1, report.text.size(), stderr);
  }
  return 1;
}

}  // namespace velq
