/*
 * Separates keys meant for the next prompt from keys meant for a dialogue on the same keyboard.
 * Raw bytes collected during the guard go through the scanner, whose kept text is appended to a
 * process-wide buffer under a mutex, while Esc and Ctrl-C are reported to the caller. The line
 * reader enters raw mode, waits out that guard, and then decodes and echoes keys itself, so text
 * caught by the guard does not become part of its answer.
 */
#include "cli/term/input_guard.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "cli/render/tool_format.h"
#include "cli/term/handover.h"
#include "support/text.h"

namespace velq::term {

namespace {

std::mutex g_type_ahead_mutex;
std::string g_type_ahead;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void keep_type_ahead(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(g_type_ahead_mutex);
  g_type_ahead.append(bytes);
}

bool has_type_ahead() {
  std::lock_guard lock(g_type_ahead_mutex);
  return !g_type_ahead.empty();
}

std::string take_type_ahead() {
  std::lock_guard lock(g_type_ahead_mutex);
  return std::exchange(g_type_ahead, {});
}

TypeAheadScanner::Result TypeAheadScanner::feed(std::string_view bytes) {
  // Joins the bytes to the held tail, so a sequence split across reads is still recognised: Esc
  // alone, then "[A", is dropped as one arrow key.
  pending_.append(bytes);
  return scan(false);
}

TypeAheadScanner::Result TypeAheadScanner::flush() { return scan(true); }

TypeAheadScanner::Result TypeAheadScanner::scan(bool final) {
  Result r;
  const std::string& s = pending_;
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    if (c == 0x1b) {
      if (i + 1 >= s.size()) {
        if (!final) break;  // the start of a sequence, or the Esc key
        ++r.escapes;
        ++i;
        continue;
      }
      const unsigned char next = byte(i + 1);
      if (next == '[') {
        // CSI: parameter and intermediate bytes up to a final byte. A
        // bracketed paste's markers go; its text flows on as typed text.
        std::size_t j = i + 2;
        while (j < s.size() && (byte(j) < 0x40 || byte(j) > 0x7e)) ++j;
        if (j >= s.size()) {
          // Leaves i on the Esc, so the unfinished sequence stays whole in pending_ for the next
          // feed.
          if (!final) break;
          i = s.size();
          continue;
        }
        i = j + 1;
        continue;
      }
      if (next == 'O') {
        if (i + 2 >= s.size()) {
          if (!final) break;
          i = s.size();
          continue;
        }
        i += 3;
        continue;
      }
      if (next == 0x1b) {
        // The second Esc is not consumed, since it may open a sequence: Esc Esc [A counts one
        // escape and drops the arrow.
        ++r.escapes;
        ++i;
        continue;
      }
      // Alt with a key: the key goes with it.
      i += 2;
      while (i < s.size() && is_continuation(byte(i))) ++i;
      continue;
    }
    if (c == 0x03) {
      ++r.ctrl_c;
    } else if (c >= 0x20 || c == '\r' || c == '\n' || c == '\t') {
      // Bytes from 0x20 up include 0x7f (Backspace) and the bytes of multi-byte UTF-8 characters,
      // so these survive unchanged.
      r.kept.push_back(static_cast<char>(c));
    }
    ++i;
  }
  pending_.erase(0, i);
  return r;
}

HeldBack hold_back_type_ahead(TerminalIo& io, std::chrono::steady_clock::time_point drawn,
                              std::chrono::milliseconds guard) {
  using Clock = std::chrono::steady_clock;
  std::string got = io.take_waiting_input();
  auto until = drawn + guard;
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) break;
    // Rounded up, because 0.4 ms cut down to 0 would make the loop poll without waiting.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    auto r = io.read(left);
    // Bytes already collected are still sorted and kept below.
    if (r.error || r.eof) break;
    if (r.bytes.empty()) {
      // A terminal that does not wait still does not make this spin.
      if (Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    got += r.bytes;
    // Typing that goes on was meant for the prompt: the guard lasts until
    // the keyboard has been quiet for its length. A Ctrl-C acts at once.
    if (r.bytes.find('\x03') != std::string::npos) break;
    // With a 500 ms guard, a key at 300 ms moves the end from 500 to 800.
    until = std::max(until, Clock::now() + guard);
  }
  TypeAheadScanner scanner;
  auto fed = scanner.feed(got);
  auto rest = scanner.flush();
  const std::string kept = fed.kept + rest.kept;
  keep_type_ahead(kept);
  return HeldBack{fed.escapes + rest.escapes > 0, fed.ctrl_c + rest.ctrl_c > 0, !kept.empty()};
}

std::expected<DialogueLine, std::string> read_dialogue_line(TerminalIo& io) {
  using cli::format::display_width;
  RawModeGuard raw(io);
  if (!raw.active()) return std::unexpected(std::string("the terminal cannot be put in raw mode"));
  auto interrupted = [&] {
    io.write("\r\n");
    io.flush();
    interrupt_owners();
    return DialogueLine{DialogueLine::End::Interrupted, {}};
  };
  // An Esc caught in the guard is ignored here, as it is by the loop below.
  if (hold_back_type_ahead(io, std::chrono::steady_clock::now()).ctrl_c) return interrupted();
  KeyDecoder decoder;
  std::string line;
  auto rub_out = [&](std::size_t columns) {
    std::string out;
    // Steps back, blanks the cell and steps back again, so a character two columns wide needs two
    // rounds.
    for (std::size_t i = 0; i < columns; ++i) out += "\b \b";
    io.write(out);
  };
  for (;;) {
    std::optional<std::chrono::milliseconds> wait;
    if (decoder.has_pending()) wait = kEscapeTimeout;
    auto r = io.read(wait);
    if (r.error) return std::unexpected(*r.error);
    // Text typed before the end of input still counts as a line.
    if (r.eof) return DialogueLine{line.empty() ? DialogueLine::End::Eof : DialogueLine::End::Line, line};
    auto keys = r.bytes.empty() ? decoder.flush_pending() : decoder.feed(r.bytes);
    for (const auto& k : keys) {
      if (k.is_ctrl('c')) return interrupted();
      if (k.is_ctrl('d') && line.empty()) {
        io.write("\r\n");
        io.flush();
        return DialogueLine{DialogueLine::End::Eof, {}};
      }
      if (k.key == Key::enter) {
        io.write("\r\n");
        io.flush();
        return DialogueLine{DialogueLine::End::Line, line};
      }
      if (k.is_ctrl('u')) {
        rub_out(display_width(line));
        line.clear();
      } else if (k.key == Key::backspace) {
        auto at = support::text::prev_scalar_boundary(line, line.size());
        rub_out(display_width(std::string_view(line).substr(at)));
        line.erase(at);
      } else if ((k.key == Key::character && !k.mods.ctrl && !k.mods.alt) || k.key == Key::paste) {
        std::string typed;
        for (char c : k.text) {
          // A pasted line break must not end or split the line: pasting a, a line break and b
          // enters "a b".
          if (c == '\n' || c == '\r' || c == '\t') c = ' ';
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
          typed += c;
        }
        typed = support::text::to_utf8_lossy(typed);
        line += typed;
        // The echo is the same cleaned text as was stored, so the widths rubbed out later match
        // what is shown.
        io.write(typed);
      }
      io.flush();
    }
  }
}

}  // namespace velq::term
