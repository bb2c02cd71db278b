// Process entry. Argument handling stays minimal until the full grammar lands;
// -V/--version is answered before anything else is touched so it stays instant.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::string line = velq::cli::version_line() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      return 0;
    }
  }
  std::fputs("error: this build of velq only answers --version so far\nRun `velq --help` for usage.\n", stderr);
  return 1;
}
