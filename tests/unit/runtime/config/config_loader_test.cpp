// The layered settings loader over the fixture trees in
// tests/fixtures/config/settings/<case>/{home,cwd}.
#include "runtime/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <iostream>
#include <sstream>
#include "velq_source_dir.h"

namespace runtime::config {
namespace {

using runtime::json::JsonValue;

// Does not check that the directory exists; "no_such_case" relies on that to stand for a user
// without any files.
std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(VELQ_SOURCE_DIR) / "tests/fixtures/config/settings" / name;
}

// The working directory comes first and the config home second. Both are paths, so swapping them
// would still compile.
ConfigLoader loader_for(std::string_view name) {
  return ConfigLoader(fixture(name) / "cwd", fixture(name) / "home");
}

// A copy of a fixture tree whose workspace the user has trusted, for the
// cases about what project files and .mcp.json contribute.
class TrustedCopy {
 public:
  explicit TrustedCopy(std::string_view name) {
    std::string templ = (std::filesystem::temp_directory_path() / "velq-config-XXXXXX").string();
    // mkdtemp writes the final name into the template, which therefore has to be a writable string
    // ending in XXXXXX. Resolving symbolic links makes cwd() return the real path, which tests
    // compare with paths from the loader.
    root_ = std::filesystem::canonical(std::filesystem::path(::mkdtemp(templ.data())));
    std::filesystem::copy(fixture(name), root_, std::filesystem::copy_options::recursive);
    // The grants are worked out from the copied files, so the copy has to be complete before this
    // point.
    auto state = loader().workspace_trust();
    EXPECT_TRUE(state.has_value());
    if (state) {
      // Trust is recorded with the copy's own home, which leaves the fixture tree and the user's
      // real home out of it.
      EXPECT_TRUE(WorkspaceTrust(cwd(), root_ / "home").remember(state->grants).has_value());
    }
  }
  ~TrustedCopy() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path cwd() const { return root_ / "cwd"; }
  ConfigLoader loader() const { return ConfigLoader(cwd(), root_ / "home"); }

 private:
  std::filesystem::path root_;
};

// Fills "{home}" and "{cwd}" with the case's directories.
std::string expand(std::string text, std::string_view name) {
  for (auto [marker, dir] : {std::pair{std::string("{home}"), fixture(name) / "home"},
                             std::pair{std::string("{cwd}"), fixture(name) / "cwd"}}) {
    // Replaces every occurrence, searching from the start again each time. This ends only because
    // the inserted directory does not itself contain the marker.
    for (std::size_t at; (at = text.find(marker)) != std::string::npos;) {
      text.replace(at, marker.size(), dir.string());
    }
  }
  return text;
}

// One row of the table. A non-empty error decides that the load must fail; merged and loaded are
// then not looked at and stay at their empty values.
struct LoadCase {
  std::string_view name;
  // Either the compact merged object of a successful load...
  std::string_view merged;
  std::size_t loaded = 0;
  // ...or the error's display text.
  std::string_view error;
  // The lines written to the warning stream, in both outcomes.
  std::string_view warnings;
};

class LoadFixture : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadFixture, GivesMergedSettingsOrExactDiagnostic) {
  const LoadCase& c = GetParam();
  std::ostringstream warnings;
  auto result = loader_for(c.name).load_with(warnings);
  if (!c.error.empty()) {
    ASSERT_FALSE(result.has_value()) << result->as_json().render();
    // Messages contain full paths that differ between machines, so the expected text is filled in
    // before the comparison.
    EXPECT_EQ(result.error().display(), expand(std::string(c.error), c.name));
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->as_json().render(), c.merged);
    EXPECT_EQ(result->loaded_entries().size(), c.loaded);
  }
  // Checked after both outcomes, so an empty warnings field claims that nothing was printed.
  EXPECT_EQ(warnings.str(), expand(std::string(c.warnings), c.name));
}

// The name of a row is both its fixture directory and its test name, so it may hold only letters,
// digits and underscores. A bad server entry weighs differently by place: in .mcp.json the load
// succeeds with a warning, in a settings file (mcp_bad_entry) it fails.
INSTANTIATE_TEST_SUITE_P(
    Settings, LoadFixture,
    testing::Values(
        // Objects merge key by key; arrays and scalars (null too) replace.
        // The workspace is not trusted: the project files' hooks, allow
        // rules and trustedRoots are left out (the trusted merge is below).
        LoadCase{"layered",
                 R"({"aliases":{"fast":"haiku"},"env":{"A":null,"B":"3"},)"
                 R"("hooks":{"PreToolUse":["u1"]},"model":"from-project",)"
                 R"("permissions":{"allow":["a"],"deny":["b"]},"trustedRoots":["/r1"]})",
                 5, "", ""},
        LoadCase{"blank_and_mcp", "{}", 1, "", ""}, LoadCase{"no_such_case", "{}", 0, "", ""},
        // A broken .mcp.json loads nothing and says why.
        LoadCase{"mcp_broken", "{}", 0, "",
                 "warning: {cwd}/.mcp.json:1:22: unexpected end of input (its MCP servers are not loaded)\n"},
        LoadCase{"mcp_bad_entry_in_mcp_json", "{}", 0, "",
                 "warning: {cwd}/.mcp.json: mcpServers.api: unsupported MCP server type for api: HTTP (its MCP servers "
                 "are not loaded)\n"},
        LoadCase{"deprecated", R"({"permissionMode":"acceptEdits"})", 1, "",
                 "warning: {home}/settings.json: field \"permissionMode\" is deprecated (line 2). "
                 "Use \"permissions.defaultMode\" instead\n"},
        LoadCase{"top_level_array", "", 0, "{cwd}/.velq.json: top-level settings value must be a JSON object", ""},
        LoadCase{"bad_json", "", 0, "{home}/velq.json:1:15: expected ',', found '\"'", ""},
        LoadCase{"unknown_key", "", 0,
                 "{cwd}/.orvane/velloq/settings.json: unknown key \"mdoel\" (line 3). "
                 "Did you mean \"model\"?",
                 ""},
        // The error wins and the deprecation warning is never printed.
        LoadCase{"unknown_and_deprecated", "", 0,
                 "{cwd}/.orvane/velloq/settings.local.json: unknown key \"zzzzzzzzzz\" (line 1)", ""},
        // The line is that of the first "enabled" used as a key: under plugins.
        LoadCase{"wrong_type_line", "", 0,
                 "{home}/settings.json: field \"sandbox.enabled\" must be a boolean, got a "
                 "string (line 3)",
                 ""},
        // Section errors come after the warnings were printed.
        LoadCase{"section_error", "", 0,
                 "merged settings.enabledPlugins.x: Velloq plugin entry must be a boolean or "
                 "object, got null",
                 "warning: {home}/settings.json: field \"enabledPlugins\" is deprecated (line 1). "
                 "Use \"plugins.enabled\" instead\n"},
        // A failing later file loses the warnings of the earlier ones.
        LoadCase{"error_drops_warnings", "", 0, "{cwd}/.velq.json:1:3: expected ',', found end of input", ""},
        LoadCase{"mcp_bad_entry", "", 0,
                 "{cwd}/.orvane/velloq/settings.json: mcpServers.api: unsupported MCP server type "
                 "for api: HTTP",
                 ""},
        LoadCase{"directory", "", 0, "cannot read {home}/settings.json: Is a directory (os error 21)", ""}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// The table above compares only the text; here the kind is checked, by which callers can tell a
// read failure from bad content.
TEST(ConfigLoader, DirectoryAtSettingsPathIsAnIoError) {
  auto result = loader_for("directory").load_with(std::cerr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ConfigError::Kind::Io);
}

// The trusted counterpart of the "layered" row: the same files, but now the project's hooks and
// allow rules count.
TEST(ConfigLoader, LayeredEntriesAreListedInPrecedenceOrder) {
  const TrustedCopy copy("layered");
  ConfigLoader loader = copy.loader();
  auto result = loader.load_with(std::cerr);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // All five files exist in this tree, so the loaded list equals the discovered one, order
  // included.
  EXPECT_EQ(result->loaded_entries(), loader.discover());
  EXPECT_EQ(result->model(), "from-project");
  // Arrays replace each other: the user's "a" is gone, not joined with "c". The deny list keeps
  // "b", as in the untrusted load.
  EXPECT_EQ(result->feature_config().permission_rules.allow, std::vector<std::string>{"c"});
  EXPECT_EQ(result->feature_config().permission_rules.deny, std::vector<std::string>{"b"});
  EXPECT_EQ(result->hooks().pre_tool_use(), (std::vector<std::string>{"p1", "p2"}));
  // Only the user's own files say which workspaces are trusted.
  EXPECT_EQ(result->feature_config().trusted_roots, std::vector<std::string>{"/r1"});
  ASSERT_NE(result->get("env"), nullptr);
  // A null is kept as a value; it does not remove the key "A" from the merged object.
  EXPECT_EQ(result->get("env")->render(), R"({"A":null,"B":"3"})");
  EXPECT_EQ(result->get("absent"), nullptr);
}

// The directories need not exist, as nothing is filtered out here. The order runs from lowest to
// highest precedence: a later file overrides an earlier one. Other tests pick entries by their
// index in this list.
TEST(ConfigLoader, DiscoverListsTheFiveFilesWhetherOrNotTheyExist) {
  ConfigLoader loader("/w", "/h");
  std::vector<ConfigEntry> expected{
      {ConfigSource::User, "/h/velq.json"},
      {ConfigSource::User, "/h/settings.json"},
      {ConfigSource::Project, "/w/.velq.json"},
      {ConfigSource::Project, "/w/.orvane/velloq/settings.json"},
      {ConfigSource::Local, "/w/.orvane/velloq/settings.local.json"},
  };
  EXPECT_EQ(loader.discover(), expected);
}

TEST(ConfigLoader, LaterSettingsFileOwnsAServerAndMcpJsonOnlyAddsNewNames) {
  const TrustedCopy copy("mcp_precedence");
  auto result = copy.loader().load_with(std::cerr);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const McpServerMap& servers = result->mcp_servers();
  // Servers are kept by name, so a name defined in several files still counts once.
  ASSERT_EQ(servers.size(), 3u);
  // Scope and command are checked together: the winning definition brings its own scope along.
  EXPECT_EQ(servers.at("docs").scope, ConfigSource::Project);
  EXPECT_EQ(servers.at("docs").config.stdio()->command, "project-docs");
  EXPECT_EQ(servers.at("solo").scope, ConfigSource::User);
  EXPECT_EQ(servers.at("solo").transport(), McpTransport::Http);
  EXPECT_EQ(servers.at("extra").scope, ConfigSource::Project);
  EXPECT_EQ(servers.at("extra").transport(), McpTransport::Sse);
}

TEST(ConfigLoader, McpJsonServersJoinWithoutAnySettingsFile) {
  const TrustedCopy copy("blank_and_mcp");
  auto result = copy.loader().load_with(std::cerr);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // A reference into result, which must stay alive while it is used. at() throws on a missing
  // name, so an absent server fails the test.
  const ScopedMcpServerConfig& docs = result->mcp_servers().at("docs");
  EXPECT_EQ(docs.scope, ConfigSource::Project);
  // Stdio servers of a stand-alone file run in its directory.
  const std::string dir = copy.cwd().string();
  EXPECT_EQ(docs.config.stdio()->current_dir, dir);
  // The command is expected as a full path below the same directory, so it does not depend on
  // where the process was started.
  EXPECT_EQ(docs.config.stdio()->command, dir + "/srv");
}

// Missing files are not an error: the load succeeds and each section has its default value.
TEST(ConfigLoader, NoFilesGivesDefaultSections) {
  auto result = loader_for("no_such_case").load_with(std::cerr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->feature_config(), RuntimeFeatureConfig());
}

TEST(ConfigLoader, ReportRowsTellWhichFilesWereLoaded) {
  ConfigLoader loader = loader_for("deprecated");
  std::ostringstream warnings;
  auto result = loader.load_with(warnings);
  ASSERT_TRUE(result.has_value());
  std::vector<ConfigEntry> discovered = loader.discover();
  // Entry 1 is the home's settings.json, which this case has. The path goes through render_string
  // so that characters needing an escape in JSON are expected in escaped form.
  EXPECT_EQ(config_entry_report(discovered[1], result->loaded_entries()).render(),
            "{\"loaded\":true,\"path\":" + runtime::json::render_string(discovered[1].path.string()) +
                ",\"source\":\"user\"}");
  // Entry 4 is settings.local.json, which was not loaded; it still gets a row, marked false.
  EXPECT_EQ(config_entry_report(discovered[4], result->loaded_entries()).get("loaded")->render(),
            "false");
  // The source comes from the entry alone, so an empty loaded list does not matter.
  EXPECT_EQ(*config_entry_report(discovered[4], {}).get("source")->as_string(), "local");
}

// One run loads the settings several times (the runtime, its reports, the
// tools that read a section); the user hears of a deprecated key once.
TEST(ConfigLoader, LoadWarnsOfEachDeprecatedKeyOncePerProcess) {
  // The new directory gives a settings path that no earlier test in this process has used, so the
  // first load still has something to say.
  TrustedCopy copy("deprecated");
  std::ostringstream captured;
  // load() takes no stream, so the buffer of std::cerr is swapped to catch what it prints.
  std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
  auto first = copy.loader().load();
  auto second = copy.loader().load();
  // Put back before the first ASSERT: a failing one returns at once and would leave std::cerr
  // writing into a destroyed buffer.
  std::cerr.rdbuf(saved);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // In the copy, home lies beside cwd, hence the step up to the parent.
  const std::string settings = (copy.cwd().parent_path() / "home" / "settings.json").string();
  EXPECT_EQ(captured.str(), "warning: " + settings +
                                ": field \"permissionMode\" is deprecated (line 2). "
                                "Use \"permissions.defaultMode\" instead\n");
  // A stream of the caller's own still gets every line of every load.
  std::ostringstream own;
  ASSERT_TRUE(copy.loader().load_with(own).has_value());
  // The two loads before have already used up the one warning for std::cerr, yet the caller's
  // stream gets the same line again.
  EXPECT_EQ(own.str(), captured.str());
}

// Under "a" both sides are objects, so x stays, y becomes [3] and z is added as null. "b" goes
// from number to object and "c" from object to string: when one side is not an object, the source
// wins whole.
TEST(DeepMerge, ObjectsMergeAndEverythingElseReplaces) {
  auto target = JsonValue::parse(R"({"a":{"x":1,"y":[1,2]},"b":1,"c":{"k":1}})");
  auto source = JsonValue::parse(R"({"a":{"y":[3],"z":null},"b":{"n":1},"c":"s"})");
  ASSERT_TRUE(target && source);
  // Changes target in place, which is why target is rendered afterwards.
  deep_merge_objects(*target->as_object(), *source->as_object());
  EXPECT_EQ(target->render(), R"({"a":{"x":1,"y":[3],"z":null},"b":{"n":1},"c":"s"})");
}

struct HomeCase {
  // A name missing from the list is an unset variable, which is not the same as one with an empty
  // value.
  std::vector<std::pair<std::string, std::string>> env;
  std::string expected;
};

// The first variable that is set decides, even when it is empty: an empty VELLOQ_CONFIG_HOME gives
// an empty path and does not fall through to HOME. With none set the result is a relative path.
TEST(DefaultConfigHome, FollowsTheEnvironmentInOrder) {
  const std::vector<HomeCase> cases{
      {{{"VELLOQ_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg"},
      {{{"VELLOQ_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, ""},
      {{{"HOME", "/home/u"}, {"USERPROFILE", "/profile"}}, "/home/u/.orvane/velloq"},
      {{{"USERPROFILE", "/profile"}}, "/profile/.orvane/velloq"},
      {{}, ".orvane/velloq"},
  };
  for (const HomeCase& c : cases) {
    // The lookup is passed in as a function, so the test neither reads nor changes the real
    // environment.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [key, value] : c.env) {
        if (key == name) return value;
      }
      return std::nullopt;
    };
    EXPECT_EQ(default_config_home_with(env).string(), c.expected);
    // The loader's own default has to follow the same rule, so both ways are held to one expected
    // value.
    EXPECT_EQ(ConfigLoader::default_for_with("/w", env).config_home().string(), c.expected);
  }
}

}  // namespace
}  // namespace runtime::config
