// Process entry. -V/--version is answered before anything else is touched
// so it stays instant; everything else goes through velq::main.
#include <cstdio>
#include <cstring>

#include "cli/app.h"
#include "cli/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::string line = velq::cli::version_line() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  return velq::main(argc, argv);
}
