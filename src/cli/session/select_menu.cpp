#include "cli/session/select_menu.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/text.h"

namespace velq {

namespace {

void write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Rows of items shown at once; the window follows the highlighted row.
constexpr std::size_t kVisibleRows = 12;

}  // namespace

std::vector<std::size_t> fuzzy_filter(const std::vector<std::string>& items, std::string_view query) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::size_t q = 0;
    for (char c : items[i]) {
      if (q == query.size()) break;
      if (support::text::to_ascii_lower(c) == support::text::to_ascii_lower(query[q])) ++q;
    }
    if (q == query.size()) kept.push_back(i);
  }
  return kept;
}

std::expected<std::optional<std::size_t>, std::string> fuzzy_select_menu_on_terminal(
    const std::string& prompt, const std::vector<std::string>& items, std::size_t preselected) {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::unexpected(std::string(std::strerror(errno)));
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return std::unexpected(std::string(std::strerror(errno)));

  std::string query;
  auto shown = fuzzy_filter(items, query);
  // `cursor` indexes `shown`.
  std::size_t cursor = preselected < items.size() ? preselected : 0;
  std::size_t drawn_lines = 0;
  auto draw = [&] {
    std::string out;
    if (drawn_lines > 0) out += "\x1b[" + std::to_string(drawn_lines) + "A";
    out += "\r\x1b[J" + prompt + "\n> " + query + "\n";
    drawn_lines = 2;
    std::size_t first = cursor >= kVisibleRows ? cursor + 1 - kVisibleRows : 0;
    std::size_t last = std::min(shown.size(), first + kVisibleRows);
    for (std::size_t row = first; row < last; ++row) {
      const auto& item = items[shown[row]];
      out += (row == cursor ? "\x1b[1m❯ " + item + "\x1b[0m" : "  " + item) + "\n";
      ++drawn_lines;
    }
    if (shown.empty()) {
      out += "  \x1b[2m(no matches)\x1b[0m\n";
      ++drawn_lines;
    }
    write_all(out);
  };
  auto refilter = [&] {
    shown = fuzzy_filter(items, query);
    cursor = 0;
  };

  draw();
  std::expected<std::optional<std::size_t>, std::string> result = std::optional<std::size_t>{};
  for (;;) {
    unsigned char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(std::string(std::strerror(errno)));
      break;
    }
    if (n == 0 || c == 0x03) break;  // end of input or Ctrl-C
    if (c == '\r' || c == '\n') {
      if (!shown.empty()) result = std::optional<std::size_t>{shown[cursor]};
      break;
    }
    if (c == 0x1b) {
      // An arrow key arrives as ESC [ A/B; a lone Esc cancels.
      pollfd pfd{STDIN_FILENO, POLLIN, 0};
      if (::poll(&pfd, 1, 30) <= 0) break;
      unsigned char seq[2];
      if (::read(STDIN_FILENO, seq, 2) != 2 || seq[0] != '[') break;
      if (seq[1] == 'A' && cursor > 0) --cursor;
      if (seq[1] == 'B' && cursor + 1 < shown.size()) ++cursor;
    } else if (c == 0x7f || c == 0x08) {
      // Backspace removes one whole character of the filter.
      while (!query.empty() && (static_cast<unsigned char>(query.back()) & 0xC0) == 0x80) query.pop_back();
      if (!query.empty()) query.pop_back();
      refilter();
    } else if (c >= 0x20) {
      query.push_back(static_cast<char>(c));
      refilter();
    }
    draw();
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return result;
}

}  // namespace velq
