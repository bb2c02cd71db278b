/*
 * Runs command lines through SlashCommand::parse and checks its three outcomes: an empty optional
 * for text that is not a command, a filled variant, or an error carrying a message. Accepted and
 * rejected lines sit in tables, and the rejected ones get their detail block from the help
 * renderer, so those expectations follow the help text. A later test spells out a few messages
 * literally to pin the layout itself. PrintTo stands outside the unnamed namespace because
 * GoogleTest finds it by argument-dependent lookup, which would not look in there. The last tests
 * cover the error builders and the name each variant reports.
 */
#include "commands/slash_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/slash_command_help.h"

namespace commands {

// Failure output names the variant instead of dumping bytes.
void PrintTo(const SlashCommand& command, std::ostream* os) {
  *os << command.slash_name() << " (variant " << command.value.index() << ")";
}

namespace {

using C = SlashCommand;

// Lets a table row name just the alternative and its payload: C::Pr{"fix"} converts to the variant
// and is then moved into the command.
SlashCommand cmd(C::Variant value) { return SlashCommand{std::move(value)}; }

// A slash counts only as the first character after leading whitespace, so "hello /status" is plain
// text, and so is a line starting with a backslash. Empty and blank input belong here too and are
// not errors.
TEST(SlashCommandParse, TextThatIsNotASlashCommand) {
  for (const char* input : {"help", "", "   ", "\t\n", "hello /status", "\\status"}) {
    const auto result = SlashCommand::parse(input);
    // The result has two layers. The outer one says that parsing did not fail, and only then may
    // the inner optional be read to see that no command was found.
    ASSERT_TRUE(result.has_value()) << input;
    EXPECT_FALSE(result->has_value()) << input;
  }
}

// Here a slash was typed but no name follows, which is an error and not plain text. Repeated
// slashes do not form a name, and the no-break space in the last input counts as whitespace.
TEST(SlashCommandParse, MissingNameIsTheBareMessage) {
  for (const char* input : {"/", "///", "  /   ", "/\u00a0"}) {
    const auto result = SlashCommand::parse(input);
    ASSERT_FALSE(result.has_value()) << input;
    // Compares the entire message, so this error must come without the usage row and detail block
    // that other errors carry.
    EXPECT_EQ(result.error().message,
              "Slash command name is missing. Use /help to list available slash commands.");
  }
}

// The expected command is compared by value, so both the alternative and its arguments have to
// match.
struct GoodCase {
  const char* input;
  SlashCommand expected;
};

// Names match by exact case: "/Status" becomes Unknown and keeps the typed spelling. Several names
// share one variant: "/skill" gives Skills, "/providers" gives Doctor, and "/cache" and "/tokens"
// give Stats. Being listed in the command table is not enough to be recognised, as "/approve" and
// its alias "/y" also become Unknown. Unknown holds only the name, so "/quit now" loses its
// argument.
TEST(SlashCommandParse, GoodCommandLines) {
  // Spacing depends on the command. Free text keeps its inner runs, as in "/pr fix  the   bug",
  // while arguments split into words are rejoined with single spaces, so "/config set theme dark
  // blue" stores "dark blue" and the JSON for "/mcp add-json" is squeezed the same way. "/skills
  // install" mixes both: one space after "install", then the path untouched. Some actions are also
  // rewritten: "/session delete abc --force" yields "delete-force", "/mcp -h" yields "help", and
  // "/plugin marketplace" yields "available".
  const std::vector<GoodCase> cases = {
      {"  /status  ", cmd(C::Status{})},
      {"/Status", cmd(C::Unknown{"Status"})},
      {"//help", cmd(C::Help{})},
      {"/ help", cmd(C::Help{})},
      {"/pr fix  the   bug", cmd(C::Pr{"fix  the   bug"})},
      {"/pr", cmd(C::Pr{})},
      {"/pr\u00a0fix", cmd(C::Pr{"fix"})},
      // A second slash leaves no rest, so free text is dropped.
      {"//pr fix", cmd(C::Pr{})},
      {"/bughunter src/", cmd(C::Bughunter{"src/"})},
      {"/resume s.jsonl", cmd(C::Resume{"s.jsonl"})},
      {"/cron add 0 * * * * x", cmd(C::Cron{"add 0 * * * * x"})},
      {"/add-dir ../other", cmd(C::AddDir{"../other"})},
      {"/teleport main.rs", cmd(C::Teleport{"main.rs"})},
      {"/teleport  a  b ", cmd(C::Teleport{"a  b"})},
      {"/config", cmd(C::Config{})},
      {"/config hooks", cmd(C::Config{"hooks"})},
      {"/config set theme dark  blue", cmd(C::ConfigSet{"theme", "dark blue"})},
      {"/config SET a b", cmd(C::ConfigSet{"a", "b"})},
      {"/auth", cmd(C::Auth{})},
      {"/auth api-key", cmd(C::Auth{"api-key"})},
      {"/permissions", cmd(C::Permissions{})},
      {"/permissions danger-full-access", cmd(C::Permissions{"danger-full-access"})},
      {"/clear", cmd(C::Clear{false})},
      {"/clear --confirm", cmd(C::Clear{true})},
      {"/model", cmd(C::Model{})},
      {"/model opus", cmd(C::Model{"opus"})},
      {"/history 20", cmd(C::History{"20"})},
      {"/skills", cmd(C::Skills{})},
      {"/skills   install   ./x", cmd(C::Skills{"install ./x"})},
      {"/skills install\t./a  b", cmd(C::Skills{"install ./a  b"})},
      {"/skills installer", cmd(C::Skills{"installer"})},
      {"/skill list", cmd(C::Skills{"list"})},
      {"/skills review  this", cmd(C::Skills{"review  this"})},
      {"/agents", cmd(C::Agents{})},
      {"/agents list", cmd(C::Agents{"list"})},
      {"/agents --help", cmd(C::Agents{"--help"})},
      {"/providers", cmd(C::Doctor{})},
      {"/cache", cmd(C::Stats{})},
      {"/tokens", cmd(C::Stats{})},
      {"/undo", cmd(C::Undo{})},
      {"/approve", cmd(C::Unknown{"approve"})},
      {"/y", cmd(C::Unknown{"y"})},
      {"/quit now", cmd(C::Unknown{"quit"})},
      {"/session", cmd(C::Session{})},
      {"/session list", cmd(C::Session{"list", std::nullopt})},
      {"/session fork", cmd(C::Session{"fork", std::nullopt})},
      {"/session fork experiment", cmd(C::Session{"fork", "experiment"})},
      {"/session switch abc", cmd(C::Session{"switch", "abc"})},
      {"/session delete abc", cmd(C::Session{"delete", "abc"})},
      {"/session delete abc --force", cmd(C::Session{"delete-force", "abc"})},
      {"/mcp", cmd(C::Mcp{})},
      {"/mcp list", cmd(C::Mcp{"list", std::nullopt})},
      {"/mcp help", cmd(C::Mcp{"help", std::nullopt})},
      {"/mcp serve", cmd(C::Mcp{"serve", std::nullopt})},
      {"/mcp -h", cmd(C::Mcp{"help", std::nullopt})},
      {"/mcp --help", cmd(C::Mcp{"help", std::nullopt})},
      {"/mcp show fs", cmd(C::Mcp{"show", "fs"})},
      {"/mcp remove fs", cmd(C::Mcp{"remove", "fs"})},
      {"/mcp enable fs", cmd(C::Mcp{"enable", "fs"})},
      {"/mcp disable fs", cmd(C::Mcp{"disable", "fs"})},
      {"/mcp reconnect fs", cmd(C::Mcp{"reconnect", "fs"})},
      {"/mcp add-json fs {\"command\":   \"npx\"}", cmd(C::Mcp{"add-json", "fs {\"command\": \"npx\"}"})},
      {"/plugin", cmd(C::Plugins{})},
      {"/marketplace", cmd(C::Plugins{})},
      {"/plugins list", cmd(C::Plugins{"list", std::nullopt})},
      {"/plugin available", cmd(C::Plugins{"available", std::nullopt})},
      {"/plugin marketplace", cmd(C::Plugins{"available", std::nullopt})},
      {"/plugin marketplace available", cmd(C::Plugins{"available", std::nullopt})},
      {"/plugin add ./my  plugin", cmd(C::Plugins{"add", "./my plugin"})},
      {"/plugin install ./p", cmd(C::Plugins{"install", "./p"})},
      {"/plugin enable demo", cmd(C::Plugins{"enable", "demo"})},
      {"/plugin disable demo", cmd(C::Plugins{"disable", "demo"})},
      {"/plugin remove demo@external", cmd(C::Plugins{"remove", "demo@external"})},
      {"/plugin uninstall demo@external", cmd(C::Plugins{"uninstall", "demo@external"})},
      {"/plugin update demo@external", cmd(C::Plugins{"update", "demo@external"})},
  };
  for (const GoodCase& c : cases) {
    const auto result = SlashCommand::parse(c.input);
    // The streamed error is evaluated only when the assertion fails, which is the one case where
    // the result holds an error to read.
    ASSERT_TRUE(result.has_value()) << c.input << "\n" << result.error().message;
    ASSERT_TRUE(result->has_value()) << c.input;
    // The first dereference unwraps the result and the second the optional; the two assertions
    // above make both valid.
    EXPECT_EQ(**result, c.expected) << c.input;
  }
}

// The parts from which the complete error text is put together. The message and usage own their
// strings because some rows build them by concatenation.
struct BadCase {
  const char* input;
  std::string message;  // the first line
  std::string usage;    // the value of the usage row
  // Names the table row, not necessarily the word that was typed: "/marketplace enable" expects
  // the block of "plugin".
  const char* detail;   // the row whose detail block follows; nullptr for none
};

// For "/status now" this gives the message, a line break and the usage row "/status", then a blank
// line and the help block of "status". Using the real renderer means that a change to a summary or
// hint needs no edit in the table of rejected lines.
std::string expected_error(const BadCase& c) {
  std::string text = c.message + "\n  Usage            " + c.usage;
  if (c.detail != nullptr) {
    const auto detail = render_slash_command_help_detail(c.detail);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the check below keeps an empty optional from being dereferenced.
    EXPECT_TRUE(detail.has_value()) << c.detail;
    if (detail) text += "\n\n" + *detail;
  }
  return text;
}

// The number of arguments is judged before their content: "/clear a b" reports the usage, although
// "a" alone would be an unsupported argument. Values are case-sensitive, so "/auth API-KEY" is
// refused, with one exception: "set" after "/config" is matched in any case, which is why "/config
// Set" complains about its missing key and value and not about an unknown section.
TEST(SlashCommandParse, BadCommandLinesCarryUsageAndDetail) {
  // Shared because "/session list all" shows this text twice, in the first line and in the usage
  // row, while an unknown action shows it in the usage row only.
  const std::string session_usage =
      "/session [list|switch <session-id>|fork [branch-name]|delete <session-id> [--force]]";
  // Written out in full instead of being read from the command table, so the parser's own wording
  // is pinned independently.
  const std::string plugin_usage =
      "/plugin [list|available|marketplace|add <path>|install <path>|enable <name>|disable "
      "<name>|remove <id>|uninstall <id>|update <id>]";
  // Follows "Unknown /mcp action '...'. " for any action that is not accepted. That includes "/mcp
  // help me", because "help" is an action only when it stands alone.
  const std::string mcp_unknown =
      "Use list, show, add-json, remove, reconnect, enable, disable, or help.";
  // Lists more actions than the hint of the "mcp" table row, which stops at list, show and help.
  // The usage row and the detail block below it therefore differ for this command.
  const std::string mcp_usage = "/mcp [list|show|add-json|remove|reconnect|enable|disable|help]";
  // Common ending of the unknown-action messages, which say "/plugin" even when the line began
  // with "/plugins" or "/marketplace".
  const std::string plugin_unknown =
      "Use list, available, marketplace, add <path>, install <path>, enable <name>, disable "
      "<name>, remove <id>, uninstall <id>, or update <id>.";
  // Names are treated in two ways. Plugin and skill aliases are reported under one main name, so
  // "/plugins install" asks for "/plugin install <path>", but "/cache x" and "/providers x" keep
  // the typed name even though they share a variant with another command. "//teleport main.rs"
  // fails as if no target were given, because the second slash drops the rest of the line.
  // "/agents list  help" quotes the rest with its double space intact. "/login" and "/logout" are
  // refused with or without arguments.
  const std::vector<BadCase> cases = {
      {"/status now", "Unexpected arguments for /status.", "/status", "status"},
      {"/cache x", "Unexpected arguments for /cache.", "/cache", "cache"},
      {"/providers x", "Unexpected arguments for /providers.", "/providers", "providers"},
      {"/security-review auth", "Unexpected arguments for /security-review.",
       "/security-review", "security-review"},
      {"/teleport", "Usage: /teleport <symbol-or-path>", "/teleport <symbol-or-path>",
       "teleport"},
      {"//teleport main.rs", "Usage: /teleport <symbol-or-path>", "/teleport <symbol-or-path>",
       "teleport"},
      {"/login", "This auth flow was removed. Set ANTHROPIC_API_KEY or use --auth instead.", "",
       nullptr},
      {"/logout now", "This auth flow was removed. Set ANTHROPIC_API_KEY or use --auth instead.",
       "", nullptr},
      {"/model a b", "Usage: /model [model]", "/model [model]", "model"},
      {"/history 1 2", "Usage: /history [count]", "/history [count]", "history"},
      {"/permissions admin",
       "Unsupported /permissions mode 'admin'. Use read-only, workspace-write, or "
       "danger-full-access.",
       "/permissions [read-only|workspace-write|danger-full-access]", "permissions"},
      {"/permissions read-only now",
       "Usage: /permissions [read-only|workspace-write|danger-full-access]",
       "/permissions [read-only|workspace-write|danger-full-access]", "permissions"},
      {"/auth API-KEY", "Unsupported /auth mode 'API-KEY'. Use subscription, proxy, or api-key.",
       "/auth [subscription|proxy|api-key]", "auth"},
      {"/auth proxy x", "Usage: /auth [subscription|proxy|api-key]",
       "/auth [subscription|proxy|api-key]", "auth"},
      {"/clear --force", "Unsupported /clear argument '--force'. Use /clear or /clear --confirm.",
       "/clear [--confirm]", "clear"},
      {"/clear a b", "Usage: /clear [--confirm]", "/clear [--confirm]", "clear"},
      {"/config set a", "Usage: /config set <key> <value>", "/config set <key> <value>",
       "config"},
      {"/config Set", "Usage: /config set <key> <value>", "/config set <key> <value>", "config"},
      {"/config Hooks",
       "Unsupported /config section 'Hooks'. Use env, hooks, model, plugins, or `set <key> "
       "<value>`.",
       "/config [env|hooks|model|plugins|set <key> <value>]", "config"},
      {"/config env hooks", "Usage: /config [env|hooks|model|plugins|set <key> <value>]",
       "/config [env|hooks|model|plugins|set <key> <value>]", "config"},
      {"/agents show x",
       "Unexpected arguments for /agents: show x. Use /agents, /agents list, or /agents help.",
       "/agents [list|help]", "agents"},
      {"/agents list  help",
       "Unexpected arguments for /agents: list  help. Use /agents, /agents list, or /agents "
       "help.",
       "/agents [list|help]", "agents"},
      {"/skills install", "Usage: /skills install <path>", "/skills install <path>", "skills"},
      {"/skill   install  ", "Usage: /skills install <path>", "/skills install <path>",
       "skills"},
      // session
      {"/session switch", "Usage: /session switch <session-id>", "/session switch <session-id>",
       "session"},
      {"/session delete", "Usage: /session delete <session-id> [--force]",
       "/session delete <session-id> [--force]", "session"},
      {"/session list all", "Usage: " + session_usage, session_usage, "session"},
      {"/session fork a b", "Unexpected arguments for /session fork.",
       "/session fork [branch-name]", "session"},
      {"/session switch a b", "Unexpected arguments for /session switch.",
       "/session switch <session-id>", "session"},
      {"/session delete abc --hard",
       "Unsupported /session delete flag '--hard'. Use --force to skip confirmation.",
       "/session delete <session-id> [--force]", "session"},
      {"/session delete a --force x", "Unexpected arguments for /session delete.",
       "/session delete <session-id> [--force]", "session"},
      {"/session LIST",
       "Unknown /session action 'LIST'. Use list, switch <session-id>, fork [branch-name], or "
       "delete <session-id> [--force].",
       session_usage, "session"},
      // mcp
      {"/mcp show", "Usage: /mcp show <server>", "/mcp show <server>", "mcp"},
      {"/mcp remove", "Missing server name for /mcp remove.", "/mcp remove <name>", "mcp"},
      {"/mcp enable", "Missing server name for /mcp enable.", "/mcp enable <server>", "mcp"},
      {"/mcp disable", "Missing server name for /mcp disable.", "/mcp disable <server>", "mcp"},
      {"/mcp reconnect", "Missing server name for /mcp reconnect.", "/mcp reconnect <server>",
       "mcp"},
      {"/mcp add-json", "Missing arguments for /mcp add-json.", "/mcp add-json <name> <json>",
       "mcp"},
      {"/mcp add-json fs", "Missing arguments for /mcp add-json.", "/mcp add-json <name> <json>",
       "mcp"},
      {"/mcp list fs", "Usage: /mcp list", "/mcp list", "mcp"},
      {"/mcp show a b", "Unexpected arguments for /mcp show.", "/mcp show <server>", "mcp"},
      {"/mcp remove a b", "Unexpected arguments for /mcp remove.", "/mcp remove <name>", "mcp"},
      {"/mcp enable a b", "Unexpected arguments for /mcp enable.", "/mcp enable <server>", "mcp"},
      {"/mcp disable a b", "Unexpected arguments for /mcp disable.", "/mcp disable <server>",
       "mcp"},
      {"/mcp reconnect a b", "Unexpected arguments for /mcp reconnect.",
       "/mcp reconnect <server>", "mcp"},
      {"/mcp help me", "Unknown /mcp action 'help'. " + mcp_unknown, mcp_usage, "mcp"},
      {"/mcp LIST", "Unknown /mcp action 'LIST'. " + mcp_unknown, mcp_usage, "mcp"},
      // plugin, under each of its three names
      {"/plugin add", "Usage: /plugin add <path>", "/plugin add <path>", "plugin"},
      {"/plugins install", "Usage: /plugin install <path>", "/plugin install <path>", "plugin"},
      {"/marketplace enable", "Usage: /plugin enable <name>", "/plugin enable <name>", "plugin"},
      {"/plugin disable", "Usage: /plugin disable <name>", "/plugin disable <name>", "plugin"},
      {"/plugin remove", "Usage: /plugin remove <id>", "/plugin remove <id>", "plugin"},
      {"/plugin uninstall", "Usage: /plugin uninstall <id>", "/plugin uninstall <id>", "plugin"},
      {"/plugin update", "Usage: /plugin update <id>", "/plugin update <id>", "plugin"},
      {"/plugin list all", "Usage: /plugin list", "/plugin list", "plugin"},
      {"/plugin available now", "Usage: /plugin available", "/plugin available", "plugin"},
      {"/plugin marketplace list", "Usage: /plugin marketplace", "/plugin marketplace",
       "plugin"},
      {"/plugin marketplace available x", "Usage: /plugin marketplace", "/plugin marketplace",
       "plugin"},
      {"/plugin enable a b", "Unexpected arguments for /plugin enable.",
       "/plugin enable <name>", "plugin"},
      {"/plugin disable a b", "Unexpected arguments for /plugin disable.",
       "/plugin disable <name>", "plugin"},
      {"/plugin remove a b", "Unexpected arguments for /plugin remove.", "/plugin remove <id>",
       "plugin"},
      {"/plugin uninstall a b", "Unexpected arguments for /plugin uninstall.",
       "/plugin uninstall <id>", "plugin"},
      {"/plugin update a b", "Unexpected arguments for /plugin update.", "/plugin update <id>",
       "plugin"},
      {"/plugins frobnicate", "Unknown /plugin action 'frobnicate'. " + plugin_unknown,
       plugin_usage, "plugin"},
      {"/marketplace List", "Unknown /plugin action 'List'. " + plugin_unknown, plugin_usage,
       "plugin"},
  };
  for (const BadCase& c : cases) {
    const auto result = SlashCommand::parse(c.input);
    // Must be fatal: reading the error of a result that holds a command is undefined.
    ASSERT_FALSE(result.has_value()) << c.input;
    // One comparison covers message, usage row and detail block, so stray or missing blank lines
    // fail as well.
    EXPECT_EQ(result.error().message, expected_error(c)) << c.input;
  }
}

// These texts are literals and do not go through expected_error, so a layout change made in the
// renderer, which the table of rejected lines would follow silently, fails here.
TEST(SlashCommandParse, ErrorTextsInFull) {
  // The usage appears twice by design of the format: once for the failed call and once inside the
  // help block. Here the two are equal because the command takes no arguments.
  EXPECT_EQ(SlashCommand::parse("/status now").error().message,
            "Unexpected arguments for /status.\n"
            "  Usage            /status\n"
            "\n"
            "/status\n"
            "  Summary          Show current session status\n"
            "  Usage            /status\n"
            "  Category         Session\n"
            "  Resume           Supported with --resume SESSION.jsonl");
  // The block ends at the category because this row has neither aliases nor resume support, and
  // rows without a value are left out instead of being printed empty.
  EXPECT_EQ(SlashCommand::parse("/teleport").error().message,
            "Usage: /teleport <symbol-or-path>\n"
            "  Usage            /teleport <symbol-or-path>\n"
            "\n"
            "/teleport\n"
            "  Summary          Jump to a file or symbol by searching the workspace\n"
            "  Usage            /teleport <symbol-or-path>\n"
            "  Category         Tools");
  // The usage label and its padding stay even with nothing to show after them, and no blank line
  // or help block follows.
  EXPECT_EQ(SlashCommand::parse("/login").error().message,
            "This auth flow was removed. Set ANTHROPIC_API_KEY or use --auth instead.\n"
            "  Usage            ");
}

// Calls the two builders directly, without parse, to fix how they behave for a path of several
// words and for a name that has no help.
TEST(SlashCommandErrors, BuildersUsedByTheReportCommands) {
  // No hint: the usage is the bare path; the detail comes from the path's
  // first word, looked up ignoring case.
  EXPECT_EQ(usage_error("MCP list", "").message,
            "Usage: /MCP list\n  Usage            /MCP list\n\n" +
                *render_slash_command_help_detail("mcp"));
  // The second argument only selects the help block. As no row has that name, both the block and
  // the blank line before it are omitted, and the text ends with the usage.
  EXPECT_EQ(command_error("Boom.", "nosuchcommand", "/x").message,
            "Boom.\n  Usage            /x");
}

// The reported name depends on the variant alone, not on what was typed. "/marketplace" and
// "/plugin" both report "/plugins", "/tokens" reports "/stats", and any unrecognised name reports
// "/unknown".
TEST(SlashCommandName, EachVariantHasItsFixedName) {
  struct Case {
    const char* input;
    const char* slash_name;
  };
  const Case cases[] = {
      {"/help", "/help"},           {"/debug-tool-call", "/debug-tool-call"},
      {"/teleport x", "/teleport"}, {"/auth", "/auth"},
      {"/config", "/config"},       {"/config set a b", "/config"},
      {"/mcp", "/mcp"},             {"/marketplace", "/plugins"},
      {"/plugin", "/plugins"},      {"/agents", "/agents"},
      {"/skill", "/skills"},        {"/providers", "/doctor"},
      {"/tokens", "/stats"},        {"/history", "/history"},
      {"/undo", "/undo"},           {"/nope", "/unknown"},
  };
  for (const Case& c : cases) {
    const auto result = SlashCommand::parse(c.input);
    // The order of the two checks matters: the inner optional is reached only if parsing
    // succeeded.
    ASSERT_TRUE(result.has_value() && result->has_value()) << c.input;
    EXPECT_EQ((*result)->slash_name(), c.slash_name) << c.input;
  }
  // Every canonical name the parser knows parses to a variant named after it;
  // this keeps the name list in step with the variant order.
  for (const char* name :
       {"help", "status", "sandbox", "compact", "bughunter", "commit", "pr", "issue",
        "ultraplan", "debug-tool-call", "model", "permissions", "auth", "clear", "cost",
        "resume", "config", "mcp", "memory", "init", "diff", "version", "export", "session",
        "agents", "skills", "cron", "doctor", "vim", "upgrade", "stats", "share", "feedback",
        "files", "fast", "exit", "summary", "desktop", "brief", "advisor", "stickers",
        "insights", "thinkback", "release-notes", "security-review", "keybindings",
        "privacy-settings", "plan", "review", "tasks", "theme", "voice", "usage", "rename",
        "copy", "hooks", "context", "color", "effort", "branch", "rewind", "ide", "tag",
        "output-style", "add-dir", "history", "undo"}) {
    // Each name is parsed without arguments, so "teleport", which requires one, is not in this
    // list. Neither is "plugin", whose variant reports a different name. Both are covered by the
    // table above.
    const auto result = SlashCommand::parse(std::string("/") + name);
    ASSERT_TRUE(result.has_value() && result->has_value()) << name;
    EXPECT_EQ((*result)->slash_name(), std::string("/") + name);
    // An unrecognised name would already fail the comparison above, since it reports "/unknown";
    // this check makes the cause plain in the output.
    EXPECT_EQ((*result)->get_if<C::Unknown>(), nullptr) << name;
  }
}

}  // namespace
}  // namespace commands
