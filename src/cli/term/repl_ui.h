// The full-screen REPL: an interface thread "repl-ui" that owns the
// terminal and draws a live area inline below the scrollback, and the
// bounded channels through which it talks with the dispatch loop.
//
// While the interface runs nothing else writes to the terminal: output is
// sent on the output channel and printed above the live area at the next
// 80 ms tick. Streamed text (OutputSender::write) is joined into lines there
// rather than printed as one line per write; the unfinished line shows at the
// top of the live area until its line feed arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/render/spinner.h"
#include "cli/term/edit_buffer.h"
#include "cli/term/menu.h"
#include "cli/term/terminal.h"
#include "support/channel.h"

namespace velq::repl_ui {

inline constexpr std::size_t kOutputCapacity = 512;
inline constexpr std::size_t kCommandCapacity = 16;
inline constexpr std::size_t kInputEventCapacity = 16;
inline constexpr std::chrono::milliseconds kTick{80};
inline constexpr std::chrono::milliseconds kDoublePress{800};

struct QuestionOptionView {
  std::string label;
  std::string value;
  std::optional<std::string> description;
  bool recommended = false;
  bool operator==(const QuestionOptionView&) const = default;
};

struct QuestionPromptView {
  std::string prompt;
  std::vector<QuestionOptionView> options;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> custom_input_hint;
  bool allow_custom_input = false;
  std::size_t index = 0;
  std::size_t total = 0;
  // No option is highlighted until an arrow key moves to one, so a bare
  // Enter answers nothing (the permission question).
  bool nothing_preselected = false;
  // Several options may be picked: digits are typed, Enter sends them.
  bool multi_select = false;
  bool operator==(const QuestionPromptView&) const = default;
};

// Interface to dispatcher.
struct InputEvent {
  enum class Kind { Submit, Answer, Interrupt, Exit };
  Kind kind = Kind::Interrupt;
  std::string text;  // Submit and Answer
  static InputEvent submit(std::string t) { return {Kind::Submit, std::move(t)}; }
  static InputEvent answer(std::string t) { return {Kind::Answer, std::move(t)}; }
  static InputEvent interrupt() { return {Kind::Interrupt, {}}; }
  static InputEvent exit() { return {Kind::Exit, {}}; }
  bool operator==(const InputEvent&) const = default;
};

// The answer of a menu shown in the live area: the chosen index, or none
// when it was cancelled. The interface closes the channel when it ends with
// the menu still open.
using MenuReplyChannel = support::BoundedChannel<std::optional<std::size_t>>;

// A selection menu of a slash command, drawn and answered by the interface
// thread (term::Menu) while the command waits on `reply`.
struct MenuView {
  term::MenuSpec spec;
  std::shared_ptr<MenuReplyChannel> reply;
};

// Dispatcher side to interface.
struct UiCommand {
  enum class Kind { ShowQuestion, ClearQuestion, SetStatusLine, ShowMenu, SetPermissionMode };
  Kind kind = Kind::ClearQuestion;
  std::optional<QuestionPromptView> question;  // ShowQuestion
  std::string text;                            // SetStatusLine, SetPermissionMode
  std::optional<MenuView> menu;                // ShowMenu
  static UiCommand show_question(QuestionPromptView q) { return {Kind::ShowQuestion, std::move(q), {}, {}}; }
  static UiCommand clear_question() { return {Kind::ClearQuestion, std::nullopt, {}, {}}; }
  static UiCommand set_status_line(std::string t) { return {Kind::SetStatusLine, std::nullopt, std::move(t), {}}; }
  static UiCommand show_menu(MenuView m) { return {Kind::ShowMenu, std::nullopt, {}, std::move(m)}; }
  // The mode the footer names, after a command or a turn changed it.
  static UiCommand set_permission_mode(std::string mode) {
    return {Kind::SetPermissionMode, std::nullopt, std::move(mode), {}};
  }
};

// One message on the output channel: a whole line (println) or a piece of a
// stream (write) that the view joins into lines.
struct OutputMessage {
  std::string text;
  bool stream = false;
  bool operator==(const OutputMessage&) const = default;
};

using OutputChannel = support::BoundedChannel<OutputMessage>;
using CommandChannel = support::BoundedChannel<UiCommand>;
using InputEventChannel = support::BoundedChannel<InputEvent>;

class OutputSender {
 public:
  explicit OutputSender(std::shared_ptr<OutputChannel> channel) : channel_(std::move(channel)) {}
  // One line. A closed channel drops it.
  void println(std::string_view line) const;
  // Invalid UTF-8 becomes U+FFFD; all bytes count as written, also when the
  // channel is closed.
  std::size_t write(std::string_view bytes) const;
  bool flush() const { return true; }
  // For OutputLineSender-style callers: one block per call, false once closed.
  std::function<bool(std::string)> line_sender() const;

 private:
  std::shared_ptr<OutputChannel> channel_;
};

class UiCommandSender {
 public:
  explicit UiCommandSender(std::shared_ptr<CommandChannel> channel) : channel_(std::move(channel)) {}
  void set_status_line(std::string_view text) const;
  void clear_question() const;
  // False when the interface is gone.
  bool send(UiCommand command) const { return channel_->send(std::move(command)); }
  // Asks the interface to end: it shows what was sent before, restores the
  // terminal and closes its channels.
  void close() const { channel_->close(); }

 private:
  std::shared_ptr<CommandChannel> channel_;
};

// Shared between the dispatcher side, the turn and the view. Copies share
// every cell. The counter and the reasoning and paused flags are the
// SpinnerShared that a detached SpinnerRef of the turn updates.
class SpinnerState {
 public:
  using Clock = std::chrono::steady_clock;
  SpinnerState();

  void start_turn(std::string_view label, std::optional<std::string> detail, std::optional<std::uint32_t> budget);
  void start_turn_at(Clock::time_point now, std::string_view label, std::optional<std::string> detail,
                     std::optional<std::uint32_t> budget);

  const std::shared_ptr<render::SpinnerShared>& shared() const { return counters_; }
  std::atomic<bool>& active() const { return *active_; }

  struct Snapshot {
    Clock::time_point started_at;
    std::string label;
    std::optional<std::string> detail;
    std::optional<std::uint32_t> token_budget;
  };
  // Takes the label lock, and inside it the other three one after another.
  Snapshot snapshot() const;

  // While velq waits for the user's answer the spinner stands still: the
  // line is hidden and the time waited does not count as the turn's time.
  void pause_clock(Clock::time_point now);
  void resume_clock(Clock::time_point now);
  bool clock_paused() const;

 private:
  template <typename T>
  struct Locked {
    mutable std::mutex mu;
    T value;
  };
  std::shared_ptr<render::SpinnerShared> counters_;
  std::shared_ptr<std::atomic<bool>> active_;
  std::shared_ptr<Locked<Clock::time_point>> started_at_;
  std::shared_ptr<Locked<std::string>> label_;
  std::shared_ptr<Locked<std::optional<std::string>>> detail_;
  std::shared_ptr<Locked<std::optional<std::uint32_t>>> token_budget_;
  std::shared_ptr<Locked<std::optional<Clock::time_point>>> paused_since_;
};

std::string format_compact_tokens(std::uint32_t count);

// The coloured spinner line for tick `tick`; empty while idle or paused.
std::string spinner_line(const SpinnerState& spinner, std::size_t tick, SpinnerState::Clock::time_point now);

struct ReplContext {
  std::shared_ptr<InputEventChannel> input_events;
  std::string permission_mode;
  std::shared_ptr<OutputChannel> output_lines;
  std::shared_ptr<CommandChannel> commands;
  SpinnerState spinner;
  // The prompts of earlier sessions, oldest first, for Up and Ctrl-R.
  std::vector<std::string> history = {};
};

// The live area as rows (each at most the terminal width) with the cursor.
struct Frame {
  std::vector<std::string> lines;
  std::size_t cursor_row = 0;
  std::size_t cursor_col = 0;
  std::size_t width = 0;  // the terminal width it was laid out for; 0: unknown
};

// Slash-command candidates for Tab, best first.
using Suggester = std::function<std::vector<std::string>(std::string_view input, std::size_t limit)>;

// The view's state, keys and timer. Everything runs on the interface thread.
class ReplApp {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReplApp(ReplContext ctx, Suggester suggest = {});
  // A menu still open is answered as cancelled.
  ~ReplApp();
  ReplApp(const ReplApp&) = delete;
  ReplApp& operator=(const ReplApp&) = delete;

  void on_key(const term::KeyEvent& key, Clock::time_point now);
  // One timer pass: print pending output, apply commands, advance the tick
  // and recompute the spinner line.
  void on_tick(Clock::time_point now);
  Frame render(std::size_t width) const;
  // The terminal's rows (0: unknown): a question taller than the screen
  // scrolls its options.
  void set_screen_rows(std::size_t rows) { screen_rows_ = rows; }
  // The lines to print above the live area since the last call.
  std::vector<std::string> take_printed();
  // At exit: an unfinished streamed line is printed as it is.
  void flush_partial();
  // At exit: the spinner line goes, so none stays frozen in the scrollback.
  void hide_spinner() {
    spinner_hidden_ = true;
    spinner_line_.clear();
  }

  bool should_exit() const { return should_exit_; }
  const std::string& input() const { return buf_.text(); }
  std::size_t cursor() const { return buf_.cursor(); }
  // Ctrl-Z was pressed: the interface loop gives the terminal back and
  // stops the process; true once per press.
  bool take_suspend() { return std::exchange(suspend_requested_, false); }
  bool searching() const { return search_.has_value(); }
  const std::vector<std::string>& history() const { return history_; }
  std::optional<std::size_t> history_index() const { return history_index_; }
  const std::optional<QuestionPromptView>& question() const { return question_; }
  std::size_t selected_option() const { return selected_option_; }
  // The highlighted option as drawn: none (an index past the options) while
  // nothing is highlighted.
  std::size_t shown_option() const { return option_highlighted_ ? selected_option_ : SIZE_MAX; }
  const std::string& status_line() const { return status_line_; }
  const std::string& spinner_text() const { return spinner_line_; }
  std::size_t tick() const { return tick_; }
  const std::vector<std::string>& completions() const { return completions_; }
  const std::optional<term::Menu>& menu() const { return menu_; }
  const std::string& permission_mode() const { return permission_mode_; }
  // Text typed before the shown question appeared (or within its guard),
  // put back into the input box once the question is gone.
  const std::string& type_ahead() const { return type_ahead_.text(); }
  bool kept_in_guard() const { return kept_in_guard_; }

 private:
  void send(InputEvent ev);
  void clear_input();
  void end_browsing();
  void submit();
  void answer();
  void browse_back();
  void browse_forward();
  void complete();
  void ctrl_c(Clock::time_point now);
  void edit(const term::KeyEvent& key);
  void print_output(const OutputMessage& msg);
  // Answers the open menu (none: cancelled) and closes it.
  void close_menu(std::optional<std::size_t> chosen);
  // Question dialogue input: showing and clearing the question keep the
  // type-ahead apart; keys within the guard after it was drawn go there.
  void show_question(QuestionPromptView view, Clock::time_point now);
  void clear_question(Clock::time_point now);
  bool in_question_guard(Clock::time_point now) const;
  void type_ahead_key(const term::KeyEvent& key);
  // A key while Ctrl-R searches: true when the search took it.
  bool search_key(const term::KeyEvent& key);
  // A digit key at a question with options: true when it was taken.
  bool question_digit(const term::KeyEvent& key);

  ReplContext ctx_;
  Suggester suggest_;
  term::EditBuffer buf_;
  std::optional<term::ReverseSearch> search_;
  std::string last_search_;  // reused by Ctrl-R on an empty search text
  bool suspend_requested_ = false;
  std::size_t tick_ = 0;
  std::string spinner_line_;
  bool spinner_hidden_ = false;
  std::string status_line_;
  std::optional<QuestionPromptView> question_;
  std::size_t selected_option_ = 0;
  bool option_highlighted_ = true;
  bool should_exit_ = false;
  std::optional<Clock::time_point> last_ctrl_c_;
  std::vector<std::string> history_;
  std::optional<std::size_t> history_index_;
  std::string stashed_input_;
  std::vector<std::string> completions_;
  std::size_t completion_index_ = 0;
  // While a menu is open every key goes to it.
  std::optional<term::Menu> menu_;
  std::shared_ptr<MenuReplyChannel> menu_reply_;
  std::string partial_;  // streamed text after its last line feed
  std::vector<std::string> printed_;
  std::string permission_mode_;
  term::EditBuffer type_ahead_;
  std::optional<Clock::time_point> question_drawn_at_;
  // A key pressed within the guard went to the type-ahead: the question
  // says so, or it would seem to ignore the key.
  bool kept_in_guard_ = false;
  // The question shown was answered; the next one resets it.
  bool answered_ = false;
  std::size_t screen_rows_ = 0;
};

// Draws frames inline: rows that changed are rewritten, nothing else, and
// printing above first clears the live area and then draws it afresh. After
// a change of width the terminal has reflowed the rows it holds (a row wider
// than the new width takes several), so the live area is found again by that
// count, erased and drawn afresh.
class InlineRenderer {
 public:
  explicit InlineRenderer(term::TerminalIo& io) : io_(io) {}
  void draw(const std::vector<std::string>& above, const Frame& frame);
  // Leaves the cursor on a fresh line below the live area.
  void finish();
  // Removes the live area and leaves the cursor where its first row was;
  // the next draw draws every row afresh.
  void erase();
  // The cursor's row inside the live area drawn; none while none is drawn.
  std::optional<std::size_t> cursor_row() const {
    return shown_.empty() ? std::nullopt : std::optional<std::size_t>(row_);
  }

 private:
  std::string move_to(std::size_t row);
  term::TerminalIo& io_;
  // Moves to the first row of the live area drawn at width_, as a terminal
  // that reflowed it to `width` holds it, and erases from there down.
  std::string erase_reflowed(std::size_t width);
  std::vector<std::string> shown_;
  std::size_t row_ = 0;  // the cursor's row inside the live area
  std::size_t col_ = 0;  // and its column
  std::size_t width_ = 0;
};

// The interface loop on `io` until the view asks to exit or the input ends.
// While it runs it owns the keyboard (cli/term/handover.h): a Handover taken
// on another thread suspends it (live area erased, terminal mode restored)
// until the Handover ends, then it draws itself afresh. Closes the three
// channels when it returns. False on a terminal error.
bool run_repl_ui_with(term::TerminalIo& io, ReplContext ctx, std::string_view banner);

struct ReplHandle {
  OutputSender output;
  UiCommandSender commands;
  std::shared_ptr<InputEventChannel> input_events;
  SpinnerState spinner;
  std::thread thread;
};

ReplHandle spawn_repl_ui(std::string_view permission_mode, std::string_view banner,
                         std::vector<std::string> history = {});

}  // namespace velq::repl_ui
