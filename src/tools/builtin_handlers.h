// Installs every built-in tool handler that the tools library owns into the
// process's slot table. Called once at start-up, before the first dispatch.
#pragma once

namespace tools {

void install_builtin_handlers();

}  // namespace tools
