/*
 * Replays terminal output onto a grid of cells, so that a test can compare what a user would see
 * instead of raw escape sequences. feed splits the bytes into control sequences, CR, LF and
 * characters, and put stores each character at the cursor, one cell per decoded character. Cursor,
 * grid and pending wrap live on between feeds. reflow rebuilds the grid for a new width, and rows
 * gives the trimmed text.
 */
#include "fake_terminal.h"

#include <algorithm>

#include "support/text.h"

namespace velq::term::testing {

void Screen::ensure_row(std::size_t r) {
  while (grid_.size() <= r) grid_.emplace_back(width_, " ");
}

void Screen::put(std::string cell) {
  // A character in the last column leaves the cursor there and only notes the wrap; the next
  // character moves down first. At width 10, ten characters therefore fill one row without opening
  // a second.
  if (wrap_pending_) {
    wrap_pending_ = false;
    col_ = 0;
    ++row_;
  }
  ensure_row(row_);
  grid_[row_][col_] = std::move(cell);
  if (col_ + 1 >= width_) {
    wrap_pending_ = true;
  } else {
    ++col_;
  }
}

void Screen::feed(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size()) {
    char c = b[i];
    if (c == '\x1b' && i + 1 < b.size() && b[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < b.size() && (static_cast<unsigned char>(b[j]) < 0x40 || b[j] > 0x7e)) ++j;
      // A sequence cut off at the end of the input is dropped together with the rest, so callers
      // must feed each sequence whole.
      if (j >= b.size()) return;
      std::string params(b.substr(i + 2, j - i - 2));
      bool priv = !params.empty() && params[0] == '?';
      int n = 0;
      bool any = false;
      for (char p : params) {
        if (p >= '0' && p <= '9') {
          n = n * 10 + (p - '0');
          any = true;
        } else if (p == ';') {
          break;
        }
      }
      // Only the first parameter is read. A missing or zero count means 1, as for cursor movements
      // on real terminals.
      std::size_t count = any && n > 0 ? static_cast<std::size_t>(n) : 1;
      char fin = b[j];
      // Colour changes keep a pending wrap, since they do not move the cursor.
      if (!priv && fin != 'm') wrap_pending_ = false;
      ensure_row(row_);
      switch (priv ? '\0' : fin) {
        case 'A': row_ = row_ >= count ? row_ - count : 0; break;
        // Moving down stops at the last row that exists; only a line feed or a wrap adds rows.
        case 'B': row_ = std::min(row_ + count, grid_.size() - 1); break;
        case 'C': col_ = std::min(col_ + count, width_ - 1); break;
        case 'D': col_ = col_ >= count ? col_ - count : 0; break;
        case 'E': row_ = std::min(row_ + count, grid_.size() - 1); col_ = 0; break;
        case 'F': row_ = row_ >= count ? row_ - count : 0; col_ = 0; break;
        case 'G': col_ = std::min(count - 1, width_ - 1); break;
        case 'K': {
          int mode = any ? n : 0;
          // Mode 0 clears from the cursor to the end, mode 1 from the start through the cursor,
          // mode 2 the whole row.
          std::size_t from = mode == 0 ? col_ : 0;
          std::size_t to = mode == 1 ? col_ + 1 : width_;
          for (std::size_t k = from; k < to; ++k) grid_[row_][k] = ' ';
          break;
        }
        case 'J':
          for (std::size_t k = col_; k < width_; ++k) grid_[row_][k] = ' ';
          grid_.resize(row_ + 1);
          break;
        default: break;
      }
      i = j + 1;
      continue;
    }
    if (c == '\r') {
      col_ = 0;
      wrap_pending_ = false;
      ++i;
      continue;
    }
    if (c == '\n') {  // output processing maps it to CR LF
      col_ = 0;
      wrap_pending_ = false;
      ++row_;
      ensure_row(row_);
      ++i;
      continue;
    }
    auto d = support::text::decode_utf8(b.substr(i));
    // At least one byte is consumed, so undecodable input cannot stall the loop.
    std::size_t len = std::max<std::size_t>(1, d.length);
    put(std::string(b.substr(i, len)));
    i += len;
  }
}

void Screen::reflow(std::size_t width) {
  std::vector<std::vector<std::string>> grid;
  std::size_t row = 0;
  std::size_t col = 0;
  for (std::size_t r = 0; r < grid_.size(); ++r) {
    std::size_t used = grid_[r].size();
    while (used > 0 && grid_[r][used - 1] == " ") --used;
    // The cursor's cell counts as used even when blank, so the cursor has a row to land on after
    // the split.
    if (r == row_) used = std::max(used, col_ + 1);
    std::size_t first = grid.size();
    for (std::size_t from = 0; from == 0 || from < used; from += width) {
      std::vector<std::string> cells(width, " ");
      for (std::size_t k = from; k < std::min(used, from + width) && k < grid_[r].size(); ++k) cells[k - from] = grid_[r][k];
      grid.push_back(std::move(cells));
    }
    if (r == row_) {
      // A cursor in column 9 goes, at width 7, to the second piece of its row, column 2.
      row = first + col_ / width;
      col = col_ % width;
    }
  }
  grid_ = std::move(grid);
  width_ = width;
  row_ = row;
  col_ = col;
  wrap_pending_ = false;
}

std::vector<std::string> Screen::rows() const {
  std::vector<std::string> out;
  for (const auto& r : grid_) {
    std::string line;
    for (const auto& cell : r) line += cell;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace velq::term::testing
