// The "sandbox" settings section as the settings loader reads it. Resolving
// these settings into a sandbox status builds on the types here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::sandbox {

enum class FilesystemIsolationMode { Off, WorkspaceOnly, AllowList };

// "off", "workspace-only", "allow-list".
std::string_view to_string(FilesystemIsolationMode mode);
// Exact, case-sensitive; nothing for any other spelling.
std::optional<FilesystemIsolationMode> filesystem_mode_from_string(std::string_view text);

// Every field may be absent; consumers apply their own defaults
// (enabled true, namespace restrictions true, network isolation false,
// workspace-only).
struct SandboxConfig {
  std::optional<bool> enabled;
  std::optional<bool> namespace_restrictions;
  std::optional<bool> network_isolation;
  std::optional<FilesystemIsolationMode> filesystem_mode;
  std::vector<std::string> allowed_mounts;

  bool operator==(const SandboxConfig&) const = default;
};

}  // namespace runtime::sandbox
