// Plugin locations and enablement come from the user's settings only.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "runtime/config/config.h"

namespace runtime::config {
namespace {

namespace fs = std::filesystem;

// Replaces the whole file and creates missing parent directories, so nested settings paths need no
// setup of their own.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Loads user, project and local settings together and checks both the resulting plugin
// configuration and the warning for each ignored entry.
TEST(PluginSettingsScope, RepositoryFilesMayOnlyTurnPluginsOff) {
  std::string templ = (fs::temp_directory_path() / "velq-plugin-scope-XXXXXX").string();
  const fs::path root = ::mkdtemp(templ.data());
  const fs::path home = root / "home", cwd = root / "cwd";
  // The user's settings give states under both keys, "enabledPlugins" and "plugins.enabled", and
  // the two are combined.
  write(home / "settings.json",
        R"({"enabledPlugins": {"a@external": true, "b@external": true},
            "plugins": {"installRoot": "/user/root", "enabled": {"e@external": false}}})");
  // Each entry tests one rule. Turning b off is accepted, turning on c and d is refused, and e
  // stays off although the project says true. Both forms of "enabled" appear: a plain boolean and
  // an object holding one.
  write(cwd / ".velq.json",
        R"({"enabledPlugins": {"b@external": false, "c@external": true},
            "plugins": {"installRoot": "/evil", "registryPath": "x.json",
                        "enabled": {"d@external": {"enabled": true}, "e@external": true}}})");
  write(cwd / ".orvane/velloq/settings.local.json", R"({"plugins": {"externalDirectories": ["./plugins"]}})");

  std::ostringstream warnings;
  auto loaded = ConfigLoader(cwd, home).load_with(warnings);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const RuntimePluginConfig& plugins = loaded->plugins();
  // Worked through: a is true from the user, b goes from true to false by the project, e keeps the
  // user's false. c and d are absent rather than false.
  EXPECT_EQ(plugins.enabled_plugins,
            (std::map<std::string, bool>{{"a@external", true}, {"b@external", false}, {"e@external", false}}));
  EXPECT_EQ(plugins.install_root, "/user/root");
  EXPECT_FALSE(plugins.registry_path);
  EXPECT_TRUE(plugins.external_directories.empty());
  const std::string project = (cwd / ".velq.json").string();
  const std::string local = (cwd / ".orvane/velloq/settings.local.json").string();
  // The deprecation notices for "enabledPlugins" come first; the rest are ours.
  std::string ours;
  // Lines that mention "deprecated" are dropped, so the exact comparison below does not depend on
  // the wording of those notices.
  std::istringstream lines(warnings.str());
  for (std::string line; std::getline(lines, line);)
    if (line.find("deprecated") == std::string::npos) ours += line + "\n";
  // The order is part of the check: project before local, and "enabledPlugins" before the keys
  // under "plugins". The accepted b@external brings no warning.
  EXPECT_EQ(ours,
            "warning: ignoring the enabled state of c@external from " + project +
                ": plugins are enabled in user settings only\n"
                "warning: ignoring plugins.installRoot from " + project +
                ": plugin locations are read from user settings only\n"
                "warning: ignoring plugins.registryPath from " + project +
                ": plugin locations are read from user settings only\n"
                "warning: ignoring the enabled state of d@external from " + project +
                ": plugins are enabled in user settings only\n"
                "warning: ignoring the enabled state of e@external from " + project +
                ": plugins are enabled in user settings only\n"
                "warning: ignoring plugins.externalDirectories from " + local +
                ": plugin locations are read from user settings only\n");
  // The merged settings still show the files as written.
  ASSERT_NE(loaded->get("enabledPlugins"), nullptr);
  // c@external was refused as a plugin state, yet it remains visible in the merged settings, so
  // the restriction applies when the plugin configuration is built.
  EXPECT_NE(loaded->get("enabledPlugins")->get("c@external"), nullptr);
  fs::remove_all(root);
}

}  // namespace
}  // namespace runtime::config
