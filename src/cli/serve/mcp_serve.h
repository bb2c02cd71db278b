// `velq mcp serve`: the built-in tools offered over MCP on standard input
// and output. Reached by the subcommand, by "/mcp serve" as the first
// argument and by `/mcp serve` in the REPL.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/client/skill_lookup.h"
#include "runtime/config/config.h"
#include "runtime/config/permission_mode.h"

namespace velq {

// What the session layer lends the serve mode, so that a served call runs
// as a session's call would.
struct McpServeSession {
  // The Skill tool's plugins of a working directory.
  cli::SkillPluginsFor skill_plugins;
  // The features a session in `directory` runs with under `settings`: its
  // hooks with the enabled plugins' hooks merged in. Unset: the settings'
  // own.
  std::function<std::expected<runtime::config::RuntimeFeatureConfig, std::string>(
      const std::filesystem::path& directory, const runtime::config::RuntimeConfig& settings)>
      features;
  // The mode was given, not read from the settings (where plan mode may be).
  bool mode_typed = true;
};

// The options `velq mcp serve` takes after "serve".
struct McpServeOptions {
  std::optional<runtime::permissions::PermissionMode> permission_mode;
};

// What follows `velq mcp`, when its first word is "serve": the server's own
// options (`--permission-mode MODE`, `--permission-mode=MODE`,
// `--dangerously-skip-permissions`), or the one line that says which word it
// cannot take (standard output carries the protocol, so nothing else may be
// printed there). None when the first word is not "serve".
std::optional<std::expected<McpServeOptions, std::string>> parse_mcp_serve_args(std::string_view args);

// Serves until standard input ends. Every call goes the way a session's
// tool call goes, with no one to ask: the PreToolUse hooks, the permission
// policy of `mode` and the working directory's settings (what would need
// approval is refused as a tool error), the command line's tool executor,
// the PostToolUse hooks; "notifications/cancelled" aborts it. Name "velq",
// the build's version, the catalogue's tools in order (built when first
// listed). Fails before reading when the settings cannot be loaded, and
// with the stream error that ended it.
std::expected<void, std::string> run_mcp_serve(runtime::permissions::PermissionMode mode,
                                               const McpServeSession& session);

}  // namespace velq
