// Plugin tools: a tool the model may call whose work is done by a program a
// plugin's manifest names. The program runs directly (no shell), in the
// plugin root, with the input as compact key-sorted JSON on standard input.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/types.h"
#include "plugins/manifest.h"
#include "plugins/records.h"
#include "support/abort_signal.h"
#include "support/landlock.h"

namespace plugins {

struct PluginToolDefinition {
  std::string name;
  std::optional<std::string> description;
  api::types::JsonValue input_schema;

  bool operator==(const PluginToolDefinition&) const = default;
};

// An input longer than this is not put into VELLOQ_TOOL_INPUT (the variable
// stays unset): the environment's size is limited and a big input must not
// keep the tool from starting. Standard input always carries all of it.
inline constexpr std::size_t kToolInputEnvLimit = 64 * 1024;

// How a call confines a tool's command (support/landlock.h).
struct ToolConfinement {
  support::landlock::Confinement rules;
  // The last line of a failure whose error output shows a refused write.
  std::string blocked_note;
  // Told what the command got, once it has started.
  std::function<void(support::landlock::Outcome)> on_outcome;
};

struct PluginTool {
  std::string plugin_id;
  std::string plugin_name;
  PluginToolDefinition definition;
  std::string command;  // already resolved against the root
  std::vector<std::string> args;
  PluginToolPermission required_permission = PluginToolPermission::DangerFullAccess;
  std::optional<std::filesystem::path> root;

  // Runs the tool once and waits for it. Trimmed standard output on exit 0;
  // CommandFailed with standard error (or the exit status) otherwise; Io
  // when the program cannot be started. When `abort` fires the tool's
  // process group gets SIGTERM, then SIGKILL, and the call fails with
  // "plugin tool `{tool}` from `{id}` was cancelled". With a confinement the
  // kernel keeps the command's writes where it says.
  // `workspace`, the calling session's, is given to the tool as
  // VELLOQ_WORKSPACE.
  std::expected<std::string, PluginError> execute(const nlohmann::json& input,
                                                  const support::AbortSignal* abort = nullptr,
                                                  const ToolConfinement* confinement = nullptr,
                                                  const std::filesystem::path* workspace = nullptr) const;

  bool operator==(const PluginTool&) const = default;
};

// The validated tool entries of a manifest as tools of the plugin `plugin_id`.
std::vector<PluginTool> resolve_tools(const std::filesystem::path& root, const std::string& plugin_id,
                                      const std::string& plugin_name, const std::vector<PluginToolManifest>& tools);

// The detail of a failed command: trimmed standard error, else
// "exit status " and the status text ("exit status: 1", "signal: 9 (SIGKILL)").
std::string command_failure_detail(const std::string& stderr_bytes, const std::string& status_text);

}  // namespace plugins
