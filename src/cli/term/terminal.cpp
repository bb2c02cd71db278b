/*
 * Moves bytes between the program and the terminal and turns key bytes into key events. KeyReader
 * pulls chunks from a TerminalIo and feeds them to a KeyDecoder, which holds an unfinished
 * sequence until more bytes or a timeout settle it. Entering and leaving raw mode must come in
 * pairs, because each leave pops the mode its enter pushed. The exit action relies on the start
 * mode and the paste flag alone, not on that stack, so it takes no lock.
 */
#include "cli/term/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/exit_actions.h"
#include "support/text.h"

namespace velq::term {

namespace {

// The modes that leaving raw mode puts back, one per enter: raw modes nest
// (a menu inside a REPL that already holds raw input), and each leave puts
// back the mode its enter found. Touched by the thread that reads keys.
std::mutex g_found_mutex;
std::vector<termios> g_found;

// The mode standard input had when velq started; written once, before the
// exit action that reads it is registered.
termios g_start_mode{};

// Bracketed paste is on: the terminal must be told to stop at exit.
std::atomic<bool> g_paste_on{false};

// With mode 2004 on, the terminal wraps pasted text in ESC[200~ and ESC[201~, which lets
// decode_one deliver it as one paste event, so a line break inside it does not act as Enter.
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

void paste_off() noexcept {
  // The exchange lets one caller win, so leave_raw_mode and the exit action never both send the
  // sequence.
  if (g_paste_on.exchange(false)) {
    // write(2) is async-signal-safe; the result does not matter here.
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kPasteOff.data(), kPasteOff.size());
  }
}

// Compares field by field, since a memcmp of the whole struct could also differ in padding.
bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The exit action: async-signal-safe. A mode that is already right is left
// alone, so a velq running as a background job never touches the terminal
// (a background tcsetattr would stop it with SIGTTOU).
void put_back_start_mode() noexcept {
  paste_off();
  termios now{};
  if (tcgetattr(STDIN_FILENO, &now) == 0 && !same_mode(now, g_start_mode)) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_start_mode);
  }
}

// The raw mode enter_raw_mode makes of `found`.
termios raw_from(const termios& found) {
  termios raw = found;
  make_input_raw(raw);
  // A read returns as soon as one byte is there and has no timer of its own; timeouts come from
  // poll in StdioTerminal::read.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

// Works on the file descriptors directly, past C stdio: bytes that fgetc has already pulled into
// the buffer of `stdin` are not seen here.
class StdioTerminal final : public TerminalIo {
 public:
  ReadResult read(std::optional<std::chrono::milliseconds> timeout) override {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // No timeout becomes -1, which makes poll wait without limit.
    int wait = timeout ? static_cast<int>(timeout->count()) : -1;
    for (;;) {
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ReadResult::failure(std::strerror(errno));
      if (r == 0) return ReadResult::timeout();
      break;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ReadResult::failure(std::strerror(errno));
      if (n == 0) return ReadResult::end();
      return ReadResult::data(std::string(buf, static_cast<std::size_t>(n)));
    }
  }

  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // A short write is carried on with the rest; an error or a write that takes nothing ends the
      // loop, when part of the bytes may already be out.
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool flush() override { return true; }  // writes are unbuffered
  std::size_t columns() const override { return terminal_columns(); }
  std::size_t rows() const override { return terminal_rows(); }
  bool is_terminal() const override { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

  bool enter_raw_mode() override {
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0) return false;
    termios raw = raw_from(now);
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) return false;
    {
      std::lock_guard lock(g_found_mutex);
      // Pushed only once the raw mode is set, so a failed enter leaves no entry behind and must
      // not be matched by a leave.
      g_found.push_back(now);
    }
    // A nested enter finds the flag already set and sends nothing.
    if (!g_paste_on.exchange(true)) write(kPasteOn);
    return true;
  }

  std::string take_waiting_input() override {
    std::string out;
    for (;;) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      // A zero timeout only asks whether input is there, so this drains what has arrived and never
      // waits for more.
      if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  void reassert_raw_mode() override {
    std::optional<termios> raw;
    {
      std::lock_guard lock(g_found_mutex);
      // Rebuilt from the innermost entry, the same way enter_raw_mode made it. With an empty stack
      // raw mode is not held and the terminal is left alone.
      if (!g_found.empty()) raw = raw_from(g_found.back());
    }
    termios now{};
    if (!raw || tcgetattr(STDIN_FILENO, &now) != 0 || same_mode(now, *raw)) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &*raw);
  }

  void leave_raw_mode() override {
    std::optional<termios> found;
    bool outermost = false;
    {
      std::lock_guard lock(g_found_mutex);
      if (!g_found.empty()) {
        found = g_found.back();
        g_found.pop_back();
      }
      // Paste mode goes off only with the last leave; a menu closing inside the REPL keeps it on
      // for the REPL.
      outermost = g_found.empty();
    }
    if (found) tcsetattr(STDIN_FILENO, TCSADRAIN, &*found);
    if (outermost) paste_off();
  }
};

// 1 + the bit mask of an xterm modifier parameter.
Modifiers modifiers_from_param(int param) {
  // For example 5 gives bits 4, so only the third flag is set; 1, 0 or a missing value gives no
  // modifiers.
  int bits = param > 0 ? param - 1 : 0;
  return Modifiers{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
}

// An empty parameter counts as 0 and the result has at least one entry, so callers may read
// nums[0] unchecked: "1;5" gives {1, 5} and "" gives {0}.
std::vector<int> split_params(std::string_view params) {
  std::vector<int> out;
  int value = 0;
  bool any = false;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      any = true;
      // Capping after each digit keeps the next multiplication within int, however long the digit
      // run.
      if (value > 100000) value = 100000;
    } else if (c == ';' || c == ':') {
      out.push_back(any ? value : 0);
      value = 0;
      any = false;
      if (c == ':') break;  // sub-parameters (key alternates) are not used
    }
  }
  out.push_back(any ? value : 0);
  return out;
}

// A key from a Unicode code point of a CSI-u or modifyOtherKeys report.
KeyEvent key_from_codepoint(int code, Modifiers mods) {
  switch (code) {
    case 13: return {Key::enter, mods, ""};
    // Shift with Tab becomes backtab, the same key that ESC[Z names.
    case 9: return {mods.shift ? Key::backtab : Key::tab, mods, ""};
    case 127:
    case 8: return {Key::backspace, mods, ""};
    case 27: return {Key::escape, mods, ""};
    default: break;
  }
  if (code <= 0 || code > 0x10FFFF) return {Key::unknown, mods, ""};
  return {Key::character, mods, support::text::encode_utf8(static_cast<char32_t>(code))};
}

KeyEvent key_from_control_byte(unsigned char b) {
  switch (b) {
    case '\r': return {Key::enter, {}, ""};
    case '\t': return {Key::tab, {}, ""};
    case 0x7f:
    case 0x08: return {Key::backspace, {}, ""};
    case 0x1b: return {Key::escape, {}, ""};
    default: break;
  }
  // Byte 3 becomes "c" with ctrl, the form KeyEvent::is_ctrl compares with; the letter is always
  // lower case.
  if (b >= 1 && b <= 26) return {Key::character, {.ctrl = true}, std::string(1, static_cast<char>('a' + b - 1))};
  return {Key::unknown, {.ctrl = true}, ""};
}

// The one table of escape sequences (after their Esc) that name a key:
// CSI finals, CSI "n~" keys and SS3 finals. A CSI sequence's second
// parameter adds the modifiers.
struct SequenceKey {
  std::string_view bytes;
  Key key;
};
// Some keys appear several times because terminals differ in what they send, such as ESC[H,
// ESC[1~, ESC[7~ and ESC O H for Home.
constexpr SequenceKey kSequenceKeys[] = {
    {"[A", Key::up},   {"[B", Key::down},    {"[C", Key::right}, {"[D", Key::left},     {"[H", Key::home},
    {"[F", Key::end},  {"[Z", Key::backtab}, {"[1~", Key::home}, {"[7~", Key::home},    {"[4~", Key::end},
    {"[8~", Key::end}, {"[2~", Key::insert}, {"[3~", Key::del},  {"[5~", Key::page_up}, {"[6~", Key::page_down},
    {"OA", Key::up},   {"OB", Key::down},    {"OC", Key::right}, {"OD", Key::left},     {"OH", Key::home},
    {"OF", Key::end},  {"OM", Key::enter},
};

std::optional<Key> sequence_key(std::string_view bytes) {
  for (const auto& s : kSequenceKeys) {
    if (s.bytes == bytes) return s.key;
  }
  return std::nullopt;
}

constexpr std::string_view kPasteEnd = "\x1b[201~";

}  // namespace

// Without ISIG, Ctrl-C and Ctrl-Z arrive as bytes instead of signals; without ICRNL, Enter arrives
// as '\r' and stays distinct from Ctrl-J; without IXON, Ctrl-S and Ctrl-Q reach the program.
// Output flags are untouched, so line feeds are still translated as before.
void make_input_raw(termios& settings) {
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
}

void restore_mode_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails when standard input is no terminal; then no exit action is registered, and later calls
    // do not try again. Call this before raw mode is first entered, or the raw mode would be saved
    // as the start mode.
    if (tcgetattr(STDIN_FILENO, &g_start_mode) != 0) return;
    support::exit_actions::add(put_back_start_mode);
  });
}

TerminalIo& stdio_terminal() {
  static StdioTerminal terminal;
  return terminal;
}

std::size_t terminal_columns() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::size_t terminal_rows() {
  winsize ws{};
  // 0 means unknown here, while terminal_columns falls back to 80.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_row;
  return 0;
}

// Uses only a stack buffer and write(2), with no allocation or formatting library, so it can run
// in a signal handler. For up = 12 it sends '\r', ESC[12A and ESC[J: first column, twelve rows up,
// erase to the end of the screen.
void erase_rows_at_exit(int up) noexcept {
  char buf[32];
  std::size_t n = 0;
  buf[n++] = '\r';
  if (up > 0) {
    char digits[12];
    std::size_t d = 0;
    // Digits come out lowest first, 12 as '2', '1', and are copied back in reverse.
    for (int v = up; v > 0 && d < sizeof digits; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    buf[n++] = '\x1b';
    buf[n++] = '[';
    while (d > 0) buf[n++] = digits[--d];
    buf[n++] = 'A';
  }
  buf[n++] = '\x1b';
  buf[n++] = '[';
  buf[n++] = 'J';
  [[maybe_unused]] auto w = ::write(STDOUT_FILENO, buf, n);
}

// Shift is not looked at, but Alt must be off.
bool KeyEvent::is_ctrl(char letter) const {
  return key == Key::character && mods.ctrl && !mods.alt && text.size() == 1 && text[0] == letter;
}

std::vector<KeyEvent> KeyDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<KeyEvent> out;
  while (!pending_.empty()) {
    std::size_t used = decode_one(out, false);
    // 0 means the bytes left are only the start of something; they stay in pending_ and the next
    // feed appends to them.
    if (used == 0) break;
    pending_.erase(0, used);
  }
  return out;
}

std::vector<KeyEvent> KeyDecoder::flush_pending() {
  std::vector<KeyEvent> out;
  // A pause inside a paste settles nothing: the kept tail may still grow into the end marker.
  if (in_paste_) return out;
  while (!pending_.empty()) {
    std::size_t used = decode_one(out, true);
    if (used == 0) used = pending_.size();  // an unfinished sequence: dropped
    pending_.erase(0, used);
  }
  return out;
}

// Decodes one item from the front of pending_ and returns the bytes it used, which the caller
// erases; 0 asks for more input. Bytes may be used without an event, as for an unknown sequence.
// `final` says no more bytes are expected, so a lone Esc is the Escape key.
std::size_t KeyDecoder::decode_one(std::vector<KeyEvent>& out, bool final) {
  std::string_view p = pending_;
  if (in_paste_) {
    auto end = p.find(kPasteEnd);
    if (end == std::string_view::npos) {
      // Keep a tail that may be the start of the end marker.
      std::size_t keep = 0;
      // The longest match is tried first. For "abc" followed by ESC[20, the last four bytes are
      // kept and "abc" goes to paste_; if ESC[201~ is then completed, no part of it ends up in the
      // text.
      for (std::size_t k = std::min(p.size(), kPasteEnd.size() - 1); k > 0; --k) {
        if (p.substr(p.size() - k) == kPasteEnd.substr(0, k)) {
          keep = k;
          break;
        }
      }
      paste_.append(p.substr(0, p.size() - keep));
      return p.size() - keep;
    }
    paste_.append(p.substr(0, end));
    in_paste_ = false;
    out.push_back({Key::paste, {}, std::move(paste_)});
    paste_.clear();
    return end + kPasteEnd.size();
  }

  auto c = static_cast<unsigned char>(p[0]);
  if (c == 0x1b) {
    if (p.size() == 1) {
      if (!final) return 0;
      out.push_back({Key::escape, {}, ""});
      return 1;
    }
    if (p[1] == '[') {
      // CSI: parameters, intermediates, one final byte.
      std::size_t i = 2;
      while (i < p.size() && static_cast<unsigned char>(p[i]) >= 0x20 && static_cast<unsigned char>(p[i]) <= 0x3f) ++i;
      // No final byte yet: wait for it, or drop the whole fragment when nothing more is coming.
      if (i >= p.size()) return final ? p.size() : 0;
      char fin = p[i];
      std::string_view params = p.substr(2, i - 2);
      std::vector<int> nums = split_params(params);
      Modifiers mods = nums.size() >= 2 ? modifiers_from_param(nums[1]) : Modifiers{};
      KeyEvent ev{Key::unknown, mods, ""};
      if (fin == 'u') {
        // ESC[99;5u gives "c" with the flags of 5, the same event as byte 3 from a plain terminal.
        ev = key_from_codepoint(nums[0], mods);
      } else if (fin == '~' && (nums[0] == 200 || nums[0] == 201)) {
        // A paste starts; a stray end marker is dropped.
        if (nums[0] == 200) {
          in_paste_ = true;
          paste_.clear();
        }
        return i + 1;
      } else if (fin == '~' && nums[0] == 27) {
        // xterm modifyOtherKeys: 27;mods;code
        if (nums.size() >= 3) ev = key_from_codepoint(nums[2], modifiers_from_param(nums[1]));
      } else {
        // The name leaves the parameters out, so ESC[1;5A looks up "[A" and its 5 only sets the
        // modifiers.
        std::string name = fin == '~' ? fmt::format("[{}~", nums[0]) : fmt::format("[{}", fin);
        if (auto key = sequence_key(name)) {
          ev.key = *key;
          if (ev.key == Key::backtab) ev.mods.shift = true;
        }
      }
      if (ev.key != Key::unknown) out.push_back(std::move(ev));
      return i + 1;
    }
    if (p[1] == 'O') {
      if (p.size() < 3) return final ? p.size() : 0;
      KeyEvent ev{Key::unknown, {}, ""};
      if (auto key = sequence_key(fmt::format("O{}", p[2]))) ev.key = *key;
      if (ev.key != Key::unknown) out.push_back(std::move(ev));
      return 3;
    }
    // Esc followed by a key: that key with Alt.
    std::vector<KeyEvent> inner;
    std::string saved = pending_;
    // decode_one reads pending_, so the Esc is cut off for the inner call and the full text put
    // back after it. `p` pointed into the old contents and must not be used from here on. ESC b
    // gives "b" with Alt and uses 2 bytes.
    pending_ = saved.substr(1);
    std::size_t used = decode_one(inner, final);
    pending_ = std::move(saved);
    if (used == 0) return 0;
    for (auto& ev : inner) {
      ev.mods.alt = true;
      out.push_back(std::move(ev));
    }
    return used + 1;
  }
  if (c < 0x20 || c == 0x7f) {
    if (c == '\n') {
      out.push_back({Key::character, {.ctrl = true}, "j"});
    } else {
      out.push_back(key_from_control_byte(c));
    }
    return 1;
  }
  // The lead byte tells the length: 0xE2 needs 3 bytes, so a character split between two reads
  // waits for its rest. A byte that cannot lead counts as 1.
  std::size_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (p.size() < need && !final) return 0;
  auto d = support::text::decode_utf8(p.substr(0, std::min(need, p.size())));
  // At least one byte is used even when nothing decodes, or the callers' loops would stall on it.
  std::size_t len = d.length == 0 ? 1 : d.length;
  out.push_back({Key::character, {}, d.scalar ? std::string(p.substr(0, len)) : std::string("\xEF\xBF\xBD")});
  return len;
}

std::expected<std::optional<KeyEvent>, std::string> KeyReader::next() {
  for (;;) {
    if (taken_ < ready_.size()) return std::move(ready_[taken_++]);
    ready_.clear();
    taken_ = 0;
    std::optional<std::chrono::milliseconds> wait;
    // A lone Esc and the start of a sequence look alike, so with bytes pending the read waits only
    // this long; otherwise it waits without limit.
    if (decoder_.has_pending()) wait = kEscapeTimeout;
    auto r = io_.read(wait);
    if (r.error) return std::unexpected(*r.error);
    if (r.eof) {
      // Keys still held are handed out first; the next read meets the end again and then returns
      // none.
      ready_ = decoder_.flush_pending();
      if (ready_.empty()) return std::nullopt;
      continue;
    }
    // No bytes means the wait ran out, which settles what is pending.
    ready_ = r.bytes.empty() ? decoder_.flush_pending() : decoder_.feed(r.bytes);
  }
}

namespace sgr {
std::string fg256(std::uint8_t index) { return fmt::format("\x1b[38;5;{}m", index); }
std::string styled(std::string_view style, std::string_view text) {
  return fmt::format("{}{}{}", style, text, kReset);
}
}  // namespace sgr

}  // namespace velq::term
