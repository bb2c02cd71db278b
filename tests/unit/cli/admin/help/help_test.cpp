/*
 * Checks the help texts of the command line and the REPL against wording written out here, while
 * the slash command listing is taken live from the commands module. The full usage text is
 * compared as fixed head, listing, resume-safe line and tail, in that order. Topic pages are
 * driven by one table, whose rows are matched after wrapped lines are joined back together. The
 * hidden command list is passed to the usage and REPL renderers, and tests run them with and
 * without it to show that it does the filtering. JSON forms are compared with the text forms,
 * except for the export topic, which has its own structure.
 */
#include "cli/admin/help.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/slash_command_help.h"
#include "commands/slash_command_table.h"
#include "support/build_info.h"
#include "support/text.h"
#include "support/text_cells.h"

namespace velq::cli::help {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The commands the program recognises but does not carry out: never shown.
const auto& kHidden = commands::UNIMPLEMENTED_SLASH_COMMANDS;

// Everything before the slash listing, compared byte for byte, so a change to the printed usage
// must be repeated here. Adjacent literals are joined with nothing between them: a row ends only
// where "\n" is written, which is why the --compact row can span two literals. The last heading
// ends in one line feed and the listing starts right below it.
const std::string kUsageHead =
    std::string("velq v") + support::build_info::kVersion +
    "\n"
    "\n"
    "Usage:\n"
    "  velq [--model MODEL] [--allowedTools TOOL[,TOOL...]]\n"
    "      Start the interactive REPL\n"
    "  velq [--model MODEL] [--output-format text|json] prompt TEXT\n"
    "      Send one prompt and exit\n"
    "  velq [--model MODEL] [--output-format text|json] TEXT\n"
    "      Shorthand non-interactive prompt mode\n"
    "  velq --resume [SESSION.jsonl|session-id|latest] [/status] [/compact] [...]\n"
    "      Inspect or maintain a saved session without entering the REPL\n"
    "  velq help\n"
    "      Alias for --help\n"
    "  velq version\n"
    "      Alias for --version\n"
    "  velq status\n"
    "      Show the current local workspace status snapshot\n"
    "  velq sandbox\n"
    "      Show the current sandbox isolation snapshot\n"
    "  velq doctor\n"
    "      Diagnose local auth, config, workspace, and sandbox health\n"
    "  velq login\n"
    "      Import OAuth credentials from Claude Code's keychain\n"
    "  velq logout\n"
    "      Clear saved OAuth credentials from keychain and file\n"
    "  velq acp [serve]\n"
    "      Run the ACP JSON-RPC stdio server for editor integrations (aliases: --acp, -acp)\n"
    "  velq dump-manifests [--manifests-dir PATH]\n"
    "  velq bootstrap-plan\n"
    "  velq agents\n"
    "  velq mcp\n"
    "  velq skills\n"
    "  velq system-prompt [--cwd PATH] [--date YYYY-MM-DD]\n"
    "  velq init\n"
    "  velq export [--session SESSION] [--output PATH]\n"
    "      Dump the latest (or named) session as markdown; writes to PATH or stdout\n"
    "\n"
    "Flags:\n"
    "  --model MODEL              Override the active model\n"
    "  --auth MODE                Auth mode: subscription, proxy, or api-key\n"
    "  --output-format FORMAT     Non-interactive output format: text or json\n"
    "  --compact                  Strip tool call details; print only the final assistant text (text mode only; "
    "useful for piping)\n"
    "  --permission-mode MODE     Set read-only, workspace-write, or danger-full-access\n"
    "  --dangerously-skip-permissions  Skip all permission checks\n"
    "  --allowedTools TOOLS       Restrict enabled tools (repeatable; comma-separated aliases\n"
    "                              supported). ACP session-injected MCP servers bypass this.\n"
    "  --version, -V              Print version and build information locally\n"
    "\n"
    "Interactive slash commands:\n";

// One printed line, split over several literals. It is written out instead of being built from the
// command table, so a change to a resume-safe command or its argument hint must be made here too.
// Entries are parted by ", ", and the hidden-command test depends on that when it searches the
// line.
const std::string kResumeSafeLine =
    "Resume-safe commands: /help, /status, /sandbox, /compact, /clear [--confirm], /cost, "
    "/config [env|hooks|model|plugins], /mcp [list|show <server>|help], /memory, /init, /diff, /version, "
    "/export [file], /agents [list|help], /skills [list|install <path>|help|<skill> [args]], /doctor, /stats, "
    "/history [count], /tokens, /cache, /providers, /undo\n";

// The closing part of the usage text. Its final line feed is the last byte of the whole output,
// and the JSON message keeps it as well.
const std::string kUsageTail =
    "Session shortcuts:\n"
    "  REPL turns auto-save to .velq/sessions/<session-id>.jsonl\n"
    "  Use `latest` with --resume, /resume, or /session switch to target the newest saved session\n"
    "  Use /session list in the REPL to browse managed sessions\n"
    "Examples:\n"
    "  velq --model claude-opus \"summarize this repo\"\n"
    "  velq --output-format json prompt \"explain src/main.rs\"\n"
    "  velq --compact \"summarize Cargo.toml\" | wc -l\n"
    "  velq --allowedTools read,glob \"summarize Cargo.toml\"\n"
    "  velq --resume latest\n"
    "  velq --resume latest /status /diff /export notes.txt\n"
    "  velq agents\n"
    "  velq mcp show my-server\n"
    "  velq /skills\n"
    "  velq doctor\n"
    "  velq init\n"
    "  velq export\n"
    "  velq export --output conversation.md\n";

// Collects the usage text in a string through print_help_to, so tests can compare it without
// capturing standard output.
std::string usage_text(HiddenCommands hidden) {
  std::string out;
  print_help_to(out, hidden);
  return out;
}

// True when a listing line of `text` offers the command `name`.
bool lists_command(std::string_view text, std::string_view name) {
  // The two-space indent limits the match to listing rows, so a mention in the middle of a line
  // does not count. The space added after the name stops a shorter name from matching a longer
  // one: "  /plan " does not match a row that starts with "  /planner".
  const std::string bare = "  /" + std::string(name);
  for (std::string_view line : support::text::split_lines(text)) {
    if (line.starts_with(bare + " ")) return true;
  }
  return false;
}

TEST(UsageText, IsTheFixedSectionsAroundTheLiveSlashListing) {
  // The listing has no line feed at its end, so "\n\n" closes its last row and leaves a blank
  // line. The resume-safe line carries its own line feed, so a single "\n" is enough for the blank
  // line after it.
  const std::string expected = kUsageHead + commands::render_slash_command_help_filtered(kHidden) + "\n\n" +
                               kResumeSafeLine + "\n" + kUsageTail;
  EXPECT_EQ(usage_text(kHidden), expected);
}

TEST(UsageText, JsonFormCarriesTheWholeTextWithItsFinalLineFeed) {
  const std::string text = usage_text(kHidden);
  const std::string out = render_help_output(true, kHidden);
  ASSERT_TRUE(out.ends_with("}\n"));
  // The raw bytes are checked before parsing, as parsing would lose indentation and key order. The
  // line feed after the version is escaped inside the JSON string, hence the doubled backslash.
  EXPECT_TRUE(out.starts_with(std::string("{\n  \"kind\": \"help\",\n  \"message\": \"velq v") + support::build_info::kVersion + "\\n"));
  const nlohmann::json value = nlohmann::json::parse(out);
  // The exact size rules out extra keys beside "kind" and "message".
  EXPECT_EQ(value.size(), 2u);
  EXPECT_EQ(value.at("kind"), "help");
  EXPECT_EQ(value.at("message"), text);
  EXPECT_EQ(render_help_output(false, kHidden), text);
}

TEST(UsageText, HiddenCommandsAreNeitherListedNorResumeSafe) {
  const std::string text = usage_text(kHidden);
  std::string resume_line;
  for (std::string_view line : support::text::split_lines(text)) {
    if (line.starts_with("Resume-safe commands: ")) resume_line = line;
  }
  // If the line were not found, resume_line would stay empty and every negative check below would
  // pass without testing anything, so the test stops here.
  ASSERT_TRUE(resume_line.starts_with("Resume-safe commands: ")) << resume_line;
  for (std::string_view name : kHidden) {
    EXPECT_FALSE(lists_command(text, name)) << name;
    // Each entry is followed by a comma, or by a space when it takes arguments, and the two checks
    // cover both shapes: "/plan," and "/plan [on|off]". The last entry has nothing after it, so a
    // comma is added to the line to let the same pattern match there.
    EXPECT_THAT(resume_line + ",", Not(HasSubstr(std::string("/").append(name) + ","))) << name;
    EXPECT_THAT(resume_line + ",", Not(HasSubstr(std::string("/").append(name) + " "))) << name;
  }
}

TEST(UsageText, TheHiddenListIsWhatFiltersResumeSafeCommands) {
  // "plan" is resume-safe in the table; only the hidden list keeps it out.
  const std::string shown = usage_text({});
  // The separators on both sides show that the entry stands as a whole item inside the resume-safe
  // list.
  EXPECT_THAT(shown, HasSubstr(", /plan [on|off], "));
  EXPECT_TRUE(lists_command(shown, "plan"));
  EXPECT_THAT(usage_text(kHidden), Not(HasSubstr("/plan [on|off]")));
}

// The columns a topic's values start at: "  " + a 17-column label.
constexpr std::size_t kValueColumn = 19;

// A topic's text with each wrapped value joined back onto its row.
std::string unwrapped(std::string_view text) {
  const std::string indent(kValueColumn, ' ');
  std::string out;
  for (std::string_view line : support::text::split_lines(text)) {
    // A wrapped line starts with 19 spaces, while a row with a label has text from column 2 on, so
    // the indent alone tells them apart. "  Purpose          create a" followed by an indented "b"
    // becomes "  Purpose          create a b".
    if (line.starts_with(indent)) {
      out += ' ';
      out += line.substr(kValueColumn);
    } else {
      // The line feed goes in front of each new row, not after it, so the result has none at its
      // end. Callers that match whole rows add one themselves.
      if (!out.empty()) out += '\n';
      out += line;
    }
  }
  return out;
}

// What one topic page must and must not say. The views refer to string literals, which live as
// long as the program, so the table owns no text.
struct TopicCase {
  HelpTopic topic;
  std::string_view slug;
  std::string_view title;
  // Rows (label and value as one line) the topic must hold, read unwrapped.
  std::vector<std::string_view> rows;
  // What the topic once claimed and no longer may.
  std::vector<std::string_view> stale = {};
};

// The order must be that of kHelpTopics, since the two are compared index by index; a new topic
// needs an entry at the same position. Rows are a selection, not the full page, and are written
// unwrapped with the label padding included.
const TopicCase kTopicCases[] = {
    {HelpTopic::Status,
     "status",
     "Status",
     {"  Usage            velq status [--output-format <format>]",
      "  Output           model, permissions, git state, config files, and sandbox status"}},
    {HelpTopic::Sandbox,
     "sandbox",
     "Sandbox",
     {"  Usage            velq sandbox [--output-format <format>]",
      "  Purpose          inspect the resolved sandbox and isolation state for the current directory"}},
    {HelpTopic::Doctor,
     "doctor",
     "Doctor",
     {"  Usage            velq doctor [--output-format <format>]",
      "  Output           a health report; asks whether the model's endpoint answers, but sends no prompt and "
      "resumes no session"},
     {"no provider request"}},
    {HelpTopic::Acp,
     "acp",
     "ACP / Zed",
     {"  Usage            velq acp [serve [--port N] [--host ADDR]]", "  Aliases          velq --acp \u00b7 velq -acp",
      "  Transport        JSON-RPC 2.0, one message per line (no Content-Length)",
      "  serve            a WebSocket server instead: port 8080 unless --port (0 picks a free one), 127.0.0.1 "
      "unless --host"},
     {"LSP-style", "Content-Length framed"}},
    {HelpTopic::Init,
     "init",
     "Init",
     {"  Usage            velq init [--output-format <format>]",
      "  Purpose          create .orvane/velloq/, .velq.json, .gitignore, and AGENTS.md (the instruction file) in "
      "the current project"},
     {"CLAUDE.md"}},
    {HelpTopic::State,
     "state",
     "State",
     {"  Usage            velq state [--output-format <format>]",
      "  Purpose          print .orvane/velloq/worker-state.json of the current directory",
      "  Produces state   not velq: a worker harness or CI job that keeps its state there",
      "  Exit codes       0 if state file exists and parses; 1 with actionable hint otherwise"},
     {"velq prompt <text>", "written by the interactive REPL"}},
    {HelpTopic::Export,
     "export",
     "Export",
     {"  Usage            velq export [--session <id|latest>] [--output <path>] [--output-format <format>]",
      "  Purpose          print a managed session's transcript as Markdown, or write it to --output",
      "  Defaults         --session latest (most recent managed session in .velq/sessions/)"},
     {"to JSON"}},
    {HelpTopic::Version,
     "version",
     "Version",
     {"  Usage            velq version [--output-format <format>]",
      "  Aliases          velq --version \u00b7 velq -V"}},
    {HelpTopic::SystemPrompt,
     "system-prompt",
     "System Prompt",
     {"  Usage            velq system-prompt [--cwd <path>] [--date YYYY-MM-DD] [--output-format <format>]",
      "  Options          --cwd overrides the workspace dir \u00b7 --date injects a deterministic date stamp"}},
    {HelpTopic::DumpManifests,
     "dump-manifests",
     "Dump Manifests",
     {"  Usage            velq dump-manifests [--manifests-dir <path>] [--output-format <format>]"}},
    {HelpTopic::BootstrapPlan,
     "bootstrap-plan",
     "Bootstrap Plan",
     {"  Usage            velq bootstrap-plan [--output-format <format>]",
      "  Output           phase names (text) or structured phase list (json) \u2014 primary output is the plan "
      "itself"}},
};

TEST(HelpTopics, TextBlocksAndSlugs) {
  // The sizes must agree before the loop runs, because it indexes this table by the length of
  // kHelpTopics and would otherwise read past the end of a shorter one.
  ASSERT_EQ(std::size(kTopicCases), kHelpTopics.size());
  for (std::size_t i = 0; i < kHelpTopics.size(); ++i) {
    const TopicCase& c = kTopicCases[i];
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(kHelpTopics[i], c.topic);
    // The slug is checked in both directions, so a topic cannot print one name and be looked up by
    // another.
    EXPECT_EQ(help_topic_slug(c.topic), c.slug);
    EXPECT_EQ(help_topic_from_slug(c.slug), c.topic);

    const std::string text = render_help_topic(c.topic);
    // The lines are views into text, which therefore has to stay alive and unchanged while they
    // are used.
    const std::vector<std::string_view> lines = support::text::split_lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.title);
    for (std::string_view line : lines) {
      // Width is measured in terminal cells, not bytes: the middle dot in some rows takes two
      // bytes in UTF-8 but one column.
      EXPECT_LE(support::text::cell_width(line), 80u) << line;
      EXPECT_FALSE(line.ends_with(' ')) << line;
      // A line break never parts an option from its value.
      EXPECT_EQ(std::count(line.begin(), line.end(), '['), std::count(line.begin(), line.end(), ']')) << line;
    }
    // Wrapping only moved words to the next line: joined back, each row is
    // whole, and words were not cut.
    const std::string rows = unwrapped(text);
    // The line feed added to both sides ties the match to the end of a row, so a value with extra
    // words after it fails. It also lets the last row match, as the joined text has no line feed
    // there.
    for (std::string_view row : c.rows) EXPECT_THAT(rows + "\n", HasSubstr(std::string(row) + "\n"));
    // Searching the joined text matters here: a stale phrase broken across two lines would escape
    // a search of the wrapped form.
    for (std::string_view claim : c.stale) EXPECT_THAT(rows, Not(HasSubstr(std::string(claim))));
    // Printed as text: the block and exactly one line feed.
    EXPECT_EQ(render_help_topic_output(c.topic, false), text + "\n");
  }
  // At least one topic is long enough to need the wrapping checked above.
  EXPECT_NE(render_help_topic(HelpTopic::Init), unwrapped(render_help_topic(HelpTopic::Init)));
}

TEST(HelpTopics, SlugLookupIsExact) {
  // Each word is a near miss for a different kind of leniency: empty input, wrong case, a trailing
  // space, an underscore for a hyphen, and a missing last letter. "help" and "config" are
  // plausible words that name no topic.
  for (std::string_view word : {"", "Status", "status ", "help", "config", "system_prompt", "dump-manifest"}) {
    EXPECT_EQ(help_topic_from_slug(word), std::nullopt) << word;
  }
}

// A JSON reader lays the text out at its own width, so the message holds
// each row on one line, as the terminal's text reads joined back.
TEST(HelpTopics, JsonOfEveryTopicButExportHasFourKeys) {
  for (const TopicCase& c : kTopicCases) {
    // Export gives structured fields instead of a message, so it has a test of its own.
    if (c.topic == HelpTopic::Export) continue;
    SCOPED_TRACE(c.slug);
    const std::string text = unwrapped(render_help_topic(c.topic));
    // The slug serves as both "topic" and "command". Comparing whole objects means a fifth key
    // would fail as well.
    const nlohmann::json expected{{"kind", "help"}, {"topic", c.slug}, {"command", c.slug}, {"message", text}};
    const std::string out = render_help_topic_output(c.topic, true);
    EXPECT_EQ(nlohmann::json::parse(out), expected);
    EXPECT_TRUE(out.ends_with("}\n"));
    // Together with the check above, this allows exactly one line feed after the closing brace.
    EXPECT_FALSE(out.ends_with("}\n\n"));
  }
  // The ACP row is too long for 80 columns and is wrapped in the terminal text. Finding it between
  // two line feeds shows that the message holds it on a single line.
  const std::string acp = help_topic_json(HelpTopic::Acp).at("message");
  EXPECT_THAT(acp, HasSubstr("\n  serve            a WebSocket server instead: port 8080 unless --port (0 picks a "
                             "free one), 127.0.0.1 unless --host\n"));
}

TEST(HelpTopics, JsonIsPrettyWithKeysInByteOrder) {
  // Sorted keys put "command" first and "topic" last. Line feeds in the message are escaped, while
  // the middle dot stays as plain UTF-8 and is not turned into an escape sequence.
  EXPECT_EQ(render_help_topic_output(HelpTopic::Version, true),
            "{\n"
            "  \"command\": \"version\",\n"
            "  \"kind\": \"help\",\n"
            "  \"message\": \"Version\\n"
            "  Usage            velq version [--output-format <format>]\\n"
            "  Aliases          velq --version \u00b7 velq -V\\n"
            "  Purpose          print the velq CLI version and build metadata\\n"
            "  Formats          text (default), json\\n"
            "  Related          velq doctor (full build/auth/config diagnostic)\",\n"
            "  \"topic\": \"version\"\n"
            "}\n");
}

TEST(HelpTopics, ExportJsonIsStructured) {
  // In a raw string the indentation and line ends are part of the value, so reformatting this
  // block would break the comparison. The line break before the closing parenthesis is the single
  // line feed the output ends with. Keys are sorted at each level, but arrays keep their given
  // order, so the options must stay in this sequence.
  EXPECT_EQ(render_help_topic_output(HelpTopic::Export, true),
            R"({
  "command": "export",
  "defaults": {
    "output": "standard output when omitted",
    "session": "latest",
    "session_source": ".velq/sessions/"
  },
  "formats": [
    "text",
    "json"
  ],
  "kind": "help",
  "options": [
    {
      "default": "latest",
      "description": "managed session to export",
      "name": "--session",
      "value": "<id|latest>"
    },
    {
      "aliases": [
        "-o"
      ],
      "description": "write the exported transcript to this path",
      "name": "--output",
      "value": "<path>"
    },
    {
      "default": "text",
      "description": "format for the command result envelope",
      "name": "--output-format",
      "value": "<format>",
      "values": [
        "text",
        "json"
      ]
    },
    {
      "aliases": [
        "-h"
      ],
      "description": "show help for the export command",
      "name": "--help"
    }
  ],
  "purpose": "print a managed session's transcript as Markdown, or write it to --output",
  "related": [
    "/session list",
    "velq --resume latest"
  ],
  "topic": "export",
  "usage": "velq export [--session <id|latest>] [--output <path>] [--output-format <format>]"
}
)");
}

// The key rows of /help, up to the blank line before the slash commands.
std::string repl_bindings(const std::string& text) { return text.substr(0, text.find("\n\n") + 2); }

TEST(ReplHelp, KeyBindingsThenTheGroupedHelp) {
  const std::string text = render_repl_help(kHidden);
  const std::string bindings = repl_bindings(text);
  // repl_bindings keeps the blank line that ends the key rows, so the two parts join with no
  // separator between them.
  EXPECT_EQ(text, bindings + commands::render_slash_command_help_filtered(kHidden));
  EXPECT_TRUE(bindings.starts_with("REPL\n  /exit "));
  // The editing keys come from the key table of the REPL that asks.
  EXPECT_THAT(bindings, HasSubstr("  Ctrl-J / Shift-Enter    Insert a newline\n"));
  EXPECT_THAT(bindings, HasSubstr("  Ctrl-R                  Reverse-search prompt history\n"));
  EXPECT_THAT(bindings, HasSubstr("  Ctrl-U                  Delete to the start of the line\n"));
  // The same key is described differently by the two tables: the default one deletes to the start
  // of the line, the full-screen one clears the input. This shows that the rows follow the table
  // passed in.
  EXPECT_THAT(repl_bindings(render_repl_help(kHidden, term::KeyTable::fullscreen)),
              HasSubstr("  Ctrl-U                  Clear the input\n"));
  // Every row fits an 80-column terminal.
  std::size_t start = 0;
  // Walks from one line feed to the next, so nl - start is the length of a row without its line
  // feed. The bindings end in a line feed, so the last row is measured too. The length is in
  // bytes, which holds rows with multi-byte characters to a stricter limit than their width on
  // screen.
  for (std::size_t nl; (nl = bindings.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(nl - start, 80u) << bindings.substr(start, nl - start);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_THAT(text, HasSubstr("\nSlash commands\n  Start here        /status, /diff, /agents, /skills, /commit\n"));
  // The line feeds on both sides require each category to stand alone on its line, so the word
  // inside a description does not count.
  for (const char* category : {"\nSession\n", "\nTools\n", "\nConfig\n", "\nDebug\n"}) {
    EXPECT_THAT(text, HasSubstr(category));
  }
}

TEST(ReplHelp, LeavesOutTheHiddenCommands) {
  const std::string text = render_repl_help(kHidden);
  // The key bindings name /exit on purpose; the listing after them must not.
  const std::string listing = text.substr(repl_bindings(text).size());
  // The slice above is needed because the key rows start with "  /exit ", which lists_command
  // would take for a listing row.
  for (std::string_view name : kHidden) EXPECT_FALSE(lists_command(listing, name)) << name;
  // Shown commands are still there, hidden ones appear once the list is empty.
  EXPECT_TRUE(lists_command(text, "status"));
  EXPECT_TRUE(lists_command(text, "compact"));
  // An empty list hides nothing. Finding "exit" and "cron" here shows that they are known to the
  // table and that only the filter kept them out.
  const std::string unfiltered = render_repl_help({});
  EXPECT_TRUE(lists_command(unfiltered, "exit"));
  EXPECT_TRUE(lists_command(unfiltered, "cron"));
}

TEST(Printers, WriteTheirOutputToStandardOutput) {
  testing::internal::CaptureStdout();
  // The printers report success through their return value, so a failed write ends the test before
  // the output is compared.
  ASSERT_TRUE(print_help_topic(HelpTopic::Status, false));
  ASSERT_TRUE(print_help_topic(HelpTopic::Export, true));
  ASSERT_TRUE(print_help(false, kHidden));
  const std::string out = testing::internal::GetCapturedStdout();
  // Joining the three outputs directly proves that the printers add nothing of their own: an extra
  // line feed after any of them would break the equality.
  EXPECT_EQ(out, render_help_topic_output(HelpTopic::Status, false) +
                     render_help_topic_output(HelpTopic::Export, true) + usage_text(kHidden));
}

}  // namespace
}  // namespace velq::cli::help
