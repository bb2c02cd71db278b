// The directory the process started in, read once.
//
// velq never changes its current directory: every workspace travels as a
// value (a session's workspace root, a turn's and a tool call's context), so
// sessions in different directories can run side by side in one process.
// The start directory is only the default workspace of the command line's
// own sessions and reports; the entry point pins it before anything else
// runs, and nothing else reads the process's current directory.
#pragma once

#include <filesystem>

namespace support {

// Reads the current directory once and keeps it; later calls do nothing.
// An unreadable current directory (removed under the process) pins "/".
void pin_start_directory();

// The pinned directory (pinned on first use when the entry point did not).
const std::filesystem::path& start_directory();

// The project root of `dir`: the nearest of `dir` and its ancestors that
// holds a `.git` (a directory, or the file of a worktree), else `dir`
// itself. Settings, .mcp.json and sessions are found there, so that a
// session started in a subdirectory gets the project's rules.
std::filesystem::path project_root_of(const std::filesystem::path& dir);

}  // namespace support
