/*
 * Turns key presses into changes to a line of text and searches older lines. A key goes through
 * find_action, which looks it up in one shared table, and the resulting action goes to
 * EditBuffer::apply, which returns false for what the caller must do itself. Cursor and match
 * positions are byte offsets, so moves by character go through the scalar boundary helpers.
 * ReverseSearch reads a history it does not own, which must outlive it. suspend_process stands
 * apart: it changes process-wide signal handlers and puts them back before it returns.
 */
#include "cli/term/edit_buffer.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "support/text.h"

namespace velq::term {

namespace {

using support::text::next_scalar_boundary;
using support::text::prev_scalar_boundary;

// Modifiers are compared for equality, so a kNone row does not match the same key with Shift, Alt
// or Ctrl held.
constexpr Modifiers kNone{};
constexpr Modifiers kCtrl{.shift = false, .alt = false, .ctrl = true};
constexpr Modifiers kAlt{.shift = false, .alt = true, .ctrl = false};
constexpr Modifiers kShift{.shift = true, .alt = false, .ctrl = false};

using A = EditAction;

constexpr auto kBoth = KeyBinding::Only::both;

// The one key table: rows marked for one REPL only are where the two differ.
constexpr auto kKeys = std::to_array<KeyBinding>({
    {Key::character, kCtrl, "j", A::insert_newline, "Ctrl-J / Shift-Enter", "Insert a newline"},
    {Key::enter, kShift, "", A::insert_newline},
    {Key::enter, kAlt, "", A::insert_newline},
    {Key::character, kCtrl, "a", A::line_start, "Ctrl-A / Ctrl-E", "Start / end of the line"},
    {Key::home, kNone, "", A::line_start},
    {Key::character, kCtrl, "e", A::line_end},
    {Key::end, kNone, "", A::line_end},
    {Key::character, kCtrl, "b", A::char_left, "Ctrl-B / Ctrl-F", "Back / forward one character"},
    {Key::left, kNone, "", A::char_left},
    {Key::character, kCtrl, "f", A::char_right},
    {Key::right, kNone, "", A::char_right},
    {Key::character, kAlt, "b", A::word_left, "Alt-B / Alt-F", "Back / forward one word (or Ctrl-Left/Right)"},
    {Key::left, kCtrl, "", A::word_left},
    {Key::left, kAlt, "", A::word_left},
    {Key::character, kAlt, "f", A::word_right},
    {Key::right, kCtrl, "", A::word_right},
    {Key::right, kAlt, "", A::word_right},
    {Key::backspace, kNone, "", A::delete_back},
    {Key::character, kCtrl, "h", A::delete_back},
    {Key::del, kNone, "", A::delete_forward},
    {Key::character, kCtrl, "d", A::delete_forward_or_end, "Ctrl-D", "Delete forward; on an empty input, exit"},
    {Key::character, kCtrl, "w", A::kill_word_back, "Ctrl-W / Alt-Backspace", "Delete the word before the cursor"},
    {Key::backspace, kAlt, "", A::kill_word_back_alnum},
    {Key::backspace, kCtrl, "", A::kill_word_back_alnum},
    {Key::character, kAlt, "d", A::kill_word_forward, "Alt-D", "Delete the word after the cursor"},
    {Key::character, kCtrl, "k", A::kill_to_line_end, "Ctrl-K", "Delete to the end of the line"},
    {Key::character, kCtrl, "u", A::kill_to_line_start, "Ctrl-U", "Delete to the start of the line",
     KeyBinding::Only::classic},
    {Key::character, kCtrl, "u", A::kill_input, "Ctrl-U", "Clear the input", KeyBinding::Only::fullscreen},
    {Key::escape, kNone, "", A::kill_input, "Esc", "Clear the input"},
    {Key::character, kCtrl, "y", A::yank, "Ctrl-Y / Ctrl-_", "Bring back what was deleted or cleared"},
    {Key::character, kCtrl, "_", A::yank},
    {Key::character, kCtrl, "r", A::reverse_search, "Ctrl-R", "Reverse-search prompt history"},
    {Key::character, kCtrl, "z", A::suspend, "Ctrl-Z", "Suspend velq (fg resumes it)"},
});

bool in_table(const KeyBinding& b, KeyTable table) {
  // For a one-REPL row the two comparisons must agree: a fullscreen row looked up for the
  // fullscreen table gives false == false, so it belongs.
  return b.only == kBoth || (b.only == KeyBinding::Only::classic) == (table == KeyTable::classic);
}

// Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 character is crossed whole and
// word moves do not stop inside it.
bool is_word_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Searches from pos - 1 so that a line feed under the cursor, which ends the current line, is not
// taken for its start. In "ab\ncd", position 2 gives 0 and position 4 gives 3. Position 0 is
// handled apart because pos - 1 would wrap round.
std::size_t line_start_of(std::string_view s, std::size_t pos) {
  auto nl = pos == 0 ? std::string_view::npos : s.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}
std::size_t line_end_of(std::string_view s, std::size_t pos) {
  auto nl = s.find('\n', pos);
  return nl == std::string_view::npos ? s.size() : nl;
}

}  // namespace

// The first matching row wins. The character is compared for character keys alone, since the other
// rows leave `text` empty.
std::optional<EditAction> find_action(KeyTable table, const KeyEvent& key) {
  for (const auto& b : kKeys) {
    if (!in_table(b, table) || b.key != key.key || !(b.mods == key.mods)) continue;
    if (b.key == Key::character && key.text != b.text) continue;
    return b.action;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> key_help_rows(KeyTable table) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& b : kKeys) {
    if (in_table(b, table) && !b.keys.empty()) rows.emplace_back(b.keys, b.help);
  }
  return rows;
}

// The clamp keeps the cursor inside the text but does not move it to a character boundary; callers
// must pass one.
void EditBuffer::set(std::string text, std::optional<std::size_t> cursor) {
  text_ = std::move(text);
  cursor_ = std::min(cursor.value_or(text_.size()), text_.size());
}

void EditBuffer::set_cursor(std::size_t at) { cursor_ = std::min(at, text_.size()); }

void EditBuffer::insert(std::string_view s) {
  text_.insert(cursor_, s);
  cursor_ += s.size();
}

// An empty range returns before killed_ is touched, so Ctrl-K at the end of a line does not lose
// the text kept for a yank.
void EditBuffer::kill(std::size_t from, std::size_t to) {
  if (to <= from) return;
  killed_ = text_.substr(from, to - from);
  text_.erase(from, to - from);
  cursor_ = from;
}

bool EditBuffer::apply(EditAction action) {
  // This view goes stale once text_ changes, so each case works out its offsets from it before it
  // edits.
  const std::string_view s = text_;
  switch (action) {
    case A::insert_newline:
      // One character by itself: inserted as a string, GCC's inlining sees a
      // copy that may overlap (-Wrestrict) where none can.
      text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(cursor_), '\n');
      ++cursor_;
      return true;
    case A::line_start: cursor_ = line_start_of(s, cursor_); return true;
    case A::line_end: cursor_ = line_end_of(s, cursor_); return true;
    case A::char_left: cursor_ = prev_scalar_boundary(s, cursor_); return true;
    case A::char_right: cursor_ = next_scalar_boundary(s, cursor_); return true;
    // Crosses separators first and then the word, which lands on a word's start: in "foo, bar" the
    // cursor goes from 5 to 0. Going right lands on a word's end instead, from 3 to 8.
    case A::word_left: {
      std::size_t p = cursor_;
      while (p > 0 && !is_word_byte(s[p - 1])) --p;
      while (p > 0 && is_word_byte(s[p - 1])) --p;
      cursor_ = p;
      return true;
    }
    case A::word_right: {
      std::size_t p = cursor_;
      while (p < s.size() && !is_word_byte(s[p])) ++p;
      while (p < s.size() && is_word_byte(s[p])) ++p;
      cursor_ = p;
      return true;
    }
    // Single deleted characters do not go to killed_, so an earlier kill can still be yanked after
    // them.
    case A::delete_back: {
      auto p = prev_scalar_boundary(s, cursor_);
      text_.erase(p, cursor_ - p);
      cursor_ = p;
      return true;
    }
    case A::delete_forward_or_end:
      if (text_.empty()) return false;
      [[fallthrough]];
    case A::delete_forward:
      if (cursor_ < text_.size()) text_.erase(cursor_, next_scalar_boundary(s, cursor_) - cursor_);
      return true;
    // Takes everything back to white space: at the end of "git add a-b" it removes "a-b", where
    // kill_word_back_alnum removes just "b". A line feed stops both loops, so right after one
    // nothing is killed, while the alnum form crosses line feeds.
    case A::kill_word_back: {
      std::size_t p = cursor_;
      while (p > 0 && (s[p - 1] == ' ' || s[p - 1] == '\t')) --p;
      while (p > 0 && !is_blank(s[p - 1])) --p;
      kill(p, cursor_);
      return true;
    }
    case A::kill_word_back_alnum: {
      std::size_t p = cursor_;
      while (p > 0 && !is_word_byte(s[p - 1])) --p;
      while (p > 0 && is_word_byte(s[p - 1])) --p;
      kill(p, cursor_);
      return true;
    }
    // The same scan as word_right, so separators before the word go with it.
    case A::kill_word_forward: {
      std::size_t p = cursor_;
      while (p < s.size() && !is_word_byte(s[p])) ++p;
      while (p < s.size() && is_word_byte(s[p])) ++p;
      kill(cursor_, p);
      return true;
    }
    case A::kill_to_line_end: kill(cursor_, line_end_of(s, cursor_)); return true;
    case A::kill_to_line_start: kill(line_start_of(s, cursor_), cursor_); return true;
    case A::kill_input:
      // Clearing an input that is already empty keeps the earlier killed text.
      if (!text_.empty()) {
        killed_ = std::move(text_);
        text_.clear();
      }
      cursor_ = 0;
      return true;
    // killed_ stays as it is, so the same text can be yanked again.
    case A::yank: insert(std::string(killed_)); return true;
    case A::reverse_search:
    case A::suspend: return false;
  }
  return false;
}

// CR LF and a lone CR each become one line feed: "a\r\nb\rc" gives "a\nb\nc". Of an escape
// sequence just the ESC byte is dropped; its printable rest stays as text.
std::string clean_inserted(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else {
      out += static_cast<char>(c);
    }
  }
  return support::text::to_utf8_lossy(out);
}

// Looks from the current match towards older entries and never back to newer ones. When nothing
// matches, entry_ and pos_ keep the last match, so it can still be shown or taken.
void ReverseSearch::search_here() {
  const auto& h = *history_;
  if (query_.empty()) {
    failed_ = false;
    return;
  }
  if (h.empty()) {
    failed_ = true;
    return;
  }
  // The first search starts at the entry being browsed, clamped to the history, or else at the
  // newest.
  std::size_t e = entry_ ? *entry_ : std::min(origin_.value_or(h.size() - 1), h.size() - 1);
  // Starting at pos_ itself lets a longer query stay on its match or move left in the same entry:
  // in "git log", "g" matches at 6 and "gi" then at 0.
  std::size_t from = entry_ ? pos_ : std::string::npos;
  for (;;) {
    auto p = h[e].rfind(query_, from);
    if (p != std::string::npos) {
      entry_ = e;
      pos_ = p;
      failed_ = false;
      return;
    }
    if (e == 0) break;
    --e;
    from = std::string::npos;
  }
  failed_ = true;
}

void ReverseSearch::append(std::string_view s) {
  if (s.empty()) return;
  query_ += s;
  search_here();
}

// Removes a whole character, not a byte, and searches again from the last match, so a failed
// search can recover.
void ReverseSearch::erase_last() {
  if (query_.empty()) return;
  query_.erase(prev_scalar_boundary(query_, query_.size()));
  search_here();
}

void ReverseSearch::set_query(std::string q) {
  query_ = std::move(q);
  search_here();
}

void ReverseSearch::next_older() {
  // Without a match so far there is nothing to step from, so the first search is run again.
  if (!entry_) return search_here();
  const auto& h = *history_;
  std::size_t e = *entry_;
  // Tries further left in the same entry first. A match at 0 has nothing to its left, and pos_ - 1
  // would wrap round to a search of the whole entry.
  if (pos_ > 0) {
    auto p = h[e].rfind(query_, pos_ - 1);
    if (p != std::string::npos) {
      pos_ = p;
      failed_ = false;
      return;
    }
  }
  const std::string& current = h[e];
  while (e > 0) {
    --e;
    // Entries equal to the current one are passed over, so repeated commands do not make the key
    // seem dead.
    if (h[e] == current) continue;
    auto p = h[e].rfind(query_);
    if (p != std::string::npos) {
      entry_ = e;
      pos_ = p;
      failed_ = false;
      return;
    }
  }
  failed_ = true;
}

std::string ReverseSearch::prompt() const {
  std::string shown;
  // Control bytes in the query are shown as "?" so that they cannot drive the terminal.
  for (char c : query_) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return fmt::format("{}reverse-i-search)`{}': ", failed_ ? "(failed " : "(", shown);
}

namespace {
// At file scope because a signal handler is given just the signal number; atomic because another
// thread may run it.
std::atomic<bool> g_continued{false};
void note_continued(int) { g_continued.store(true); }
}  // namespace

void suspend_process() {
  // The whole process group stops, as a Ctrl-Z at a cooked terminal stops
  // it: a shell that started velq inside a list or a subshell sees its job
  // stop. The signal may be taken by another thread, so this one waits for
  // the continue (a group the kernel does not stop, being orphaned, lets it
  // go on after a short while).
  struct sigaction old_tstp {};
  struct sigaction old_cont {};
  struct sigaction act {};
  // SIGTSTP gets its default action so that it really stops the process, whatever handler was set
  // before. The SIGCONT handler must be in place before the stop, or the continue would go
  // unnoticed.
  sigemptyset(&act.sa_mask);
  act.sa_handler = SIG_DFL;
  ::sigaction(SIGTSTP, &act, &old_tstp);
  act.sa_handler = note_continued;
  ::sigaction(SIGCONT, &act, &old_cont);
  // A signal blocked in this thread would stay pending for it, so both are unblocked here; the old
  // mask comes back at the end.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  sigset_t was;
  ::pthread_sigmask(SIG_UNBLOCK, &set, &was);
  // Cleared right before the stop, so that an earlier SIGCONT does not end the wait at once.
  g_continued.store(false);
  ::kill(0, SIGTSTP);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!g_continued.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::sigaction(SIGCONT, &old_cont, nullptr);
  ::sigaction(SIGTSTP, &old_tstp, nullptr);
}

}  // namespace velq::term
