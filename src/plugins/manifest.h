// The plugin manifest: where a plugin root keeps its "plugin.json", the
// validated record read from it, and the checks and resolution of the
// command entries it names.
//
// Loading runs three phases that never mix: a contract check of the raw JSON
// (forms of a wider plugin contract velq does not implement), the typed
// reading of the record, and a validation that collects every problem.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "plugins/records.h"

namespace plugins {

enum class PluginPermission { Read, Write, Execute };

enum class PluginToolPermission { ReadOnly, WorkspaceWrite, DangerFullAccess };

// "read-only", "workspace-write", "danger-full-access".
std::string_view tool_permission_label(PluginToolPermission permission);
std::optional<PluginToolPermission> tool_permission_from_label(std::string_view label);
// What a tool entry without "requiredPermission" needs.
std::string default_tool_permission_label();

struct PluginHooks {
  std::vector<std::string> pre_tool_use;
  std::vector<std::string> post_tool_use;
  std::vector<std::string> post_tool_use_failure;

  bool operator==(const PluginHooks&) const = default;
};

struct PluginLifecycle {
  std::vector<std::string> init;
  std::vector<std::string> shutdown;

  bool operator==(const PluginLifecycle&) const = default;
};

struct PluginInterface {
  std::optional<std::string> display_name;
  std::optional<std::string> short_description;
  std::vector<std::string> keywords;

  bool operator==(const PluginInterface&) const = default;
};

// Carried unchanged from the manifest to the definition.
struct PluginCapabilityMetadata {
  std::optional<PluginInterface> interface;
  std::optional<std::string> skills;
  std::optional<std::string> mcp_servers;
  std::optional<std::string> apps;

  bool operator==(const PluginCapabilityMetadata&) const = default;
};

struct PluginToolManifest {
  std::string name;  // trimmed
  std::string description;
  api::types::JsonValue input_schema;  // always an object
  std::string command;
  std::vector<std::string> args;
  PluginToolPermission required_permission = PluginToolPermission::DangerFullAccess;

  bool operator==(const PluginToolManifest&) const = default;
};

struct PluginCommandManifest {
  std::string name;
  std::string description;
  std::string command;

  bool operator==(const PluginCommandManifest&) const = default;
};

struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  std::vector<PluginPermission> permissions;
  bool default_enabled = false;
  PluginHooks hooks;
  PluginLifecycle lifecycle;
  std::vector<PluginToolManifest> tools;
  std::vector<PluginCommandManifest> commands;
  PluginCapabilityMetadata capabilities;
};

// The four manifest locations under a plugin root, in lookup order.
inline constexpr std::string_view kManifestLocations[] = {
    ".velloq-plugin/plugin.json", "plugin.json", ".claude-plugin/plugin.json", ".codex-plugin/plugin.json"};

// The first location whose metadata can be read (links followed), whatever
// kind of entry it is; NotFound when none. Reads no content.
std::expected<std::filesystem::path, PluginError> plugin_manifest_path(const std::filesystem::path& root);

// Reads, checks and validates the manifest at `manifest_path` against
// `root`: NotFound (unreadable, not UTF-8), InvalidManifest (syntax, typed
// reading) or ManifestValidation (contract or validation entries).
std::expected<PluginManifest, PluginError> load_manifest_from_path(const std::filesystem::path& root,
                                                                   const std::filesystem::path& manifest_path);

// Checks one command entry; appends at most one entry to `errors`.
void validate_command_entry(const std::filesystem::path& root, std::string_view entry, std::string_view kind,
                            std::vector<PluginManifestValidationError>& errors);

// True for a literal command line (a bare program name, or two or more
// words); false for a path ("./x", "../x", "/x", or one word with a slash).
bool is_literal_command(std::string_view entry);

// A literal command unchanged; a path joined to `root` with "." components
// dropped (".." kept, no link followed).
std::string resolve_hook_entry(const std::filesystem::path& root, std::string_view entry);

}  // namespace plugins
