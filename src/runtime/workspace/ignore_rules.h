// What the search walks (glob_search, grep_search) leave out below where
// they start, the way `rg` does by default: hidden entries (a name starting
// with "."), and what the ignore files say: ".ignore" in every folder, and
// inside a git work tree ".gitignore" in every folder and the repository's
// info/exclude. Rules follow git's ignore syntax (comments, "!" negation,
// "/" anchoring, trailing "/" for folders, "*", "?", "[...]", "**"); the last
// rule that matches decides, a deeper folder's file over a shallower one's,
// and ".ignore" over ".gitignore" over info/exclude. A folder left out is not
// entered, so nothing below it comes back. The starting point itself is
// never left out: a path named on purpose is searched.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::file_ops {

struct IgnoreRule {
  std::string pattern;  // without "!", the leading "/" and the trailing "/"
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the path below the file's folder, not the name
};

// The rules of one ignore file's text, in file order.
std::vector<IgnoreRule> parse_ignore_rules(std::string_view text);

// Whether `text` matches an ignore pattern: "*" and "?" stay within one
// path component, "**" as a whole component spans any number of them
// (at the end, at least one).
bool ignore_pattern_matches(std::string_view pattern, std::string_view text);

// The rules in force during one walk. Paths given to it are the walk's own
// texts: the root as given to `start`, each entry below it as the root, "/"
// and the names on the way.
class IgnoreStack {
 public:
  // Reads the rules of the folders above `root` (the ignore files of its
  // parents, the repository's exclude file) and of `root` itself.
  void start(const std::string& root);
  // Before the entries of `dir` (a folder below the root) are looked at:
  // reads its ignore files. Each enter() is matched by one leave().
  void enter(const std::string& dir);
  void leave();
  // Hidden entries are walked too (the ignore files still apply).
  void show_hidden(bool on) { hidden_ = on; }

  // Whether the entry at `path` (below the root; a folder when `is_dir`)
  // is left out: hidden, or ignored by the rules in force.
  bool excluded(const std::string& path, std::string_view name, bool is_dir);

 private:
  enum Kind { kIgnore, kGitignore, kExclude, kKinds };
  struct Frame {
    std::size_t offset = 0;  // where the path below this frame's folder starts in a walk path
    std::string prefix;      // the path from this frame's folder to the root, with "/" (ancestors only)
    std::vector<IgnoreRule> rules[kKinds];
    bool in_repo = false;
  };
  void push_frame(const std::string& dir, std::size_t offset, std::string prefix, bool in_repo, bool with_exclude,
                  const std::string& git_dir);
  bool in_repo() const { return !frames_.empty() && frames_.back().in_repo; }

  std::vector<Frame> frames_;
  std::vector<std::size_t> marks_;  // per enter(): frames_.size() before it
  std::string scratch_;
  bool hidden_ = false;
};

}  // namespace runtime::file_ops
