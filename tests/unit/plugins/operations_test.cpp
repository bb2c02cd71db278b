/*
 * Runs the plugin operations against a temporary home and checks that their separate stores agree:
 * the installed copy, the registry, the settings file and the manager's in-memory config. Install,
 * enable, disable, update and uninstall share one manager within a test, so later steps depend on
 * the state left by earlier ones. Failing operations are followed by checks that the old state
 * survived. Git installs use a real local repository, and marketplace discovery is tested on its
 * own with files in fixed places.
 */
#include "plugins/operations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace plugins {
namespace {

namespace fs = std::filesystem;
using plugins_test::read_file;
using plugins_test::TempDir;
using Home = plugins_test::PluginHome;

TEST(PluginSources, GitOrLocal) {
  struct Case {
    std::string_view text;
    bool git;
  };
  const Case cases[] = {
      {"https://example.test/p", true}, {"http://example.test/p", true}, {"git@host:p", true},
      {"HTTPS://example.test/p", false}, {"./repo.git", true},          {"/srv/Repo.GIT", true},
      {"./plugins/.git", false},         {"./plugin", false},           {"x.gitx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_git_source(c.text), c.git) << c.text;
}

TEST(EnabledState, Shapes) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  // Without a before text the file is left as it is, which for the first call means there is none.
  // A state of nullopt asks for the entry to be removed.
  auto write_and_read = [&](std::optional<std::string> before, std::optional<bool> state) {
    if (before) dir.write("settings.json", *before);
    EXPECT_TRUE(write_enabled_state(dir.path(), "demo@external", state));
    return read_file(file);
  };
  EXPECT_EQ(write_and_read(std::nullopt, true),
            "{\n  \"plugins\": {\n    \"enabled\": {\n      \"demo@external\": {\n        \"enabled\": true\n      }\n    }\n  }\n}");
  // A file holding only whitespace is treated like a missing one, not as invalid JSON.
  EXPECT_EQ(write_and_read("  \n", false),
            "{\n  \"plugins\": {\n    \"enabled\": {\n      \"demo@external\": {\n        \"enabled\": false\n      }\n    }\n  }\n}");
  // An existing enabledPlugins key decides where the state goes, as a plain boolean instead of the
  // nested object. Other entries are kept, and keys come out sorted, which moves "z" to the end.
  EXPECT_EQ(write_and_read(R"({"z": 1, "enabledPlugins": {"a@x": false}})", true),
            "{\n  \"enabledPlugins\": {\n    \"a@x\": false,\n    \"demo@external\": true\n  },\n  \"z\": 1\n}");
  // An enabledPlugins value that is not an object is replaced, so "old" is lost.
  EXPECT_EQ(write_and_read(R"({"enabledPlugins": ["old"]})", true), "{\n  \"enabledPlugins\": {\n    \"demo@external\": true\n  }\n}");
  // Removal clears the id from both places and leaves the emptied objects behind.
  EXPECT_EQ(write_and_read(R"({"enabledPlugins": {"demo@external": true}, "plugins": {"enabled": {"demo@external": true}}})",
                           std::nullopt),
            "{\n  \"enabledPlugins\": {},\n  \"plugins\": {\n    \"enabled\": {}\n  }\n}");
  // At the top level a wrong type is refused instead of replaced, and the file keeps its bytes.
  dir.write("settings.json", "[1]");
  auto refused = write_enabled_state(dir.path(), "demo@external", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "settings file " + file.string() + " must contain a JSON object");
  EXPECT_EQ(read_file(file), "[1]");
}

TEST(PluginOperations, InstallEnableDisableUninstall) {
  Home h;
  auto manager = h.manager();
  const fs::path src = h.source("demo");
  auto installed = install_plugin(manager, src.string());
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->plugin_id, "demo@external");
  // The "@" of the id becomes "-" in the directory name.
  EXPECT_EQ(installed->install_path, h.installed() / "demo-external");
  // The record is copied out, because the registry it comes from is a temporary that ends with
  // this statement.
  auto record = manager.load_registry()->plugins.at("demo@external");
  EXPECT_EQ(record.source, PluginInstallSource(LocalPathSource{fs::canonical(src)}));
  EXPECT_EQ(record.installed_at_unix_ms, record.updated_at_unix_ms);
  // The new state must reach both the manager's config and the settings file; updating only one
  // would let them disagree.
  EXPECT_EQ(manager.config().enabled_plugins.at("demo@external"), true);
  EXPECT_EQ(nlohmann::json::parse(read_file(h.settings()))["plugins"]["enabled"]["demo@external"]["enabled"], true);

  ASSERT_TRUE(disable_plugin(manager, "demo@external"));
  // Disabling keeps the entry with the value false, whereas uninstalling below removes the key.
  EXPECT_EQ(manager.config().enabled_plugins.at("demo@external"), false);
  EXPECT_EQ(enable_plugin(manager, "nope@external").error().text(), "plugin `nope@external` is not installed or discoverable");
  // A built-in plugin can be enabled without having been installed by this test.
  ASSERT_TRUE(enable_plugin(manager, "example-builtin@builtin"));

  // Reinstalling replaces the copy and enables again.
  h.dir.write("src/demo/new.txt", "new");
  ASSERT_TRUE(install_plugin(manager, src.string()));
  EXPECT_EQ(read_file(h.installed() / "demo-external/new.txt"), "new");

  // Uninstalling needs the full id; the bare name is refused even though only one plugin matches
  // it.
  EXPECT_EQ(uninstall_plugin(manager, "demo").error().text(), "plugin `demo` is not installed");
  ASSERT_TRUE(uninstall_plugin(manager, "demo@external"));
  EXPECT_FALSE(fs::exists(h.installed() / "demo-external"));
  EXPECT_TRUE(manager.load_registry()->plugins.empty());
  EXPECT_FALSE(manager.config().enabled_plugins.contains("demo@external"));
  EXPECT_FALSE(nlohmann::json::parse(read_file(h.settings()))["plugins"]["enabled"].contains("demo@external"));
  // Nothing but the staging directory is left behind.
  for (const auto& entry : fs::directory_iterator(h.installed())) EXPECT_EQ(entry.path().filename(), ".tmp");
  // The staging directory outlives the operations but must hold no leftovers from them.
  EXPECT_TRUE(fs::is_empty(h.installed() / ".tmp"));
}

TEST(PluginOperations, FailuresChangeNothing) {
  Home h;
  auto manager = h.manager();
  EXPECT_EQ(install_plugin(manager, "missing-dir").error().text(), "plugin source `missing-dir` was not found");
  // A bad settings file is found before anything is copied or recorded.
  const fs::path src = h.source("demo");
  // The number 3 is valid JSON but not an object, so the settings cannot take an enabled entry.
  h.dir.write("home/settings.json", "3");
  EXPECT_EQ(install_plugin(manager, src.string()).error().kind, PluginError::Kind::InvalidManifest);
  EXPECT_FALSE(fs::exists(h.installed() / "demo-external"));
  EXPECT_TRUE(manager.load_registry()->plugins.empty());
  // With the bad file gone, the installs below can write fresh settings.
  fs::remove(h.settings());

  ASSERT_TRUE(install_plugin(manager, src.string()));
  // An update whose manifest is broken keeps the old copy and record.
  h.dir.write("src/demo/plugin.json", R"({"name": "demo", "version": " ", "description": "d"})");
  // Update goes back to the recorded source directory, so edits made there since the install are
  // what it validates.
  auto updated = update_plugin(manager, "demo@external");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().text(), "plugin manifest version cannot be empty");
  EXPECT_EQ(manager.load_registry()->plugins.at("demo@external").version, "1.0");
  EXPECT_TRUE(fs::exists(h.installed() / "demo-external/plugin.json"));

  h.dir.write("src/demo/plugin.json", R"({"name": "demo", "version": "2.0", "description": "d2"})");
  // The earlier failed update does not block this one, and the old version is still 1.0 because
  // the record was kept.
  auto ok = update_plugin(manager, "demo@external");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->old_version, "1.0");
  EXPECT_EQ(ok->new_version, "2.0");
  EXPECT_EQ(manager.load_registry()->plugins.at("demo@external").description, "d2");

  // Two ids that map to one directory: the second install is refused.
  h.dir.write("src/colon/plugin.json", R"({"name": "a:b", "version": "1", "description": "d"})");
  h.dir.write("src/slash/plugin.json", R"({"name": "a/b", "version": "1", "description": "d"})");
  // Both ":" and "/" turn into "-", so a:b@external and a/b@external would share a-b-external.
  // Accepting the second would overwrite the first plugin's copy.
  ASSERT_TRUE(install_plugin(manager, (h.dir.path() / "src/colon").string()));
  auto clash = install_plugin(manager, (h.dir.path() / "src/slash").string());
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "plugin `a/b@external` would use the directory `" +
                                      (h.installed() / "a-b-external").string() + "` of installed plugin `a:b@external`");

  // A control character never reaches a directory name.
  h.dir.write("src/ctl/plugin.json", R"({"name": "a\nb", "version": "1", "description": "d"})");
  // The manifest is a raw string, so JSON decodes its \n to a real newline. The expected message
  // is an ordinary literal and holds that same newline character.
  auto control = install_plugin(manager, (h.dir.path() / "src/ctl").string());
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().text(), "plugin name `a\nb` cannot be used as a directory name");
}

TEST(PluginOperations, GitSources) {
  Home h;
  auto manager = h.manager();
  const fs::path bare = h.dir.path() / "repo.git";
  const fs::path work = h.source("gitdemo");
  const std::string git = "git -c user.email=t@t -c user.name=t";
  // The identity is passed with -c so that the commit works without any user configuration. The
  // push names master, and symbolic-ref points the bare repository's HEAD at it, so a clone checks
  // out files whatever the default branch name is.
  ASSERT_EQ(std::system(("git init -q --bare " + bare.string() + " && cd " + work.string() + " && git init -q && " +
                         git + " add -A && " + git + " commit -qm one && git push -q " + bare.string() +
                         " HEAD:refs/heads/master 2>/dev/null && git -C " + bare.string() +
                         " symbolic-ref HEAD refs/heads/master")
                            .c_str()),
            0);
  auto installed = install_plugin(manager, bare.string());
  ASSERT_TRUE(installed) << installed.error().text();
  // The path is local, but its .git ending makes it a git source, and it is recorded as the text
  // that was given.
  EXPECT_EQ(manager.load_registry()->plugins.at("gitdemo@external").source,
            PluginInstallSource(GitUrlSource{bare.string()}));
  // The repository data stays in the installed copy.
  EXPECT_TRUE(fs::exists(h.installed() / "gitdemo-external/.git"));

  auto missing = install_plugin(manager, (h.dir.path() / "nothing.git").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PluginError::Kind::CommandFailed);
  EXPECT_TRUE(missing.error().text().starts_with("git clone failed for `" + (h.dir.path() / "nothing.git").string() +
                                                 "`: "))
      << missing.error().text();
  // Git's own explanation has to follow the prefix, so that the user learns why the clone failed.
  EXPECT_NE(missing.error().text().find("does not exist"), std::string::npos) << missing.error().text();
}

TEST(Marketplace, Discovery) {
  TempDir dir;
  // Finding no marketplace file is a success holding an empty optional, not an error.
  EXPECT_EQ(*discover_marketplace_manifest(dir.path()), std::nullopt);
  dir.write(".agents/plugins/marketplace.json",
            R"({"plugins": [{"name": "a", "version": "1", "description": "d", "source": "https://x", "tags": ["t"], "extra": 1},
                            {"name": "b", "source": null}]})");
  auto found = discover_marketplace_manifest(dir.path());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->path, dir.path() / ".agents/plugins/marketplace.json");
  ASSERT_EQ((*found)->plugins.size(), 2u);
  // The unknown key "extra" in this entry is ignored.
  EXPECT_EQ((*found)->plugins[0].tags, std::vector<std::string>{"t"});
  // A missing version reads as an empty string, and a null source as absent.
  EXPECT_EQ((*found)->plugins[1].version, "");
  EXPECT_FALSE((*found)->plugins[1].source);

  // This location is tried before .agents. A directory in the file's place is an error, with no
  // fallback to the valid file there.
  fs::create_directories(dir.path() / ".orvane/velloq/plugins/marketplace.json");
  auto not_file = discover_marketplace_manifest(dir.path());
  ASSERT_FALSE(not_file);
  EXPECT_EQ(not_file.error().message, "not a file");
  // Removes the empty directory so that a file can be written under the same name.
  fs::remove(dir.path() / ".orvane/velloq/plugins/marketplace.json");
  // A missing name, a null version and a repeated key are each rejected, although leaving version
  // out was accepted above.
  for (std::string text : {R"({"plugins": [{"version": "1"}]})", R"({"plugins": [{"name": "a", "version": null}]})",
                           R"({"plugins": [], "plugins": []})"}) {
    dir.write(".orvane/velloq/plugins/marketplace.json", text);
    auto bad = discover_marketplace_manifest(dir.path());
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().path, dir.path() / ".orvane/velloq/plugins/marketplace.json");
  }
}

}  // namespace
}  // namespace plugins
