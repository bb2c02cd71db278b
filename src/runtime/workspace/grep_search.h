// The grep_search tool: a regular expression over the lines of files, as
// matching files, matching lines with context, or match counts, with paging.
//
// A model writes the pattern, so its cost must grow with the input, never
// exponentially: expressions run on RE2 (linear time), with Unicode classes
// for \d \s \w. PCRE2 takes only what RE2 cannot express (atomic groups,
// possessive repeats, Unicode \b on non-ASCII text), under match, depth and
// heap limits; a file where it hits one is reported in "errors" and the
// search goes on. Backreferences and look-around are refused.
//
// Only regular files are read (FIFOs and devices are skipped, checked on
// the opened descriptor), in bounded blocks: a line is held whole up to
// 8 MiB, a longer one only while it can hold no match. The abort signal is
// checked between blocks and between files. Files are searched on several
// threads; results come out in walk order whatever the thread timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/workspace/file_ops.h"
#include "support/workspace.h"

namespace support {
class AbortSignal;
}

namespace runtime::file_ops {

inline constexpr std::uint64_t kGrepDefaultHeadLimit = 250;

struct GrepOptions {
  // Where the search starts and a relative `path` is resolved.
  support::Workspace workspace;
  std::string pattern{};
  std::optional<std::string> path{};             // file or folder; absent: the current directory
  std::optional<std::string> glob{};             // filter on each file's whole path text
  std::optional<std::string> output_mode{};      // "content", "count", else files_with_matches
  std::optional<std::uint64_t> before{};         // "-B"
  std::optional<std::uint64_t> after{};          // "-A"
  std::optional<std::uint64_t> context_short{};  // "-C"
  std::optional<std::uint64_t> context{};
  std::optional<bool> line_numbers{};         // "-n", default true
  std::optional<bool> case_insensitive{};     // "-i"
  std::optional<std::string> file_type{};     // required extension, without the dot
  std::optional<std::uint64_t> head_limit{};  // 0: no limit; absent: 250
  std::optional<std::uint64_t> offset{};
  std::optional<bool> multiline{};  // "." also matches a line feed
};

struct GrepSearchOutput {
  std::string mode;
  std::vector<std::string> filenames;
  std::optional<std::string> content;
  std::optional<std::uint64_t> num_lines;
  std::optional<std::uint64_t> num_matches;
  std::optional<std::uint64_t> applied_limit;
  std::optional<std::uint64_t> applied_offset;
  // "<path>: <reason>" for each file that could not be searched to the end.
  std::vector<std::string> errors;
  bool operator==(const GrepSearchOutput&) const = default;
};

// "mode", "numFiles", "filenames", "content", "numLines", "numMatches",
// "appliedLimit", "appliedOffset"; absent values as null; then "errors"
// only when a file failed.
nlohmann::ordered_json to_json(const GrepSearchOutput& output);

// Invalid input for a pattern or glob that does not compile; category other
// ("IO error for operation on {}: {}") when a folder cannot be walked, and
// kSearchInterrupted when `abort` fires. Unreadable and non-UTF-8 files are
// skipped.
IoResult<GrepSearchOutput> grep_search(const GrepOptions& options, const support::AbortSignal* abort = nullptr);

}  // namespace runtime::file_ops
