// The terminal layer under the line editor and the full-screen interface:
// an injectable byte source and sink with raw mode, the size, key decoding
// (escape sequences, modified keys, bracketed paste) and SGR styling.
//
// Raw mode is always restored: by the guard, and at exit and on the fatal
// signals through restore_mode_at_exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct termios;

namespace velq::term {

// One read from the terminal: bytes (empty on time-out), end of input or an
// error text.
struct ReadResult {
  std::string bytes;
  bool eof = false;
  std::optional<std::string> error;

  static ReadResult data(std::string b) { return {std::move(b), false, std::nullopt}; }
  static ReadResult end() { return {{}, true, std::nullopt}; }
  static ReadResult timeout() { return {{}, false, std::nullopt}; }
  static ReadResult failure(std::string e) { return {{}, false, std::move(e)}; }
};

class TerminalIo {
 public:
  virtual ~TerminalIo() = default;
  // Waits at most `timeout` (forever when absent) for bytes.
  virtual ReadResult read(std::optional<std::chrono::milliseconds> timeout) = 0;
  // False when the bytes could not be written.
  virtual bool write(std::string_view bytes) = 0;
  virtual bool flush() = 0;
  // Columns, or 80 when they cannot be read.
  virtual std::size_t columns() const = 0;
  // Rows, or 0 when they cannot be read.
  virtual std::size_t rows() const { return 0; }
  // Both ends are terminals.
  virtual bool is_terminal() const = 0;
  // Raw input (no echo, no line discipline, no signals from keys) with
  // bracketed paste on; false when it cannot be entered.
  virtual bool enter_raw_mode() = 0;
  virtual void leave_raw_mode() = 0;
  // While in raw mode: puts the raw mode back when something else (a child
  // on its way out) changed the terminal's mode; nothing when it is right.
  virtual void reassert_raw_mode() {}
  // The bytes already waiting, taken without blocking; none by default.
  virtual std::string take_waiting_input() { return {}; }
};

// Enters raw mode for its lifetime.
class RawModeGuard {
 public:
  explicit RawModeGuard(TerminalIo& io) : io_(io), active_(io.enter_raw_mode()) {}
  ~RawModeGuard() {
    if (active_) io_.leave_raw_mode();
  }
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;
  bool active() const { return active_; }

 private:
  TerminalIo& io_;
  bool active_;
};

// Standard input and output.
TerminalIo& stdio_terminal();

// The one raw-input transformation of every raw mode here: no echo, no line
// discipline, no signals from keys (Ctrl-C arrives as byte 0x03), no CR to
// LF translation, no flow control. Output flags are left as they are, so
// "\n" still returns the carriage. VMIN and VTIME are the caller's.
void make_input_raw(::termios& settings);

// Records the mode of standard input now and registers an exit action
// (support/exit_actions.h) that puts it back on every way out. Once per
// process, before anything changes the mode; later calls do nothing.
void restore_mode_at_exit();

// The columns of standard output, or 80.
std::size_t terminal_columns();
// The rows of standard output, or 0.
std::size_t terminal_rows();

// For exit actions: moves the cursor of standard output `up` rows up to the
// start of that row and erases the screen below it. Async-signal-safe.
void erase_rows_at_exit(int up) noexcept;

enum class Key {
  character,  // `text` holds the character
  enter,
  tab,
  backtab,
  backspace,
  del,
  escape,
  up,
  down,
  left,
  right,
  home,
  end,
  page_up,
  page_down,
  insert,
  paste,  // a whole bracketed paste; `text` holds it
  unknown,
};

struct Modifiers {
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  bool operator==(const Modifiers&) const = default;
};

struct KeyEvent {
  Key key = Key::unknown;
  Modifiers mods{};
  std::string text;  // the character (UTF-8) or the pasted text
  bool operator==(const KeyEvent&) const = default;

  // A Ctrl chord on a letter: ctrl('c') for Ctrl-C.
  bool is_ctrl(char letter) const;
};

// Turns terminal bytes into key events. Bytes that may still begin a longer
// sequence (a lone Esc, half a UTF-8 character, an open paste) are kept until
// more arrive or until flush_pending() after a short silence.
class KeyDecoder {
 public:
  std::vector<KeyEvent> feed(std::string_view bytes);
  // Called when no byte followed within the escape time-out: a lone Esc is
  // the Esc key, Esc+char is Alt+char, an unfinished sequence is dropped. An
  // open paste is kept (its end will come).
  std::vector<KeyEvent> flush_pending();
  bool has_pending() const { return !pending_.empty(); }

 private:
  // Decodes one event at the front of pending_; 0 when more bytes are needed.
  std::size_t decode_one(std::vector<KeyEvent>& out, bool final);
  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
};

inline constexpr std::chrono::milliseconds kEscapeTimeout{30};

// Whole keys from a terminal in raw mode, for the menus and prompts that read
// one key at a time: a lone Esc is told from the start of a sequence by the
// escape time-out, and keys that arrived together are handed out in order.
class KeyReader {
 public:
  explicit KeyReader(TerminalIo& io) : io_(io) {}
  // The next key; none at end of input; the error text of a failed read.
  std::expected<std::optional<KeyEvent>, std::string> next();

 private:
  TerminalIo& io_;
  KeyDecoder decoder_;
  std::vector<KeyEvent> ready_;
  std::size_t taken_ = 0;
};

// SGR styling.
namespace sgr {
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
// "\x1b[38;5;{n}m": an entry of the 256-colour palette as foreground.
std::string fg256(std::uint8_t index);
// `text` between `style` and the reset.
std::string styled(std::string_view style, std::string_view text);
}  // namespace sgr

}  // namespace velq::term
