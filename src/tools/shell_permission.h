// The permission mode a shell or PowerShell command needs, judged from the
// command text alone (nothing is opened, resolved or run).
//
// A command needs no more than workspace-write only when every simple
// command in it is a known reading command (or a reading cmdlet) and
// everything it touches lies inside the working directory; of those, one
// that writes no file at all (no redirection, sed -i, sort -o, find
// -delete) needs only read-only. Whatever writes outside it, runs another
// program, expands variables or substitutions, or is not understood needs
// danger-full-access. The answer is never prompt or allow.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/config/permission_mode.h"
#include "support/workspace.h"

namespace tools {

// What the classification reads: the working directory and HOME. Absent
// stands for "cannot be determined".
struct ShellEnvironment {
  std::optional<std::string> cwd;
  std::optional<std::string> home;

  // `workspace` and the process's HOME (HOME that is unset or not valid
  // UTF-8 counts as empty).
  static ShellEnvironment current(const support::Workspace& workspace);
};

// With `workspace` as the working directory, and "~" as the bash tool's private home for it (where its commands' HOME
// points).
runtime::permissions::PermissionMode classify_bash_permission(std::string_view command,
                                                              const support::Workspace& workspace);
runtime::permissions::PermissionMode classify_bash_permission_with(std::string_view command,
                                                                   const ShellEnvironment& env);

runtime::permissions::PermissionMode classify_powershell_permission(std::string_view command,
                                                                    const support::Workspace& workspace);
runtime::permissions::PermissionMode classify_powershell_permission_with(std::string_view command,
                                                                         const ShellEnvironment& env);

}  // namespace tools
