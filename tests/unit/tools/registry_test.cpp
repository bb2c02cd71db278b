/*
 * Exercises the registry that joins built-in, plugin and runtime tools over a shared handler
 * table. Its builders take a registry and return a new one, with plugin tools added before runtime
 * tools so that the latter are checked against both other kinds. The result is then filtered into
 * definitions and permission specs, resolves the names in an allowed-tools list, and runs calls.
 * An environment variable decides whether the cron tools count as built-in, so tests that rely on
 * those names or on the total set it first.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../test_support/dispatch_context.h"
#include "test_env.h"
#include "tools/tool_names.h"

namespace tools {
namespace {

using runtime::permissions::PermissionMode;
using testing::HandlerTable;
using testing::parse;
using testing::ScopedEnv;

// The permission stays plain text and is not checked when the tool is added; a bad value shows up
// when permission specs are asked for. `execute` is left unset, so such a tool can be listed but
// not run.
PluginTool plugin(std::string name, std::string permission = "read-only") {
  PluginTool t;
  t.name = std::move(name);
  t.input_schema = nlohmann::json::object();
  t.required_permission = std::move(permission);
  return t;
}

// Unlike a plugin tool this one carries a typed mode, so there is no permission text to parse. It
// has no description.
RuntimeToolDefinition runtime_tool(std::string name) {
  return RuntimeToolDefinition{std::move(name), std::nullopt, nlohmann::json::object(), PermissionMode::ReadOnly};
}

// A registry over an empty handler table, for tests that run no built-in tool.
GlobalToolRegistry bare() { return GlobalToolRegistry(std::make_shared<const ToolHandlers>()); }

// Keeps the order of the definitions, so comparing the names checks their order too.
std::vector<std::string> names_of(const std::vector<api::types::ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(GlobalToolRegistry, PluginToolConflicts) {
  // CronList has to be a built-in name for the conflict further down.
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  // One conflict fails the whole batch; `deploy` is not kept on its own.
  auto builtin = bare().with_plugin_tools({plugin("deploy"), plugin("bash")});
  ASSERT_FALSE(builtin.has_value());
  EXPECT_EQ(builtin.error(), "plugin tool `bash` conflicts with a built-in tool name");
  // Tools are checked in the order given: the second `deploy` comes before `bash`, so the
  // duplicate is the error reported.
  auto duplicate = bare().with_plugin_tools({plugin("deploy"), plugin("deploy"), plugin("bash")});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), "duplicate plugin tool name `deploy`");
  EXPECT_FALSE(bare().with_plugin_tools({plugin("CronList")}).has_value());
  // With the cron tools off, CronList is no longer a built-in name and a plugin may take it.
  ScopedEnv off("VELLOQ_DISABLE_CRON_TOOLS", "1");
  EXPECT_TRUE(bare().with_plugin_tools({plugin("CronList")}).has_value());
}

TEST(GlobalToolRegistry, RuntimeToolConflictsAndReplacement) {
  auto base = bare().with_plugin_tools({plugin("deploy")});
  ASSERT_TRUE(base.has_value());
  // The builder consumes the registry it is called on, so each case works on a copy and `base`
  // stays usable.
  auto clash = GlobalToolRegistry(*base).with_runtime_tools({runtime_tool("deploy")});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error(), "runtime tool `deploy` conflicts with an existing tool name");
  // A repeat within one batch gets the same message as a clash with another tool, while repeated
  // plugin tools have a message of their own.
  auto twice = GlobalToolRegistry(*base).with_runtime_tools({runtime_tool("mcp__a__x"), runtime_tool("mcp__a__x")});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "runtime tool `mcp__a__x` conflicts with an existing tool name");
  EXPECT_FALSE(GlobalToolRegistry(*base).with_runtime_tools({runtime_tool("read_file")}).has_value());

  auto first = GlobalToolRegistry(*base).with_runtime_tools({runtime_tool("mcp__a__x")});
  ASSERT_TRUE(first.has_value());
  // `mcp__a__x` is already a runtime tool here, yet naming it again in a later call is no
  // conflict, which lets a changed runtime set be put in place. The plugin tools are left as they
  // were.
  auto second = std::move(*first).with_runtime_tools({runtime_tool("mcp__b__y"), runtime_tool("mcp__a__x")});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_runtime_tool("mcp__a__x"));
  EXPECT_TRUE(second->has_runtime_tool("mcp__b__y"));
  // This lookup is exact about case, unlike the names in an allowed-tools list.
  EXPECT_FALSE(second->has_runtime_tool("MCP__B__Y"));
  EXPECT_EQ(second->plugin_tools().size(), 1u);
}

// A session is assembled with the forgiving builders: the conflicting tool
// goes, with a warning, and the rest stay.
TEST(GlobalToolRegistry, ConflictsSkippedWithWarnings) {
  std::vector<std::string> warnings;
  // Returns the registry itself and not a result that may fail; problems go to `warnings`, to
  // which both builders append.
  auto registry = bare().with_plugin_tools_skipping_conflicts(
      {plugin("deploy"), plugin("bash"), plugin("deploy"), plugin("lint")}, warnings);
  registry = std::move(registry).with_runtime_tools_skipping_conflicts(
      {runtime_tool("mcp__a__x"), runtime_tool("lint"), runtime_tool("WebFetch"), runtime_tool("mcp__a__x")},
      warnings);
  // The texts are those of the strict builders' errors, in the order the tools were given. The
  // first of two equal names stays. `lint` goes because the plugin of that name was added one step
  // earlier.
  EXPECT_EQ(warnings, (std::vector<std::string>{"plugin tool `bash` conflicts with a built-in tool name",
                                                "duplicate plugin tool name `deploy`",
                                                "runtime tool `lint` conflicts with an existing tool name",
                                                "runtime tool `WebFetch` conflicts with an existing tool name",
                                                "runtime tool `mcp__a__x` conflicts with an existing tool name"}));
  ASSERT_EQ(registry.plugin_tools().size(), 2u);
  EXPECT_EQ(registry.plugin_tools()[1].name, "lint");
  ASSERT_EQ(registry.runtime_tools().size(), 1u);
  EXPECT_EQ(registry.runtime_tools()[0].name, "mcp__a__x");
}

TEST(GlobalToolRegistry, DefinitionsAndPermissionSpecs) {
  // The total and the positions below hold with the cron tools switched on.
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  HandlerTable handlers;
  auto registry = handlers.registry()
                      .with_plugin_tools({plugin("deploy", "workspace-write")})
                      .value()
                      .with_runtime_tools({runtime_tool("mcp__a__x")})
                      .value();
  // 39 is 37 built-in tools at 0 to 36, then the runtime tool at 37 and the plugin at 38. A new
  // built-in tool moves all three numbers.
  auto all = registry.definitions(std::nullopt);
  ASSERT_EQ(all.size(), 39u);
  EXPECT_EQ(all[0].name, "bash");
  EXPECT_EQ(all[0].description, "Execute a shell command in the current workspace.");
  EXPECT_EQ(all[37].name, "mcp__a__x");
  EXPECT_FALSE(all[37].description.has_value());
  EXPECT_EQ(all[38].name, "deploy");
  // An empty set lets nothing through, whereas nullopt means no filter at all.
  EXPECT_TRUE(registry.definitions(std::set<std::string>{}).empty());
  // The set sorts `deploy` first, but the answer follows the registry's order, with plugins last.
  EXPECT_EQ(names_of(registry.definitions(std::set<std::string>{"deploy", "read_file"})),
            (std::vector<std::string>{"read_file", "deploy"}));

  // Specs come in the same order as definitions: built-in, runtime, plugin. The plugin's text
  // `workspace-write` has become a mode by now.
  auto specs = registry.permission_specs(std::set<std::string>{"deploy", "mcp__a__x", "bash"});
  ASSERT_TRUE(specs.has_value());
  EXPECT_EQ(*specs, (std::vector<std::pair<std::string, PermissionMode>>{
                        {"bash", PermissionMode::DangerFullAccess},
                        {"mcp__a__x", PermissionMode::ReadOnly},
                        {"deploy", PermissionMode::WorkspaceWrite}}));

  // Adding the plugin succeeds. Its permission text is read when specs are built, and the match is
  // exact, so `Read-Only` is not `read-only`.
  auto bad = bare().with_plugin_tools({plugin("deploy", "Read-Only")}).value();
  EXPECT_EQ(bad.permission_specs(std::nullopt).error(), "unsupported plugin permission: Read-Only");
  // A filter that leaves the plugin out also leaves its bad permission unread, so the same
  // registry answers without an error.
  EXPECT_TRUE(bad.permission_specs(std::set<std::string>{"bash"}).has_value());
  EXPECT_EQ(permission_mode_from_plugin("allow").error(), "unsupported plugin permission: allow");
}

TEST(GlobalToolRegistry, CoordinatorGateFiltersDefinitionsOnly) {
  HandlerTable handlers;
  // The gate is part of the handler table, so a registry gets it from the table it is built on.
  handlers->is_tool_allowed_in_coordinator_mode = [](std::string_view name) {
    return name == "read_file" || name == "Agent";
  };
  auto registry = handlers.registry().with_plugin_tools({plugin("deploy")}).value();
  // The gate covers plugin tools as well: `deploy` is gone along with the other built-in tools.
  EXPECT_EQ(names_of(registry.definitions(std::nullopt)), (std::vector<std::string>{"read_file", "Agent"}));
  EXPECT_EQ(names_of(registry.definitions(std::set<std::string>{"read_file"})), (std::vector<std::string>{"read_file"}));
  // A tool has to pass both the filter and the gate; being asked for by name does not get `bash`
  // past it.
  EXPECT_TRUE(registry.definitions(std::set<std::string>{"bash"}).empty());
  // Neither tool passes the gate, yet both keep their permission spec.
  auto specs = registry.permission_specs(std::set<std::string>{"bash", "deploy"});
  ASSERT_TRUE(specs.has_value());
  EXPECT_EQ(specs->size(), 2u);
}

TEST(GlobalToolRegistry, NormalizeAllowedTools) {
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  const GlobalToolRegistry registry = bare();
  using Set = std::set<std::string>;
  struct Case {
    std::vector<std::string> values;
    std::optional<Set> expected;
  };
  // Commas and whitespace both separate names, within one value or across several. Case is
  // ignored, and short forms such as `read`, `glob` and `grep` become the full tool name. Values
  // that hold no name at all, such as `` or ` , ,`, give an empty set and not nullopt.
  const Case cases[] = {
      {{"Read, bash"}, Set{"bash", "read_file"}},
      {{"read,glob"}, Set{"glob_search", "read_file"}},
      {{"Read_File  WebFetch"}, Set{"WebFetch", "read_file"}},
      {{"webfetch"}, Set{"WebFetch"}},
      {{"WebFetch", "GREP"}, Set{"WebFetch", "grep_search"}},
      {{"edit_file\u3000write"}, Set{"edit_file", "write_file"}},  // ideographic space separates too
      {{""}, Set{}},
      {{" , ,"}, Set{}},
  };
  for (const Case& c : cases) {
    auto r = registry.normalize_allowed_tools(c.values);
    // The loop body reads the value next, so a failed result has to end the test here.
    ASSERT_TRUE(r.has_value()) << c.values[0] << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.values[0];
  }
  // No values at all gives nullopt, no restriction, which is different from the empty set above.
  auto none = registry.normalize_allowed_tools({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A hyphen counts as an underscore, so this reads as `web_fetch`, which is not `webfetch`. One
  // unknown name fails the whole list although `bash` is fine.
  auto bad = registry.normalize_allowed_tools({"bash", "web-fetch"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with(
      "unsupported tool in --allowedTools: web-fetch (expected one of: bash, read_file, write_file, edit_file, "))
      << bad.error();
  EXPECT_TRUE(bad.error().ends_with(", ListMcpResources, ReadMcpResource, McpAuth, MCP)")) << bad.error();
  EXPECT_EQ(bad.error().find("read,"), std::string::npos);  // short forms are not listed
}

TEST(GlobalToolRegistry, AllowedToolsNamesPluginAndRuntimeToolsAndShortFormsWin) {
  // A plugin may be called `read`, since the short forms are not built-in tool names and cause no
  // conflict.
  auto registry = bare()
                      .with_plugin_tools({plugin("read"), plugin("Deploy-Now")})
                      .value()
                      .with_runtime_tools({runtime_tool("mcp__srv__Search")})
                      .value();
  // `read` still means read_file, so the plugin of that name is not chosen. The other two match
  // despite case and hyphen, and the set holds each name as it was registered.
  auto r = registry.normalize_allowed_tools({"read deploy_now MCP__SRV__SEARCH"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (std::set<std::string>{"Deploy-Now", "mcp__srv__Search", "read_file"}));
  // The message lists plugin tools before runtime tools, the other way round from definitions.
  auto bad = registry.normalize_allowed_tools({"nope"});
  EXPECT_TRUE(bad.error().ends_with(", MCP, read, Deploy-Now, mcp__srv__Search)")) << bad.error();
}

TEST(GlobalToolRegistry, ExecutePath) {
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  HandlerTable handlers;
  // This field serves the tool called SendUserMessage; the name `Brief` itself is not accepted, as
  // a check below shows.
  handlers->brief = [](BriefInput in) -> ToolResult { return "said " + in.message; };
  PluginTool deploy = plugin("deploy");
  // A plugin gets the raw JSON input and reads it itself, while the built-in handler above is
  // given a parsed record.
  deploy.execute = [](const nlohmann::json& input, Abort, DispatchContext) -> ToolResult {
    if (input.contains("fail")) return std::unexpected("plugin failed: exit 3");
    return "deployed " + input.value("target", std::string());
  };
  auto registry = handlers.registry()
                      .with_plugin_tools({deploy, plugin("unwired")})
                      .value()
                      .with_runtime_tools({runtime_tool("mcp__a__x")})
                      .value();
  auto ok =
      registry.execute_with_abort_and_context("deploy", parse(R"({"target": "prod"})"), nullptr, velq_test::any_call());
  EXPECT_EQ(ok, ToolResult("deployed prod"));
  auto failed =
      registry.execute_with_abort_and_context("deploy", parse(R"({"fail": 1})"), nullptr, velq_test::any_call());
  // A plugin's own error text is passed on unchanged.
  EXPECT_EQ(failed.error(), "plugin failed: exit 3");
  // A plugin without `execute` is known but cannot run, so its message differs from the one for an
  // unsupported tool.
  EXPECT_EQ(registry.execute_with_abort_and_context("unwired", parse("{}"), nullptr, velq_test::any_call()).error(),
            "unwired is not available in this build yet");
  // A runtime tool is listed by the registry but not run by it, so calling one here ends as
  // unsupported.
  EXPECT_EQ(registry.execute_with_abort_and_context("mcp__a__x", parse("{}"), nullptr, velq_test::any_call()).error(),
            "unsupported tool: mcp__a__x");
  EXPECT_EQ(registry
                .execute_with_abort_and_context("Brief", parse(R"({"message": "m", "status": "normal"})"), nullptr,
                                                velq_test::any_call())
                .error(),
            "unsupported tool: Brief");
  EXPECT_EQ(registry.execute_with_abort_and_context("SendUserMessage", parse(R"({"message": "m", "status": "normal"})"),
                                                    nullptr, velq_test::any_call()),
            ToolResult("said m"));
  // `yes` switches the cron tools off just as `1` does in the conflict test.
  ScopedEnv off("VELLOQ_DISABLE_CRON_TOOLS", "yes");
  // Switched off, a cron tool still reaches the dispatcher, which says why.
  const ToolResult off_result =
      registry.execute_with_abort_and_context("CronList", parse("{}"), nullptr, velq_test::any_call());
  // Takes the text from whichever side holds it, so the check is about the explanation and not
  // about whether it counts as an error.
  EXPECT_TRUE((off_result ? *off_result : off_result.error()).starts_with("cron tools are disabled: "))
      << (off_result ? *off_result : off_result.error());
}

TEST(GlobalToolRegistry, OwnHandlerTablesAreIndependent) {
  // An agent and a sub-agent each dispatch through their own table and gate.
  auto parent_table = std::make_shared<ToolHandlers>();
  parent_table->brief = [](BriefInput in) -> ToolResult { return "parent: " + in.message; };
  // Has a gate but no `brief` handler, so the child has nothing of its own to answer
  // SendUserMessage with.
  auto child_table = std::make_shared<ToolHandlers>();
  child_table->is_tool_allowed_in_coordinator_mode = [](std::string_view name) {
    return name == "read_file" || name == "SendUserMessage";
  };

  const GlobalToolRegistry parent(parent_table);
  const GlobalToolRegistry child(child_table);
  const auto input = parse(R"({"message": "m", "status": "normal"})");
  // Sends the same call to the registry it is given, so the answers differ by handler table alone.
  auto brief = [&](const GlobalToolRegistry& r) {
    return r.execute_with_abort_and_context("SendUserMessage", input, nullptr, velq_test::any_call());
  };
  EXPECT_EQ(brief(parent), ToolResult("parent: m"));
  EXPECT_EQ(brief(GlobalToolRegistry(parent)), ToolResult("parent: m"));  // copies share the table
  // The child's gate allows this tool but its table has no handler for it. The error shows that
  // the parent's handler is not used in its place.
  EXPECT_EQ(brief(child).error(), "SendUserMessage is not available in this build yet");
  // The child has no bash handler either, yet the answer is the gate's refusal: the gate is asked
  // before the handler is looked for.
  EXPECT_EQ(
      child.execute_with_abort_and_context("bash", parse(R"({"command": "true"})"), nullptr, velq_test::any_call())
          .error(),
      "tool `bash` is not available in coordinator mode; delegate write-side work to a worker via `Agent(...)` "
      "(or use SendMessage to continue an existing worker).");
  EXPECT_EQ(names_of(child.definitions(std::nullopt)), (std::vector<std::string>{"read_file", "SendUserMessage"}));
  // The parent's table has no gate, so its list is not cut down by the child's.
  EXPECT_GT(parent.definitions(std::nullopt).size(), 1u);
}

TEST(ToolNames, NormalizeAndCanonical) {
  // Outer whitespace goes, letters become lower case and a hyphen becomes an underscore.
  EXPECT_EQ(normalize_tool_name("  Web-Fetch\t"), "web_fetch");
  // Lowering is limited to ASCII: `B` becomes `b`, while `Ä` keeps its case.
  EXPECT_EQ(normalize_tool_name("ÄB-c"), "Äb_c");
  // The token keeps ASCII letters and digits in lower case and then drops one trailing `tool`. So
  // `my-tool` becomes `mytool` and then `my`, and `tool` alone becomes empty. `Tools` does not end
  // in `tool` and stays, as does `ToolSearch`, where the word comes first. In `ö-Agent 2` the
  // umlaut, hyphen and space all go.
  const std::pair<const char*, const char*> cases[] = {
      {"WebFetchTool", "webfetch"}, {"read_file", "readfile"}, {"ToolSearch", "toolsearch"}, {"MCP", "mcp"},
      {"tool", ""},                 {"Tools", "tools"},       {"my-tool", "my"},           {"ö-Agent 2", "agent2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_tool_token(in), out) << in;
}

}  // namespace
}  // namespace tools
