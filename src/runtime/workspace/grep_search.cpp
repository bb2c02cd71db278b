#include "runtime/workspace/grep_search.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <fcntl.h>
#include <pcre2.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/workspace/glob_search.h"
#include "runtime/workspace/ignore_rules.h"
#include "support/abort_signal.h"
#include "support/fd.h"
#include "support/text.h"
#include "support/thread_name.h"

namespace runtime::file_ops {

nlohmann::ordered_json to_json(const GrepSearchOutput& output) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mode"] = output.mode;
  j["numFiles"] = static_cast<std::uint64_t>(output.filenames.size());
  j["filenames"] = output.filenames;
  j["content"] = opt(output.content);
  j["numLines"] = opt(output.num_lines);
  j["numMatches"] = opt(output.num_matches);
  j["appliedLimit"] = opt(output.applied_limit);
  j["appliedOffset"] = opt(output.applied_offset);
  if (!output.errors.empty()) j["errors"] = output.errors;
  return j;
}

namespace {

// Bounds on one pcre2_match call. A catastrophic pattern stops at these in
// well under a second instead of running for ever.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
// A nested repeat over a long line (minified code) nests one frame per
// repetition without backtracking much: past kDepthLimit the match is tried
// again this deep, where the heap limit is what bounds it; one that needs
// more steps than kMatchLimit on a long line is tried again with this many
// (a second or so), so only a search that cannot end is given up.
constexpr std::uint32_t kRetryDepthLimit = 4'000'000;
constexpr std::uint32_t kRetryMatchLimit = 100'000'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackMax = 1 << 20;
// RE2's DFA cache; past it RE2 carries on with its (slower, still linear) NFA.
constexpr std::int64_t kRe2MaxMem = 32 << 20;

// Files are read in blocks of this size; one that fits is searched whole.
constexpr std::size_t kReadBytes = 256 * 1024;
// The longest line held whole. A longer one is dropped while it holds no
// byte a match needs; one that might match fails its file.
constexpr std::size_t kMaxHeldBytes = 8 * 1024 * 1024;

std::string parse_error(std::string_view pattern, std::size_t offset, std::string_view reason) {
  const std::size_t column = support::text::char_count(pattern.substr(0, std::min(offset, pattern.size())));
  return fmt::format("regex parse error:\n    {}\n    {}^\nerror: {}", pattern, std::string(column, ' '), reason);
}

// Byte offset of the first look-around group, if any. Escapes, \Q..\E
// quoting, character classes and comments are skipped so that a literal
// "(?=" inside them does not count.
std::optional<std::size_t> find_lookaround(std::string_view p) {
  static constexpr std::string_view kVerbs[] = {
      "pla:", "plb:", "nla:", "nlb:", "napla:", "naplb:", "positive_lookahead:", "negative_lookahead:",
      "positive_lookbehind:", "negative_lookbehind:", "non_atomic_positive_lookahead:",
      "non_atomic_positive_lookbehind:"};
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < n && p[i + 1] == 'Q') {
        const std::size_t end = p.find("\\E", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
      } else {
        i += 2;
      }
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < n && p[j] == '^') ++j;
      if (j < n && p[j] == ']') ++j;
      while (j < n && p[j] != ']') {
        if (p[j] == '\\') {
          j += 2;
        } else if (p[j] == '[' && j + 1 < n && p[j + 1] == ':') {
          const std::size_t end = p.find(":]", j + 2);
          j = end == std::string_view::npos ? j + 1 : end + 2;
        } else {
          ++j;
        }
      }
      i = j + 1;
    } else if (c == '(') {
      const std::string_view rest = p.substr(i + 1);
      if (rest.starts_with("?=") || rest.starts_with("?!") || rest.starts_with("?<=") || rest.starts_with("?<!")) {
        return i;
      }
      if (rest.starts_with("*")) {
        for (auto verb : kVerbs) {
          if (rest.substr(1).starts_with(verb)) return i;
        }
      }
      if (rest.starts_with("?#")) {
        const std::size_t end = p.find(')', i);
        i = end == std::string_view::npos ? n : end + 1;
        continue;
      }
      ++i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// What \w and \s mean with Unicode classes, as PCRE2's UCP mode has them, so
// that both engines agree.
constexpr std::string_view kWordMembers = "\\p{L}\\p{N}_";
constexpr std::string_view kSpaceMembers = "\\t\\n\\x0B\\f\\r \\x{85}\\p{Z}";

// The pattern for RE2, whose own \d \s \w are ASCII-only: they become
// Unicode classes. Nullopt when a negated one stands inside a set ("[\W]"),
// which RE2 cannot express. `word_boundary` is set when \b or \B appears:
// RE2's are ASCII-only, right only on ASCII text.
std::optional<std::string> re2_form(std::string_view p, bool& word_boundary) {
  std::string out;
  out.reserve(p.size() + 32);
  bool in_set = false;
  std::size_t i = 0;
  const std::size_t n = p.size();
  auto member_class = [&](std::string_view members, bool negated) {
    if (in_set) {
      out.append(members);
    } else {
      out += negated ? "[^" : "[";
      out.append(members);
      out += ']';
    }
  };
  while (i < n) {
    const char c = p[i];
    // A set that holds one Perl class alone ("[^\W]", "[\S]") is that
    // class or its complement, which RE2 can express.
    if (!in_set && c == '[') {
      const bool negated = i + 1 < n && p[i + 1] == '^';
      const std::size_t at = i + (negated ? 2 : 1);
      if (at + 2 < n && p[at] == '\\' && p[at + 2] == ']' &&
          std::string_view("dDsSwW").find(p[at + 1]) != std::string_view::npos) {
        const char d = p[at + 1];
        const bool complement = negated != static_cast<bool>(std::isupper(static_cast<unsigned char>(d)));
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(d)));
        if (lower == 'd') {
          out += complement ? "\\P{Nd}" : "\\p{Nd}";
        } else {
          member_class(lower == 'w' ? kWordMembers : kSpaceMembers, complement);
        }
        i = at + 3;
        continue;
      }
    }
    if (c == '\\' && i + 1 < n) {
      const char d = p[i + 1];
      if (d == 'Q') {
        const std::size_t e = p.find("\\E", i + 2);
        const std::size_t stop = e == std::string_view::npos ? n : e + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      switch (d) {
        case 'd':
          out += "\\p{Nd}";
          break;
        case 'D':
          out += "\\P{Nd}";
          break;
        case 'w':
          member_class(kWordMembers, false);
          break;
        case 's':
          member_class(kSpaceMembers, false);
          break;
        case 'W':
        case 'S':
          if (in_set) return std::nullopt;
          member_class(d == 'W' ? kWordMembers : kSpaceMembers, true);
          break;
        case 'b':
        case 'B':
          if (!in_set) word_boundary = true;
          [[fallthrough]];
        default:
          out += c;
          out += d;
      }
      i += 2;
      continue;
    }
    if (in_set) {
      if (c == '[' && i + 1 < n && p[i + 1] == ':') {
        const std::size_t e = p.find(":]", i + 2);
        if (e != std::string_view::npos) {
          out.append(p.substr(i, e + 2 - i));
          i = e + 2;
          continue;
        }
      }
      if (c == ']') in_set = false;
      out += c;
      ++i;
      continue;
    }
    out += c;
    ++i;
    if (c == '[') {
      in_set = true;
      if (i < n && p[i] == '^') out += p[i++];
      if (i < n && p[i] == ']') out += p[i++];
    }
  }
  return out;
}

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// A compiled expression, shared read-only by the search threads. PCRE2
// always compiles it (its errors are the reported ones, and its pattern
// facts give the prefilter byte); RE2 runs it whenever it can.
class Regex {
 public:
  // `line_anchors`: "^" and "$" match at every line's start and end, as in
  // the line-based modes, for a search over a whole text (count mode).
  static IoResult<Regex> compile(std::string_view pattern, bool caseless, bool dotall, bool line_anchors = false) {
    if (auto at = find_lookaround(pattern)) {
      return io_failure(
          IoErrorKind::invalid_input,
          parse_error(pattern, *at, "look-around, including look-ahead and look-behind, is not supported"));
    }
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | (line_anchors ? PCRE2_MULTILINE : PCRE2_DOLLAR_ENDONLY);
    if (caseless) options |= PCRE2_CASELESS;
    if (dotall) options |= PCRE2_DOTALL;
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE err_offset = 0;
    pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                                    &err_offset, cctx);
    pcre2_compile_context_free(cctx);
    if (!raw) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(err, buf, sizeof buf);
      return io_failure(IoErrorKind::invalid_input,
                        parse_error(pattern, err_offset, reinterpret_cast<const char*>(buf)));
    }
    Regex re;
    re.code_ = std::shared_ptr<pcre2_code>(raw, CodeDeleter{});
    std::uint32_t backrefs = 0;
    pcre2_pattern_info(raw, PCRE2_INFO_BACKREFMAX, &backrefs);
    if (backrefs > 0) {
      const std::size_t at = pattern.find('\\');
      return io_failure(IoErrorKind::invalid_input, parse_error(pattern, at == std::string_view::npos ? 0 : at,
                                                                "backreferences are not supported"));
    }
    if (auto form = re2_form(pattern, re.re2_ascii_only_)) {
      re2::RE2::Options o;
      o.set_encoding(re2::RE2::Options::EncodingUTF8);
      o.set_case_sensitive(!caseless);
      o.set_dot_nl(dotall);
      o.set_never_capture(true);
      o.set_log_errors(false);
      o.set_max_mem(kRe2MaxMem);
      if (line_anchors) form->insert(0, "(?m)");
      auto compiled = std::make_shared<re2::RE2>(*form, o);
      if (compiled->ok()) re.re2_ = std::move(compiled);
    }
    if (!re.re2_ || re.re2_ascii_only_) (void)pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);
    re.block_searchable_ = re.re2_ && !re.re2_ascii_only_ && pattern.find_first_of("^$") == std::string_view::npos &&
                           pattern.find("\\A") == std::string_view::npos &&
                           pattern.find("\\z") == std::string_view::npos;
    // A byte every match must contain lets a file skip the lines without it.
    // Caseless matching and inline options make that byte unreliable.
    const bool inline_options = pattern.find("(?") != std::string_view::npos ||
                                pattern.find("(*") != std::string_view::npos;
    if (!caseless && !inline_options) {
      std::uint32_t type = 0, unit = 0;
      if (pcre2_pattern_info(raw, PCRE2_INFO_FIRSTCODETYPE, &type) == 0 && type == 1 &&
          pcre2_pattern_info(raw, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0) {
        re.required_ = static_cast<char>(unit);
      } else if (pcre2_pattern_info(raw, PCRE2_INFO_LASTCODETYPE, &type) == 0 && type == 1 &&
                 pcre2_pattern_info(raw, PCRE2_INFO_LASTCODEUNIT, &unit) == 0) {
        re.required_ = static_cast<char>(unit);
      }
    }
    return re;
  }

  const pcre2_code* code() const { return code_.get(); }
  // Null when PCRE2 runs every match.
  const re2::RE2* re2() const { return re2_.get(); }
  // RE2 runs only on ASCII subjects (its \b is ASCII-only).
  bool re2_ascii_only() const { return re2_ascii_only_; }
  std::optional<char> required_byte() const { return required_; }
  // A match in a run of lines is a match within one line, found alike by
  // one search over the run: RE2 runs it and it has no anchor whose meaning
  // depends on where the text starts or ends (a "^" or "$" anywhere makes
  // the answer no, classes included, to stay on the safe side).
  bool block_searchable() const { return block_searchable_; }

 private:
  bool block_searchable_ = false;
  std::shared_ptr<pcre2_code> code_;
  std::shared_ptr<re2::RE2> re2_;
  bool re2_ascii_only_ = false;
  std::optional<char> required_;
};

// Per-thread matching state: PCRE2 match data, match context with the
// limits, and a JIT stack.
class Matcher {
 public:
  explicit Matcher(const Regex& re) : re_(re) {
    data_ = pcre2_match_data_create_from_pattern(re.code(), nullptr);
    ctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(ctx_, kMatchLimit);
    pcre2_set_depth_limit(ctx_, kDepthLimit);
    pcre2_set_heap_limit(ctx_, kHeapLimitKiB);
    stack_ = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (stack_) pcre2_jit_stack_assign(ctx_, nullptr, stack_);
  }
  ~Matcher() {
    if (stack_) pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(ctx_);
    pcre2_match_data_free(data_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Whether the expression matches in `subject`, which is the whole text
  // for ^ and $. >0 match, 0 no match, <0 a PCRE2 limit or other error.
  int test(std::string_view subject) {
    if (const re2::RE2* r = use_re2(subject)) {
      return r->Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(), re2::RE2::UNANCHORED,
                      nullptr, 0)
                 ? 1
                 : 0;
    }
    return pcre(subject, 0, 0);
  }

  // The first match in context[from, to): `context` is the text around the
  // range, so ^ matches at `from` only when it is 0 and $ at `to` only when
  // it is the context's end. Sets [start, end) of the match.
  int find(std::string_view context, std::size_t from, std::size_t to, std::size_t& start, std::size_t& end,
           bool not_empty_at_start = false) {
    if (const re2::RE2* r = use_re2(context); r && !not_empty_at_start) {
      re2::StringPiece m;
      if (!r->Match(re2::StringPiece(context.data(), context.size()), from, to, re2::RE2::UNANCHORED, &m, 1)) {
        return 0;
      }
      start = static_cast<std::size_t>(m.data() - context.data());
      end = start + m.size();
      return 1;
    }
    std::uint32_t options = to < context.size() ? PCRE2_NOTEOL : 0;
    if (not_empty_at_start) options |= PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
    const int rc = pcre(context.substr(0, to), from, options);
    if (rc > 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      start = ov[0];
      end = ov[1];
    }
    return rc;
  }

 private:
  const re2::RE2* use_re2(std::string_view subject) const {
    const re2::RE2* r = re_.re2();
    if (r && re_.re2_ascii_only() && !is_ascii(subject)) return nullptr;
    return r;
  }

  int pcre(std::string_view subject, std::size_t offset, std::uint32_t options) {
    auto run = [&](std::uint32_t with) {
      int rc = pcre2_match(re_.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, with,
                           data_, ctx_);
      // A long line can outgrow the JIT's stack; the interpreter keeps its
      // frames on the heap, bounded by the heap and match limits instead.
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(re_.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                         with | PCRE2_NO_JIT, data_, ctx_);
      }
      return rc;
    };
    int rc = run(options);
    if (rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_MATCHLIMIT) {
      // Past the first bounds: once more with the wider ones (the depth
      // limit is the interpreter's only), then an error for the file.
      pcre2_set_depth_limit(ctx_, kRetryDepthLimit);
      pcre2_set_match_limit(ctx_, kRetryMatchLimit);
      rc = run(rc == PCRE2_ERROR_DEPTHLIMIT ? options | PCRE2_NO_JIT : options);
      pcre2_set_depth_limit(ctx_, kDepthLimit);
      pcre2_set_match_limit(ctx_, kMatchLimit);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return 0;
    return rc < 0 ? rc : 1;
  }

  const Regex& re_;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* ctx_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

std::string match_error(int rc) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof buf);
  return fmt::format("regex search failed: {}", reinterpret_cast<const char*>(buf));
}

bool valid_utf8(std::string_view s) {
  // Most source files are ASCII: skip 8 bytes at a time until a high bit.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  for (; i < s.size() && static_cast<unsigned char>(s[i]) < 0x80; ++i) {
  }
  return i == s.size() || support::text::is_valid_utf8(s.substr(i));
}

// The end of the last whole character in [from, end): a character cut by
// the end of a read waits for the next one.
std::size_t whole_chars_end(std::string_view buf, std::size_t from, std::size_t end) {
  std::size_t i = end;
  for (int back = 0; back < 3 && i > from; ++back) {
    const auto b = static_cast<unsigned char>(buf[i - 1]);
    if (b < 0x80) return end;
    if (b >= 0xC0) {
      // A lead byte: whole when its sequence fits before `end`.
      const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return end - (i - 1) >= len ? end : i - 1;
    }
    --i;
  }
  return end;
}

enum class Mode { files_with_matches, content, count };

struct Settings {
  Mode mode = Mode::files_with_matches;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool line_numbers = true;
  // Content lines a file needs to keep: offset + limit (paging never shows
  // more), or everything without a limit.
  std::uint64_t keep_lines = std::numeric_limits<std::uint64_t>::max();
};

struct FileResult {
  bool matched = false;
  std::uint64_t count = 0;
  std::vector<std::string> lines;
  // More content lines were emitted than `lines` kept.
  bool lines_overflow = false;
  std::optional<std::string> error;
};

// Content mode's windows: each matching line brings "-B" lines before it and
// "-A" after it, window after window, never merged.
class ContentWindows {
 public:
  ContentWindows(const Settings& s, const std::string& path_text, FileResult& r)
      : s_(s), path_(path_text), r_(r) {}

  // Every line of the file passes here in order when context is asked for;
  // without context only the matching ones need to.
  void line(std::uint64_t index, std::string_view text, bool matched) {
    for (auto& w : open_) w.lines.push_back(format(index, text));
    if (matched) {
      if (stored() >= s_.keep_lines) {
        r_.lines_overflow = true;
      } else {
        Window w;
        w.last = s_.after > std::numeric_limits<std::uint64_t>::max() - index ? std::numeric_limits<std::uint64_t>::max()
                                                                               : index + s_.after;
        const std::uint64_t first = index - std::min<std::uint64_t>(index, s_.before);
        const std::size_t skip = recent_.size() - std::min<std::size_t>(recent_.size(), index - first);
        for (std::size_t i = skip; i < recent_.size(); ++i) w.lines.push_back(recent_[i]);
        w.lines.push_back(format(index, text));
        open_.push_back(std::move(w));
      }
    }
    while (!open_.empty() && open_.front().last <= index) flush_front();
    if (s_.before > 0) {
      recent_.push_back(format(index, text));
      if (recent_.size() > s_.before) recent_.pop_front();
    }
  }

  void finish() {
    while (!open_.empty()) flush_front();
  }

 private:
  struct Window {
    std::uint64_t last = 0;
    std::vector<std::string> lines;
  };

  std::string format(std::uint64_t index, std::string_view text) const {
    return s_.line_numbers ? fmt::format("{}:{}:{}", path_, index + 1, text) : fmt::format("{}:{}", path_, text);
  }
  std::uint64_t stored() const {
    std::uint64_t n = r_.lines.size();
    for (const auto& w : open_) n += w.lines.size();
    return n;
  }
  void flush_front() {
    for (auto& l : open_.front().lines) r_.lines.push_back(std::move(l));
    open_.pop_front();
  }

  const Settings& s_;
  const std::string& path_;
  FileResult& r_;
  std::deque<Window> open_;
  std::deque<std::string> recent_;
};

// One file, read block by block into `buf` (the thread's, reused).
class FileSearch {
 public:
  FileSearch(Matcher& m, const Regex& re, const Settings& s, const std::string& path, std::string& buf)
      : m_(m), re_(re), s_(s), path_text_(support::text::to_utf8_lossy(path)), buf_(buf), windows_(s, path_text_, r_) {}

  // nullopt when aborted.
  std::optional<FileResult> run(int fd, const support::AbortSignal* abort) {
    if (buf_.size() < kReadBytes) buf_.resize(kReadBytes);
    bool eof = false;
    while (!eof) {
      if (abort != nullptr && abort->is_aborted()) return std::nullopt;
      compact();
      if (end_ == buf_.size() && !make_room()) return finish_with_error();
      const ssize_t n = ::read(fd, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FileResult{};  // unreadable: skipped
      }
      eof = n == 0;
      end_ += static_cast<std::size_t>(n);
      const std::size_t upto = eof ? end_ : whole_chars_end(buf_, checked_, end_);
      if (!valid_utf8(std::string_view(buf_).substr(checked_, upto - checked_))) return FileResult{};  // not text
      checked_ = upto;
      // Search once the block is full or the file ends, so a file that fits
      // is one block and a count-mode match can span all its lines.
      if (done_ || (!eof && end_ < buf_.size())) continue;
      if (!search_whole_lines(eof)) return finish_with_error();
    }
    windows_.finish();
    return std::move(r_);
  }

 private:
  // Keeps the line being assembled (in count mode one byte before it too,
  // so ^ and $ know they are not at the text's edge); drops the rest.
  void compact() {
    const std::size_t keep = s_.mode == Mode::count && begin_ > 0 ? begin_ - 1 : begin_;
    if (keep == 0) return;
    std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
    end_ -= keep;
    begin_ -= keep;
    checked_ -= keep;
  }

  // The buffer is full of one unfinished line: grow it up to the cap, or
  // drop the line's bytes while none of them can start a match. False when
  // the line might match and is too long to hold.
  bool make_room() {
    if (buf_.size() < kMaxHeldBytes) {
      buf_.resize(std::min(buf_.size() * 2, kMaxHeldBytes));
      return true;
    }
    if (!may_match(begin_, end_)) {
      const std::size_t tail = end_ - checked_;  // a character cut by the read
      std::memmove(buf_.data(), buf_.data() + checked_, tail);
      begin_ = 0;
      end_ = tail;
      checked_ = 0;
      dropped_ = true;
      at_start_ = false;
      return true;
    }
    error_ = fmt::format("line {} is longer than {} bytes", line_no_ + 1, kMaxHeldBytes);
    return false;
  }

  bool may_match(std::size_t from, std::size_t to) const {
    const auto req = re_.required_byte();
    return !req || std::memchr(buf_.data() + from, *req, to - from) != nullptr;
  }

  std::optional<FileResult> finish_with_error() {
    FileResult failed;
    failed.error = fmt::format("{}: {}", path_text_, error_);
    return failed;
  }

  // Searches the whole lines read so far (at the end, the rest too).
  bool search_whole_lines(bool eof) {
    std::size_t stop = end_;
    if (!eof) {
      // Count mode leaves a byte after the block for $ to see.
      const std::size_t span = end_ - begin_ - (s_.mode == Mode::count && end_ > begin_ ? 1 : 0);
      const void* nl = ::memrchr(buf_.data() + begin_, '\n', span);
      if (nl == nullptr) return true;
      stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
    }
    if (dropped_) {
      // The rest of a line whose start was dropped.
      const void* nl = std::memchr(buf_.data() + begin_, '\n', stop - begin_);
      const std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1 : stop;
      if (may_match(begin_, line_end)) {
        error_ = fmt::format("line {} is longer than {} bytes", line_no_ + 1, kMaxHeldBytes);
        return false;
      }
      if (nl == nullptr && !eof) return true;
      dropped_ = false;
      ++line_no_;
      begin_ = line_end;
    }
    if (begin_ < stop) {
      const int rc = s_.mode == Mode::count ? count_block(stop, eof && stop == end_) : line_block(stop);
      if (rc < 0) {
        error_ = match_error(rc);
        return false;
      }
    }
    begin_ = stop;
    at_start_ = false;
    return true;
  }

  // Non-overlapping matches over the block's text (a match may span its
  // lines); an empty match moves the search on by one character.
  int count_block(std::size_t stop, bool ends_text) {
    const std::size_t lo = at_start_ ? begin_ : begin_ - 1;
    const std::string_view context = std::string_view(buf_).substr(lo, (ends_text ? stop : stop + 1) - lo);
    const std::size_t to = stop - lo;
    std::size_t offset = begin_ - lo;
    bool retry_not_empty = false;
    while (offset <= to) {
      std::size_t start = 0, end = 0;
      const int rc = m_.find(context, offset, to, start, end, retry_not_empty);
      if (rc < 0) return rc;
      if (rc == 0) {
        if (!retry_not_empty) break;
        retry_not_empty = false;
        if (offset >= to) break;
        offset += std::max<std::size_t>(1, support::text::decode_utf8(context.substr(offset, to - offset)).length);
        continue;
      }
      ++r_.count;
      if (end <= start) {
        if (start >= to) break;
        offset = start;
        // PCRE2 looks for a longer match here first; RE2's leftmost-first
        // empty match means there is none, so it steps on.
        if (re_.re2() != nullptr && !(re_.re2_ascii_only() && !is_ascii(context))) {
          offset += std::max<std::size_t>(1, support::text::decode_utf8(context.substr(offset, to - offset)).length);
        } else {
          retry_not_empty = true;
        }
      } else {
        offset = end;
        retry_not_empty = false;
      }
    }
    r_.matched = r_.count > 0;
    return 0;
  }

  // Tests each line of [begin_, stop) on its own. Lines that cannot match
  // are passed over: those before the next byte every match needs, or, for
  // an expression whose matches do not depend on where a line starts or
  // ends, those before its next match in the block as a whole (one search
  // instead of one per line).
  int line_block(std::size_t stop) {
    const char* base = buf_.data();
    std::size_t pos = begin_;
    const bool every_line = s_.mode == Mode::content && (s_.before > 0 || s_.after > 0);
    const auto required = every_line ? std::nullopt : re_.required_byte();
    const bool block_search = !every_line && re_.block_searchable();
    while (pos < stop) {
      std::size_t line_start = pos;
      std::optional<std::size_t> candidate;
      if (block_search) {
        std::size_t start = 0, end = 0;
        const int rc = m_.find(std::string_view(base, stop), pos, stop, start, end);
        if (rc < 0) return rc;
        if (rc > 0) candidate = start;
      } else if (required) {
        if (const void* hit = std::memchr(base + pos, *required, stop - pos)) {
          candidate = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        }
      }
      if ((block_search || required) && !candidate) {
        line_no_ += static_cast<std::uint64_t>(std::count(base + pos, base + stop, '\n'));
        return 0;
      }
      if (candidate && *candidate > pos) {
        if (const void* nl = ::memrchr(base + pos, '\n', *candidate - pos)) {
          line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
          line_no_ += static_cast<std::uint64_t>(std::count(base + pos, base + line_start, '\n'));
        }
      }
      const void* nl = std::memchr(base + line_start, '\n', stop - line_start);
      const std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : stop;
      std::size_t content_end = line_end;
      if (nl && content_end > line_start && base[content_end - 1] == '\r') --content_end;
      const std::string_view line(base + line_start, content_end - line_start);
      const int rc = m_.test(line);
      if (rc < 0) return rc;
      if (rc > 0) r_.matched = true;
      if (s_.mode == Mode::content) {
        if (rc > 0 || every_line) windows_.line(line_no_, line, rc > 0);
      } else if (rc > 0) {
        done_ = true;  // one matching line is all files_with_matches needs
        return 0;
      }
      pos = line_end + 1;
      ++line_no_;
    }
    return 0;
  }

  Matcher& m_;
  const Regex& re_;
  const Settings& s_;
  const std::string path_text_;
  std::string& buf_;
  FileResult r_;
  ContentWindows windows_;
  std::size_t begin_ = 0;    // first byte of the line being assembled
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t checked_ = 0;  // [0, checked_) is known to be UTF-8
  std::uint64_t line_no_ = 0;  // 0-based number of the line at begin_
  bool at_start_ = true;     // begin_ is the file's first byte
  bool dropped_ = false;     // the current line's first bytes were dropped
  bool done_ = false;        // the result is settled; only checking goes on
  std::string error_;
};

// nullopt when aborted. FIFOs, devices and sockets are never read: the
// open cannot block (O_NONBLOCK) and the descriptor's type is checked.
std::optional<FileResult> search_file(Matcher& m, const Regex& re, const Settings& s, const std::string& path,
                                      std::string& buf, const support::AbortSignal* abort) {
  support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return FileResult{};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileResult{};
  return FileSearch(m, re, s, path, buf).run(fd.get(), abort);
}

bool has_extension(std::string_view name, std::string_view wanted) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return support::text::is_valid_utf8(ext) && ext == wanted;
}

std::string walk_error(const std::string& path, int err) {
  return fmt::format("IO error for operation on {}: {}", support::text::to_utf8_lossy(path),
                     io_error_from(std::error_code(err, std::generic_category())).message);
}

// Walks the folder tree (readdir order, links not followed) and hands each
// file that passes the filters to the search threads; results are merged in
// walk order.
class ParallelGrep {
 public:
  ParallelGrep(const Regex& re, const Settings& s, const std::optional<GlobPattern>& glob,
               const std::optional<std::string>& type, const support::AbortSignal* abort)
      : re_(re), settings_(s), glob_(glob), type_(type), abort_(abort) {}

  // False with `error_` set when the walk failed or the search was aborted.
  bool run(const std::string& base, bool base_is_file) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = std::min(hw, 8u);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
      threads.emplace_back([this] {
        support::name_this_thread("grep-worker");
        work();
      });
    if (base_is_file) {
      offer(base);
    } else {
      std::string path = base;
      ignores_.start(path);
      walk(path);
    }
    publish();
    {
      std::lock_guard lock(mu_);
      walk_done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    if (!error_ && (aborted_.load() || (abort_ != nullptr && abort_->is_aborted()))) {
      error_ = std::string(kSearchInterrupted);
    }
    return !error_;
  }

  std::deque<std::pair<std::string, FileResult>>& results() { return slots_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool stopping() const {
    return aborted_.load(std::memory_order_relaxed) || (abort_ != nullptr && abort_->is_aborted());
  }

  void offer(const std::string& path) {
    if (glob_ && !glob_->matches(support::text::to_utf8_lossy(path))) return;
    if (type_) {
      const std::size_t slash = path.rfind('/');
      if (!has_extension(std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1), *type_)) return;
    }
    pending_.push_back(path);
    if (pending_.size() >= kBatch) publish();
  }

  // Hands the pending paths to the workers in one step: one lock and one
  // wake-up per batch, not per file.
  void publish() {
    if (pending_.empty()) return;
    bool wake;
    {
      std::lock_guard lock(mu_);
      for (auto& p : pending_) slots_.emplace_back(std::move(p), FileResult{});
      published_ += pending_.size();
      wake = waiting_ > 0;
    }
    pending_.clear();
    if (wake) cv_.notify_all();
  }

  void walk(std::string& path) {
    if (error_ || stopping()) return;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      error_ = walk_error(path, errno);
      return;
    }
    const std::size_t base_len = path.size();
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) {
        if (errno != 0) error_ = walk_error(path, errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (path.empty() || path.back() != '/') path += '/';
      path.append(name);
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          error_ = walk_error(path, errno);
          path.resize(base_len);
          break;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      // Hidden and ignored entries below the base are passed over, as `rg`
      // does by default: git's store, velq's own sessions and tool state,
      // build trees. A path given as the base is searched. Links, FIFOs,
      // devices and sockets are passed over too.
      if ((type == DT_DIR || type == DT_REG) && ignores_.excluded(path, name, type == DT_DIR)) {
        path.resize(base_len);
        continue;
      }
      if (type == DT_DIR) {
        ignores_.enter(path);
        walk(path);
        ignores_.leave();
      } else if (type == DT_REG) {
        offer(path);
      }
      path.resize(base_len);
      if (error_ || stopping()) break;
    }
    ::closedir(dir);
  }

  void work() {
    Matcher matcher(re_);
    std::string buf;
    while (true) {
      const std::size_t i = next_.fetch_add(1);
      std::pair<std::string, FileResult>* slot = nullptr;
      {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.wait(lock, [&] { return published_ > i || walk_done_; });
        --waiting_;
        if (i >= published_) return;
        slot = &slots_[i];
      }
      if (stopping()) continue;
      auto result = search_file(matcher, re_, settings_, slot->first, buf, abort_);
      if (!result) {
        aborted_.store(true, std::memory_order_relaxed);
        continue;
      }
      slot->second = std::move(*result);
      // A block that grew for a long line goes back to its usual size.
      if (buf.size() > kReadBytes) std::string(kReadBytes, '\0').swap(buf);
    }
  }

  const Regex& re_;
  const Settings& settings_;
  const std::optional<GlobPattern>& glob_;
  const std::optional<std::string>& type_;
  const support::AbortSignal* abort_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Grows only by push_back, which keeps references to earlier slots valid.
  std::deque<std::pair<std::string, FileResult>> slots_;
  std::size_t published_ = 0;
  std::size_t waiting_ = 0;
  bool walk_done_ = false;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> aborted_{false};
  std::optional<std::string> error_;  // written by the walking thread only
  static constexpr std::size_t kBatch = 64;
  std::vector<std::string> pending_;  // walked, not yet published
  IgnoreStack ignores_;               // the walking thread's
};

}  // namespace

IoResult<GrepSearchOutput> grep_search(const GrepOptions& options, const support::AbortSignal* abort) {
  std::string base = options.workspace.native();
  if (options.path) {
    auto resolved = normalize_path(options.workspace, *options.path);
    if (!resolved) return std::unexpected(resolved.error());
    base = std::move(*resolved);
  }

  const std::string mode = options.output_mode.value_or("files_with_matches");
  auto re = Regex::compile(options.pattern, options.case_insensitive.value_or(false), options.multiline.value_or(false),
                           mode == "count");
  if (!re) return std::unexpected(re.error());
  std::optional<GlobPattern> glob;
  if (options.glob) {
    auto compiled = GlobPattern::compile(*options.glob);
    if (!compiled) return std::unexpected(compiled.error());
    glob = std::move(*compiled);
  }

  Settings s;
  s.mode = mode == "content" ? Mode::content : mode == "count" ? Mode::count : Mode::files_with_matches;
  const std::uint64_t symmetric = options.context.value_or(options.context_short.value_or(0));
  s.before = options.before.value_or(symmetric);
  s.after = options.after.value_or(symmetric);
  s.line_numbers = options.line_numbers.value_or(true);
  const std::uint64_t offset = options.offset.value_or(0);
  const std::uint64_t limit = options.head_limit.value_or(kGrepDefaultHeadLimit);
  if (limit != 0) s.keep_lines = limit > std::numeric_limits<std::uint64_t>::max() - offset
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : offset + limit;

  struct stat st {};
  const bool base_is_file = ::stat(base.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  ParallelGrep grep(*re, s, glob, options.file_type, abort);
  if (!grep.run(base, base_is_file)) return io_failure(IoErrorKind::other, *grep.error());

  std::vector<std::string> files;
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  std::uint64_t total_matches = 0;
  bool lines_overflow = false;
  for (auto& [path, result] : grep.results()) {
    if (result.error) errors.push_back(std::move(*result.error));
    if (!result.matched) continue;
    files.push_back(support::text::to_utf8_lossy(path));
    total_matches += result.count;
    lines_overflow = lines_overflow || result.lines_overflow;
    for (auto& line : result.lines) lines.push_back(std::move(line));
  }

  // Drops the first `offset` entries, keeps at most `limit`; true when the
  // limit cut something off.
  auto page = [&](std::vector<std::string>& v) {
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset, v.size()));
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(skip));
    if (limit != 0 && v.size() > limit) {
      v.resize(static_cast<std::size_t>(limit));
      return true;
    }
    return false;
  };

  GrepSearchOutput out;
  out.mode = mode;
  const bool files_cut = page(files);
  out.filenames = std::move(files);
  if (offset > 0) out.applied_offset = offset;
  if (s.mode == Mode::content) {
    // A file that kept only the lines paging can show had more.
    const bool lines_cut = page(lines) || lines_overflow;
    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) content += '\n';
      content += lines[i];
    }
    out.content = std::move(content);
    out.num_lines = lines.size();
    if (lines_cut) out.applied_limit = limit;
  } else {
    if (s.mode == Mode::count) out.num_matches = total_matches;
    if (files_cut) out.applied_limit = limit;
  }
  out.errors = std::move(errors);
  return out;
}

}  // namespace runtime::file_ops
