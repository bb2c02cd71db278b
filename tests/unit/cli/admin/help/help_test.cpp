#include "cli/admin/help.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/slash_command_help.h"
#include "commands/slash_command_table.h"
#include "support/text.h"
#include "support/build_info.h"

namespace velq::cli::help {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The commands the program recognises but does not carry out: never shown.
const auto& kHidden = commands::UNIMPLEMENTED_SLASH_COMMANDS;

const std::string kUsageHead =
    std::string("velq v") + support::build_info::kVersion + "\n"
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
    "  velq export [PATH] [--session SESSION] [--output PATH]\n"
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

const std::string kResumeSafeLine =
    "Resume-safe commands: /help, /status, /sandbox, /compact, /clear [--confirm], /cost, "
    "/config [env|hooks|model|plugins], /mcp [list|show <server>|help], /memory, /init, /diff, /version, "
    "/export [file], /agents [list|help], /skills [list|install <path>|help|<skill> [args]], /doctor, /stats, "
    "/history [count], /tokens, /cache, /providers, /undo\n";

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
    "  velq export conversation.md\n";

std::string usage_text(HiddenCommands hidden) {
  std::string out;
  print_help_to(out, hidden);
  return out;
}

// True when a listing line of `text` offers the command `name`.
bool lists_command(std::string_view text, std::string_view name) {
  const std::string bare = "  /" + std::string(name);
  for (std::string_view line : support::text::split_lines(text)) {
    if (line.starts_with(bare + " ")) return true;
  }
  return false;
}

TEST(UsageText, IsTheFixedSectionsAroundTheLiveSlashListing) {
  const std::string expected = kUsageHead + commands::render_slash_command_help_filtered(kHidden) + "\n\n" +
                               kResumeSafeLine + "\n" + kUsageTail;
  EXPECT_EQ(usage_text(kHidden), expected);
}

TEST(UsageText, JsonFormCarriesTheWholeTextWithItsFinalLineFeed) {
  const std::string text = usage_text(kHidden);
  const std::string out = render_help_output(true, kHidden);
  ASSERT_TRUE(out.ends_with("}\n"));
  EXPECT_TRUE(out.starts_with(std::string("{\n  \"kind\": \"help\",\n  \"message\": \"velq v") + support::build_info::kVersion + "\\n"));
  const nlohmann::json value = nlohmann::json::parse(out);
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
  ASSERT_TRUE(resume_line.starts_with("Resume-safe commands: ")) << resume_line;
  for (std::string_view name : kHidden) {
    EXPECT_FALSE(lists_command(text, name)) << name;
    EXPECT_THAT(resume_line + ",", Not(HasSubstr(std::string("/").append(name) + ","))) << name;
    EXPECT_THAT(resume_line + ",", Not(HasSubstr(std::string("/").append(name) + " "))) << name;
  }
}

TEST(UsageText, TheHiddenListIsWhatFiltersResumeSafeCommands) {
  // "plan" is resume-safe in the table; only the hidden list keeps it out.
  const std::string shown = usage_text({});
  EXPECT_THAT(shown, HasSubstr(", /plan [on|off], "));
  EXPECT_TRUE(lists_command(shown, "plan"));
  EXPECT_THAT(usage_text(kHidden), Not(HasSubstr("/plan [on|off]")));
}

struct TopicCase {
  HelpTopic topic;
  std::string_view slug;
  std::string_view text;
};

const TopicCase kTopicCases[] = {
    {HelpTopic::Status, "status",
     "Status\n"
     "  Usage            velq status [--output-format <format>]\n"
     "  Purpose          show the local workspace snapshot without entering the REPL\n"
     "  Output           model, permissions, git state, config files, and sandbox status\n"
     "  Formats          text (default), json\n"
     "  Related          /status \u00b7 velq --resume latest /status"},
    {HelpTopic::Sandbox, "sandbox",
     "Sandbox\n"
     "  Usage            velq sandbox [--output-format <format>]\n"
     "  Purpose          inspect the resolved sandbox and isolation state for the current directory\n"
     "  Output           namespace, network, filesystem, and fallback details\n"
     "  Formats          text (default), json\n"
     "  Related          /sandbox \u00b7 velq status"},
    {HelpTopic::Doctor, "doctor",
     "Doctor\n"
     "  Usage            velq doctor [--output-format <format>]\n"
     "  Purpose          diagnose local auth, config, workspace, sandbox, and build metadata\n"
     "  Output           local-only health report; no provider request or session resume required\n"
     "  Formats          text (default), json\n"
     "  Related          /doctor \u00b7 velq --resume latest /doctor"},
    {HelpTopic::Acp, "acp",
     "ACP / Zed\n"
     "  Usage            velq acp [serve]\n"
     "  Aliases          velq --acp \u00b7 velq -acp\n"
     "  Purpose          run the ACP JSON-RPC agent server over stdio for editor integrations\n"
     "  Transport        LSP-style Content-Length framed JSON-RPC on stdin/stdout\n"
     "  Sessions         session/new creates managed .velq sessions for the requested cwd\n"
     "  Related          velq --help"},
    {HelpTopic::Init, "init",
     "Init\n"
     "  Usage            velq init [--output-format <format>]\n"
     "  Purpose          create .orvane/velloq/, .velq.json, .gitignore, and CLAUDE.md in the current project\n"
     "  Output           list of created vs. skipped files (idempotent: safe to re-run)\n"
     "  Formats          text (default), json\n"
     "  Related          velq status \u00b7 velq doctor"},
    {HelpTopic::State, "state",
     "State\n"
     "  Usage            velq state [--output-format <format>]\n"
     "  Purpose          read .orvane/velloq/worker-state.json written by the interactive REPL or a one-shot prompt\n"
     "  Output           worker id, model, permissions, session reference (text or json)\n"
     "  Formats          text (default), json\n"
     "  Produces state   `velq` (interactive REPL) or `velq prompt <text>` (one non-interactive turn)\n"
     "  Observes state   `velq state` reads; tarnwick/CI may poll this file without HTTP\n"
     "  Exit codes       0 if state file exists and parses; 1 with actionable hint otherwise\n"
     "  Related          velq status \u00b7 ROADMAP #139 (this worker-concept contract)"},
    {HelpTopic::Export, "export",
     "Export\n"
     "  Usage            velq export [--session <id|latest>] [--output <path>] [--output-format <format>]\n"
     "  Purpose          serialize a managed session to JSON for review, transfer, or archival\n"
     "  Defaults         --session latest (most recent managed session in .velq/sessions/)\n"
     "  Formats          text (default), json\n"
     "  Related          /session list \u00b7 velq --resume latest"},
    {HelpTopic::Version, "version",
     "Version\n"
     "  Usage            velq version [--output-format <format>]\n"
     "  Aliases          velq --version \u00b7 velq -V\n"
     "  Purpose          print the velq CLI version and build metadata\n"
     "  Formats          text (default), json\n"
     "  Related          velq doctor (full build/auth/config diagnostic)"},
    {HelpTopic::SystemPrompt, "system-prompt",
     "System Prompt\n"
     "  Usage            velq system-prompt [--cwd <path>] [--date YYYY-MM-DD] [--output-format <format>]\n"
     "  Purpose          render the resolved system prompt that `velq` would send for the given cwd + date\n"
     "  Options          --cwd overrides the workspace dir \u00b7 --date injects a deterministic date stamp\n"
     "  Formats          text (default), json\n"
     "  Related          velq doctor \u00b7 velq dump-manifests"},
    {HelpTopic::DumpManifests, "dump-manifests",
     "Dump Manifests\n"
     "  Usage            velq dump-manifests [--manifests-dir <path>] [--output-format <format>]\n"
     "  Purpose          emit every skill/agent/tool manifest the resolver would load for the current cwd\n"
     "  Options          --manifests-dir scopes discovery to a specific directory\n"
     "  Formats          text (default), json\n"
     "  Related          velq skills \u00b7 velq agents \u00b7 velq doctor"},
    {HelpTopic::BootstrapPlan, "bootstrap-plan",
     "Bootstrap Plan\n"
     "  Usage            velq bootstrap-plan [--output-format <format>]\n"
     "  Purpose          list the ordered startup phases the CLI would execute before dispatch\n"
     "  Output           phase names (text) or structured phase list (json) \u2014 primary output is the plan itself\n"
     "  Formats          text (default), json\n"
     "  Related          velq doctor \u00b7 velq status"},
};

TEST(HelpTopics, TextBlocksAndSlugs) {
  ASSERT_EQ(std::size(kTopicCases), kHelpTopics.size());
  for (std::size_t i = 0; i < kHelpTopics.size(); ++i) {
    const TopicCase& c = kTopicCases[i];
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(kHelpTopics[i], c.topic);
    EXPECT_EQ(help_topic_slug(c.topic), c.slug);
    EXPECT_EQ(help_topic_from_slug(c.slug), c.topic);
    EXPECT_EQ(render_help_topic(c.topic), c.text);
    // Printed as text: the block and exactly one line feed.
    EXPECT_EQ(render_help_topic_output(c.topic, false), std::string(c.text) + "\n");
  }
}

TEST(HelpTopics, SlugLookupIsExact) {
  for (std::string_view word : {"", "Status", "status ", "help", "config", "system_prompt", "dump-manifest"}) {
    EXPECT_EQ(help_topic_from_slug(word), std::nullopt) << word;
  }
}

TEST(HelpTopics, JsonOfEveryTopicButExportHasFourKeys) {
  for (const TopicCase& c : kTopicCases) {
    if (c.topic == HelpTopic::Export) continue;
    SCOPED_TRACE(c.slug);
    const nlohmann::json expected{
        {"kind", "help"}, {"topic", c.slug}, {"command", c.slug}, {"message", c.text}};
    const std::string out = render_help_topic_output(c.topic, true);
    EXPECT_EQ(nlohmann::json::parse(out), expected);
    EXPECT_TRUE(out.ends_with("}\n"));
    EXPECT_FALSE(out.ends_with("}\n\n"));
  }
}

TEST(HelpTopics, JsonIsPrettyWithKeysInByteOrder) {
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
  EXPECT_EQ(render_help_topic_output(HelpTopic::Export, true),
            R"({
  "command": "export",
  "defaults": {
    "output": "derived from the selected session when omitted",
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
  "purpose": "serialize a managed session to JSON for review, transfer, or archival",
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
  EXPECT_EQ(text, bindings + commands::render_slash_command_help_filtered(kHidden));
  EXPECT_TRUE(bindings.starts_with("REPL\n  /exit "));
  // The editing keys come from the key table of the REPL that asks.
  EXPECT_THAT(bindings, HasSubstr("  Ctrl-J / Shift-Enter    Insert a newline\n"));
  EXPECT_THAT(bindings, HasSubstr("  Ctrl-R                  Reverse-search prompt history\n"));
  EXPECT_THAT(bindings, HasSubstr("  Ctrl-U                  Delete to the start of the line\n"));
  EXPECT_THAT(repl_bindings(render_repl_help(kHidden, term::KeyTable::fullscreen)),
              HasSubstr("  Ctrl-U                  Clear the input\n"));
  // Every row fits an 80-column terminal.
  std::size_t start = 0;
  for (std::size_t nl; (nl = bindings.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(nl - start, 80u) << bindings.substr(start, nl - start);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_THAT(text, HasSubstr("\nSlash commands\n  Start here        /status, /diff, /agents, /skills, /commit\n"));
  for (const char* category : {"\nSession\n", "\nTools\n", "\nConfig\n", "\nDebug\n"}) {
    EXPECT_THAT(text, HasSubstr(category));
  }
}

TEST(ReplHelp, LeavesOutTheHiddenCommands) {
  const std::string text = render_repl_help(kHidden);
  // The key bindings name /exit on purpose; the listing after them must not.
  const std::string listing = text.substr(repl_bindings(text).size());
  for (std::string_view name : kHidden) EXPECT_FALSE(lists_command(listing, name)) << name;
  // Shown commands are still there, hidden ones appear once the list is empty.
  EXPECT_TRUE(lists_command(text, "status"));
  EXPECT_TRUE(lists_command(text, "compact"));
  const std::string unfiltered = render_repl_help({});
  EXPECT_TRUE(lists_command(unfiltered, "exit"));
  EXPECT_TRUE(lists_command(unfiltered, "cron"));
}

TEST(Printers, WriteTheirOutputToStandardOutput) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(print_help_topic(HelpTopic::Status, false));
  ASSERT_TRUE(print_help_topic(HelpTopic::Export, true));
  ASSERT_TRUE(print_help(false, kHidden));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, render_help_topic_output(HelpTopic::Status, false) +
                     render_help_topic_output(HelpTopic::Export, true) + usage_text(kHidden));
}

}  // namespace
}  // namespace velq::cli::help
