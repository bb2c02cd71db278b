/*
 * Turns the merged settings object into one typed feature configuration. read_feature_config runs
 * a reader for each section in a fixed order, and the first error ends the load, so a caller gets
 * a complete configuration or none. An absent section yields defaults or an empty optional, while
 * bad content in a present one is generally an error. Hook commands live in one list per event,
 * with a side map from event and command to a source label that must be kept in step with the
 * lists. Plugin paths stay plain text until to_plugin_manager_config resolves them against the
 * working directory and the configuration home.
 */
#include "runtime/config/feature_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/config/value_readers.h"

namespace runtime::config {

using runtime::json::JsonValue;
using runtime::permissions::PermissionMode;

namespace {

// These names serve both as JSON keys in the hooks section and as the event arguments of
// RuntimeHookConfig, so changing one changes the file format as well.
constexpr std::string_view kPreToolUse = "PreToolUse";
constexpr std::string_view kPostToolUse = "PostToolUse";
constexpr std::string_view kPostToolUseFailure = "PostToolUseFailure";

// Compares exact text: two commands that differ in case or in a trailing space count as different.
bool contains(const std::vector<std::string>& list, std::string_view command) {
  return std::find(list.begin(), list.end(), command) != list.end();
}

ConfigError parse_error(std::string message) { return ConfigError::parse(std::move(message)); }

// "enabledPlugins" and "plugins"."enabled": plugin id -> enabled, where an
// entry is a boolean or an object holding a boolean "enabled".
std::expected<void, ConfigError> read_plugin_map(const JsonValue& value, std::string_view context,
                                                 std::map<std::string, bool>& out) {
  // Entries are written to out as they are read, so a failure halfway leaves the earlier ones in
  // place. That does no harm here because read_feature_config drops the whole configuration on
  // error.
  VELQ_CONFIG_TRY(entries, expect_object(value, context));
  for (const auto& [id, entry] : *entries) {
    if (id.empty()) {
      return std::unexpected(
          parse_error(fmt::format("{}: Velloq plugin id must not be empty", context)));
    }
    // Tests the pointer, not the flag, so a plugin set to false is recorded as disabled instead of
    // being passed over.
    if (const bool* flag = entry.as_bool()) {
      // Assigning over an existing id matters: read_plugins fills the same map twice, and a plain
      // insert would keep the older value.
      out.insert_or_assign(id, *flag);
      continue;
    }
    if (const JsonObject* object = entry.as_object()) {
      // The object form has to state its flag; there is no default. Other members are ignored
      // here, so {"enabled": false, "note": "x"} stores false.
      const JsonValue* enabled = find_member(*object, "enabled");
      if (enabled == nullptr) {
        return std::unexpected(parse_error(fmt::format(
            "{}.{}: Velloq plugin object entry must include `enabled`", context, id)));
      }
      const bool* flag_in_object = enabled->as_bool();
      if (flag_in_object == nullptr) {
        return std::unexpected(
            parse_error(fmt::format("{}.{}: Velloq plugin entry `enabled` must be a boolean, got {}",
                                    context, id, enabled->render())));
      }
      out.insert_or_assign(id, *flag_in_object);
      continue;
    }
    // Null, numbers, strings and arrays end up here.
    return std::unexpected(
        parse_error(fmt::format("{}.{}: Velloq plugin entry must be a boolean or object, got {}",
                                context, id, entry.render())));
  }
  return {};
}

ConfigResult<RuntimeHookConfig> read_hooks(const JsonObject& merged) {
  constexpr std::string_view context = "merged settings.hooks";
  VELQ_CONFIG_TRY(hooks, read_object_section(merged, "hooks", context));
  if (hooks == nullptr) return RuntimeHookConfig();
  VELQ_CONFIG_TRY(pre, read_string_array(*hooks, kPreToolUse, context));
  VELQ_CONFIG_TRY(post, read_string_array(*hooks, kPostToolUse, context));
  VELQ_CONFIG_TRY(failure, read_string_array(*hooks, kPostToolUseFailure, context));
  VELQ_CONFIG_TRY(timeout, read_optional_u64(*hooks, "timeoutMs", context));
  // This constructor takes no source labels, so hook_source finds none for commands read from the
  // merged settings.
  RuntimeHookConfig config(std::move(pre), std::move(post), std::move(failure));
  config.set_timeout_ms(timeout);
  return config;
}

// Fills the caller's object in place because two settings feed the same enabled_plugins map, and
// the older one must be read first.
std::expected<void, ConfigError> read_plugins(const JsonObject& merged,
                                              RuntimePluginConfig& plugins) {
  if (const JsonValue* enabled = find_member(merged, "enabledPlugins")) {
    auto read = read_plugin_map(*enabled, "merged settings.enabledPlugins", plugins.enabled_plugins);
    if (!read) return read;
  }
  constexpr std::string_view context = "merged settings.plugins";
  VELQ_CONFIG_TRY(section, read_object_section(merged, "plugins", context));
  // Returning here keeps what "enabledPlugins" has already put into the map.
  if (section == nullptr) return {};
  // The maps are joined id by id: {"a": true, "b": true} in "enabledPlugins" and {"a": false} here
  // leave a off and b on.
  if (const JsonValue* enabled = find_member(*section, "enabled")) {
    // Inserted over "enabledPlugins": this map wins for the same id.
    auto read = read_plugin_map(*enabled, "merged settings.plugins.enabled", plugins.enabled_plugins);
    if (!read) return read;
  }
  VELQ_CONFIG_TRY(external, read_string_array(*section, "externalDirectories", context));
  VELQ_CONFIG_TRY(install_root, read_optional_string(*section, "installRoot", context));
  VELQ_CONFIG_TRY(registry_path, read_optional_string(*section, "registryPath", context));
  VELQ_CONFIG_TRY(bundled_root, read_optional_string(*section, "bundledRoot", context));
  VELQ_CONFIG_TRY(max_output, read_optional_u32(*section, "maxOutputTokens", context));
  // Assigned only after the reads above have succeeded, so an error among them leaves these fields
  // at their defaults.
  plugins.external_directories = std::move(external);
  plugins.install_root = std::move(install_root);
  plugins.registry_path = std::move(registry_path);
  plugins.bundled_root = std::move(bundled_root);
  plugins.max_output_tokens = max_output;
  return {};
}

ConfigResult<std::optional<OAuthConfig>> read_oauth(const JsonObject& merged) {
  constexpr std::string_view context = "merged settings.oauth";
  VELQ_CONFIG_TRY(section, read_object_section(merged, "oauth", context));
  // No section means OAuth is simply not configured. Once the section exists, the client id and
  // both URLs are read as required fields.
  if (section == nullptr) return std::nullopt;
  VELQ_CONFIG_TRY(client_id, read_required_string(*section, "clientId", context));
  VELQ_CONFIG_TRY(authorize_url, read_required_string(*section, "authorizeUrl", context));
  VELQ_CONFIG_TRY(token_url, read_required_string(*section, "tokenUrl", context));
  VELQ_CONFIG_TRY(port, read_optional_u16(*section, "callbackPort", context));
  VELQ_CONFIG_TRY(redirect, read_optional_string(*section, "manualRedirectUrl", context));
  VELQ_CONFIG_TRY(scopes, read_string_array(*section, "scopes", context));
  // The first three values are strings in member order. Swapping two of them would still compile
  // and send requests to the wrong URL or with the wrong id.
  return OAuthConfig{std::move(client_id), std::move(authorize_url), std::move(token_url), port,
                     std::move(redirect), std::move(scopes)};
}

// A permission-mode label under `key` of `object`; `context` prefixes the
// message for a label that is not accepted.
ConfigResult<std::optional<PermissionMode>> read_mode_label(const JsonObject& object,
                                                            std::string_view key,
                                                            std::string_view string_context,
                                                            std::string_view context) {
  VELQ_CONFIG_TRY(label, read_optional_string(object, key, string_context));
  // An absent label is not an error; the empty optional tells the caller that no mode was set,
  // while unknown text fails below.
  if (!label) return std::nullopt;
  std::optional<PermissionMode> mode = parse_permission_mode_label(*label);
  if (!mode) {
    return std::unexpected(
        parse_error(fmt::format("{}: unsupported permission mode {}", context, *label)));
  }
  return mode;
}

ConfigResult<std::optional<PermissionMode>> read_permission_mode(const JsonObject& merged) {
  // The mere presence of the top-level key decides: defaultMode is then not consulted, even if the
  // label turns out to be unsupported and the load fails.
  if (merged.contains("permissionMode")) {
    return read_mode_label(merged, "permissionMode", "merged settings",
                           "merged settings.permissionMode");
  }
  const JsonValue* permissions = find_member(merged, "permissions");
  // A permissions value that is not an object gives no mode here instead of an error;
  // read_permission_rules looks at the same section afterwards.
  if (permissions == nullptr || permissions->as_object() == nullptr) return std::nullopt;
  return read_mode_label(*permissions->as_object(), "defaultMode", "merged settings.permissions",
                         "merged settings.permissions.defaultMode");
}

ConfigResult<RuntimePermissionRuleConfig> read_permission_rules(const JsonObject& merged) {
  constexpr std::string_view context = "merged settings.permissions";
  VELQ_CONFIG_TRY(section, read_object_section(merged, "permissions", context));
  if (section == nullptr) return RuntimePermissionRuleConfig();
  VELQ_CONFIG_TRY(allow, read_string_array(*section, "allow", context));
  VELQ_CONFIG_TRY(deny, read_string_array(*section, "deny", context));
  VELQ_CONFIG_TRY(ask, read_string_array(*section, "ask", context));
  // The three lists share one type, so their order must match the struct. A mix-up would compile
  // and turn deny rules into allow rules.
  return RuntimePermissionRuleConfig{std::move(allow), std::move(deny), std::move(ask)};
}

ConfigResult<runtime::sandbox::SandboxConfig> read_sandbox(const JsonObject& merged) {
  constexpr std::string_view context = "merged settings.sandbox";
  runtime::sandbox::SandboxConfig sandbox;
  VELQ_CONFIG_TRY(section, read_object_section(merged, "sandbox", context));
  if (section == nullptr) return sandbox;
  VELQ_CONFIG_TRY(mode_text, read_optional_string(*section, "filesystemMode", context));
  // The mode is converted only when text was given. An empty result from the conversion therefore
  // means an unsupported name, never a missing setting.
  if (mode_text) {
    sandbox.filesystem_mode = runtime::sandbox::filesystem_mode_from_string(*mode_text);
    if (!sandbox.filesystem_mode) {
      return std::unexpected(parse_error(fmt::format(
          "merged settings.sandbox.filesystemMode: unsupported filesystem mode {}", *mode_text)));
    }
  }
  VELQ_CONFIG_TRY(enabled, read_optional_bool(*section, "enabled", context));
  VELQ_CONFIG_TRY(namespaces, read_optional_bool(*section, "namespaceRestrictions", context));
  VELQ_CONFIG_TRY(network, read_optional_bool(*section, "networkIsolation", context));
  VELQ_CONFIG_TRY(mounts, read_string_array(*section, "allowedMounts", context));
  // The flags are passed on as optionals, so a setting left out is not turned into false at this
  // point.
  sandbox.enabled = enabled;
  sandbox.namespace_restrictions = namespaces;
  sandbox.network_isolation = network;
  sandbox.allowed_mounts = std::move(mounts);
  return sandbox;
}

ConfigResult<ProviderFallbackConfig> read_provider_fallbacks(const JsonObject& merged) {
  constexpr std::string_view context = "merged settings.providerFallbacks";
  VELQ_CONFIG_TRY(section, read_object_section(merged, "providerFallbacks", context));
  // Without the section there is neither a primary nor any fallback; inside it both fields may be
  // left out independently.
  if (section == nullptr) return ProviderFallbackConfig();
  VELQ_CONFIG_TRY(primary, read_optional_string(*section, "primary", context));
  VELQ_CONFIG_TRY(fallbacks, read_string_array(*section, "fallbacks", context));
  return ProviderFallbackConfig{std::move(primary), std::move(fallbacks)};
}

}  // namespace

// Takes the lists as given. Duplicates are filtered only by extend_with_sources and merged.
RuntimeHookConfig::RuntimeHookConfig(std::vector<std::string> pre_tool_use,
                                     std::vector<std::string> post_tool_use,
                                     std::vector<std::string> post_tool_use_failure)
    : pre_tool_use_(std::move(pre_tool_use)),
      post_tool_use_(std::move(post_tool_use)),
      post_tool_use_failure_(std::move(post_tool_use_failure)) {}

// Goes through extend_with_sources, so repeats collapse: ("lint", "user") followed by ("lint",
// "project") gives one lint command labelled "user".
RuntimeHookConfig RuntimeHookConfig::new_with_sources(const std::vector<CommandWithSource>& pre,
                                                      const std::vector<CommandWithSource>& post,
                                                      const std::vector<CommandWithSource>& failure) {
  RuntimeHookConfig config;
  config.extend_with_sources(kPreToolUse, pre);
  config.extend_with_sources(kPostToolUse, post);
  config.extend_with_sources(kPostToolUseFailure, failure);
  return config;
}

std::string RuntimeHookConfig::source_key(std::string_view event, std::string_view command) {
  std::string key(event);
  // The null character keeps event and command apart. Without it, "PostToolUse" with "Failurex"
  // and "PostToolUseFailure" with "x" would share one key. It must be appended as a char, because
  // the literal "\0" would count as an empty string.
  key += '\0';
  key += command;
  return key;
}

// The single place that ties event names to lists. An unknown name gives null, which callers must
// test unless they pass one of the three constants.
std::vector<std::string>* RuntimeHookConfig::commands_mut(std::string_view event) {
  if (event == kPreToolUse) return &pre_tool_use_;
  if (event == kPostToolUse) return &post_tool_use_;
  if (event == kPostToolUseFailure) return &post_tool_use_failure_;
  return nullptr;
}

const std::vector<std::string>* RuntimeHookConfig::commands(std::string_view event) const {
  // Casting away const is harmless because commands_mut only picks a member's address, and the
  // pointer goes back out as const.
  return const_cast<RuntimeHookConfig*>(this)->commands_mut(event);
}

void RuntimeHookConfig::extend_with_sources(std::string_view event,
                                            const std::vector<CommandWithSource>& pairs) {
  std::vector<std::string>* list = commands_mut(event);
  if (list == nullptr) return;
  for (const auto& [command, label] : pairs) {
    // This check has to come before the label is stored; otherwise a repeated command would
    // overwrite the label of its first occurrence.
    if (contains(*list, command)) continue;
    sources_.insert_or_assign(source_key(event, command), label);
    list->push_back(command);
  }
}

// Works on a copy, with this object's commands first and the new ones of other after them: [a, b]
// merged with [b, c] gives [a, b, c].
RuntimeHookConfig RuntimeHookConfig::merged(const RuntimeHookConfig& other) const {
  RuntimeHookConfig result = *this;
  for (std::string_view event : {kPreToolUse, kPostToolUse, kPostToolUseFailure}) {
    std::vector<std::string>* list = result.commands_mut(event);
    // Both pointers are used without a null check, which holds because the loop runs over the
    // three known event names only.
    for (const std::string& command : *other.commands(event)) {
      if (contains(*list, command)) continue;
      list->push_back(command);
      // A label travels only with a command that was just added. For a command present on both
      // sides, this object's label stays, and so does the lack of one.
      if (auto label = other.hook_source(event, command)) {
        result.sources_.insert_or_assign(source_key(event, command), *label);
      }
    }
  }
  return result;
}

std::optional<std::string> RuntimeHookConfig::hook_source(std::string_view event,
                                                          std::string_view command) const {
  auto it = sources_.find(source_key(event, command));
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

std::filesystem::path resolve_plugin_path(std::string_view path, const std::filesystem::path& cwd,
                                          const std::filesystem::path& config_home) {
  std::filesystem::path given(path);
  if (given.is_absolute()) return given;
  // Looks at the first character alone, so "./x", "../x" and ".tools/x" all start from the working
  // directory, while "tools/x" lands under the configuration home. The joined path is not
  // normalized.
  if (path.starts_with('.')) return cwd / given;
  return config_home / given;
}

PluginManagerConfig RuntimePluginConfig::to_plugin_manager_config(
    const std::filesystem::path& cwd, const std::filesystem::path& config_home) const {
  PluginManagerConfig config;
  config.config_home = config_home;
  config.enabled_plugins = enabled_plugins;
  for (const std::string& directory : external_directories) {
    config.external_directories.push_back(resolve_plugin_path(directory, cwd, config_home));
  }
  // Keeps an unset path unset, so it stays distinguishable from a configured one instead of
  // becoming the configuration home.
  auto resolve = [&](const std::optional<std::string>& path) -> std::optional<std::filesystem::path> {
    if (!path) return std::nullopt;
    return resolve_plugin_path(*path, cwd, config_home);
  };
  config.install_root = resolve(install_root);
  config.registry_path = resolve(registry_path);
  config.bundled_root = resolve(bundled_root);
  return config;
}

RuntimeFeatureConfig RuntimeFeatureConfig::with_hooks(RuntimeHookConfig new_hooks) const {
  RuntimeFeatureConfig copy = *this;
  copy.hooks = std::move(new_hooks);
  return copy;
}

std::expected<RuntimeFeatureConfig, ConfigError> read_feature_config(const JsonObject& merged,
                                                                     McpServerMap mcp_servers) {
  RuntimeFeatureConfig config;
  VELQ_CONFIG_TRY(hooks, read_hooks(merged));
  config.hooks = std::move(hooks);
  // Called without the macro because it yields no value to bind. The error is wrapped again since
  // the two expected types differ.
  if (auto plugins = read_plugins(merged, config.plugins); !plugins) {
    return std::unexpected(std::move(plugins.error()));
  }
  VELQ_CONFIG_TRY(oauth, read_oauth(merged));
  config.oauth = std::move(oauth);
  // Unlike the other settings, a model that is not a string is passed over and leaves config.model
  // untouched instead of failing the load.
  if (const JsonValue* model = find_member(merged, "model"); model != nullptr && model->as_string()) {
    config.model = *model->as_string();
  }
  VELQ_CONFIG_TRY(aliases, read_string_map(merged, "aliases", "merged settings"));
  config.aliases = std::move(aliases);
  VELQ_CONFIG_TRY(mode, read_permission_mode(merged));
  config.permission_mode = mode;
  VELQ_CONFIG_TRY(rules, read_permission_rules(merged));
  config.permission_rules = std::move(rules);
  VELQ_CONFIG_TRY(sandbox, read_sandbox(merged));
  config.sandbox = std::move(sandbox);
  VELQ_CONFIG_TRY(fallbacks, read_provider_fallbacks(merged));
  config.provider_fallbacks = std::move(fallbacks);
  VELQ_CONFIG_TRY(roots, read_string_array(merged, "trustedRoots", "merged settings.trustedRoots"));
  config.trusted_roots = std::move(roots);
  VELQ_CONFIG_TRY(idle, read_optional_u64(merged, "streamIdleTimeoutSeconds", "merged settings"));
  // Zero is refused and 1 is the smallest accepted value. An absent setting passes, and idle must
  // be tested before it is dereferenced.
  if (idle && *idle == 0) {
    return std::unexpected(parse_error("merged settings: field streamIdleTimeoutSeconds must be at least 1"));
  }
  config.stream_idle_timeout_seconds = idle;
  // The server map arrives already built and is moved in last, once nothing else can fail.
  config.mcp_servers = std::move(mcp_servers);
  return config;
}

}  // namespace runtime::config
