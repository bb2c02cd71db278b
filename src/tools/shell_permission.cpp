#include "tools/shell_permission.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "runtime/config/config.h"
#include "runtime/conversation/permissions.h"
#include "runtime/workspace/bash.h"
#include "runtime/workspace/control_paths.h"
#include "support/text.h"

namespace tools {

using runtime::permissions::PermissionMode;

namespace {

constexpr PermissionMode kWrite = PermissionMode::WorkspaceWrite;
constexpr PermissionMode kDanger = PermissionMode::DangerFullAccess;

// The listed reading commands, and the commands that write nothing at all
// (true, date, whoami, ...); git only with a reading subcommand (git_ok).
constexpr std::array<std::string_view, 40> kReadCommands = {
    "[",      "ls",    "ll",   "[[",    "rg",   "wc",       "tr",       "cat",      "dir",   "awk",
    "sed",    "cut",   "pwd",  "head",  "tail", "less",     "more",     "find",     "test",  "grep",
    "file",   "stat",  "sort", "uniq",  "echo", "printf",   "readlink", "true",     "false", "date",
    "whoami", "which", "type", "uname", "id",   "basename", "dirname",  "realpath", "git",   "nproc"};

constexpr std::array<std::string_view, 7> kReadCmdlets = {"get-content", "get-childitem", "test-path", "get-item",
                                                          "get-itemproperty", "get-filehash", "select-string"};

bool is_read_command(std::string_view name) {
  return std::find(kReadCommands.begin(), kReadCommands.end(), name) != kReadCommands.end();
}

// Words separated by Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    auto d = support::text::decode_utf8(s.substr(i));
    bool ws = d.scalar && support::text::is_unicode_whitespace(*d.scalar);
    if (ws && in_word) {
      words.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!ws && !in_word) {
      start = i;
      in_word = true;
    }
    i += d.length;
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

// Components split at "/": a leading "/" is a component of its own, a "."
// is dropped unless it comes first, ".." is kept.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (!piece.empty() && !(piece == "." && !out.empty())) out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

bool begins_with_components(std::string_view path, std::string_view base) {
  auto p = components(path);
  auto b = components(base);
  return p.size() >= b.size() && std::equal(b.begin(), b.end(), p.begin());
}

// The components of an absolute path with "." and ".." resolved lexically;
// `seps` are the separator characters.
std::vector<std::string> normalised_absolute(std::string_view path, std::string_view seps) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find_first_of(seps, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!piece.empty() && piece != ".") {
      out.emplace_back(piece);
    }
    i = j + 1;
  }
  return out;
}

bool has_glob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// A relative path stays inside the directory it is resolved against, going
// by its components alone; a component that starts with "." and holds a
// wildcard could match "..", so it does not count as staying inside.
bool relative_stays_inside(std::string_view path, std::string_view seps) {
  long depth = 0;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find_first_of(seps, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (piece == "..") {
      if (--depth < 0) return false;
    } else if (!piece.empty() && piece != ".") {
      if (piece.starts_with('.') && has_glob(piece)) return false;
      ++depth;
    }
    i = j + 1;
  }
  return true;
}

bool absolute_inside(std::string_view path, const ShellEnvironment& env, std::string_view seps) {
  if (!env.cwd) return false;
  auto p = normalised_absolute(path, seps);
  auto c = normalised_absolute(*env.cwd, "/");
  if (p.size() < c.size() || !std::equal(c.begin(), c.end(), p.begin())) return false;
  // A wildcard below the working directory must not match ".." either.
  for (std::size_t k = c.size(); k < p.size(); ++k)
    if (p[k].starts_with('.') && has_glob(p[k])) return false;
  return true;
}

// ---- the basic rule -------------------------------------------------------
// Every simple command a listed reading command, and no word a path outside
// the working directory. This is the floor; the stricter reading below can
// only raise the answer.

PermissionMode basic_bash(std::string_view command, const ShellEnvironment& env) {
  if (command.contains("$(") || command.contains("`") || command.contains("<(") || command.contains(">("))
    return kDanger;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    bool cut = c == ';' || c == '|' || c == '\n';
    if (c == '&') {
      bool after_redirect = i > 0 && (command[i - 1] == '>' || command[i - 1] == '<');
      bool before_redirect = i + 1 < command.size() && command[i + 1] == '>';
      cut = !after_redirect && !before_redirect;
    }
    if (cut) {
      pieces.push_back(command.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(command.substr(start));
  std::erase_if(pieces, [](std::string_view p) { return support::text::trim_unicode_ws(p).empty(); });
  if (pieces.empty()) return kDanger;
  for (std::string_view piece : pieces) {
    std::string_view lead = support::text::trim_start_unicode_ws(piece);
    if (lead.starts_with('(') || lead.starts_with('{')) return kDanger;
  }
  for (std::string_view piece : pieces) {
    auto words = unicode_words(piece);
    std::string_view name = words.empty() ? std::string_view{} : words.front();
    name = support::text::trim_unicode_ws(name.substr(0, name.find('>')));
    name = support::text::trim_unicode_ws(name.substr(0, name.find('<')));
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    if (name.empty() || !is_read_command(name)) return kDanger;
  }
  for (std::string_view word : unicode_words(command)) {
    if (word.starts_with('-')) continue;
    if (word.starts_with('/') || word.starts_with("~/")) {
      std::string path;
      for (char c : word) {
        if (c == '~')
          path += env.home.value_or("");
        else
          path += c;
      }
      if (env.cwd && !begins_with_components(path, *env.cwd)) return kDanger;
    }
    if (word.contains("../..") || word.starts_with("../")) return kDanger;
  }
  return kWrite;
}

PermissionMode basic_powershell(std::string_view command, const ShellEnvironment& env) {
  for (std::string_view bad : {";", "|", "&", "\n", "`", "$(", "@(", "{"})
    if (command.contains(bad)) return kDanger;
  std::string lowered = support::text::to_ascii_lower(support::text::trim_unicode_ws(command));
  std::string_view t = lowered;
  bool listed = std::any_of(kReadCmdlets.begin(), kReadCmdlets.end(),
                            [&](std::string_view cmdlet) { return t.starts_with(cmdlet); });
  if (!listed) return kDanger;
  std::string_view path;
  if (auto at = t.find("-path"); at != std::string_view::npos) {
    auto words = unicode_words(t.substr(at + 5));
    if (words.empty()) return kDanger;
    path = words.front();
  } else {
    auto words = unicode_words(t);
    if (words.size() < 2) return kDanger;
    if (words[1].find_first_of("\\./") == std::string_view::npos) return kDanger;
    path = words[1];
  }
  while (path.starts_with('"')) path.remove_prefix(1);
  while (path.ends_with('"')) path.remove_suffix(1);
  while (path.starts_with('\'')) path.remove_prefix(1);
  while (path.ends_with('\'')) path.remove_suffix(1);
  if (path.starts_with('/') && env.cwd) return begins_with_components(path, *env.cwd) ? kWrite : kDanger;
  auto comps = components(path);
  if (!comps.empty() && (comps.front() == "/" || comps.front() == "\\" || comps.front() == "..")) return kDanger;
  return kWrite;
}

// ---- the stricter shell reading --------------------------------------------
// The command is split into words the way sh does (quotes, backslashes,
// redirections), and anything whose effect cannot be read from the text
// (expansions, substitutions, grouping, here-documents, comments) makes it
// not understood.

struct Word {
  std::string text;          // with quotes and backslashes removed
  bool tilde = false;        // begins with an unquoted "~"
  bool redirect_target = false;
};

struct SimpleCommand {
  std::vector<Word> words;  // redirection targets included, marked
  bool starts_with_redirect = false;
};

class ShellReader {
 public:
  explicit ShellReader(std::string_view s) : s_(s) {}

  // Nothing when the command holds something not understood.
  std::optional<std::vector<SimpleCommand>> read() {
    std::vector<SimpleCommand> out;
    SimpleCommand current;
    while (true) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (c == ';' || c == '\n' || c == '|' || (c == '&' && peek(1) != '>')) {
        if (pending_redirect_) return std::nullopt;
        ++i_;
        if ((c == '|' && (peek(0) == '|' || peek(0) == '&')) || (c == '&' && peek(0) == '&')) ++i_;
        finish(out, current);
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        if (!redirection(current)) return std::nullopt;
        continue;
      }
      if (c == '#') return std::nullopt;  // a comment hides the rest of the line
      std::optional<Word> w = word();
      if (!w) return std::nullopt;
      // "2>file": a word of digits directly before a redirection is its fd.
      if (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>') && !w->text.empty() && !quoted_ &&
          std::all_of(w->text.begin(), w->text.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        if (!redirection(current)) return std::nullopt;
        continue;
      }
      if (pending_redirect_) {
        // The target of a redirection: a file, or a descriptor (">&2",
        // "<&-"), which passes the path tests as a harmless relative word.
        w->redirect_target = true;
        pending_redirect_ = false;
      }
      current.words.push_back(std::move(*w));
    }
    if (pending_redirect_) return std::nullopt;
    finish(out, current);
    return out;
  }

 private:
  char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  void finish(std::vector<SimpleCommand>& out, SimpleCommand& current) {
    if (!current.words.empty() || current.starts_with_redirect) out.push_back(std::move(current));
    current = SimpleCommand{};
  }

  // At "<", ">" or "&>": reads the operator; the next word is its target.
  bool redirection(SimpleCommand& current) {
    if (current.words.empty()) current.starts_with_redirect = true;
    if (s_[i_] == '&') {  // &> and &>>
      i_ += 2;
      if (peek(0) == '>') ++i_;
    } else if (s_[i_] == '>') {
      ++i_;
      if (peek(0) == '(') return false;
      if (peek(0) == '>' || peek(0) == '|') {
        ++i_;
      } else if (peek(0) == '&') {
        ++i_;
      }
    } else {
      ++i_;
      if (peek(0) == '(') return false;
      if (peek(0) == '<') {
        // "<<" starts a here-document; "<<<" a here-string.
        if (peek(1) != '<') return false;
        i_ += 2;
      } else if (peek(0) == '&' || peek(0) == '>') {
        ++i_;
      }
    }
    if (pending_redirect_) return false;
    pending_redirect_ = true;
    return true;
  }

  // One word up to an unquoted blank or operator character.
  std::optional<Word> word() {
    Word w;
    quoted_ = false;
    bool first = true;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '|' || c == '&' || c == '<' || c == '>') break;
      if (c == '$' || c == '`' || c == '(' || c == ')' || c == '{' || c == '}') return std::nullopt;
      if (c == '\'') {
        std::size_t end = s_.find('\'', i_ + 1);
        if (end == std::string_view::npos) return std::nullopt;
        w.text.append(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
        quoted_ = true;
      } else if (c == '"') {
        ++i_;
        bool closed = false;
        while (i_ < s_.size()) {
          char d = s_[i_];
          if (d == '"') {
            closed = true;
            ++i_;
            break;
          }
          if (d == '$' || d == '`') return std::nullopt;
          if (d == '\\' && i_ + 1 < s_.size() && std::string_view("$`\"\\\n").find(s_[i_ + 1]) != std::string_view::npos) {
            if (s_[i_ + 1] != '\n') w.text += s_[i_ + 1];
            i_ += 2;
            continue;
          }
          w.text += d;
          ++i_;
        }
        if (!closed) return std::nullopt;
        quoted_ = true;
      } else if (c == '\\') {
        if (i_ + 1 >= s_.size()) return std::nullopt;
        if (s_[i_ + 1] != '\n') w.text += s_[i_ + 1];
        i_ += 2;
        quoted_ = true;
      } else {
        if (first && c == '~') w.tilde = true;
        w.text += c;
        ++i_;
      }
      first = false;
    }
    return w;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool pending_redirect_ = false;
  bool quoted_ = false;
};

// A word that names something on disk (or might) stays inside the working
// directory.
bool bash_path_ok(std::string_view text, bool tilde, const ShellEnvironment& env) {
  if (text.contains("../..")) return false;
  std::string path(text);
  if (tilde) {
    if (path != "~" && !path.starts_with("~/")) return false;  // ~user
    // Without HOME the shell falls back to the password database.
    if (!env.home || env.home->empty()) return false;
    path = *env.home + path.substr(1);
  }
  if (path.starts_with('/')) return absolute_inside(path, env, "/");
  return relative_stays_inside(path, "/");
}

// Every word, the value after "=" of an assignment-like word or a long
// option, stays inside; an option with an attached value that might be a
// path ("-o/etc/x") is not understood.
bool bash_word_ok(const Word& w, const ShellEnvironment& env) {
  std::string_view t = w.text;
  if (t.starts_with('-') && !w.redirect_target) {
    if (auto eq = t.find('='); eq != std::string_view::npos) return bash_path_ok(t.substr(eq + 1), false, env);
    return t.find_first_of("/~") == std::string_view::npos && !t.contains("..");
  }
  if (!bash_path_ok(t, w.tilde, env)) return false;
  if (auto eq = t.find('='); eq != std::string_view::npos) return bash_path_ok(t.substr(eq + 1), false, env);
  return true;
}

// "--name" or "--name=value" names a long option that GNU tools also accept
// abbreviated: true when `arg` could stand for `option`.
bool long_option_could_be(std::string_view arg, std::string_view option) {
  if (!arg.starts_with("--")) return false;
  std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                 : arg.find('=') - 2);
  return !name.empty() && option.starts_with(name);
}

// ---- sed --------------------------------------------------------------------
// Only scripts made of commands that read and print are understood: no
// execution ("e"), no file writes ("w", "W", the "w" and "e" flags of "s"),
// no file reads ("r", "R") and no scripts from files.

class SedScript {
 public:
  explicit SedScript(std::string_view s) : s_(s) {}

  bool ok() {
    while (true) {
      while (i_ < s_.size() && (blank(s_[i_]) || s_[i_] == ';' || s_[i_] == '\n')) ++i_;
      if (i_ >= s_.size()) return true;
      if (s_[i_] == '#') {
        skip_line();
        continue;
      }
      if (!address()) return false;
      skip_blanks();
      if (at(',')) {
        ++i_;
        skip_blanks();
        if (at('+') || at('~')) ++i_;
        if (!address()) return false;
        skip_blanks();
      }
      while (at('!')) {
        ++i_;
        skip_blanks();
      }
      if (i_ >= s_.size()) return false;
      if (!command()) return false;
    }
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t'; }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skip_blanks() {
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
  }
  void skip_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  void skip_digits() {
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  }

  // From the delimiter at i_ to just past the next unescaped one.
  bool delimited() {
    if (i_ >= s_.size()) return false;
    char d = s_[i_];
    if (d == '\\' || d == '\n') return false;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\n') return false;
      ++i_;
      if (c == d) return true;
    }
    return false;
  }

  bool address() {
    if (i_ >= s_.size()) return true;
    char c = s_[i_];
    if (c >= '0' && c <= '9') {
      skip_digits();
      if (at('~')) {
        ++i_;
        skip_digits();
      }
    } else if (c == '$') {
      ++i_;
    } else if (c == '/' || c == '\\') {
      if (c == '\\') ++i_;
      if (!delimited()) return false;
      while (at('I') || at('M')) ++i_;
    }
    return true;
  }

  // One command after its address; leaves i_ after it.
  bool command() {
    char c = s_[i_++];
    switch (c) {
      case '{':
      case '}':
        return true;
      case 's': {
        if (!delimited()) return false;
        --i_;  // the closing delimiter opens the replacement
        if (!delimited()) return false;
        while (i_ < s_.size() && !blank(s_[i_]) && s_[i_] != ';' && s_[i_] != '\n' && s_[i_] != '}') {
          if (std::string_view("gpiImM0123456789").find(s_[i_]) == std::string_view::npos) return false;
          ++i_;
        }
        return end_of_command();
      }
      case 'y':
        if (!delimited()) return false;
        --i_;
        if (!delimited()) return false;
        return end_of_command();
      case 'l':
      case 'q':
      case 'Q':
      case 'L':
        skip_blanks();
        skip_digits();
        return end_of_command();
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
      case '=':
        return end_of_command();
      case ':':
      case 'b':
      case 't':
      case 'T':
        while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '\n') ++i_;
        return true;
      case 'a':
      case 'i':
      case 'c':
        // Text to print, to the end of the line (backslash-newline goes on).
        while (i_ < s_.size() && s_[i_] != '\n') i_ += (s_[i_] == '\\') ? 2 : 1;
        return true;
      default:
        return false;  // e, r, R, w, W, v and anything unknown
    }
  }

  bool end_of_command() {
    skip_blanks();
    return i_ >= s_.size() || s_[i_] == ';' || s_[i_] == '\n' || s_[i_] == '}';
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// `script_words` receives the places of the arguments taken as scripts.
// `in_place` tells whether -i / --in-place makes sed write its files.
bool sed_ok(const std::vector<std::string_view>& args, std::vector<std::size_t>& script_words, bool& in_place) {
  std::vector<std::string_view> scripts;
  bool explicit_script = false;
  std::optional<std::size_t> positional_script;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view a = args[k];
    if (a == "--") {
      if (!explicit_script && !positional_script && k + 1 < args.size()) positional_script = k + 1;
      break;
    }
    if (a.starts_with("--")) {
      if (long_option_could_be(a, "file")) return false;
      if (long_option_could_be(a, "expression")) {
        explicit_script = true;
        if (auto eq = a.find('='); eq != std::string_view::npos) {
          scripts.push_back(a.substr(eq + 1));
          script_words.push_back(k);
        } else if (k + 1 < args.size()) {
          scripts.push_back(args[++k]);
          script_words.push_back(k);
        } else {
          return false;
        }
        continue;
      }
      bool known = false;
      for (std::string_view o : {"in-place", "quiet", "silent", "regexp-extended", "separate", "null-data",
                                 "zero-terminated", "unbuffered", "posix", "debug", "sandbox", "line-length",
                                 "binary", "follow-symlinks"})
        known = known || long_option_could_be(a, o);
      if (!known) return false;
      if (long_option_could_be(a, "in-place") && !long_option_could_be(a, "line-length")) in_place = true;
      if (long_option_could_be(a, "line-length") && a.find('=') == std::string_view::npos) ++k;
      continue;
    }
    if (a.starts_with('-') && a.size() > 1) {
      for (std::size_t j = 1; j < a.size(); ++j) {
        char c = a[j];
        if (std::string_view("nrEsuz").find(c) != std::string_view::npos) continue;
        if (c == 'i') {
          in_place = true;
          break;  // the rest is the backup suffix
        }
        if (c == 'e') {
          explicit_script = true;
          if (j + 1 < a.size()) {
            scripts.push_back(a.substr(j + 1));
            script_words.push_back(k);
          } else if (k + 1 < args.size()) {
            scripts.push_back(args[++k]);
            script_words.push_back(k);
          } else {
            return false;
          }
          break;
        }
        if (c == 'l') {
          if (j + 1 == a.size()) ++k;
          break;
        }
        return false;  // -f and anything unknown
      }
      continue;
    }
    if (!explicit_script && !positional_script) positional_script = k;
  }
  if (!explicit_script) {
    if (!positional_script) return false;
    scripts.push_back(args[*positional_script]);
    script_words.push_back(*positional_script);
  }
  return std::all_of(scripts.begin(), scripts.end(), [](std::string_view s) { return SedScript(s).ok(); });
}

// ---- awk ----------------------------------------------------------------------
// A program that may run commands (system, pipes, getline), write files
// (any ">" but ">="), read the environment or load code is not understood.

bool awk_program_ok(std::string_view p) {
  for (std::string_view bad : {"system", "getline", "ENVIRON", "PROCINFO", "@load", "@include"})
    if (p.contains(bad)) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '|') {
      if (i + 1 < p.size() && p[i + 1] == '|') {
        ++i;
        continue;
      }
      return false;
    }
    if (p[i] == '>' && !(i + 1 < p.size() && p[i + 1] == '=')) return false;
  }
  return true;
}

bool awk_ok(const std::vector<std::string_view>& args, std::vector<std::size_t>& program_words) {
  std::vector<std::string_view> programs;
  bool explicit_program = false;
  std::optional<std::size_t> positional;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view a = args[k];
    if (a == "--") {
      if (!explicit_program && !positional && k + 1 < args.size()) positional = k + 1;
      break;
    }
    if (a.starts_with("--")) {
      for (std::string_view o : {"file", "exec", "include", "load", "dump-variables", "pretty-print", "profile",
                                 "debug"})
        if (long_option_could_be(a, o)) return false;
      if (long_option_could_be(a, "source")) {
        explicit_program = true;
        if (auto eq = a.find('='); eq != std::string_view::npos) {
          programs.push_back(a.substr(eq + 1));
          program_words.push_back(k);
        } else if (k + 1 < args.size()) {
          programs.push_back(args[++k]);
          program_words.push_back(k);
        } else {
          return false;
        }
        continue;
      }
      bool known = false;
      for (std::string_view o : {"field-separator", "assign", "posix", "traditional", "characters-as-bytes",
                                 "sandbox"})
        known = known || long_option_could_be(a, o);
      if (!known) return false;
      if ((long_option_could_be(a, "field-separator") || long_option_could_be(a, "assign")) &&
          a.find('=') == std::string_view::npos)
        ++k;
      continue;
    }
    if (a.starts_with('-') && a.size() > 1) {
      char c = a[1];
      if (c == 'F' || c == 'v') {
        if (a.size() == 2) ++k;
      } else if (c == 'e') {
        explicit_program = true;
        if (a.size() > 2) {
          programs.push_back(a.substr(2));
          program_words.push_back(k);
        } else if (k + 1 < args.size()) {
          programs.push_back(args[++k]);
          program_words.push_back(k);
        } else {
          return false;
        }
      } else if (!(a.size() == 2 && std::string_view("bcPrS").find(c) != std::string_view::npos)) {
        return false;  // -f, -E, -i, -l and anything unknown
      }
      continue;
    }
    if (!explicit_program && !positional) positional = k;
  }
  if (!explicit_program) {
    if (!positional) return false;
    programs.push_back(args[*positional]);
    program_words.push_back(*positional);
  }
  return std::all_of(programs.begin(), programs.end(), awk_program_ok);
}

// ---- the other listed commands ------------------------------------------------

// find reads, or deletes what it finds below its starting points; it does
// not run commands or write files of its own.
bool find_ok(const std::vector<std::string_view>& args) {
  for (std::string_view a : args)
    if (a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir" || a == "-fprint" || a == "-fprint0" ||
        a == "-fprintf" || a == "-fls")
      return false;
  return true;
}

// The places of find's starting points, when it deletes; none otherwise.
std::vector<std::size_t> find_deleted_trees(const std::vector<std::string_view>& args) {
  if (std::find(args.begin(), args.end(), "-delete") == args.end()) return {};
  std::size_t k = 0;
  while (k < args.size() && (args[k] == "-H" || args[k] == "-L" || args[k] == "-P" || args[k].starts_with("-O")))
    ++k;
  if (k < args.size() && args[k] == "-D") k += 2;
  std::vector<std::size_t> out;
  for (; k < args.size(); ++k) {
    const std::string_view a = args[k];
    if (a.starts_with('-') || a == "(" || a == "!" || a == ",") break;
    out.push_back(k);
  }
  return out;
}

// The files sort and uniq write: sort's -o FILE (-oFILE, --output=FILE),
// uniq's second operand.
std::vector<Word> output_files(std::string_view name, const std::vector<const Word*>& words,
                               const std::vector<std::string_view>& args) {
  std::vector<Word> out;
  auto tail = [&](std::size_t k, std::size_t from) {
    Word w = *words[k];
    w.text = w.text.substr(from);
    w.tilde = w.text.starts_with('~');
    out.push_back(std::move(w));
  };
  if (name == "sort") {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string_view a = args[k];
      if (long_option_could_be(a, "output")) {
        if (auto eq = a.find('='); eq != std::string_view::npos) {
          tail(k, eq + 1);
        } else if (k + 1 < args.size()) {
          out.push_back(*words[++k]);
        }
      } else if (a.starts_with('-') && !a.starts_with("--") && a.find('o') != std::string_view::npos) {
        // "-o FILE", "-o" in a cluster ("-uo FILE"), or "-oFILE".
        const std::size_t o = a.find('o');
        if (o + 1 < a.size()) {
          tail(k, o + 1);
        } else if (k + 1 < args.size()) {
          out.push_back(*words[++k]);
        }
      }
    }
  } else if (name == "uniq") {
    std::size_t operands = 0;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string_view a = args[k];
      if (a == "-f" || a == "-s" || a == "-w") {
        ++k;
      } else if (!a.starts_with('-') || a == "-") {
        if (++operands == 2) out.push_back(*words[k]);
      }
    }
  }
  return out;
}

bool sort_ok(const std::vector<std::string_view>& args) {
  for (std::string_view a : args)
    if (long_option_could_be(a, "compress-program")) return false;
  return true;
}

bool rg_ok(const std::vector<std::string_view>& args) {
  for (std::string_view a : args) {
    if (a.starts_with("--pre") || a == "--search-zip") return false;
    // -z (search compressed files) starts decompression programs.
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('z') != std::string_view::npos) return false;
  }
  return true;
}

// git with a subcommand that only reads the repository and an argument
// list that writes no file (--output) and starts no configured program
// (external diff, textconv) of the repository's.
bool git_ok(const std::vector<std::string_view>& args) {
  if (args.empty()) return false;
  const std::string_view sub = args.front();
  if (sub != "status" && sub != "log" && sub != "diff" && sub != "show") return false;
  return std::none_of(args.begin() + 1, args.end(), [](std::string_view a) {
    return long_option_could_be(a, "output") || long_option_could_be(a, "ext-diff") ||
           long_option_could_be(a, "textconv") || long_option_could_be(a, "exec");
  });
}

// date prints; with -s or --set it sets the clock.
bool date_ok(const std::vector<std::string_view>& args) {
  return std::all_of(args.begin(), args.end(), [](std::string_view a) {
    return a.starts_with('+') || a == "-u" || a == "--utc" || a == "-R" || a.starts_with("-I") ||
           a.starts_with("--iso-8601") || a.starts_with("--rfc");
  });
}

bool pager_ok(const std::vector<std::string_view>& args) {
  // "+cmd" runs a pager command at start-up, shell escapes included; -o and
  // -O copy the input to a log file.
  return std::none_of(args.begin(), args.end(), [](std::string_view a) {
    return a.starts_with('+') || a.starts_with("-o") || a.starts_with("-O") || long_option_could_be(a, "log-file") ||
           long_option_could_be(a, "LOG-FILE");
  });
}

// A word a command writes (or, with `tree`, removes everything beneath)
// reaches none of velq's control files, links followed: those count as
// outside the workspace.
bool control_write_ok(const Word& w, const ShellEnvironment& env, bool tree) {
  if (!env.cwd) return false;
  std::string path = w.text;
  if (w.tilde) {
    if (!env.home || env.home->empty() || (path != "~" && !path.starts_with("~/"))) return false;
    path = *env.home + path.substr(1);
  }
  const auto root = runtime::permissions::resolve_write_target(*env.cwd, "/");
  if (!root) return false;
  const auto target = runtime::permissions::resolve_write_target(path, *root);
  if (!target) return false;
  return tree ? !runtime::workspace::reaches_control_path(*target, *root)
              : !runtime::workspace::control_path_of(*target, *root);
}

bool strict_bash(std::string_view command, const ShellEnvironment& env) {
  auto commands = ShellReader(command).read();
  if (!commands || commands->empty()) return false;
  for (const SimpleCommand& sc : *commands) {
    if (sc.starts_with_redirect || sc.words.empty()) return false;
    const std::string& name = sc.words.front().text;
    // A bare listed name only: "./cat" or "/w/p/bin/ls" run whatever lies there.
    if (sc.words.front().redirect_target || !is_read_command(name)) return false;
    std::vector<const Word*> arg_words;
    std::vector<std::string_view> args;
    for (std::size_t k = 1; k < sc.words.size(); ++k) {
      if (sc.words[k].redirect_target) {
        if (!bash_word_ok(sc.words[k], env) || !control_write_ok(sc.words[k], env, false)) return false;
        continue;
      }
      arg_words.push_back(&sc.words[k]);
      args.push_back(sc.words[k].text);
    }
    // sed scripts and awk programs were read by their own rules above; the
    // path tests would take "/re/p" for a path.
    std::vector<std::size_t> scripts;
    bool in_place = false;
    if (name == "sed" && !sed_ok(args, scripts, in_place)) return false;
    if (name == "awk" && !awk_ok(args, scripts)) return false;
    if (name == "find" && !find_ok(args)) return false;
    if (name == "sort" && !sort_ok(args)) return false;
    if (name == "rg" && !rg_ok(args)) return false;
    if ((name == "less" || name == "more") && !pager_ok(args)) return false;
    if (name == "git" && !git_ok(args)) return false;
    if (name == "date" && !date_ok(args)) return false;
    for (std::size_t k = 0; k < arg_words.size(); ++k) {
      if (std::find(scripts.begin(), scripts.end(), k) != scripts.end()) continue;
      if (!bash_word_ok(*arg_words[k], env)) return false;
      // sed -i rewrites every file it is given.
      if (in_place && !args[k].starts_with('-') && !control_write_ok(*arg_words[k], env, false)) return false;
    }
    for (const Word& w : output_files(name, arg_words, args))
      if (!control_write_ok(w, env, false)) return false;
    if (name == "find")
      for (std::size_t k : find_deleted_trees(args))
        if (!control_write_ok(*arg_words[k], env, true)) return false;
  }
  return true;
}

// A command the stricter reading accepted writes no file at all: no
// redirection, no sed -i, no output file of sort or uniq, no find -delete.
// Such a command needs no more than read-only.
bool bash_writes_nothing(std::string_view command) {
  auto commands = ShellReader(command).read();
  if (!commands) return false;
  for (const SimpleCommand& sc : *commands) {
    std::vector<const Word*> arg_words;
    std::vector<std::string_view> args;
    for (std::size_t k = 1; k < sc.words.size(); ++k) {
      if (sc.words[k].redirect_target) return false;
      arg_words.push_back(&sc.words[k]);
      args.push_back(sc.words[k].text);
    }
    const std::string& name = sc.words.front().text;
    std::vector<std::size_t> scripts;
    bool in_place = false;
    if (name == "sed" && (!sed_ok(args, scripts, in_place) || in_place)) return false;
    if (!output_files(name, arg_words, args).empty()) return false;
    if (name == "find" && !find_deleted_trees(args).empty()) return false;
  }
  return true;
}

// ---- the stricter PowerShell reading --------------------------------------------
// A single call of a listed cmdlet whose every argument is a plain path inside
// the working directory: no variables, sub-expressions, grouping, splatting,
// redirections, arrays, comments, drive, provider or UNC paths, and no "..".

bool powershell_path_ok(std::string_view p, const ShellEnvironment& env) {
  if (p.empty()) return true;
  if (p.find(':') != std::string_view::npos) return false;  // C:\, HKLM:, env:, URLs
  if (p.starts_with('\\') || p.starts_with('~')) return false;  // rooted, UNC, home
  if (p.starts_with('/')) {
    if (p.starts_with("//")) return false;
    return absolute_inside(p, env, "/\\");
  }
  return relative_stays_inside(p, "/\\");
}

bool strict_powershell(std::string_view command, const ShellEnvironment& env) {
  std::vector<std::string> words;
  std::string current;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(current));
      current.clear();
      in_word = false;
      continue;
    }
    if (std::string_view("$(){}@;|&<>,[]`#\n").find(c) != std::string_view::npos) return false;
    if (static_cast<unsigned char>(c) >= 0x80) {
      // PowerShell also reads the typographic quotes and dashes; keep away.
      return false;
    }
    in_word = true;
    if (c == '\'') {
      std::size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      current.append(command.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t end = command.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      std::string_view inner = command.substr(i + 1, end - i - 1);
      if (inner.find_first_of("$`") != std::string_view::npos) return false;
      current.append(inner);
      i = end;
    } else {
      current += c;
    }
  }
  if (in_word) words.push_back(std::move(current));
  if (words.empty()) return false;
  std::string first = support::text::to_ascii_lower(words.front());
  if (std::find(kReadCmdlets.begin(), kReadCmdlets.end(), first) == kReadCmdlets.end()) return false;
  for (std::size_t k = 1; k < words.size(); ++k) {
    std::string_view w = words[k];
    if (w == "--%") return false;
    if (w.starts_with('-')) {
      if (auto colon = w.find(':'); colon != std::string_view::npos && !powershell_path_ok(w.substr(colon + 1), env))
        return false;
      continue;
    }
    if (!powershell_path_ok(w, env)) return false;
  }
  return true;
}

}  // namespace

ShellEnvironment ShellEnvironment::current(const support::Workspace& workspace) {
  ShellEnvironment env;
  env.cwd = workspace.string();
  const char* home = std::getenv("HOME");
  env.home = (home != nullptr && support::text::is_valid_utf8(home)) ? std::string(home) : std::string();
  return env;
}

PermissionMode classify_bash_permission_with(std::string_view command, const ShellEnvironment& env) {
  if (basic_bash(command, env) == kDanger) return kDanger;
  if (!strict_bash(command, env)) return kDanger;
  return bash_writes_nothing(command) ? PermissionMode::ReadOnly : kWrite;
}

PermissionMode classify_bash_permission(std::string_view command, const support::Workspace& workspace) {
  ShellEnvironment env = ShellEnvironment::current(workspace);
  // The command's "~" is the shell's private home (runtime/workspace/bash.h),
  // not velq's: a workspace that holds velq's HOME must not make a write to
  // "~/.bashrc" look like one inside it.
  if (env.cwd) {
    env.home = support::text::to_utf8_lossy(
        runtime::bash::private_dirs(*env.cwd, runtime::config::default_config_home()).home.native());
  }
  return classify_bash_permission_with(command, env);
}

PermissionMode classify_powershell_permission_with(std::string_view command, const ShellEnvironment& env) {
  if (basic_powershell(command, env) == kDanger) return kDanger;
  // The listed cmdlets only read, and the stricter reading lets through no
  // redirection.
  return strict_powershell(command, env) ? PermissionMode::ReadOnly : kDanger;
}

PermissionMode classify_powershell_permission(std::string_view command, const support::Workspace& workspace) {
  return classify_powershell_permission_with(command, ShellEnvironment::current(workspace));
}

}  // namespace tools
