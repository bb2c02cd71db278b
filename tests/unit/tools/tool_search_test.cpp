/*
 * Checks tool search at three levels: free functions that normalize a query and rank specs, the
 * registry's search, which adds counts and server status, and the dispatched ToolSearch tool,
 * which returns the same result as JSON text. Queries come in two forms, a "select:" list of exact
 * names or free terms that are scored, with a leading "+" marking a required term. The expected
 * totals depend on the cron environment switch, so tests that count tools fix it for their scope.
 */
#include "tools/tool_search.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../test_support/dispatch_context.h"
#include "test_env.h"
#include "tools/dispatch.h"
#include "tools/registry.h"

namespace tools {
namespace {

using testing::parse;
using testing::ScopedEnv;
using Names = std::vector<std::string>;

TEST(ToolSearch, Matches) {
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  const testing::HandlerTable handlers;
  const GlobalToolRegistry registry = handlers.registry();
  struct Case {
    const char* query;
    std::size_t max;
    Names matches;
  };
  // Blank queries list tools in name order up to the limit. A select list ignores case, drops
  // unknown names and keeps duplicates, so "Sleep,sleep" gives two matches. A limit of 0 still
  // yields one, so the limit has a floor of 1. The names bash and read_file select nothing because
  // they are not among the searchable tools.
  const Case cases[] = {
      {"", 5, {"Agent", "AskUserQuestion", "Config", "CronCreate", "CronDelete"}},
      {"   ", 2, {"Agent", "AskUserQuestion"}},
      {"select:WebFetch,webfetch, nosuchtool", 5, {"WebFetch", "WebFetch"}},
      {"Select:TodoWrite", 5, {"TodoWrite"}},
      {"select:Sleep,sleep", 5, {"Sleep", "Sleep"}},
      {"select:Sleep,sleep", 0, {"Sleep"}},
      {"select:bash,read_file", 5, {}},
      {"+", 5, {}},
      {"zzzz", 5, {}},
      {"wEbFeTcH", 1, {"WebFetch"}},
      {"+mcp +resource", 5, {"ListMcpResources", "ReadMcpResource"}},
  };
  for (const Case& c : cases) {
    auto out = registry.search(c.query, c.max, std::nullopt, std::nullopt);
    EXPECT_EQ(out.matches, c.matches) << "'" << c.query << "'";
    EXPECT_EQ(out.total_deferred_tools, 31u);
  }
}

TEST(ToolSearch, ScoresAndTies) {
  std::vector<SearchableToolSpec> candidates = {
      {"WebFetch", "Fetch a URL"}, {"TaskList", "x"}, {"TaskGet", "x"}, {"alpha", "x"}, {"Zeta", "x"}};
  // "webfetch" earns 2 + 8 + 4 + 12 + 3 on WebFetch and nothing elsewhere.
  EXPECT_EQ(search_tool_specs(candidates, "WebFetch", 5), Names{"WebFetch"});
  // Equal scores sort by name in byte order: capitals before lower case.
  EXPECT_EQ(search_tool_specs(candidates, "x", 10), (Names{"TaskGet", "TaskList", "Zeta", "alpha"}));
  // "tool" has an empty token, which every token haystack contains.
  EXPECT_EQ(search_tool_specs(candidates, "tool", 10).size(), candidates.size());
  // A required term must occur; optional terms then rank.
  EXPECT_EQ(search_tool_specs(candidates, "+task get", 10), (Names{"TaskGet", "TaskList"}));
}

TEST(ToolSearch, NormalizedQuery) {
  // The colon vanishes without leaving a gap, while a comma separates tokens. A trailing "tool" is
  // cut from each token after splitting, so a lone "tool" in the middle leaves an empty token and
  // two spaces.
  EXPECT_EQ(normalize_tool_search_query("select:WebFetch,webfetch, nosuchtool"), "selectwebfetch webfetch nosuch");
  EXPECT_EQ(normalize_tool_search_query("  a tool b "), "a  b");
  EXPECT_EQ(normalize_tool_search_query(""), "");
}

TEST(ToolSearch, CronSwitchAndRegistryTools) {
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", "1");
  RuntimeToolDefinition remote{"mcp__git__log", "Show the commit log", nlohmann::json::object(),
                               runtime::permissions::PermissionMode::ReadOnly};
  PluginTool lint;
  lint.name = "lint";
  lint.required_permission = "read-only";
  const testing::HandlerTable handlers;
  // Plugin tools are added first here, yet runtime tools come out ahead of them: the order is
  // built-ins, runtime, plugins. The switch removes three of the 31 built-ins, which puts the
  // runtime tool at index 28 and the plugin at 29.
  auto registry = handlers.registry().with_plugin_tools({lint}).value().with_runtime_tools({remote}).value();
  auto specs = registry.searchable_tool_specs();
  ASSERT_EQ(specs.size(), 30u);
  EXPECT_EQ(specs[28], (SearchableToolSpec{"mcp__git__log", "Show the commit log"}));
  EXPECT_EQ(specs[29], (SearchableToolSpec{"lint", ""}));
  auto out = registry.search(" commit log ", 5, Names{"slow-server"}, api::types::JsonValue(parse(R"({"a": 1})")));
  EXPECT_EQ(out.matches, Names{"mcp__git__log"});
  EXPECT_EQ(out.query, "commit log");
  EXPECT_EQ(out.total_deferred_tools, 30u);
  // The mcp_degraded key appears only when a value was given, whereas pending_mcp_servers is
  // written as null when absent, as the dispatched call below shows.
  EXPECT_EQ(to_json_text(out),
            "{\n  \"matches\": [\n    \"mcp__git__log\"\n  ],\n  \"query\": \"commit log\",\n"
            "  \"normalized_query\": \"commit log\",\n  \"total_deferred_tools\": 30,\n"
            "  \"pending_mcp_servers\": [\n    \"slow-server\"\n  ],\n  \"mcp_degraded\": {\n    \"a\": 1\n  }\n}");
}

TEST(ToolSearch, TheDispatchedToolSearchesBuiltInsOnly) {
  const testing::HandlerTable handlers;
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  auto text = handlers.run("ToolSearch", parse(R"({"query": "select:Sleep"})"), velq_test::any_call());
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "{\n  \"matches\": [\n    \"Sleep\"\n  ],\n  \"query\": \"select:Sleep\",\n"
            "  \"normalized_query\": \"selectsleep\",\n  \"total_deferred_tools\": 31,\n"
            "  \"pending_mcp_servers\": null\n}");
  // With no max_results in the input, the limit defaults to 5.
  auto many = handlers.run("ToolSearch", parse(R"({"query": ""})"), velq_test::any_call());
  EXPECT_EQ(parse(*many)["matches"].size(), 5u);
}

}  // namespace
}  // namespace tools
