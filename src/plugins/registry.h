// Plugin definitions and the registry of one session: loading a plugin
// directory into a definition, the checks on every command a plugin names,
// the Init and Shutdown lifecycle commands, and the two projections runtime
// assembly takes: the hook commands and the tools.
//
// Only enabled plugins run anything, and a bundled or external plugin is
// checked (`validate`: every path entry canonicalises to a regular file inside
// the canonical plugin root) before its hooks, tools or Init are used.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugins/manifest.h"
#include "plugins/plugin_tool.h"
#include "plugins/records.h"

namespace plugins {

// A hanging Init or Shutdown must not freeze the session.
inline constexpr std::chrono::milliseconds kLifecycleCommandTimeout{60'000};

// What every plugin kind offers.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual const PluginMetadata& metadata() const = 0;
  virtual const PluginHooks& hooks() const = 0;
  virtual const PluginLifecycle& lifecycle() const = 0;
  virtual const std::vector<PluginTool>& tools() const = 0;
  virtual const PluginCapabilityMetadata& capabilities() const = 0;
  virtual std::expected<void, PluginError> validate() const = 0;
  virtual std::expected<void, PluginError> initialize() const = 0;
  virtual std::expected<void, PluginError> shutdown() const = 0;
};

// The five parts every kind holds; commands already resolved.
struct PluginParts {
  PluginMetadata metadata;
  PluginHooks hooks;
  PluginLifecycle lifecycle;
  std::vector<PluginTool> tools;
  PluginCapabilityMetadata capabilities;
};

class PluginWithParts : public Plugin {
 public:
  explicit PluginWithParts(PluginParts parts) : parts_(std::move(parts)) {}
  const PluginMetadata& metadata() const override { return parts_.metadata; }
  const PluginHooks& hooks() const override { return parts_.hooks; }
  const PluginLifecycle& lifecycle() const override { return parts_.lifecycle; }
  const std::vector<PluginTool>& tools() const override { return parts_.tools; }
  const PluginCapabilityMetadata& capabilities() const override { return parts_.capabilities; }

 private:
  PluginParts parts_;
};

// Compiled in: nothing to check, no commands to run.
class BuiltinPlugin final : public PluginWithParts {
 public:
  using PluginWithParts::PluginWithParts;
  std::expected<void, PluginError> validate() const override { return {}; }
  std::expected<void, PluginError> initialize() const override { return {}; }
  std::expected<void, PluginError> shutdown() const override { return {}; }
};

class ExternalPlugin : public PluginWithParts {
 public:
  using PluginWithParts::PluginWithParts;
  // Every hook, lifecycle and tool command, in that order; the first failing
  // check is the result. A plugin without a root passes.
  std::expected<void, PluginError> validate() const override;
  std::expected<void, PluginError> initialize() const override;
  std::expected<void, PluginError> shutdown() const override;
};

// Shipped beside the program; behaves as an external plugin.
class BundledPlugin final : public ExternalPlugin {
 public:
  using ExternalPlugin::ExternalPlugin;
};

class PluginDefinition {
 public:
  explicit PluginDefinition(BuiltinPlugin plugin) : plugin_(std::move(plugin)) {}
  explicit PluginDefinition(BundledPlugin plugin) : plugin_(std::move(plugin)) {}
  explicit PluginDefinition(ExternalPlugin plugin) : plugin_(std::move(plugin)) {}
  // The kind record for `parts.metadata.kind`.
  static PluginDefinition of_kind(PluginParts parts);

  const Plugin& plugin() const;
  const PluginMetadata& metadata() const { return plugin().metadata(); }
  PluginKind kind() const { return metadata().kind; }

 private:
  std::variant<BuiltinPlugin, BundledPlugin, ExternalPlugin> plugin_;
};

// Finds and loads the manifest of `root`; the id is name + "@" + kind_word.
std::expected<PluginDefinition, PluginError> load_plugin_definition(const std::filesystem::path& root,
                                                                    PluginKind kind, const std::string& source,
                                                                    std::string_view kind_word);

// A literal command passes; a path (the entry, or root/entry) must exist, be
// a regular file and, canonicalised, lie inside the canonical root.
std::expected<void, PluginError> validate_command_path(const std::filesystem::path& root, std::string_view entry,
                                                       std::string_view label);

// Runs the commands in order, each to its end or `timeout`; the first
// failure ends the phase. A resolved path entry that names a file runs as
// `sh <path>`, every other command as `sh -lc <text>`, in the plugin root.
std::expected<void, PluginError> run_lifecycle_commands(const PluginMetadata& metadata, std::string_view phase,
                                                        const std::vector<std::string>& commands,
                                                        std::chrono::milliseconds timeout = kLifecycleCommandTimeout);

struct RegisteredPlugin {
  PluginDefinition definition;
  bool enabled = false;

  PluginSummary summary() const { return PluginSummary{definition.metadata(), enabled}; }
};

struct PluginHookEntry {
  std::string plugin_id;
  std::string command;

  bool operator==(const PluginHookEntry&) const = default;
};

struct ProjectedPluginHooks {
  std::vector<PluginHookEntry> pre_tool_use;
  std::vector<PluginHookEntry> post_tool_use;
  std::vector<PluginHookEntry> post_tool_use_failure;

  bool operator==(const ProjectedPluginHooks&) const = default;
};

// The hook runner runs every command through `sh -lc`: a resolved path is
// handed over as one single-quoted word, so blanks or shell characters in
// the plugin root neither break the hook nor run anything else. Literal
// commands are passed unchanged.
std::string hook_command_for_shell(const std::string& command);

class PluginRegistry {
 public:
  PluginRegistry() = default;
  // Sorted by id (bytes, stable).
  explicit PluginRegistry(std::vector<RegisteredPlugin> plugins);

  const std::vector<RegisteredPlugin>& plugins() const { return plugins_; }

  // Each enabled bundled or external plugin in order: validate, then Init.
  // On a failure the plugins whose Init already ran are shut down again, in
  // reverse order, and the first error is returned.
  std::expected<void, PluginError> initialize() const;
  // Shutdown of every enabled non-built-in plugin, last first; goes on past
  // a failure and returns the first error.
  std::expected<void, PluginError> shutdown() const;
  std::expected<ProjectedPluginHooks, PluginError> projected_hooks() const;
  // Fails with "plugin tool `{}` is defined by both `{}` and `{}`".
  std::expected<std::vector<PluginTool>, PluginError> aggregated_tools() const;

 private:
  std::vector<RegisteredPlugin> plugins_;
};

struct PluginLoadOutcome;

struct PluginRegistryReport {
  PluginRegistry registry;
  std::vector<PluginLoadFailure> failures;

  // LoadFailures when any plugin failed to load.
  std::expected<PluginRegistry, PluginError> into_registry() &&;
  std::vector<PluginSummary> summaries() const;
  PluginLoadOutcome load_outcome() const;
};

}  // namespace plugins
