// Workspaces for tests that run turns or dispatch tools themselves.
#pragma once

#include <filesystem>

#include "runtime/conversation/tool_executor.h"
#include "support/start_directory.h"
#include "support/workspace.h"

namespace velq_test {

// The test run's start directory (a folder of its own, test_main.cpp), for
// calls whose test does not look at where they work.
inline support::Workspace start_workspace() { return support::Workspace(support::start_directory()); }

// A tool call's context that works in `dir`.
inline runtime::conversation::ToolDispatchContext call_in(const std::filesystem::path& dir) {
  return runtime::conversation::ToolDispatchContext{.workspace = support::Workspace(dir)};
}

// A tool call's context in the start directory.
inline runtime::conversation::ToolDispatchContext any_call() { return call_in(support::start_directory()); }

}  // namespace velq_test
