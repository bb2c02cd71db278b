// Keys that reach a reader who did not ask for them. While a classic turn
// runs, its watcher reads the keyboard for Esc and Ctrl-C; what else is
// typed is kept, in order, for the next prompt (type-ahead). A dialogue the
// turn raises (the permission menu, the plan review, a question) takes only
// keys pressed after it was drawn: what the terminal holds when it appears
// and what arrives within a short guard after that is type-ahead too, so a
// follow-up typed as the dialogue appears never answers it.
//
// The store is one per process, as the keyboard is.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "cli/term/terminal.h"

namespace velq::term {

inline constexpr std::chrono::milliseconds kDialogueGuard{500};

// Appends to the type-ahead of the next prompt.
void keep_type_ahead(std::string_view bytes);
// Takes the whole type-ahead.
std::string take_type_ahead();
// Whether keys are kept for the next prompt.
bool has_type_ahead();

// The note the classic prompt shows over itself when it starts with keys
// typed while the turn ran, which were kept, not sent.
inline constexpr std::string_view kTypedDuringTurnNote =
    "  \x1b[2m(keys typed during the answer were kept for this prompt, not sent)\x1b[0m";

// Sorts raw terminal bytes typed while no prompt reads: a lone Esc and
// Ctrl-C are counted; text, Enter, Tab and Backspace are kept as
// type-ahead; an escape sequence (an arrow key, a function key, Alt+key) is
// read whole and dropped, as are the other control keys. An Esc at the end
// of the bytes waits for what follows it.
class TypeAheadScanner {
 public:
  struct Result {
    int escapes = 0;
    int ctrl_c = 0;
    std::string kept;
  };
  Result feed(std::string_view bytes);
  // Nothing followed within kEscapeTimeout: a held Esc is the Esc key, an
  // unfinished sequence is dropped.
  Result flush();
  bool has_pending() const { return !pending_.empty(); }

 private:
  Result scan(bool final);
  std::string pending_;
};

// For a dialogue drawn at `drawn` on `io` in raw mode: waits out the guard
// (longer while keys keep arriving, until the keyboard was quiet for it),
// keeping what the terminal held and what arrived meanwhile as type-ahead.
// Esc and Ctrl-C among those keys are not held back: they only ever cancel,
// so the caller acts on them (a Ctrl-C also interrupts the turn).
struct HeldBack {
  bool escape = false;
  bool ctrl_c = false;
  // Keys were kept for the next prompt: the dialogue says so, or a key
  // pressed as it appeared would seem to do nothing.
  bool kept = false;
};

// The note a dialogue shows under itself when it kept keys for the prompt.
inline constexpr std::string_view kKeptTypeAheadNote =
    "  \x1b[2m(keys typed as this appeared are kept for the next prompt; answer now)\x1b[0m";
HeldBack hold_back_type_ahead(TerminalIo& io, std::chrono::steady_clock::time_point drawn,
                              std::chrono::milliseconds guard = kDialogueGuard);

// One line typed at a dialogue whose prompt is already written, read from
// the terminal in raw mode after the guard and echoed as typed: text,
// Backspace and Ctrl-U edit it, Enter ends it. Ctrl-C ends it as
// interrupted (the terminal's owners are told, so the turn is cancelled);
// Ctrl-D on an empty line is the end of input.
struct DialogueLine {
  enum class End { Line, Eof, Interrupted };
  End end = End::Line;
  std::string text;
};
std::expected<DialogueLine, std::string> read_dialogue_line(TerminalIo& io);

}  // namespace velq::term
