// A scripted terminal and a small screen model for driving the editor and
// the full-screen view in tests.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/term/terminal.h"

namespace velq::term::testing {

// Replays input chunks, one per read; a chunk equal to kSilence answers a
// read with a time-out. After the chunks the input ends.
class FakeTerminal final : public TerminalIo {
 public:
  static constexpr std::string_view kSilence = "<silence>";

  explicit FakeTerminal(std::vector<std::string> chunks = {}, std::size_t columns = 80, bool tty = true)
      : chunks_(chunks.begin(), chunks.end()), columns_(columns), tty_(tty) {}

  ReadResult read(std::optional<std::chrono::milliseconds> timeout) override {
    if (before_read) before_read(read_marks.size());
    read_marks.push_back(output.size());
    if (chunks_.empty()) return ReadResult::end();
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    if (c == kSilence) return timeout ? ReadResult::timeout() : read(timeout);
    return ReadResult::data(std::move(c));
  }
  bool write(std::string_view bytes) override {
    output.append(bytes);
    return !fail_writes;
  }
  bool flush() override { return !fail_writes; }
  std::size_t columns() const override { return columns_; }
  bool is_terminal() const override { return tty_; }
  bool enter_raw_mode() override {
    ++raw_entered;
    in_raw = true;
    return true;
  }
  void leave_raw_mode() override { in_raw = false; }
  std::string take_waiting_input() override { return std::exchange(waiting, {}); }

  void push(std::string chunk) { chunks_.push_back(std::move(chunk)); }
  // A window resize: columns() answers `columns` from now on.
  void set_columns(std::size_t columns) { columns_ = columns; }

  std::string output;
  // Bytes that were typed before the editor read: taken on entering raw mode.
  std::string waiting;
  // output.size() at every read: output.substr(0, read_marks[k]) is the
  // screen as it stood while the editor waited for its k-th read.
  std::vector<std::size_t> read_marks;
  // Called with k before the k-th read, e.g. to resize between two keys.
  std::function<void(std::size_t)> before_read;
  bool fail_writes = false;
  int raw_entered = 0;
  bool in_raw = false;

 private:
  std::deque<std::string> chunks_;
  std::size_t columns_;
  bool tty_;
};

// Interprets the cursor movements, erasing and line feeds the editor and the
// view write (SGR is dropped) on a grid `width` wide that grows downwards.
class Screen {
 public:
  explicit Screen(std::size_t width) : width_(width) {}
  void feed(std::string_view bytes);
  // The rows with trailing blanks removed, trailing empty rows dropped.
  std::vector<std::string> rows() const;
  // A resize to `width` as terminals that reflow do (tmux, VTE, kitty): a
  // row holding more than `width` cells is split into several; the cursor
  // moves with its cell. Rows are never joined.
  void reflow(std::size_t width);
  std::size_t cursor_row() const { return row_; }
  std::size_t cursor_col() const { return col_; }

 private:
  void put(std::string cell);
  void ensure_row(std::size_t r);
  std::size_t width_;
  std::vector<std::vector<std::string>> grid_;
  std::size_t row_ = 0;
  std::size_t col_ = 0;
  bool wrap_pending_ = false;
};

}  // namespace velq::term::testing
