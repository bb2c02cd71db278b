/*
 * Reads one line of standard input or one dialogue answer, with three outcomes kept apart: text,
 * none at end of input, or an error text. A dialogue without a terminal falls back to the plain
 * line reader.
 */
#include "cli/term/stdin_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/term/handover.h"
#include "cli/term/input_guard.h"
#include "cli/term/terminal.h"

namespace velq::term {

std::expected<std::optional<std::string>, std::string> read_stdin_line() {
  std::string line;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin)) {
        if (errno == EINTR) {
          // The error flag is sticky, so it is cleared before the retry; what `line` holds so far
          // is kept.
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

std::expected<std::optional<std::string>, std::string> read_dialogue_answer(std::string_view cancelled) {
  // Declared first so that it is held until return, on both the terminal and the piped path.
  Handover handover;
  auto& io = stdio_terminal();
  if (!io.is_terminal()) return read_stdin_line();
  auto line = read_dialogue_line(io);
  if (!line) return std::unexpected(line.error());
  switch (line->end) {
    case DialogueLine::End::Line: return std::move(line->text);
    case DialogueLine::End::Eof: return std::nullopt;
    case DialogueLine::End::Interrupted: break;
  }
  return std::unexpected(std::string(cancelled));
}

}  // namespace velq::term
