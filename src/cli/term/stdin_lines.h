// The one reader of standard input's lines. The piped REPL's prompt loop, the
// permission prompt's "[y/N]" answer, the plan review's choice and the
// question console all read here, through C stdio's `stdin` and its single
// buffer, so a line read ahead by one of them is still there for the next.
// (The line editor and the menus read the terminal in raw mode instead; in
// canonical mode a terminal never hands over more than one line per read, so
// nothing is left behind in the buffer for them to miss.)
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velq::term {

// One line without its line feed (a carriage return before it is kept); none
// at end of input with nothing read; the system's text on a read error.
std::expected<std::optional<std::string>, std::string> read_stdin_line();

// The answer to a dialogue a turn raised, whose question is already
// written. On a terminal it is read raw under a Handover, after the guard
// that keeps type-ahead from answering it (cli/term/input_guard.h); a Ctrl-C
// there gives the error `cancelled` (the turn is interrupted). Otherwise one
// line of the shared reader above.
std::expected<std::optional<std::string>, std::string> read_dialogue_answer(std::string_view cancelled);

}  // namespace velq::term
