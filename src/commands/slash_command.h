#pragma once

// Parsing one line of input into a slash command. The parser decides whether
// the line is a slash command at all, which command it names and whether the
// arguments fit; a misfit becomes a parse error whose message already holds
// the usage row and the command's detail block, ready to print unchanged. It
// recognises its own fixed set of names (exact, case-sensitive) and does not
// consult the table; callers decide what a parsed command does.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace commands {

// A parse error: the complete message, shown as it is with nothing around it.
struct SlashCommandParseError {
  std::string message;

  bool operator==(const SlashCommandParseError&) const = default;
};

// A parsed slash command: `value` holds exactly one of the nested command
// types below, each with its payload (owned copies of the typed text). Dispatch
// with std::visit or test with `get_if<T>()`. "rest" below is the text after
// the command name with the input's inner spacing kept; "word" is one of the
// white-space separated words.
struct SlashCommand {
  struct Help { bool operator==(const Help&) const = default; };
  struct Status { bool operator==(const Status&) const = default; };
  struct Sandbox { bool operator==(const Sandbox&) const = default; };
  struct Compact { bool operator==(const Compact&) const = default; };
  struct Bughunter { std::optional<std::string> scope; bool operator==(const Bughunter&) const = default; };
  struct Commit { bool operator==(const Commit&) const = default; };
  struct Pr { std::optional<std::string> context; bool operator==(const Pr&) const = default; };
  struct Issue { std::optional<std::string> context; bool operator==(const Issue&) const = default; };
  struct Ultraplan { std::optional<std::string> task; bool operator==(const Ultraplan&) const = default; };
  struct Teleport { std::string target; bool operator==(const Teleport&) const = default; };
  struct DebugToolCall { bool operator==(const DebugToolCall&) const = default; };
  struct Model { std::optional<std::string> model; bool operator==(const Model&) const = default; };
  // One of "read-only", "workspace-write", "danger-full-access" when present.
  struct Permissions { std::optional<std::string> mode; bool operator==(const Permissions&) const = default; };
  // One of "subscription", "proxy", "api-key" when present.
  struct Auth { std::optional<std::string> mode; bool operator==(const Auth&) const = default; };
  struct Clear { bool confirm = false; bool operator==(const Clear&) const = default; };
  struct Cost { bool operator==(const Cost&) const = default; };
  struct Resume { std::optional<std::string> session_path; bool operator==(const Resume&) const = default; };
  // One of "env", "hooks", "model", "plugins" when present.
  struct Config { std::optional<std::string> section; bool operator==(const Config&) const = default; };
  struct ConfigSet { std::string key; std::string value; bool operator==(const ConfigSet&) const = default; };
  struct Mcp { std::optional<std::string> action; std::optional<std::string> target; bool operator==(const Mcp&) const = default; };
  struct Memory { bool operator==(const Memory&) const = default; };
  struct Init { bool operator==(const Init&) const = default; };
  struct Diff { bool operator==(const Diff&) const = default; };
  struct Version { bool operator==(const Version&) const = default; };
  struct Export { std::optional<std::string> path; bool operator==(const Export&) const = default; };
  // action: "list", "fork", "switch", "delete" or "delete-force"; target: a
  // session id, or for "fork" a branch name.
  struct Session { std::optional<std::string> action; std::optional<std::string> target; bool operator==(const Session&) const = default; };
  struct Plugins { std::optional<std::string> action; std::optional<std::string> target; bool operator==(const Plugins&) const = default; };
  struct Agents { std::optional<std::string> args; bool operator==(const Agents&) const = default; };
  // args: the rest, with an "install" form normalised to "install <path>".
  struct Skills { std::optional<std::string> args; bool operator==(const Skills&) const = default; };
  struct Cron { std::optional<std::string> args; bool operator==(const Cron&) const = default; };
  struct Doctor { bool operator==(const Doctor&) const = default; };
  struct Vim { bool operator==(const Vim&) const = default; };
  struct Upgrade { bool operator==(const Upgrade&) const = default; };
  struct Stats { bool operator==(const Stats&) const = default; };
  struct Share { bool operator==(const Share&) const = default; };
  struct Feedback { bool operator==(const Feedback&) const = default; };
  struct Files { bool operator==(const Files&) const = default; };
  struct Fast { bool operator==(const Fast&) const = default; };
  struct Exit { bool operator==(const Exit&) const = default; };
  struct Summary { bool operator==(const Summary&) const = default; };
  struct Desktop { bool operator==(const Desktop&) const = default; };
  struct Brief { bool operator==(const Brief&) const = default; };
  struct Advisor { bool operator==(const Advisor&) const = default; };
  struct Stickers { bool operator==(const Stickers&) const = default; };
  struct Insights { bool operator==(const Insights&) const = default; };
  struct Thinkback { bool operator==(const Thinkback&) const = default; };
  struct ReleaseNotes { bool operator==(const ReleaseNotes&) const = default; };
  struct SecurityReview { bool operator==(const SecurityReview&) const = default; };
  struct Keybindings { bool operator==(const Keybindings&) const = default; };
  struct PrivacySettings { bool operator==(const PrivacySettings&) const = default; };
  struct Plan { std::optional<std::string> mode; bool operator==(const Plan&) const = default; };
  struct Review { std::optional<std::string> scope; bool operator==(const Review&) const = default; };
  struct Tasks { std::optional<std::string> args; bool operator==(const Tasks&) const = default; };
  struct Theme { std::optional<std::string> name; bool operator==(const Theme&) const = default; };
  struct Voice { std::optional<std::string> mode; bool operator==(const Voice&) const = default; };
  struct Usage { std::optional<std::string> scope; bool operator==(const Usage&) const = default; };
  struct Rename { std::optional<std::string> name; bool operator==(const Rename&) const = default; };
  struct Copy { std::optional<std::string> target; bool operator==(const Copy&) const = default; };
  struct Hooks { std::optional<std::string> args; bool operator==(const Hooks&) const = default; };
  struct Context { std::optional<std::string> action; bool operator==(const Context&) const = default; };
  struct Color { std::optional<std::string> scheme; bool operator==(const Color&) const = default; };
  struct Effort { std::optional<std::string> level; bool operator==(const Effort&) const = default; };
  struct Branch { std::optional<std::string> name; bool operator==(const Branch&) const = default; };
  struct Rewind { std::optional<std::string> steps; bool operator==(const Rewind&) const = default; };
  struct Ide { std::optional<std::string> target; bool operator==(const Ide&) const = default; };
  struct Tag { std::optional<std::string> label; bool operator==(const Tag&) const = default; };
  struct OutputStyle { std::optional<std::string> style; bool operator==(const OutputStyle&) const = default; };
  struct AddDir { std::optional<std::string> path; bool operator==(const AddDir&) const = default; };
  struct History { std::optional<std::string> count; bool operator==(const History&) const = default; };
  struct Undo { bool operator==(const Undo&) const = default; };
  // A name the parser does not know, as typed (without "/"). Not an error:
  // callers report unknown commands in their own words.
  struct Unknown { std::string name; bool operator==(const Unknown&) const = default; };

  using Variant = std::variant<
      Help, Status, Sandbox, Compact, Bughunter, Commit, Pr, Issue, Ultraplan, Teleport,
      DebugToolCall, Model, Permissions, Auth, Clear, Cost, Resume, Config, ConfigSet, Mcp,
      Memory, Init, Diff, Version, Export, Session, Plugins, Agents, Skills, Cron, Doctor, Vim,
      Upgrade, Stats, Share, Feedback, Files, Fast, Exit, Summary, Desktop, Brief, Advisor,
      Stickers, Insights, Thinkback, ReleaseNotes, SecurityReview, Keybindings, PrivacySettings,
      Plan, Review, Tasks, Theme, Voice, Usage, Rename, Copy, Hooks, Context, Color, Effort,
      Branch, Rewind, Ide, Tag, OutputStyle, AddDir, History, Undo, Unknown>;

  Variant value;

  // Absent when `input` is not a slash command (blank, or not starting with
  // "/" once trimmed); otherwise the command or a parse error. No I/O, no
  // state: safe on any thread.
  static std::expected<std::optional<SlashCommand>, SlashCommandParseError> parse(
      std::string_view input);

  // The variant's fixed "/name" ("/config" for both config forms, "/plugins"
  // for every plugin name, "/unknown" for an unknown command).
  std::string_view slash_name() const;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const SlashCommand&) const = default;
};

using SlashCommandParseResult = std::expected<std::optional<SlashCommand>, SlashCommandParseError>;

// The whole parse; SlashCommand::parse forwards to it.
SlashCommandParseResult validate_slash_command_input(std::string_view input);

// Error builders shared with the report commands. `command_error` appends the
// usage row and, when `command_name` has a table row, its detail block.
// `usage_error` says "Usage: /<path> <hint>" and looks up the path's first word.
SlashCommandParseError command_error(std::string_view message, std::string_view command_name,
                                     std::string_view usage);
SlashCommandParseError usage_error(std::string_view command_path, std::string_view argument_hint);

// Argument checkers. `words` are the words after the command name; `rest` is
// the text after it, absent when empty or when the input did not begin with
// "/<name>".
using SlashWords = std::span<const std::string_view>;

std::expected<void, SlashCommandParseError> validate_no_args(std::string_view name,
                                                             SlashWords words);
std::expected<std::optional<std::string>, SlashCommandParseError> optional_single_arg(
    std::string_view name, SlashWords words, std::string_view argument_hint);
std::expected<bool, SlashCommandParseError> parse_clear_args(SlashWords words);
std::expected<SlashCommand, SlashCommandParseError> parse_config_section(SlashWords words);
std::expected<std::optional<std::string>, SlashCommandParseError> parse_permissions_mode(
    SlashWords words);
std::expected<std::optional<std::string>, SlashCommandParseError> parse_auth_mode(
    SlashWords words);
std::expected<SlashCommand::Session, SlashCommandParseError> parse_session_command(
    SlashWords words);
std::expected<std::optional<std::string>, SlashCommandParseError> parse_list_or_help_args(
    std::optional<std::string_view> rest);
std::expected<std::optional<std::string>, SlashCommandParseError> parse_skills_args(
    std::optional<std::string_view> rest);

// The /mcp and /plugin sub-grammars: an Mcp or Plugins command, or an error.
std::expected<SlashCommand, SlashCommandParseError> parse_mcp_command(SlashWords words);
std::expected<SlashCommand, SlashCommandParseError> parse_plugin_command(SlashWords words);

}  // namespace commands
