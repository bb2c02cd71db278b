/*
 * Turns the command line's words into one action, or into a text to display, or an error. The
 * declaration tables near the top drive both the help text and the parser, so a row there shows up
 * in both. parse_args tries its roads in a fixed order: a first word with a leading slash, then
 * the help of one subcommand, then the grammar. The grammar yields a Cli holding plain values, and
 * convert_cli_to_action checks those against the environment and picks the action. What depends on
 * the machine or the configuration (current directory, stdin, config file, tool registry) is
 * reached through the callbacks of ConversionEnv, which are tested for being set before they are
 * called.
 */
#include "cli/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>

#include "cli/suggest.h"
#include "cli/version.h"
#include "support/text.h"
#include "support/text_cells.h"

namespace velq::cli::args {
namespace {

// ---------------------------------------------------------------------------
// Grammar declaration

enum class OptKind { Value, Flag, Repeated, OptionalValue };

// A null value_name makes option_display print the bare name. The kind picks the path in
// take_root_option: a Flag refuses an inline value, Repeated skips the check against a second use,
// and OptionalValue falls back to an empty string when no value follows.
struct OptSpec {
  const char* name;
  const char* value_name;  // nullptr for flags
  OptKind kind;
  const char* help;
};

constexpr const char* kAllowedToolsHelp =
    "Only these tools (names separated by commas, or the option repeated); MCP servers an ACP client "
    "adds per session are not limited by it";

// A new row is recognized and shown in help at once, but take_root_option also needs a branch that
// stores its value, or the value is consumed and dropped. An option that requires a value belongs
// in the list of help_topic_road as well. The array size is written out: with a row too few, the
// last entry would have a null name, which the string comparisons cannot take.
const std::array<OptSpec, 12> kRootOptions = {{
    {"--model", "MODEL", OptKind::Value, "Model to use for inference (e.g. opus, sonnet, anthropic/claude-opus-4-6)"},
    {"--auth", "AUTH", OptKind::Value, "Authentication mode (subscription, proxy, api-key)"},
    {"--output-format", "OUTPUT_FORMAT", OptKind::Value, "Output format (text, json)"},
    {"--permission-mode", "PERMISSION_MODE", OptKind::Value,
     "Permission mode (read-only, workspace-write, danger-full-access)"},
    {"--dangerously-skip-permissions", nullptr, OptKind::Flag,
     "Skip all permission checks (alias for --permission-mode danger-full-access)"},
    {"--allowedTools", "ALLOWED_TOOLS", OptKind::Repeated, kAllowedToolsHelp},
    {"--compact", nullptr, OptKind::Flag, "Enable compact output"},
    {"--base-commit", "BASE_COMMIT", OptKind::Value, "Base git commit for diff context"},
    {"--reasoning-effort", "REASONING_EFFORT", OptKind::Value, "Reasoning effort (low, medium, high)"},
    {"--allow-broad-cwd", nullptr, OptKind::Flag, "Allow running in a broad (non-project) working directory"},
    {"--print", nullptr, OptKind::Flag, "Non-interactive print mode"},
    {"--resume", "RESUME", OptKind::OptionalValue, "Resume a saved session (optionally specify session path)"},
}};

// Single takes one word and moves on to the next positional; the two rest kinds take the words
// that follow. RestRequired differs from RestArgs in three ways: finish refuses it when empty, an
// undeclared option before its first word is an error instead of a word, and its first "--" is
// dropped once the text has begun.
enum class PosKind { Single, RestArgs, RestRequired };

struct PosSpec {
  const char* name;  // field name
  const char* value_name;
  PosKind kind;
  const char* help;
};

// The field name is the key under which take_sub_option stores the value and finish reads it back,
// so renaming one means changing both. sub_help also matches on it to append the default. What the
// user types is long_name or short_name.
struct SubOptSpec {
  const char* name;   // field name
  const char* long_name;
  const char* short_name;  // nullptr when none
  const char* value_name;
  const char* help;
};

struct SubSpec {
  const char* name;
  const char* about;
  std::vector<SubOptSpec> options;
  // Read back by index, so the order matters: finish takes the action of "plugins" from 0 and its
  // target from 1, and expects a rest-of-line list at 0.
  std::vector<PosSpec> positionals;
  // When set, the one free word accepted after the subcommand is "serve", which switches the
  // parser to the options of the server mode.
  bool has_nested_serve = false;
};

// Built once and constant from then on, so the pointers that find_subcommand hands out stay valid
// while SubState holds them. The order here is the order in the root help. A new entry also needs
// a branch in finish, or its command keeps whatever value a fresh Cmd starts with.
const std::vector<SubSpec>& subcommands() {
  static const std::vector<SubSpec> specs = {
      {"help", "Show help information", {}, {}},
      {"version", "Show version information", {}, {}},
      {"status", "Show workspace status snapshot", {}, {}},
      {"sandbox", "Show sandbox status", {}, {}},
      {"doctor", "Run local-only health report", {}, {}},
      {"state", "Show session state", {}, {}},
      {"init", "Initialize workspace", {}, {}},
      {"config",
       "Show or inspect merged configuration",
       {},
       {{"section", "SECTION", PosKind::Single, "Config section to inspect (env, hooks, model, plugins)"}}},
      {"diff", "Show working tree diff", {}, {}},
      {"login", "Log in to the service", {}, {}},
      {"logout", "Log out from the service", {}, {}},
      {"export",
       "Export a session transcript",
       {{"session", "--session", nullptr, "SESSION", "Session reference (defaults to latest)"},
        {"output", "--output", "-o", "OUTPUT", "Output file path"}},
       {}},
      {"dump-manifests",
       "Dump upstream manifests",
       {{"manifests_dir", "--manifests-dir", nullptr, "MANIFESTS_DIR", "Directory to write manifests to"}},
       {}},
      {"bootstrap-plan", "Generate a bootstrap plan", {}, {}},
      {"agents", "Manage agents", {}, {{"args", "ARGS", PosKind::RestArgs, "Agent command arguments"}}},
      {"mcp", "Manage MCP connections", {}, {{"args", "ARGS", PosKind::RestArgs, "MCP command arguments"}}},
      {"skills", "Manage skills", {}, {{"args", "ARGS", PosKind::RestArgs, "Skills command arguments"}}},
      {"plugins",
       "Manage plugins",
       {},
       {{"action", "ACTION", PosKind::Single, "Plugin action (list, enable, disable, …)"},
        {"target", "TARGET", PosKind::Single, "Plugin target"}}},
      {"cron",
       "Manage scheduled tasks (cron)",
       {},
       {{"args", "ARGS", PosKind::RestArgs,
         "Cron subcommand: add | list | remove | enable | disable | run | tick | daemon"}}},
      {"system-prompt",
       "Print the full system prompt",
       {{"cwd", "--cwd", nullptr, "CWD", "Working directory override"},
        {"date", "--date", nullptr, "DATE", "Date override"}},
       {}},
      {"acp", "Start ACP (Agent Control Protocol) mode", {}, {}, true},
      {"prompt", "Send a one-shot prompt to the model", {}, {{"text", "TEXT", PosKind::RestRequired, "Prompt text"}}},
  };
  return specs;
}

// The server options stand outside the table because they belong to `velq acp serve` alone: plain
// `velq acp --port 9000` ends as an unknown option, since the options of "acp" itself are empty.
const SubOptSpec kServePort = {"port", "--port", nullptr, "PORT", "Port for the WebSocket server"};
const SubOptSpec kServeHost = {"host", "--host", nullptr, "ADDR",
                               "Address to listen on; anything but loopback exposes the agent to the network"};

// "marketplace" is accepted as another word for "plugins". The result carries the name "plugins",
// so later steps that compare names need not know the alias.
const SubSpec* find_subcommand(std::string_view name) {
  if (name == "marketplace") name = "plugins";
  for (const auto& spec : subcommands()) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

// Used for help rows and for error messages alike: `--model <MODEL>`, `--resume [<RESUME>]`, and
// just `--compact` for a flag.
std::string option_display(const OptSpec& opt) {
  if (!opt.value_name) return opt.name;
  if (opt.kind == OptKind::OptionalValue) return fmt::format("{} [<{}>]", opt.name, opt.value_name);
  return fmt::format("{} <{}>", opt.name, opt.value_name);
}

std::string sub_option_display(const SubOptSpec& opt) { return fmt::format("{} <{}>", opt.long_name, opt.value_name); }

// Builds the usage from the declared positionals, for example `velq plugins [OPTIONS] [ACTION]
// [TARGET]` or `velq prompt [OPTIONS] <TEXT>...`. The server mode has a fixed line because it has
// no table entry of its own.
std::string sub_usage(const SubSpec& sub, bool serve) {
  if (serve) return "velq acp serve [OPTIONS]";
  std::string usage = fmt::format("velq {} [OPTIONS]", sub.name);
  for (const auto& pos : sub.positionals) {
    if (pos.kind == PosKind::Single) usage += fmt::format(" [{}]", pos.value_name);
    if (pos.kind == PosKind::RestArgs) usage += fmt::format(" [{}]...", pos.value_name);
    if (pos.kind == PosKind::RestRequired) usage += fmt::format(" <{}>...", pos.value_name);
  }
  if (sub.has_nested_serve) usage += " [COMMAND]";
  return usage;
}

constexpr const char* kRootUsage = "velq [OPTIONS] [PROMPT_WORDS]... [COMMAND]";

std::string render_error(const std::string& message, const std::string& usage) {
  return fmt::format("{}\n\nUsage: {}\n\nFor more information, try '--help'.", message, usage);
}

// Help fits 80 columns: a description wraps under itself.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  constexpr std::size_t kColumns = 80;
  std::size_t width = 0;
  for (const auto& [left, _] : rows) width = std::max(width, support::text::char_count(left));
  // Two columns of margin, the widest left cell, two columns of gap. In the command list the
  // widest names have 14 characters, so the indent is 18 and 62 columns remain for the
  // description. The subtraction below is unsigned, so left cells have to stay shorter than 76
  // characters.
  const std::size_t indent = 2 + width + 2;
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    // The padding is counted in characters like the width, so a left cell with multi-byte
    // characters still lines up. It cannot go negative, as width is the maximum over these same
    // rows.
    out.append(width - support::text::char_count(left) + 2, ' ');
    bool first = true;
    for (const std::string& piece : support::text::wrap_at_spaces(right, kColumns - indent)) {
      if (!first) out.append(indent, ' ');
      out += piece + "\n";
      first = false;
    }
    // When the description yields no piece, the row still has to end its line, or the next row
    // would continue on it.
    if (first) out += "\n";
  }
}

std::vector<std::pair<std::string, std::string>> global_option_rows() {
  std::vector<std::pair<std::string, std::string>> rows;
  // The four spaces take the place of a short option such as "-h, ", so that the long names stand
  // in one column.
  for (const auto& opt : kRootOptions) rows.emplace_back("    " + option_display(opt), opt.help);
  return rows;
}

std::string root_help() {
  std::string out = "Velloq — AI-powered coding assistant\n\n";
  out += fmt::format("Usage: {}\n\nCommands:\n", kRootUsage);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& sub : subcommands()) rows.emplace_back(sub.name, sub.about);
  append_rows(out, rows);
  out += "\nArguments:\n";
  append_rows(out, {{"[PROMPT_WORDS]...", "Prompt text (when no subcommand is given)"}});
  out += "\nOptions:\n";
  rows = global_option_rows();
  // Help and version are added by hand because they are not in the root table; take_option answers
  // them before it looks there.
  rows.emplace_back("-h, --help", "Print help");
  rows.emplace_back("-V, --version", "Print version");
  append_rows(out, rows);
  return out;
}

std::string sub_help(const SubSpec& sub, bool serve) {
  std::string out = fmt::format("{}\n\nUsage: {}\n", serve ? "Start ACP in WebSocket server mode" : sub.about,
                                sub_usage(sub, serve));
  if (sub.has_nested_serve && !serve) {
    out += "\nCommands:\n";
    append_rows(out, {{"serve", "Start ACP in WebSocket server mode"}});
  }
  if (!sub.positionals.empty()) {
    out += "\nArguments:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& pos : sub.positionals) {
      std::string left = pos.kind == PosKind::RestRequired ? fmt::format("<{}>...", pos.value_name)
                         : pos.kind == PosKind::RestArgs   ? fmt::format("[{}]...", pos.value_name)
                                                           : fmt::format("[{}]", pos.value_name);
      rows.emplace_back(left, pos.help);
    }
    append_rows(out, rows);
  }
  out += "\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<SubOptSpec> opts = sub.options;
  // In server mode the two server options replace those of the subcommand, the same swap that
  // take_option makes when it parses.
  if (serve) opts = {kServePort, kServeHost};
  for (const auto& opt : opts) {
    std::string left = opt.short_name ? fmt::format("{}, {}", opt.short_name, sub_option_display(opt))
                                      : "    " + sub_option_display(opt);
    std::string help = opt.help;
    // These notes set nothing. The "latest" comes from finish, and port and host keep what
    // AcpSub::Serve starts with when the option is absent, so a changed default has to be changed
    // here too.
    if (std::strcmp(opt.name, "session") == 0) help += " [default: latest]";
    if (std::strcmp(opt.name, "port") == 0) help += " [default: 8080]";
    if (std::strcmp(opt.name, "host") == 0) help += " [default: 127.0.0.1]";
    rows.emplace_back(left, help);
  }
  // The root options are listed under a subcommand too, since take_option tries them after a
  // subcommand just as before one.
  for (auto& row : global_option_rows()) rows.push_back(row);
  rows.emplace_back("-h, --help", "Print help");
  append_rows(out, rows);
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

struct SubState {
  // Null until take_free meets a subcommand name. From then on free words belong to that
  // subcommand, usage lines name it, and `--version` no longer prints the version.
  const SubSpec* spec = nullptr;
  std::map<std::string, std::string> options;  // field name -> value
  // One list of words per declared positional, sized in take_free when the subcommand is
  // recognized; next_positional indexes both this and the positionals of the spec.
  std::vector<std::vector<std::string>> positionals;
  // Moves on after a Single and stays put on a rest-of-line positional. Once it equals the number
  // of positionals, a further free word is an error.
  std::size_t next_positional = 0;
  bool rest_open = false;  // a rest-of-line positional has started
  bool serve = false;
  // Kept as text after take_sub_option has checked its range; finish turns it into a number.
  std::optional<std::string> port;
};

// Walks the words once, keeping its state in members, and is meant for one run: finish moves the
// collected Cli out. The take_ methods return nothing when parsing may go on and a GrammarFailure
// when it must stop, which covers requested help and version text as well as errors. The argument
// list is held by reference and has to outlive the parser.
class GrammarParser {
 public:
  explicit GrammarParser(const std::vector<std::string>& args) : args_(args) {}

  std::expected<Cli, GrammarFailure> run() {
    // The index is a member because next_value advances it to consume an option's value. The order
    // of the tests below matters: words of a prompt that has begun, then words of an open
    // rest-of-line list, then "--", options and free words.
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& arg = args_[i_];
      if (sub_.spec == nullptr && !cli_.prompt_words.empty()) {
        // The program's options are read among a prompt's words too
        // (`velq "x" --output-format json`); only "--" ends them.
        if (!options_ended_ && arg == "--") {
          // From here on words go into the prompt untouched, including a second "--" and the
          // program's own options.
          options_ended_ = true;
          continue;
        }
        if (!options_ended_ && is_root_option_word(arg)) {
          if (auto failure = take_option(arg)) return std::unexpected(std::move(*failure));
          continue;
        }
        // Dash words that are not root options land here: `velq explain -x` keeps both words,
        // whereas `velq -x explain` is refused as an unknown option because no prompt has begun.
        cli_.prompt_words.push_back(arg);
        continue;
      }
      if (sub_.rest_open) {
        // The program's own options are read after a subcommand's words
        // too (`velq mcp list --output-format json`, `velq prompt "x"
        // --permission-mode read-only`); everything else and all after a
        // "--" stay the subcommand's. A prompt's own "--" is no word of it.
        const bool prompt_text = sub_.spec->positionals[sub_.next_positional].kind == PosKind::RestRequired;
        // For a prompt the first "--" is dropped and a later one is text: `velq prompt a -- b --
        // c` gives a, b, --, c. For the other lists the marker itself is passed on, so `velq mcp a
        // -- --model x` keeps all four words and leaves the model alone.
        if (arg == "--") {
          const bool first = !rest_options_ended_;
          rest_options_ended_ = true;
          if (prompt_text && first) continue;
        }
        if (!rest_options_ended_ && is_root_option_word(arg)) {
          if (auto failure = take_option(arg)) return std::unexpected(std::move(*failure));
          continue;
        }
        sub_.positionals[sub_.next_positional].push_back(arg);
        continue;
      }
      if (!options_ended_ && arg == "--") {
        options_ended_ = true;
        continue;
      }
      // A lone "-" and an empty word are too short for an option and count as free words.
      if (!options_ended_ && arg.size() > 1 && arg[0] == '-') {
        if (auto failure = take_option(arg)) return std::unexpected(std::move(*failure));
        continue;
      }
      if (auto failure = take_free(arg)) return std::unexpected(std::move(*failure));
    }
    return finish();
  }

 private:
  std::string usage() const { return sub_.spec ? sub_usage(*sub_.spec, sub_.serve) : kRootUsage; }

  // One of the root options by its name (with or without "=value"); help
  // and version words are not: a subcommand's words answer those itself.
  static bool is_root_option_word(const std::string& arg) {
    if (arg.rfind("--", 0) != 0) return false;
    // Without a "=" the search gives npos and the whole word is kept; `--output-format=json` is
    // cut to `--output-format`.
    std::string name = arg.substr(0, arg.find('='));
    // This second spelling is not in the table, so it needs a test of its own here and a
    // translation in take_option.
    if (name == "--allowed-tools") return true;
    return std::any_of(kRootOptions.begin(), kRootOptions.end(),
                       [&](const OptSpec& opt) { return name == opt.name; });
  }

  // Only the complaints the report's fragment table names (unrecognized
  // argument, unknown option, a mistyped subcommand or skills action) are
  // parse errors by kind; the grammar's others stay "unknown" as they were.
  GrammarFailure error(const std::string& message, CliErrorKind kind = CliErrorKind::Unknown) const {
    // The usage is built when the error occurs, so it names the subcommand reached so far, or the
    // root usage when there is none yet.
    return {CliError::of_message(kind, render_error(message, usage())).as_usage()};
  }

  // Looks a dash word up in a fixed order: help, version, root options, then the options of the
  // current subcommand. A word found nowhere either starts a rest-of-line list or is an error.
  // Just long names are split at "="; a short option carries its value directly behind the letter.
  std::optional<GrammarFailure> take_option(const std::string& arg) {
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      auto eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    if (name == "--help" || name == "-h") {
      std::string text = sub_.spec ? sub_help(*sub_.spec, sub_.serve) : root_help();
      // Help travels as a failure so that it ends the parse at once; parse_args turns it back into
      // a successful outcome. Words after it are not examined.
      return GrammarFailure{GrammarDisplay{text}};
    }
    // After a subcommand this does not apply: `velq status --version` ends as an unknown option,
    // and `velq mcp --version` hands the word to the subcommand.
    if ((name == "--version" || name == "-V") && sub_.spec == nullptr) {
      return GrammarFailure{GrammarDisplay{version_line() + "\n"}};
    }
    std::string lookup = name == "--allowed-tools" ? "--allowedTools" : name;
    for (const auto& opt : kRootOptions) {
      if (lookup == opt.name) return take_root_option(opt, inline_value);
    }
    if (sub_.spec) {
      std::vector<SubOptSpec> opts = sub_.serve ? std::vector<SubOptSpec>{kServePort, kServeHost} : sub_.spec->options;
      for (const auto& opt : opts) {
        // Matches by prefix so that a value can be attached: `-oout.md` gives "out.md". The value
        // is cut at index 2, so a short name has to be a dash and one character. `--output` does
        // not match here, because its second character is another dash.
        bool short_match = opt.short_name && arg.rfind(opt.short_name, 0) == 0 && arg.size() >= 2;
        if (name == opt.long_name || short_match) {
          if (short_match && arg.size() > 2) inline_value = arg.substr(2);
          return take_sub_option(opt, inline_value);
        }
      }
      // Undeclared options open a rest-of-line argument list (agents, mcp, ...).
      if (sub_.next_positional < sub_.spec->positionals.size() &&
          sub_.spec->positionals[sub_.next_positional].kind == PosKind::RestArgs && !sub_.serve) {
        // Opens the list just as a first free word would. The word is kept whole, so `velq mcp
        // --foo=1` passes on "--foo=1" and not a split name and value.
        sub_.rest_open = true;
        sub_.positionals[sub_.next_positional].push_back(arg);
        return std::nullopt;
      }
    }
    return error(fmt::format("unknown option '{}'", arg), CliErrorKind::CliParse);
  }

  // The value of an option that takes one: inline, or the next argument
  // unless that looks like an option.
  std::optional<std::string> next_value(const std::optional<std::string>& inline_value) {
    // An inline value is taken as it stands, even when it is empty (`--model=`) or starts with a
    // dash; that is the way to give a value the check below would turn down.
    if (inline_value) return inline_value;
    if (i_ + 1 < args_.size()) {
      const std::string& next = args_[i_ + 1];
      // An option-like word stays unread, so run handles it next. A lone "-" does pass as a value.
      if (next.size() > 1 && next[0] == '-') return std::nullopt;
      // Steps over the value, or run would read it again as a free word.
      ++i_;
      return next;
    }
    return std::nullopt;
  }

  // Records a key and fails when it was there already. Root options use their dashed name and
  // subcommand options a key such as "export:output", so the two cannot collide.
  std::optional<GrammarFailure> once(const std::string& key, const std::string& display) {
    if (!seen_.insert(key).second) {
      return error(fmt::format("the argument '{}' cannot be used multiple times", display));
    }
    return std::nullopt;
  }

  std::optional<GrammarFailure> take_root_option(const OptSpec& opt, const std::optional<std::string>& inline_value) {
    const std::string display = option_display(opt);
    const std::string name = opt.name;
    // A repeated option may come again, and its values add up in the list.
    if (opt.kind != OptKind::Repeated) {
      if (auto failure = once(name, display)) return failure;
    }
    if (opt.kind == OptKind::Flag) {
      // An empty inline value counts too: `--compact=` is refused just like `--compact=1`.
      if (inline_value) {
        return error(fmt::format("unrecognized argument '{}': '{}' takes no value", *inline_value, name),
                     CliErrorKind::CliParse);
      }
      if (name == "--dangerously-skip-permissions") cli_.dangerously_skip_permissions = true;
      if (name == "--compact") cli_.compact = true;
      if (name == "--allow-broad-cwd") cli_.allow_broad_cwd = true;
      if (name == "--print") cli_.print = true;
      return std::nullopt;
    }
    if (opt.kind == OptKind::OptionalValue) {
      // An empty string records that the option was given without a value, which differs from its
      // absence. The next word is taken whatever it is, so `velq --resume /status` stores
      // "/status" here; convert_cli_to_action sorts that out.
      cli_.resume = next_value(inline_value).value_or("");
      return std::nullopt;
    }
    auto value = next_value(inline_value);
    if (!value) return error(fmt::format("a value is required for '{}' but none was supplied", display));
    if (name == "--model") {
      cli_.model = *value;
    } else if (name == "--auth") {
      // Checked before the parse because the error below quotes the value as it is. The output
      // format and the reasoning effort quote theirs through a lossy conversion instead.
      if (!support::text::is_valid_utf8(*value)) return error("invalid UTF-8 was detected in one or more arguments");
      auto mode = parse_auth_mode_value(*value);
      if (!mode) return error(fmt::format("invalid value '{}' for '{}': {}", *value, display, mode.error()));
      cli_.auth = *mode;
    } else if (name == "--output-format") {
      if (*value == "text") {
        cli_.output_format = OutputFormat::Text;
      } else if (*value == "json") {
        cli_.output_format = OutputFormat::Json;
      } else {
        return error(fmt::format("invalid value '{}' for '{}'\n  [possible values: text, json]",
                                 support::text::to_utf8_lossy(*value), display));
      }
    } else if (name == "--permission-mode") {
      if (!support::text::is_valid_utf8(*value)) return error("invalid UTF-8 was detected in one or more arguments");
      auto mode = parse_permission_mode_value(*value);
      if (!mode) return error(fmt::format("invalid value '{}' for '{}': {}", *value, display, mode.error()));
      cli_.permission_mode = *mode;
    } else if (name == "--allowedTools") {
      // Stored unsplit, one entry per use; the conversion passes the whole list to the environment
      // to be normalized.
      cli_.allowed_tools.push_back(*value);
    } else if (name == "--base-commit") {
      cli_.base_commit = *value;
    } else if (name == "--reasoning-effort") {
      if (*value != "low" && *value != "medium" && *value != "high") {
        return error(fmt::format("invalid value '{}' for '{}'\n  [possible values: low, medium, high]",
                                 support::text::to_utf8_lossy(*value), display));
      }
      cli_.reasoning_effort = *value;
    }
    return std::nullopt;
  }

  std::optional<GrammarFailure> take_sub_option(const SubOptSpec& opt, const std::optional<std::string>& inline_value) {
    const std::string display = sub_option_display(opt);
    if (auto failure = once(std::string(sub_.spec->name) + ":" + opt.name, display)) return failure;
    auto value = next_value(inline_value);
    if (!value) return error(fmt::format("a value is required for '{}' but none was supplied", display));
    if (sub_.serve && std::strcmp(opt.name, "port") == 0) {
      unsigned port = 0;
      // The parse has to reach the end of the text, which turns down "80x". An unsigned target
      // accepts no minus sign, and 70000 parses but fails the range test. Port 0 is accepted.
      // finish relies on these checks when it converts the text again.
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
      if (ec != std::errc() || end != value->data() + value->size() || port > 65535 || value->empty()) {
        return error(fmt::format("invalid value '{}' for '{}': {} is not in 0..=65535", *value, display, *value));
      }
      sub_.port = *value;
      return std::nullopt;
    }
    sub_.options[opt.name] = *value;
    return std::nullopt;
  }

  std::optional<GrammarFailure> take_free(const std::string& arg) {
    if (sub_.spec == nullptr) {
      // A subcommand is recognized as the first free word and not after "--": `velq -- status`
      // sends "status" as a prompt.
      if (!options_ended_ && cli_.prompt_words.empty()) {
        if (const SubSpec* spec = find_subcommand(arg)) {
          sub_.spec = spec;
          // Gives each declared positional an empty list, so that indexing with next_positional is
          // valid before a word arrives.
          sub_.positionals.assign(spec->positionals.size(), {});
          return std::nullopt;
        }
      }
      // Decided by the first word alone; mistyped_subcommand leaves a prompt alone when its first
      // word was marked off by "--".
      if (cli_.prompt_words.empty()) first_word_literal_ = options_ended_;
      cli_.prompt_words.push_back(arg);
      return std::nullopt;
    }
    if (sub_.spec->has_nested_serve && !sub_.serve) {
      if (arg == "serve") {
        sub_.serve = true;
        return std::nullopt;
      }
      return error(fmt::format("unrecognized argument '{}': the only subcommand of 'acp' is 'serve'", arg),
                   CliErrorKind::CliParse);
    }
    // The server mode takes no free words, and neither does a subcommand whose positionals are
    // used up.
    if (sub_.serve || sub_.next_positional >= sub_.spec->positionals.size()) {
      return error(fmt::format("unrecognized argument '{}'", arg), CliErrorKind::CliParse);
    }
    const PosSpec& pos = sub_.spec->positionals[sub_.next_positional];
    sub_.positionals[sub_.next_positional].push_back(arg);
    if (pos.kind == PosKind::Single) {
      ++sub_.next_positional;
    } else {
      // The index stays on this positional, and run appends the following words to it directly
      // without coming back here.
      sub_.rest_open = true;
    }
    return std::nullopt;
  }

  // Gives the first word at that position, or nothing when the user left it out. The front is
  // enough for a Single, which receives one word.
  std::optional<std::string> positional(std::size_t index) const {
    if (index >= sub_.positionals.size() || sub_.positionals[index].empty()) return std::nullopt;
    return sub_.positionals[index].front();
  }

  std::optional<std::string> sub_option(const std::string& field) const {
    auto it = sub_.options.find(field);
    if (it == sub_.options.end()) return std::nullopt;
    return it->second;
  }

  // A first word one slip from a subcommand is a mistyped command, not a
  // prompt worth a model turn (`velq sttaus`, `velq plugin list`); words
  // after "--" and `velq prompt` are always sent.
  std::optional<GrammarFailure> mistyped_subcommand() const {
    // More than two words are taken for real text and not checked, so an ordinary sentence is not
    // held up because its first word resembles a command.
    if (first_word_literal_ || cli_.prompt_words.empty() || cli_.prompt_words.size() > 2) return std::nullopt;
    std::vector<std::string_view> names;
    for (const auto& spec : subcommands()) names.push_back(spec.name);
    const std::string& first = cli_.prompt_words.front();
    // "/name" is a slash command, never a slip.
    if (first.starts_with('/')) return std::nullopt;
    auto name = slip_suggestion(first, names);
    if (!name) return std::nullopt;
    return error(fmt::format("unknown subcommand '{}': did you mean {}? (to send it to the model as a prompt: velq "
                             "prompt {})",
                             first, *name, support::text::join(cli_.prompt_words, " ")),
                 CliErrorKind::CliParse);
  }

  // `velq skills lisst` would invoke a skill named "lisst".
  std::optional<GrammarFailure> mistyped_skills_action() const {
    if (sub_.positionals.empty() || sub_.positionals[0].empty()) return std::nullopt;
    // Just the first word is compared, since the words after it are arguments of that action.
    const std::string& action = sub_.positionals[0].front();
    auto name = slip_suggestion(action, {"list", "install", "help"});
    if (!name) return std::nullopt;
    return error(fmt::format("unknown skills action '{}': did you mean skills {}?", action, *name),
                 CliErrorKind::CliParse);
  }

  // Runs after the last word and builds the typed command from the collected state. It moves cli_
  // out, so nothing may read the parser afterwards. Checks that need the complete line are made
  // here: mistyped words and a missing prompt text.
  std::expected<Cli, GrammarFailure> finish() {
    if (!sub_.spec) {
      if (auto failure = mistyped_subcommand()) return std::unexpected(std::move(*failure));
      return std::move(cli_);
    }
    std::string_view name = sub_.spec->name;
    // Copies the words of the first positional, which is where each subcommand using it declares
    // its list.
    auto rest = [&]() { return sub_.positionals.empty() ? std::vector<std::string>{} : sub_.positionals[0]; };
    Cmd cmd;
    if (name == "help") cmd.value = Cmd::Help{};
    else if (name == "version") cmd.value = Cmd::Version{};
    else if (name == "status") cmd.value = Cmd::Status{};
    else if (name == "sandbox") cmd.value = Cmd::Sandbox{};
    else if (name == "doctor") cmd.value = Cmd::Doctor{};
    else if (name == "state") cmd.value = Cmd::State{};
    else if (name == "init") cmd.value = Cmd::Init{};
    else if (name == "config") cmd.value = Cmd::Config{positional(0)};
    else if (name == "diff") cmd.value = Cmd::Diff{};
    else if (name == "login") cmd.value = Cmd::Login{};
    else if (name == "logout") cmd.value = Cmd::Logout{};
    else if (name == "export") cmd.value = Cmd::Export{sub_option("session").value_or("latest"), sub_option("output")};
    else if (name == "dump-manifests") cmd.value = Cmd::DumpManifests{sub_option("manifests_dir")};
    else if (name == "bootstrap-plan") cmd.value = Cmd::BootstrapPlan{};
    else if (name == "agents") cmd.value = Cmd::Agents{rest()};
    else if (name == "mcp") cmd.value = Cmd::Mcp{rest()};
    else if (name == "skills") {
      if (auto failure = mistyped_skills_action()) return std::unexpected(std::move(*failure));
      cmd.value = Cmd::Skills{rest()};
    } else if (name == "plugins") cmd.value = Cmd::Plugins{positional(0), positional(1)};
    else if (name == "cron") cmd.value = Cmd::Cron{rest()};
    else if (name == "system-prompt") cmd.value = Cmd::SystemPrompt{sub_option("cwd"), sub_option("date")};
    else if (name == "acp") {
      Cmd::Acp acp;
      if (sub_.serve) {
        AcpSub::Serve serve;
        // Neither the conversion nor the cast can fail here: take_sub_option has let through just
        // digits with a value up to 65535.
        if (sub_.port) serve.port = static_cast<std::uint16_t>(std::stoul(*sub_.port));
        if (auto host = sub_option("host")) serve.host = *host;
        acp.command = AcpSub{serve};
      }
      cmd.value = acp;
    } else if (name == "prompt") {
      auto text = rest();
      // Whether the text is missing can be told only at the end of the line. An empty argument
      // still counts as a word, so this catches `velq prompt` with nothing behind it.
      if (text.empty()) {
        return std::unexpected(error("the following required arguments were not provided:\n  <TEXT>..."));
      }
      cmd.value = Cmd::Prompt{text};
    }
    cli_.command = std::move(cmd);
    return std::move(cli_);
  }

  const std::vector<std::string>& args_;
  std::size_t i_ = 0;
  bool options_ended_ = false;
  bool rest_options_ended_ = false;
  bool first_word_literal_ = false;  // the first prompt word came after "--"
  Cli cli_;
  SubState sub_;
  std::set<std::string> seen_;
};

bool is_blank(std::string_view text) { return support::text::trim_unicode_ws(text).empty(); }

// Subcommands missing from this list are not without help: help_topic_road then either answers
// them itself or leaves them to the grammar, where take_option prints sub_help.
std::optional<HelpTopicKind> help_topic_for(std::string_view word) {
  static const std::array<std::pair<const char*, HelpTopicKind>, 11> topics = {{
      {"status", HelpTopicKind::Status},
      {"sandbox", HelpTopicKind::Sandbox},
      {"doctor", HelpTopicKind::Doctor},
      {"acp", HelpTopicKind::Acp},
      {"init", HelpTopicKind::Init},
      {"state", HelpTopicKind::State},
      {"export", HelpTopicKind::Export},
      {"version", HelpTopicKind::Version},
      {"system-prompt", HelpTopicKind::SystemPrompt},
      {"dump-manifests", HelpTopicKind::DumpManifests},
      {"bootstrap-plan", HelpTopicKind::BootstrapPlan},
  }};
  for (const auto& [name, kind] : topics) {
    if (word == name) return kind;
  }
  return std::nullopt;
}

// The help of one subcommand, answered before the grammar runs.
std::expected<std::optional<CliAction>, CliError> help_topic_road(const std::vector<std::string>& args) {
  // A help word needs a subcommand beside it. `velq --help` alone goes on to the grammar, which
  // prints the root help.
  if (args.size() < 2) return std::nullopt;
  if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; })) {
    return std::nullopt;
  }
  // The format is read in a pass of its own because the grammar has not run yet and the option may
  // stand after the subcommand. When it is given more than once, the last one counts.
  OutputFormat format = OutputFormat::Text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--output-format" && i + 1 < args.size()) {
      const std::string& value = args[i + 1];
      if (value == "text") format = OutputFormat::Text;
      else if (value == "json") format = OutputFormat::Json;
      else {
        return std::unexpected(CliError(
            CliErrorKind::Unknown, fmt::format("unsupported value for --output-format: {} (expected text or json)", value)).as_usage());
      }
      ++i;
    }
  }
  // Options whose next word is a value. Without skipping that word, `velq --model status --help`
  // would take "status" for the subcommand asked about.
  static const std::array<const char*, 8> valued = {"--auth",          "--model",         "--base-commit",
                                                    "--allowedTools",  "--allowed-tools", "--output-format",
                                                    "--permission-mode", "--reasoning-effort"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty word names no topic, and testing its first character would be pointless; the
    // grammar decides what becomes of the line.
    if (arg.empty()) return std::nullopt;
    if (arg[0] == '-') {
      auto eq = arg.find('=');
      std::string name = arg.substr(0, eq);
      if (eq == std::string::npos &&
          std::any_of(valued.begin(), valued.end(), [&](const char* v) { return name == v; })) {
        ++i;
      }
      continue;
    }
    // The first word that is neither an option nor an option's value settles the matter.
    if (auto topic = help_topic_for(arg)) return CliAction{CliAction::HelpTopic{format, *topic}};
    // Commands with actions of their own answer with their own usage report
    // (`velq mcp serve --help`, `velq cron add --help` too).
    if (arg == "agents") return CliAction{CliAction::Agents{"help", format}};
    if (arg == "mcp") return CliAction{CliAction::Mcp{"help", format}};
    if (arg == "skills") return CliAction{CliAction::Skills{"help", format}};
    // The alias is repeated because this road compares words itself and does not go through
    // find_subcommand.
    if (arg == "plugins" || arg == "marketplace") return CliAction{CliAction::Plugins{"help", std::nullopt, format}};
    if (arg == "cron") return CliAction{CliAction::Cron{{"help"}, format, {}, {}, {}, {}}};
    // Any other first word ends the search, so a later word cannot become the topic: in `velq
    // explain status --help`, "status" is left as part of the prompt.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Knows the names of the table and not the alias: "marketplace" gives false here although
// find_subcommand accepts it.
bool is_subcommand_name(std::string_view name) {
  for (const auto& spec : subcommands()) {
    if (name == spec.name) return true;
  }
  return false;
}

std::expected<Cli, GrammarFailure> parse_grammar(const std::vector<std::string>& args) {
  return GrammarParser(args).run();
}

std::expected<AuthMode, std::string> parse_auth_mode_value(std::string_view value) {
  return api::providers::parse_auth_mode(value);
}

std::expected<PermissionMode, std::string> parse_permission_mode_value(std::string_view value) {
  // Surrounding white space is ignored for the lookup, so " read-only " is understood, while the
  // message below quotes the value as it was given.
  auto mode = runtime::permissions::parse_permission_mode_option(support::text::trim_unicode_ws(value));
  if (!mode) {
    return std::unexpected(fmt::format(
        "unsupported permission mode '{}'. Use read-only, workspace-write, or danger-full-access.", value));
  }
  return *mode;
}

// Compares exactly, and gives a name it does not know back unchanged, so a provider/model name
// passes through.
std::string resolve_model_alias(std::string_view name) {
  if (name == "opus" || name == "claude-opus") return "claude-opus-4-6";
  if (name == "sonnet" || name == "claude-sonnet") return "claude-sonnet-4-6";
  if (name == "haiku" || name == "claude-haiku") return "claude-haiku-4-5-20251213";
  return std::string(name);
}

// Accepts a model in three steps: a built-in alias, a name the configuration vouches for, or the
// form provider/model. Without --model the default is returned and none of the checks runs.
std::expected<std::string, CliError> check_and_resolve_model(const std::optional<std::string>& model,
                                                             const ConversionEnv& env) {
  if (!model) return std::string(kDefaultModel);
  std::string trimmed(support::text::trim_unicode_ws(*model));
  if (trimmed.empty())
    return std::unexpected(CliError(CliErrorKind::Unknown, "model string cannot be empty").as_usage());
  // The same six names as in resolve_model_alias, to be kept in step. An alias added there alone
  // would be refused here for lack of a slash, unless the configuration accepts it.
  static const std::array<const char*, 6> aliases = {"opus",  "claude-opus",  "sonnet",
                                                     "claude-sonnet", "haiku", "claude-haiku"};
  bool accepted = std::any_of(aliases.begin(), aliases.end(), [&](const char* a) { return trimmed == a; });
  if (!accepted && env.velloq_accepts_model) accepted = env.velloq_accepts_model(trimmed);
  if (!accepted) {
    const auto slash = trimmed.find('/');
    // Exactly one slash with text on both sides and no space: "openai/gpt-4o" passes, while "/x",
    // "x/" and "a/b/c" do not.
    const bool provider_model = slash != std::string::npos && slash > 0 && slash + 1 < trimmed.size() &&
                                trimmed.find('/', slash + 1) == std::string::npos &&
                                trimmed.find(' ') == std::string::npos;
    // A name only velloq.json could have vouched for: when the file does not
    // load, its error is the one to show, as a run without --model shows it.
    if (!provider_model && env.velloq_config_error) {
      if (auto config_error = env.velloq_config_error()) return std::unexpected(CliError::outside(*config_error));
    }
    // Comes before the general refusal so that a name with a space gets the message that says so.
    if (trimmed.find(' ') != std::string::npos) {
      return std::unexpected(CliError(
          CliErrorKind::InvalidModelSyntax,
          fmt::format("invalid model syntax: '{}' contains spaces. Use provider/model format or known alias", trimmed)));
    }
    if (!provider_model) {
      CliError error(CliErrorKind::InvalidModelSyntax,
                     fmt::format("invalid model syntax: '{}'. Expected provider/model (e.g., "
                                 "anthropic/claude-opus-4-6) or known alias (opus, sonnet, haiku)",
                                 trimmed));
      // Taking four characters is fine for a shorter name too, as substr stops at the end. For
      // "gpt-4o" the head is "gpt-" and the hint proposes `openai/gpt-4o`.
      std::string_view head = std::string_view(trimmed).substr(0, 4);
      if (head == "gpt-" || head == "gpt_") {
        error.hint = fmt::format("Did you mean `openai/{}`? (Requires OPENAI_API_KEY env var)", trimmed);
      } else if (head == "qwen") {
        error.hint = fmt::format("Did you mean `qwen/{}`? (Requires DASHSCOPE_API_KEY env var)", trimmed);
      } else if (head == "grok") {
        error.hint = fmt::format("Did you mean `xai/{}`? (Requires XAI_API_KEY env var)", trimmed);
      }
      return std::unexpected(std::move(error));
    }
  }
  // When the environment brings its own resolver, it takes the place of the built-in alias list.
  if (env.resolve_model_alias_with_config) return env.resolve_model_alias_with_config(*model);
  return resolve_model_alias(trimmed);
}

std::optional<std::string> join_optional_args(const std::vector<std::string>& words) {
  std::string joined(support::text::trim_unicode_ws(support::text::join(words, " ")));
  // Words that are all blank count as no arguments, so a handler sees one form of "nothing given"
  // and not an empty string.
  if (joined.empty()) return std::nullopt;
  return joined;
}

// `velq plugins marketplace` and `velq plugins marketplace available` both become the action
// "available" without a target. Other pairs pass unchanged.
std::pair<std::optional<std::string>, std::optional<std::string>> normalize_plugin_cli_action(
    std::optional<std::string> action, std::optional<std::string> target) {
  if (action && *action == "marketplace" && (!target || *target == "available")) {
    return {std::string("available"), std::nullopt};
  }
  return {std::move(action), std::move(target)};
}

// Groups the words after --resume into slash commands. A word with a leading slash starts a
// command and other words join the one before it: /compact /export out.md becomes "/compact" and
// "/export out.md". No words at all give an empty command list, which is not an error.
std::expected<CliAction, CliError> parse_resume_commands(const std::string& session,
                                                         const std::vector<std::string>& words,
                                                         OutputFormat output_format, const std::string& model,
                                                         std::optional<AuthMode> auth, PermissionMode permission_mode,
                                                         const ConversionEnv& env) {
  std::vector<std::string> commands;
  std::string buffer;
  for (const std::string& word : words) {
    std::string_view lead = support::text::trim_start_unicode_ws(word);
    if (!lead.empty() && lead.front() == '/') {
      // A path may begin with a slash too. After an export that still lacks its destination,
      // `/tmp/out.md` joins the command, unless the word looks like a slash command itself. If the
      // environment cannot recognize such an export, a word with a slash starts a new command.
      bool export_destination = !buffer.empty() && env.is_export_without_destination &&
                                env.is_export_without_destination(buffer) &&
                                !(env.looks_like_slash_command_token && env.looks_like_slash_command_token(word));
      if (export_destination) {
        buffer += " " + word;
      } else {
        if (!buffer.empty()) commands.push_back(buffer);
        buffer = word;
      }
    } else if (buffer.empty()) {
      // Nothing has been started that this word could belong to.
      return std::unexpected(
          CliError(CliErrorKind::Unknown, "--resume trailing arguments must be slash commands").as_usage());
    } else {
      buffer += " " + word;
    }
  }
  // The loop stores a command when the next one begins, so the last one has to be stored here.
  if (!buffer.empty()) commands.push_back(buffer);
  return CliAction{CliAction::ResumeSession{session, commands, model, output_format, auth, permission_mode}};
}

namespace {

// A VELLOQ_PERMISSION_MODE that names no mode is refused, never taken for
// another mode.
std::optional<CliError> permission_variable_error(const ConversionEnv& env) {
  // Nothing returned means there is nothing to refuse, whether the check is absent or found no
  // error.
  if (!env.permission_mode_variable_error) return std::nullopt;
  auto message = env.permission_mode_variable_error();
  if (!message) return std::nullopt;
  return CliError(CliErrorKind::Unknown, *message).as_usage();
}

}  // namespace

std::expected<CliAction, CliError> convert_cli_to_action(Cli cli, const ConversionEnv& env) {
  // Comes first, so a bad variable stops even the commands that do not use a permission mode.
  if (auto refused = permission_variable_error(env)) return std::unexpected(std::move(*refused));
  // Checked before the action is chosen, so an invalid --model also fails a command that has no
  // use for the model.
  auto model = check_and_resolve_model(cli.model, env);
  if (!model) return std::unexpected(model.error());
  // Keeps the text as typed, because some actions must tell a chosen model from the default: cron
  // passes the resolved model on just when this is set.
  const std::optional<std::string> model_flag = cli.model;

  // The skip flag wins over --permission-mode when both are given. Empty means that the user typed
  // neither, and several actions pass that fact on beside the resolved mode.
  std::optional<PermissionMode> typed_mode =
      cli.dangerously_skip_permissions ? std::optional(PermissionMode::DangerFullAccess) : cli.permission_mode;
  // A function and not a value, so the environment is asked for its default just on the roads that
  // need a mode.
  auto resolved_mode = [&]() {
    if (typed_mode) return *typed_mode;
    return env.default_permission_mode ? env.default_permission_mode() : PermissionMode::WorkspaceWrite;
  };

  std::optional<AllowedToolSet> allowed_tools;
  // Without the option the set stays empty as an optional, which is distinct from a set with no
  // tools in it.
  if (!cli.allowed_tools.empty()) {
    if (!env.normalize_allowed_tools) {
      return std::unexpected(CliError(CliErrorKind::Unknown, "tool registry is not available"));
    }
    auto normalized = env.normalize_allowed_tools(cli.allowed_tools);
    if (!normalized) return std::unexpected(CliError::outside(normalized.error()));
    allowed_tools = std::move(*normalized);
  }

  const OutputFormat format = cli.output_format;
  // Shared by the prompt subcommand, a bare prompt, piped input and a skill invocation, so the
  // four carry the same options. It captures by reference and must not outlive this call.
  auto prompt_action = [&](std::string prompt) {
    return CliAction{CliAction::Prompt{allowed_tools, std::move(prompt), *model, cli.base_commit, cli.reasoning_effort,
                                       format, cli.compact, cli.allow_broad_cwd, cli.auth, resolved_mode(),
                                       typed_mode.has_value()}};
  };

  // Tested before the subcommands, so --resume decides the action whenever it is given.
  if (cli.resume) {
    const std::string& r = *cli.resume;
    const auto& w = cli.prompt_words;
    if (r.empty() && w.empty()) return CliAction{CliAction::ListSessions{format}};
    std::string session = r;
    std::vector<std::string> words = w;
    if (r.empty()) {
      // Reached when the option had no value but words follow, as in `velq --resume -- /status`:
      // the "--" is not taken as a value, and the latest session is meant.
      session = "latest";
    } else if (env.looks_like_slash_command_token && env.looks_like_slash_command_token(r)) {
      // The word taken as the option's value was a command and not a session. `velq --resume
      // /status` therefore becomes the latest session with "/status" put back in front of the
      // words.
      session = "latest";
      words.insert(words.begin(), r);
    }
    if (cli.command) {
      // With a session and a prompt, as in `velq --resume s.json prompt "go on"`, the text is sent
      // to that session and the command list stays empty.
      if (const auto* prompt = std::get_if<Cmd::Prompt>(&cli.command->value)) {
        return CliAction{CliAction::ResumeSession{
            session, {}, *model, format, cli.auth, resolved_mode(), support::text::join(prompt->text, " ")}};
      }
    }
    return parse_resume_commands(session, words, format, *model, cli.auth, resolved_mode(), env);
  }

  if (cli.command) {
    // One branch per kind of command, chosen at compile time. The chain has no final fallback that
    // returns, so a new alternative of Cmd needs a branch here.
    return std::visit(
        [&](auto& c) -> std::expected<CliAction, CliError> {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Cmd::Help>) return CliAction{CliAction::Help{format}};
          else if constexpr (std::is_same_v<T, Cmd::Version>) return CliAction{CliAction::Version{format}};
          else if constexpr (std::is_same_v<T, Cmd::Status>)
            return CliAction{CliAction::Status{*model, model_flag, format, resolved_mode()}};
          else if constexpr (std::is_same_v<T, Cmd::Sandbox>) return CliAction{CliAction::Sandbox{format}};
          else if constexpr (std::is_same_v<T, Cmd::Doctor>) return CliAction{CliAction::Doctor{format}};
          else if constexpr (std::is_same_v<T, Cmd::State>) return CliAction{CliAction::State{format}};
          else if constexpr (std::is_same_v<T, Cmd::Init>) return CliAction{CliAction::Init{format}};
          else if constexpr (std::is_same_v<T, Cmd::Config>) return CliAction{CliAction::Config{c.section, format}};
          else if constexpr (std::is_same_v<T, Cmd::Diff>) return CliAction{CliAction::Diff{format}};
          else if constexpr (std::is_same_v<T, Cmd::Login>) return CliAction{CliAction::Login{}};
          else if constexpr (std::is_same_v<T, Cmd::Logout>) return CliAction{CliAction::Logout{}};
          else if constexpr (std::is_same_v<T, Cmd::Export>)
            return CliAction{CliAction::Export{c.session, c.output, format}};
          else if constexpr (std::is_same_v<T, Cmd::DumpManifests>)
            return CliAction{CliAction::DumpManifests{c.manifests_dir, format}};
          else if constexpr (std::is_same_v<T, Cmd::BootstrapPlan>) return CliAction{CliAction::BootstrapPlan{format}};
          else if constexpr (std::is_same_v<T, Cmd::Agents>)
            return CliAction{CliAction::Agents{join_optional_args(c.args), format}};
          else if constexpr (std::is_same_v<T, Cmd::Mcp>)
            return CliAction{
                CliAction::Mcp{join_optional_args(c.args), format, resolved_mode(), typed_mode.has_value()}};
          else if constexpr (std::is_same_v<T, Cmd::Skills>) {
            auto args = join_optional_args(c.args);
            // Some words after "skills" invoke a skill instead of managing them. The environment
            // then returns the prompt to send, and the action becomes a model turn.
            if (env.classify_skills_slash_command) {
              if (auto invocation = env.classify_skills_slash_command(args)) return prompt_action(*invocation);
            }
            return CliAction{CliAction::Skills{args, format}};
          } else if constexpr (std::is_same_v<T, Cmd::Plugins>) {
            auto [action, target] = normalize_plugin_cli_action(c.action, c.target);
            return CliAction{CliAction::Plugins{action, target, format}};
          } else if constexpr (std::is_same_v<T, Cmd::Cron>)
            return CliAction{CliAction::Cron{c.args, format, model_flag ? std::optional(*model) : std::nullopt, cli.auth,
                                             typed_mode, allowed_tools}};
          else if constexpr (std::is_same_v<T, Cmd::SystemPrompt>) {
            // The current directory is asked for even when --cwd overrides it, so a failure to
            // read it ends the command in both cases.
            if (!env.current_dir) {
              return std::unexpected(CliError(CliErrorKind::Unknown, "current directory is not available"));
            }
            auto cwd = env.current_dir();
            if (!cwd) return std::unexpected(CliError::outside(cwd.error()));
            // The typed date wins, then the local date of the environment; without either the date
            // is an empty string.
            std::string date = c.date ? *c.date : (env.today_local ? env.today_local() : std::string());
            return CliAction{CliAction::SystemPrompt{c.cwd.value_or(*cwd), date, *model, format}};
          } else if constexpr (std::is_same_v<T, Cmd::Acp>) {
            CliAction::Acp acp{allowed_tools, *model, model_flag, cli.reasoning_effort, std::nullopt, cli.auth,
                               typed_mode};
            // Port and host are filled in for `velq acp serve`; plain `velq acp` leaves the port
            // unset. finish puts nothing but a Serve into this command, which is what std::get
            // relies on.
            if (c.command) {
              const auto& serve = std::get<AcpSub::Serve>(c.command->value);
              acp.port = serve.port;
              acp.host = serve.host;
            }
            return CliAction{std::move(acp)};
          } else if constexpr (std::is_same_v<T, Cmd::Prompt>) {
            return prompt_action(support::text::join(c.text, " "));
          }
        },
        cli.command->value);
  }

  if (!cli.prompt_words.empty()) {
    std::string joined = support::text::join(cli.prompt_words, " ");
    // `velq "  "` is refused here instead of sending a blank prompt to the model.
    if (is_blank(joined)) {
      return std::unexpected(CliError(CliErrorKind::Unknown,
                                      "empty prompt: provide a subcommand (run `velq --help`) or a prompt string")
                                          .as_usage());
    }
    return prompt_action(joined);
  }

  // Without a way to ask, stdin is taken for a terminal, so the program does not try to read it to
  // its end.
  bool terminal = env.stdin_is_terminal ? env.stdin_is_terminal() : true;
  if (!terminal) {
    std::string piped = env.read_stdin ? env.read_stdin() : std::string();
    std::string trimmed(support::text::trim_unicode_ws(piped));
    // Piped text becomes the prompt with its outer white space removed. Blank input falls through
    // to the interactive session below.
    if (!trimmed.empty()) return prompt_action(trimmed);
  }
  return CliAction{CliAction::Repl{allowed_tools, *model, cli.base_commit, cli.reasoning_effort, cli.allow_broad_cwd,
                                   cli.auth, resolved_mode(), typed_mode.has_value()}};
}

std::expected<ParseOutcome, CliError> parse_args(const std::vector<std::string>& args, const ConversionEnv& env) {
  // A leading slash on the first word takes the whole line away from the grammar. Options behind
  // it are not parsed here but go into the joined text.
  if (!args.empty() && !args[0].empty() && args[0][0] == '/') {
    if (!env.slash_command_action) {
      return std::unexpected(CliError(CliErrorKind::Unknown, "unknown subcommand: " + args[0]).as_usage());
    }
    // convert_cli_to_action makes this check itself, but this road does not pass through it.
    if (auto refused = permission_variable_error(env)) return std::unexpected(std::move(*refused));
    auto action = env.slash_command_action(support::text::join(args, " "), args[0], env);
    if (!action) return std::unexpected(action.error());
    return ParseOutcome{std::move(*action)};
  }
  auto topic = help_topic_road(args);
  if (!topic) return std::unexpected(topic.error());
  // The outer value says that the road ran without error, the inner one whether it found an
  // answer. An empty inner value sends the line on to the grammar.
  if (*topic) return ParseOutcome{std::move(**topic)};

  auto cli = parse_grammar(args);
  if (!cli) {
    // Help and version text arrive as a failure of the grammar but are a successful outcome for
    // the caller; what remains is a real error.
    if (auto* display = std::get_if<GrammarDisplay>(&cli.error().value)) return ParseOutcome{*display};
    return std::unexpected(std::get<CliError>(std::move(cli.error().value)));
  }
  auto action = convert_cli_to_action(std::move(*cli), env);
  if (!action) return std::unexpected(action.error());
  return ParseOutcome{std::move(*action)};
}

}  // namespace velq::cli::args
