#pragma once

// The command-line grammar of `velq` and its conversion into one action.
// parse_args is the only producer of CliAction; nothing here prints except
// through the GrammarDisplay the caller is handed.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/providers/auth_mode.h"
#include "cli/admin/cli_error.h"
#include "cli/admin/help.h"
#include "runtime/conversation/permissions.h"

namespace velq::cli::args {

using api::providers::AuthMode;
using runtime::permissions::PermissionMode;

enum class OutputFormat { Text, Json };

struct AcpSub {
  struct Serve {
    std::uint16_t port = 8080;
    // Loopback unless asked: the agent runs commands for whoever connects.
    std::string host = "127.0.0.1";
  };
  std::variant<Serve> value;
};

// One parsed subcommand; variants in declaration order.
struct Cmd {
  struct Help {};
  struct Version {};
  struct Status {};
  struct Sandbox {};
  struct Doctor {};
  struct State {};
  struct Init {};
  struct Config {
    std::optional<std::string> section;
  };
  struct Diff {};
  struct Login {};
  struct Logout {};
  struct Export {
    std::string session = "latest";
    std::optional<std::string> output;
  };
  struct DumpManifests {
    std::optional<std::string> manifests_dir;
  };
  struct BootstrapPlan {};
  struct Agents {
    std::vector<std::string> args;
  };
  struct Mcp {
    std::vector<std::string> args;
  };
  struct Skills {
    std::vector<std::string> args;
  };
  struct Plugins {
    std::optional<std::string> action;
    std::optional<std::string> target;
  };
  struct Cron {
    std::vector<std::string> args;
  };
  struct SystemPrompt {
    std::optional<std::string> cwd;
    std::optional<std::string> date;
  };
  struct Acp {
    std::optional<AcpSub> command;
  };
  struct Prompt {
    std::vector<std::string> text;
  };
  using Variant = std::variant<Help, Version, Status, Sandbox, Doctor, State, Init, Config, Diff, Login,
                               Logout, Export, DumpManifests, BootstrapPlan, Agents, Mcp, Skills, Plugins,
                               Cron, SystemPrompt, Acp, Prompt>;
  Variant value;
};

// Whether `name` is one of the 22 subcommand names (exact; the hidden alias
// "marketplace" is not one of them).
bool is_subcommand_name(std::string_view name);

// The record of one successful parse.
struct Cli {
  std::optional<std::string> model;
  std::optional<AuthMode> auth;
  OutputFormat output_format = OutputFormat::Text;
  std::optional<PermissionMode> permission_mode;
  bool dangerously_skip_permissions = false;
  std::vector<std::string> allowed_tools;
  bool compact = false;
  std::optional<std::string> base_commit;
  std::optional<std::string> reasoning_effort;
  bool allow_broad_cwd = false;
  bool print = false;
  std::optional<std::string> resume;
  std::optional<Cmd> command;
  std::vector<std::string> prompt_words;
};

// The grammar's own help and version displays: print `text` on stdout and
// end with status 0.
struct GrammarDisplay {
  std::string text;
};

// Either a display request or the error, its usage lines as the hint.
struct GrammarFailure {
  std::variant<GrammarDisplay, CliError> value;
};

// Parses `args` (without the program name) by the root grammar.
std::expected<Cli, GrammarFailure> parse_grammar(const std::vector<std::string>& args);

// Value parsers of --auth and --permission-mode: the mode, or the reason text.
std::expected<AuthMode, std::string> parse_auth_mode_value(std::string_view value);
std::expected<PermissionMode, std::string> parse_permission_mode_value(std::string_view value);

using AllowedToolSet = std::set<std::string>;

// The subcommands with a help topic of their own.
using HelpTopicKind = velq::cli::help::HelpTopic;

// The one action a command line asks for.
struct CliAction {
  struct DumpManifests {
    std::optional<std::string> manifests_dir;
    OutputFormat output_format;
  };
  struct BootstrapPlan {
    OutputFormat output_format;
  };
  struct Agents {
    std::optional<std::string> args;
    OutputFormat output_format;
  };
  struct Mcp {
    std::optional<std::string> args;
    OutputFormat output_format;
    PermissionMode permission_mode = PermissionMode::DangerFullAccess;  // what `mcp serve` enforces
    bool permission_mode_typed = false;  // given on the command line, not read from the settings
  };
  struct Skills {
    std::optional<std::string> args;
    OutputFormat output_format;
  };
  struct Plugins {
    std::optional<std::string> action;
    std::optional<std::string> target;
    OutputFormat output_format;
  };
  struct Cron {
    std::vector<std::string> args;
    OutputFormat output_format;
    // What a firing's turn uses when given; otherwise what `velq prompt`
    // would use in the entry's directory.
    std::optional<std::string> model;  // --model, resolved
    std::optional<AuthMode> auth;
    std::optional<PermissionMode> permission_mode;
    std::optional<AllowedToolSet> allowed_tools;
  };
  struct SystemPrompt {
    std::string cwd;
    std::string date;
    std::string model;
    OutputFormat output_format;
  };
  struct Version {
    OutputFormat output_format;
  };
  struct ResumeSession {
    std::string session_path;
    std::vector<std::string> commands;
    std::string model;
    OutputFormat output_format;
    std::optional<AuthMode> auth;
    PermissionMode permission_mode;
    // `--resume X prompt TEXT`: one turn with TEXT in that session.
    std::optional<std::string> prompt = std::nullopt;
  };
  struct ListSessions {
    OutputFormat output_format;
  };
  struct Status {
    std::string model;
    std::optional<std::string> model_flag;
    OutputFormat output_format;
    PermissionMode permission_mode;
  };
  struct Sandbox {
    OutputFormat output_format;
  };
  struct Prompt {
    std::optional<AllowedToolSet> allowed_tools;
    std::string prompt;
    std::string model;
    std::optional<std::string> base_commit;
    std::optional<std::string> reasoning_effort;
    OutputFormat output_format;
    bool compact = false;
    bool allow_broad_cwd = false;
    std::optional<AuthMode> auth;
    PermissionMode permission_mode;
    // Given on the command line; otherwise it came from the settings.
    bool permission_mode_typed = false;
  };
  struct Doctor {
    OutputFormat output_format;
  };
  struct Acp {
    std::optional<AllowedToolSet> allowed_tools;
    std::string model;
    std::optional<std::string> model_flag;
    std::optional<std::string> reasoning_effort;
    std::optional<std::uint16_t> port;
    std::optional<AuthMode> auth;
    std::optional<PermissionMode> permission_mode;
    // The WebSocket server's address, with `port`.
    std::string host = "127.0.0.1";
  };
  struct State {
    OutputFormat output_format;
  };
  struct Init {
    OutputFormat output_format;
  };
  struct Config {
    std::optional<std::string> section;
    OutputFormat output_format;
  };
  struct Diff {
    OutputFormat output_format;
  };
  struct Export {
    std::string session;
    std::optional<std::string> output;
    OutputFormat output_format;
  };
  struct Repl {
    std::optional<AllowedToolSet> allowed_tools;
    std::string model;
    std::optional<std::string> base_commit;
    std::optional<std::string> reasoning_effort;
    bool allow_broad_cwd = false;
    std::optional<AuthMode> auth;
    PermissionMode permission_mode;
    // Given on the command line; otherwise it came from the settings, and a
    // trust granted at start-up reads it again.
    bool permission_mode_typed = false;
  };
  struct HelpTopic {
    OutputFormat output_format;
    HelpTopicKind topic;
  };
  struct Help {
    OutputFormat output_format;
  };
  struct Login {};
  struct Logout {};
  using Variant = std::variant<DumpManifests, BootstrapPlan, Agents, Mcp, Skills, Plugins, Cron, SystemPrompt,
                               Version, ResumeSession, ListSessions, Status, Sandbox, Prompt, Doctor, Acp, State,
                               Init, Config, Diff, Export, Repl, HelpTopic, Help, Login, Logout>;
  Variant value;
};

// What the conversion needs from the world: configuration, the tool registry,
// the terminal and the slash-command library. Injected so the conversion is
// testable; default_conversion_env() wires the real ones.
struct ConversionEnv {
  // Whether velloq.json knows the model (registry lookup) or has a "proxy" provider.
  std::function<bool(const std::string& trimmed_model)> velloq_accepts_model;
  // The display text of velloq.json's loading failure (missing file, bad
  // JSON); none when it loads. A model only the file could vouch for is then
  // refused with this text, as a run without --model would be.
  std::function<std::optional<std::string>()> velloq_config_error;
  // resolve_model_alias_with_config of the model as typed.
  std::function<std::string(const std::string& model)> resolve_model_alias_with_config;
  std::function<PermissionMode()> default_permission_mode;
  // The usage error of a VELLOQ_PERMISSION_MODE that names no mode.
  std::function<std::optional<std::string>()> permission_mode_variable_error;
  // Canonical names for the --allowedTools values, or the failing step's text.
  std::function<std::expected<AllowedToolSet, std::string>(const std::vector<std::string>& values)>
      normalize_allowed_tools;
  std::function<bool()> stdin_is_terminal;
  // All of standard input as text; a read failure yields what was read.
  std::function<std::string()> read_stdin;
  std::function<std::expected<std::string, std::string>()> current_dir;
  std::function<std::string()> today_local;
  // Slash command given as the first argument: the finished action or error
  // text for the joined line (see slash_command_action in args.cpp).
  std::function<std::expected<CliAction, CliError>(const std::string& joined, const std::string& first_argument,
                                                   const ConversionEnv& env)>
      slash_command_action;
  // /skills and the skills subcommand: the invocation text, if the words ask for one.
  std::function<std::optional<std::string>(const std::optional<std::string>& args)>
      classify_skills_slash_command;
  // looks_like_slash_command_token (resume grouping).
  std::function<bool(const std::string& word)> looks_like_slash_command_token;
  // Whether a buffered resume command is /export without a destination.
  std::function<bool(const std::string& buffer)> is_export_without_destination;
};

// Built-in aliases: opus/claude-opus, sonnet/claude-sonnet, haiku/claude-haiku.
std::string resolve_model_alias(std::string_view name);
inline constexpr const char* kDefaultModel = "claude-opus-4-6";

// The model check of the conversion: the resolved model, or the error.
std::expected<std::string, CliError> check_and_resolve_model(const std::optional<std::string>& model,
                                                                 const ConversionEnv& env);

std::optional<std::string> join_optional_args(const std::vector<std::string>& words);
std::pair<std::optional<std::string>, std::optional<std::string>> normalize_plugin_cli_action(
    std::optional<std::string> action, std::optional<std::string> target);

std::expected<CliAction, CliError> parse_resume_commands(const std::string& session,
                                                         const std::vector<std::string>& words,
                                                         OutputFormat output_format, const std::string& model,
                                                         std::optional<AuthMode> auth, PermissionMode permission_mode,
                                                         const ConversionEnv& env);

std::expected<CliAction, CliError> convert_cli_to_action(Cli cli, const ConversionEnv& env);

// The whole road: slash command, subcommand help topic, grammar + conversion.
// A GrammarDisplay comes back through `display` (the caller prints it and
// exits 0); otherwise the action or the error.
struct ParseOutcome {
  std::variant<CliAction, GrammarDisplay> value;
};
std::expected<ParseOutcome, CliError> parse_args(const std::vector<std::string>& args, const ConversionEnv& env);

}  // namespace velq::cli::args
