#pragma once

// Shrinks a multi-line summary to a budget of characters, lines and
// characters per line, keeping the most important lines first in their
// original order. Lengths are Unicode scalars. Pure; no state.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::summary_compression {

struct SummaryCompressionBudget {
  std::size_t max_chars = 1200;
  std::size_t max_lines = 24;
  std::size_t max_line_chars = 160;  // 0: lines are not cut
};

struct NormalizedSummary {
  std::vector<std::string> lines;
  std::size_t removed_duplicate_lines = 0;
};

struct SummaryCompressionResult {
  std::string summary;
  std::size_t input_chars = 0;
  std::size_t compressed_chars = 0;
  std::size_t input_lines = 0;
  std::size_t compressed_lines = 0;
  std::size_t removed_duplicate_lines = 0;
  std::size_t omitted_lines = 0;
  bool truncated = false;
};

SummaryCompressionResult compress_summary(std::string_view text, const SummaryCompressionBudget& budget);
std::string compress_summary_text(std::string_view text);
std::string truncate_line(std::string_view line, std::size_t max_chars);
std::vector<std::size_t> select_line_indexes(const std::vector<std::string>& lines,
                                             const SummaryCompressionBudget& budget);

}  // namespace runtime::summary_compression
