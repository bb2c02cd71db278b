// The typed sections of the merged settings: hooks, plugins, MCP servers,
// OAuth, the default model and aliases, the permission mode and rules, the
// sandbox, provider fallbacks and trusted roots.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/config/config_error.h"
#include "runtime/config/mcp_config.h"
#include "runtime/config/permission_mode.h"
#include "runtime/config/sandbox.h"
#include "runtime/session/json_value.h"

namespace runtime::config {

// The shell commands run around tool calls, per event, with an optional
// source label per command (plugin hooks carry one; settings hooks do not).
class RuntimeHookConfig {
 public:
  using CommandWithSource = std::pair<std::string, std::string>;

  RuntimeHookConfig() = default;
  RuntimeHookConfig(std::vector<std::string> pre_tool_use, std::vector<std::string> post_tool_use,
                    std::vector<std::string> post_tool_use_failure);

  // Starts empty and extends "PreToolUse", "PostToolUse" and
  // "PostToolUseFailure" with the three lists.
  static RuntimeHookConfig new_with_sources(const std::vector<CommandWithSource>& pre,
                                            const std::vector<CommandWithSource>& post,
                                            const std::vector<CommandWithSource>& failure);

  // Appends each command not yet in the event's list and stores its label. An
  // unknown event name changes nothing.
  void extend_with_sources(std::string_view event, const std::vector<CommandWithSource>& pairs);
  // A copy with `other`'s new commands (and their labels) appended per event.
  RuntimeHookConfig merged(const RuntimeHookConfig& other) const;
  // The label of a command under an event, if it has one.
  std::optional<std::string> hook_source(std::string_view event, std::string_view command) const;

  const std::vector<std::string>& pre_tool_use() const { return pre_tool_use_; }
  const std::vector<std::string>& post_tool_use() const { return post_tool_use_; }
  const std::vector<std::string>& post_tool_use_failure() const { return post_tool_use_failure_; }
  // The commands of an event by its exact name; null for any other name.
  const std::vector<std::string>* commands(std::string_view event) const;

  // "timeoutMs" under "hooks": the longest one hook command may run; unset
  // means the runner's default.
  const std::optional<std::uint64_t>& timeout_ms() const { return timeout_ms_; }
  void set_timeout_ms(std::optional<std::uint64_t> timeout) { timeout_ms_ = timeout; }

  bool operator==(const RuntimeHookConfig&) const = default;

 private:
  std::vector<std::string>* commands_mut(std::string_view event);
  static std::string source_key(std::string_view event, std::string_view command);

  std::vector<std::string> pre_tool_use_;
  std::vector<std::string> post_tool_use_;
  std::vector<std::string> post_tool_use_failure_;
  // event + '\0' + command -> label.
  std::map<std::string, std::string> sources_;
  std::optional<std::uint64_t> timeout_ms_;
};

// What the plugin manager is made from. The plugins library builds its
// manager from this record.
struct PluginManagerConfig {
  std::filesystem::path config_home;
  std::map<std::string, bool> enabled_plugins;
  std::vector<std::filesystem::path> external_directories;
  // Unset: <config home>/plugins/installed and <config home>/plugins/installed.json.
  std::optional<std::filesystem::path> install_root;
  std::optional<std::filesystem::path> registry_path;
  std::optional<std::filesystem::path> bundled_root;

  bool operator==(const PluginManagerConfig&) const = default;
};

// Absolute paths stay; paths beginning with "." join the working directory;
// any other path (the empty one too) joins the config home. No "~" expansion.
std::filesystem::path resolve_plugin_path(std::string_view path, const std::filesystem::path& cwd,
                                          const std::filesystem::path& config_home);

struct RuntimePluginConfig {
  std::map<std::string, bool> enabled_plugins;
  std::vector<std::string> external_directories;
  std::optional<std::string> install_root;
  std::optional<std::string> registry_path;
  std::optional<std::string> bundled_root;
  std::optional<std::uint32_t> max_output_tokens;

  PluginManagerConfig to_plugin_manager_config(const std::filesystem::path& cwd,
                                               const std::filesystem::path& config_home) const;
  bool operator==(const RuntimePluginConfig&) const = default;
};

struct OAuthConfig {
  std::string client_id;
  std::string authorize_url;
  std::string token_url;
  std::optional<std::uint16_t> callback_port;
  std::optional<std::string> manual_redirect_url;
  std::vector<std::string> scopes;

  bool operator==(const OAuthConfig&) const = default;
};

struct RuntimePermissionRuleConfig {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> ask;

  bool operator==(const RuntimePermissionRuleConfig&) const = default;
};

struct ProviderFallbackConfig {
  std::optional<std::string> primary;
  std::vector<std::string> fallbacks;

  bool operator==(const ProviderFallbackConfig&) const = default;
};

struct RuntimeFeatureConfig {
  RuntimeHookConfig hooks;
  RuntimePluginConfig plugins;
  McpServerMap mcp_servers;
  std::optional<OAuthConfig> oauth;
  std::optional<std::string> model;
  std::map<std::string, std::string> aliases;
  // Only read-only, workspace-write or danger-full-access.
  std::optional<runtime::permissions::PermissionMode> permission_mode;
  RuntimePermissionRuleConfig permission_rules;
  runtime::sandbox::SandboxConfig sandbox;
  ProviderFallbackConfig provider_fallbacks;
  std::vector<std::string> trusted_roots;
  // "streamIdleTimeoutSeconds": how long a model's streamed reply may go
  // without a byte; none: the model client's default.
  std::optional<std::uint64_t> stream_idle_timeout_seconds;

  RuntimeFeatureConfig with_hooks(RuntimeHookConfig new_hooks) const;
  bool operator==(const RuntimeFeatureConfig&) const = default;
};

// Reads every section of the merged settings in the fixed order (hooks,
// enabled plugins, plugins, OAuth, model, aliases, permission mode, permission
// rules, sandbox, provider fallbacks, trusted roots); the first bad value
// fails with its "merged settings..." message. `mcp_servers` is carried over.
std::expected<RuntimeFeatureConfig, ConfigError> read_feature_config(
    const runtime::json::JsonValue::Object& merged, McpServerMap mcp_servers);

}  // namespace runtime::config
