// NotebookEdit: replaces, inserts or deletes one cell of a Jupyter notebook
// by its "id" and rewrites the file (sorted keys, two-space indentation, no
// final newline) through a temporary sibling. An inserted cell takes the
// first "cell-N" from N = cell count + 1 that no cell uses yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_handlers.h"

namespace tools {

// A relative notebook path is the workspace's.
ToolResult run_notebook_edit(const std::filesystem::path& workspace, NotebookEditInput input);

// The source split after every line feed; "" gives [""].
nlohmann::json source_lines(std::string_view source);

}  // namespace tools
