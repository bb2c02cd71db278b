/*
 * Translates between permission modes and text: one label for each mode, and two readers, of which
 * the one for settings tries the option labels before its aliases. Matching is exact, case
 * included, and neither reader yields Prompt or Allow.
 */
#include "runtime/conversation/permission_mode.h"

namespace runtime::permissions {

std::string_view permission_mode_label(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::ReadOnly: return "read-only";
    case PermissionMode::WorkspaceWrite: return "workspace-write";
    case PermissionMode::DangerFullAccess: return "danger-full-access";
    case PermissionMode::Prompt: return "prompt";
    case PermissionMode::Allow: return "allow";
  }
  // Reached only by a value outside the enumeration, since the switch names every enumerator.
  return "danger-full-access";
}

std::optional<PermissionMode> parse_permission_mode_option(std::string_view text) {
  if (text == "read-only") return PermissionMode::ReadOnly;
  if (text == "workspace-write") return PermissionMode::WorkspaceWrite;
  if (text == "danger-full-access") return PermissionMode::DangerFullAccess;
  return std::nullopt;
}

std::optional<PermissionMode> parse_permission_mode_setting(std::string_view text) {
  if (auto mode = parse_permission_mode_option(text)) return mode;
  if (text == "plan" || text == "default") return PermissionMode::ReadOnly;
  if (text == "auto" || text == "acceptEdits") return PermissionMode::WorkspaceWrite;
  if (text == "dontAsk") return PermissionMode::DangerFullAccess;
  return std::nullopt;
}

}  // namespace runtime::permissions
