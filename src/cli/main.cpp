// Process entry. -V/--version is answered before anything else is touched
// so it stays instant; everything else goes through velq::main, with the
// exit actions installed first so that every way out puts the terminal back
// as it was found.
#include <cstdio>
#include <cstring>

#include "cli/app.h"
#include "cli/term/terminal.h"
#include "cli/version.h"
#include "support/exit_actions.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::string line = velq::cli::version_line() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  velq::term::restore_mode_at_exit();
  support::exit_actions::install();
  return velq::main(argc, argv);
}
