/*
 * Walks UTF-8 text one decoded step at a time to split or decode it, and lays out report rows;
 * split pieces are views into the caller's text, which must outlive them.
 */
#include "commands/command_text.h"

#include <fmt/format.h>

#include "support/text.h"

namespace commands::detail {

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const support::text::Utf8Decoded d = support::text::decode_utf8(text.substr(pos));
    // An invalid sequence has no scalar, so it counts as part of a word and never as a separator.
    const bool space = d.scalar && support::text::is_unicode_whitespace(*d.scalar);
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += d.length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::u32string decode_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const support::text::Utf8Decoded d = support::text::decode_utf8(text.substr(pos));
    out.push_back(d.scalar.value_or(support::text::kReplacementChar));
    pos += d.length;
  }
  return out;
}

std::string report_row(std::string_view label, std::string_view value) {
  // The width is a minimum: a label of 17 or more characters is kept whole and the value follows
  // it directly.
  return fmt::format("  {:<17}{}", label, value);
}

}  // namespace commands::detail
