/*
 * Checks how a merged settings object becomes a RuntimeFeatureConfig, and how hook and plugin
 * settings behave once built. The first three tests pass JSON text through the local read helper
 * into read_feature_config, then compare either the complete error text or the resulting fields.
 * The last two construct hook and plugin values directly, to pin merge order, source labels and
 * path resolution. The tests share no fixture or variables, so their order does not matter.
 */
#include "runtime/config/feature_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace runtime::config {
namespace {

using runtime::json::JsonValue;
using runtime::permissions::PermissionMode;

// The text must parse to a JSON object: the check here is non-fatal and the value is dereferenced
// straight after it. Bad settings belong inside a well-formed object, so that the failure comes
// from read_feature_config and not from the parser.
std::expected<RuntimeFeatureConfig, ConfigError> read(std::string_view merged) {
  auto value = JsonValue::parse(merged);
  EXPECT_TRUE(value && value->as_object()) << merged;
  return read_feature_config(*value->as_object(), {});
}

struct ErrorCase {
  std::string_view merged;
  std::string_view message;
};

// The whole display() text is compared, so both the section prefix and the field wording are part
// of the contract. Rewording a message in the reader means changing its row here.
TEST(FeatureConfig, BadValuesFailWithTheirSectionMessage) {
  // Wrong type and wrong range are reported differently: maxOutputTokens "1" must be an integer,
  // while -1 and 4294967296, one past the 32-bit unsigned maximum, are out of range. A bad plugin
  // value is echoed back as compact JSON.
  const ErrorCase cases[] = {
      {R"({"hooks":[]})", "merged settings.hooks: expected JSON object"},
      {R"({"hooks":{"PostToolUse":[1]}})",
       "merged settings.hooks: field PostToolUse must contain only strings"},
      {R"({"hooks":{"timeoutMs":-1}})", "merged settings.hooks: field timeoutMs is out of range"},
      {R"({"enabledPlugins":{"x":{"enabled":1}}})",
       "merged settings.enabledPlugins.x: Velloq plugin entry `enabled` must be a boolean, got 1"},
      {R"({"enabledPlugins":{"x":{}}})",
       "merged settings.enabledPlugins.x: Velloq plugin object entry must include `enabled`"},
      {R"({"enabledPlugins":{"x":null}})",
       "merged settings.enabledPlugins.x: Velloq plugin entry must be a boolean or object, got null"},
      {R"({"enabledPlugins":{"x":["a",{"b":1}]}})",
       "merged settings.enabledPlugins.x: Velloq plugin entry must be a boolean or object, got "
       R"(["a",{"b":1}])"},
      {R"({"enabledPlugins":[]})", "merged settings.enabledPlugins: expected JSON object"},
      {R"({"plugins":{"enabled":{"":true}}})",
       "merged settings.plugins.enabled: Velloq plugin id must not be empty"},
      {R"({"plugins":1})", "merged settings.plugins: expected JSON object"},
      {R"({"plugins":{"maxOutputTokens":-1}})",
       "merged settings.plugins: field maxOutputTokens is out of range"},
      {R"({"plugins":{"maxOutputTokens":4294967296}})",
       "merged settings.plugins: field maxOutputTokens is out of range"},
      {R"({"plugins":{"maxOutputTokens":"1"}})",
       "merged settings.plugins: field maxOutputTokens must be a non-negative integer"},
      {R"({"oauth":{"clientId":"c","authorizeUrl":"a"}})",
       "merged settings.oauth: missing string field tokenUrl"},
      {R"({"oauth":{"clientId":"c","authorizeUrl":"a","tokenUrl":"t","callbackPort":70000}})",
       "merged settings.oauth: field callbackPort is out of range"},
      {R"({"oauth":{"clientId":"c","authorizeUrl":"a","tokenUrl":"t","callbackPort":"80"}})",
       "merged settings.oauth: field callbackPort must be an integer"},
      {R"({"aliases":{"fast":1}})", "merged settings: field aliases must contain only string values"},
      {R"({"permissions":{"defaultMode":"prompt"}})",
       "merged settings.permissions.defaultMode: unsupported permission mode prompt"},
      {R"({"permissionMode":"allow"})",
       "merged settings.permissionMode: unsupported permission mode allow"},
      {R"({"permissions":{"allow":"x"}})", "merged settings.permissions: field allow must be an array"},
      {R"({"sandbox":{"filesystemMode":"strict"}})",
       "merged settings.sandbox.filesystemMode: unsupported filesystem mode strict"},
      {R"({"sandbox":{"filesystemMode":1}})",
       "merged settings.sandbox: field filesystemMode must be a string"},
      {R"({"sandbox":{"networkIsolation":"no"}})",
       "merged settings.sandbox: field networkIsolation must be a boolean"},
      {R"({"providerFallbacks":{"primary":1}})",
       "merged settings.providerFallbacks: field primary must be a string"},
      {R"({"providerFallbacks":{"fallbacks":["m1",2]}})",
       "merged settings.providerFallbacks: field fallbacks must contain only strings"},
      {R"({"trustedRoots":"/"})", "merged settings.trustedRoots: field trustedRoots must be an array"},
      // Sections are read in order: the hooks error is reported first.
      {R"({"trustedRoots":1,"hooks":1})", "merged settings.hooks: expected JSON object"},
  };
  for (const ErrorCase& c : cases) {
    auto result = read(c.merged);
    // Fatal on purpose: error() may not be read on a result that holds a value.
    ASSERT_FALSE(result.has_value()) << c.merged;
    EXPECT_EQ(result.error().display(), c.message) << c.merged;
    EXPECT_EQ(result.error().kind, ConfigError::Kind::Parse);
  }
}

// Several labels map to one mode, and the top-level permissionMode beats permissions.defaultMode:
// with "plan" in the section and "dontAsk" at the top, the result is DangerFullAccess, not
// ReadOnly. With neither present the mode stays unset instead of falling back to a default.
TEST(FeatureConfig, PermissionModeLabels) {
  struct Case {
    std::string_view merged;
    std::optional<PermissionMode> mode;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"permissions":{"defaultMode":"plan"}})", PermissionMode::ReadOnly},
      {R"({"permissions":{"defaultMode":"default"}})", PermissionMode::ReadOnly},
      {R"({"permissions":{"defaultMode":"plan"},"permissionMode":"dontAsk"})",
       PermissionMode::DangerFullAccess},
      {R"({"permissionMode":"acceptEdits"})", PermissionMode::WorkspaceWrite},
      {R"({"permissionMode":"auto"})", PermissionMode::WorkspaceWrite},
      {R"({"permissionMode":"danger-full-access"})", PermissionMode::DangerFullAccess},
  };
  for (const Case& c : cases) {
    auto result = read(c.merged);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->permission_mode, c.mode) << c.merged;
  }
  EXPECT_EQ(parse_permission_mode_label("Plan"), std::nullopt);  // case-sensitive
}

// Unknown keys must not fail the read: "Other" under hooks holds a number and "env" is no feature
// section, yet the result is a success.
TEST(FeatureConfig, ReadsEverySection) {
  auto result = read(R"({
    "hooks": {"PreToolUse": ["a", "a"], "Other": 1, "timeoutMs": 5000},
    "enabledPlugins": {"a": true, "b": false},
    "plugins": {"enabled": {"b": {"enabled": true, "x": 1}}, "externalDirectories": ["./ext"],
                "installRoot": "inst", "maxOutputTokens": 4294967295},
    "oauth": {"clientId": "c", "authorizeUrl": "a", "tokenUrl": "t", "callbackPort": 65535,
              "scopes": ["s1"]},
    "model": "m",
    "aliases": {"fast": "haiku"},
    "permissions": {"allow": ["r1"], "deny": ["r2"], "ask": ["r3"]},
    "sandbox": {"enabled": false, "filesystemMode": "allow-list", "allowedMounts": ["/m"]},
    "providerFallbacks": {"primary": "p", "fallbacks": ["f1", "f2"]},
    "trustedRoots": ["/t"],
    "env": {"ignored": 1}
  })");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const RuntimeFeatureConfig& f = *result;
  EXPECT_EQ(f.hooks.pre_tool_use(), (std::vector<std::string>{"a", "a"}));  // repeats kept
  EXPECT_EQ(f.hooks.timeout_ms(), 5000u);
  // The other config is built without a timeout, so merging it must leave the 5000 already set in
  // place.
  EXPECT_EQ(f.hooks.merged(runtime::config::RuntimeHookConfig({"p"}, {}, {})).timeout_ms(), 5000u);
  // Plugin "b" is false in enabledPlugins but true in plugins.enabled, and the latter wins. The
  // extra "x" key inside its object entry is ignored.
  EXPECT_EQ(f.plugins.enabled_plugins, (std::map<std::string, bool>{{"a", true}, {"b", true}}));
  EXPECT_EQ(f.plugins.external_directories, std::vector<std::string>{"./ext"});
  EXPECT_EQ(f.plugins.install_root, "inst");
  // The largest accepted value; the error table rejects the next one, 4294967296.
  EXPECT_EQ(f.plugins.max_output_tokens, 4294967295u);
  ASSERT_TRUE(f.oauth.has_value());
  EXPECT_EQ(f.oauth->callback_port, 65535);
  EXPECT_EQ(f.oauth->scopes, std::vector<std::string>{"s1"});
  EXPECT_EQ(f.model, "m");
  EXPECT_EQ(f.aliases.at("fast"), "haiku");
  EXPECT_EQ(f.permission_rules.ask, std::vector<std::string>{"r3"});
  EXPECT_EQ(f.sandbox.enabled, false);
  // An absent sandbox key stays unset, which keeps it distinct from an explicit false such as
  // "enabled" above.
  EXPECT_EQ(f.sandbox.namespace_restrictions, std::nullopt);
  EXPECT_EQ(f.sandbox.filesystem_mode, runtime::sandbox::FilesystemIsolationMode::AllowList);
  EXPECT_EQ(f.provider_fallbacks.fallbacks, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(f.trusted_roots, std::vector<std::string>{"/t"});

  // Zero is the lower bound for the port and counts as a real value, not as missing.
  auto port_zero = read(R"({"oauth":{"clientId":"c","authorizeUrl":"a","tokenUrl":"t","callbackPort":0}})");
  ASSERT_TRUE(port_zero.has_value());
  EXPECT_EQ(port_zero->oauth->callback_port, 0);
}

// Merging keeps the receiver's commands first and appends only those it lacks: {a, b} merged with
// {b, c} gives {a, b, c}.
TEST(HookConfig, PluginHooksMergeAfterSettingsWithoutRepeats) {
  RuntimeHookConfig settings({"a", "b"}, {}, {});
  // Each pair is a command and its source label. The first list feeds PreToolUse and the second
  // PostToolUse.
  RuntimeHookConfig plugins =
      RuntimeHookConfig::new_with_sources({{"b", "p"}, {"c", "q"}}, {{"d", "r"}}, {});
  RuntimeHookConfig merged = settings.merged(plugins);
  EXPECT_EQ(merged.pre_tool_use(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(merged.post_tool_use(), std::vector<std::string>{"d"});
  // "b" was already listed by the settings without a label, so the plugin's duplicate is dropped
  // together with its label "p".
  EXPECT_EQ(merged.hook_source("PreToolUse", "b"), std::nullopt);
  EXPECT_EQ(merged.hook_source("PreToolUse", "c"), "q");
  EXPECT_EQ(merged.hook_source("PostToolUse", "d"), "r");
  EXPECT_EQ(merged.hook_source("PostToolUse", "c"), std::nullopt);  // labels are per event

  RuntimeHookConfig unchanged = merged;
  // "Stop" is not an event this config holds, so the call must leave the object equal to its copy.
  unchanged.extend_with_sources("Stop", {{"x", "y"}});
  EXPECT_EQ(unchanged, merged);

  // A command already listed keeps its first label.
  RuntimeHookConfig relabel = RuntimeHookConfig::new_with_sources({{"c", "q"}, {"c", "z"}}, {}, {});
  EXPECT_EQ(relabel.pre_tool_use(), std::vector<std::string>{"c"});
  EXPECT_EQ(relabel.hook_source("PreToolUse", "c"), "q");

  RuntimeFeatureConfig feature;
  EXPECT_EQ(feature.with_hooks(merged).hooks, merged);
}

TEST(PluginConfig, PathsResolveAgainstWorkingDirectoryOrConfigHome) {
  // A leading "./" or "../" selects the first directory, any other relative path the second, and
  // an absolute path is kept. The parts are joined without normalising, hence "/w/./p", and "~" is
  // an ordinary name that is not expanded.
  EXPECT_EQ(resolve_plugin_path("./p", "/w", "/h").string(), "/w/./p");
  EXPECT_EQ(resolve_plugin_path("../p", "/w", "/h").string(), "/w/../p");
  EXPECT_EQ(resolve_plugin_path("p", "/w", "/h").string(), "/h/p");
  EXPECT_EQ(resolve_plugin_path("~/p", "/w", "/h").string(), "/h/~/p");
  EXPECT_EQ(resolve_plugin_path("/abs", "/w", "/h").string(), "/abs");

  RuntimePluginConfig plugins;
  plugins.enabled_plugins = {{"x", true}};
  plugins.external_directories = {"./a", "b"};
  plugins.registry_path = "/r.json";
  // The conversion applies the same path rules to each external directory, while an install root
  // that was never set stays unset instead of getting a default here.
  PluginManagerConfig manager = plugins.to_plugin_manager_config("/w", "/h");
  EXPECT_EQ(manager.config_home, "/h");
  EXPECT_EQ(manager.enabled_plugins, plugins.enabled_plugins);
  EXPECT_EQ(manager.external_directories,
            (std::vector<std::filesystem::path>{"/w/./a", "/h/b"}));
  EXPECT_EQ(manager.install_root, std::nullopt);
  EXPECT_EQ(manager.registry_path, std::filesystem::path("/r.json"));
}

}  // namespace
}  // namespace runtime::config
