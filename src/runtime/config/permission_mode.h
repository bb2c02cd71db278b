// The permission modes. They live beside the settings because the settings
// choose the session's default mode; the permission policy builds on them.
#pragma once

#include <optional>
#include <string_view>

namespace runtime::permissions {

// In this order; the settings produce only the first three.
enum class PermissionMode { ReadOnly, WorkspaceWrite, DangerFullAccess, Prompt, Allow };

// "read-only", "workspace-write", "danger-full-access", "prompt", "allow".
std::string_view to_string(PermissionMode mode);
// The canonical texts above, exactly.
std::optional<PermissionMode> permission_mode_from_string(std::string_view text);

}  // namespace runtime::permissions

namespace runtime::config {

// The settings labels, exact and case-sensitive: "read-only", "plan",
// "default" (read-only); "workspace-write", "auto", "acceptEdits"
// (workspace-write); "danger-full-access", "dontAsk" (danger-full-access).
// Anything else, "prompt" and "allow" included, gives nothing.
std::optional<runtime::permissions::PermissionMode> parse_permission_mode_label(
    std::string_view label);

}  // namespace runtime::config
