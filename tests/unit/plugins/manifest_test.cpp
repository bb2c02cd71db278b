/*
 * Checks how a plugin manifest is found, parsed and validated, using real files in a temporary
 * directory. plugin_manifest_path picks the file, load_manifest_from_path reads it against a
 * plugin root, and a bad manifest is rejected in one of three phases. The first and third gather
 * their problems and join them with "; ", while the second stops at the first one. Nearly all
 * message texts are compared in full, so wording, order and separators are part of what is tested.
 * The helpers that classify and resolve command entries have tables of their own.
 */
#include "plugins/manifest.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace plugins {
namespace {

using plugins_test::TempDir;

// Rewrites plugin.json on each call, so one TempDir serves many manifests in turn. A manifest that
// loads gives "<loaded>", which no expected error equals, so an unexpected success shows up as a
// plain text mismatch.
std::string load_error(const TempDir& dir, std::string_view manifest) {
  auto path = dir.write("plugin.json", manifest);
  auto loaded = load_manifest_from_path(dir.path(), path);
  if (loaded) return "<loaded>";
  return loaded.error().text();
}

TEST(PluginManifest, ErrorTexts) {
  TempDir dir;
  // These files give hook paths something real to resolve to: bin/tool.sh passes as a file, and
  // writing folder/keep makes folder a directory, which is refused as a hook target.
  dir.write("bin/tool.sh", "#!/bin/sh\n", true);
  dir.write("folder/keep", "");
  // Typed reader messages quote the manifest path and hook path messages quote the plugin root.
  // Both change with the temporary directory, which is why Case holds error as std::string while
  // manifest can stay a literal.
  const std::string at = std::string("`") + (dir.path() / "plugin.json").string() + "`";
  const std::string root = dir.path().string();
  // Phase one reports hook names in byte order, not file order: Init comes before pretooluse
  // because capitals sort first. The commands row holds two bare strings but yields one message,
  // since that problem is reported once for the field.
  struct Case {
    const char* manifest;
    std::string error;
  };
  // Validation trims before it compares, and remembers a value even if it is not allowed. The
  // permissions "read", " read ", "Read", "Read", "" give in turn nothing, duplicated, not
  // allowed, duplicated, empty. A duplicate ends the checks for its entry: the second lint tool
  // and the command " a" have blank fields too, yet only the duplication is reported. A null
  // inputSchema gets past the typed reader and fails later as a non-object. "./run.sh --fast" is
  // looked up whole, flag included, while "no-such-program --flag" has no path separator and is
  // not looked up.
  const Case cases[] = {
      // Phase one: only the contract entries, even with a blank name.
      {R"({"name": " ", "agents": null})",
       "plugin manifest field `agents` uses the Velloq plugin contract; `velq` does not load plugin-managed agent "
       "markdown catalogs from plugin manifests."},
      {R"({"name":"n","version":"1","description":"d","commands":["./cmds/*.md", {"name":"a","description":"b","command":"c"}, "x"]})",
       "plugin manifest field `commands` uses Velloq-style directory globs; `velq` slash dispatch is still built-in "
       "and does not load plugin slash command markdown files."},
      {R"({"hooks": {"pretooluse": [], "Init": [], "PreToolUse": []}})",
       "plugin hook `Init` uses the Velloq lifecycle contract; `velq` plugins currently support only PreToolUse, "
       "PostToolUse, and PostToolUseFailure.; plugin hook `pretooluse` uses the Velloq lifecycle contract; `velq` "
       "plugins currently support only PreToolUse, PostToolUse, and PostToolUseFailure."},
      // Phase two: the typed reader's first problem, keys in byte order.
      {R"("text")", "invalid plugin manifest at " + at + ": invalid type: string \"text\", expected struct RawPluginManifest"},
      {R"({"version": "1"})", "invalid plugin manifest at " + at + ": missing field `name`"},
      {R"({"name":"n","version":"1","description":"d","permissions":null})",
       "invalid plugin manifest at " + at + ": invalid type: null, expected a sequence"},
      {R"({"name":"n","version":"1","description":"d","hooks":null})",
       "invalid plugin manifest at " + at + ": invalid type: null, expected struct PluginHooks"},
      {R"({"name":"n","version":"1","description":"d","defaultEnabled":null})",
       "invalid plugin manifest at " + at + ": invalid type: null, expected a boolean"},
      {R"({"name":"n","version":"1","description":"d","commands":"x"})",
       "invalid plugin manifest at " + at + ": invalid type: string \"x\", expected a sequence"},
      {R"({"name":"n","version":"1","description":"d","tools":[{"name":"t","description":"d","command":"c"}]})",
       "invalid plugin manifest at " + at + ": missing field `inputSchema`"},
      // "apps" sorts before "version": its wrong type is met first.
      {R"({"name":"n","description":"d","apps":3})",
       "invalid plugin manifest at " + at + ": invalid type: integer `3`, expected a string"},
      // Phase three: every entry, in order.
      {R"({"name":"   ","version":" ","description":"d"})",
       "plugin manifest name cannot be empty; plugin manifest version cannot be empty"},
      {R"({"name":"n","version":"1","description":"d","permissions":["read"," read ","Read","Read",""]})",
       "plugin manifest permission `read` is duplicated; plugin manifest permission `Read` must be one of read, "
       "write, or execute; plugin manifest permission `Read` is duplicated; plugin permission value cannot be empty"},
      {R"({"name":"n","version":"1","description":"d","hooks":{"PreToolUse":[" "]},"lifecycle":{"Init":[""]}})",
       "plugin hook command cannot be empty; plugin lifecycle command command cannot be empty"},
      {R"({"name":"n","version":"1","description":"d","tools":[
          {"name":" ","description":"d","inputSchema":{},"command":"c"},
          {"name":" lint ","description":" ","inputSchema":[],"command":"c","requiredPermission":"root"},
          {"name":"lint","description":" ","inputSchema":{},"command":"c"}]})",
       "plugin tool name cannot be empty; plugin tool `lint` description cannot be empty; plugin tool `lint` "
       "inputSchema must be a JSON object; plugin tool `lint` requiredPermission `root` must be read-only, "
       "workspace-write, or danger-full-access; plugin tool `lint` is duplicated"},
      {R"({"name":"n","version":"1","description":"d","tools":[{"name":"t","description":"d","inputSchema":null,"command":" "}]})",
       "plugin tool `t` command cannot be empty; plugin tool `t` inputSchema must be a JSON object"},
      {R"({"name":"n","version":"1","description":"d","commands":[
          {"name":"a","description":"d","command":"c"},{"name":" a","description":"","command":""},
          {"name":"b","description":" ","command":" "}]})",
       "plugin command `a` is duplicated; plugin command `b` description cannot be empty; plugin command `b` "
       "command cannot be empty"},
      {R"({"name":"n","version":"1","description":"d","hooks":{"PreToolUse":["./missing.sh","bin/tool.sh","./folder","./run.sh --fast","no-such-program --flag","no-such-program"]}})",
       "hook path `" + root + "/./missing.sh` does not exist; hook path `" + root +
           "/./folder` must point to a file; hook path `" + root + "/./run.sh --fast` does not exist"},
  };
  // The rows have no names, so the manifest itself is streamed to identify a failing one.
  for (const Case& c : cases) EXPECT_EQ(load_error(dir, c.manifest), c.error) << c.manifest;
}

TEST(PluginManifest, FileProblems) {
  TempDir dir;
  const auto path = dir.path() / "plugin.json";
  // Takes raw bytes, since the inputs include a byte order mark and a byte that is not valid
  // UTF-8.
  auto error_of = [&](std::string_view bytes) {
    dir.write("plugin.json", bytes);
    auto loaded = load_manifest_from_path(dir.path(), path);
    return loaded ? std::string("<loaded>") : loaded.error().text();
  };
  const std::string valid = R"({"name":"n","version":"1","description":"d"})";
  // Only the prefix is compared, which leaves the parser's own wording for the byte order mark
  // open.
  EXPECT_TRUE(error_of("\xEF\xBB\xBF" + valid).starts_with("failed to parse plugin manifest at `" + path.string() + "`: "));
  // Columns count from one: the valid text is 44 characters long, the space is column 45 and the
  // stray opening brace is column 46.
  EXPECT_EQ(error_of(valid + " {}"),
            "failed to parse plugin manifest at `" + path.string() + "`: trailing characters at line 1 column 46");
  // The byte 0xFF cannot occur in UTF-8. It is reported as a failure to read the file, with the
  // "not found" prefix, and not as a parse error.
  EXPECT_EQ(error_of("{\"name\":\"\xff\"}"),
            "plugin manifest not found at " + path.string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(valid), "<loaded>");

  TempDir other;
  // A directory named plugin.json satisfies the lookup and fails only when it is read. The error
  // kind is still NotFound; 21 is the Linux error number EISDIR.
  std::filesystem::create_directories(other.path() / "plugin.json");
  auto manifest = plugin_manifest_path(other.path());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, other.path() / "plugin.json");
  auto loaded = load_manifest_from_path(other.path(), *manifest);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, PluginError::Kind::NotFound);
  EXPECT_EQ(loaded.error().text(),
            "plugin manifest not found at " + manifest->string() + ": Is a directory (os error 21)");
}

TEST(PluginManifest, LoadsAllFields) {
  TempDir dir;
  dir.write("bin/lint", "#!/bin/sh\n", true);
  // The manifest sits one level below the plugin root that is passed to the loader, and bin/lint
  // exists under the root, not beside the manifest.
  auto path = dir.write(".velloq-plugin/plugin.json", R"({
    "name": "demo", "version": "1.0", "description": "d", "author": "someone",
    "permissions": ["read", "execute"], "defaultEnabled": true,
    "hooks": {"PreToolUse": ["echo pre"]},
    "tools": [{"name": " lint ", "description": "Lint", "inputSchema": {"type": "object"},
               "command": "./bin/lint", "args": ["--all"]}],
    "commands": [], "interface": {"short_description": "short"}, "skills": "skills", "mcpServers": null})");
  auto manifest = load_manifest_from_path(dir.path(), path);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->permissions, (std::vector{PluginPermission::Read, PluginPermission::Execute}));
  EXPECT_TRUE(manifest->default_enabled);
  ASSERT_EQ(manifest->tools.size(), 1u);
  EXPECT_EQ(manifest->tools[0].name, "lint");
  EXPECT_EQ(manifest->tools[0].args, std::vector<std::string>{"--all"});
  // The tool gives no requiredPermission, and the omission yields DangerFullAccess.
  EXPECT_EQ(manifest->tools[0].required_permission, PluginToolPermission::DangerFullAccess);
  ASSERT_TRUE(manifest->capabilities.interface);
  EXPECT_FALSE(manifest->capabilities.interface->display_name);
  EXPECT_EQ(manifest->capabilities.skills, "skills");
  // An explicit null counts as absent here, unlike permissions, hooks and defaultEnabled, where
  // null is a type error.
  EXPECT_FALSE(manifest->capabilities.mcp_servers);
}

TEST(PluginManifest, LookupOrder) {
  TempDir dir;
  auto not_found = plugin_manifest_path(dir.path());
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().text(),
            "plugin manifest not found in `" + dir.path().string() +
                "` (checked .velloq-plugin/plugin.json, plugin.json, .claude-plugin/plugin.json, and "
                ".codex-plugin/plugin.json)");
  // Candidates are added from the lowest rank upwards, so each lookup shows the newer file winning
  // over those already there.
  dir.write(".codex-plugin/plugin.json", "{}");
  EXPECT_EQ(*plugin_manifest_path(dir.path()), dir.path() / ".codex-plugin/plugin.json");
  dir.write(".claude-plugin/plugin.json", "{}");
  // A dangling link does not count.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "plugin.json");
  // plugin.json ranks above this file, so the link would have been returned had it counted as
  // existing.
  EXPECT_EQ(*plugin_manifest_path(dir.path()), dir.path() / ".claude-plugin/plugin.json");
  dir.write(".velloq-plugin/plugin.json", "not even json");
  // The lookup goes by existence alone; content that is not JSON matters only once the file is
  // loaded.
  EXPECT_EQ(*plugin_manifest_path(dir.path()), dir.path() / ".velloq-plugin/plugin.json");
}

TEST(PluginManifest, LiteralCommands) {
  struct Case {
    std::string_view entry;
    bool literal;
  };
  // A slash or backslash anywhere makes an entry a path, even after surrounding spaces or before a
  // flag. Without one it is literal, including blank entries and a word containing a wide Unicode
  // space.
  const Case cases[] = {
      {"node", true},           {"python3 tool.py", true}, {"  ", true},          {"", true},
      {"bin/tool", false},      {"bin\\tool", false},      {"./tool", false},     {"../tool", false},
      {"/usr/bin/env", false},  {"./run.sh --fast", false}, {" bin/tool ", false}, {"a\u2003b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_literal_command(c.entry), c.literal) << c.entry;
}

TEST(PluginManifest, ResolveHookEntry) {
  struct Case {
    std::string_view root, entry, resolved;
  };
  // Single dots, doubled slashes and a trailing slash are dropped, so "./a/./b/" under /p becomes
  // /p/a/b. A ".." stays, because removing it by text alone could name another file when a symlink
  // is involved. Absolute paths ignore the root, and literal commands pass through unchanged.
  const Case cases[] = {
      {"/p", "echo ready", "echo ready"},
      {"/p", "./a/./b/", "/p/a/b"},
      {"/p", "./scripts/setup.sh", "/p/scripts/setup.sh"},
      {"/p", "../shared/hook.sh", "/p/../shared/hook.sh"},
      {"/p", "/opt//x.sh", "/opt/x.sh"},
      {"", "./", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_hook_entry(c.root, c.entry), c.resolved) << c.entry;
}

}  // namespace
}  // namespace plugins
