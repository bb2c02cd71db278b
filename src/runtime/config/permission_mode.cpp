/*
 * Converts permission modes to and from text with two separate parsers: one takes back exactly the
 * five texts to_string writes, the other takes settings labels with their aliases and can yield
 * just the first three modes.
 */
#include "runtime/config/permission_mode.h"

namespace runtime::permissions {

std::string_view to_string(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::ReadOnly:
      return "read-only";
    case PermissionMode::WorkspaceWrite:
      return "workspace-write";
    case PermissionMode::DangerFullAccess:
      return "danger-full-access";
    case PermissionMode::Prompt:
      return "prompt";
    case PermissionMode::Allow:
      return "allow";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it gets the
  // narrowest mode's text.
  return "read-only";
}

std::optional<PermissionMode> permission_mode_from_string(std::string_view text) {
  if (text == "read-only") return PermissionMode::ReadOnly;
  if (text == "workspace-write") return PermissionMode::WorkspaceWrite;
  if (text == "danger-full-access") return PermissionMode::DangerFullAccess;
  if (text == "prompt") return PermissionMode::Prompt;
  if (text == "allow") return PermissionMode::Allow;
  return std::nullopt;
}

}  // namespace runtime::permissions

namespace runtime::config {

using runtime::permissions::PermissionMode;

// Several labels share a mode, so a label may not survive the way back: "acceptEdits" gives
// WorkspaceWrite, which to_string writes as "workspace-write".
std::optional<PermissionMode> parse_permission_mode_label(std::string_view label) {
  if (label == "read-only" || label == "plan" || label == "default") {
    return PermissionMode::ReadOnly;
  }
  if (label == "workspace-write" || label == "auto" || label == "acceptEdits") {
    return PermissionMode::WorkspaceWrite;
  }
  if (label == "danger-full-access" || label == "dontAsk") {
    return PermissionMode::DangerFullAccess;
  }
  return std::nullopt;
}

}  // namespace runtime::config
