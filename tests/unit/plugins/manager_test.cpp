/*
 * Runs the plugin manager and the registry file functions against real files in a temporary
 * directory. A test lays out bundled, installed or extra plugin folders, then asks for a report,
 * which first syncs bundled plugins into the install root and then merges them with the built-in,
 * installed and extra ones. The state that links these calls is on disk, in installed.json and the
 * installed folder, so the order of writes, stores and syncs within a test matters. Registry text
 * is also checked on its own, byte for byte when written and case by case when read.
 */
#include "plugins/manager.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"

namespace plugins {
namespace {

namespace fs = std::filesystem;
using plugins_test::read_file;
using plugins_test::TempDir;
using Home = plugins_test::PluginHome;

// Builds manifest text by joining strings. Nothing is escaped, so name and version must not hold
// quotes or backslashes. extra is raw JSON members without a leading comma, such as
// "defaultEnabled": true; the comma is added here only when extra is not empty.
std::string manifest(const std::string& name, const std::string& version = "1.0", const std::string& extra = "") {
  return R"({"name": ")" + name + R"(", "version": ")" + version + R"(", "description": "d")" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Tells a replaced file from an untouched one, since a new file renamed into place brings its own
// inode while a write in place keeps the old one. A failed stat gives 0, so two missing files
// compare equal.
ino_t inode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Flattens a report to strings such as "one@bundled on", in registry order, so that one vector
// comparison checks membership, order and enabled state together.
std::vector<std::string> ids_of(const PluginRegistryReport& report) {
  std::vector<std::string> out;
  for (const auto& p : report.registry.plugins())
    out.push_back(p.definition.metadata().id + (p.enabled ? " on" : " off"));
  return out;
}

TEST(InstalledRegistryFile, RoundTripWithExactBytes) {
  InstalledPluginRegistry registry;
  // zeta goes in before alpha, yet the expected text lists alpha first: the output follows the
  // ids, not the order of insertion. The two records also cover both source types.
  registry.plugins["zeta@external"] = {PluginKind::External, "zeta@external", "zeta", "2", "", "/i/zeta-external",
                                       GitUrlSource{"https://example.test/zeta.git"}, 5, 6};
  registry.plugins["alpha@bundled"] = {PluginKind::Bundled, "alpha@bundled", "alpha", "1", "A \"quoted\" one",
                                       "/i/alpha-bundled", LocalPathSource{"/b/alpha"}, 1700000000000, 1700000000001};
  const std::string expected = R"({
  "plugins": {
    "alpha@bundled": {
      "kind": "bundled",
      "id": "alpha@bundled",
      "name": "alpha",
      "version": "1",
      "description": "A \"quoted\" one",
      "install_path": "/i/alpha-bundled",
      "source": {
        "type": "local_path",
        "path": "/b/alpha"
      },
      "installed_at_unix_ms": 1700000000000,
      "updated_at_unix_ms": 1700000000001
    },
    "zeta@external": {
      "kind": "external",
      "id": "zeta@external",
      "name": "zeta",
      "version": "2",
      "description": "",
      "install_path": "/i/zeta-external",
      "source": {
        "type": "git_url",
        "url": "https://example.test/zeta.git"
      },
      "installed_at_unix_ms": 5,
      "updated_at_unix_ms": 6
    }
  }
})";
  EXPECT_EQ(*render_installed_registry(registry), expected);
  // Reading the text back must give an equal registry, including times such as 1700000000000 that
  // do not fit in 32 bits.
  EXPECT_EQ(*parse_installed_registry(expected), registry);
  EXPECT_EQ(*render_installed_registry({}), "{\n  \"plugins\": {}\n}");

  InstalledPluginRegistry bad;
  // The byte ff cannot occur in UTF-8. Rendering has to fail here, because a path stored with a
  // replacement character would name a different file.
  bad.plugins["x@external"].install_path = fs::path("/i/\xff");
  EXPECT_EQ(render_installed_registry(bad).error().text(), "path contains invalid UTF-8 characters");
}

TEST(InstalledRegistryFile, TolerantReadsAndRejections) {
  // The members shared by most records below. Kind and source are left out so that each case can
  // add its own or go without.
  const std::string record_tail =
      R"("id": "a@external", "name": "a", "version": "1", "description": "", "install_path": "/i/a",
         "installed_at_unix_ms": 1, "updated_at_unix_ms": 2)";
  auto with = [&](const std::string& members) { return R"({"plugins": {"a@external": {)" + members + "}}}"; };
  // Tolerated: blank text, no "plugins", no kind, extra keys, "type" last.
  EXPECT_TRUE(parse_installed_registry(" \n\t")->plugins.empty());
  EXPECT_TRUE(parse_installed_registry("{}")->plugins.empty());
  auto read = parse_installed_registry(
      with(record_tail + R"(, "newer": [1], "source": {"path": "/src/a", "type": "local_path"})"));
  ASSERT_TRUE(read) << read.error().text();
  const auto& record = read->plugins.at("a@external");
  // A record without a kind reads as external.
  EXPECT_EQ(record.kind, PluginKind::External);
  EXPECT_EQ(record.source, PluginInstallSource(LocalPathSource{"/src/a"}));

  const std::string source = R"(, "source": {"type": "local_path", "path": "/s"})";
  // The cases are, in order: an unknown source type, a git source without its url, an unknown
  // kind, three bad times, a missing description, text after the document and a top level that is
  // not an object. Times must be written as non-negative integers, so 1e3 is refused like -1 and
  // 1.5, although it equals 1000: the JSON parser reads it as a float.
  const std::string rejected[] = {
      with(record_tail + R"(, "source": {"type": "svn", "url": "x"})"),
      with(record_tail + R"(, "source": {"type": "git_url"})"),
      with(R"("kind": "plugin", )" + record_tail + source),
      with(R"("id": "a", "name": "a", "version": "1", "description": "", "install_path": "/i/a", "installed_at_unix_ms": -1, "updated_at_unix_ms": 2)" + source),
      with(R"("id": "a", "name": "a", "version": "1", "description": "", "install_path": "/i/a", "installed_at_unix_ms": 1.5, "updated_at_unix_ms": 2)" + source),
      with(R"("id": "a", "name": "a", "version": "1", "description": "", "install_path": "/i/a", "installed_at_unix_ms": 1e3, "updated_at_unix_ms": 2)" + source),
      with(R"("id": "a", "name": "a", "version": "1", "install_path": "/i/a", "installed_at_unix_ms": 1, "updated_at_unix_ms": 2)" + source),
      "{\"plugins\": {}} x",
      "[]",
  };
  for (const std::string& text : rejected) {
    auto parsed = parse_installed_registry(text);
    // This has to stop the test on a successful parse, because error() below may only be read
    // after a failure.
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, PluginError::Kind::Json) << text;
  }
}

TEST(InstalledRegistryFile, LoadAndStore) {
  Home s;
  auto manager = s.manager();
  // No registry file exists yet, and that loads as an empty registry rather than an error.
  EXPECT_TRUE(manager.load_registry()->plugins.empty());
  ASSERT_TRUE(manager.store_registry({}));
  EXPECT_EQ(read_file(s.registry_file()), "{\n  \"plugins\": {}\n}");
  // A link is written through: it stays a link to the new bytes.
  s.dir.write("elsewhere/real.json", "");
  // create_symlink fails if the name is taken, so the file stored above has to go first.
  fs::remove(s.registry_file());
  fs::create_symlink(s.dir.path() / "elsewhere/real.json", s.registry_file());
  InstalledPluginRegistry one;
  one.plugins["a@external"] = {PluginKind::External, "a@external", "a", "1", "", "/i/a", LocalPathSource{"/s"}, 1, 2};
  ASSERT_TRUE(manager.store_registry(one));
  EXPECT_TRUE(fs::is_symlink(s.registry_file()));
  EXPECT_EQ(*manager.load_registry(), one);
  // Well-formed JSON with the wrong type for "plugins" is still reported as a Json error.
  s.dir.write("home/plugins/installed.json", "{\"plugins\": 3}");
  EXPECT_EQ(manager.load_registry().error().kind, PluginError::Kind::Json);
}

TEST(InstalledRegistryFile, Helpers) {
  EXPECT_EQ(sanitize_plugin_id("demo@external"), "demo-external");
  // Distinct ids can give the same sanitized name, so that name cannot serve as a unique key.
  EXPECT_EQ(sanitize_plugin_id("a/b@external"), sanitize_plugin_id("a:b@external"));
  EXPECT_EQ(sanitize_plugin_id("a\\b@é"), "a-b-é");
  EXPECT_EQ(describe_install_source(GitUrlSource{"git@host:x.git"}), "git@host:x.git");
  EXPECT_EQ(describe_install_source(LocalPathSource{"rel/dir"}), "rel/dir");

  TempDir dir;
  dir.write("src/.git/HEAD", "ref");
  dir.write("src/bin/tool", "#!/bin/sh\n", true);
  dir.write("target.txt", "through the link");
  // A link to a file is copied as a plain file with the target's content, so the copy does not
  // depend on target.txt.
  fs::create_symlink(dir.path() / "target.txt", dir.path() / "src/link.txt");
  ASSERT_TRUE(copy_dir_all(dir.path() / "src", dir.path() / "copy"));
  EXPECT_EQ(read_file(dir.path() / "copy/.git/HEAD"), "ref");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "copy/link.txt"));
  EXPECT_EQ(read_file(dir.path() / "copy/link.txt"), "through the link");
  EXPECT_EQ(fs::status(dir.path() / "copy/bin/tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  fs::create_directories(dir.path() / "a-dir");
  // The same tree was copied without trouble above. The link to a directory is the one thing
  // added, and it makes the whole copy fail.
  fs::create_symlink(dir.path() / "a-dir", dir.path() / "src/dir-link");
  EXPECT_FALSE(copy_dir_all(dir.path() / "src", dir.path() / "copy2"));
}

TEST(PluginDiscovery, EmptyEverything) {
  Home s;
  auto report = s.manager().plugin_registry_report();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(ids_of(*report), std::vector<std::string>{"example-builtin@builtin off"});
  EXPECT_TRUE(report->failures.empty());
  // A sync that finds nothing to record must not create the registry file.
  EXPECT_FALSE(fs::exists(s.registry_file()));
  const auto& builtin = report->registry.plugins()[0].definition.metadata();
  EXPECT_EQ(builtin.version, "0.1.0");
  EXPECT_EQ(builtin.description.size(), 59u);
  EXPECT_EQ(builtin.source, "builtin");
  // The enabled map is keyed by full id, suffix included, and overrides the built-in plugin's
  // default of off.
  EXPECT_TRUE(ids_of(*s.manager({{"example-builtin@builtin", true}}).plugin_registry_report())[0].ends_with(" on"));
}

TEST(PluginDiscovery, BundledSync) {
  Home s;
  // The manager gets no enabled map here, so defaultEnabled decides: one comes out on, while two,
  // without the member, comes out off.
  s.dir.write("bundled/one/plugin.json", manifest("one", "1.0", R"("defaultEnabled": true)"));
  s.dir.write("bundled/two/plugin.json", manifest("two"));
  s.dir.write("bundled/two/extra.txt", "x");
  auto manager = s.manager();

  // Asking for the report is enough to copy and record the bundled plugins; no separate sync call
  // is needed.
  auto first = manager.plugin_registry_report();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"example-builtin@builtin off", "one@bundled on", "two@bundled off"}));
  auto registry = *manager.load_registry();
  const auto& one = registry.plugins.at("one@bundled");
  EXPECT_EQ(one.kind, PluginKind::Bundled);
  EXPECT_EQ(one.install_path, s.installed() / "one-bundled");
  // A first install stamps both times with the same value, which lets the update further down show
  // as a difference.
  EXPECT_EQ(one.installed_at_unix_ms, one.updated_at_unix_ms);
  EXPECT_EQ(read_file(s.installed() / "two-bundled/extra.txt"), "x");

  // Nothing changed: nothing is written.
  const ino_t before = inode_of(s.registry_file());
  ASSERT_TRUE(manager.sync_bundled_plugins());
  EXPECT_EQ(inode_of(s.registry_file()), before);

  // Other files do not refresh a copy; a new version does, keeping the first install time.
  s.dir.write("bundled/two/extra.txt", "y");
  ASSERT_TRUE(manager.sync_bundled_plugins());
  EXPECT_EQ(read_file(s.installed() / "two-bundled/extra.txt"), "x");
  // Times are kept in milliseconds. Without the pause, the update could land on the same
  // millisecond as the install and the EXPECT_GT below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  s.dir.write("bundled/two/plugin.json", manifest("two", "2.0"));
  ASSERT_TRUE(manager.sync_bundled_plugins());
  auto after = manager.load_registry()->plugins.at("two@bundled");
  EXPECT_EQ(after.version, "2.0");
  EXPECT_EQ(after.installed_at_unix_ms, registry.plugins.at("two@bundled").installed_at_unix_ms);
  EXPECT_GT(after.updated_at_unix_ms, after.installed_at_unix_ms);
  // The refresh copies the whole folder, so the earlier edit to extra.txt arrives together with
  // version 2.0.
  EXPECT_EQ(read_file(s.installed() / "two-bundled/extra.txt"), "y");

  // A broken installed copy is copied again; a removed bundled plugin is pruned.
  s.dir.write("home/plugins/installed/one-bundled/plugin.json", "{");
  fs::remove_all(s.dir.path() / "bundled/two");
  ASSERT_TRUE(manager.sync_bundled_plugins());
  EXPECT_TRUE(manager.load_registry()->plugins.contains("one@bundled"));
  EXPECT_FALSE(manager.load_registry()->plugins.contains("two@bundled"));
  EXPECT_FALSE(fs::exists(s.installed() / "two-bundled"));
  // The manifest was overwritten with a lone "{", so it loads only if the sync copied the folder
  // again, even though the version of one had not changed.
  EXPECT_TRUE(load_manifest_from_path(s.installed() / "one-bundled", s.installed() / "one-bundled/plugin.json"));
}

TEST(PluginDiscovery, InstalledPlugins) {
  Home s;
  auto manager = s.manager({{"rec@external", true}});
  // One recorded, one unrecorded, one stale record, one recorded but broken, and a duplicate id.
  s.dir.write("home/plugins/installed/rec-external/plugin.json", manifest("rec"));
  s.dir.write("home/plugins/installed/loose/plugin.json", manifest("loose"));
  // Has the same name as the plugin in loose, and so the same id. The source checked below shows
  // that the copy in loose is the one kept.
  s.dir.write("home/plugins/installed/zz-copy/plugin.json", manifest("loose"));
  // A name of just a space counts as empty, which gives this folder its load failure.
  s.dir.write("home/plugins/installed/broken/plugin.json", R"({"name": " ", "version": "1", "description": "d"})");
  // A folder without a manifest is passed over: it appears neither as a plugin nor as a failure.
  s.dir.write("home/plugins/installed/not-a-plugin/readme", "");
  InstalledPluginRegistry registry;
  registry.plugins["rec@external"] = {PluginKind::External, "rec@external", "rec", "1.0", "d",
                                      s.installed() / "rec-external", GitUrlSource{"https://x.test/rec.git"}, 1, 1};
  registry.plugins["gone@external"] = {PluginKind::External, "gone@external", "gone", "1", "d",
                                       s.installed() / "gone-external", LocalPathSource{"/src/gone"}, 1, 1};
  registry.plugins["broken@external"] = {PluginKind::External, "broken@external", "broken", "1", "d",
                                         s.installed() / "broken", LocalPathSource{"/src/broken"}, 1, 1};
  // The records must be on disk before the report, which reads them from the file.
  ASSERT_TRUE(manager.store_registry(registry));

  auto report = manager.plugin_registry_report();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(ids_of(*report),
            (std::vector<std::string>{"example-builtin@builtin off", "loose@external off", "rec@external on"}));
  for (const auto& p : report->registry.plugins()) {
    const auto& meta = p.definition.metadata();
    if (meta.id == "rec@external") {
      // With a record, the source shown is where the plugin came from; loose has no record, so its
      // own folder is shown instead.
      EXPECT_EQ(meta.source, "https://x.test/rec.git");
    }
    if (meta.id == "loose@external") {
      EXPECT_EQ(meta.source, (s.installed() / "loose").string());
    }
  }
  // The broken plugin is met in both passes but listed once.
  ASSERT_EQ(report->failures.size(), 1u);
  EXPECT_EQ(report->failures[0].text(), "failed to load external plugin from `" + (s.installed() / "broken").string() +
                                            "` (source: /src/broken): plugin manifest name cannot be empty");
  // The report also cleans up: a record whose install folder is missing is taken out of the stored
  // registry.
  EXPECT_FALSE(manager.load_registry()->plugins.contains("gone@external"));
  // The report returns the good plugins next to the failures, while this call fails as a whole
  // over the broken one.
  EXPECT_FALSE(manager.list_installed_plugins());
}

TEST(PluginDiscovery, ExtraDirectories) {
  Home s;
  s.dir.write("extra/a/plugin.json", manifest("a"));
  // Shares its name with the built-in plugin, but the suffix makes the ids differ, so both are
  // listed.
  s.dir.write("extra/b/plugin.json", manifest("example-builtin"));
  s.dir.write("extra/c/plugin.json", "{");
  s.dir.write("home/plugins/installed/a-external/plugin.json", manifest("a", "9"));
  // The second directory does not exist. It is skipped silently, as the single failure below comes
  // from extra/c.
  auto report = s.manager({}, {s.dir.path() / "extra", s.dir.path() / "missing"}).plugin_registry_report();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(ids_of(*report), (std::vector<std::string>{"a@external off", "example-builtin@builtin off",
                                                       "example-builtin@external off"}));
  // The installed copy wins over the extra directory's.
  EXPECT_EQ(report->registry.plugins()[0].definition.metadata().version, "9");
  ASSERT_EQ(report->failures.size(), 1u);
  EXPECT_EQ(report->failures[0].plugin_root, s.dir.path() / "extra/c");
}

TEST(PluginDiscovery, RemovalStaysInsideTheInstallRoot) {
  Home s;
  auto manager = s.manager();
  s.dir.write("home/plugins/installed/p/plugin.json", "{}");
  s.dir.write("home/plugins/installed/.tmp/x", "");
  s.dir.write("outside/keep", "");
  fs::create_symlink(s.dir.path() / "outside", s.installed() / "link");
  // Five paths that must be refused: one outside the root, the root itself, a dot folder, a link
  // leading out, and a path that starts inside but resolves to the root, since
  // installed/p/../../installed is installed again. A refusal is a false result with one warning,
  // not an error, hence the dereference and the count of five below.
  for (const fs::path& path : {s.dir.path() / "outside", s.installed(), s.installed() / ".tmp",
                               s.installed() / "link", s.installed() / "p/../../installed"}) {
    EXPECT_FALSE(*manager.remove_installed_dir(path)) << path;
  }
  EXPECT_TRUE(fs::exists(s.dir.path() / "outside/keep"));
  EXPECT_TRUE(fs::exists(s.installed() / ".tmp/x"));
  EXPECT_EQ(s.warnings.size(), 5u);
  // A real folder directly under the root is removed, which shows that the refusals above depend
  // on the path.
  EXPECT_TRUE(*manager.remove_installed_dir(s.installed() / "p"));
  EXPECT_FALSE(fs::exists(s.installed() / "p"));

  // A bundled record whose path lies elsewhere is dropped; its files stay.
  InstalledPluginRegistry registry;
  // The bundled root holds no plugin called old, so the sync prunes this record. Its install path
  // is outside the root, where deletion is refused.
  registry.plugins["old@bundled"] = {PluginKind::Bundled, "old@bundled", "old", "1", "d", s.dir.path() / "outside",
                                     LocalPathSource{"/b/old"}, 1, 1};
  ASSERT_TRUE(manager.store_registry(registry));
  ASSERT_TRUE(manager.sync_bundled_plugins());
  EXPECT_TRUE(manager.load_registry()->plugins.empty());
  EXPECT_TRUE(fs::exists(s.dir.path() / "outside/keep"));
}

TEST(PluginDiscovery, SessionReportForgivesAnUnreadableRegistry) {
  Home s;
  s.dir.write("home/plugins/installed.json", "not json");
  s.dir.write("extra/a/plugin.json", manifest("a"));
  auto manager = s.manager({}, {s.dir.path() / "extra"});
  // The plain report passes the parse failure on to its caller; the session report below turns it
  // into warnings and still lists the built-in and extra plugins.
  EXPECT_FALSE(manager.plugin_registry_report());
  auto report = manager.session_registry_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(ids_of(*report), (std::vector<std::string>{"a@external off", "example-builtin@builtin off"}));
  EXPECT_EQ(s.warnings.size(), 2u);  // the sync and the discovery both read the file
}

}  // namespace
}  // namespace plugins
