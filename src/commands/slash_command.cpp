/*
 * Turns a line of user input into a typed slash command, or into an error text ready to show.
 * SlashCommand::parse hands the line to validate_slash_command_input, which splits it into a name,
 * the words after it and the untouched rest, and dispatch then picks the command by name. Simple
 * commands come from two tables, and the others have a parser of their own that checks the words.
 * The result has three outcomes: an empty optional for input that is no slash command, an error,
 * or a command. Parsing has no side effects and keeps no state; the commands own copies of their
 * text, so they may outlive the input.
 */
#include "commands/slash_command.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/command_text.h"
#include "support/text.h"
#include "commands/slash_command_help.h"

namespace commands {
namespace {

using Result = SlashCommandParseResult;
using Command = std::expected<SlashCommand, SlashCommandParseError>;

// Used when the input holds slashes and blanks but no name, as in "/" or "//".
constexpr std::string_view kMissingName =
    "Slash command name is missing. Use /help to list available slash commands.";
// The answer to /login and /logout, which are still recognised by name.
constexpr std::string_view kAuthFlowRemoved =
    "This auth flow was removed. Set ANTHROPIC_API_KEY or use --auth instead.";

// The full form goes to command_error, which prints its usage as given. The hint below goes to
// usage_error, which puts "/session" in front itself; swapping the two would double or lose the
// command name.
constexpr std::string_view kSessionUsage =
    "/session [list|switch <session-id>|fork [branch-name]|delete <session-id> [--force]]";
constexpr std::string_view kSessionHint =
    "[list|switch <session-id>|fork [branch-name]|delete <session-id> [--force]]";
constexpr std::string_view kPluginUsage =
    "/plugin [list|available|marketplace|add <path>|install <path>|enable <name>|disable "
    "<name>|remove <id>|uninstall <id>|update <id>]";

// Puts split words back together with one space between them, so the original spacing is lost: "a
// b" comes back as "a b". No words give an empty string.
std::string join_words(SlashWords words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// Copies the text out of the input, keeping "absent" apart from any present text.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A mode word that must be one of a fixed set; shared by /permissions and /auth.
std::expected<std::optional<std::string>, SlashCommandParseError> parse_mode_word(
    SlashWords words, std::string_view command, std::span<const std::string_view> modes,
    std::string_view hint, std::string_view unsupported_message) {
  // No word is a success without a value, which leaves the meaning of the bare command to the
  // caller. More than one word is an error even if the first is a valid mode.
  if (words.empty()) return std::nullopt;
  if (words.size() > 1) return std::unexpected(usage_error(command, hint));
  // The match is exact and respects case, so "/auth Proxy" is refused. unsupported_message is
  // itself a format string and must hold one "{}" for the word; the word goes in as an argument,
  // so braces typed by the user are not interpreted.
  if (std::find(modes.begin(), modes.end(), words[0]) == modes.end()) {
    return std::unexpected(command_error(fmt::format(fmt::runtime(unsupported_message), words[0]),
                                         command, fmt::format("/{} {}", command, hint)));
  }
  return std::string(words[0]);
}

// The names whose commands take no arguments, with the command each builds.
struct NoArgCommand {
  // Without the leading slash, as the user must type it, case included.
  std::string_view name;
  // A plain function pointer, so the whole table can be a compile-time constant.
  SlashCommand::Variant (*make)();
};

// One instance per command type gives the table an address to store. The command is
// value-initialised, since there is nothing to carry.
template <typename T>
SlashCommand::Variant make() {
  return T{};
}

using C = SlashCommand;
// Several names may build one type: "providers" gives Doctor, and "cache" and "tokens" give Stats,
// so slash_name reports "/doctor" or "/stats" for them. Keep the array size in step with the rows:
// too small a size does not compile, but too large a one leaves trailing rows with an empty name
// and a null make.
constexpr std::array<NoArgCommand, 35> kNoArgCommands{{
    {"help", make<C::Help>},
    {"status", make<C::Status>},
    {"sandbox", make<C::Sandbox>},
    {"compact", make<C::Compact>},
    {"commit", make<C::Commit>},
    {"debug-tool-call", make<C::DebugToolCall>},
    {"cost", make<C::Cost>},
    {"memory", make<C::Memory>},
    {"init", make<C::Init>},
    {"diff", make<C::Diff>},
    {"version", make<C::Version>},
    {"doctor", make<C::Doctor>},
    {"providers", make<C::Doctor>},
    {"vim", make<C::Vim>},
    {"upgrade", make<C::Upgrade>},
    {"stats", make<C::Stats>},
    {"cache", make<C::Stats>},
    {"tokens", make<C::Stats>},
    {"share", make<C::Share>},
    {"feedback", make<C::Feedback>},
    {"files", make<C::Files>},
    {"fast", make<C::Fast>},
    {"exit", make<C::Exit>},
    {"summary", make<C::Summary>},
    {"desktop", make<C::Desktop>},
    {"brief", make<C::Brief>},
    {"advisor", make<C::Advisor>},
    {"stickers", make<C::Stickers>},
    {"insights", make<C::Insights>},
    {"thinkback", make<C::Thinkback>},
    {"release-notes", make<C::ReleaseNotes>},
    {"security-review", make<C::SecurityReview>},
    {"keybindings", make<C::Keybindings>},
    {"privacy-settings", make<C::PrivacySettings>},
    {"undo", make<C::Undo>},
}};

// The names whose commands carry the rest as it is, present or absent.
struct FreeTextCommand {
  std::string_view name;
  // Takes the text by value so that make_with can move it into the command.
  SlashCommand::Variant (*make)(std::optional<std::string> rest);
};

// Needs a type that can be brace-initialised from one optional string.
template <typename T>
SlashCommand::Variant make_with(std::optional<std::string> rest) {
  return T{std::move(rest)};
}

// These rows accept any text, so a command that must reject some arguments belongs in dispatch
// with a parser instead. The size rule of the table above holds here too.
constexpr std::array<FreeTextCommand, 25> kFreeTextCommands{{
    {"bughunter", make_with<C::Bughunter>},
    {"pr", make_with<C::Pr>},
    {"issue", make_with<C::Issue>},
    {"ultraplan", make_with<C::Ultraplan>},
    {"resume", make_with<C::Resume>},
    {"export", make_with<C::Export>},
    {"cron", make_with<C::Cron>},
    {"plan", make_with<C::Plan>},
    {"review", make_with<C::Review>},
    {"tasks", make_with<C::Tasks>},
    {"theme", make_with<C::Theme>},
    {"voice", make_with<C::Voice>},
    {"usage", make_with<C::Usage>},
    {"rename", make_with<C::Rename>},
    {"copy", make_with<C::Copy>},
    {"hooks", make_with<C::Hooks>},
    {"context", make_with<C::Context>},
    {"color", make_with<C::Color>},
    {"effort", make_with<C::Effort>},
    {"branch", make_with<C::Branch>},
    {"rewind", make_with<C::Rewind>},
    {"ide", make_with<C::Ide>},
    {"tag", make_with<C::Tag>},
    {"output-style", make_with<C::OutputStyle>},
    {"add-dir", make_with<C::AddDir>},
}};

// Returns the table's end iterator on a miss, so the caller must compare before use. The first
// exact match wins, which means a repeated name would hide the later row.
template <typename Table>
auto find_named(const Table& table, std::string_view name) {
  return std::find_if(table.begin(), table.end(),
                      [name](const auto& entry) { return entry.name == name; });
}

// The same search over rows keyed by `action`, for the sub-command tables of /mcp and /plugin.
template <typename Table>
auto find_named_action(const Table& table, std::string_view action) {
  return std::find_if(table.begin(), table.end(),
                      [action](const auto& entry) { return entry.action == action; });
}

// The explicit optional marks the value as a command found; an empty optional in a Result means
// that the input was no slash command.
Result ok(SlashCommand::Variant value) { return std::optional<SlashCommand>(SlashCommand{std::move(value)}); }

// Fits the parsers that return a whole SlashCommand to Result. The error passes through unchanged.
Result lift(Command command) {
  if (!command) return std::unexpected(std::move(command.error()));
  return std::optional<SlashCommand>(std::move(*command));
}

// `words` and `rest` describe the same arguments in two ways. Parsers that count or compare words
// take `words`; commands that keep free text take `rest`, where inner spacing survives. The tables
// are searched first, so a name listed there never reaches the branches below.
Result dispatch(std::string_view name, SlashWords words, std::optional<std::string_view> rest) {
  if (auto it = find_named(kNoArgCommands, name); it != kNoArgCommands.end()) {
    if (auto checked = validate_no_args(name, words); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return ok(it->make());
  }
  if (auto it = find_named(kFreeTextCommands, name); it != kFreeTextCommands.end()) {
    return ok(it->make(owned(rest)));
  }
  if (name == "teleport") {
    // Unlike the free-text commands, this one has no meaning without its argument, so an absent
    // rest is an error.
    if (!rest) return std::unexpected(usage_error("teleport", "<symbol-or-path>"));
    return ok(C::Teleport{std::string(*rest)});
  }
  // Both take at most one word and differ only in hint and type. The count of /history is passed
  // on as text; nothing here checks that it is a number.
  if (name == "model" || name == "history") {
    const bool model = name == "model";
    auto arg = optional_single_arg(name, words, model ? "[model]" : "[count]");
    if (!arg) return std::unexpected(std::move(arg.error()));
    if (model) return ok(C::Model{std::move(*arg)});
    return ok(C::History{std::move(*arg)});
  }
  if (name == "permissions") {
    auto mode = parse_permissions_mode(words);
    if (!mode) return std::unexpected(std::move(mode.error()));
    return ok(C::Permissions{std::move(*mode)});
  }
  if (name == "auth") {
    auto mode = parse_auth_mode(words);
    if (!mode) return std::unexpected(std::move(mode.error()));
    return ok(C::Auth{std::move(*mode)});
  }
  if (name == "clear") {
    auto confirm = parse_clear_args(words);
    if (!confirm) return std::unexpected(std::move(confirm.error()));
    return ok(C::Clear{*confirm});
  }
  // /config, /mcp and /plugin have parsers that return a complete SlashCommand and so need lift,
  // whereas the other parsers return a bare value that is wrapped by ok.
  if (name == "config") return lift(parse_config_section(words));
  if (name == "session") {
    auto session = parse_session_command(words);
    if (!session) return std::unexpected(std::move(session.error()));
    return ok(std::move(*session));
  }
  if (name == "mcp") return lift(parse_mcp_command(words));
  // All three names take the same sub-commands, and all yield Plugins.
  if (name == "plugin" || name == "plugins" || name == "marketplace") {
    return lift(parse_plugin_command(words));
  }
  if (name == "agents") {
    auto args = parse_list_or_help_args(rest);
    if (!args) return std::unexpected(std::move(args.error()));
    return ok(C::Agents{std::move(*args)});
  }
  if (name == "skills" || name == "skill") {
    auto args = parse_skills_args(rest);
    if (!args) return std::unexpected(std::move(args.error()));
    return ok(C::Skills{std::move(*args)});
  }
  // Without this branch the two names would come out as Unknown, and the user would not learn what
  // replaces them.
  if (name == "login" || name == "logout") {
    return std::unexpected(command_error(kAuthFlowRemoved, name, ""));
  }
  // An unrecognised name is a successful parse, not an error: the caller gets the name without its
  // slash and decides what to do. As names respect case, "/Help" ends up here as "Help".
  return ok(C::Unknown{std::string(name)});
}

}  // namespace

// Lays out each detailed parse error: the message, a usage line, then the help text of the command
// when there is one. `command_name` is only the key for that help and must be the bare name, such
// as "session"; `usage` is printed as given and so needs its own leading slash.
SlashCommandParseError command_error(std::string_view message, std::string_view command_name,
                                     std::string_view usage) {
  std::string text = fmt::format("{}\n  Usage            {}", message, usage);
  if (auto detail = render_slash_command_help_detail(command_name)) {
    text += "\n\n";
    text += *detail;
  }
  return SlashCommandParseError{std::move(text)};
}

// `command_path` may include a sub-command. For "session switch" and "<session-id>" the message is
// "Usage: /session switch <session-id>", while the help is looked up under the first word,
// "session".
SlashCommandParseError usage_error(std::string_view command_path, std::string_view argument_hint) {
  const std::string joined = fmt::format("/{} {}", command_path, argument_hint);
  // With an empty hint the joined text ends in a blank: "mcp list" gives "/mcp list ", which is
  // trimmed to "/mcp list".
  const std::string usage(support::text::trim_end_unicode_ws(joined));
  const auto words = detail::split_unicode_whitespace(command_path);
  // A blank path has no first word, so it is used as it is rather than reading from an empty list.
  const std::string_view command_name = words.empty() ? command_path : words.front();
  return command_error(fmt::format("Usage: {}", usage), command_name, usage);
}

// `name` is the name as typed, so an alias is reported under its own name: "/tokens x" complains
// about /tokens, not /stats.
std::expected<void, SlashCommandParseError> validate_no_args(std::string_view name,
                                                             SlashWords words) {
  if (words.empty()) return {};
  return std::unexpected(command_error(fmt::format("Unexpected arguments for /{}.", name), name,
                                       fmt::format("/{}", name)));
}

// No word is a valid result without a value. The word's content is not checked; only the count is.
std::expected<std::optional<std::string>, SlashCommandParseError> optional_single_arg(
    std::string_view name, SlashWords words, std::string_view argument_hint) {
  if (words.empty()) return std::nullopt;
  if (words.size() > 1) return std::unexpected(usage_error(name, argument_hint));
  return std::string(words[0]);
}

// The result tells whether the user confirmed. A bare /clear is no error but gives false, and only
// the exact word "--confirm" gives true.
std::expected<bool, SlashCommandParseError> parse_clear_args(SlashWords words) {
  if (words.empty()) return false;
  if (words.size() > 1) return std::unexpected(usage_error("clear", "[--confirm]"));
  if (words[0] == "--confirm") return true;
  return std::unexpected(command_error(
      fmt::format("Unsupported /clear argument '{}'. Use /clear or /clear --confirm.", words[0]),
      "clear", "/clear [--confirm]"));
}

std::expected<SlashCommand, SlashCommandParseError> parse_config_section(SlashWords words) {
  // This form must be tested first, because the one-word limit for sections below would reject it.
  // "set" is matched with ASCII case ignored, unlike the section names.
  if (!words.empty() && support::text::to_ascii_lower(words[0]) == "set") {
    // Three words are the least: "set", the key and one word of value. Further words join the
    // value, so "/config set k a   b" stores "a b" under "k".
    if (words.size() < 3) {
      return std::unexpected(command_error("Usage: /config set <key> <value>", "config",
                                           "/config set <key> <value>"));
    }
    return SlashCommand{C::ConfigSet{std::string(words[1]), join_words(words.subspan(2))}};
  }
  if (words.empty()) return SlashCommand{C::Config{}};
  constexpr std::string_view kHint = "[env|hooks|model|plugins|set <key> <value>]";
  if (words.size() > 1) return std::unexpected(usage_error("config", kHint));
  constexpr std::array<std::string_view, 4> kSections{"env", "hooks", "model", "plugins"};
  // Section names match exactly, so "/config Env" is refused.
  if (std::find(kSections.begin(), kSections.end(), words[0]) == kSections.end()) {
    return std::unexpected(command_error(
        fmt::format("Unsupported /config section '{}'. Use env, hooks, model, plugins, or "
                    "`set <key> <value>`.",
                    words[0]),
        "config", fmt::format("/config {}", kHint)));
  }
  return SlashCommand{C::Config{std::string(words[0])}};
}

// Supplies the words and texts of /permissions to parse_mode_word. The list, the hint and the
// message each spell out the modes, so a new mode has to be added to all three.
std::expected<std::optional<std::string>, SlashCommandParseError> parse_permissions_mode(
    SlashWords words) {
  constexpr std::array<std::string_view, 3> kModes{"read-only", "workspace-write",
                                                   "danger-full-access"};
  return parse_mode_word(words, "permissions", kModes,
                         "[read-only|workspace-write|danger-full-access]",
                         "Unsupported /permissions mode '{}'. Use read-only, workspace-write, or "
                         "danger-full-access.");
}

std::expected<std::optional<std::string>, SlashCommandParseError> parse_auth_mode(
    SlashWords words) {
  // As with /permissions, the accepted words appear again in the hint and the message and must be
  // kept in step.
  constexpr std::array<std::string_view, 3> kModes{"subscription", "proxy", "api-key"};
  return parse_mode_word(words, "auth", kModes, "[subscription|proxy|api-key]",
                         "Unsupported /auth mode '{}'. Use subscription, proxy, or api-key.");
}

// Gives an action word and an optional target. Missing arguments are reported with usage_error,
// surplus ones with a message naming the sub-command and its own usage.
std::expected<SlashCommand::Session, SlashCommandParseError> parse_session_command(
    SlashWords words) {
  using Session = SlashCommand::Session;
  // The bare command leaves the action at its default, which keeps it distinct from an explicit
  // "/session list".
  if (words.empty()) return Session{};
  const std::string_view action = words[0];
  const SlashWords args = words.subspan(1);
  if (action == "list") {
    if (!args.empty()) return std::unexpected(usage_error("session", kSessionHint));
    return Session{"list", std::nullopt};
  }
  if (action == "fork") {
    // The branch name is optional here, while switch and delete insist on a target.
    if (args.empty()) return Session{"fork", std::nullopt};
    if (args.size() == 1) return Session{"fork", std::string(args[0])};
    return std::unexpected(command_error("Unexpected arguments for /session fork.", "session",
                                         "/session fork [branch-name]"));
  }
  if (action == "switch") {
    if (args.empty()) return std::unexpected(usage_error("session switch", "<session-id>"));
    if (args.size() == 1) return Session{"switch", std::string(args[0])};
    return std::unexpected(command_error("Unexpected arguments for /session switch.", "session",
                                         "/session switch <session-id>"));
  }
  if (action == "delete") {
    constexpr std::string_view kDeleteUsage = "/session delete <session-id> [--force]";
    if (args.empty()) {
      return std::unexpected(usage_error("session delete", "<session-id> [--force]"));
    }
    if (args.size() == 1) return Session{"delete", std::string(args[0])};
    if (args.size() == 2) {
      // Session is built from just an action and a target, so the flag is folded into the action:
      // "/session delete s1 --force" gives "delete-force" with target "s1". Code handling the
      // command must know both action words.
      if (args[1] == "--force") return Session{"delete-force", std::string(args[0])};
      return std::unexpected(command_error(
          fmt::format("Unsupported /session delete flag '{}'. Use --force to skip confirmation.",
                      args[1]),
          "session", kDeleteUsage));
    }
    return std::unexpected(
        command_error("Unexpected arguments for /session delete.", "session", kDeleteUsage));
  }
  return std::unexpected(command_error(
      fmt::format("Unknown /session action '{}'. Use list, switch <session-id>, fork "
                  "[branch-name], or delete <session-id> [--force].",
                  action),
      "session", kSessionUsage));
}

// Compares the whole rest, not its first word, so "list all" is refused. The accepted word is
// returned as typed: "-h" stays "-h" and is not turned into "help".
std::expected<std::optional<std::string>, SlashCommandParseError> parse_list_or_help_args(
    std::optional<std::string_view> rest) {
  if (!rest) return std::nullopt;
  if (*rest == "-h" || *rest == "list" || *rest == "help" || *rest == "--help") {
    return std::string(*rest);
  }
  return std::unexpected(command_error(
      fmt::format("Unexpected arguments for /agents: {}. Use /agents, /agents list, or /agents "
                  "help.",
                  *rest),
      "agents", "/agents [list|help]"));
}

std::expected<std::optional<std::string>, SlashCommandParseError> parse_skills_args(
    std::optional<std::string_view> rest) {
  if (!rest) return std::nullopt;
  const std::string_view text = support::text::trim_unicode_ws(*rest);
  // A blank text is treated like an absent one, so the caller never receives an empty string.
  if (text.empty()) return std::nullopt;
  // Must come before the prefix test: the bare word has nothing after it to trim, so it would
  // otherwise fall through and be returned as a skill name.
  if (text == "install") {
    return std::unexpected(
        command_error("Usage: /skills install <path>", "skills", "/skills install <path>"));
  }
  constexpr std::string_view kInstall = "install";
  if (text.starts_with(kInstall)) {
    // "install" as a whole word followed by white space is the install form;
    // "installer" is a skill name. `text` is trimmed, so trimming what follows
    // the word shortens it only when white space comes first, and then the
    // remainder is not empty.
    const std::string_view after = text.substr(kInstall.size());
    const std::string_view remainder = support::text::trim_unicode_ws(after);
    // For "install   ./a b", `after` is three characters longer than `remainder`, and the result
    // is "install ./a b" with exactly one space after the word. For "installer" both are "er", so
    // the text falls through unchanged.
    if (remainder.size() < after.size()) return fmt::format("install {}", remainder);
  }
  return std::string(text);
}

// Yields an action and an optional target. Sub-commands are told apart by the exact first word,
// and `count` includes that word, so a count of 2 means one argument.
std::expected<SlashCommand, SlashCommandParseError> parse_mcp_command(SlashWords words) {
  using Mcp = SlashCommand::Mcp;
  const auto command = [](std::string_view action, std::optional<std::string> target) {
    return SlashCommand{Mcp{std::string(action), std::move(target)}};
  };
  // Fixes the help key to "mcp", so each caller gives just the message and a complete usage line.
  const auto error = [](std::string message, std::string_view usage) {
    return std::unexpected(command_error(message, "mcp", usage));
  };
  if (words.empty()) return SlashCommand{Mcp{}};
  const std::string_view action = words[0];
  const std::size_t count = words.size();

  if (action == "list") {
    if (count == 1) return command("list", std::nullopt);
    return std::unexpected(usage_error("mcp list", ""));
  }
  // The three spellings become the single action "help", so code handling the command has one word
  // to test.
  if ((action == "help" || action == "-h" || action == "--help") && count == 1) {
    return command("help", std::nullopt);
  }
  // The MCP serve mode, reached as "/mcp serve" too.
  if (action == "serve" && count == 1) return command("serve", std::nullopt);
  if (action == "show") {
    if (count == 1) return std::unexpected(usage_error("mcp show", "<server>"));
    if (count == 2) return command("show", std::string(words[1]));
    return error("Unexpected arguments for /mcp show.", "/mcp show <server>");
  }
  // Sub-commands that need exactly one server name. `usage` is the complete line, because it goes
  // to command_error unaltered.
  struct Targeted {
    std::string_view action;
    std::string_view usage;
  };
  constexpr std::array<Targeted, 4> kTargeted{{
      {"remove", "/mcp remove <name>"},
      {"enable", "/mcp enable <server>"},
      {"disable", "/mcp disable <server>"},
      {"reconnect", "/mcp reconnect <server>"},
  }};
  // One argument is the only accepted case: a count of 1 lacks the name, and 3 or more is too
  // many. A further sub-command of this shape needs only a row in the table.
  if (auto it = find_named_action(kTargeted, action); it != kTargeted.end()) {
    if (count == 1) return error(fmt::format("Missing server name for /mcp {}.", action), it->usage);
    if (count == 2) return command(action, std::string(words[1]));
    return error(fmt::format("Unexpected arguments for /mcp {}.", action), it->usage);
  }
  if (action == "add-json") {
    if (count < 3) {
      return error("Missing arguments for /mcp add-json.", "/mcp add-json <name> <json>");
    }
    // The name and the JSON share the one target string. A name cannot contain white space, so the
    // first space separates them: `add-json srv {"a": 1}` gives the target `srv {"a": 1}`, put
    // together again from the split words.
    return command("add-json", fmt::format("{} {}", words[1], join_words(words.subspan(2))));
  }
  return error(fmt::format("Unknown /mcp action '{}'. Use list, show, add-json, remove, "
                           "reconnect, enable, disable, or help.",
                           action),
               "/mcp [list|show|add-json|remove|reconnect|enable|disable|help]");
}

// Like parse_mcp_command, yields an action and an optional target, but counts in `args` leave the
// action word out. The action is mostly kept as typed, so "remove" and "uninstall" reach the
// caller as different words.
std::expected<SlashCommand, SlashCommandParseError> parse_plugin_command(SlashWords words) {
  using Plugins = SlashCommand::Plugins;
  const auto command = [](std::string_view action, std::optional<std::string> target) {
    return SlashCommand{Plugins{std::string(action), std::move(target)}};
  };
  if (words.empty()) return SlashCommand{Plugins{}};
  const std::string_view action = words[0];
  const SlashWords args = words.subspan(1);

  if (action == "list" || action == "available") {
    if (args.empty()) return command(action, std::nullopt);
    return std::unexpected(usage_error(fmt::format("plugin {}", action), ""));
  }
  if (action == "marketplace") {
    // "/plugin marketplace" and "/plugin marketplace available" are other spellings of "/plugin
    // available" and give the same command.
    if (args.empty() || (args.size() == 1 && args[0] == "available")) {
      return command("available", std::nullopt);
    }
    return std::unexpected(usage_error("plugin marketplace", ""));
  }
  if (action == "add" || action == "install") {
    if (args.empty()) return std::unexpected(usage_error(fmt::format("plugin {}", action), "<path>"));
    // All words are joined, so a path with single spaces in it needs no quotes; longer runs of
    // blanks shrink to one.
    return command(action, join_words(args));
  }
  // Here the row holds just the argument hint, not a complete usage line as in the /mcp table,
  // since usage_error adds the command itself.
  struct Targeted {
    std::string_view action;
    std::string_view hint;
  };
  constexpr std::array<Targeted, 5> kTargeted{{
      {"enable", "<name>"},
      {"disable", "<name>"},
      {"remove", "<id>"},
      {"uninstall", "<id>"},
      {"update", "<id>"},
  }};
  if (auto it = find_named_action(kTargeted, action); it != kTargeted.end()) {
    if (args.empty()) {
      return std::unexpected(usage_error(fmt::format("plugin {}", action), it->hint));
    }
    if (args.size() == 1) return command(action, std::string(args[0]));
    return std::unexpected(command_error(fmt::format("Unexpected arguments for /plugin {}.", action),
                                         "plugin", fmt::format("/plugin {} {}", action, it->hint)));
  }
  return std::unexpected(command_error(
      fmt::format("Unknown /plugin action '{}'. Use list, available, marketplace, add <path>, "
                  "install <path>, enable <name>, disable <name>, remove <id>, uninstall <id>, "
                  "or update <id>.",
                  action),
      "plugin", kPluginUsage));
}

// Separates ordinary text from commands and cuts a command into its parts. Leading and trailing
// white space is ignored.
SlashCommandParseResult validate_slash_command_input(std::string_view input) {
  const std::string_view trimmed = support::text::trim_unicode_ws(input);
  // An empty result without an error tells the caller that the input is ordinary text, or blank.
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;

  std::string_view body = trimmed;
  while (body.starts_with('/')) body.remove_prefix(1);
  const std::vector<std::string_view> pieces = detail::split_unicode_whitespace(body);
  // Once a slash has been seen the input counts as a command, so a missing name is an error and
  // not ordinary text.
  if (pieces.empty()) return std::unexpected(SlashCommandParseError{std::string(kMissingName)});
  const std::string_view name = pieces.front();
  // A view into `pieces`, whose entries in turn view `input`; both must stay alive until dispatch
  // has returned.
  const SlashWords words = SlashWords(pieces).subspan(1);

  // The rest is taken from the input itself so inner spacing survives; with a
  // second slash or a blank before the name there is no rest at all.
  std::optional<std::string_view> rest;
  const std::string head = fmt::format("/{}", name);
  // When this matches, the name is the whole first word, so the cut falls at white space or at the
  // end. "/pr fix   the bug" gives the rest "fix   the bug", with its three spaces kept.
  if (trimmed.starts_with(head)) {
    const std::string_view after = support::text::trim_unicode_ws(trimmed.substr(head.size()));
    if (!after.empty()) rest = after;
  }
  return dispatch(name, words, rest);
}

SlashCommandParseResult SlashCommand::parse(std::string_view input) {
  return validate_slash_command_input(input);
}

// Gives the main name of the command's type, which can differ from what was typed: "/plugin" and
// "/marketplace" both come back as "/plugins", and an unrecognised name as "/unknown".
std::string_view SlashCommand::slash_name() const {
  // Indexed by the position of the type in Variant, so the order here must follow the order of its
  // alternatives exactly. A forgotten entry at the end still compiles and leaves an empty name,
  // and one missing in the middle shifts the names after it. "/config" stands twice because Config
  // and ConfigSet are separate types.
  static constexpr std::array<std::string_view, std::variant_size_v<Variant>> kNames{
      "/help",          "/status",           "/sandbox",     "/compact",
      "/bughunter",     "/commit",           "/pr",          "/issue",
      "/ultraplan",     "/teleport",         "/debug-tool-call", "/model",
      "/permissions",   "/auth",             "/clear",       "/cost",
      "/resume",        "/config",           "/config",      "/mcp",
      "/memory",        "/init",             "/diff",        "/version",
      "/export",        "/session",          "/plugins",     "/agents",
      "/skills",        "/cron",             "/doctor",      "/vim",
      "/upgrade",       "/stats",            "/share",       "/feedback",
      "/files",         "/fast",             "/exit",        "/summary",
      "/desktop",       "/brief",            "/advisor",     "/stickers",
      "/insights",      "/thinkback",        "/release-notes", "/security-review",
      "/keybindings",   "/privacy-settings", "/plan",        "/review",
      "/tasks",         "/theme",            "/voice",       "/usage",
      "/rename",        "/copy",             "/hooks",       "/context",
      "/color",         "/effort",           "/branch",      "/rewind",
      "/ide",           "/tag",              "/output-style", "/add-dir",
      "/history",       "/undo",             "/unknown"};
  return kNames[value.index()];
}

}  // namespace commands
