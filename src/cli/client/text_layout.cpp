#include "cli/client/text_layout.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "cli/render/tool_result.h"
#include "support/text.h"
#include "support/text_cells.h"

namespace velq::cli::api_client {
namespace {

std::size_t leading_spaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

std::size_t run_of(std::string_view text, char c) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == c) ++n;
  return n;
}

namespace text = support::text;

// Nothing but White_Space, read only as far as the first other character.
bool is_blank(std::string_view line) {
  while (!line.empty()) {
    auto d = text::decode_utf8(line);
    if (!d.scalar || !text::is_unicode_whitespace(*d.scalar)) return false;
    line.remove_prefix(d.length);
  }
  return true;
}

// The fence a line outside a fence opens, if any.
std::optional<OpenFence> opens_fence(std::string_view line) {
  std::size_t indent = leading_spaces(line);
  std::string_view rest = line.substr(indent);
  if (indent > 3 || rest.empty() || (rest[0] != '`' && rest[0] != '~')) return std::nullopt;
  std::size_t run = run_of(rest, rest[0]);
  if (run < 3) return std::nullopt;
  std::string_view info = rest.substr(run);
  if (rest[0] == '`' && info.find('`') != std::string_view::npos) return std::nullopt;
  return OpenFence{rest[0], run, std::string(info)};
}

// Whether a line inside `fence` closes it; stops at the first character
// that tells.
bool closes_fence(std::string_view line, const OpenFence& fence) {
  std::size_t indent = 0;
  while (indent < line.size() && indent <= 3 && line[indent] == ' ') ++indent;
  if (indent > 3) return false;
  std::string_view rest = line.substr(indent);
  std::size_t run = run_of(rest, fence.marker);
  if (run < fence.length) return false;
  return rest.substr(run).find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::string OpenFence::opening_line() const { return std::string(length, marker) + info + "\n"; }
std::string OpenFence::closing_line() const { return std::string(length, marker) + "\n"; }

std::optional<MarkdownCut> MarkdownCutScanner::scan(std::string_view buffer) {
  while (scanned_ < buffer.size()) {
    // The unfinished line's bytes looked through before hold no line feed:
    // a line that comes in many deltas is searched once, not once a delta.
    std::size_t nl = buffer.find('\n', std::max(scanned_, searched_));
    if (nl == std::string_view::npos) {
      searched_ = buffer.size();
      break;
    }
    std::string_view line = buffer.substr(scanned_, nl - scanned_);
    std::size_t end = nl + 1;
    scanned_ = end;
    if (!fence_) {
      if (auto opened = opens_fence(line)) {
        fence_ = std::move(opened);
      } else if (is_blank(line)) {
        cut_ = end;
      }
    } else if (closes_fence(line, *fence_)) {
      fence_.reset();
      cut_ = end;
    }
  }
  // The unfinished last line counts as it stands; it is looked at again
  // when more of it arrives.
  std::string_view tail = buffer.substr(scanned_);
  if (!tail.empty()) {
    // (A blank line never opens a fence.)
    bool cuts = fence_ ? closes_fence(tail, *fence_) : is_blank(tail);
    if (cuts) return MarkdownCut{buffer.size(), false, std::nullopt};
  }
  if (scanned_ - cut_.value_or(0) >= force_after_) return MarkdownCut{scanned_, true, fence_};
  if (cut_) return MarkdownCut{*cut_, false, std::nullopt};
  return std::nullopt;
}

void MarkdownCutScanner::consumed(std::size_t cut) {
  if (cut > scanned_) {
    // Cut at the end of an unfinished line: a blank one outside a fence or
    // a fence's closing line; either way the rest starts outside a fence.
    scanned_ = 0;
    searched_ = 0;
    fence_.reset();
  } else {
    scanned_ -= cut;
    searched_ = searched_ > cut ? searched_ - cut : 0;
  }
  cut_.reset();
}

std::optional<std::size_t> find_markdown_cut_point(std::string_view buffer) {
  std::optional<std::size_t> cut;
  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_len = 0;
  std::size_t pos = 0;
  while (pos < buffer.size()) {
    std::size_t nl = buffer.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? buffer.size() : nl + 1;
    std::string_view line = buffer.substr(pos, (nl == std::string_view::npos ? buffer.size() : nl) - pos);
    pos = end;

    std::size_t indent = leading_spaces(line);
    std::string_view rest = line.substr(indent);
    if (!in_fence) {
      if (indent <= 3 && !rest.empty() && (rest[0] == '`' || rest[0] == '~')) {
        std::size_t run = run_of(rest, rest[0]);
        bool backtick_info_has_backtick = rest[0] == '`' && rest.substr(run).find('`') != std::string_view::npos;
        if (run >= 3 && !backtick_info_has_backtick) {
          in_fence = true;
          fence_char = rest[0];
          fence_len = run;
          continue;
        }
      }
      if (support::text::trim_unicode_ws(line).empty()) cut = end;
      continue;
    }
    if (indent <= 3) {
      std::size_t run = run_of(rest, fence_char);
      if (run >= fence_len && rest.substr(run).find_first_not_of(" \t") == std::string_view::npos) {
        in_fence = false;
        cut = end;
      }
    }
  }
  return cut;
}

std::size_t layout_width(std::optional<std::size_t> terminal_columns) {
  if (!terminal_columns) return 80;
  return *terminal_columns >= 5 ? *terminal_columns : 4;
}

std::size_t terminal_layout_width() {
  if (::isatty(STDOUT_FILENO) != 1) return kUnlimitedWidth;
  return layout_width(format::terminal_columns());
}

void ResponseGlyphState::put_prefix(std::string& out) {
  if (column != 0) return;
  if (!glyph_shown) {
    out.append(kReplyBullet);
    glyph_shown = true;
  } else {
    out.append(kContinuationIndent);
  }
  column = 2;
}

// Writes the word, broken inside only where it is wider than a whole line.
void ResponseGlyphState::put_word(std::string& out) {
  if (column + word_cols_ <= width) {
    out += word_;
    column += word_cols_;
    return;
  }
  bool escape = false;
  for (std::size_t pos = 0; pos < word_.size();) {
    auto d = text::decode_utf8(std::string_view(word_).substr(pos));
    std::string_view bytes = std::string_view(word_).substr(pos, d.length);
    pos += d.length;
    char32_t c = d.scalar.value_or(text::kReplacementChar);
    if (escape || c == U'\x1b') {
      out += bytes;
      escape = c == U'\x1b' || !((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'));
      continue;
    }
    std::size_t w = d.scalar ? text::cell_width(c) : 1;
    if (column + w > width && column > kContinuationIndent.size()) {
      out.push_back('\n');
      out.append(kContinuationIndent);
      column = kContinuationIndent.size();
    }
    out += bytes;
    column += w;
  }
}

// Places what came since the last break opportunity: on this line when it
// fits, else on a new one without the spaces before it. At a line end,
// spaces that do not fit are dropped.
void ResponseGlyphState::commit(std::string& out, bool line_end) {
  if (spaces_.empty() && word_.empty()) return;
  put_prefix(out);
  const std::size_t indent = kContinuationIndent.size();
  if (word_.empty()) {
    if (line_end && column + space_cols_ > width) {
      out += space_escapes_;
    } else {
      out += spaces_;
      column += space_cols_;
    }
  } else if (column > indent && column + space_cols_ + word_cols_ > width) {
    out.push_back('\n');
    out.append(kContinuationIndent);
    column = indent;
    out += space_escapes_;
    put_word(out);
  } else {
    out += spaces_;
    column += space_cols_;
    put_word(out);
  }
  spaces_.clear();
  space_escapes_.clear();
  space_cols_ = 0;
  word_.clear();
  word_cols_ = 0;
}

std::string ResponseGlyphState::apply(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + 64);
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    text::Utf8Decoded d = text::decode_utf8(chunk.substr(pos));
    std::string_view bytes = chunk.substr(pos, d.length);
    char32_t c = d.scalar.value_or(text::kReplacementChar);
    pos += d.length;

    // Escapes go with what they stand in: the word, else the spaces.
    auto& group = word_.empty() ? spaces_ : word_;
    if (inside_escape || c == U'\x1b') {
      group += bytes;
      if (&group == &spaces_) space_escapes_ += bytes;
      inside_escape = c == U'\x1b' || !((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'));
      continue;
    }
    if (c == U'\n' || c == U'\r') {
      commit(out, true);
      out.append(bytes);
      column = 0;
      continue;
    }
    if (c == U' ' || c == U'\t') {
      if (!word_.empty()) commit(out, false);
      spaces_ += bytes;
      space_cols_ += 1;
      continue;
    }
    word_ += bytes;
    word_cols_ += d.scalar ? text::cell_width(c) : 1;
  }
  commit(out, false);
  return out;
}

std::expected<void, std::string> render_thinking_block_summary(output::OutputWriter& out,
                                                               std::optional<std::size_t> char_count, bool redacted) {
  std::string text;
  if (redacted) {
    text = "\n  \u25b6 Thinking block hidden by provider\n";
  } else if (char_count) {
    text = fmt::format("\n  \u25b6 Thinking ({} chars hidden)\n", *char_count);
  } else {
    text = "\n  \u25b6 Thinking hidden\n";
  }
  return out.write(text);
}

}  // namespace velq::cli::api_client
