#include "runtime/workspace/grep_search.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/workspace/glob_search.h"
#include "support/text.h"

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
  return j;
}

namespace {

// Bounds on one pcre2_match call. A catastrophic pattern stops at these in
// well under a second instead of running for ever.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackMax = 1 << 20;

std::unexpected<IoError> fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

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

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// A compiled expression, shared read-only by the search threads.
class Regex {
 public:
  static IoResult<Regex> compile(std::string_view pattern, bool caseless, bool dotall) {
    if (auto at = find_lookaround(pattern)) {
      return fail(IoErrorKind::invalid_input,
                  parse_error(pattern, *at, "look-around, including look-ahead and look-behind, is not supported"));
    }
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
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
      return fail(IoErrorKind::invalid_input, parse_error(pattern, err_offset, reinterpret_cast<const char*>(buf)));
    }
    Regex re;
    re.code_ = std::shared_ptr<pcre2_code>(raw, CodeDeleter{});
    std::uint32_t backrefs = 0;
    pcre2_pattern_info(raw, PCRE2_INFO_BACKREFMAX, &backrefs);
    if (backrefs > 0) {
      const std::size_t at = pattern.find('\\');
      return fail(IoErrorKind::invalid_input,
                  parse_error(pattern, at == std::string_view::npos ? 0 : at, "backreferences are not supported"));
    }
    (void)pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);  // the interpreter is the fallback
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
  std::optional<char> required_byte() const { return required_; }

 private:
  std::shared_ptr<pcre2_code> code_;
  std::optional<char> required_;
};

// Per-thread matching state: match data, match context with the limits,
// and a JIT stack.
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

  // >0 match, 0 no match, <0 a limit or other matching error.
  int match(std::string_view subject, std::size_t offset = 0, std::uint32_t options = 0) {
    const int rc = pcre2_match(re_.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                               options, data_, ctx_);
    if (rc == PCRE2_ERROR_NOMATCH) return 0;
    return rc < 0 ? rc : 1;
  }
  std::pair<std::size_t, std::size_t> span() const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    return {ov[0], ov[1]};
  }

 private:
  const Regex& re_;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* ctx_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

std::string match_error(int rc, std::string_view path) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof buf);
  return fmt::format("regex search failed in {}: {}", path, reinterpret_cast<const char*>(buf));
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

std::optional<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

enum class Mode { files_with_matches, content, count };

struct Settings {
  Mode mode = Mode::files_with_matches;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool line_numbers = true;
};

struct FileResult {
  bool matched = false;
  std::uint64_t count = 0;
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

// Line indices (0-based) of the lines that match; with `first_only` stops
// at the first. Returns a matching error code (< 0) or 0.
int matching_lines(Matcher& m, const Regex& re, std::string_view text, bool first_only,
                   std::vector<std::uint64_t>& out) {
  const char* base = text.data();
  const std::size_t len = text.size();
  std::size_t pos = 0;
  std::uint64_t line_no = 0;
  const auto required = re.required_byte();
  while (pos < len) {
    std::size_t line_start = pos;
    if (required) {
      const void* hit = std::memchr(base + pos, *required, len - pos);
      if (!hit) break;
      const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      const void* nl = ::memrchr(base + pos, '\n', q - pos);
      if (nl) {
        line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
        line_no += static_cast<std::uint64_t>(std::count(base + pos, base + line_start, '\n'));
      }
    }
    const void* nl = std::memchr(base + line_start, '\n', len - line_start);
    const std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : len;
    std::size_t content_end = line_end;
    if (nl && content_end > line_start && base[content_end - 1] == '\r') --content_end;
    const int rc = m.match(text.substr(line_start, content_end - line_start));
    if (rc < 0) return rc;
    if (rc > 0) {
      out.push_back(line_no);
      if (first_only) return 0;
    }
    pos = line_end + 1;
    ++line_no;
  }
  return 0;
}

// Non-overlapping matches over the whole text; an empty match moves the
// search on by one character, so it always ends.
int count_matches(Matcher& m, std::string_view text, std::uint64_t& count) {
  std::size_t offset = 0;
  std::uint32_t options = 0;
  while (offset <= text.size()) {
    const int rc = m.match(text, offset, options);
    if (rc < 0) return rc;
    if (rc == 0) {
      if (options == 0) break;
      // No non-empty match where the empty one was: step one character.
      options = 0;
      if (offset >= text.size()) break;
      offset += std::max<std::size_t>(1, support::text::decode_utf8(text.substr(offset)).length);
      continue;
    }
    ++count;
    auto [start, end] = m.span();
    if (end <= start) {
      if (start >= text.size()) break;
      offset = start;
      options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
    } else {
      offset = end;
      options = 0;
    }
  }
  return 0;
}

FileResult search_file(Matcher& m, const Regex& re, const Settings& s, const std::string& path) {
  FileResult r;
  auto bytes = read_whole(path);
  if (!bytes || !valid_utf8(*bytes)) return r;  // unreadable or not text: skipped
  const std::string path_text = support::text::to_utf8_lossy(path);
  if (s.mode == Mode::count) {
    const int rc = count_matches(m, *bytes, r.count);
    if (rc < 0) r.error = match_error(rc, path_text);
    r.matched = r.count > 0;
    return r;
  }
  std::vector<std::uint64_t> hits;
  if (const int rc = matching_lines(m, re, *bytes, s.mode != Mode::content, hits); rc < 0) {
    r.error = match_error(rc, path_text);
    return r;
  }
  r.matched = !hits.empty();
  if (s.mode != Mode::content || hits.empty()) return r;
  const auto lines = support::text::split_lines(*bytes, support::text::CarriageReturn::drop_in_crlf);
  const std::uint64_t last = lines.size() - 1;
  for (const std::uint64_t hit : hits) {
    const std::uint64_t from = hit > s.before ? hit - s.before : 0;
    const std::uint64_t to = s.after > last - hit ? last : hit + s.after;
    for (std::uint64_t i = from; i <= to; ++i) {
      if (s.line_numbers) {
        r.lines.push_back(fmt::format("{}:{}:{}", path_text, i + 1, lines[i]));
      } else {
        r.lines.push_back(fmt::format("{}:{}", path_text, lines[i]));
      }
    }
  }
  return r;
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
               const std::optional<std::string>& type)
      : re_(re), settings_(s), glob_(glob), type_(type) {}

  // False with `error_` set when the walk or a match failed.
  bool run(const std::string& base, bool base_is_file) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = std::min(hw, 8u);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
    if (base_is_file) {
      offer(base);
    } else {
      std::string path = base;
      walk(path);
    }
    publish();
    {
      std::lock_guard lock(mu_);
      walk_done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    if (error_) return false;
    for (const auto& slot : slots_) {
      if (slot.second.error) {
        error_ = slot.second.error;
        return false;
      }
    }
    return true;
  }

  std::deque<std::pair<std::string, FileResult>>& results() { return slots_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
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
    if (error_ || failed_.load(std::memory_order_relaxed)) return;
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
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        walk(path);
      } else if (type == DT_REG) {
        offer(path);
      }
      path.resize(base_len);
      if (error_) break;
    }
    ::closedir(dir);
  }

  void work() {
    Matcher matcher(re_);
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
      if (failed_.load(std::memory_order_relaxed)) continue;
      slot->second = search_file(matcher, re_, settings_, slot->first);
      if (slot->second.error) failed_.store(true, std::memory_order_relaxed);
    }
  }

  const Regex& re_;
  const Settings& settings_;
  const std::optional<GlobPattern>& glob_;
  const std::optional<std::string>& type_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Grows only by push_back, which keeps references to earlier slots valid.
  std::deque<std::pair<std::string, FileResult>> slots_;
  std::size_t published_ = 0;
  std::size_t waiting_ = 0;
  bool walk_done_ = false;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::optional<std::string> error_;  // written by the walking thread only
  static constexpr std::size_t kBatch = 64;
  std::vector<std::string> pending_;  // walked, not yet published
};

}  // namespace

IoResult<GrepSearchOutput> grep_search(const GrepOptions& options) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(io_error_from(ec));
  std::string base = cwd.native();
  if (options.path) {
    auto resolved = normalize_path(*options.path);
    if (!resolved) return std::unexpected(resolved.error());
    base = std::move(*resolved);
  }

  auto re = Regex::compile(options.pattern, options.case_insensitive.value_or(false), options.multiline.value_or(false));
  if (!re) return std::unexpected(re.error());
  std::optional<GlobPattern> glob;
  if (options.glob) {
    auto compiled = GlobPattern::compile(*options.glob);
    if (!compiled) return std::unexpected(compiled.error());
    glob = std::move(*compiled);
  }

  Settings s;
  const std::string mode = options.output_mode.value_or("files_with_matches");
  s.mode = mode == "content" ? Mode::content : mode == "count" ? Mode::count : Mode::files_with_matches;
  const std::uint64_t symmetric = options.context.value_or(options.context_short.value_or(0));
  s.before = options.before.value_or(symmetric);
  s.after = options.after.value_or(symmetric);
  s.line_numbers = options.line_numbers.value_or(true);

  struct stat st {};
  const bool base_is_file = ::stat(base.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  ParallelGrep grep(*re, s, glob, options.file_type);
  if (!grep.run(base, base_is_file)) return fail(IoErrorKind::other, *grep.error());

  std::vector<std::string> files;
  std::vector<std::string> lines;
  std::uint64_t total_matches = 0;
  for (auto& [path, result] : grep.results()) {
    if (!result.matched) continue;
    files.push_back(support::text::to_utf8_lossy(path));
    total_matches += result.count;
    for (auto& line : result.lines) lines.push_back(std::move(line));
  }

  const std::uint64_t offset = options.offset.value_or(0);
  const std::uint64_t limit = options.head_limit.value_or(kGrepDefaultHeadLimit);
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
    const bool lines_cut = page(lines);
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
  return out;
}

}  // namespace runtime::file_ops
