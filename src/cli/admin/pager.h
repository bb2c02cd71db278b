// Long reports through the user's pager: when standard output is a terminal
// and the text has more lines than the terminal has rows, the text is piped
// into $PAGER (default "less -R"); otherwise it is printed directly. Nothing
// here fails towards the caller: every problem on the pager path falls back
// to printing directly or is ignored.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velq::cli::pager {

// What the pager path touches, injectable for tests.
struct PagerIo {
  bool stdout_is_terminal = false;
  // The terminal's rows; none when the size cannot be read.
  std::optional<std::size_t> rows;
  // $PAGER when set and valid UTF-8.
  std::optional<std::string> pager_env;
  // Writes bytes to standard output (and flushes).
  std::function<void(std::string_view)> write_stdout;
  // Starts `argv` with a piped standard input, feeds it `input`, closes the
  // pipe and waits. False only when the program could not be started.
  std::function<bool(const std::vector<std::string>& argv, std::string_view input)> run_pager;

  static PagerIo from_process();
};

// Prints `text` and one line feed (always added), paging it when it does
// not fit the terminal.
void print_with_pager_with(std::string_view text, const PagerIo& io);

// The pieces between line feeds, not counting an empty piece after a final
// line feed ("" has 0 lines; "a\nb" and "a\nb\n" have 2).
std::size_t count_lines(std::string_view text);

// The pager command split at runs of white space (no quoting); empty when
// the command is blank.
std::vector<std::string> split_pager_command(std::string_view command);

}  // namespace velq::cli::pager
