#include "cli/term/repl_ui.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cli/render/markdown.h"
#include "cli/render/neutralize.h"
#include "cli/render/tool_format.h"
#include "cli/term/handover.h"
#include "cli/term/input.h"
#include "cli/term/input_guard.h"
#include "commands/slash_command.h"
#include "commands/slash_command_help.h"
#include "commands/slash_command_table.h"
#include "support/exit_actions.h"
#include "support/process.h"
#include "support/text.h"

namespace velq::repl_ui {

namespace text = support::text;
using ::velq::cli::format::display_width;

void OutputSender::println(std::string_view line) const { channel_->send({std::string(line), false}); }

std::size_t OutputSender::write(std::string_view bytes) const {
  channel_->send({text::to_utf8_lossy(bytes), true});
  return bytes.size();
}

std::function<bool(std::string)> OutputSender::line_sender() const {
  return [ch = channel_](std::string block) { return ch->send({text::to_utf8_lossy(block), false}); };
}

void UiCommandSender::set_status_line(std::string_view t) const {
  channel_->send(UiCommand::set_status_line(std::string(t)));
}
void UiCommandSender::clear_question() const { channel_->send(UiCommand::clear_question()); }

SpinnerState::SpinnerState()
    : counters_(std::make_shared<render::SpinnerShared>()),
      active_(std::make_shared<std::atomic<bool>>(false)),
      started_at_(std::make_shared<Locked<Clock::time_point>>()),
      label_(std::make_shared<Locked<std::string>>()),
      detail_(std::make_shared<Locked<std::optional<std::string>>>()),
      token_budget_(std::make_shared<Locked<std::optional<std::uint32_t>>>()),
      paused_since_(std::make_shared<Locked<std::optional<Clock::time_point>>>()) {
  started_at_->value = Clock::now();
}

void SpinnerState::start_turn(std::string_view label, std::optional<std::string> detail,
                              std::optional<std::uint32_t> budget) {
  start_turn_at(Clock::now(), label, std::move(detail), budget);
}

void SpinnerState::start_turn_at(Clock::time_point now, std::string_view label, std::optional<std::string> detail,
                                 std::optional<std::uint32_t> budget) {
  counters_->output_chars.exchange(0);
  counters_->reasoning.exchange(false);
  counters_->paused.exchange(false);
  counters_->reset_hold();
  counters_->set_activity({});
  { std::lock_guard l(started_at_->mu); started_at_->value = now; }
  { std::lock_guard l(label_->mu); label_->value = std::string(label); }
  { std::lock_guard l(detail_->mu); detail_->value = std::move(detail); }
  { std::lock_guard l(token_budget_->mu); token_budget_->value = budget; }
  { std::lock_guard l(paused_since_->mu); paused_since_->value.reset(); }
  active_->exchange(true);
}

void SpinnerState::pause_clock(Clock::time_point now) {
  std::lock_guard l(paused_since_->mu);
  if (!paused_since_->value) paused_since_->value = now;
}

void SpinnerState::resume_clock(Clock::time_point now) {
  std::optional<Clock::time_point> since;
  {
    std::lock_guard l(paused_since_->mu);
    since = std::exchange(paused_since_->value, std::nullopt);
  }
  if (!since || now <= *since) return;
  std::lock_guard l(started_at_->mu);
  started_at_->value += now - *since;
}

bool SpinnerState::clock_paused() const {
  std::lock_guard l(paused_since_->mu);
  return paused_since_->value.has_value();
}

SpinnerState::Snapshot SpinnerState::snapshot() const {
  std::lock_guard hold(label_->mu);
  Snapshot s;
  s.label = label_->value;
  { std::lock_guard l(started_at_->mu); s.started_at = started_at_->value; }
  { std::lock_guard l(detail_->mu); s.detail = detail_->value; }
  { std::lock_guard l(token_budget_->mu); s.token_budget = token_budget_->value; }
  return s;
}

std::string format_compact_tokens(std::uint32_t count) { return render::format_compact_tokens(count); }

std::string spinner_line(const SpinnerState& spinner, std::size_t tick, SpinnerState::Clock::time_point now) {
  const auto& c = *spinner.shared();
  if (!spinner.active().load() || c.paused.load() || spinner.clock_paused() || c.held()) return {};
  static constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  static constexpr std::string_view kReasoningFrames[] = {"◐", "◓", "◑", "◒"};
  bool reasoning = c.reasoning.load();
  std::uint32_t u = c.output_chars.load();
  auto snap = spinner.snapshot();
  std::string_view frame = reasoning ? kReasoningFrames[tick % 4] : kFrames[tick % 10];
  // A running sub-agent's activity stands in for the label.
  std::string activity = spinner.shared()->current_activity();
  std::string label = reasoning           ? std::string("🧠 Reasoning...")
                      : !activity.empty() ? render::neutralize(activity, render::LineBreaks::visible)
                                          : snap.label;
  if (!activity.empty()) snap.detail.reset();
  // The time spent waiting for the user does not count.
  double e = std::chrono::duration<double>(now - snap.started_at - c.held_until(now)).count();
  if (e < 0) e = 0;
  std::string line = fmt::format("{} {}", frame, label);
  if (snap.detail) line += fmt::format(" [{}]", *snap.detail);
  line += fmt::format(" ({:.1f}s)", e);
  if (u != 0 && e >= 1.0) {
    std::uint32_t y = u / 4;
    if (snap.token_budget) {
      std::uint32_t b = *snap.token_budget;
      double p = b == 0 ? 100.0 : std::min(100.0, static_cast<double>(y) / b * 100.0);
      line += fmt::format(" ↓ {} / {} ({:.0f}%)", format_compact_tokens(y), format_compact_tokens(b), p);
      if (u >= 8000 && e > 5.0) {
        double r = y > b ? 0.0 : static_cast<double>(b - y);
        double rate = static_cast<double>(y) / e;
        double s = r / rate;
        line += s >= 60.0 ? fmt::format(" ~{:.0f}m", s / 60.0) : fmt::format(" ~{:.0f}s", s);
      }
    } else if (u < 4000) {
      line += fmt::format(" ↓ {} tokens", y);
    } else {
      line += fmt::format(" ↓ {:.1f}k tokens", y / 1000.0);
    }
  }
  const char* colour = (u != 0 && !reasoning && e > 3.0) ? "33" : "34";
  return fmt::format("\x1b[{}m{}\x1b[0m", colour, line);
}

// ---- view ----

ReplApp::ReplApp(ReplContext ctx, Suggester suggest)
    : ctx_(std::move(ctx)),
      suggest_(std::move(suggest)),
      history_(std::move(ctx_.history)),
      permission_mode_(ctx_.permission_mode) {
  if (!suggest_) {
    // Tab offers only what the prompt carries out: a command the table
    // lists but the REPL does not run is left out.
    suggest_ = [](std::string_view in, std::size_t n) {
      auto got = commands::suggest_slash_commands(in, n * 4);
      std::erase_if(got, [](const std::string& candidate) {
        std::string_view word = candidate;
        word = word.substr(1, word.find(' ') == std::string_view::npos ? std::string_view::npos : word.find(' ') - 1);
        if (commands::is_unimplemented_slash_command(word)) return true;
        auto parsed = commands::SlashCommand::parse(candidate);
        return parsed && *parsed && (*parsed)->get_if<commands::SlashCommand::Unknown>() != nullptr;
      });
      if (got.size() > n) got.resize(n);
      return got;
    };
  }
}

void ReplApp::send(InputEvent ev) { ctx_.input_events->send(std::move(ev)); }

void ReplApp::clear_input() { buf_.clear(); }

void ReplApp::end_browsing() {
  if (history_index_) {
    history_index_.reset();
    stashed_input_.clear();
  }
}

void ReplApp::submit() {
  std::string trimmed(text::trim_unicode_ws(buf_.text()));
  if (history_.empty() || history_.back() != trimmed) history_.push_back(trimmed);
  printed_.push_back(fmt::format("\x1b[1m❯ {}\x1b[0m", buf_.text()));
  send(InputEvent::submit(buf_.text()));
  clear_input();
  end_browsing();
}

void ReplApp::answer() {
  // One answer per question shown: an Enter right after a digit answered
  // must not answer the next question too.
  if (answered_) return;
  const auto& q = *question_;
  bool blank = text::trim_unicode_ws(buf_.text()).empty();
  if (!blank) {
    send(InputEvent::answer(buf_.text()));
  } else if (!q.options.empty() && option_highlighted_) {
    send(InputEvent::answer(std::to_string(std::min(selected_option_, q.options.size() - 1) + 1)));
  } else {
    return;
  }
  answered_ = true;
  clear_input();
  end_browsing();
}

void ReplApp::browse_back() {
  std::size_t i;
  if (!history_index_) {
    stashed_input_ = buf_.text();
    i = history_.size() - 1;
  } else {
    i = *history_index_ == 0 ? 0 : *history_index_ - 1;
  }
  buf_.set(history_[i]);
  history_index_ = i;
}

void ReplApp::browse_forward() {
  std::size_t i = *history_index_;
  if (i + 1 < history_.size()) {
    buf_.set(history_[i + 1]);
    history_index_ = i + 1;
  } else {
    buf_.set(stashed_input_);
    history_index_.reset();
  }
}

void ReplApp::complete() {
  const std::string& in = buf_.text();
  if (completions_.size() >= 2 && std::find(completions_.begin(), completions_.end(), in) != completions_.end()) {
    completion_index_ = (completion_index_ + 1) % completions_.size();
    buf_.set(completions_[completion_index_]);
  } else if (in.find_first_of(" \t\n") != std::string::npos) {
    // After the command word only a file name is completed (/export,
    // /plugin install); what was typed there is never replaced.
    if (!in.starts_with("/export ") && !in.starts_with("/plugin install ")) return;
    const std::size_t start = in.find_last_of(" \t") + 1;
    std::vector<std::string> got;
    for (const auto& file : input::complete_file_name(std::string_view(in).substr(start)))
      got.push_back(in.substr(0, start) + file.replacement);
    if (got.empty()) return;
    buf_.set(got.front());
    completions_ = std::move(got);
    completion_index_ = 0;
  } else {
    auto got = suggest_(in, 10);
    if (got.empty()) return;
    buf_.set(got.front());
    completions_ = std::move(got);
    completion_index_ = 0;
  }
}

void ReplApp::ctrl_c(Clock::time_point now) {
  if (last_ctrl_c_ && std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_ctrl_c_).count() <= 799) {
    send(InputEvent::exit());
    should_exit_ = true;
    return;
  }
  last_ctrl_c_ = now;
  send(InputEvent::interrupt());
  printed_.push_back("  \x1b[2mPress Ctrl-C again to exit\x1b[0m");
  clear_input();
}

namespace {
using support::text::next_scalar_boundary;
using support::text::prev_scalar_boundary;
std::size_t line_start(std::string_view s, std::size_t pos) {
  auto nl = pos == 0 ? std::string_view::npos : s.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}
std::size_t line_end(std::string_view s, std::size_t pos) {
  auto nl = s.find('\n', pos);
  return nl == std::string_view::npos ? s.size() : nl;
}
// The byte offset `cols` columns into the line starting at `start`.
std::size_t offset_at_column(std::string_view s, std::size_t start, std::size_t cols) {
  std::size_t end = line_end(s, start);
  std::size_t pos = start;
  while (pos < end) {
    std::size_t next = next_scalar_boundary(s, pos);
    if (display_width(s.substr(start, next - start)) > cols) break;
    pos = next;
  }
  return pos;
}
}  // namespace

// The text input: editing keys only; Enter never reaches it. The keys of
// the shared table edit the buffer; Up and Down move through a multi-line
// input.
void ReplApp::edit(const term::KeyEvent& k) {
  using term::Key;
  if (auto action = term::find_action(term::KeyTable::fullscreen, k)) {
    switch (*action) {
      case term::EditAction::reverse_search: search_.emplace(history_, history_index_); return;
      case term::EditAction::suspend: suspend_requested_ = true; return;
      default: buf_.apply(*action); return;
    }
  }
  if (k.mods.alt || k.mods.ctrl) return;
  const std::string& in = buf_.text();
  const std::size_t cur = buf_.cursor();
  switch (k.key) {
    case Key::character:
    case Key::paste: buf_.insert(term::clean_inserted(k.text)); break;
    case Key::up:
    case Key::down: {
      std::size_t start = line_start(in, cur);
      std::size_t col = display_width(std::string_view(in).substr(start, cur - start));
      if (k.key == Key::up && start > 0) {
        buf_.set_cursor(offset_at_column(in, line_start(in, start - 1), col));
      } else if (k.key == Key::down) {
        std::size_t end = line_end(in, cur);
        if (end < in.size()) buf_.set_cursor(offset_at_column(in, end + 1, col));
      }
      break;
    }
    default: break;
  }
}

ReplApp::~ReplApp() { close_menu(std::nullopt); }

void ReplApp::close_menu(std::optional<std::size_t> chosen) {
  if (menu_reply_) {
    (void)menu_reply_->try_send(chosen);
    menu_reply_->close();
  }
  menu_reply_.reset();
  menu_.reset();
}

void ReplApp::show_question(QuestionPromptView view, Clock::time_point now) {
  // What was typed for the prompt stays there, apart from the answer.
  if (!question_ && !buf_.empty()) {
    type_ahead_ = buf_;
    search_.reset();
  }
  question_ = std::move(view);
  selected_option_ = 0;
  option_highlighted_ = !question_->nothing_preselected;
  clear_input();
  question_drawn_at_ = now;
  kept_in_guard_ = false;
  answered_ = false;
  ctx_.spinner.pause_clock(now);
}

void ReplApp::clear_question(Clock::time_point now) {
  const bool shown = question_.has_value();
  question_.reset();
  selected_option_ = 0;
  clear_input();
  question_drawn_at_.reset();
  kept_in_guard_ = false;
  answered_ = false;
  if (shown) ctx_.spinner.resume_clock(now);
  if (!type_ahead_.empty()) {
    buf_ = std::exchange(type_ahead_, {});
  }
}

bool ReplApp::in_question_guard(Clock::time_point now) const {
  return question_drawn_at_ && now - *question_drawn_at_ < term::kDialogueGuard;
}

void ReplApp::type_ahead_key(const term::KeyEvent& k) {
  // The keys edit the type-ahead as they would have edited the prompt; its
  // Enter submits it (a turn is running, so it is queued).
  std::swap(buf_, type_ahead_);
  if (k.key == term::Key::enter && !k.mods.shift) {
    if (!text::trim_unicode_ws(buf_.text()).empty()) submit();
  } else if (k.key != term::Key::up && k.key != term::Key::down && k.key != term::Key::tab && !k.is_ctrl('r') &&
             !k.is_ctrl('z')) {
    edit(k);
  }
  std::swap(buf_, type_ahead_);
}

bool ReplApp::question_digit(const term::KeyEvent& k) {
  const std::size_t n = question_->options.size();
  if (n < 2 || question_->multi_select || k.key != term::Key::character || k.mods.ctrl || k.mods.alt ||
      k.text.size() != 1 || k.text[0] < '0' || k.text[0] > '9')
    return false;
  // Digits gather into the option's number while a longer number could
  // still name an option; Enter confirms what was gathered. A digit that
  // cannot extend it is ignored.
  if (answered_) return true;
  const std::string& in = buf_.text();
  const bool gathering = !in.empty() && std::all_of(in.begin(), in.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!in.empty() && !gathering) return false;  // typed text: the digit is text too
  std::string number = in + k.text;
  if (number.front() == '0' || number.size() > 19) return true;
  const auto value = std::stoull(number);
  if (value > n) return true;
  if (value * 10 > n) {
    answered_ = true;
    send(InputEvent::answer(number));
    clear_input();
    return true;
  }
  buf_.set(std::move(number));
  return true;
}

void ReplApp::on_key(const term::KeyEvent& k, Clock::time_point now) {
  using term::Key;
  if (menu_) {
    switch (menu_->on_key(k)) {
      case term::Menu::Step::Chosen: close_menu(menu_->chosen()); break;
      case term::Menu::Step::Cancelled: close_menu(std::nullopt); break;
      case term::Menu::Step::Pending: break;
    }
    return;
  }
  bool q = question_.has_value();
  std::size_t n_opts = q ? question_->options.size() : 0;
  // Right after a question appeared only Esc, Ctrl-C and Ctrl-D act on it;
  // other keys were meant for the prompt.
  if (q && in_question_guard(now) && k.key != Key::escape && !k.is_ctrl('c') && !k.is_ctrl('d')) {
    type_ahead_key(k);
    kept_in_guard_ = true;
    // Typing that goes on was meant for the prompt: the guard lasts until
    // the keyboard has been quiet for its length.
    question_drawn_at_ = now;
    return;
  }
  if (search_ && search_key(k)) return;
  if (k.key == Key::enter && !k.mods.shift && !k.mods.alt) {
    if (q) {
      answer();
    } else {
      auto trimmed = text::trim_unicode_ws(buf_.text());
      if (trimmed.empty()) return;
      if (trimmed == "/exit" || trimmed == "/quit") {
        should_exit_ = true;
        send(InputEvent::exit());
        clear_input();
        end_browsing();
      } else {
        submit();
      }
    }
    return;
  }
  const bool plain = k.mods == term::Modifiers{};
  // A move shows the highlight (which stood, hidden, on the first option).
  if (plain && (k.key == Key::up || k.key == Key::down) && n_opts > 0) option_highlighted_ = true;
  if (plain && k.key == Key::up && (n_opts > 0 || (!q && !history_.empty()))) {
    if (n_opts > 0) {
      selected_option_ = selected_option_ == 0 ? 0 : selected_option_ - 1;
    } else {
      browse_back();
    }
    return;
  }
  if (plain && k.key == Key::down && (n_opts > 0 || (!q && history_index_))) {
    if (n_opts > 0) {
      selected_option_ = std::min(selected_option_ + 1, n_opts - 1);
    } else {
      browse_forward();
    }
    return;
  }
  if (k.key == Key::tab) {
    if (!q && !k.mods.ctrl && buf_.text().starts_with('/')) complete();
    return;
  }
  if (k.key == Key::escape) {
    // Esc also stops a running turn; the text it clears comes back with
    // Ctrl-Y.
    send(InputEvent::interrupt());
    buf_.apply(term::EditAction::kill_input);
    return;
  }
  if (k.is_ctrl('c')) return ctrl_c(now);
  if (k.is_ctrl('d') && buf_.empty()) {
    send(InputEvent::exit());
    should_exit_ = true;
    return;
  }
  if (k.is_ctrl('u')) history_index_.reset();
  if (q && question_digit(k)) return;
  if (!completions_.empty()) completions_.clear();
  edit(k);
}

bool ReplApp::search_key(const term::KeyEvent& k) {
  using term::Key;
  if (k.is_ctrl('r')) {
    if (!search_->query().empty()) {
      search_->next_older();
    } else if (!last_search_.empty()) {
      search_->set_query(last_search_);
    }
    return true;
  }
  if (k.key == Key::escape || k.is_ctrl('g')) {
    if (!search_->query().empty()) last_search_ = search_->query();
    search_.reset();
    return true;
  }
  if (k.key == Key::backspace || k.is_ctrl('h')) {
    search_->erase_last();
    return true;
  }
  if ((k.key == Key::character && !k.mods.ctrl && !k.mods.alt) || k.key == Key::paste) {
    std::string add = term::clean_inserted(k.text);
    std::erase(add, '\n');
    search_->append(add);
    return true;
  }
  // Any other key takes the match into the input and then acts as usual
  // (Enter submits it).
  if (!search_->query().empty()) last_search_ = search_->query();
  if (auto e = search_->entry()) {
    if (!history_index_) stashed_input_ = buf_.text();
    history_index_ = e;
    buf_.set(history_[*e], search_->pos());
  }
  search_.reset();
  return false;
}

void ReplApp::print_output(const OutputMessage& msg) {
  if (!msg.stream) {
    flush_partial();
    printed_.push_back(msg.text);
    return;
  }
  // Only the new text can hold the line end: a long line is not searched
  // again with every piece of it.
  if (msg.text.find('\n') == std::string::npos) {
    partial_ += msg.text;
    return;
  }
  partial_ += msg.text;
  auto nl = partial_.rfind('\n');
  printed_.push_back(partial_.substr(0, nl));
  partial_.erase(0, nl + 1);
}

void ReplApp::flush_partial() {
  if (partial_.empty()) return;
  printed_.push_back(std::move(partial_));
  partial_.clear();
}

void ReplApp::on_tick(Clock::time_point now) {
  while (auto msg = ctx_.output_lines->try_recv()) print_output(*msg);
  while (auto cmd = ctx_.commands->try_recv()) {
    switch (cmd->kind) {
      case UiCommand::Kind::SetStatusLine: status_line_ = cmd->text; break;
      case UiCommand::Kind::ClearQuestion: clear_question(now); break;
      case UiCommand::Kind::ShowQuestion:
        if (cmd->question) show_question(std::move(*cmd->question), now);
        break;
      case UiCommand::Kind::SetPermissionMode: permission_mode_ = cmd->text; break;
      case UiCommand::Kind::ShowMenu:
        close_menu(std::nullopt);
        if (cmd->menu) {
          menu_.emplace(std::move(cmd->menu->spec));
          menu_reply_ = std::move(cmd->menu->reply);
        }
        break;
    }
  }
  std::size_t t = tick_++;
  if (!spinner_hidden_) spinner_line_ = spinner_line(ctx_.spinner, t, now);
}

std::vector<std::string> ReplApp::take_printed() {
  std::vector<std::string> out;
  out.swap(printed_);
  return out;
}

namespace {
// Cuts plain text into rows of at most `width` columns.
std::vector<std::string> wrap_plain(std::string_view s, std::size_t width) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string row;
    std::size_t cols = 0;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t next = next_scalar_boundary(line, i);
      std::string_view ch = line.substr(i, next - i);
      std::size_t w = display_width(ch);
      if (cols + w > width && !row.empty()) {
        rows.push_back(std::move(row));
        row.clear();
        cols = 0;
      }
      row += ch;
      cols += w;
      i = next;
    }
    rows.push_back(std::move(row));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rows;
}
// A styled row cut to `width` columns: escape sequences are kept whole and
// take no room; a cut row ends with a reset. Every row of the live area must
// fit its terminal row, or the rows below it are drawn one row off.
std::string fit_styled(std::string_view s, std::size_t width) {
  if (display_width(s) <= width) return std::string(s);
  std::string out;
  std::size_t cols = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && (static_cast<unsigned char>(s[j]) < 0x40 || static_cast<unsigned char>(s[j]) > 0x7e)) ++j;
      j = std::min(j + 1, s.size());
      out += s.substr(i, j - i);
      i = j;
      continue;
    }
    std::size_t next = next_scalar_boundary(s, i);
    std::size_t w = display_width(s.substr(i, next - i));
    if (cols + w > width) break;
    out += s.substr(i, next - i);
    cols += w;
    i = next;
  }
  return out + std::string(term::sgr::kReset);
}

// The rows of a question: its title, description and prompt, then its
// options. With a row budget each option takes one row and, when they do
// not all fit, a window of them around the highlighted one shows with a
// note of how many more stand above and below.
std::vector<std::string> question_block(const QuestionPromptView& q, std::size_t selected, std::size_t width,
                                        std::optional<std::size_t> budget) {
  const std::string cyan = term::sgr::fg256(14);
  auto styled = [&](std::string_view row) { return fmt::format("{}{}{}", cyan, row, term::sgr::kReset); };
  std::vector<std::string> head;
  if (q.title && !q.title->empty()) head.push_back(fmt::format("[{}]", *q.title));
  if (q.description && !q.description->empty()) head.push_back(*q.description);
  head.push_back(fmt::format("{}/{}  {}", q.index + 1, std::max<std::size_t>(q.total, 1), q.prompt));
  auto option = [&](std::size_t i) {
    const auto& o = q.options[i];
    return fmt::format("{} {}. {}{}{}", i == selected ? ">" : " ", i + 1, o.label, o.recommended ? " recommended" : "",
                       o.description && !o.description->empty() ? " - " + *o.description : "");
  };
  std::vector<std::string> out;
  for (const auto& line : head)
    for (auto& row : cli::format::wrap_at_words(line, width)) out.push_back(styled(row));
  const std::size_t n = q.options.size();
  // What typed text the question takes, when it says.
  std::vector<std::string> hint;
  if (q.multi_select && n > 0)
    for (auto& row : cli::format::wrap_at_words("(pick one or more: numbers separated by commas, then Enter)", width))
      hint.push_back(styled(row));
  if (q.custom_input_hint && !q.custom_input_hint->empty())
    for (auto& row : cli::format::wrap_at_words(fmt::format("({})", *q.custom_input_hint), width))
      hint.push_back(styled(row));
  if (!budget) {
    for (std::size_t i = 0; i < n; ++i)
      for (auto& row : cli::format::wrap_at_words(option(i), width)) out.push_back(styled(row));
    out.insert(out.end(), hint.begin(), hint.end());
    return out;
  }
  const std::size_t fixed = out.size() + hint.size();
  const std::size_t room = *budget > fixed ? *budget - fixed : 0;
  std::size_t first = 0;
  std::size_t shown = n;
  if (n > room) {
    shown = room > 2 ? room - 2 : 1;
    const std::size_t sel = std::min(selected, n - 1);
    first = sel >= shown ? sel + 1 - shown : 0;
  }
  if (first > 0) out.push_back(fit_styled(fmt::format("{}  ↑ {} more{}", cyan, first, term::sgr::kReset), width));
  for (std::size_t i = first; i < first + shown; ++i) out.push_back(fit_styled(styled(option(i)), width));
  if (first + shown < n)
    out.push_back(fit_styled(fmt::format("{}  ↓ {} more{}", cyan, n - first - shown, term::sgr::kReset), width));
  out.insert(out.end(), hint.begin(), hint.end());
  return out;
}
}  // namespace

Frame ReplApp::render(std::size_t width) const {
  Frame f;
  f.width = width;
  std::size_t w = std::max<std::size_t>(width, 1);
  const std::string grey = term::sgr::fg256(8);
  auto add_styled = [&](std::string_view body, std::string_view style) {
    for (auto& row : cli::format::wrap_at_words(body, w))
      f.lines.push_back(fmt::format("{}{}{}", style, row, term::sgr::kReset));
  };
  if (!partial_.empty()) {
    std::string clean;
    for (char c : partial_) clean += (static_cast<unsigned char>(c) < 0x20 && c != '\n') ? ' ' : c;
    for (auto& row : wrap_plain(clean, w)) f.lines.push_back(row);
  }
  if (!spinner_line_.empty()) f.lines.push_back(fit_styled(spinner_line_, w));
  const std::size_t question_at = f.lines.size();
  std::size_t question_rows = 0;
  if (question_) {
    auto rows = question_block(*question_, shown_option(), w, std::nullopt);
    question_rows = rows.size();
    f.lines.insert(f.lines.end(), rows.begin(), rows.end());
    if (kept_in_guard_) f.lines.push_back(fit_styled(term::kKeptTypeAheadNote, w));
  }
  if (menu_) {
    for (const auto& row : menu_->lines()) f.lines.push_back(fit_styled(row, w));
  }
  if (!status_line_.empty()) add_styled(status_line_, grey);
  std::string rule;
  for (std::size_t i = 0; i < width; ++i) rule += "─";
  f.lines.push_back(fmt::format("{}{}{}", grey, rule, term::sgr::kReset));

  // The input box: the prefix, then the input wrapped beside it.
  // While Ctrl-R searches, the search prompt and the matched entry.
  std::string search_prompt = search_ ? search_->prompt() : std::string();
  std::string_view prefix = search_ ? std::string_view(search_prompt) : question_ ? "❓ " : "❯ ";
  const bool show_match = search_ && search_->entry();
  const std::string& shown = show_match ? history_[*search_->entry()] : buf_.text();
  const std::size_t at = show_match ? search_->pos() : buf_.cursor();
  std::size_t pw = display_width(prefix);
  std::size_t avail = w > pw + 1 ? w - pw : 1;
  std::size_t first_row = f.lines.size();
  std::size_t row = 0;
  std::size_t start = 0;
  for (;;) {
    auto nl = shown.find('\n', start);
    std::size_t end = nl == std::string::npos ? shown.size() : nl;
    std::string_view line = std::string_view(shown).substr(start, end - start);
    std::string cur;
    std::size_t cols = 0;
    bool cursor_here = at >= start && at <= end;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (cursor_here && start + i == at) {
        f.cursor_row = first_row + row;
        f.cursor_col = pw + cols;
        if (cols >= avail) {  // the cursor opens the next row
          f.cursor_row += 1;
          f.cursor_col = pw;
        }
      }
      if (i == line.size()) break;
      std::size_t next = next_scalar_boundary(line, i);
      // A tab shows as one space: the terminal's tab stops would move the
      // cursor off the column counted here.
      std::string_view ch = line[i] == '\t' ? std::string_view(" ") : line.substr(i, next - i);
      std::size_t cw = display_width(ch);
      if (cols + cw > avail && !cur.empty()) {
        f.lines.push_back(fmt::format("{}{}", row == 0 ? std::string(prefix) : std::string(pw, ' '), cur));
        ++row;
        cur.clear();
        cols = 0;
        if (cursor_here && start + i == at) {
          f.cursor_row = first_row + row;
          f.cursor_col = pw;
        }
      }
      cur += ch;
      cols += cw;
      i = next - 1;
    }
    f.lines.push_back(fmt::format("{}{}", row == 0 ? std::string(prefix) : std::string(pw, ' '), cur));
    ++row;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (f.cursor_row >= first_row + row) {
    f.lines.push_back(std::string(pw, ' '));
  }
  const std::size_t input_end = f.lines.size();
  f.lines.push_back(fmt::format("{}{}{}", grey, rule, term::sgr::kReset));
  add_styled(fmt::format("  ⏵⏵ {} · /help · /exit to quit", permission_mode_), grey);
  if (screen_rows_ > 1 && f.lines.size() > screen_rows_ - 1) {
    // An input taller than the screen shows the rows around the cursor:
    // a live area that outgrew the screen would push its top rows into the
    // scrollback, where no redraw or clearing reaches them.
    const std::size_t input_rows = input_end - first_row;
    const std::size_t others = f.lines.size() - input_rows;
    const std::size_t room = std::max<std::size_t>(screen_rows_ - 1 > others ? screen_rows_ - 1 - others : 1, 1);
    if (input_rows > room) {
      const std::size_t at_row = f.cursor_row - first_row;
      const std::size_t top = at_row >= room ? at_row + 1 - room : 0;
      auto begin = f.lines.begin() + static_cast<std::ptrdiff_t>(first_row);
      f.lines.erase(begin + static_cast<std::ptrdiff_t>(top + room), begin + static_cast<std::ptrdiff_t>(input_rows));
      f.lines.erase(begin, begin + static_cast<std::ptrdiff_t>(top));
      f.cursor_row -= top;
    }
  }
  if (question_ && screen_rows_ > 1 && f.lines.size() >= screen_rows_) {
    // Too tall for the screen: the options scroll, the rest stays.
    const std::size_t others = f.lines.size() - question_rows;
    const std::size_t budget = screen_rows_ - 1 > others ? screen_rows_ - 1 - others : 0;
    auto rows = question_block(*question_, shown_option(), w, budget);
    auto at = f.lines.begin() + static_cast<std::ptrdiff_t>(question_at);
    f.lines.erase(at, at + static_cast<std::ptrdiff_t>(question_rows));
    f.lines.insert(f.lines.begin() + static_cast<std::ptrdiff_t>(question_at), rows.begin(), rows.end());
    f.cursor_row = f.cursor_row + rows.size() - question_rows;
  }
  return f;
}

// ---- inline renderer ----

std::string InlineRenderer::move_to(std::size_t target) {
  std::string out;
  if (target < row_) {
    out += fmt::format("\x1b[{}A", row_ - target);
  } else if (target > row_) {
    // Rows below the drawn ones may not exist yet: line feeds make them.
    std::size_t existing = shown_.empty() ? 0 : shown_.size() - 1;
    std::size_t down = std::min(target, std::max(existing, row_)) - row_;
    if (down > 0) out += fmt::format("\x1b[{}B", down);
    for (std::size_t r = row_ + down; r < target; ++r) out += "\n";
  }
  out += '\r';
  row_ = target;
  return out;
}

std::string InlineRenderer::erase_reflowed(std::size_t width) {
  auto rows_at = [&](std::size_t cols) { return cols <= width ? std::size_t{1} : (cols + width - 1) / width; };
  std::size_t up = 0;
  for (std::size_t i = 0; i < row_ && i < shown_.size(); ++i) up += rows_at(display_width(shown_[i]));
  // The cursor's own row may have been cut too: the cursor went with its cell.
  up += col_ / width;
  std::string out = "\r";
  if (up > 0) out += fmt::format("\x1b[{}A", up);
  out += "\x1b[J";
  shown_.clear();
  row_ = 0;
  col_ = 0;
  return out;
}

void InlineRenderer::draw(const std::vector<std::string>& above, const Frame& frame) {
  std::string out;
  if (frame.width != 0 && width_ != 0 && frame.width != width_ && !shown_.empty()) out += erase_reflowed(frame.width);
  if (frame.width != 0) width_ = frame.width;
  if (!above.empty()) {
    out += move_to(0);
    out += "\x1b[J";
    for (const auto& line : above) {
      out += line;
      out += "\x1b[0m\n";
    }
    shown_.clear();
    row_ = 0;
  }
  for (std::size_t i = 0; i < frame.lines.size(); ++i) {
    if (i < shown_.size() && shown_[i] == frame.lines[i]) continue;
    out += move_to(i);
    out += "\x1b[2K";
    out += frame.lines[i];
  }
  if (frame.lines.size() < shown_.size()) {
    out += move_to(frame.lines.size());
    out += "\x1b[J";
  }
  shown_ = frame.lines;
  std::size_t cursor_row = std::min(frame.cursor_row, shown_.empty() ? 0 : shown_.size() - 1);
  // An unchanged frame with the cursor where it was is not written at all:
  // an idle interface stays silent on the wire.
  if (out.empty() && cursor_row == row_ && frame.cursor_col == col_) return;
  out += move_to(cursor_row);
  if (frame.cursor_col > 0) out += fmt::format("\x1b[{}C", frame.cursor_col);
  col_ = frame.cursor_col;
  io_.write(out);
  io_.flush();
}

void InlineRenderer::erase() {
  std::string out = move_to(0);
  out += "\x1b[J";
  io_.write(out);
  io_.flush();
  shown_.clear();
  row_ = 0;
  col_ = 0;
}

void InlineRenderer::finish() {
  std::string out = move_to(shown_.empty() ? 0 : shown_.size() - 1);
  out += "\n";
  io_.write(out);
  io_.flush();
  shown_.clear();
  row_ = 0;
  col_ = 0;
}

// ---- thread ----

namespace {

// The interface as the keyboard's owner: a foreground reader on another
// thread (the pager, $EDITOR, a line prompt) asks it to suspend; the
// interface thread erases its live area, puts the terminal mode back, says
// so, and waits until the reader is done.
class InterfaceOwner final : public term::TerminalOwner {
 public:
  void release() override {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    requested_ = true;
    changed_.wait(lock, [&] { return suspended_ || stopped_; });
  }
  void reclaim() override {
    std::lock_guard lock(mutex_);
    requested_ = false;
    changed_.notify_all();
  }
  // The interface thread's side.
  bool suspend_requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  void suspend_until_reclaimed() {
    std::unique_lock lock(mutex_);
    suspended_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !requested_; });
    suspended_ = false;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool suspended_ = false;
  bool stopped_ = false;
};

// Rows between the first row of the live area on standard output and the
// cursor, for the exit action; -1 while no live area is drawn there.
std::atomic<int> g_live_rows_above{-1};

// An exit action (support/exit_actions.h): on SIGTERM and the like the live
// area is erased, so the shell's prompt starts where it began instead of
// inside the frame. Async-signal-safe: formats into a local buffer.
void erase_live_area_at_exit() noexcept {
  int up = g_live_rows_above.exchange(-1);
  if (up >= 0) term::erase_rows_at_exit(up);
}

}  // namespace

namespace {
// The rows of standard output's terminal, or 0.
std::size_t screen_rows() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}
}  // namespace

bool run_repl_ui_with(term::TerminalIo& io, ReplContext ctx, std::string_view banner) {
  auto out = ctx.output_lines;
  auto cmds = ctx.commands;
  auto events = ctx.input_events;
  bool ok = true;
  auto owner = std::make_shared<InterfaceOwner>();
  {
    term::OwnerRegistration registration(owner);
    bool raw = io.enter_raw_mode();
    io.write(std::string(banner) + "\n");
    io.flush();
    ReplApp app(std::move(ctx));
    InlineRenderer renderer(io);
    term::KeyDecoder decoder;
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now() + kTick;
    const bool on_stdout = &io == &term::stdio_terminal();
    if (on_stdout) {
      static const bool registered = support::exit_actions::add(erase_live_area_at_exit);
      (void)registered;
    }
    auto publish = [&] {
      if (!on_stdout) return;
      auto row = renderer.cursor_row();
      g_live_rows_above.store(row ? static_cast<int>(*row) : -1);
    };
    renderer.draw({}, app.render(io.columns()));
    publish();
    // A child that ends (an MCP server stopped by a command, a tool's
    // process) may have put back the terminal mode it saw when it started:
    // the interface's own mode is asserted again after each.
    auto children_seen = support::process::children_reaped();
    while (!app.should_exit()) {
      if (auto reaped = support::process::children_reaped(); raw && reaped != children_seen) {
        children_seen = reaped;
        io.reassert_raw_mode();
      }
      if (owner->suspend_requested()) {
        // What was sent before the hand-over shows above, then the live
        // area goes; it is drawn afresh where the reader left the cursor.
        app.on_tick(Clock::now());
        renderer.draw(app.take_printed(), app.render(io.columns()));
        renderer.erase();
        publish();
        if (raw) io.leave_raw_mode();
        owner->suspend_until_reclaimed();
        raw = io.enter_raw_mode();
        decoder = term::KeyDecoder{};
        renderer.draw(app.take_printed(), app.render(io.columns()));
        publish();
        continue;
      }
      auto now = Clock::now();
      // Rounded up: a wait cut down to whole milliseconds would end early,
      // find the tick not yet due, and spin on zero-length waits.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - now);
      if (wait.count() < 0) wait = std::chrono::milliseconds(0);
      if (decoder.has_pending()) wait = std::min(wait, term::kEscapeTimeout);
      auto r = io.read(wait);
      if (r.error) {
        ok = false;
        break;
      }
      std::vector<term::KeyEvent> keys = r.bytes.empty() ? decoder.flush_pending() : decoder.feed(r.bytes);
      for (const auto& k : keys) {
        app.on_key(k, Clock::now());
        if (app.should_exit()) break;
        if (app.take_suspend() && on_stdout) {
          // Ctrl-Z: the screen and the terminal's mode go back to the shell
          // until fg, then the live area is drawn afresh where it left it.
          renderer.erase();
          publish();
          if (raw) io.leave_raw_mode();
          term::suspend_process();
          raw = io.enter_raw_mode();
          decoder = term::KeyDecoder{};
          renderer.draw(app.take_printed(), app.render(io.columns()));
          publish();
        }
      }
      if (r.eof && !app.should_exit()) {
        // The terminal went away: leave as Ctrl-D does.
        app.on_key(term::KeyEvent{term::Key::character, {.shift = false, .alt = false, .ctrl = true}, "d"},
                   Clock::now());
      }
      if (Clock::now() >= next_tick) {
        app.on_tick(Clock::now());
        next_tick = std::max(next_tick + kTick, Clock::now());
      }
      if (app.should_exit()) {
        // Nothing sent before the exit is lost.
        app.on_tick(Clock::now());
        app.flush_partial();
        app.hide_spinner();
      }
      app.set_screen_rows(screen_rows());
      renderer.draw(app.take_printed(), app.render(io.columns()));
      publish();
      if (cmds->is_closed() && !app.should_exit()) {
        // The dispatcher is leaving by another road: show what it sent last.
        app.on_tick(Clock::now());
        app.flush_partial();
        app.hide_spinner();
        renderer.draw(app.take_printed(), app.render(io.columns()));
        break;
      }
    }
    if (on_stdout) g_live_rows_above.store(-1);
    renderer.finish();
    owner->stop();
    if (raw) io.leave_raw_mode();
  }
  events->close();
  out->close();
  cmds->close();
  // A menu asked for too late to be shown is cancelled, not waited on.
  while (auto cmd = cmds->try_recv()) {
    if (cmd->menu && cmd->menu->reply) cmd->menu->reply->close();
  }
  return ok;
}

namespace {

// Outside text made safe for a line above the live area, with velq's own
// colours (SGR sequences) kept: anything else that could move the cursor or
// change the terminal's state is made visible.
std::string safe_stderr_line(std::string_view line) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b' || i + 1 >= line.size() || line[i + 1] != '[') continue;
    std::size_t j = i + 2;
    while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
    if (j >= line.size() || line[j] != 'm') continue;
    out += render::neutralize(line.substr(from, i - from), render::LineBreaks::visible);
    out += line.substr(i, j + 1 - i);
    from = j + 1;
    i = j;
  }
  out += render::neutralize(line.substr(from), render::LineBreaks::visible);
  return out;
}

// While the interface runs on a terminal, what is written to standard error
// (retry and trace lines, warnings, a child that inherited it) would land
// wherever the cursor is in the live area. Standard error becomes a pipe
// whose lines are printed above the live area instead; the terminal is
// standard error again when the interface ends.
class StderrAboveLiveArea {
 public:
  explicit StderrAboveLiveArea(OutputSender out) : out_(std::move(out)) {
    if (::isatty(STDERR_FILENO) != 1) return;
    int lines[2];
    if (::pipe2(lines, O_CLOEXEC) != 0) return;
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      ::close(lines[0]);
      ::close(lines[1]);
      return;
    }
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || ::dup2(lines[1], STDERR_FILENO) < 0) {
      for (int fd : {lines[0], lines[1], stop_[0], stop_[1], saved_}) {
        if (fd >= 0) ::close(fd);
      }
      saved_ = -1;
      return;
    }
    ::close(lines[1]);
    read_ = lines[0];
    reader_ = std::thread([this] { pump(); });
  }
  ~StderrAboveLiveArea() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    reader_.join();
    for (int fd : {read_, stop_[0], stop_[1]}) ::close(fd);
  }
  StderrAboveLiveArea(const StderrAboveLiveArea&) = delete;
  StderrAboveLiveArea& operator=(const StderrAboveLiveArea&) = delete;

 private:
  void pump() {
    std::string pending;
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{read_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // What was written before the end is still shown.
      bool stopping = (fds[1].revents & POLLIN) != 0;
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        ssize_t n = ::read(read_, buf, sizeof buf);
        if (n > 0) {
          pending.append(buf, static_cast<std::size_t>(n));
          for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            std::string_view line(pending.data(), nl);
            if (line.ends_with('\r')) line.remove_suffix(1);
            out_.println(safe_stderr_line(line));
          }
          continue;
        }
      }
      if (stopping) break;
    }
    if (!pending.empty()) out_.println(safe_stderr_line(pending));
  }

  OutputSender out_;
  int saved_ = -1;
  int read_ = -1;
  int stop_[2] = {-1, -1};
  std::thread reader_;
};

}  // namespace

ReplHandle spawn_repl_ui(std::string_view permission_mode, std::string_view banner, std::vector<std::string> history) {
  auto output = std::make_shared<OutputChannel>(kOutputCapacity);
  auto commands = std::make_shared<CommandChannel>(kCommandCapacity);
  auto events = std::make_shared<InputEventChannel>(kInputEventCapacity);
  SpinnerState spinner;
  ReplContext ctx{events, std::string(permission_mode), output, commands, spinner, std::move(history)};
  std::thread thread;
  try {
    thread = std::thread([ctx = std::move(ctx), banner = std::string(banner)]() mutable {
      pthread_setname_np(pthread_self(), "repl-ui");
      bool ok;
      {
        StderrAboveLiveArea stderr_above(OutputSender(ctx.output_lines));
        ok = run_repl_ui_with(term::stdio_terminal(), std::move(ctx), banner);
      }
      if (!ok) std::fputs("velq: the full-screen interface lost its terminal\n", stderr);
    });
  } catch (const std::system_error&) {
    std::fputs("spawn repl-ui thread\n", stderr);
    std::abort();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return ReplHandle{OutputSender(output), UiCommandSender(commands), events, spinner, std::move(thread)};
}

}  // namespace velq::repl_ui
