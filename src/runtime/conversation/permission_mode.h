#pragma once

#include <optional>
#include <string_view>

namespace runtime::permissions {

// Ordered: a mode is "at least" another when it stands at the same place or later.
enum class PermissionMode { ReadOnly, WorkspaceWrite, DangerFullAccess, Prompt, Allow };

// "read-only", "workspace-write", "danger-full-access", "prompt", "allow".
std::string_view permission_mode_label(PermissionMode mode);

// Exactly one of the three option labels (read-only, workspace-write,
// danger-full-access); the command line and VELLOQ_PERMISSION_MODE accept no more.
std::optional<PermissionMode> parse_permission_mode_option(std::string_view text);

// What settings files accept: the three option labels plus the aliases
// plan/default (read-only), auto/acceptEdits (workspace-write), dontAsk
// (danger-full-access).
std::optional<PermissionMode> parse_permission_mode_setting(std::string_view text);

}  // namespace runtime::permissions
