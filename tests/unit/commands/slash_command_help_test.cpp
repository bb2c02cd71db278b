#include "commands/slash_command_help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace commands {
namespace {

using Strings = std::vector<std::string>;

const SlashCommandSpec& row(std::size_t number) { return SLASH_COMMAND_SPECS[number - 1]; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

TEST(SlashCommandSuggestions, RankedByPrefixContainmentThenDistance) {
  struct Case {
    const char* input;
    std::size_t limit;
    Strings expected;
  };
  const Case cases[] = {
      {"/", 10, {}},
      {"   ", 10, {}},
      {"help", 0, {}},
      {"/zzzzzz", 10, {}},
      // Prefix with distance 1, then two rows reached by distance alone
      // (web; approve through its alias "yes"), shorter name first.
      {"/HEL", 10, {"/help", "/web", "/approve"}},
      {"/stat", 2, {"/stats", "/status"}},
      {"/marketplace", 10, {"/plugin"}},
      {"  //Marketplace ", 10, {"/plugin"}},
      {"cwd", 10, {"/workspace"}},
      // Both undo rows; then deny, whose alias "n" lies inside the query
      // (rank 1), before the rows reached only by distance 2.
      {"/und", 10, {"/undo", "/undo", "/deny", "/env", "/run", "/workspace"}},
      {"/und", 1, {"/undo"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suggest_slash_commands(c.input, c.limit), c.expected) << c.input;
  }
  EXPECT_EQ(suggest_slash_commands("/s", 10).size(), 10u);
}

TEST(SlashCommandSuggestions, EditDistanceCountsCharacters) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  const Case cases[] = {
      {"", "abc", 3},         {"abc", "", 3},          {"kitten", "sitting", 3},
      {"same", "same", 0},    {"flaw", "lawn", 2},     {"\u00e9", "e", 1},
      {"na\u00efve", "naive", 1}, {"\u65e5\u672c", "\u65e5\u672c\u8a9e", 1},
      {"", "\u65e5\u672c", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levenshtein_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
  }
}

TEST(SlashCommandHelpDetail, FirstRowMatchingNameOrAliasIgnoringCase) {
  EXPECT_EQ(render_slash_command_help_detail("skill"),
            "/skills\n"
            "  Summary          List, install, or invoke available skills\n"
            "  Usage            /skills [list|install <path>|help|<skill> [args]]\n"
            "  Category         Tools\n"
            "  Aliases          /skill\n"
            "  Resume           Supported with --resume SESSION.jsonl");
  // Row 71 wins over row 141, so no resume line.
  EXPECT_EQ(render_slash_command_help_detail("UNDO"),
            "/undo\n"
            "  Summary          Undo the last file write or edit\n"
            "  Usage            /undo\n"
            "  Category         Session");
  EXPECT_EQ(render_slash_command_help_detail("Marketplace"),
            "/plugin\n"
            "  Summary          Manage Velloq plugins\n"
            "  Usage            /plugin [list|available|marketplace|add <path>|install "
            "<path>|enable <name>|disable <name>|remove <id>|uninstall <id>|update <id>]\n"
            "  Category         Tools\n"
            "  Aliases          /plugins, /marketplace");
  EXPECT_EQ(render_slash_command_help_detail("login"), std::nullopt);
  EXPECT_EQ(render_slash_command_help_detail(""), std::nullopt);
  EXPECT_EQ(render_slash_command_help_detail("/help"), std::nullopt);
}

TEST(SlashCommandHelpLine, PaddingAliasesAndResumeMark) {
  EXPECT_EQ(format_slash_command_help_line(row(1)),
            "  /help" + std::string(62, ' ') + "Show available slash commands [resume]");
  // A usage longer than the column is written whole.
  const std::string plugin_usage =
      "/plugin [list|available|marketplace|add <path>|install <path>|enable <name>|disable "
      "<name>|remove <id>|uninstall <id>|update <id>]";
  ASSERT_EQ(plugin_usage.size(), 130u);
  EXPECT_EQ(format_slash_command_help_line(row(26)),
            "  " + plugin_usage + " Manage Velloq plugins (aliases: /plugins, /marketplace)");
  // No hint, aliases or resume support: nothing after the summary.
  EXPECT_EQ(format_slash_command_help_line(row(49)),
            "  /exit" + std::string(62, ' ') + "Exit the REPL session");
  // Hint and resume mark, padded to the column.
  const std::string clear_usage = "/clear [--confirm]";
  EXPECT_EQ(format_slash_command_help_line(row(8)),
            "  " + clear_usage + std::string(67 - clear_usage.size(), ' ') +
                "Start a fresh local session [resume]");
}

constexpr std::string_view kHeadings[] = {"Session", "Tools", "Config", "Debug"};

// How many listing lines of `lines` offer the command `name`.
long listings_of(const std::vector<std::string>& lines, std::string_view name) {
  const std::string prefix = "  /" + std::string(name) + " ";
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

// The heading a line of the grouped help stands under.
std::string heading_above(const std::vector<std::string>& lines, std::size_t index) {
  for (std::size_t i = index + 1; i-- > 0;) {
    if (std::find(std::begin(kHeadings), std::end(kHeadings), lines[i]) != std::end(kHeadings)) return lines[i];
  }
  return "";
}

// Every command of the table is listed exactly once (unless excluded by its
// exact name), under its category, and the text holds nothing else but the
// header, the headings and the blank lines between the groups.
void expect_each_command_once(const std::vector<std::string>& lines, std::span<const std::string_view> excluded) {
  std::vector<std::string_view> names;
  for (const SlashCommandSpec& spec : SLASH_COMMAND_SPECS) {
    if (std::find(names.begin(), names.end(), spec.name) == names.end()) names.push_back(spec.name);
  }
  long listed = 0;
  for (std::string_view name : names) {
    const bool out = std::find(excluded.begin(), excluded.end(), name) != excluded.end();
    EXPECT_EQ(listings_of(lines, name), out ? 0 : 1) << name;
    const std::string prefix = "  /" + std::string(name) + " ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) {
        EXPECT_EQ(heading_above(lines, i), slash_command_category(name)) << name;
      }
    }
    if (!out) ++listed;
  }
  const long other = std::count_if(lines.begin() + 4, lines.end(), [](const std::string& line) {
    return !line.empty() && std::find(std::begin(kHeadings), std::end(kHeadings), line) == std::end(kHeadings);
  });
  EXPECT_EQ(other, listed);
}

TEST(SlashCommandHelp, GroupedTextWithEveryRow) {
  const std::string text = render_slash_command_help_filtered({});
  const auto lines = lines_of(text);
  ASSERT_GT(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Slash commands");
  EXPECT_EQ(lines[1], "  Start here        /status, /diff, /agents, /skills, /commit");
  EXPECT_EQ(lines[2], "  [resume]          also works with --resume SESSION.jsonl");
  EXPECT_EQ(lines[3], "");

  const auto at = [&](std::string_view heading) {
    return std::find(lines.begin(), lines.end(), heading) - lines.begin();
  };
  const auto session = at("Session");
  const auto tools = at("Tools");
  const auto config = at("Config");
  const auto debug = at("Debug");
  EXPECT_EQ(session, 4);
  EXPECT_LT(session, tools);
  EXPECT_LT(tools, config);
  EXPECT_LT(config, debug);
  EXPECT_LT(debug, static_cast<long>(lines.size()));
  EXPECT_EQ(lines[tools - 1], "");
  EXPECT_EQ(lines[config - 1], "");
  EXPECT_EQ(lines[debug - 1], "");
  // Each group in table order.
  EXPECT_EQ(lines[session + 1], format_slash_command_help_line(row(1)));    // help
  EXPECT_EQ(lines[tools + 1], format_slash_command_help_line(row(12)));     // mcp
  EXPECT_EQ(lines[config + 1], format_slash_command_help_line(row(5)));     // model
  EXPECT_EQ(lines[debug + 1], format_slash_command_help_line(row(3)));      // sandbox
  EXPECT_EQ(lines.back(), format_slash_command_help_line(row(140)));        // metrics
  EXPECT_NE(text.back(), '\n');

  expect_each_command_once(lines, {});
  // The table holds /undo twice (live, and for --resume); the one listed is
  // the row that also works with --resume.
  ASSERT_EQ(row(71).name, "undo");
  ASSERT_EQ(row(141).name, "undo");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), format_slash_command_help_line(row(141))), 1);
  EXPECT_TRUE(format_slash_command_help_line(row(141)).ends_with("[resume]"));
}

TEST(SlashCommandHelp, ExclusionsMatchNamesExactlyAndKeepHeadings) {
  const std::string_view excluded[] = {"help",        "Status",    "plugins",
                                       "sandbox",     "debug-tool-call", "doctor",
                                       "tool-details", "changelog", "diagnostics",
                                       "metrics"};
  const std::string text = render_slash_command_help_filtered(excluded);
  const auto lines = lines_of(text);
  // The Debug heading stays and ends the text; empty lines before it remain
  // as separators only.
  EXPECT_EQ(lines.back(), "Debug");
  EXPECT_EQ(lines[lines.size() - 2], "");
  for (std::string_view heading : kHeadings) EXPECT_EQ(std::count(lines.begin(), lines.end(), heading), 1) << heading;
  EXPECT_EQ(listings_of(lines, "help"), 0);
  // Exact-name comparison: "Status" and the alias "plugins" leave their rows in.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), format_slash_command_help_line(row(2))), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), format_slash_command_help_line(row(26))), 1);
  expect_each_command_once(lines, excluded);
}

TEST(SlashCommandHelpPath, WordsBeforeTheFirstHelpWord) {
  struct Case {
    const char* text;
    std::optional<Strings> expected;
  };
  const Case cases[] = {
      {"show alpha --help", Strings{"show", "alpha"}},
      {"help", Strings{}},
      {"  list   -h  more", Strings{"list"}},
      {"HELP", std::nullopt},
      {"show alpha", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(help_path_from_args(c.text), c.expected) << c.text;
}

TEST(SlashCommandOptionalKeys, SortedByBytesOrNone) {
  const Strings keys = {"b", "A", "a"};
  EXPECT_EQ(format_optional_keys(keys), "A, a, b");
  EXPECT_EQ(format_optional_keys(Strings{"TOKEN"}), "TOKEN");
  EXPECT_EQ(format_optional_keys(Strings{}), "<none>");
}

}  // namespace
}  // namespace commands
