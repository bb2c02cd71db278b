#include "runtime/conversation/permissions_shell.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "support/text.h"

namespace runtime::permissions {

std::string ShellCommand::normalized() const {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

namespace {

struct Word {
  std::string text;         // quotes and backslashes removed; expansions as written
  bool computed = false;    // holds an expansion or a substitution
  bool glob = false;        // unquoted "*", "?", "[" or a brace expansion
  bool quoted = false;      // some part was quoted or escaped
  bool tilde = false;       // begins with an unquoted "~"
  bool assignment = false;  // NAME=value, NAME written plainly
};

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A word whose text starts NAME= (or NAME+=), NAME unquoted in the source.
bool assignment_at(std::string_view s, std::size_t start) {
  std::size_t j = start;
  if (j >= s.size() || !is_name_start(s[j])) return false;
  while (j < s.size() && is_name_char(s[j])) ++j;
  if (j < s.size() && s[j] == '+') ++j;
  return j < s.size() && s[j] == '=';
}

std::string_view base_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

struct PendingHereDoc {
  std::string delimiter;
  bool strip_tabs = false;
  bool expands = true;  // unquoted delimiter: the body's substitutions run
};

struct Builder {
  std::vector<Word> words;
  std::vector<ShellRedirect> writes;
  std::size_t start = std::string_view::npos;
  std::size_t end = 0;
};

class Parser {
 public:
  Parser(std::string_view s, ShellParse& out) : s_(s), out_(out) {}

  void run() { list(false); }

  // A here-document body: only backslashes, "$" and backquotes are special.
  void scan_here_doc_body() {
    Word sink;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
      } else if (c == '$') {
        dollar(sink);
      } else if (c == '`') {
        backtick(sink);
      } else {
        ++i_;
      }
    }
  }

 private:
  char at(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void uncertain() { out_.certain = false; }

  // Commands until the end, or until the ")" that closes a "(" or "$(".
  void list(bool in_paren) {
    Builder cur;
    while (true) {
      while (i_ < s_.size() && (is_blank(s_[i_]) || (s_[i_] == '\\' && at(1) == '\n')))
        i_ += s_[i_] == '\\' ? 2 : 1;
      if (i_ >= s_.size()) {
        if (in_paren) uncertain();
        break;
      }
      const char c = s_[i_];
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '\n') {
        finish(cur);
        ++i_;
        read_here_docs();
        continue;
      }
      if (c == ';') {
        finish(cur);
        ++i_;
        if (at(0) == ';' || at(0) == '&') {  // case arms
          uncertain();
          ++i_;
        }
        continue;
      }
      if (c == '&' && at(1) == '>') {
        redirection(cur);
        continue;
      }
      if (c == '&' || c == '|') {
        finish(cur);
        ++i_;
        if (at(0) == c || (c == '|' && at(0) == '&')) ++i_;
        continue;
      }
      if (c == '(') {
        if (!cur.words.empty()) uncertain();  // a function definition, or a syntax error
        finish(cur);
        if (at(1) == '(') {
          i_ += 2;
          arithmetic();
        } else {
          ++i_;
          list(true);
        }
        continue;
      }
      if (c == ')') {
        finish(cur);
        ++i_;
        if (in_paren) return;
        uncertain();
        continue;
      }
      if ((c == '<' || c == '>') && at(1) != '(') {
        redirection(cur);
        continue;
      }
      const std::size_t word_start = i_;
      Word w = word();
      // "2>file": digits right before a redirection name its descriptor.
      if (!w.quoted && all_digits(w.text) && (at(0) == '<' || at(0) == '>') && at(1) != '(') {
        mark(cur, word_start);
        redirection(cur);
        continue;
      }
      mark(cur, word_start);
      cur.words.push_back(std::move(w));
    }
    finish(cur);
  }

  void mark(Builder& b, std::size_t from) {
    if (b.start == std::string_view::npos) b.start = from;
    b.end = i_;
  }

  // At "<", ">" or "&>". The target word follows.
  void redirection(Builder& cur) {
    mark(cur, i_);
    bool writes = false;
    bool dup = false;
    bool here_doc = false;
    bool strip_tabs = false;
    if (s_[i_] == '&') {  // &> and &>>
      i_ += 2;
      if (at(0) == '>') ++i_;
      writes = true;
    } else if (s_[i_] == '>') {
      ++i_;
      writes = true;
      if (at(0) == '>' || at(0) == '|') {
        ++i_;
      } else if (at(0) == '&') {
        ++i_;
        dup = true;
      }
    } else {
      ++i_;
      if (at(0) == '<') {
        ++i_;
        if (at(0) == '<') {
          ++i_;  // here-string: the word is data
        } else {
          here_doc = true;
          if (at(0) == '-') {
            ++i_;
            strip_tabs = true;
          }
        }
      } else if (at(0) == '&') {
        ++i_;
      } else if (at(0) == '>') {
        ++i_;
        writes = true;
      }
    }
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    const bool substitution = (at(0) == '<' || at(0) == '>') && at(1) == '(';
    if (i_ >= s_.size() || (!substitution && std::string_view("\n;&|()<>").find(s_[i_]) != std::string_view::npos)) {
      uncertain();
      return;
    }
    Word target = word();
    cur.end = i_;
    if (here_doc) {
      here_docs_.push_back(PendingHereDoc{target.text, strip_tabs, !target.quoted});
      return;
    }
    if (!writes) return;
    // ">&2", ">&-": a descriptor, not a file.
    if (dup && !target.computed && (all_digits(target.text) || target.text == "-")) return;
    cur.writes.push_back(ShellRedirect{target.text, target.computed || target.glob, target.tilde});
  }

  // The bodies of the here-documents opened on the line just ended.
  void read_here_docs() {
    for (const PendingHereDoc& doc : here_docs_) {
      std::string body;
      bool closed = false;
      while (i_ < s_.size()) {
        std::size_t eol = s_.find('\n', i_);
        const std::size_t line_end = eol == std::string_view::npos ? s_.size() : eol;
        std::string_view line = s_.substr(i_, line_end - i_);
        i_ = eol == std::string_view::npos ? s_.size() : eol + 1;
        if (doc.strip_tabs) {
          while (line.starts_with('\t')) line.remove_prefix(1);
        }
        if (line == doc.delimiter) {
          closed = true;
          break;
        }
        body.append(line);
        body.push_back('\n');
      }
      if (!closed) uncertain();
      if (doc.expands) {
        Parser inner(body, out_);
        inner.scan_here_doc_body();
      }
    }
    here_docs_.clear();
  }

  Word word() {
    Word w;
    const std::size_t start = i_;
    w.assignment = assignment_at(s_, start);
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_blank(c) || std::string_view("\n;&|()").find(c) != std::string_view::npos) break;
      if (c == '<' || c == '>') {
        if (at(1) != '(') break;
        // Process substitution: the command inside runs.
        w.text.push_back(c);
        w.text += "(...)";
        i_ += 2;
        list(true);
        w.computed = true;
        continue;
      }
      switch (c) {
        case '\\':
          if (at(1) == '\n') {
            i_ += 2;
          } else if (i_ + 1 < s_.size()) {
            w.text.push_back(s_[i_ + 1]);
            w.quoted = true;
            i_ += 2;
          } else {
            ++i_;
          }
          break;
        case '\'': {
          const std::size_t close = s_.find('\'', i_ + 1);
          if (close == std::string_view::npos) {
            uncertain();
            w.text.append(s_.substr(i_ + 1));
            i_ = s_.size();
          } else {
            w.text.append(s_.substr(i_ + 1, close - i_ - 1));
            i_ = close + 1;
          }
          w.quoted = true;
          break;
        }
        case '"':
          ++i_;
          double_quoted(w);
          w.quoted = true;
          break;
        case '`':
          backtick(w);
          break;
        case '$':
          dollar(w);
          break;
        default:
          if (c == '*' || c == '?' || c == '[') w.glob = true;
          if (c == '{' && s_.find('}', i_) != std::string_view::npos) w.glob = true;
          if (c == '~' && i_ == start) w.tilde = true;
          w.text.push_back(c);
          ++i_;
      }
    }
    return w;
  }

  // After the opening quote; leaves i_ after the closing one.
  void double_quoted(Word& w) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        const char n = at(1);
        if (n == '$' || n == '`' || n == '"' || n == '\\' || n == '\n') {
          if (n != '\n') w.text.push_back(n);
          i_ += 2;
        } else {
          w.text.push_back(c);
          ++i_;
        }
      } else if (c == '`') {
        backtick(w);
      } else if (c == '$' && at(1) != '\'' && at(1) != '"') {
        dollar(w);
      } else {
        w.text.push_back(c);
        ++i_;
      }
    }
    uncertain();  // unterminated
  }

  // At "$".
  void dollar(Word& w) {
    const std::size_t start = i_;
    const char n = at(1);
    if (n == '(') {
      if (at(2) == '(') {
        i_ += 3;
        arithmetic();
      } else {
        i_ += 2;
        list(true);
      }
    } else if (n == '{') {
      i_ += 2;
      braced_parameter();
    } else if (n == '\'') {
      // $'...': escapes decoded by the shell; treated as computed.
      i_ += 2;
      while (i_ < s_.size() && s_[i_] != '\'') i_ += s_[i_] == '\\' ? 2 : 1;
      if (i_ >= s_.size()) uncertain();
      i_ = std::min(i_ + 1, s_.size());
    } else if (n == '"') {
      i_ += 2;
      double_quoted(w);
    } else if (is_name_start(n)) {
      i_ += 2;
      while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
    } else if (n != '\0' && std::string_view("0123456789@*#?$!-").find(n) != std::string_view::npos) {
      i_ += 2;
    } else {
      w.text.push_back('$');
      ++i_;
      return;
    }
    w.computed = true;
    w.text.append(s_.substr(start, std::min(i_, s_.size()) - start));
  }

  // After "${"; leaves i_ after the matching "}".
  void braced_parameter() {
    Word sink;
    int depth = 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '}') {
        ++i_;
        if (--depth == 0) return;
      } else if (c == '{') {
        ++depth;
        ++i_;
      } else if (c == '\\') {
        i_ += 2;
      } else if (c == '\'') {
        const std::size_t close = s_.find('\'', i_ + 1);
        i_ = close == std::string_view::npos ? s_.size() : close + 1;
      } else if (c == '"') {
        ++i_;
        double_quoted(sink);
      } else if (c == '$') {
        dollar(sink);
      } else if (c == '`') {
        backtick(sink);
      } else {
        ++i_;
      }
    }
    uncertain();
  }

  // After "((" or "$(("; leaves i_ after the closing "))".
  void arithmetic() {
    Word sink;
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '(') {
        ++depth;
        ++i_;
      } else if (c == ')') {
        if (depth == 0 && at(1) == ')') {
          i_ += 2;
          return;
        }
        --depth;
        ++i_;
      } else if (c == '$') {
        dollar(sink);
      } else if (c == '`') {
        backtick(sink);
      } else {
        ++i_;
      }
    }
    uncertain();
  }

  // At a backquote: the body, unescaped, is read as commands of its own.
  void backtick(Word& w) {
    std::string body;
    std::size_t j = i_ + 1;
    bool closed = false;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '`') {
        closed = true;
        break;
      }
      if (c == '\\' && j + 1 < s_.size() &&
          (s_[j + 1] == '$' || s_[j + 1] == '`' || s_[j + 1] == '\\')) {
        body.push_back(s_[j + 1]);
        j += 2;
        continue;
      }
      body.push_back(c);
      ++j;
    }
    if (!closed) uncertain();
    w.computed = true;
    w.text.append(s_.substr(i_, std::min(j + 1, s_.size()) - i_));
    i_ = std::min(j + 1, s_.size());
    Parser inner(body, out_);
    inner.run();
  }

  void finish(Builder& b) {
    if (b.words.empty() && b.writes.empty()) {
      b = Builder{};
      return;
    }
    ShellCommand cmd;
    if (b.start != std::string_view::npos) {
      std::string_view text = s_.substr(b.start, b.end - b.start);
      while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
      cmd.text = std::string(text);
    }
    cmd.writes = std::move(b.writes);
    std::size_t head = 0;
    // Reserved words and assignments alone run nothing.
    if (resolve(b.words, cmd, head) && (!cmd.words.empty() || !cmd.writes.empty() || cmd.computed)) {
      if (head < b.words.size()) cmd.file_writes = argument_writes(b.words, head);
      const bool is_find = !cmd.computed && !cmd.words.empty() && cmd.words.front() == "find";
      out_.commands.push_back(std::move(cmd));
      if (is_find) find_actions(b.words, head);
    }
    b = Builder{};
  }

  // The files the arguments of the command at `head` name for writing.
  static std::vector<ShellWriteTarget> argument_writes(const std::vector<Word>& words, std::size_t head) {
    std::vector<ShellWriteTarget> out;
    const std::string_view name = base_name(words[head].text);
    auto add = [&](const Word& w, std::size_t from = 0, bool tree = false) {
      out.push_back(ShellWriteTarget{w.text.substr(std::min(from, w.text.size())), w.computed || w.glob,
                                     from == 0 && w.tilde, tree});
    };
    // Options and operands, after "--" every word an operand.
    std::vector<const Word*> operands;
    std::vector<const Word*> options;
    bool ended = false;
    for (std::size_t j = head + 1; j < words.size(); ++j) {
      const Word& w = words[j];
      if (!ended && w.text == "--") {
        ended = true;
      } else if (!ended && w.text.starts_with('-') && w.text != "-") {
        options.push_back(&w);
      } else {
        operands.push_back(&w);
      }
    }
    auto option_value = [&](std::string_view short_name, std::string_view long_name) -> const Word* {
      for (std::size_t j = head + 1; j + 1 < words.size(); ++j) {
        const std::string_view t = words[j].text;
        if (t == short_name || t == long_name) return &words[j + 1];
      }
      return nullptr;
    };
    if (name == "cp" || name == "mv" || name == "install" || name == "ln" || name == "rsync") {
      // The destination, or with -t the folder, and each source's name in it.
      std::string_view directory_option = name == "rsync" ? "" : "-t";
      const Word* dir = directory_option.empty() ? nullptr : option_value(directory_option, "--target-directory");
      Word joined_dir;
      for (const Word* o : options) {
        if (!directory_option.empty() && o->text.starts_with("--target-directory=")) {
          joined_dir = *o;
          joined_dir.text = o->text.substr(19);
          joined_dir.tilde = joined_dir.text.starts_with('~');
          dir = &joined_dir;
        }
      }
      if (dir != nullptr) {
        add(*dir);
        std::erase(operands, dir);
      }
      const Word* dest = dir != nullptr || operands.empty() ? dir : operands.back();
      if (dir == nullptr && !operands.empty()) {
        add(*dest);
        operands.pop_back();
      }
      for (const Word* source : operands) {
        if (name == "mv") add(*source);  // moved away
        if (dest == nullptr || dest->computed) continue;
        const std::string_view base = base_name(source->text);
        if (base.empty()) continue;
        Word in_dest = *dest;
        in_dest.text = dest->text + "/" + std::string(base);
        in_dest.computed = dest->computed || source->computed || source->glob;
        add(in_dest);
      }
    } else if (name == "tee") {
      for (const Word* o : operands) add(*o);
    } else if (name == "dd") {
      for (const Word* o : operands)
        if (o->text.starts_with("of=")) add(*o, 3);
    } else if (name == "sed" || name == "gsed") {
      bool in_place = false;
      for (const Word* o : options)
        in_place = in_place || o->text.starts_with("--in-place") ||
                   (!o->text.starts_with("--") && o->text.find('i') != std::string::npos);
      if (!in_place) return out;
      // Every operand after the script (the first, unless -e or -f gave it).
      const bool script_by_option = std::any_of(options.begin(), options.end(), [](const Word* o) {
        return o->text == "-e" || o->text == "-f" || o->text.starts_with("--expression") ||
               o->text.starts_with("--file");
      });
      for (std::size_t k = script_by_option ? 0 : 1; k < operands.size(); ++k) add(*operands[k]);
    } else if (name == "tar") {
      bool extract = false;
      for (std::size_t j = head + 1; j < words.size(); ++j) {
        const std::string_view t = words[j].text;
        if (t == "--extract" || t == "--get" || (j == head + 1 && !t.starts_with("--") && t.find('x') != std::string_view::npos) ||
            (t.starts_with('-') && !t.starts_with("--") && t.find('x') != std::string_view::npos))
          extract = true;
      }
      if (!extract) return out;
      const Word* dir = option_value("-C", "--directory");
      Word here;
      here.text = ".";
      add(dir != nullptr ? *dir : here, 0, true);
    } else if (name == "git") {
      // `git config` that sets or removes: the repository's config, or the
      // file it names.
      std::size_t j = head + 1;
      while (j < words.size() && words[j].text.starts_with('-')) j += words[j].text == "-c" || words[j].text == "-C" ? 2 : 1;
      if (j >= words.size() || words[j].text != "config") return out;
      const Word* file = nullptr;
      bool global = false;
      std::size_t values = 0;
      bool changes = false;
      for (std::size_t k = j + 1; k < words.size(); ++k) {
        const std::string_view t = words[k].text;
        if ((t == "-f" || t == "--file") && k + 1 < words.size()) {
          file = &words[++k];
        } else if (t.starts_with("--file=")) {
          file = &words[k];
        } else if (t == "--global") {
          global = true;
        } else if (t == "--add" || t == "--unset" || t == "--unset-all" || t == "--replace-all" ||
                   t == "--rename-section" || t == "--remove-section" || t == "-e" || t == "--edit") {
          changes = true;
        } else if (!t.starts_with('-')) {
          ++values;
        }
      }
      if (!changes && values < 2) return out;
      Word target;
      if (file != nullptr) {
        target = *file;
        if (target.text.starts_with("--file=")) target.text = target.text.substr(7);
      } else if (global) {
        target.text = "~/.gitconfig";
        target.tilde = true;
      } else {
        target.text = ".git/config";
      }
      add(target);
    }
    return out;
  }

  // What a find command runs besides itself: the command of each -exec,
  // -execdir, -ok and -okdir (up to its ";" or "+"), and for -delete an
  // rm of every starting point, which is what -delete can remove.
  void find_actions(const std::vector<Word>& words, std::size_t head) {
    std::vector<std::string> starts;
    std::size_t j = head + 1;
    // Options before the starting points: -H, -L, -P, -D LIST, -O LEVEL.
    while (j < words.size()) {
      const std::string& t = words[j].text;
      if (t == "-H" || t == "-L" || t == "-P" || t.starts_with("-O")) {
        ++j;
      } else if (t == "-D") {
        j += 2;
      } else {
        break;
      }
    }
    for (; j < words.size(); ++j) {
      const std::string& t = words[j].text;
      if (t.starts_with('-') || t == "(" || t == "!" || t == ",") break;
      starts.push_back(t);
    }
    if (starts.empty()) starts.emplace_back(".");
    for (; j < words.size(); ++j) {
      const std::string& t = words[j].text;
      if (t == "-delete") {
        ShellCommand rm;
        rm.words = {"rm", "-rf"};
        rm.words.insert(rm.words.end(), starts.begin(), starts.end());
        rm.text = rm.normalized();
        out_.commands.push_back(std::move(rm));
        continue;
      }
      if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
      std::vector<Word> run;
      std::size_t k = j + 1;
      for (; k < words.size() && words[k].text != ";" && words[k].text != "+"; ++k) run.push_back(words[k]);
      ShellCommand sub;
      for (const Word& w : run) {
        if (!sub.text.empty()) sub.text.push_back(' ');
        sub.text += w.text;
      }
      std::size_t sub_head = 0;
      if (!run.empty() && resolve(run, sub, sub_head) && (!sub.words.empty() || sub.computed)) {
        const bool nested = !sub.computed && !sub.words.empty() && sub.words.front() == "find";
        out_.commands.push_back(std::move(sub));
        if (nested) find_actions(run, sub_head);
      }
      j = k;
    }
  }

  // Fills in what runs. False drops the command (a loop or case header
  // whose words run nothing; the parse is marked uncertain).
  bool resolve(const std::vector<Word>& words, ShellCommand& cmd, std::size_t& head) {
    static constexpr std::array<std::string_view, 12> kReserved = {
        "!", "{", "}", "if", "then", "elif", "else", "fi", "do", "done", "while", "until"};
    static constexpr std::array<std::string_view, 7> kUnsupported = {"for",   "case", "select", "function",
                                                                     "coproc", "esac", "in"};
    std::size_t k = 0;
    while (k < words.size()) {
      const Word& w = words[k];
      if (w.quoted || w.computed) break;
      if (std::find(kReserved.begin(), kReserved.end(), w.text) != kReserved.end()) {
        ++k;
        continue;
      }
      if (w.text == "coproc") {
        // It runs what follows (after an optional name) in the background:
        // kept as a command that could be any, so that deny rules see it.
        uncertain();
        cmd.computed = true;
        for (std::size_t j = k + 1; j < words.size(); ++j) cmd.words.push_back(words[j].text);
        head = words.size();
        return true;
      }
      if (std::find(kUnsupported.begin(), kUnsupported.end(), w.text) != kUnsupported.end()) {
        uncertain();
        return !cmd.writes.empty();
      }
      break;
    }
    while (k < words.size() && words[k].assignment) ++k;
    if (k < words.size()) k = look_through(words, k, cmd);
    head = k;
    if (k < words.size()) {
      const Word& word = words[k];
      if (word.computed || word.glob) cmd.computed = true;
      const std::string_view name = base_name(word.text);
      cmd.words.emplace_back(name);
      for (std::size_t j = k + 1; j < words.size(); ++j) cmd.words.push_back(words[j].text);
      cmd.changes_directory = name == "cd" || name == "pushd" || name == "popd";
    }
    return true;
  }

  // The index of the word that names what runs once wrappers are looked
  // through; a wrapper with nothing after it names itself. A wrapper that
  // runs no command in the form given (`ionice -p PID`, `taskset -p MASK
  // PID`) names itself too.
  std::size_t look_through(const std::vector<Word>& words, std::size_t k, ShellCommand& cmd) {
    const std::size_t n = words.size();
    auto text = [&](std::size_t j) -> std::string_view { return words[j].text; };
    while (k < n) {
      const Word& w = words[k];
      if (w.computed || w.glob) return k;
      const std::string_view name = base_name(w.text);
      std::size_t next = k;
      if (name == "env") {
        std::size_t j = k + 1;
        while (j < n) {
          const std::string_view t = text(j);
          if (t == "--") {
            ++j;
            break;
          }
          if (t.starts_with("-S") || t.starts_with("--split-string")) {
            cmd.computed = true;
            return k;
          }
          if (t == "-u" || t == "-C" || t == "--unset" || t == "--chdir") {
            j += 2;
          } else if (t.starts_with('-')) {
            ++j;
          } else if (words[j].assignment || (t.find('=') != std::string_view::npos && !t.starts_with('='))) {
            ++j;
          } else {
            break;
          }
        }
        next = j;
      } else if (name == "nice") {
        next = scan_options(words, k + 1, "n", {"adjustment"}).operand;
      } else if (name == "nohup" || name == "builtin" || name == "busybox") {
        next = scan_options(words, k + 1, "", {}).operand;
      } else if (name == "setsid") {
        next = scan_options(words, k + 1, "", {}).operand;
      } else if (name == "stdbuf") {
        next = scan_options(words, k + 1, "ioe", {"input", "output", "error"}).operand;
      } else if (name == "ionice") {
        const OptionScan o = scan_options(words, k + 1, "cnpPu", {"class", "classdata", "pid", "pgid", "uid"});
        if (o.saw("p") || o.saw("P") || o.saw("u") || o.saw("pid") || o.saw("pgid") || o.saw("uid")) return k;
        next = o.operand;
      } else if (name == "chrt") {
        const OptionScan o = scan_options(words, k + 1, "TPD", {"sched-runtime", "sched-period", "sched-deadline"});
        if (o.saw("p") || o.saw("pid") || o.saw("m") || o.saw("max")) return k;
        next = o.operand + 1;  // the priority
      } else if (name == "taskset") {
        const OptionScan o = scan_options(words, k + 1, "", {});
        if (o.saw("p") || o.saw("pid")) return k;
        next = o.operand + 1;  // the mask or CPU list
      } else if (name == "flock") {
        const OptionScan o = scan_options(words, k + 1, "wEc", {"wait", "timeout", "conflict-exit-code", "command"});
        // "-c STRING" runs the string through sh.
        if (o.saw("c") || o.saw("command") ||
            (o.operand + 1 < n && (text(o.operand + 1) == "-c" || text(o.operand + 1) == "--command"))) {
          cmd.computed = true;
          return k;
        }
        next = o.operand + 1;  // the lock file
      } else if (name == "timeout") {
        next = scan_options(words, k + 1, "sk", {"signal", "kill-after"}).operand;
        if (next < n) ++next;  // the duration
      } else if (name == "command") {
        std::size_t j = k + 1;
        while (j < n && text(j).starts_with('-') && text(j) != "--") {
          if (text(j).find_first_of("vV") != std::string_view::npos) return k;  // only looks the name up
          ++j;
        }
        if (j < n && text(j) == "--") ++j;
        next = j;
      } else if (name == "exec") {
        next = scan_options(words, k + 1, "a", {}).operand;
      } else if (name == "xargs") {
        next = scan_options(words, k + 1, "adEILnPs",
                            {"arg-file", "delimiter", "max-args", "max-procs", "max-chars", "process-slot-var"})
                   .operand;
      } else if (name == "sudo" || name == "doas") {
        std::size_t j = k + 1;
        while (j < n) {
          const std::string_view t = text(j);
          if (t == "--") {
            ++j;
            break;
          }
          if (!t.starts_with('-')) break;
          if (t == "-e" || t == "--edit") {
            cmd.computed = true;
            return k;
          }
          static constexpr std::array<std::string_view, 10> kValued = {"-u", "-g", "-C", "-D", "-h",
                                                                       "-p", "-r", "-t", "-T", "-U"};
          j += std::find(kValued.begin(), kValued.end(), t) != kValued.end() ? 2 : 1;
        }
        while (j < n && words[j].assignment) ++j;
        next = j;
      } else if (name == "time") {
        next = scan_options(words, k + 1, "fo", {"format", "output"}).operand;
      } else if (name == "eval") {
        cmd.computed = true;
        return k;
      } else if (runs_command_from_arguments(name, words, k + 1)) {
        // awk's system() and pipes, sed's `e`, trap's handler, make's
        // --eval or another makefile, a git alias or setting that names a
        // program: a command the words do not show.
        cmd.computed = true;
        return k;
      } else if (runs_unread_program(name) || runs_unread_command(name)) {
        // A shell or interpreter runs a program this text does not show: a
        // string (-c, -e), a script file, or its standard input (a pipe).
        // A wrapper whose options are too many to read word by word runs a
        // command from its arguments (or a shell) all the same. Only asking
        // either for its version or help runs nothing.
        const bool informational = k + 1 < n && std::all_of(words.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                                            words.end(), [](const Word& a) {
                                                              return a.text == "--version" || a.text == "-V" ||
                                                                     a.text == "--help";
                                                            });
        if (!informational) cmd.computed = true;
        return k;
      } else {
        return k;
      }
      if (next >= n) return k;
      k = next;
    }
    return k;
  }

  // Programs that run another command, or a shell, from their arguments
  // behind options velq does not read one by one (namespaces, tracers,
  // limits, schedulers, other users): what they run is taken as unknown.
  static bool runs_unread_command(std::string_view name) {
    static constexpr std::array<std::string_view, 52> kWrappers = {
        "numactl",  "unshare",   "nsenter",   "strace",    "ltrace",     "valgrind",    "prlimit",
        "setpriv",  "fakeroot",  "fakechroot", "chroot",   "schroot",    "watch",       "script",
        "su",       "runuser",   "sg",        "pkexec",    "systemd-run", "firejail",   "bwrap",
        "proot",    "cgexec",    "cpulimit",  "faketime",  "torsocks",   "proxychains", "proxychains4",
        "xvfb-run", "dbus-run-session", "dbus-launch", "catchsegv", "gdb", "lldb",      "perf",
        "unbuffer", "caffeinate", "parallel", "at",        "batch",      "tmux",        "screen",
        "setarch",  "linux32",   "linux64",   "eatmydata", "daemonize",  "start-stop-daemon", "chpst",
        "nq",       "tsp",       "sem"};
    return std::find(kWrappers.begin(), kWrappers.end(), name) != kWrappers.end();
  }

  // Whether a program whose arguments hold a command or a program of its
  // own runs one in this form.
  static bool runs_command_from_arguments(std::string_view name, const std::vector<Word>& words, std::size_t j) {
    if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") return awk_runs_command(words, j);
    if (name == "sed" || name == "gsed") return sed_runs_command(words, j);
    if (name == "trap") return trap_sets_handler(words, j);
    if (name == "make" || name == "gmake") return make_reads_other_recipes(words, j);
    if (name == "git") return git_setting_runs_command(words, j);
    return false;
  }

  // An awk program that starts a command: system(), a pipe to or from one
  // (`print | "cmd"`, `"cmd" | getline`), or a program from a file.
  static bool awk_runs_command(const std::vector<Word>& words, std::size_t j) {
    auto runs = [](std::string_view program) {
      if (program.find("system") != std::string_view::npos || program.find("@load") != std::string_view::npos)
        return true;
      // A pipe, not the "||" of a condition.
      for (std::size_t p = program.find('|'); p != std::string_view::npos; p = program.find('|', p + 2)) {
        if (p + 1 < program.size() && program[p + 1] == '|') continue;
        return true;
      }
      return false;
    };
    bool program_given = false;
    for (; j < words.size(); ++j) {
      const std::string_view t = words[j].text;
      if (words[j].computed) return true;
      if (t == "--") {
        ++j;
        break;
      }
      if (!t.starts_with('-') || t == "-") break;
      if (t == "-f" || t.starts_with("--file") || t.starts_with("-f") || t == "-i" || t.starts_with("--include") ||
          t == "-l" || t.starts_with("--load"))
        return true;  // a program this text does not show
      if (t == "-e" || t == "--source") {
        if (j + 1 >= words.size() || runs(words[j + 1].text)) return true;
        program_given = true;
        ++j;
      } else if (t.starts_with("--source=")) {
        if (runs(t.substr(9))) return true;
        program_given = true;
      } else if (t == "-F" || t == "-v" || t == "--assign" || t == "--field-separator") {
        ++j;
      }
    }
    if (program_given) return false;
    return j < words.size() && (words[j].computed || runs(words[j].text));
  }

  // A sed script with the `e` command or the `e` flag of `s`, which run a
  // command; a script from a file is one this text does not show.
  static bool sed_runs_command(const std::vector<Word>& words, std::size_t j) {
    std::vector<std::string_view> scripts;
    bool from_option = false;
    for (; j < words.size(); ++j) {
      const std::string_view t = words[j].text;
      if (t == "--") {
        ++j;
        break;
      }
      if (!t.starts_with('-') || t == "-") break;
      if (t == "-f" || t.starts_with("--file")) return true;
      if (t == "-e" || t == "--expression") {
        if (j + 1 >= words.size()) return false;
        if (words[j + 1].computed) return true;
        scripts.push_back(words[j + 1].text);
        from_option = true;
        ++j;
      } else if (t.starts_with("--expression=")) {
        scripts.push_back(t.substr(13));
        from_option = true;
      } else if (t == "-l" || t == "--line-length") {
        ++j;
      } else if (!t.starts_with("--") && t.find_first_of("ef", 1) != std::string_view::npos) {
        // "-ne SCRIPT", "-nf FILE": the option letter takes the next word.
        if (t.find('f', 1) != std::string_view::npos) return true;
        if (j + 1 >= words.size()) return false;
        scripts.push_back(words[j + 1].text);
        from_option = true;
        ++j;
      }
    }
    if (!from_option) {
      if (j >= words.size()) return false;
      if (words[j].computed) return true;
      scripts.push_back(words[j].text);
    }
    return std::any_of(scripts.begin(), scripts.end(), sed_script_runs_command);
  }

  static bool sed_script_runs_command(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto to_line_end = [&] {
      while (i < n && s[i] != '\n') ++i;
    };
    // Past a delimited part: the regex or replacement of s, y, or an
    // address; at the closing delimiter's successor.
    auto past_delimited = [&](char d) {
      while (i < n && s[i] != d) {
        if (s[i] == '\\') ++i;
        if (i < n && s[i] == '\n' && d != '\n') return false;
        ++i;
      }
      if (i >= n) return false;
      ++i;
      return true;
    };
    auto skip_address = [&] {
      for (int part = 0; part < 2; ++part) {
        if (i < n && s[i] == '/') {
          ++i;
          if (!past_delimited('/')) return false;
          while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
        } else if (i + 1 < n && s[i] == '\\') {
          const char d = s[i + 1];
          i += 2;
          if (!past_delimited(d)) return false;
        } else {
          while (i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '$' || s[i] == '~' || s[i] == '+')) ++i;
        }
        if (part == 0 && i < n && s[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
      while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '!')) ++i;
      return true;
    };
    while (i < n) {
      const char c = s[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}') {
        ++i;
        continue;
      }
      if (c == '#') {
        to_line_end();
        continue;
      }
      if (!skip_address()) return true;  // not read with certainty
      if (i >= n) return false;
      const char command = s[i++];
      switch (command) {
        case 'e':
          return true;
        case '{':
        case '}':
          break;
        case 's': {
          if (i >= n) return true;
          const char d = s[i++];
          if (!past_delimited(d) || !past_delimited(d)) return true;
          while (i < n && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
            if (s[i] == 'e') return true;
            if (s[i] == 'w') {  // the rest of the line names a file
              to_line_end();
              break;
            }
            ++i;
          }
          break;
        }
        case 'y': {
          if (i >= n) return true;
          const char d = s[i++];
          if (!past_delimited(d) || !past_delimited(d)) return true;
          break;
        }
        case 'a':
        case 'i':
        case 'c':
        case 'r':
        case 'R':
        case 'w':
        case 'W':
          to_line_end();  // text or a file name
          break;
        case ':':
        case 'b':
        case 't':
        case 'T':
          while (i < n && s[i] != ';' && s[i] != '\n') ++i;
          break;
        case 'q':
        case 'Q':
        case 'l':
        case 'L':
          while (i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == ' ')) ++i;
          break;
        default:
          if (std::string_view("=dDgGhHnNpPxzF").find(command) == std::string_view::npos) return true;
      }
    }
    return false;
  }

  // `trap 'COMMAND' SIGNAL...`: the handler runs later. Listing (-l, -p),
  // resetting ("-") and ignoring ("") set none.
  static bool trap_sets_handler(const std::vector<Word>& words, std::size_t j) {
    if (j < words.size() && words[j].text == "--") ++j;
    if (j >= words.size()) return false;
    const Word& handler = words[j];
    if (handler.computed) return true;
    if (handler.text == "-" || handler.text == "-l" || handler.text == "-p" || handler.text.empty()) return false;
    return j + 1 < words.size();  // a lone word resets that signal
  }

  // make reading a recipe the text shows only as an argument (--eval) or
  // from a makefile other than the usual one (-f).
  static bool make_reads_other_recipes(const std::vector<Word>& words, std::size_t j) {
    for (; j < words.size(); ++j) {
      const std::string_view t = words[j].text;
      if (t == "--") break;
      if (t == "-E" || t.starts_with("--eval") || t == "-f" || t.starts_with("--file") ||
          t.starts_with("--makefile") || (t.starts_with('-') && !t.starts_with("--") && t.find_first_of("Ef", 1) !=
                                                                                           std::string_view::npos))
        return true;
    }
    return false;
  }

  // `git -c NAME=VALUE` (or --config-env) setting an alias that runs a
  // shell command ("!...") or a setting that names a program.
  static bool git_setting_runs_command(const std::vector<Word>& words, std::size_t j) {
    static constexpr std::array<std::string_view, 14> kProgramKeys = {
        "core.pager",   "core.editor",    "core.sshcommand", "core.fsmonitor",  "core.hookspath",
        "core.askpass", "diff.external",  "gpg.program",     "sequence.editor", "credential.helper",
        "core.gitproxy", "uploadpack.packobjectshook", "gpg.ssh.program", "core.alternaterefscommand"};
    for (; j < words.size(); ++j) {
      const std::string_view t = words[j].text;
      if (!t.starts_with('-')) return false;  // the subcommand
      if (t.starts_with("--config-env")) return true;
      if (t != "-c" || j + 1 >= words.size()) continue;
      ++j;
      if (words[j].computed) return true;
      const std::string setting = support::text::to_ascii_lower(words[j].text.substr(0, words[j].text.find('=')));
      const std::size_t eq = words[j].text.find('=');
      const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(words[j].text).substr(eq + 1);
      if (setting.starts_with("alias.") && value.starts_with('!')) return true;
      if (std::find(kProgramKeys.begin(), kProgramKeys.end(), setting) != kProgramKeys.end()) return true;
      if (setting.starts_with("pager.") || setting.starts_with("filter.") || setting.ends_with(".textconv") ||
          (setting.starts_with("diff.") && setting.ends_with(".command")) ||
          (setting.starts_with("merge.") && setting.ends_with(".driver")))
        return true;
    }
    return false;
  }

  // Shells and script interpreters, by the base name of the command word
  // (a version suffix included: python3.12, perl5.36).
  static bool runs_unread_program(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kShells = {"sh",   "bash", "dash", "zsh",  "ksh",
                                                                 "mksh", "ash",  "yash", "fish", "tcsh"};
    if (std::find(kShells.begin(), kShells.end(), name) != kShells.end() || name == "csh") return true;
    static constexpr std::array<std::string_view, 11> kInterpreters = {
        "python", "pypy", "perl", "ruby", "node", "nodejs", "php", "lua", "luajit", "tclsh", "Rscript"};
    for (std::string_view interpreter : kInterpreters) {
      if (!name.starts_with(interpreter)) continue;
      const std::string_view rest = name.substr(interpreter.size());
      if (std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return true;
    }
    return false;
  }

  // Options read as getopt reads them: "-abc" is three options unless one
  // of them is in `valued`, which takes the rest of the word or else the
  // next word; "--name=value" is one word, and a long option in
  // `long_valued` written without "=" takes the next word; "--" ends the
  // options, and so does the first word that is not one.
  struct OptionScan {
    std::size_t operand = 0;         // the first word after the options
    std::vector<std::string> seen;   // short options as one letter, long ones by name

    bool saw(std::string_view option) const { return std::find(seen.begin(), seen.end(), option) != seen.end(); }
  };
  static OptionScan scan_options(const std::vector<Word>& words, std::size_t j, std::string_view valued,
                                 std::initializer_list<std::string_view> long_valued) {
    OptionScan out;
    while (j < words.size()) {
      const std::string_view t = words[j].text;
      if (t == "--") {
        ++j;
        break;
      }
      if (!t.starts_with('-') || t == "-") break;
      ++j;
      if (t.starts_with("--")) {
        const std::size_t eq = t.find('=');
        const std::string_view long_name = t.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
        out.seen.emplace_back(long_name);
        if (eq == std::string_view::npos &&
            std::find(long_valued.begin(), long_valued.end(), long_name) != long_valued.end())
          ++j;
        continue;
      }
      for (std::size_t c = 1; c < t.size(); ++c) {
        out.seen.emplace_back(1, t[c]);
        if (valued.find(t[c]) == std::string_view::npos) continue;
        if (c + 1 == t.size()) ++j;  // the value is the next word
        break;
      }
    }
    out.operand = j;
    return out;
  }

  std::string_view s_;
  ShellParse& out_;
  std::size_t i_ = 0;
  std::vector<PendingHereDoc> here_docs_;
};

}  // namespace

ShellParse parse_shell_command(std::string_view text) {
  ShellParse out;
  Parser(text, out).run();
  return out;
}

}  // namespace runtime::permissions
