// Installs every built-in tool handler that the tools library owns into a
// slot table (a session's own), before the first dispatch on it.
#pragma once

#include "tools/tool_handlers.h"

namespace tools {

void install_builtin_handlers(ToolHandlers& handlers);

}  // namespace tools
