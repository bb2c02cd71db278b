#include "tools/builtin_handlers.h"

#include "tools/file_handlers.h"
#include "tools/shell_handlers.h"
#include "tools/web_fetch.h"

namespace tools {

void install_builtin_handlers() {
  install_file_handlers();
  install_shell_handlers();
  install_web_handlers();
}

}  // namespace tools
