/*
 * Pins the exact text of the plugin reports and the way a typed plugin name becomes an id. The
 * renderers get hand-built values, while the target checks run a real PluginManager over manifests
 * written into a temporary folder. That second test depends on its order: names are first looked
 * up from the folders, then an installed.json is written and names are looked up in its records,
 * and last the slash command handler runs on the same manager.
 */
#include "commands/plugins_command.h"

#include <fstream>

#include <gtest/gtest.h>

#include "../../test_support/temp_dir.h"

namespace commands {
namespace {

namespace fs = std::filesystem;

plugins::PluginSummary summary(std::string name, std::string version, bool enabled,
                               std::optional<std::string> display = std::nullopt) {
  plugins::PluginSummary s;
  // The id must be built here, before the next line moves `name` away.
  s.metadata.id = name + "@external";
  s.metadata.name = std::move(name);
  s.metadata.version = std::move(version);
  s.metadata.display_name = std::move(display);
  s.enabled = enabled;
  return s;
}

TEST(PluginsCommand, Renderers) {
  EXPECT_EQ(render_plugins_report_with_failures({}, {}), "Plugins\n  No plugins installed.");
  auto failure = plugins::PluginLoadFailure::make("/i/bad", plugins::PluginKind::Bundled, "src",
                                                  plugins::PluginError::invalid_manifest("broken"));
  // The display name replaces the plain name when there is one. A name wider than its column is
  // kept whole and followed by one space, which pushes the rest of that row to the right.
  EXPECT_EQ(render_plugins_report_with_failures(
                {summary("demo", "1.0", true, "Demo Tool"), summary("a-very-long-plugin-name-here", "2", false)},
                {failure}),
            "Plugins\n  Demo Tool            v1.0        enabled\n  a-very-long-plugin-name-here v2          "
            "disabled\n\nWarnings:\n  ⚠️  Failed to load bundled plugin from `/i/bad`\n      Error: broken");
  // With no summary to read from, the id stands in for the name, the version is unknown and the
  // status falls back to disabled.
  EXPECT_EQ(render_plugin_install_report("x@external", std::nullopt),
            "Plugins\n  Result           installed x@external\n  Name             x@external\n  Version          "
            "unknown\n  Status           disabled");
  // Entry `b` has empty fields: its version still prints as a bare `v` padded to the column, and
  // the link line that `a` gets is left out.
  plugins::MarketplaceManifest manifest{"/w/m.json", {{"a", "1", "first", "https://x", {"t"}}, {"b", "", "", {}, {}}}};
  EXPECT_EQ(render_marketplace_report(manifest),
            "Plugins (available)\n  Source           /w/m.json\n\n  a                    v1          first\n"
            "                       https://x\n  b                    v           ");
  EXPECT_EQ(render_marketplace_report({"/w/m.json", {}}),
            "Plugins (available)\n  Source           /w/m.json\n  No Velloq plugins listed in marketplace manifest.");
  EXPECT_EQ(render_marketplace_error({"/w/m.json", "not a file"}),
            "Plugins\n  Status           error\n  Path             /w/m.json\n  Error            not a file");
}

TEST(PluginsCommand, TargetsAndActions) {
  velq_test::TempDir dir;
  const fs::path& root = dir.path();
  // The folder name need not match the plugin name. The temporary stream closes at the end of its
  // statement, so the manifest is complete on disk before the manager reads it.
  auto plugin = [&](const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    std::ofstream(dir / "plugin.json") << R"({"name": ")" << name << R"(", "version": "1", "description": "d"})";
  };
  plugin(root / "home/plugins/installed/demo-external", "demo");
  plugin(root / "bundled/demo", "demo");
  plugin(root / "home/plugins/installed/solo-external", "solo");
  plugins::PluginManagerConfig config;
  config.config_home = root / "home";
  config.bundled_root = root / "bundled";
  plugins::PluginManager manager(config, [](const std::string&) {});

  EXPECT_EQ(resolve_plugin_target(manager, "solo")->metadata.id, "solo@external");
  // `demo` exists both as installed and as bundled, so the bare name is refused; the full id below
  // picks one.
  EXPECT_EQ(resolve_plugin_target(manager, "demo").error().text(),
            "plugin name `demo` is ambiguous; use the full plugin id");
  EXPECT_EQ(resolve_plugin_target(manager, "demo@bundled")->metadata.kind, plugins::PluginKind::Bundled);
  EXPECT_EQ(resolve_plugin_target(manager, "none").error().text(), "plugin `none` is not installed or discoverable");

  // update and uninstall read the records, so a copy that no longer loads
  // can still be named.
  std::ofstream(root / "home/plugins/installed.json") << R"({"plugins": {
    "demo@external": {"kind": "external", "id": "demo@external", "name": "demo", "version": "1", "description": "d",
      "install_path": "/nowhere/a", "source": {"type": "local_path", "path": "/src/a"},
      "installed_at_unix_ms": 1, "updated_at_unix_ms": 1},
    "demo@bundled": {"kind": "bundled", "id": "demo@bundled", "name": "demo", "version": "1", "description": "d",
      "install_path": "/nowhere/b", "source": {"type": "local_path", "path": "/src/b"},
      "installed_at_unix_ms": 1, "updated_at_unix_ms": 1},
    "gone@external": {"kind": "external", "id": "gone@external", "name": "gone", "version": "1", "description": "d",
      "install_path": "/nowhere/c", "source": {"type": "local_path", "path": "/src/c"},
      "installed_at_unix_ms": 1, "updated_at_unix_ms": 1}}})";
  EXPECT_EQ(installed_plugin_id(manager, "gone").value(), "gone@external");
  EXPECT_EQ(installed_plugin_id(manager, "demo@bundled").value(), "demo@bundled");
  // The ids come out with bundled first although the records list external first, so the message
  // does not follow the file order.
  EXPECT_EQ(installed_plugin_id(manager, "demo").error().text(),
            "plugin name `demo` is ambiguous (demo@bundled, demo@external); use the full plugin id");
  // A name without a record is handed back unchanged, whereas `resolve_plugin_target` reports an
  // error for it.
  EXPECT_EQ(installed_plugin_id(manager, "none").value(), "none");

  // Actions are matched by case, so `Enable` is unknown. That is still a successful result,
  // carrying a message and no reload.
  auto unknown = handle_plugins_slash_command(std::string("Enable"), std::nullopt, manager, root);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->reload_runtime);
  EXPECT_EQ(unknown->message,
            "Unknown /plugins action 'Enable'. Use list, available, add, install, enable, disable, remove, uninstall, "
            "update, or help.");
  EXPECT_EQ(handle_plugins_slash_command(std::string("install"), std::nullopt, manager, root)->message,
            "Usage: /plugins install <path>");
  auto enabled = handle_plugins_slash_command(std::string("enable"), std::string("solo"), manager, root);
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_TRUE(enabled->reload_runtime);
  EXPECT_EQ(enabled->message,
            "Plugins\n  Result           enabled solo@external\n  Name             solo\n  Version          1\n"
            "  Status           enabled");
  fs::remove_all(root);
}

}  // namespace
}  // namespace commands
