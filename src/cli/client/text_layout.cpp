#include "cli/client/text_layout.h"

#include <fmt/format.h>

#include "cli/render/tool_result.h"
#include "support/text.h"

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

}  // namespace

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

std::size_t terminal_layout_width() { return layout_width(format::terminal_columns()); }

std::string ResponseGlyphState::apply(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + 64);
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    support::text::Utf8Decoded d = support::text::decode_utf8(chunk.substr(pos));
    std::string_view bytes = chunk.substr(pos, d.length);
    char32_t c = d.scalar.value_or(support::text::kReplacementChar);
    pos += d.length;

    if (c == U'\n' || c == U'\r') {
      out.append(bytes);
      column = 0;
      continue;
    }
    if (column == 0) {
      if (!glyph_shown) {
        out.append(kReplyBullet);
        glyph_shown = true;
      } else {
        out.append(kContinuationIndent);
      }
      column = 2;
    }
    if (c == U'\x1b') {
      out.append(bytes);
      inside_escape = true;
      continue;
    }
    if (inside_escape) {
      out.append(bytes);
      if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) inside_escape = false;
      continue;
    }
    if (column >= width) {
      out.push_back('\n');
      out.append(kContinuationIndent);
      column = 2;
    }
    out.append(bytes);
    column += 1;
  }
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
