#pragma once

// Reads an upstream TypeScript checkout's command, tool and entry-point files
// and extracts manifests from them by plain line rules; it never parses the
// source language.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/bootstrap.h"

namespace commands {
enum class CommandSource { Builtin, InternalOnly, FeatureGated };
struct CommandManifestEntry {
  std::string name;
  CommandSource source;
  bool operator==(const CommandManifestEntry&) const = default;
};
}  // namespace commands

namespace tools {
enum class ToolSource { Base, Conditional };
struct ToolManifestEntry {
  std::string name;
  ToolSource source;
  bool operator==(const ToolManifestEntry&) const = default;
};
}  // namespace tools

namespace compat_harness {

struct UpstreamPaths {
  std::filesystem::path repo_root;

  static UpstreamPaths from_workspace_dir(const std::filesystem::path& directory);
  std::filesystem::path commands_path() const { return repo_root / "src/commands.ts"; }
  std::filesystem::path tools_path() const { return repo_root / "src/tools.ts"; }
  std::filesystem::path cli_path() const { return repo_root / "src/entrypoints/cli.tsx"; }
};

// `upstream_env` is the value of CLAUDE_CODE_UPSTREAM, if set.
std::filesystem::path resolve_upstream_repo_root(const std::filesystem::path& primary,
                                                 const std::optional<std::string>& upstream_env);
std::filesystem::path resolve_upstream_repo_root(const std::filesystem::path& primary);

struct ExtractedManifest {
  std::vector<commands::CommandManifestEntry> commands;
  std::vector<tools::ToolManifestEntry> tools;
  runtime::bootstrap::BootstrapPlan bootstrap;
};

// Reads the three files in order; the first read error is returned as text.
std::expected<ExtractedManifest, std::string> extract_manifest(const UpstreamPaths& paths);

std::vector<commands::CommandManifestEntry> extract_commands(std::string_view text);
std::vector<tools::ToolManifestEntry> extract_tools(std::string_view text);
runtime::bootstrap::BootstrapPlan extract_bootstrap_plan(std::string_view text);

std::vector<std::string> imported_symbols(std::string_view line);
std::optional<std::string> first_identifier(std::string_view text);
std::optional<std::string> first_assignment_identifier(std::string_view line);

}  // namespace compat_harness
