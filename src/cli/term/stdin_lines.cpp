#include "cli/term/stdin_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velq::term {

std::expected<std::optional<std::string>, std::string> read_stdin_line() {
  std::string line;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin)) {
        if (errno == EINTR) {
          std::clearerr(stdin);
          continue;
        }
        return std::unexpected(std::string(std::strerror(errno)));
      }
      // Cleared: a Ctrl-D on a terminal ends this read only; a pipe at its
      // end reports it again to the next reader.
      std::clearerr(stdin);
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace velq::term
