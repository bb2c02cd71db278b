// Glob patterns and the glob_search tool: files whose whole path matches a
// pattern, newest first.
//
// Pattern language (matched against the whole path text, case-sensitive):
//   ?        one character
//   *        any run of characters, "/" included
//   **       as a whole path component: any number of directories; at
//            the end of the pattern, everything below
//   [abc]    one character of the set, ranges such as a-z allowed; the first
//   [!abc]   character after "[" (or "[!") is always a member, so "[]]" works
//   no escape character; a leading "." in a name needs no literal dot.
#pragma once

#include <chrono>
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

inline constexpr std::size_t kGlobResultLimit = 100;

// The buffers of one matcher, reused from path to path by a caller that
// matches many (a walk); refilled by every match.
struct GlobScratch {
  std::u32string chars;
  std::vector<std::uint8_t> memo;
};

class GlobPattern {
 public:
  // Invalid input: "Pattern syntax error near position {}: {}" (character
  // position, then the reason).
  static IoResult<GlobPattern> compile(std::string_view pattern);

  // The whole of `text` (UTF-8; an invalid byte is one character).
  bool matches(std::string_view text) const;
  bool matches(std::string_view text, GlobScratch& scratch) const;

  // Leading path components before the first one holding "*", "?" or "[";
  // the whole pattern when it has no wildcard.
  static std::string literal_root(std::string_view pattern);

 private:
  enum class Kind : std::uint8_t { literal, any_char, any_sequence, any_recursive, set, not_set };
  struct Token {
    Kind kind = Kind::literal;
    char32_t ch = 0;
    // Pairs of inclusive bounds for set / not_set.
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  bool match_from(std::size_t ti, const std::u32string& text, std::size_t pi, std::vector<std::uint8_t>& memo) const;

  std::vector<Token> tokens_;
  // Literal UTF-8 text every match must end with (a cheap pre-test).
  std::string literal_suffix_;
};

// "*.{rs,toml}" -> "*.rs", "*.toml"; the first "}" after the first "{"
// closes it (no nesting); "x{}y" -> "xy".
std::vector<std::string> expand_braces(std::string_view pattern);

struct GlobSearchOutput {
  std::uint64_t duration_ms = 0;
  std::vector<std::string> filenames;  // newest first, at most kGlobResultLimit
  bool truncated = false;              // more matched than were kept
  bool operator==(const GlobSearchOutput&) const = default;
};

// "durationMs", "numFiles", "filenames", "truncated".
nlohmann::ordered_json to_json(const GlobSearchOutput& output);

// The pattern is joined to `path` (default: `workspace`, a relative `path`
// is joined to it) unless
// absolute, braces are expanded, and each expansion's literal root is
// walked; .git, dist, .build, target, coverage and node_modules folders are
// pruned. A root that does not exist gives no files. Fails with
// kSearchInterrupted when `abort` fires during the walk.
IoResult<GlobSearchOutput> glob_search(const support::Workspace& workspace, std::string_view pattern,
                                       std::optional<std::string_view> path,
                                       const support::AbortSignal* abort = nullptr);

}  // namespace runtime::file_ops
