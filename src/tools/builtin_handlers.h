// Installs every built-in tool handler that the tools library owns into a
// slot table (the process's by default), before the first dispatch on it.
#pragma once

#include "tools/tool_handlers.h"

namespace tools {

void install_builtin_handlers(ToolHandlers& handlers);

}  // namespace tools
