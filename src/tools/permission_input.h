// The permission subject of a built-in tool call, read from the tool's own
// input record: what the rules weigh is what the tool will act on.
#pragma once

#include <filesystem>

#include "runtime/conversation/permissions.h"
#include "support/workspace.h"

namespace tools {

// Reads the input of the built-in tools that have a subject (shell, file,
// search, notebook, web fetch, REPL, user message) by their records, the
// positional array form included; the reader's error text when the record
// cannot be read; nothing for other tools.
runtime::permissions::ToolInputReader permission_input_reader();

// Raises the mode of a Config write of permissions.defaultMode to the mode
// of the value it writes, so that a model cannot widen its own permissions
// without the user; nothing for every other call.
// (ExitPlanMode's restored mode is read from `workspace`'s local settings.)
runtime::permissions::ToolModeReader permission_mode_reader(std::filesystem::path workspace);

// The mode a bash or PowerShell call needs, classified from its command
// with `workspace` as the working directory (shell_permission.h); nothing
// for other tools and for an input the record cannot be read from.
runtime::permissions::ToolModeReader permission_command_classifier(support::Workspace workspace);

// The workspace file a Config call that sets a worktree-local setting
// writes, for the write weigher (velq's control files need the user's
// approval in workspace-write); nothing for every other call, and for
// permissions.defaultMode, which the mode reader weighs by its value.
runtime::permissions::ToolWriteReader permission_write_reader(std::filesystem::path workspace);

}  // namespace tools
