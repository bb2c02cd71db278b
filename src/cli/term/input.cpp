#include "cli/term/input.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "cli/render/tool_format.h"
#include "cli/term/input_chrome.h"
#include "cli/term/input_guard.h"
#include "support/exit_actions.h"
#include "support/text.h"

namespace velq::input {

namespace text = support::text;

CommandList normalize_completions(const CommandList& list) {
  CommandList out;
  std::set<std::string> seen;
  for (const auto& [command, description] : list) {
    if (command.empty() || command[0] != '/') continue;
    if (!seen.insert(command).second) continue;
    out.emplace_back(command, description);
  }
  return out;
}

std::vector<Completion> complete_file_name(std::string_view word) {
  namespace fs = std::filesystem;
  std::string w(word);
  auto slash = w.rfind('/');
  std::string dir_text = slash == std::string::npos ? "" : w.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? w : w.substr(slash + 1);
  fs::path dir = dir_text.empty() ? fs::path(".") : fs::path(dir_text);
  std::vector<Completion> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(base)) continue;
    if (name.starts_with('.') && !base.starts_with('.')) continue;
    std::error_code dec;
    if (it->is_directory(dec)) name += '/';
    out.push_back({name, dir_text + name});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.replacement < b.replacement; });
  return out;
}

std::pair<std::size_t, std::vector<Completion>> SlashCommandHelper::complete(std::string_view line,
                                                                               std::size_t cursor) const {
  cursor = std::min(cursor, line.size());
  std::string_view before = line.substr(0, cursor);
  if ((before.starts_with("/export ") && cursor > 7) || (before.starts_with("/plugin install ") && cursor > 15)) {
    auto start = before.find_last_of(" \t");
    start = start == std::string_view::npos ? 0 : start + 1;
    return {start, complete_file_name(before.substr(start))};
  }
  std::vector<Completion> out;
  if (!line.empty() && cursor == line.size() && line[0] == '/') {
    for (const auto& [command, description] : completions_) {
      if (!std::string_view(command).starts_with(line)) continue;
      std::string display = description.empty() ? command : fmt::format("{:<24} — {}", command, description);
      out.push_back({std::move(display), command});
    }
  }
  return {0, std::move(out)};
}

std::string SlashCommandHelper::highlight(std::string_view line, std::size_t) {
  current_line_ = line;
  return std::string(line);
}

std::optional<EditCommand> AcceptNonEmpty::handle(const KeyContext& ctx) {
  if (text::trim_unicode_ws(ctx.line).empty()) return EditCommand{EditCommandKind::noop, {}};
  return EditCommand{EditCommandKind::accept_line, {}};
}

std::optional<EditCommand> UpArrowHandler::handle(const KeyContext& ctx) {
  if (!ctx.line.empty() && ctx.cursor > 0) return EditCommand{EditCommandKind::move_home, {}};
  return EditCommand{EditCommandKind::previous_history, {}};
}

std::optional<EditCommand> DownArrowHandler::handle(const KeyContext& ctx) {
  if (!ctx.line.empty() && ctx.cursor < ctx.line.size()) return EditCommand{EditCommandKind::move_end, {}};
  return EditCommand{EditCommandKind::next_history, {}};
}

std::optional<EditCommand> ImagePasteHandler::handle(const KeyContext&) {
  auto board = clipboard_ ? clipboard_() : clipboard::open_system_clipboard();
  if (!board || !*board) return std::nullopt;
  if (auto t = (*board)->read_text(); t && !t->empty()) return std::nullopt;
  auto image = (*board)->read_image();
  if (!image) return std::nullopt;
  auto registry = registry_ ? registry_() : runtime::image_registry::ImageRegistry::default_cache();
  if (!registry) return std::nullopt;
  auto registered = registry->register_rgba(image->width, image->height, image->rgba);
  if (!registered) return std::nullopt;
  auto loaded = registry->load(registered->hash);
  if (!loaded) return std::nullopt;
  std::lock_guard lock(images_->mu);
  if (!images_->images.contains(registered->hash)) {
    images_->images.emplace(registered->hash, std::make_pair(loaded->bytes, loaded->media_type));
    out_.write(fmt::format("\r\x1b[2K  \x1b[1m[Image #{}]\x1b[0m\n", registered->hash.substr(0, 12)));
    out_.flush();
  }
  return EditCommand{EditCommandKind::noop, {}};
}

namespace {

using support::text::next_scalar_boundary;
using support::text::prev_scalar_boundary;

using term::clean_inserted;

using ::velq::cli::format::display_width;

// The cells `text` takes from the start of a row on a terminal `width`
// wide, counting the cell a wide character leaves empty at the end of a row
// when it does not fit there and the terminal puts it on the next.
std::size_t placed_cells(std::string_view text, std::size_t width) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t next = next_scalar_boundary(text, i);
    const std::size_t w = display_width(text.substr(i, next - i));
    if (w > 1 && w <= width && pos % width + w > width) pos += width - pos % width;
    pos += w;
    i = next;
  }
  return pos;
}

// Rows that `cols` columns fill on a terminal `width` wide.
std::size_t rows_of(std::size_t cols, std::size_t width) { return cols == 0 ? 1 : (cols + width - 1) / width; }

// The text as it may reach the terminal: line feeds stay, tabs become
// spaces and every other control byte a "?". One byte for one byte, so
// offsets into the text stay valid. History entries of a resumed session and
// file names can hold anything, and must not drive the terminal.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\t') {
      c = ' ';
    } else if ((u < 0x20 && c != '\n') || u == 0x7f) {
      c = '?';
    }
  }
  return out;
}

// `s` cut to at most `cols` columns, ending in "…" when it was cut.
std::string fit_columns(std::string_view s, std::size_t cols) {
  if (display_width(s) <= cols) return std::string(s);
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t next = next_scalar_boundary(s, i);
    std::size_t w = display_width(s.substr(i, next - i));
    if (used + w + 1 > cols) break;
    out += s.substr(i, next - i);
    used += w;
    i = next;
  }
  return out + "…";
}

// The candidate list under the input: one row per candidate, the one in the
// buffer marked; `selected` == size() when the typed text is back in the
// buffer. Each row stays inside one terminal row.
std::vector<std::string> completion_rows(const std::vector<Completion>& candidates, std::size_t selected,
                                         std::size_t width) {
  std::vector<std::string> rows;
  std::size_t n = candidates.size();
  std::size_t first = 0;
  if (selected < n && selected >= kCompletionListRows) first = selected + 1 - kCompletionListRows;
  std::size_t last = std::min(n, first + kCompletionListRows);
  // The marker takes two columns; the last column stays free so that a row
  // never wraps.
  std::size_t room = width > 3 ? width - 3 : 1;
  for (std::size_t i = first; i < last; ++i) {
    std::string shown = fit_columns(printable(candidates[i].display), room);
    for (char& c : shown) {
      if (c == '\n') c = ' ';
    }
    rows.push_back(i == selected ? fmt::format("\x1b[1m> {}\x1b[0m", shown) : fmt::format("  {}", shown));
  }
  if (n > kCompletionListRows) rows.push_back(fmt::format("\x1b[2m  ({}-{} of {})\x1b[0m", first + 1, last, n));
  return rows;
}

}  // namespace

// Redraws the prompt, the buffer and the candidate list in place. The rows
// the prompt frame left under the prompt line are kept right under them:
// redrawn lower or higher when the input changes its height, left alone
// otherwise. Without a known frame only the rows drawn before are cleared,
// so whatever stands below survives.
class LineRenderer {
 public:
  explicit LineRenderer(std::vector<std::string> below) : below_(std::move(below)), rule_above_(!below_.empty()) {}

  // The cursor stands at the start of an empty prompt row with the frame
  // right under it.
  void restart() {
    rows_ = 1;
    cursor_row_ = 0;
    cursor_at_start();
  }
  std::vector<std::string>& below() { return below_; }

  // Moves the cursor to the start of the input's first row, for a line
  // printed in its place.
  bool to_top(term::TerminalIo& io) {
    std::string out = cursor_row_ > 0 ? fmt::format("\x1b[{}A\r", cursor_row_) : "\r";
    cursor_row_ = 0;
    cursor_at_start();
    return io.write(out) && io.flush();
  }
  // A line was printed over the first row and the cursor stands at the
  // start of the next one: the input starts there, one row nearer the frame.
  void line_printed_above() {
    if (rows_ > 0) --rows_;
    cursor_row_ = 0;
    cursor_at_start();
    rule_above_ = false;
  }

  // After the screen was given away (a suspend): nothing of the input or
  // the frame under it is on screen, and the cursor stands where the input
  // starts.
  void forget_drawn() {
    rows_ = 0;
    cursor_row_ = 0;
    width_ = 0;
    rule_above_ = false;
    cursor_at_start();
  }

  // The cursor's row below the input's first row.
  std::size_t cursor_row() const { return cursor_row_; }

  // False when the terminal could not be written.
  bool draw(term::TerminalIo& io, std::string_view prompt, std::string_view buf, std::size_t cursor,
            const std::vector<std::string>& list = {}) {
    std::size_t width = std::max<std::size_t>(io.columns(), 1);
    std::string out;
    if (width_ != 0 && width != width_) {
      out += erase_reflowed(width);
    } else {
      if (cursor_row_ > 0) out += fmt::format("\x1b[{}A", cursor_row_);
      out += '\r';
    }
    width_ = width;
    line_cols_.clear();

    std::string full = printable(std::string(prompt) + std::string(buf));
    std::size_t cursor_at = prompt.size() + cursor;
    window_to_screen(full, cursor_at, width, io.rows(), list.size());
    std::size_t row = 0;
    std::size_t cursor_row = 0;
    std::size_t cursor_col = 0;
    std::size_t start = 0;
    bool last = false;
    while (!last) {
      auto nl = full.find('\n', start);
      last = nl == std::string::npos;
      std::size_t end = last ? full.size() : nl;
      std::string_view line = std::string_view(full).substr(start, end - start);
      std::size_t cols = placed_cells(line, width);
      if (cursor_at >= start && cursor_at <= end) {
        std::size_t c = placed_cells(line.substr(0, cursor_at - start), width);
        cursor_row = row + c / width;
        cursor_col = c % width;
        cursor_line_ = line_cols_.size();
        cursor_cols_ = c;
        cursor_past_edge_ = last && c == cols && cols > 0 && cols % width == 0;
      }
      line_cols_.push_back(cols);
      out += line;
      // A full row is left alone: the cursor waits on its last cell, which
      // EL would erase.
      if (cols % width != 0 || cols == 0) out += "\x1b[K";
      std::size_t line_rows = rows_of(cols, width);
      if (last && cols > 0 && cols % width == 0) {
        // The cursor waits past the right edge; give it the next row.
        out += "\r\n\x1b[K";
        ++line_rows;
      }
      row += line_rows;
      if (!last) out += "\r\n";
      start = end + 1;
    }
    for (const auto& item : list) {
      out += "\r\n";
      out += item;
      std::size_t cols = display_width(item);
      if (cols % width != 0 || cols == 0) out += "\x1b[K";
      row += rows_of(cols, width);
    }

    std::size_t end_row = row - 1;
    if (!below_.empty() && row != rows_) {
      // Erase from the row under the input down, then put the frame there.
      out += "\r\n\x1b[J";
      for (std::size_t i = 0; i < below_.size(); ++i) {
        if (i > 0) out += "\r\n";
        out += below_[i];
        end_row += rows_of(display_width(below_[i]), width);
      }
    } else if (below_.empty() && row < rows_) {
      for (std::size_t r = row; r < rows_; ++r) out += "\r\n\x1b[2K";
      end_row = rows_ - 1;
    }
    out += '\r';
    if (end_row > cursor_row) out += fmt::format("\x1b[{}A", end_row - cursor_row);
    if (cursor_col > 0) out += fmt::format("\x1b[{}C", cursor_col);
    rows_ = row;
    cursor_row_ = cursor_row;
    return io.write(out) && io.flush();
  }

 private:
  // An input taller than the screen would scroll its first rows into the
  // scrollback, where no redraw reaches them (a cleared paste would stay
  // there): only the lines around the cursor that fit are drawn, with a
  // count of the lines left out above and below.
  void window_to_screen(std::string& full, std::size_t& cursor_at, std::size_t width, std::size_t screen_rows,
                        std::size_t list_rows) const {
    const std::size_t frame = below_.size() + list_rows + (rule_above_ ? 1 : 0) + 1;
    if (screen_rows == 0 || screen_rows <= frame + 3) return;
    const std::size_t budget = screen_rows - frame;
    struct Line {
      std::size_t start, end, rows;
    };
    std::vector<Line> lines;
    std::size_t total = 0;
    for (std::size_t start = 0;;) {
      const auto nl = full.find('\n', start);
      const std::size_t end = nl == std::string::npos ? full.size() : nl;
      const std::size_t cells = placed_cells(std::string_view(full).substr(start, end - start), width);
      lines.push_back({start, end, rows_of(cells, width)});
      total += lines.back().rows;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (total <= budget) return;
    std::size_t at = 0;
    while (at + 1 < lines.size() && cursor_at > lines[at].end) ++at;
    // Two rows for the counts; the cursor's line always shows.
    const std::size_t room = budget - 2;
    std::size_t first = at;
    std::size_t last = at;
    std::size_t used = lines[at].rows;
    for (bool grew = true; grew;) {
      grew = false;
      if (last + 1 < lines.size() && used + lines[last + 1].rows <= room) {
        used += lines[++last].rows;
        grew = true;
      }
      if (first > 0 && used + lines[first - 1].rows <= room) {
        used += lines[--first].rows;
        grew = true;
      }
    }
    std::string shown;
    if (first > 0) shown += fmt::format("… {} more lines above\n", first);
    const std::size_t offset = shown.size();
    shown += full.substr(lines[first].start, lines[last].end - lines[first].start);
    if (last + 1 < lines.size()) shown += fmt::format("\n… {} more lines below", lines.size() - 1 - last);
    cursor_at = offset + (cursor_at - lines[first].start);
    full = std::move(shown);
  }

  // The window changed width since the last draw, and terminals that reflow
  // (tmux, VTE, kitty) have rewrapped each drawn line to the new width: the
  // cursor now stands on another row of the input than the one it was left
  // on, and the rules are split or cut. Goes up from where the cursor went
  // to the first row of the input, or of the rule over the prompt when this
  // editor's frame is on screen, erases everything below and puts that rule
  // back at the new width; the frame under the input is drawn afresh.
  std::string erase_reflowed(std::size_t width) {
    std::size_t up = 0;
    for (std::size_t i = 0; i < cursor_line_ && i < line_cols_.size(); ++i) up += rows_of(line_cols_[i], width);
    // The cursor left on the row after a full last row stands on a line of
    // its own, under all of the cursor line's rows.
    up += cursor_past_edge_ ? rows_of(cursor_cols_, width) : cursor_cols_ / width;
    const bool framed = rule_above_ && below_[0] == input_chrome::frame_rule(width_);
    if (framed) up += rows_of(width_, width);
    std::string out = "\r";
    if (up > 0) out += fmt::format("\x1b[{}A", up);
    out += "\x1b[J";
    if (framed) {
      below_[0] = input_chrome::frame_rule(width);
      out += below_[0];
      // A rule exactly as wide as the window leaves the cursor on its last
      // cell; the line feed takes it to the prompt row.
      out += "\r\n";
    }
    rows_ = 0;
    cursor_row_ = 0;
    return out;
  }
  void cursor_at_start() {
    line_cols_.assign(1, 0);
    cursor_line_ = 0;
    cursor_cols_ = 0;
    cursor_past_edge_ = false;
  }

  std::vector<std::string> below_;
  // The frame's upper rule stands right over the first row of the input.
  bool rule_above_;
  std::size_t rows_ = 1;  // rows of prompt, buffer and list at the last draw; the frame starts under them
  std::size_t cursor_row_ = 0;
  // The layout of the last draw, in columns, for finding the cursor once the
  // terminal has rewrapped it: its width (0 before the first draw), the
  // columns of each line of prompt and buffer, and where the cursor stood.
  std::size_t width_ = 0;
  std::vector<std::size_t> line_cols_;
  std::size_t cursor_line_ = 0;
  std::size_t cursor_cols_ = 0;
  bool cursor_past_edge_ = false;
};

namespace {

// Rows between the input's first row on standard output and the cursor,
// while the editor reads a line there; -1 otherwise. For the exit action.
std::atomic<int> g_input_rows_above{-1};

// An exit action (support/exit_actions.h): a SIGTERM while a line is read
// erases the input and the frame under it, so the shell's next line starts
// on a clean row. Async-signal-safe.
void erase_input_at_exit() noexcept {
  int up = g_input_rows_above.exchange(-1);
  if (up >= 0) term::erase_rows_at_exit(up);
}

}  // namespace

LineEditor::LineEditor(std::string prompt, const CommandList& completions, EditorDeps deps)
    : prompt_(std::move(prompt)),
      helper_(completions),
      deps_(std::move(deps)),
      io_(deps_.terminal ? *deps_.terminal : term::stdio_terminal()) {
  if (!deps_.clock) deps_.clock = [] { return std::chrono::steady_clock::now(); };
}

void LineEditor::push_history(std::string_view line) {
  if (text::trim_unicode_ws(line).empty()) return;
  if (!history_.empty() && history_.back() == line) return;
  history_.emplace_back(line);
  if (history_.size() > kMaxHistory) history_.erase(history_.begin());
}

bool LineEditor::write(std::string_view bytes) { return io_.write(bytes) && io_.flush(); }

std::expected<ReadOutcome, IoError> LineEditor::read_piped() {
  if (!write(prompt_)) return std::unexpected(IoError{runtime::file_ops::IoErrorKind::other, "write failed"});
  for (;;) {
    auto nl = piped_.find('\n');
    if (nl != std::string::npos || (piped_eof_ && !piped_.empty())) {
      std::string line = nl == std::string::npos ? std::move(piped_) : piped_.substr(0, nl + 1);
      piped_ = nl == std::string::npos ? std::string() : piped_.substr(nl + 1);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      return Submit{std::move(line)};
    }
    if (piped_eof_) return Exit{};
    auto r = io_.read(std::nullopt);
    if (r.error) return std::unexpected(IoError{runtime::file_ops::IoErrorKind::other, *r.error});
    if (r.eof) piped_eof_ = true;
    piped_ += r.bytes;
  }
}

std::expected<ReadOutcome, IoError> LineEditor::read_line() {
  if (!io_.is_terminal()) return read_piped();
  const IoError write_error{runtime::file_ops::IoErrorKind::other, "failed to write to the terminal"};
  term::RawModeGuard raw(io_);
  if (raw.active()) {
    // Keys typed since the last read (while a command or a turn ran) came
    // through the terminal's own mode, whose CR-to-LF translation made their
    // Enter a line feed: as Enter they are kept, after any keys still unread.
    std::string waiting = io_.take_waiting_input();
    std::replace(waiting.begin(), waiting.end(), '\n', '\r');
    // Before them: what the turn's watcher or a dialogue kept aside, as
    // typed in raw mode.
    if (&io_ == &term::stdio_terminal()) waiting = term::take_type_ahead() + waiting;
    if (!waiting.empty()) {
      auto keys = decoder_.feed(waiting);
      unread_keys_.insert(unread_keys_.end(), keys.begin(), keys.end());
    }
  }
  LineRenderer renderer(input_chrome::take_rows_below_prompt(io_));
  helper_.clear_current_line();
  const bool on_stdout = &io_ == &term::stdio_terminal();
  if (on_stdout) {
    static const bool registered = support::exit_actions::add(erase_input_at_exit);
    (void)registered;
  }
  struct Unpublish {
    bool on;
    std::function<void()>* publish;
    ~Unpublish() {
      *publish = nullptr;
      if (on) g_input_rows_above.store(-1);
    }
  } unpublish{on_stdout, &publish_rows_};
  publish_rows_ = [&renderer, on_stdout] {
    if (on_stdout) g_input_rows_above.store(static_cast<int>(renderer.cursor_row()));
  };
  for (;;) {
    auto result = edit_line(renderer);
    switch (result.end) {
      case EditEnd::line:
        last_ctrl_c_.reset();
        push_history(result.line);
        return Submit{std::move(result.line)};
      case EditEnd::eof:
        helper_.clear_current_line();
        if (!write("\x1b[J\n")) return std::unexpected(write_error);
        return Exit{};
      case EditEnd::interrupted: {
        bool was_empty = helper_.current_line().empty();
        std::string out = "\x1b[1F\x1b[2K";
        if (was_empty) {
          auto now = deps_.clock();
          if (last_ctrl_c_ && now - *last_ctrl_c_ <= std::chrono::milliseconds(800)) {
            if (!write(out + "\x1b[J\n")) return std::unexpected(write_error);
            return Exit{};
          }
          last_ctrl_c_ = now;
          constexpr std::string_view kHint = "  \x1b[2mPress Ctrl-C again to exit\x1b[0m";
          out += fmt::format("\x1b[2E\x1b[2K{}\x1b[2F", kHint);
          // The hint stands where the mode line stood.
          if (renderer.below().size() >= 2) renderer.below()[1] = std::string(kHint);
        } else {
          last_ctrl_c_.reset();
        }
        if (!write(out)) return std::unexpected(write_error);
        renderer.restart();
        helper_.clear_current_line();
        continue;
      }
      case EditEnd::error:
        return std::unexpected(IoError{runtime::file_ops::IoErrorKind::other, result.error});
    }
  }
}

LineEditor::EditResult LineEditor::edit_line(LineRenderer& renderer) {
  // The kill text outlives the line, as readline's does; the rest starts
  // empty.
  term::EditBuffer& eb = edit_;
  eb.clear();
  std::optional<std::size_t> history_pos;
  std::string stashed;

  // Tab cycling: the candidates, which one is in the buffer (size() stands
  // for the text typed before the first Tab), where the replaced text starts
  // and that typed text. While it is active the candidates are listed under
  // the input; Esc or Ctrl-G puts the typed text back, any key other than
  // Tab and Shift-Tab keeps the candidate and then acts as usual.
  struct Cycle {
    std::vector<Completion> candidates;
    std::size_t index = 0;
    std::size_t start = 0;
    std::string original;
    bool active = false;
  } cycle;

  // Reverse incremental search (Ctrl-R), as readline's: the search text
  // narrows, Ctrl-R again goes to the next older match, Esc or Ctrl-G
  // leaves the buffer as it was, any other key takes the match into the
  // buffer and then acts as usual (Enter submits it). The buffer itself is
  // not touched while the search runs.
  std::optional<term::ReverseSearch> search;

  UpArrowHandler up;
  DownArrowHandler down;
  ImagePasteHandler paste(images_, deps_.clipboard, deps_.registry, io_);

  // Leaves the search with its match in the buffer, browsing at that entry.
  auto end_search = [&] {
    if (!search->query().empty()) last_search_ = search->query();
    if (auto e = search->entry()) {
      if (!history_pos) stashed = eb.text();
      history_pos = e;
      eb.set(history_[*e], search->pos());
    }
    search.reset();
  };

  auto put_candidate = [&](std::string_view text) {
    std::string t = eb.text();
    t.replace(cycle.start, eb.cursor() - cycle.start, text);
    eb.set(std::move(t), cycle.start + text.size());
  };
  auto step_cycle = [&](bool forward) {
    std::size_t slots = cycle.candidates.size() + 1;
    cycle.index = (cycle.index + (forward ? 1 : slots - 1)) % slots;
    put_candidate(cycle.index < cycle.candidates.size() ? cycle.candidates[cycle.index].replacement
                                                        : cycle.original);
  };

  // What the search shows: the matched entry, else the buffer.
  auto search_shown = [&]() -> std::pair<std::string_view, std::size_t> {
    if (auto e = search->entry()) return {history_[*e], search->pos()};
    return {eb.text(), eb.cursor()};
  };
  // The redraw hook's view of the line. Called for every redraw and before
  // a Ctrl-C, which may arrive in the same read as the keys before it.
  auto note_shown = [&] {
    if (search) {
      auto [shown, at] = search_shown();
      // A search text alone also counts as input for Ctrl-C.
      helper_.highlight(shown.empty() ? std::string_view(search->query()) : shown, at);
    } else {
      helper_.highlight(eb.text(), eb.cursor());
    }
  };
  auto redraw = [&] {
    note_shown();
    struct Published {
      const std::function<void()>& publish;
      ~Published() {
        if (publish) publish();
      }
    } published{publish_rows_};
    if (search) {
      auto [shown, at] = search_shown();
      return renderer.draw(io_, search->prompt(), shown, at);
    }
    return renderer.draw(
        io_, prompt_, eb.text(), eb.cursor(),
        cycle.active ? completion_rows(cycle.candidates, cycle.index, io_.columns()) : std::vector<std::string>{});
  };
  auto finish = [&] {
    eb.set_cursor(eb.text().size());
    cycle.active = false;
    return redraw() && write("\n");
  };
  auto show_history = [&](std::size_t pos) {
    history_pos = pos;
    eb.set(history_[pos]);
  };
  // Applies a handler's command; true when the line is accepted.
  auto apply = [&](const EditCommand& cmd) {
    switch (cmd.kind) {
      case EditCommandKind::accept_line: return true;
      case EditCommandKind::insert_text: eb.insert(cmd.text); break;
      case EditCommandKind::insert_newline: eb.apply(term::EditAction::insert_newline); break;
      case EditCommandKind::move_home: eb.set_cursor(0); break;
      case EditCommandKind::move_end: eb.set_cursor(eb.text().size()); break;
      case EditCommandKind::previous_history:
        if (history_.empty()) break;
        if (!history_pos) {
          stashed = eb.text();
          show_history(history_.size() - 1);
        } else if (*history_pos > 0) {
          show_history(*history_pos - 1);
        }
        break;
      case EditCommandKind::next_history:
        if (!history_pos) break;
        if (*history_pos + 1 < history_.size()) {
          show_history(*history_pos + 1);
        } else {
          history_pos.reset();
          eb.set(stashed);
        }
        break;
      case EditCommandKind::noop: break;
    }
    return false;
  };

  const EditResult write_failed{EditEnd::error, {}, "failed to write to the terminal"};
  if (!redraw()) return write_failed;
  for (;;) {
    // Keys that came in the same read as the Enter or Ctrl-C that ended the
    // last line are this line's first keys.
    std::vector<term::KeyEvent> events;
    term::ReadResult r;
    bool noticed = false;
    if (deps_.notices) {
      if (auto lines = deps_.notices(); !lines.empty()) {
        // Printed where the input starts; the input and its frame are drawn
        // afresh under them.
        std::string out = "\x1b[J";
        for (const auto& line : lines) out += line + "\r\n";
        if (!renderer.to_top(io_) || !write(out)) return write_failed;
        renderer.forget_drawn();
        noticed = true;
      }
    }
    if (!unread_keys_.empty()) {
      events.swap(unread_keys_);
    } else if (!noticed) {
      std::optional<std::chrono::milliseconds> wait;
      if (decoder_.has_pending()) {
        wait = term::kEscapeTimeout;
      } else if (deps_.notices) {
        wait = kNoticePoll;
      }
      r = io_.read(wait);
      if (r.error) return {EditEnd::error, {}, *r.error};
      events = r.eof || r.bytes.empty() ? decoder_.flush_pending() : decoder_.feed(r.bytes);
      // A quiet poll: nothing changed, nothing is drawn.
      if (events.empty() && !r.eof && !decoder_.has_pending() && r.bytes.empty()) continue;
    }
    auto keep_after = [&](std::size_t i) { unread_keys_.assign(events.begin() + i + 1, events.end()); };
    for (std::size_t i = 0; i < events.size(); ++i) {
      const term::KeyEvent& ev = events[i];
      using term::Key;
      if (ev.is_ctrl('c')) note_shown();
      if (search) {
        if (ev.is_ctrl('r')) {
          if (search->query().empty()) {
            if (last_search_.empty()) continue;
            search->set_query(last_search_);
          } else {
            search->next_older();
          }
          continue;
        }
        if (ev.key == Key::escape || ev.is_ctrl('g')) {
          if (!search->query().empty()) last_search_ = search->query();
          search.reset();
          continue;
        }
        if (ev.key == Key::backspace || ev.is_ctrl('h')) {
          search->erase_last();
          continue;
        }
        if ((ev.key == Key::character && !ev.mods.ctrl && !ev.mods.alt) || ev.key == Key::paste) {
          std::string add = clean_inserted(ev.text);
          std::erase(add, '\n');
          search->append(add);
          continue;
        }
        end_search();
      }
      if (cycle.active) {
        if (ev.key == Key::tab && !ev.mods.ctrl) {
          step_cycle(true);
          continue;
        }
        if (ev.key == Key::backtab) {
          step_cycle(false);
          continue;
        }
        if (ev.key == Key::escape || ev.is_ctrl('g')) {
          put_candidate(cycle.original);
          cycle.active = false;
          continue;
        }
        cycle.active = false;
      }
      KeyContext ctx{eb.text(), eb.cursor()};
      if (ev.key == Key::enter && !ev.mods.shift && !ev.mods.alt) {
        if (!text::trim_unicode_ws(eb.text()).empty()) {
          if (!finish()) return write_failed;
          keep_after(i);
          return {EditEnd::line, eb.text(), {}};
        }
      } else if ((ev.key == Key::up && ev.mods == term::Modifiers{}) || ev.is_ctrl('p')) {
        apply(ev.key == Key::up ? *up.handle(ctx) : EditCommand{EditCommandKind::previous_history, {}});
      } else if ((ev.key == Key::down && ev.mods == term::Modifiers{}) || ev.is_ctrl('n')) {
        apply(ev.key == Key::down ? *down.handle(ctx) : EditCommand{EditCommandKind::next_history, {}});
      } else if (ev.key == Key::paste) {
        // The handler may print a notice line where the input starts.
        if (!renderer.to_top(io_)) return write_failed;
        std::size_t images_before = 0;
        {
          std::lock_guard lock(images_->mu);
          images_before = images_->images.size();
        }
        auto decided = paste.handle(ctx);
        {
          std::lock_guard lock(images_->mu);
          if (images_->images.size() != images_before) renderer.line_printed_above();
        }
        if (decided) apply(*decided);
        eb.insert(clean_inserted(ev.text));
      } else if (ev.key == Key::tab && !ev.mods.ctrl) {
        auto [start, candidates] = helper_.complete(eb.text(), eb.cursor());
        if (!candidates.empty()) {
          cycle.candidates = std::move(candidates);
          cycle.index = 0;
          cycle.start = start;
          cycle.original = eb.text().substr(start, eb.cursor() - start);
          put_candidate(cycle.candidates[0].replacement);
          cycle.active = cycle.candidates.size() > 1;
        }
      } else if (ev.is_ctrl('c')) {
        // Leave only the prompt row, so that erasing it removes the whole
        // discarded input. The helper keeps the line for read_line's test.
        if (!renderer.draw(io_, prompt_, "", 0) || !write("\n")) return write_failed;
        keep_after(i);
        return {EditEnd::interrupted, {}, {}};
      } else if (auto action = term::find_action(term::KeyTable::classic, ev)) {
        switch (*action) {
          case term::EditAction::reverse_search: search.emplace(history_, history_pos); break;
          case term::EditAction::suspend:
            // Only velq's own terminal stops the process.
            if (&io_ != &term::stdio_terminal()) break;
            // The input goes from the screen while the shell has it; the
            // whole prompt is drawn afresh when velq is continued.
            if (!renderer.to_top(io_) || !write("\x1b[J")) return write_failed;
            io_.leave_raw_mode();
            term::suspend_process();
            io_.enter_raw_mode();
            renderer.forget_drawn();
            break;
          case term::EditAction::delete_forward_or_end:
            if (eb.empty()) {
              keep_after(i);
              return {EditEnd::eof, {}, {}};
            }
            eb.apply(*action);
            break;
          default: eb.apply(*action); break;
        }
      } else if (ev.key == Key::character && !ev.mods.ctrl && !ev.mods.alt) {
        eb.insert(clean_inserted(ev.text));
      }
    }
    if (r.eof && events.empty()) {
      // The input ended under us: what was typed is still a line.
      if (search) end_search();
      if (text::trim_unicode_ws(eb.text()).empty()) return {EditEnd::eof, {}, {}};
      if (!finish()) return write_failed;
      return {EditEnd::line, eb.text(), {}};
    }
    if (!redraw()) return write_failed;
  }
}

}  // namespace velq::input
