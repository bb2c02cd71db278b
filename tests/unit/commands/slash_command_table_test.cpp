/*
 * Compares the static slash command table with expected values written out here, so a moved,
 * renamed or changed row fails with its number or name in the output. The expectation tables use
 * two kinds of key: 1-based row numbers where a fact belongs to one row, and names where every row
 * of that name shares it. The difference matters because "undo" names both row 71 and row 141,
 * which differ in summary and resume support. One test ties names to positions; the others check
 * summaries, hints, totals, the resume list and the category lookup against the same table.
 */
#include "commands/slash_command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace commands {
namespace {

// The published row order.
const std::vector<std::string> kNames = {
    "help", "status", "sandbox", "compact", "model", "permissions", "auth", "clear", "cost",
    "resume", "config", "mcp", "memory", "init", "diff", "version", "bughunter", "commit", "pr",
    "issue", "ultraplan", "teleport", "debug-tool-call", "export", "session", "plugin", "agents",
    "skills", "doctor", "plan", "review", "tasks", "theme", "vim", "voice", "upgrade", "usage",
    "stats", "rename", "copy", "share", "feedback", "hooks", "files", "context", "color",
    "effort", "fast", "exit", "branch", "rewind", "summary", "desktop", "ide", "tag", "brief",
    "advisor", "stickers", "insights", "thinkback", "release-notes", "security-review",
    "keybindings", "privacy-settings", "output-style", "add-dir", "allowed-tools", "api-key",
    "approve", "deny", "undo", "stop", "retry", "paste", "screenshot", "image", "terminal-setup",
    "search", "listen", "speak", "language", "profile", "max-tokens", "temperature",
    "system-prompt", "tool-details", "format", "pin", "unpin", "bookmarks", "workspace",
    "history", "tokens", "cache", "providers", "notifications", "changelog", "test", "lint",
    "build", "run", "git", "stash", "blame", "log", "cron", "team", "benchmark", "migrate",
    "reset", "telemetry", "env", "project", "templates", "explain", "refactor", "docs", "fix",
    "perf", "chat", "focus", "unfocus", "web", "map", "symbols", "references", "definition",
    "hover", "diagnostics", "autofix", "multi", "macro", "alias", "parallel", "agent",
    "subagent", "reasoning", "budget", "rate-limit", "metrics", "undo"};

// Row numbers (1-based) that carry aliases.
const std::map<std::size_t, std::vector<std::string>> kAliases = {
    {26, {"plugins", "marketplace"}},
    {28, {"skill"}},
    {69, {"yes", "y"}},
    {70, {"no", "n"}},
    {91, {"cwd"}},
};

// Rows that work on a resumed session, by name; "undo" here is row 141 only.
const std::set<std::string> kResumeNames = {
    "help", "status", "sandbox", "compact", "clear", "cost", "config", "mcp", "memory", "init",
    "diff", "version", "export", "agents", "skills", "doctor", "plan", "tasks", "theme", "vim",
    "usage", "stats", "copy", "hooks", "files", "context", "color", "effort", "fast", "summary",
    "tag", "brief", "advisor", "stickers", "insights", "thinkback", "keybindings",
    "privacy-settings", "output-style", "allowed-tools", "terminal-setup", "language",
    "max-tokens", "temperature", "system-prompt", "tool-details", "bookmarks", "workspace",
    "history", "tokens", "cache", "providers", "notifications", "changelog", "blame", "log",
    "cron", "team", "telemetry", "env", "project", "map", "symbols", "hover", "diagnostics",
    "alias", "agent", "subagent", "reasoning", "budget", "rate-limit", "metrics", "undo"};

// The hints of the rows the parser recognises ("" = no hint). The ide row's
// hint is a bracketed choice of two editors and is checked by shape below.
const std::map<std::string, std::string> kRecognisedHints = {
    {"model", "[model]"},
    {"permissions", "[read-only|workspace-write|danger-full-access]"},
    {"auth", "[subscription|proxy|api-key]"},
    {"clear", "[--confirm]"},
    {"resume", "<session-path>"},
    {"config", "[env|hooks|model|plugins]"},
    {"mcp", "[list|show <server>|help]"},
    {"bughunter", "[scope]"},
    {"pr", "[context]"},
    {"issue", "[context]"},
    {"ultraplan", "[task]"},
    {"teleport", "<symbol-or-path>"},
    {"export", "[file]"},
    {"session", "[list|switch <session-id>|fork [branch-name]|delete <session-id> [--force]]"},
    {"plugin",
     "[list|available|marketplace|add <path>|install <path>|enable <name>|disable <name>|remove "
     "<id>|uninstall <id>|update <id>]"},
    {"agents", "[list|help]"},
    {"skills", "[list|install <path>|help|<skill> [args]]"},
    {"plan", "[on|off]"},
    {"review", "[scope]"},
    {"tasks", "[list|get <id>|stop <id>]"},
    {"theme", "[theme-name]"},
    {"voice", "[on|off]"},
    {"rename", "<name>"},
    {"copy", "[last|all]"},
    {"hooks", "[list|run <hook>]"},
    {"context", "[show|clear]"},
    {"color", "[scheme]"},
    {"effort", "[low|medium|high]"},
    {"branch", "[name]"},
    {"rewind", "[steps]"},
    {"tag", "[label]"},
    {"security-review", "[scope]"},
    {"output-style", "[style]"},
    {"add-dir", "<path>"},
    {"history", "[count]"},
    {"cron", "[list|add|remove]"},
    {"help", ""}, {"status", ""}, {"sandbox", ""}, {"compact", ""}, {"cost", ""},
    {"memory", ""}, {"init", ""}, {"diff", ""}, {"version", ""}, {"commit", ""},
    {"debug-tool-call", ""}, {"doctor", ""}, {"vim", ""}, {"upgrade", ""}, {"usage", ""},
    {"stats", ""}, {"share", ""}, {"feedback", ""}, {"files", ""}, {"fast", ""}, {"exit", ""},
    {"summary", ""}, {"desktop", ""}, {"brief", ""}, {"advisor", ""}, {"stickers", ""},
    {"insights", ""}, {"thinkback", ""}, {"release-notes", ""}, {"keybindings", ""},
    {"privacy-settings", ""}, {"undo", ""}, {"tokens", ""}, {"cache", ""}, {"providers", ""},
};

// Keyed by row number, since the two "undo" rows have different summaries and a name could not
// tell them apart. This is a selection; a row that is absent here is only required to have a
// non-empty summary on one line.
const std::map<std::size_t, std::string> kSummaries = {
    {1, "Show available slash commands"},
    {2, "Show current session status"},
    {4, "Compact local session history"},
    {8, "Start a fresh local session"},
    {10, "Load a saved session into the REPL"},
    {12, "Inspect configured MCP servers"},
    {25, "List, switch, fork, or delete managed local sessions"},
    {26, "Manage Velloq plugins"},
    {27, "List configured agents"},
    {28, "List, install, or invoke available skills"},
    {29, "Diagnose setup issues and environment health"},
    {49, "Exit the REPL session"},
    {71, "Undo the last file write or edit"},
    {141, "Revert the most recent edit_file or write_file in this session"},
};

// Walks the table and the expected names in step, so inserting a row in the middle fails from that
// row onwards. Row numbers used elsewhere in these tests then have to move too.
TEST(SlashCommandSpecs, EveryRowHasItsNameAliasesAndResumeFlag) {
  // This must stop the test on a mismatch, because the loop runs to the length of the expected
  // list and would otherwise index past a shorter table.
  ASSERT_EQ(SLASH_COMMAND_SPECS.size(), kNames.size());
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The expectation maps count rows from 1 while the table is indexed from 0, so index 70 is row
    // 71, the first "undo".
    const std::size_t row = i + 1;
    const SlashCommandSpec& spec = SLASH_COMMAND_SPECS[i];
    SCOPED_TRACE("row " + std::to_string(row) + " " + kNames[i]);
    EXPECT_EQ(spec.name, kNames[i]);

    // Copied into owned strings so that the list can be compared with the expected vector in one
    // step, order included.
    std::vector<std::string> aliases(spec.aliases.begin(), spec.aliases.end());
    const auto alias_it = kAliases.find(row);
    // A row without an entry must have no aliases at all, so giving a row a new alias also means
    // adding it to kAliases.
    EXPECT_EQ(aliases, alias_it == kAliases.end() ? std::vector<std::string>{} : alias_it->second);

    // The name set cannot separate the two "undo" rows. At index 70 the name is found but row 71
    // is ruled out, giving false; at index 140 the same name gives true.
    const bool resume = kResumeNames.contains(kNames[i]) && row != 71;
    EXPECT_EQ(spec.resume_supported(), resume);

    EXPECT_FALSE(spec.summary.empty());
    // The help listing puts one command on one line, and a line break inside a summary would split
    // its entry in two.
    EXPECT_EQ(spec.summary.find('\n'), std::string_view::npos);
  }
}

TEST(SlashCommandSpecs, PublishedSummariesAreExact) {
  for (const auto& [row, summary] : kSummaries) {
    SCOPED_TRACE("row " + std::to_string(row));
    // The key is a 1-based row, so summary 141 is read from index 140.
    EXPECT_EQ(SLASH_COMMAND_SPECS[row - 1].summary, summary);
  }
}

// Loops over the table instead of the map, so both "undo" rows are held to the same expectation of
// having no hint.
TEST(SlashCommandSpecs, HintsOfRecognisedRowsAreExact) {
  for (const SlashCommandSpec& spec : SLASH_COMMAND_SPECS) {
    const auto it = kRecognisedHints.find(std::string(spec.name));
    // Rows outside the map have no exact hint to compare; they still count towards the total
    // number of hinted rows checked in a later test.
    if (it == kRecognisedHints.end()) continue;
    SCOPED_TRACE(std::string(spec.name));
    if (it->second.empty()) {
      // No hint means an absent optional. A hint that is present but empty would fail here.
      EXPECT_FALSE(spec.argument_hint.has_value());
    } else {
      // Has to abort on failure, since the next line dereferences the optional.
      ASSERT_TRUE(spec.argument_hint.has_value());
      EXPECT_EQ(*spec.argument_hint, it->second);
    }
  }
  // Index 53 is row 54. The name check that follows stops the test if rows have shifted, before
  // another command's hint is judged by its shape.
  const SlashCommandSpec& ide = SLASH_COMMAND_SPECS[53];
  ASSERT_EQ(ide.name, "ide");
  ASSERT_TRUE(ide.argument_hint.has_value());
  const std::string_view hint = *ide.argument_hint;
  EXPECT_TRUE(hint.starts_with('[') && hint.ends_with(']'));
  // A single separator between the brackets means exactly two choices.
  EXPECT_EQ(std::count(hint.begin(), hint.end(), '|'), 1);
}

// Totals over the whole table, which catch a hint added to or dropped from a row that has no exact
// expectation.
TEST(SlashCommandSpecs, CountsOfHintsNamesAndResumeRows) {
  const auto hinted = std::count_if(SLASH_COMMAND_SPECS.begin(), SLASH_COMMAND_SPECS.end(),
                                    [](const auto& s) { return s.argument_hint.has_value(); });
  EXPECT_EQ(hinted, 90);
  std::set<std::string_view> distinct;
  for (const auto& spec : SLASH_COMMAND_SPECS) {
    distinct.insert(spec.name);
    // Looks for ASCII capitals only. Lower-case names matter because the category lookup is
    // case-sensitive: "Help" does not get the category of "help".
    EXPECT_TRUE(std::none_of(spec.name.begin(), spec.name.end(),
                             [](char c) { return c >= 'A' && c <= 'Z'; }))
        << spec.name;
  }
  // 141 rows with "undo" counted once leave 140 names, so any further duplicate lowers this
  // number.
  EXPECT_EQ(distinct.size(), 140u);
}

TEST(SlashCommandSpecs, ResumeListFollowsRowOrderAndHoldsTheSecondUndo) {
  const auto rows = resume_supported_slash_commands();
  // Also guards the calls to front and back below, which need a non-empty list.
  ASSERT_EQ(rows.size(), 73u);
  EXPECT_EQ(rows.front(), &SLASH_COMMAND_SPECS[0]);
  EXPECT_EQ(rows.back(), &SLASH_COMMAND_SPECS[140]);
  // The entries are pointers into one contiguous table, so ascending addresses mean ascending row
  // numbers.
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  // Index 70 is the first "undo", which has no resume support; only its later namesake may appear.
  EXPECT_EQ(std::find(rows.begin(), rows.end(), &SLASH_COMMAND_SPECS[70]), rows.end());
}

TEST(SlashCommandSpecs, Categories) {
  struct Case {
    const char* name;
    const char* category;
  };
  // The last three inputs show that "Tools" is the fallback: a wrongly capitalised name, an
  // unknown one and an empty one all end up there without an error.
  const Case cases[] = {
      {"help", "Session"},     {"stop", "Session"},       {"bookmarks", "Session"},
      {"undo", "Session"},     {"sandbox", "Debug"},      {"debug-tool-call", "Debug"},
      {"doctor", "Debug"},     {"providers", "Config"},   {"privacy-settings", "Config"},
      {"vim", "Config"},       {"mcp", "Tools"},          {"plugin", "Tools"},
      {"Help", "Tools"},       {"nonexistent", "Tools"},  {"", "Tools"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slash_command_category(c.name), c.category) << c.name;
  }
  // The 32 Session names cover 33 rows (undo twice); the rest are Tools.
  std::map<std::string_view, int> counts;
  // A category not yet seen starts at zero, so each row simply adds one to its group.
  for (const auto& spec : SLASH_COMMAND_SPECS) ++counts[slash_command_category(spec.name)];
  EXPECT_EQ(counts["Session"], 33);
  EXPECT_EQ(counts["Config"], 36);
  EXPECT_EQ(counts["Debug"], 7);
  // This leaves 65. The four expected counts add up to all 141 rows, so a row with some fifth
  // category would make at least one of them fail.
  EXPECT_EQ(counts["Tools"], 141 - 33 - 36 - 7);
}

}  // namespace
}  // namespace commands
