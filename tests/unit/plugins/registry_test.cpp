/*
 * Follows plugins from a manifest on disk into a registry, which validates their command paths,
 * runs their lifecycle commands and gathers hooks and tools from the enabled ones. plugin_dir
 * writes a manifest and registered loads it with the real loader, so the registry tests start from
 * parsed definitions. Lifecycle commands append to a log file, whose lines prove which commands
 * ran and in what order. The remaining tests cover shell quoting, load reports, the rendered
 * capability section and error texts.
 */
#include "plugins/registry.h"

#include <chrono>

#include <gtest/gtest.h>

#include "fixture.h"
#include "plugins/load_outcome.h"

namespace plugins {
namespace {

using plugins_test::read_file;
using plugins_test::TempDir;

// A plugin directory `name` under `dir` whose manifest adds `extra` members.
std::filesystem::path plugin_dir(const TempDir& dir, const std::string& name, const std::string& extra = "") {
  // `extra` is pasted in as raw JSON, so it must hold complete members without a leading comma.
  // `name` is not escaped either and serves as both the directory and the manifest name.
  dir.write(name + "/plugin.json", R"({"name": ")" + name + R"(", "version": "1.0", "description": "d")" +
                                       (extra.empty() ? "" : ", " + extra) + "}");
  return dir.path() / name;
}

RegisteredPlugin registered(const std::filesystem::path& root, bool enabled = true,
                            PluginKind kind = PluginKind::External) {
  // The kind shows up in the plugin's id: a plugin named `a` becomes `a@external` or `a@bundled`,
  // which is what lets both stand in one registry.
  auto definition = load_plugin_definition(root, kind, root.string(), kind_word(kind));
  EXPECT_TRUE(definition) << definition.error().text();
  return RegisteredPlugin{std::move(*definition), enabled};
}

TEST(PluginRegistry, ValidateCommandPath) {
  TempDir dir;
  auto root = dir.path() / "p";
  dir.write("p/bin/tool.sh", "#!/bin/sh\n", true);
  dir.write("p/sub/keep", "");
  dir.write("shared/hook.sh", "#!/bin/sh\n", true);
  // Both links lie inside the root, but this one points out of it and the next one stays within.
  // The target decides, not the place of the link.
  std::filesystem::create_symlink(dir.path() / "shared/hook.sh", root / "bin/link.sh");
  std::filesystem::create_symlink(root / "bin/tool.sh", root / "bin/inside.sh");
  const std::string r = root.string();
  struct Case {
    std::string entry;
    std::string error;  // empty: passes
  };
  // Entries with a leading `./`, `../` or `/` are checked as paths; `echo ready` and
  // `no-such-program` pass as command text without a search for the program. The messages show the
  // entry joined to the root as written, so `./sub` appears as `/./sub`.
  const Case cases[] = {
      {"bin/tool.sh", ""},
      {"./bin/inside.sh", ""},
      {"echo ready", ""},
      {"no-such-program", ""},
      {"../shared/hook.sh", "Velloq plugin hook path `" + r + "/../shared/hook.sh` must be within the plugin root `" + r + "`"},
      {"./bin/link.sh", "Velloq plugin hook path `" + r + "/./bin/link.sh` must be within the plugin root `" + r + "`"},
      {"./sub", "Velloq plugin hook path `" + r + "/./sub` must point to a file"},
      {"./missing.sh", "Velloq plugin hook path `" + r + "/./missing.sh` does not exist"},
      {"/usr/bin/env", "Velloq plugin hook path `/usr/bin/env` must be within the plugin root `" + r + "`"},
  };
  for (const Case& c : cases) {
    auto checked = validate_command_path(root, c.entry, "hook");
    // Success is mapped to the empty string, so passing and failing rows share one comparison.
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.entry;
  }
}

TEST(PluginRegistry, OrderAndLifecycle) {
  TempDir dir;
  const std::string log = (dir.path() / "log").string();
  // `>>` appends, so the commands of separate processes build up one log in the order they ran.
  auto lifecycle = [&](const std::string& name) {
    return R"("lifecycle": {"Init": ["echo init )" + name + " >> " + log + R"("], "Shutdown": ["echo shutdown )" +
           name + " >> " + log + R"("]})";
  };
  auto b = plugin_dir(dir, "b", lifecycle("b"));
  auto a = plugin_dir(dir, "a", lifecycle("a"));
  // The manifest name is `a` again, but the logged name is `a-bundled`, which keeps the two
  // plugins called `a` apart in the log.
  dir.write("bundled/a/plugin.json", R"({"name": "a", "version": "1", "description": "d", )" + lifecycle("a-bundled") + "}");
  auto c = plugin_dir(dir, "c", lifecycle("c"));
  // Handed over out of order on purpose: the registry sorts by id, and `a@bundled` comes before
  // `a@external`. The disabled `c` is still listed among the plugins.
  PluginRegistry registry({registered(b), registered(a), registered(dir.path() / "bundled/a", true, PluginKind::Bundled),
                           registered(c, false)});
  std::vector<std::string> ids;
  for (const auto& p : registry.plugins()) ids.push_back(p.definition.metadata().id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a@bundled", "a@external", "b@external", "c@external"}));

  ASSERT_TRUE(registry.initialize());
  // Shutdown runs in the reverse of the start order, so a plugin stops before those started ahead
  // of it. Neither command of the disabled `c` leaves a line in the log.
  ASSERT_TRUE(registry.shutdown());
  EXPECT_EQ(read_file(log),
            "init a-bundled\ninit a\ninit b\nshutdown b\nshutdown a\nshutdown a-bundled\n");
}

TEST(PluginRegistry, InitFailureRollsBackStartedPlugins) {
  TempDir dir;
  const std::string log = (dir.path() / "log").string();
  auto a = plugin_dir(dir, "a", R"("lifecycle": {"Init": ["echo init a >> )" + log + R"("], "Shutdown": ["echo shutdown a >> )" + log + R"("]})");
  auto b = plugin_dir(dir, "b", R"("lifecycle": {"Init": ["echo boom >&2; exit 3"], "Shutdown": ["echo shutdown b >> )" + log + R"("]})");
  auto c = plugin_dir(dir, "c", R"("lifecycle": {"Init": ["echo init c >> )" + log + R"("]})");
  PluginRegistry registry({registered(a), registered(b), registered(c)});
  auto started = registry.initialize();
  ASSERT_FALSE(started);
  // What the command wrote to standard error, `boom`, takes the place of `exit status 3` in the
  // message.
  EXPECT_EQ(started.error().text(), "plugin `b@external` init failed for `echo boom >&2; exit 3`: boom");
  // Just `a` had started, so it alone is shut down. `b` gets no shutdown after its own failed
  // init, and `c`, which comes later in the order, is not started.
  EXPECT_EQ(read_file(log), "init a\nshutdown a\n");
}

TEST(PluginRegistry, ShutdownGoesOnPastAFailure) {
  TempDir dir;
  const std::string log = (dir.path() / "log").string();
  auto a = plugin_dir(dir, "a", R"("lifecycle": {"Shutdown": ["echo shutdown a >> )" + log + R"("]})");
  auto b = plugin_dir(dir, "b", R"("lifecycle": {"Shutdown": ["exit 2"]})");
  PluginRegistry registry({registered(a), registered(b)});
  // Shutdown works without an earlier initialize. The reverse order takes `b` first; its error is
  // kept and returned, but `a` still gets its turn.
  auto stopped = registry.shutdown();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "plugin `b@external` shutdown failed for `exit 2`: exit status 2");
  EXPECT_EQ(read_file(log), "shutdown a\n");
}

TEST(PluginRegistry, LifecycleCommands) {
  TempDir dir;
  dir.write("p/scripts/setup.sh", "pwd -P > where\n");
  auto root = plugin_dir(dir, "p", R"("lifecycle": {"Init": ["./scripts/setup.sh", "echo ready > ready"]})");
  auto plugin = registered(root);
  // The entry starting with `./` becomes an absolute path without the `./`, while the other stays
  // shell text, redirection included.
  EXPECT_EQ(plugin.definition.plugin().lifecycle().init,
            (std::vector<std::string>{(root / "scripts/setup.sh").string(), "echo ready > ready"}));
  ASSERT_TRUE(plugin.definition.plugin().initialize());
  // The script ran with sh (it is not executable) in the plugin root.
  EXPECT_EQ(read_file(root / "where"), std::filesystem::canonical(root).string() + "\n");
  EXPECT_EQ(read_file(root / "ready"), "ready\n");

  // Filled in by hand because run_lifecycle_commands needs only the metadata, which allows a short
  // timeout and commands that are in no manifest.
  PluginMetadata meta;
  meta.id = "p@external";
  meta.root = root;
  // The message gives the limit in whole seconds, so 200 ms reads as `0 s`.
  auto timed_out = run_lifecycle_commands(meta, "init", {"sleep 20"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "plugin `p@external` init failed for `sleep 20`: timed out after 0 s");
  auto missing = run_lifecycle_commands(meta, "init", {(root / "nothing.sh").string()});
  ASSERT_FALSE(missing);
  // A missing script counts as a failed command here, unlike a plugin tool whose program is
  // missing, which gives an Io error.
  EXPECT_EQ(missing.error().kind, PluginError::Kind::CommandFailed);
}

TEST(PluginRegistry, HooksToolsAndChecks) {
  TempDir dir;
  // Both plugins declare the same tool name, so whether the tools clash depends on which plugins
  // are enabled.
  const std::string tool = R"("tools": [{"name": "lint", "description": "d", "inputSchema": {}, "command": "cat"}])";
  auto a = plugin_dir(dir, "a", R"("hooks": {"PreToolUse": ["echo a1", "echo a2"], "PostToolUse": ["echo a3"]}, )" + tool);
  auto b = plugin_dir(dir, "b", R"("hooks": {"PostToolUseFailure": ["echo b1"]}, )" + tool);
  {
    // `b` is passed first, yet the clash names `a@external` first, since the registry goes by
    // sorted ids. The clash concerns tools alone: the same registry still hands out its hooks.
    PluginRegistry registry({registered(b), registered(a)});
    auto tools = registry.aggregated_tools();
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().text(), "plugin tool `lint` is defined by both `a@external` and `b@external`");
    auto hooks = registry.projected_hooks();
    ASSERT_TRUE(hooks);
    // One entry per command, in manifest order, each carrying the id of its plugin.
    EXPECT_EQ(hooks->pre_tool_use,
              (std::vector<PluginHookEntry>{{"a@external", "echo a1"}, {"a@external", "echo a2"}}));
    EXPECT_EQ(hooks->post_tool_use, (std::vector<PluginHookEntry>{{"a@external", "echo a3"}}));
    EXPECT_EQ(hooks->post_tool_use_failure, (std::vector<PluginHookEntry>{{"b@external", "echo b1"}}));
  }
  {
    // With `b` disabled its `lint` no longer counts, so the clash is gone and the tool of `a`
    // remains.
    PluginRegistry registry({registered(a), registered(b, false)});
    auto tools = registry.aggregated_tools();
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0].plugin_id, "a@external");
  }
  {
    // A plugin whose hook path leaves the root is refused at every use.
    dir.write("shared/hook.sh", "exit 0\n");
    // Loading this manifest still succeeds, as registered expects. The target exists, so the
    // refusal is about where it lies, and one bad hook path also blocks the tools and the start.
    auto bad = plugin_dir(dir, "bad", R"("hooks": {"PreToolUse": ["../shared/hook.sh"]})");
    PluginRegistry registry({registered(bad)});
    const std::string expected = "Velloq plugin hook path `" + bad.string() +
                                 "/../shared/hook.sh` must be within the plugin root `" + bad.string() + "`";
    EXPECT_EQ(registry.projected_hooks().error().text(), expected);
    EXPECT_EQ(registry.aggregated_tools().error().text(), expected);
    EXPECT_EQ(registry.initialize().error().text(), expected);
  }
  {
    // A registry without enabled plugins is no error: lifecycle calls succeed with nothing to run,
    // and hooks and tools come back empty.
    PluginRegistry empty({registered(a, false)});
    EXPECT_TRUE(empty.initialize());
    EXPECT_TRUE(empty.shutdown());
    EXPECT_EQ(*empty.projected_hooks(), ProjectedPluginHooks{});
    EXPECT_TRUE(empty.aggregated_tools()->empty());
  }
}

TEST(PluginRegistry, HookCommandForShell) {
  EXPECT_EQ(hook_command_for_shell("echo ready"), "echo ready");
  // A path is quoted as one shell word, while the command text above stays as it is. Single quotes
  // keep the blank and `$(x)` literal; the apostrophe becomes `'\''`, which closes the quotes,
  // adds an escaped quote and opens them again.
  EXPECT_EQ(hook_command_for_shell("/tmp/my plugins/it's $(x)/hook.sh"), "'/tmp/my plugins/it'\\''s $(x)/hook.sh'");
}

TEST(PluginRegistry, ReportIntoRegistryAndLoadOutcome) {
  TempDir dir;
  auto a = plugin_dir(dir, "a", R"("interface": {"short_description": "short"}, "skills": "./skills", "apps": "/opt/apps")");
  auto b = plugin_dir(dir, "b");
  PluginRegistryReport report{PluginRegistry({registered(a), registered(b, false)}), {}};
  report.failures.push_back(PluginLoadFailure::make("/x/one", PluginKind::External, "/x/one",
                                                    PluginError::not_found("plugin manifest not found in `/x/one`")));
  report.failures.push_back(PluginLoadFailure::make("/x/two", PluginKind::Bundled, "src",
                                                    PluginError::invalid_manifest("broken")));

  auto outcome = report.load_outcome();
  // The disabled `b` is left out of the outcome, although summaries() below counts both plugins.
  ASSERT_EQ(outcome.plugins.size(), 1u);
  const LoadedPlugin& loaded = outcome.plugins[0];
  EXPECT_EQ(loaded.id, "a@external");
  EXPECT_EQ(loaded.display_name, "a");
  // The interface's short description wins over the manifest's own description, `d`.
  EXPECT_EQ(loaded.description, "short");
  EXPECT_TRUE(loaded.summary.enabled);
  // The relative path is joined but not normalized, and std::filesystem::path compares element by
  // element, so the expected value must keep its `./`. The absolute apps path below ignores the
  // root.
  EXPECT_EQ(loaded.skill_paths, std::vector<std::filesystem::path>{a / "./skills"});
  EXPECT_EQ(loaded.app_paths, std::vector<std::filesystem::path>{"/opt/apps"});
  EXPECT_FALSE(loaded.has_mcp_servers);
  EXPECT_TRUE(loaded.mcp_server_paths.empty());
  ASSERT_EQ(outcome.load_errors.size(), 2u);
  EXPECT_EQ(outcome.load_errors[0], (PluginLoadError{"/x/one", PluginKind::External, "/x/one",
                                                      "plugin manifest not found in `/x/one`"}));
  EXPECT_EQ(report.summaries().size(), 2u);

  // The report is moved from here, so this has to come last. One failure is enough to refuse the
  // registry although `a` loaded well, and the error joins the failures with `; ` in the order
  // they were added.
  auto registry = std::move(report).into_registry();
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().text(),
            "failed to load external plugin from `/x/one` (source: /x/one): plugin manifest not found in `/x/one`; "
            "failed to load bundled plugin from `/x/two` (source: src): broken");
}

TEST(PluginCapabilities, Section) {
  // The counts and flags are set directly, without a manifest, and `enabled` defaults to true so
  // that just the disabled cases spell it out.
  auto loaded = [](std::size_t tools, std::size_t pre, std::size_t post, bool skills, bool mcp, bool apps,
                   bool enabled = true) {
    LoadedPlugin p;
    p.summary.enabled = enabled;
    p.tool_count = tools;
    p.pre_tool_use_hook_count = pre;
    p.post_tool_use_hook_count = post;
    p.has_skills = skills;
    p.has_mcp_servers = mcp;
    p.has_apps = apps;
    return p;
  };
  const std::string head =
      "# Available Velloq plugins\nThe following entries summarize enabled Velloq plugin capabilities. Plugin "
      "manifest names, ids, and descriptions are intentionally omitted because manifest metadata is untrusted.\n";
  // With no enabled plugin there is no section at all, rather than a heading without entries.
  EXPECT_EQ(render_plugin_capabilities_section({}), std::nullopt);
  EXPECT_EQ(render_plugin_capabilities_section({loaded(1, 0, 0, false, false, false, false)}), std::nullopt);
  // The numbers count enabled plugins only: the disabled one with 9 tools is skipped, so the third
  // entry becomes `Plugin 2`, listed even though it provides nothing. One pre hook and one post
  // hook add up to `2 hooks`.
  EXPECT_EQ(render_plugin_capabilities_section({loaded(2, 1, 1, true, false, false),
                                                loaded(9, 0, 0, false, false, false, false),
                                                loaded(0, 0, 0, false, false, false)}),
            head + " - Plugin 1; provides 2 tools, 2 hooks, skills\n - Plugin 2");
  // A count of one takes the singular, and a zero count is left out instead of being printed.
  EXPECT_EQ(render_plugin_capabilities_section({loaded(1, 1, 0, false, false, false)}),
            head + " - Plugin 1; provides 1 tool, 1 hook");
  EXPECT_EQ(render_plugin_capabilities_section({loaded(0, 0, 0, false, true, true)}),
            head + " - Plugin 1; provides MCP servers, apps");
}

TEST(PluginCapabilities, ResolveCapabilityPath) {
  using Paths = std::vector<std::filesystem::path>;
  // An absolute path stands alone, a relative one is joined to the root, and without a root it
  // stays relative. No path gives an empty list, not the root itself.
  EXPECT_EQ(resolve_capability_path(std::filesystem::path("/p"), "/opt/skills"), Paths{"/opt/skills"});
  EXPECT_EQ(resolve_capability_path(std::filesystem::path("/p"), "skills"), Paths{"/p/skills"});
  EXPECT_EQ(resolve_capability_path(std::nullopt, "skills"), Paths{"skills"});
  EXPECT_EQ(resolve_capability_path(std::filesystem::path("/p"), std::nullopt), Paths{});
}

TEST(PluginRecords, Texts) {
  // text() gives the plain message, while debug() spells out the nested variants with their
  // strings quoted.
  auto one = PluginError::manifest_validation({PluginManifestValidationError::empty_field("name")});
  EXPECT_EQ(one.text(), "plugin manifest name cannot be empty");
  EXPECT_EQ(one.debug(), "ManifestValidation([EmptyField { field: \"name\" }])");
  // No failures means nothing to join, so the text is empty.
  EXPECT_EQ(PluginError::load_failures({}).text(), "");
  EXPECT_EQ(plugin_id("demo", PluginKind::Bundled), "demo@bundled");
  EXPECT_EQ(kind_debug(PluginKind::External), "External");
  EXPECT_EQ(PluginError::not_found("x").debug(), "NotFound(\"x\")");
}

}  // namespace
}  // namespace plugins
