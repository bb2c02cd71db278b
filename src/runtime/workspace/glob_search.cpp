/*
 * Compiles glob patterns to tokens, tests whole path texts against them by backtracking with a
 * memo, and walks directories for the files that match. glob_search joins the pattern to its base,
 * expands braces, then compiles and walks one expansion after another. Each walk starts at the
 * expansion's literal root, so directories no match can lie under are not opened. The walks share
 * `collected` and `seen`, which lists a file once even when several expansions match it. Sorting
 * by modification time and cutting to the limit wait until the last walk is done, since a later
 * expansion may find a newer file.
 */
#include "runtime/workspace/glob_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/workspace/ignore_rules.h"
#include "support/abort_signal.h"
#include "support/text.h"

namespace runtime::file_ops {

namespace {

constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";
constexpr std::string_view kRange = "invalid range pattern";

// Gives one element per character, so indexes into the result are character positions: "é*" is
// three bytes but two elements. Bytes that do not decode become the replacement character. The
// loop ends only if decode_utf8 reports a nonzero length for nonempty text.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto d = support::text::decode_utf8(text);
    out.push_back(d.scalar.value_or(support::text::kReplacementChar));
    text.remove_prefix(d.length);
  }
  return out;
}

// `pos` counts decoded characters from zero. For "a***" the run starts at 1, compile passes 1 + 2,
// and the message names position 3, the third star.
std::unexpected<IoError> syntax_error(std::size_t pos, std::string_view reason) {
  return std::unexpected(
      IoError{IoErrorKind::invalid_input, fmt::format("Pattern syntax error near position {}: {}", pos, reason)});
}

// Takes the text between the brackets, [begin, end), without the leading "!". "a-z_" becomes (a,z)
// and (_,_).
std::vector<std::pair<char32_t, char32_t>> parse_set(const std::u32string& chars, std::size_t begin,
                                                     std::size_t end) {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  for (std::size_t i = begin; i < end;) {
    // A "-" makes a range only with a character on both sides inside the set, so in "a-" both
    // characters stand for themselves. Bounds are kept in the order written; "z-a" is accepted,
    // but in_set finds nothing in it.
    if (i + 2 < end && chars[i + 1] == U'-') {
      ranges.emplace_back(chars[i], chars[i + 2]);
      i += 3;
    } else {
      ranges.emplace_back(chars[i], chars[i]);
      ++i;
    }
  }
  return ranges;
}

bool in_set(const std::vector<std::pair<char32_t, char32_t>>& ranges, char32_t c) {
  for (const auto& [lo, hi] : ranges) {
    if (lo <= c && c <= hi) return true;
  }
  return false;
}

}  // namespace

// One pass from left to right; the first error ends it and no partial pattern is returned.
IoResult<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  const std::u32string chars = decode(pattern);
  GlobPattern out;
  auto& tokens = out.tokens_;
  std::size_t i = 0;
  const std::size_t n = chars.size();
  while (i < n) {
    const char32_t c = chars[i];
    if (c == U'?') {
      tokens.push_back({Kind::any_char, 0, {}});
      ++i;
    } else if (c == U'*') {
      const std::size_t old = i;
      while (i < n && chars[i] == U'*') ++i;
      const std::size_t count = i - old;
      if (count > 2) return syntax_error(old + 2, kWildcards);
      if (count == 2) {
        // "**" must be a whole component: at the start or after "/", and
        // followed by "/" (which it takes) or the end.
        if (old != 0 && chars[old - 1] != U'/') return syntax_error(old - 1, kRecursive);
        if (i < n && chars[i] == U'/') {
          ++i;
        } else if (i != n) {
          return syntax_error(i, kRecursive);
        }
        if (tokens.empty() || tokens.back().kind != Kind::any_recursive) tokens.push_back({Kind::any_recursive, 0, {}});
      } else {
        tokens.push_back({Kind::any_sequence, 0, {}});
      }
    } else if (c == U'[') {
      if (i + 4 <= n && chars[i + 1] == U'!') {
        // The shortest form is "[!x]", four characters. The search for "]" starts after the first
        // member, which lets "[!]]" exclude a bracket; the length check keeps that start within
        // the text.
        auto close = std::find(chars.begin() + static_cast<std::ptrdiff_t>(i + 3), chars.end(), U']');
        if (close != chars.end()) {
          const auto j = static_cast<std::size_t>(close - chars.begin());
          tokens.push_back({Kind::not_set, 0, parse_set(chars, i + 2, j)});
          i = j + 1;
          continue;
        }
      } else if (i + 3 <= n && chars[i + 1] != U'!') {
        auto close = std::find(chars.begin() + static_cast<std::ptrdiff_t>(i + 2), chars.end(), U']');
        if (close != chars.end()) {
          const auto j = static_cast<std::size_t>(close - chars.begin());
          tokens.push_back({Kind::set, 0, parse_set(chars, i + 1, j)});
          i = j + 1;
          continue;
        }
      }
      // Reached by a set that is too short or never closed, such as "[]", "[!]" or "[abc".
      return syntax_error(i, kRange);
    } else {
      tokens.push_back({Kind::literal, c, {}});
      ++i;
    }
  }
  // Gathers the literals after the last wildcard, walking backwards: "*.rs" yields "sr.", reversed
  // to ".rs". A pattern without wildcards has its whole text here, and one that ends in a wildcard
  // has none.
  std::u32string suffix;
  for (auto it = tokens.rbegin(); it != tokens.rend() && it->kind == Kind::literal; ++it) suffix.push_back(it->ch);
  std::reverse(suffix.begin(), suffix.end());
  for (char32_t ch : suffix) support::text::append_utf8(out.literal_suffix_, ch);
  return out;
}

// Matches tokens from `ti` on against text from `pi` on. Single-character tokens advance in the
// loop; only a star recurses, once per place where it might stop, so the depth is bounded by the
// number of star tokens.
bool GlobPattern::match_from(std::size_t ti, const std::u32string& text, std::size_t pi,
                             std::vector<std::uint8_t>& memo) const {
  // One column more than the text has characters, because a star can also be tried at the very
  // end.
  const std::size_t width = text.size() + 1;
  while (ti < tokens_.size()) {
    const Token& t = tokens_[ti];
    switch (t.kind) {
      case Kind::literal:
        if (pi >= text.size() || text[pi] != t.ch) return false;
        break;
      case Kind::any_char:
        if (pi >= text.size()) return false;
        break;
      case Kind::set:
        if (pi >= text.size() || !in_set(t.ranges, text[pi])) return false;
        break;
      case Kind::not_set:
        if (pi >= text.size() || in_set(t.ranges, text[pi])) return false;
        break;
      case Kind::any_recursive:
        // A trailing "**" takes everything below.
        if (ti + 1 == tokens_.size()) return true;
        [[fallthrough]];
      case Kind::any_sequence: {
        // Each (token, position) state fails at most once: the memo keeps
        // the search polynomial whatever the pattern.
        std::uint8_t& seen = memo[ti * width + pi];
        // Recursion goes only to later tokens, so a state cannot be met again while it is still
        // being tried. A set mark therefore means that it has already failed.
        if (seen) return false;
        seen = 1;
        if (match_from(ti + 1, text, pi, memo)) return true;
        for (std::size_t p = pi; p < text.size(); ++p) {
          // "**/" stands for whole directories: the rest must start after a "/".
          if (t.kind == Kind::any_recursive && text[p] != U'/') continue;
          if (match_from(ti + 1, text, p + 1, memo)) return true;
        }
        return false;
      }
    }
    ++ti;
    ++pi;
  }
  // Text left over is a failure: "a" does not match "ab".
  return pi == text.size();
}

bool GlobPattern::matches(std::string_view text) const {
  GlobScratch scratch;
  return matches(text, scratch);
}

bool GlobPattern::matches(std::string_view text, GlobScratch& scratch) const {
  if (!literal_suffix_.empty() && !text.ends_with(literal_suffix_)) return false;
  scratch.chars = decode(text);
  // The marks must be cleared for every text; those left from an earlier path would count as
  // failures of this one.
  scratch.memo.assign((tokens_.size() + 1) * (scratch.chars.size() + 1), 0);
  return match_from(0, scratch.chars, 0, scratch.memo);
}

std::string GlobPattern::literal_root(std::string_view pattern) {
  if (pattern.find_first_of("*?[") == std::string_view::npos) return std::string(pattern);
  std::string root;
  std::size_t pos = 0;
  while (pos <= pattern.size()) {
    std::size_t slash = pattern.find('/', pos);
    if (slash == std::string_view::npos) slash = pattern.size();
    const std::string_view component = pattern.substr(pos, slash - pos);
    if (component.find_first_of("*?[") != std::string_view::npos) break;
    // Tests the position, not whether `root` is empty: an absolute pattern has an empty first
    // component, and this is what puts its leading "/" back.
    if (pos > 0) root += '/';
    root.append(component);
    pos = slash + 1;
  }
  if (root.empty() && pattern.starts_with('/')) root.assign(1, '/');
  return root;
}

// Expands the first group and leaves the others to the recursion, which ends because each call
// removes one closing brace. "{a,b}.{c,d}" gives a.c, a.d, b.c, b.d in that order. Without a
// complete group the pattern comes back unchanged, and repeated alternatives are kept.
std::vector<std::string> expand_braces(std::string_view pattern) {
  const std::size_t open = pattern.find('{');
  const std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
  if (close == std::string_view::npos) return {std::string(pattern)};
  const std::string_view prefix = pattern.substr(0, open);
  const std::string_view suffix = pattern.substr(close + 1);
  const std::string_view inner = pattern.substr(open + 1, close - open - 1);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = inner.find(',', pos);
    const std::string_view alt = inner.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    for (auto& expanded : expand_braces(fmt::format("{}{}{}", prefix, alt, suffix))) out.push_back(std::move(expanded));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

nlohmann::ordered_json to_json(const GlobSearchOutput& output) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["durationMs"] = output.duration_ms;
  // Counts the names listed, not the matches found; `truncated` tells when the two differ.
  j["numFiles"] = static_cast<std::uint64_t>(output.filenames.size());
  j["filenames"] = output.filenames;
  j["truncated"] = output.truncated;
  return j;
}

namespace {

bool is_pruned(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kPruned{".git", "dist", ".build", "target", "coverage",
                                                           "node_modules"};
  return std::find(kPruned.begin(), kPruned.end(), name) != kPruned.end();
}

std::string to_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// State of one expansion's walk. It holds references, so the pattern, `collected` and `seen` must
// outlive it.
struct GlobWalker {
  const GlobPattern& pattern;
  std::vector<std::string>& collected;
  std::unordered_set<std::string>& seen;
  const support::AbortSignal* abort;
  GlobScratch scratch{};  // reused for every path of the walk
  IgnoreStack ignores{};

  bool aborted() const { return abort != nullptr && abort->is_aborted(); }

  void consider(const std::string& path) {
    std::string text = support::text::to_utf8_lossy(path);
    if (text.find('\\') != std::string::npos) text = to_slashes(std::move(text));
    if (!pattern.matches(text, scratch)) return;
    // The insert copies the text, so moving it afterwards leaves the set's entry intact.
    if (seen.insert(text).second) collected.push_back(std::move(text));
  }

  // `path` is a directory below the root (not followed when a link).
  void walk_dir(std::string& path) {
    // Asked once per directory, not per file. The walk returns no status, so glob_search asks
    // again afterwards.
    if (aborted()) return;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;  // unreadable: skipped
    // The whole recursion shares one path buffer: each entry is appended, used, and cut back to
    // this length before the next.
    const std::size_t base_len = path.size();
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (path.empty() || path.back() != '/') path += '/';
      path.append(name);
      unsigned char type = e->d_type;
      // Some file systems do not report a type. lstat does not follow links, so a link stays
      // unknown here and is passed over like any other.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
      }
      // Links, FIFOs, devices and sockets are passed over, and so are the
      // hidden and ignored entries below the walk root, as `rg` does.
      if (type == DT_DIR) {
        // The pruned names are skipped whatever the ignore rules say, even when hidden entries are
        // shown.
        if (!(support::text::is_valid_utf8(name) && is_pruned(name)) && !ignores.excluded(path, name, true)) {
          // enter and leave must stay paired around the recursion, so that the stack is back at
          // this directory for the next sibling.
          ignores.enter(path);
          walk_dir(path);
          ignores.leave();
        }
      } else if (type == DT_REG) {
        if (!ignores.excluded(path, name, false)) consider(path);
      }
      path.resize(base_len);
    }
    ::closedir(dir);
  }

  void walk_root(const std::string& root) {
    struct stat st {};
    // stat follows links, so a root that is itself a link is walked, unlike the links found below
    // it.
    if (::stat(root.c_str(), &st) != 0) return;  // a missing root finds nothing
    const std::string name = std::filesystem::path(root).lexically_normal().filename().native();
    if (S_ISDIR(st.st_mode)) {
      if (is_pruned(name) || is_pruned(std::filesystem::path(root).filename().native())) return;
      std::string path = root;
      ignores.start(path);
      walk_dir(path);
    } else if (S_ISREG(st.st_mode)) {
      // A pattern without wildcards is its own root and may name a file; the ignore rules are not
      // asked about it.
      consider(root);
    }
  }
};

}  // namespace

IoResult<GlobSearchOutput> glob_search(const support::Workspace& workspace, std::string_view pattern,
                                       std::optional<std::string_view> path, const support::AbortSignal* abort) {
  const auto started = std::chrono::steady_clock::now();
  const std::filesystem::path& cwd = workspace;
  std::filesystem::path base = cwd;
  if (path) {
    std::filesystem::path given{std::string(*path)};
    base = given.is_absolute() ? given : cwd / given;
  }
  std::filesystem::path joined{std::string(pattern)};
  if (!joined.is_absolute()) joined = base / joined;
  // A backslash in the pattern becomes a separator, not an escape. The walker converts paths the
  // same way, so both sides compare alike.
  const std::string full = to_slashes(joined.native());

  std::vector<std::string> collected;
  std::unordered_set<std::string> seen;
  for (const std::string& expanded : expand_braces(full)) {
    auto compiled = GlobPattern::compile(expanded);
    // One malformed expansion fails the whole search, dropping what earlier ones collected.
    if (!compiled) return std::unexpected(compiled.error());
    GlobWalker walker{*compiled, collected, seen, abort};
    const std::string root = GlobPattern::literal_root(expanded);
    // A pattern that spells a hidden name below its root asks for hidden entries.
    walker.ignores.show_hidden(std::string_view(expanded).substr(root.size()).find("/.") != std::string_view::npos);
    walker.walk_root(root);
    if (walker.aborted()) return std::unexpected(IoError{IoErrorKind::other, std::string(kSearchInterrupted)});
  }

  // Sorting these small records leaves the path strings in place; `index` leads back to
  // `collected`.
  struct Keyed {
    std::optional<std::chrono::system_clock::time_point> modified;
    std::size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(collected.size());
  for (std::size_t i = 0; i < collected.size(); ++i) {
    std::optional<std::chrono::system_clock::time_point> t;
    struct stat st {};
    if (::stat(collected[i].c_str(), &st) == 0) {
      t = std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    }
    keyed.push_back({t, i});
  }
  // Unreadable times first, then newest first; ties keep collection order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Two missing times compare as equal both ways, which the sort needs for a consistent order.
    if (!a.modified || !b.modified) return !a.modified && b.modified;
    return *a.modified > *b.modified;
  });

  GlobSearchOutput out;
  // Taken before the cut: 130 matches keep 100 and set the flag, exactly 100 do not.
  out.truncated = keyed.size() > kGlobResultLimit;
  const std::size_t kept = std::min(keyed.size(), kGlobResultLimit);
  out.filenames.reserve(kept);
  // Each index occurs once in `keyed`, so no string is moved from twice.
  for (std::size_t i = 0; i < kept; ++i) out.filenames.push_back(std::move(collected[keyed[i].index]));
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return out;
}

}  // namespace runtime::file_ops
