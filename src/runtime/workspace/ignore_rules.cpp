/*
 * Turns ignore files into rule lists and answers, for each entry of a folder walk, whether a rule
 * leaves it out. Starting a walk builds a stack of frames from the file system's root down to the
 * starting folder, so the deepest folder sits at the back. Entering a folder may add one frame and
 * leaving it cuts the stack back to the size noted before. A query scans the frames from the back
 * and each rule list from its end, so the first hit found is the one with precedence. Rules are
 * parsed once, when their frame is pushed, and matched component by component.
 */
#include "runtime/workspace/ignore_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/small_file.h"

namespace runtime::file_ops {

namespace {

// One "[...]" set at `p` (just after the "["), matched against `c`; `p`
// ends after the set. False with `p` unchanged when the set never closes,
// so the "[" is then a plain character.
bool match_set(std::string_view pattern, std::size_t& p, char c, bool& matched) {
  // Scans with a copy of the position, because the caller must find `p` unchanged if the set turns
  // out not to close.
  std::size_t i = p;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  // A "]" right after the opening (or after the negation sign) is a member, not the end: "[]a]"
  // takes "]" or "a".
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    ++i;
    char hi = lo;
    // A "-" makes a range only with a further member behind it, so "[a-]" holds "a" and "-". In
    // "[a-c]", `i` stands on "-", `hi` becomes "c", and adding 2 lands on the "]".
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      hi = pattern[i + 1];
      if (hi == '\\' && i + 2 < pattern.size()) hi = pattern[++i + 1];
      i += 2;
    }
    // Compared as unsigned bytes, so that bytes above 0x7F sort after ASCII whether or not char is
    // signed. A set takes one byte, not one UTF-8 character.
    const auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) hit = true;
  }
  if (i >= pattern.size()) return false;
  p = i + 1;
  matched = hit != negate;
  return true;
}

// Whether the pattern's token at `p` ("?", a set, an escaped or plain
// character) takes `c`; `p` moves past the token.
bool match_token(std::string_view pattern, std::size_t& p, char c) {
  // The caller must ensure `p` is inside the pattern. `p` moves on even when the character does
  // not match, so callers pass a copy.
  const char pc = pattern[p];
  if (pc == '?') {
    ++p;
    return true;
  }
  if (pc == '[') {
    std::size_t q = p + 1;
    bool matched = false;
    if (match_set(pattern, q, c, matched)) {
      p = q;
      return matched;
    }
  }
  // A backslash as the pattern's last character has nothing to escape and stands for itself.
  if (pc == '\\' && p + 1 < pattern.size()) ++p;
  return pattern[p++] == c;
}

// One path component against one pattern component. A "*" goes back at
// most to the last star, so the time is bounded by the product of the
// lengths whatever the pattern (an ignore file comes with the checkout).
bool match_component(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      // Remembers the position after the star and the text position where the star so far takes
      // nothing. For "a*bc" on "abbc" that is star 2, mark 1: "b" matches, "c" fails on the second
      // "b", the mark moves to 2, and "bc" then matches to the end.
      star = p;
      mark = t;
      continue;
    }
    std::size_t q = p;
    if (p < pattern.size() && match_token(pattern, q, text[t])) {
      p = q;
      ++t;
      continue;
    }
    // A mismatch is final without an earlier star; with one, that star takes one more character
    // and matching resumes right behind it.
    if (star == std::string_view::npos) return false;
    p = star;
    t = ++mark;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The parts are views into `text`, which must outlive them. An empty text gives one empty part,
// and "a//b" gives an empty part in the middle, so the result has at least one element.
std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

// Uses lstat, so a symbolic link counts as present even if its target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be read gives no rules, the same as an empty one, so the walk goes on without
// it.
std::vector<IgnoreRule> read_rules(const std::string& file) {
  auto text = support::read_small_file(file);
  if (!text) return {};
  return parse_ignore_rules(*text);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// The folder holding a work tree's shared files (info/exclude among them)
// for the ".git" entry at `dot_git`: the folder itself, or for a ".git" file
// the folder it names, and that one's "commondir" when it has one.
std::string common_git_dir(const std::string& dot_git) {
  // An empty result means no such folder could be determined; push_frame then reads no exclude
  // file.
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return dot_git;
  auto text = support::read_small_file(dot_git, 4096);
  if (!text || !text->starts_with("gitdir:")) return {};
  std::string_view rest = std::string_view(*text).substr(7);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
  std::filesystem::path git_dir{std::string(rest)};
  // A relative "gitdir:" path counts from the folder holding the ".git" file, not from the
  // process's current directory.
  if (git_dir.is_relative()) git_dir = std::filesystem::path(dot_git).parent_path() / git_dir;
  if (auto common = support::read_small_file((git_dir / "commondir").string(), 4096)) {
    std::string_view c = *common;
    while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.remove_suffix(1);
    std::filesystem::path common_dir{std::string(c)};
    // "commondir" is relative to the folder just found: "/r/.git/worktrees/w" with "../.." becomes
    // "/r/.git/". The trailing slash does no harm, since join adds none after it.
    if (common_dir.is_relative()) common_dir = git_dir / common_dir;
    return common_dir.lexically_normal().string();
  }
  return git_dir.string();
}

}  // namespace

std::vector<IgnoreRule> parse_ignore_rules(std::string_view text) {
  std::vector<IgnoreRule> rules;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A "#" starts a comment only as the first character. An escaped "\#" keeps its backslash
    // here, and match_token later reads it as a plain "#".
    if (line.empty() || line.front() == '#') continue;
    // Trailing spaces go, unless the last one is escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    IgnoreRule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    // Tested after the trailing "/" is gone but before the leading one is: "build/" stays
    // unanchored and matches at any depth, while "/build" and "src/build" are anchored.
    rule.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    // Lines such as "/" or "!" have nothing left to match and give no rule.
    if (line.empty()) continue;
    rule.pattern = std::string(line);
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool ignore_pattern_matches(std::string_view pattern, std::string_view text) {
  // A pattern without "/" can match a single component only. An anchored "/foo" is stored as "foo"
  // and so matches "foo" but not "x/foo"; unanchored rules work at any depth because `excluded`
  // hands over the bare name.
  if (pattern.find('/') == std::string_view::npos && pattern != "**") {
    return text.find('/') == std::string_view::npos && match_component(pattern, text);
  }
  const auto pat = split_slashes(pattern);
  const auto parts = split_slashes(text);
  // at[i][j]: pattern components from i match text components from j.
  const std::size_t cols = parts.size() + 1;
  std::vector<char> at((pat.size() + 1) * cols, 0);
  // The base case: no pattern left and no text left is a match. Filling runs from the ends
  // backwards because each cell reads the row below it or the cell to its right.
  at[pat.size() * cols + parts.size()] = 1;
  for (std::size_t i = pat.size(); i-- > 0;) {
    for (std::size_t j = parts.size() + 1; j-- > 0;) {
      bool ok = false;
      if (pat[i] == "**") {
        // At the end: everything below, at least one component.
        ok = i + 1 == pat.size() ? j < parts.size() : at[(i + 1) * cols + j] || (j < parts.size() && at[i * cols + j + 1]);
      } else {
        ok = j < parts.size() && at[(i + 1) * cols + j + 1] && match_component(pat[i], parts[j]);
      }
      at[i * cols + j] = ok;
    }
  }
  return at[0] != 0;
}

void IgnoreStack::push_frame(const std::string& dir, std::size_t offset, std::string prefix, bool in_repo,
                             bool with_exclude, const std::string& git_dir) {
  Frame frame;
  frame.offset = offset;
  frame.prefix = std::move(prefix);
  frame.in_repo = in_repo;
  frame.rules[kIgnore] = read_rules(join(dir, ".ignore"));
  if (in_repo) frame.rules[kGitignore] = read_rules(join(dir, ".gitignore"));
  if (with_exclude && !git_dir.empty()) frame.rules[kExclude] = read_rules(join(git_dir, "info/exclude"));
  // Compares with the frame now on top. A frame without rules is still kept when the repository
  // state flips, since in_repo() reads that state from the top frame; otherwise it would be
  // dropped.
  const bool changes_repo = in_repo != this->in_repo();
  if (frame.rules[kIgnore].empty() && frame.rules[kGitignore].empty() && frame.rules[kExclude].empty() &&
      !changes_repo)
    return;
  frames_.push_back(std::move(frame));
}

void IgnoreStack::start(const std::string& root) {
  frames_.clear();
  marks_.clear();
  // Walk paths begin with the root as given, so the part below starts after it and one slash: 4
  // for both "src" and "src/", 1 for "/".
  const std::size_t offset = root.size() + (!root.empty() && root.back() == '/' ? 0 : 1);
  std::error_code ec;
  std::filesystem::path normal = std::filesystem::absolute(root, ec).lexically_normal();
  // Without an absolute path no frames exist, and only the hidden-name test remains in force.
  if (ec) return;
  // "/a/b/" ends in an empty file name; dropping it keeps the same folder from entering the chain
  // twice.
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  // The folders from the file system's root down to `root`.
  std::vector<std::filesystem::path> chain;
  for (std::filesystem::path dir = normal;; dir = dir.parent_path()) {
    chain.push_back(dir);
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  // Stays at chain.size() when no folder has a ".git", which makes `in_repo` false for every
  // folder below.
  std::size_t git_root = chain.size();  // index in `chain` of the nearest folder holding ".git"
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (exists(join(chain[i].string(), ".git"))) {
      git_root = i;
      break;
    }
  }
  // Runs from the outermost folder inwards, so that deeper frames end up at the back, where
  // `excluded` looks first.
  for (std::size_t i = chain.size(); i-- > 0;) {
    const std::string dir = chain[i].string();
    std::string prefix;
    // Gives an ancestor's rules paths relative to that ancestor: with root "/r/a/b" and ancestor
    // "/r" the prefix is "a/b/", so entry "x.o" is tested as "a/b/x.o".
    if (i > 0) prefix = normal.lexically_relative(chain[i]).string() + "/";
    const bool in_repo = i <= git_root && git_root < chain.size();
    const std::string git_dir = i == git_root ? common_git_dir(join(dir, ".git")) : std::string();
    push_frame(dir, offset, std::move(prefix), in_repo, i == git_root, git_dir);
  }
}

void IgnoreStack::enter(const std::string& dir) {
  // The size is noted, not a frame pushed, because push_frame may add nothing; leave() then
  // restores the right depth either way.
  marks_.push_back(frames_.size());
  const std::size_t offset = dir.size() + (!dir.empty() && dir.back() == '/' ? 0 : 1);
  // The state carries down from the parent, so inside a work tree no ".git" is looked for.
  if (in_repo()) {
    push_frame(dir, offset, {}, true, false, {});
    return;
  }
  const std::string dot_git = join(dir, ".git");
  const bool repo = exists(dot_git);
  push_frame(dir, offset, {}, repo, repo, repo ? common_git_dir(dot_git) : std::string());
}

void IgnoreStack::leave() {
  if (marks_.empty()) return;
  frames_.resize(marks_.back());
  marks_.pop_back();
}

bool IgnoreStack::excluded(const std::string& path, std::string_view name, bool is_dir) {
  // Decided before any rule is consulted, so a "!" rule cannot bring a hidden entry back.
  if (!hidden_ && !name.empty() && name.front() == '.') return true;
  if (frames_.empty()) return false;
  // Kinds are the outer loop, so a ".ignore" rule in a shallow folder beats a ".gitignore" rule in
  // a deeper one.
  for (int kind = kIgnore; kind < kKinds; ++kind) {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      const auto& rules = frame->rules[kind];
      if (rules.empty() || path.size() < frame->offset) continue;
      const std::string_view below = std::string_view(path).substr(frame->offset);
      std::string_view rel = below;
      if (!frame->prefix.empty()) {
        // The buffer is reused to spare an allocation per query. `rel` points into it until the
        // next frame overwrites it, and sharing it means one stack must not be queried from two
        // threads at once.
        scratch_.assign(frame->prefix).append(below);
        rel = scratch_;
      }
      // Backwards, so the last matching line wins: with "*.log" then "!keep.log", "keep.log" meets
      // the negated rule first and is kept. That also ends the search, so weaker files are not
      // asked.
      for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
        if (rule->dir_only && !is_dir) continue;
        if (ignore_pattern_matches(rule->pattern, rule->anchored ? rel : name)) return !rule->negated;
      }
    }
  }
  return false;
}

}  // namespace runtime::file_ops
