// The shell classifier: the mode a bash or PowerShell command needs, judged
// from its text, in a workspace and a private home.
#include "fuzz_support.h"
#include "tools/shell_permission.h"

VELQ_FUZZ_TARGET(shell_classifier) {
  static const tools::ShellEnvironment env{"/work/project", "/work/project/.velq/home"};
  static const tools::ShellEnvironment unknown{std::nullopt, std::nullopt};
  const std::string_view command = velq_fuzz::as_text(data, size);
  for (const auto* e : {&env, &unknown}) {
    (void)tools::classify_bash_permission_with(command, *e);
    (void)tools::classify_powershell_permission_with(command, *e);
  }
  return 0;
}
