/*
 * Cleans a summary and then picks the lines that fit a budget. normalize collapses white space,
 * cuts long lines and drops duplicates; select_line_indexes then takes lines by rank, and
 * compress_summary joins them and adds a notice about the rest when there is room. Selection works
 * on normalized lines, so a line costs its length after the cut, while the input counts come from
 * the raw text.
 */
#include "runtime/session/summary_compression.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "support/text.h"

namespace runtime::summary_compression {
namespace {

using support::text::char_count;

// A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2.
std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? lines : lines + 1;
}

// Runs of Unicode white space become one space; the ends are trimmed.
std::string collapse_whitespace(std::string_view line) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < line.size()) {
    auto decoded = support::text::decode_utf8(line.substr(pos));
    // A decoded length of 0 is taken as one byte, so the loop moves forward whatever the bytes
    // are.
    std::size_t len = decoded.length ? decoded.length : 1;
    if (decoded.scalar && support::text::is_unicode_whitespace(*decoded.scalar)) {
      // White space is only remembered here and written before the next visible character. A
      // leading run finds out empty and a trailing run has no successor, so neither leaves a
      // space.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(support::text::to_utf8_lossy(line.substr(pos, len)));
    }
    pos += len;
  }
  return out;
}

NormalizedSummary normalize(std::string_view text, std::size_t max_line_chars) {
  NormalizedSummary result;
  std::unordered_set<std::string> seen;
  for (std::string_view raw : support::text::split_lines(text, support::text::CarriageReturn::drop_in_crlf)) {
    std::string line = collapse_whitespace(raw);
    if (line.empty()) continue;
    // The cut comes before the duplicate check, so long lines that differ only past the limit
    // count as duplicates. The key folds ASCII letters only, and the first spelling is kept.
    line = truncate_line(line, max_line_chars);
    std::string key = line;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!seen.insert(key).second) {
      ++result.removed_duplicate_lines;
      continue;
    }
    result.lines.push_back(std::move(line));
  }
  return result;
}

// Lower ranks are picked first. The colon test precedes the bullet test, so "- Notes:" ranks 1
// while "- fix the test" ranks 2.
int priority_of(std::string_view line) {
  static constexpr std::string_view kHeadings[] = {
      "- Scope:",        "- Current work:",     "- Pending work:", "- Key files referenced:",
      "- Tools mentioned:", "- Recent user requests:", "- Previously compacted context:",
      "- Newly compacted context:"};
  if (line == "Summary:" || line == "Conversation summary:") return 0;
  for (auto heading : kHeadings) {
    if (line.rfind(heading, 0) == 0) return 0;
  }
  if (!line.empty() && line.back() == ':') return 1;
  if (line.rfind("- ", 0) == 0) return 2;
  return 3;
}

bool fits(std::size_t lines, std::size_t chars, const SummaryCompressionBudget& budget) {
  // Joining n lines takes n - 1 newlines: two lines of 10 characters in total need a max_chars of
  // 11.
  return lines <= budget.max_lines && chars + (lines ? lines - 1 : 0) <= budget.max_chars;
}

}  // namespace

std::string truncate_line(std::string_view line, std::size_t max_chars) {
  if (max_chars == 0 || char_count(line) <= max_chars) return std::string(line);
  if (max_chars == 1) return "…";
  return support::text::truncate_chars(line, max_chars - 1) + "…";
}

std::vector<std::size_t> select_line_indexes(const std::vector<std::string>& lines,
                                             const SummaryCompressionBudget& budget) {
  std::set<std::size_t> chosen;
  std::size_t chosen_chars = 0;
  for (int priority = 0; priority <= 3; ++priority) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (chosen.count(i) || priority_of(lines[i]) != priority) continue;
      std::size_t chars = chosen_chars + char_count(lines[i]);
      // A line that does not fit is passed over without ending the search, as a later, shorter one
      // may still fit. The set keeps indexes ascending, which restores the text's order.
      if (fits(chosen.size() + 1, chars, budget)) {
        chosen.insert(i);
        chosen_chars = chars;
      }
    }
  }
  return std::vector<std::size_t>(chosen.begin(), chosen.end());
}

SummaryCompressionResult compress_summary(std::string_view text, const SummaryCompressionBudget& budget) {
  SummaryCompressionResult result;
  result.input_chars = char_count(text);
  result.input_lines = count_lines(text);
  NormalizedSummary normalized = normalize(text, budget.max_line_chars);
  result.removed_duplicate_lines = normalized.removed_duplicate_lines;
  if (normalized.lines.empty() || budget.max_chars == 0 || budget.max_lines == 0) {
    result.omitted_lines = normalized.lines.size();
    result.truncated = result.input_chars != 0;
    return result;
  }
  std::vector<std::string> output;
  for (std::size_t i : select_line_indexes(normalized.lines, budget)) output.push_back(normalized.lines[i]);
  // No line fitted whole: the first one is cut to the character budget, so that the summary is not
  // left empty.
  if (output.empty()) output.push_back(truncate_line(normalized.lines.front(), budget.max_chars));
  result.omitted_lines = normalized.lines.size() > output.size() ? normalized.lines.size() - output.size() : 0;
  if (result.omitted_lines > 0) {
    std::string notice = "- … " + std::to_string(result.omitted_lines) + " additional line(s) omitted.";
    std::size_t chars = char_count(notice);
    for (const auto& line : output) chars += char_count(line);
    if (fits(output.size() + 1, chars, budget)) output.push_back(std::move(notice));
  }
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (i) result.summary += '\n';
    result.summary += output[i];
  }
  result.compressed_chars = char_count(result.summary);
  result.compressed_lines = output.size();
  // The input is compared after trimming, so collapsed white space or a dropped duplicate sets the
  // flag even when omitted_lines is 0.
  result.truncated = result.summary != support::text::trim_unicode_ws(text);
  return result;
}

std::string compress_summary_text(std::string_view text) { return compress_summary(text, {}).summary; }

}  // namespace runtime::summary_compression
