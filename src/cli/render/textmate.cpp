#include "cli/render/textmate.h"

#include <dlfcn.h>
#include <oniguruma.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/render/grammars.h"

namespace velq::render::textmate {

namespace {

using Color = std::optional<theme::Rgb>;

// Backtracking budget of one search; a pattern that needs more is treated as
// an engine failure for that line rather than stalling the renderer.
constexpr unsigned long kRetryLimitInMatch = 100000;
constexpr unsigned long kRetryLimitInSearch = 1000000;
// Nesting of captures that are tokenized with their own patterns.
constexpr int kMaxCaptureDepth = 8;

// Oniguruma is loaded on the first highlight rather than linked: a linked
// libonig is mapped and relocated at every start of velq, `velq --version`
// included. Only the entry points below are used; the two data symbols stand
// for ONIG_ENCODING_UTF8 and ONIG_SYNTAX_ONIGURUMA, which name them directly.
struct OnigApi {
  decltype(&onig_initialize) initialize = nullptr;
  decltype(&onig_set_retry_limit_in_match) set_retry_limit_in_match = nullptr;
  decltype(&onig_set_retry_limit_in_search) set_retry_limit_in_search = nullptr;
  decltype(&onig_new) new_regex = nullptr;
  decltype(&onig_free) free = nullptr;
  decltype(&onig_search) search = nullptr;
  decltype(&onig_region_new) region_new = nullptr;
  decltype(&onig_region_free) region_free = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* syntax = nullptr;
};

template <typename T>
bool resolve(void* lib, const char* name, T& slot) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) return false;
  slot = reinterpret_cast<T>(sym);
  return true;
}

// The loaded and initialised library, or null when it cannot be loaded; the
// highlighter then leaves code as plain text. Loaded once per process and
// never unloaded.
const OnigApi* onig() {
  static const OnigApi* const api = []() -> const OnigApi* {
    void* lib = dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static OnigApi a;
    bool ok = resolve(lib, "onig_initialize", a.initialize) &&
              resolve(lib, "onig_set_retry_limit_in_match", a.set_retry_limit_in_match) &&
              resolve(lib, "onig_set_retry_limit_in_search", a.set_retry_limit_in_search) &&
              resolve(lib, "onig_new", a.new_regex) && resolve(lib, "onig_free", a.free) &&
              resolve(lib, "onig_search", a.search) && resolve(lib, "onig_region_new", a.region_new) &&
              resolve(lib, "onig_region_free", a.region_free) && resolve(lib, "OnigEncodingUTF8", a.utf8) &&
              resolve(lib, "OnigSyntaxOniguruma", a.syntax);
    if (!ok) return nullptr;  // the library stays mapped; nothing refers to it
    OnigEncoding encodings[] = {a.utf8};
    if (a.initialize(encodings, 1) != ONIG_NORMAL) return nullptr;
    a.set_retry_limit_in_match(kRetryLimitInMatch);
    a.set_retry_limit_in_search(kRetryLimitInSearch);
    return &a;
  }();
  return api;
}

std::atomic<int> g_pattern_ids{0};

// Replaces the \A or \G escape by a character that never occurs in text, the
// way editors disable an anchor that cannot match at the current position.
std::string disable_anchor(std::string_view src, char anchor) {
  std::string out;
  out.reserve(src.size() + 8);
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\\' && i + 1 < src.size()) {
      if (src[i + 1] == anchor) {
        out += "\\x{FFFF}";
      } else {
        out += src[i];
        out += src[i + 1];
      }
      ++i;
    } else {
      out += src[i];
    }
  }
  return out;
}

regex_t* compile(std::string_view src) {
  const OnigApi* api = onig();
  if (api == nullptr) return nullptr;
  regex_t* reg = nullptr;
  OnigErrorInfo info;
  auto* p = reinterpret_cast<const OnigUChar*>(src.data());
  int rc = api->new_regex(&reg, p, p + src.size(), ONIG_OPTION_CAPTURE_GROUP, api->utf8, api->syntax, &info);
  if (rc != ONIG_NORMAL) return nullptr;
  return reg;
}

}  // namespace

// Named, not file-local: Grammar and Frame, declared in the header, hold them.
namespace detail {

// One regular expression of a grammar, compiled on first use. Up to four
// variants exist, with \A and \G each enabled or disabled.
struct Pattern {
  std::string source;
  bool has_a = false;
  bool has_g = false;
  bool has_backrefs = false;
  int id = 0;
  mutable std::atomic<regex_t*> variants[4] = {};
  mutable std::atomic<bool> failed[4] = {};

  explicit Pattern(std::string src) : source(std::move(src)), id(g_pattern_ids.fetch_add(1)) {
    for (std::size_t i = 0; i + 1 < source.size(); ++i) {
      if (source[i] != '\\') continue;
      char c = source[i + 1];
      if (c == 'A') has_a = true;
      if (c == 'G') has_g = true;
      if (c >= '1' && c <= '9') has_backrefs = true;
      ++i;
    }
  }
  ~Pattern() {
    for (auto& v : variants) {
      if (regex_t* r = v.load()) onig()->free(r);
    }
  }

  // The compiled form for a position where \A and \G may or may not match;
  // null when Oniguruma rejects the pattern.
  regex_t* get(bool allow_a, bool allow_g) const {
    int index = (has_a && allow_a ? 1 : 0) | (has_g && allow_g ? 2 : 0);
    if (regex_t* r = variants[index].load(std::memory_order_acquire)) return r;
    if (failed[index].load(std::memory_order_relaxed)) return nullptr;
    std::string src = source;
    if (has_a && !(index & 1)) src = disable_anchor(src, 'A');
    if (has_g && !(index & 2)) src = disable_anchor(src, 'G');
    regex_t* r = compile(src);
    if (!r) {
      failed[index].store(true, std::memory_order_relaxed);
      return nullptr;
    }
    regex_t* expected = nullptr;
    if (!variants[index].compare_exchange_strong(expected, r, std::memory_order_acq_rel)) {
      onig()->free(r);
      return expected;
    }
    return r;
  }

  // Results from an earlier search of the same line stay valid unless \G is
  // live, because only \G depends on where the search starts.
  bool cacheable(bool allow_g) const { return !(has_g && allow_g); }
};

struct Rule;

struct Capture {
  int group = 0;
  Color color;
  const Rule* rule = nullptr;  // patterns the captured text is tokenized with
};

enum class Kind : std::uint8_t { Match, BeginEnd, BeginWhile, Include, Container };

struct Rule {
  Kind kind = Kind::Container;
  const Grammar* owner = nullptr;
  Color name_color;
  Color content_color;
  const Pattern* match = nullptr;  // match or begin
  const Pattern* end = nullptr;    // end or while
  std::vector<Capture> captures;   // match captures or begin captures
  std::vector<Capture> end_captures;
  bool apply_end_last = false;
  std::vector<const Rule*> patterns;

  // Include: a rule of the same grammar, or a reference resolved on use.
  const Rule* target = nullptr;
  bool include_self = false;
  bool include_base = false;
  std::string include_scope;
  std::string include_name;

  // Flattened patterns, when flattened with the rule's own grammar as base.
  mutable std::atomic<const std::vector<const Rule*>*> flat{nullptr};

  ~Rule() { delete flat.load(); }
};

}  // namespace detail

using detail::Capture;
using detail::Kind;
using detail::Pattern;
using detail::Rule;

struct Grammar {
  std::string name;
  std::string scope;
  std::deque<Rule> rules;
  std::deque<Pattern> patterns;
  const Rule* top = nullptr;
  Color root_color;
  std::unordered_map<std::string, const Rule*> repository;
};

namespace {

// The lexical repositories visible from a rule: its own, then its parents'.
struct Repo {
  const nlohmann::json* object = nullptr;
  const Repo* parent = nullptr;
};

class Loader {
 public:
  explicit Loader(Grammar& g) : g_(g) {}

  bool load(const nlohmann::json& doc) {
    if (!doc.is_object()) return false;
    g_.scope = doc.value("scopeName", std::string());
    g_.root_color = g_.scope.empty() ? Color() : theme::match_scope(g_.scope);
    repos_.push_back(Repo{doc.contains("repository") ? &doc["repository"] : nullptr, nullptr});
    const Repo* root = &repos_.back();
    Rule& top = new_rule();
    top.kind = Kind::Container;
    if (auto it = doc.find("patterns"); it != doc.end() && it->is_array()) {
      for (const auto& p : *it) top.patterns.push_back(convert(p, root));
    }
    g_.top = &top;
    drain();
    // Top-level repository entries are what other grammars include by name.
    if (root->object && root->object->is_object()) {
      for (const auto& [key, value] : root->object->items()) {
        g_.repository[key] = entry(&value, root);
      }
      drain();
    }
    return true;
  }

 private:
  Rule& new_rule() {
    Rule& r = g_.rules.emplace_back();
    r.owner = &g_;
    return r;
  }

  const Pattern* pattern(const nlohmann::json& j, std::string_view key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return nullptr;
    return &g_.patterns.emplace_back(it->get<std::string>());
  }

  static Color color_of(const nlohmann::json& j, std::string_view key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return theme::match_scope(it->get_ref<const std::string&>());
  }

  std::vector<Capture> captures(const nlohmann::json& j, std::string_view key, const Repo* repo) {
    std::vector<Capture> out;
    auto it = j.find(key);
    if (it == j.end()) return out;
    auto add = [&](int group, const nlohmann::json& c) {
      if (!c.is_object()) return;
      Capture cap;
      cap.group = group;
      cap.color = color_of(c, "name");
      if (auto p = c.find("patterns"); p != c.end() && p->is_array()) {
        Rule& r = new_rule();
        r.kind = Kind::Container;
        const Repo* inner = scoped(c, repo);
        for (const auto& x : *p) r.patterns.push_back(convert(x, inner));
        cap.rule = &r;
      }
      out.push_back(std::move(cap));
    };
    if (it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        int group = 0;
        bool digits = !k.empty() && k.size() < 4;
        for (char ch : k) digits = digits && ch >= '0' && ch <= '9';
        if (!digits) continue;
        for (char ch : k) group = group * 10 + (ch - '0');
        add(group, v);
      }
    } else if (it->is_array()) {
      int group = 0;
      for (const auto& v : *it) add(group++, v);
    }
    std::sort(out.begin(), out.end(), [](const Capture& a, const Capture& b) { return a.group < b.group; });
    return out;
  }

  const Repo* scoped(const nlohmann::json& j, const Repo* repo) {
    auto it = j.find("repository");
    if (it == j.end() || !it->is_object()) return repo;
    repos_.push_back(Repo{&*it, repo});
    return &repos_.back();
  }

  // The rule of a repository entry, created once; its body is filled in by
  // drain() so deep include chains do not recurse.
  const Rule* entry(const nlohmann::json* j, const Repo* repo) {
    auto it = memo_.find(j);
    if (it != memo_.end()) return it->second;
    Rule& r = new_rule();
    memo_[j] = &r;
    pending_.push_back({j, repo, &r});
    return &r;
  }

  const Rule* lookup(const std::string& name, const Repo* repo) {
    for (const Repo* r = repo; r; r = r->parent) {
      if (!r->object || !r->object->is_object()) continue;
      auto it = r->object->find(name);
      if (it != r->object->end()) return entry(&*it, r);
    }
    return nullptr;
  }

  void drain() {
    while (!pending_.empty()) {
      auto [j, repo, rule] = pending_.back();
      pending_.pop_back();
      fill(*rule, *j, repo);
    }
  }

  const Rule* convert(const nlohmann::json& j, const Repo* repo) {
    Rule& r = new_rule();
    fill(r, j, repo);
    return &r;
  }

  void fill(Rule& r, const nlohmann::json& j, const Repo* repo) {
    if (!j.is_object()) {
      r.kind = Kind::Container;
      return;
    }
    const Repo* inner = scoped(j, repo);
    if (auto inc = j.find("include"); inc != j.end() && inc->is_string()) {
      r.kind = Kind::Include;
      const std::string& ref = inc->get_ref<const std::string&>();
      if (ref == "$self") {
        r.include_self = true;
      } else if (ref == "$base") {
        r.include_base = true;
      } else if (!ref.empty() && ref[0] == '#') {
        r.target = lookup(ref.substr(1), inner);
      } else {
        auto hash = ref.find('#');
        r.include_scope = ref.substr(0, hash);
        if (hash != std::string::npos) r.include_name = ref.substr(hash + 1);
      }
      return;
    }
    r.name_color = color_of(j, "name");
    r.content_color = color_of(j, "contentName");
    if (j.contains("match")) {
      r.kind = Kind::Match;
      r.match = pattern(j, "match");
      r.captures = captures(j, "captures", inner);
    } else if (j.contains("begin")) {
      r.match = pattern(j, "begin");
      if (j.contains("while")) {
        r.kind = Kind::BeginWhile;
        r.end = pattern(j, "while");
      } else {
        r.kind = Kind::BeginEnd;
        r.end = pattern(j, "end");
      }
      auto shared = captures(j, "captures", inner);
      r.captures = j.contains("beginCaptures") ? captures(j, "beginCaptures", inner) : shared;
      std::string_view end_key = r.kind == Kind::BeginWhile ? "whileCaptures" : "endCaptures";
      r.end_captures = j.contains(end_key) ? captures(j, end_key, inner) : shared;
      r.apply_end_last = j.value("applyEndPatternLast", 0) != 0;
      if (!r.end) r.kind = Kind::Match;  // a begin with nothing to end it
    } else {
      r.kind = Kind::Container;
    }
    if (auto p = j.find("patterns"); p != j.end() && p->is_array()) {
      for (const auto& x : *p) r.patterns.push_back(convert(x, inner));
    }
  }

  struct Pending {
    const nlohmann::json* j;
    const Repo* repo;
    Rule* rule;
  };

  Grammar& g_;
  std::deque<Repo> repos_;
  std::unordered_map<const nlohmann::json*, const Rule*> memo_;
  std::vector<Pending> pending_;
};

// ---------------------------------------------------------------------------
// Flattening: the concrete rules (match, begin/end, begin/while) a rule's
// patterns stand for once every include is followed.

const Rule* resolve_include(const Rule& inc, const Grammar* base) {
  if (inc.target) return inc.target;
  if (inc.include_self) return inc.owner->top;
  if (inc.include_base) return base->top;
  if (inc.include_scope.empty()) return nullptr;
  const Grammar* g = nullptr;
  if (inc.include_scope == inc.owner->scope) {
    g = inc.owner;
  } else if (inc.include_scope == base->scope) {
    g = base;
  } else if (auto name = grammars::grammar_for_scope(inc.include_scope)) {
    g = load_grammar(*name);
  }
  if (!g) return nullptr;
  if (inc.include_name.empty()) return g->top;
  auto it = g->repository.find(inc.include_name);
  return it == g->repository.end() ? nullptr : it->second;
}

void flatten_into(const Rule& rule, const Grammar* base, std::vector<const Rule*>& out,
                  std::unordered_set<const Rule*>& seen) {
  for (const Rule* p : rule.patterns) {
    const Rule* r = p;
    // Includes of includes; a cycle of them leads nowhere.
    for (int hops = 0; r && r->kind == Kind::Include; ++hops) {
      r = hops < 32 ? resolve_include(*r, base) : nullptr;
    }
    if (!r) continue;
    if (r->kind == Kind::Container) {
      if (seen.insert(r).second) flatten_into(*r, base, out, seen);
    } else if (seen.insert(r).second) {
      out.push_back(r);
    }
  }
}

std::vector<const Rule*> flatten(const Rule& rule, const Grammar* base) {
  std::vector<const Rule*> out;
  std::unordered_set<const Rule*> seen;
  seen.insert(&rule);
  flatten_into(rule, base, out, seen);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// A tokenizer's search scratch: one cached result per pattern for the current
// line, so each pattern scans a line about once however many tokens it has.

struct CacheEntry {
  std::uint64_t generation = 0;
  int from = 0;
  int start = ONIG_MISMATCH;
  OnigRegion* region = nullptr;
};

struct Scratch {
  std::uint64_t generation = 1;
  std::vector<CacheEntry> cache;
  std::vector<OnigRegion*> loose;  // for searches that cannot be cached
  ~Scratch() {
    for (auto& e : cache) {
      if (e.region) onig()->region_free(e.region, 1);
    }
    for (auto* r : loose) onig()->region_free(r, 1);
  }
  CacheEntry& entry(int id) {
    if (static_cast<std::size_t>(id) >= cache.size()) {
      cache.resize(std::max<std::size_t>(id + 1, g_pattern_ids.load()) + 64);
    }
    CacheEntry& e = cache[id];
    if (!e.region) e.region = onig()->region_new();
    return e;
  }
  OnigRegion* loose_region(std::size_t i) {
    while (loose.size() <= i) loose.push_back(onig()->region_new());
    return loose[i];
  }
};

// Named, not file-local: Grammar and Frame, declared in the header, hold them.
namespace detail {

// An end or while pattern with its back-references filled in from the begin
// match, compiled for the frame that needs it.
struct DynamicRegex {
  regex_t* reg = nullptr;
  explicit DynamicRegex(regex_t* r) : reg(r) {}
  ~DynamicRegex() {
    if (reg) onig()->free(reg);
  }
  DynamicRegex(const DynamicRegex&) = delete;
  DynamicRegex& operator=(const DynamicRegex&) = delete;
};

}  // namespace detail

using detail::DynamicRegex;

namespace {

std::string escape_regex(std::string_view text) {
  static constexpr std::string_view special = "-\\{}*+?|^$.,[]()#/ \t\n\r";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string fill_backrefs(std::string_view src, const unsigned char* s, const std::vector<int>& beg,
                          const std::vector<int>& end) {
  std::string out;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\\' && i + 1 < src.size()) {
      char c = src[i + 1];
      if (c >= '0' && c <= '9') {
        std::size_t j = i + 1;
        int group = 0;
        while (j < src.size() && src[j] >= '0' && src[j] <= '9' && group < 100) group = group * 10 + (src[j++] - '0');
        if (static_cast<std::size_t>(group) < beg.size() && beg[group] >= 0) {
          out += escape_regex(
              std::string_view(reinterpret_cast<const char*>(s) + beg[group], end[group] - beg[group]));
        }
        i = j - 1;
        continue;
      }
      out += src[i];
      out += c;
      ++i;
      continue;
    }
    out += src[i];
  }
  return out;
}

}  // namespace

struct Frame {
  const Rule* rule = nullptr;
  theme::Rgb name_color;
  theme::Rgb content_color;
  std::shared_ptr<DynamicRegex> dynamic_end;
  int saved_anchor = -1;  // the anchor to restore when this frame ends
  int enter_pos = -1;     // where scanning stood when it was pushed, this line
};

namespace {

// Writes regions as the scan produces coloured text.
struct Emitter {
  std::vector<Region>& out;
  std::size_t limit;  // text length without the line feed
  std::size_t done = 0;

  void produce(std::size_t to, theme::Rgb color) {
    to = std::min(to, limit);
    if (to <= done) return;
    if (!out.empty() && out.back().color == color) {
      out.back().end = to;
    } else {
      out.push_back(Region{to, color});
    }
    done = to;
  }
};

struct Match {
  const Rule* rule = nullptr;  // null for the frame's end pattern
  std::vector<int> beg;
  std::vector<int> end;
};

enum class Status { Ok, Error };

class Scanner {
 public:
  // `scratch` belongs to the tokenizer that runs the scan; its entries are
  // valid only for the generation (the text) that filled them.
  Scanner(const Grammar& base, Emitter& emit, bool first_line, Scratch& scratch)
      : base_(base), emit_(emit), scratch_(scratch), first_line_(first_line) {}

  // Tokenizes s[pos, len) with the given stack, producing regions up to len.
  Status run(const unsigned char* s, int len, int pos, std::vector<Frame>& stack, int anchor, int depth);

  // The line-start checks of begin/while frames; pops the frames whose
  // condition no longer holds. Updates pos and anchor.
  Status check_while(const unsigned char* s, int len, int& pos, std::vector<Frame>& stack, int& anchor);

 private:
  const std::vector<const Rule*>& candidates(const Rule& rule);
  // Searches one regex from pos; fills start and the region used.
  Status search(regex_t* reg, int cache_id, std::size_t loose_index, const unsigned char* s, int len, int pos,
                int& start, OnigRegion*& region);
  Status handle_captures(const unsigned char* s, int len, const std::vector<Capture>& caps, const Match& m,
                         theme::Rgb base_color, int depth);
  std::shared_ptr<DynamicRegex> resolve_end(const Rule& rule, const unsigned char* s, const Match& m);
  static void copy_region(const OnigRegion* r, Match& m) {
    m.beg.assign(r->beg, r->beg + r->num_regs);
    m.end.assign(r->end, r->end + r->num_regs);
  }

  const Grammar& base_;
  Emitter& emit_;
  Scratch& scratch_;
  bool first_line_;
  std::unordered_map<const Rule*, std::vector<const Rule*>> local_flat_;
};

const std::vector<const Rule*>& Scanner::candidates(const Rule& rule) {
  if (rule.owner == &base_) {
    if (const auto* f = rule.flat.load(std::memory_order_acquire)) return *f;
    auto* made = new std::vector<const Rule*>(flatten(rule, &base_));
    const std::vector<const Rule*>* expected = nullptr;
    if (!rule.flat.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      delete made;
      return *expected;
    }
    return *made;
  }
  auto it = local_flat_.find(&rule);
  if (it == local_flat_.end()) it = local_flat_.emplace(&rule, flatten(rule, &base_)).first;
  return it->second;
}

Status Scanner::search(regex_t* reg, int cache_id, std::size_t loose_index, const unsigned char* s, int len, int pos,
                       int& start, OnigRegion*& region) {
  Scratch& sc = scratch_;
  if (cache_id >= 0) {
    CacheEntry& e = sc.entry(cache_id);
    if (e.generation == sc.generation && e.from <= pos && (e.start == ONIG_MISMATCH || e.start >= pos)) {
      start = e.start;
      region = e.region;
      return Status::Ok;
    }
    int r = onig()->search(reg, s, s + len, s + pos, s + len, e.region, ONIG_OPTION_NONE);
    if (r < ONIG_MISMATCH) return Status::Error;
    e.generation = sc.generation;
    e.from = pos;
    e.start = r;
    start = r;
    region = e.region;
    return Status::Ok;
  }
  OnigRegion* reg_out = sc.loose_region(loose_index);
  int r = onig()->search(reg, s, s + len, s + pos, s + len, reg_out, ONIG_OPTION_NONE);
  if (r < ONIG_MISMATCH) return Status::Error;
  start = r;
  region = reg_out;
  return Status::Ok;
}

std::shared_ptr<DynamicRegex> Scanner::resolve_end(const Rule& rule, const unsigned char* s, const Match& m) {
  if (!rule.end || !rule.end->has_backrefs) return nullptr;
  std::string src = fill_backrefs(rule.end->source, s, m.beg, m.end);
  // The filled-in pattern is searched with \A and \G live only where the
  // static one would be; disable them as the static variants do.
  if (rule.end->has_a && !first_line_) src = disable_anchor(src, 'A');
  regex_t* reg = compile(src);
  return std::make_shared<DynamicRegex>(reg);
}

Status Scanner::handle_captures(const unsigned char* s, int /*len*/, const std::vector<Capture>& caps, const Match& m,
                                theme::Rgb base_color, int depth) {
  if (caps.empty()) return Status::Ok;
  struct Open {
    theme::Rgb color;
    int end;
  };
  std::vector<Open> open;
  auto current = [&] { return open.empty() ? base_color : open.back().color; };
  int match_end = m.end[0];
  for (const Capture& cap : caps) {
    if (static_cast<std::size_t>(cap.group) >= m.beg.size()) continue;
    int b = m.beg[cap.group], e = m.end[cap.group];
    if (b < 0 || e <= b) continue;
    if (b > match_end) break;
    while (!open.empty() && open.back().end <= b) {
      emit_.produce(open.back().end, open.back().color);
      open.pop_back();
    }
    emit_.produce(b, current());
    theme::Rgb color = cap.color.value_or(current());
    if (cap.rule && depth < kMaxCaptureDepth) {
      std::vector<Frame> sub;
      Frame f;
      f.rule = cap.rule;
      f.name_color = color;
      f.content_color = color;
      f.enter_pos = b;
      sub.push_back(std::move(f));
      ++scratch_.generation;  // the sub-scan sees a shorter text
      Status st = run(s, e, b, sub, -1, depth + 1);
      ++scratch_.generation;
      if (st != Status::Ok) return st;
      emit_.produce(e, color);
      continue;
    }
    open.push_back(Open{color, e});
  }
  while (!open.empty()) {
    emit_.produce(open.back().end, open.back().color);
    open.pop_back();
  }
  return Status::Ok;
}

Status Scanner::check_while(const unsigned char* s, int len, int& pos, std::vector<Frame>& stack, int& anchor) {
  for (std::size_t i = 0; i < stack.size(); ++i) {
    Frame& f = stack[i];
    if (f.rule->kind != Kind::BeginWhile) continue;
    regex_t* reg = f.dynamic_end ? f.dynamic_end->reg : f.rule->end->get(first_line_, anchor == pos);
    int start = ONIG_MISMATCH;
    OnigRegion* region = nullptr;
    if (reg) {
      if (search(reg, -1, 0, s, len, pos, start, region) != Status::Ok) return Status::Error;
    }
    if (start == ONIG_MISMATCH) {
      stack.resize(i);
      return Status::Ok;
    }
    Match m;
    copy_region(region, m);
    emit_.produce(m.beg[0], f.content_color);
    emit_.produce(m.beg[0], f.name_color);
    if (handle_captures(s, len, f.rule->end_captures, m, f.name_color, 0) != Status::Ok) return Status::Error;
    emit_.produce(m.end[0], f.name_color);
    if (m.end[0] > pos) {
      pos = m.end[0];
      anchor = pos;
    }
  }
  return Status::Ok;
}

Status Scanner::run(const unsigned char* s, int len, int pos, std::vector<Frame>& stack, int anchor, int depth) {
  // A grammar that keeps matching without moving would never finish a line.
  int budget = 4 * len + 64;
  Match m;  // reused: its capture vectors keep their storage
  while (pos < len) {
    if (--budget < 0) break;
    Frame& top = stack.back();
    const Rule& rule = *top.rule;
    const auto& cands = candidates(rule);
    bool allow_g = anchor == pos;

    int best_start = ONIG_MISMATCH;
    OnigRegion* best_region = nullptr;
    const Rule* best_rule = nullptr;
    bool best_is_end = false;

    auto consider = [&](regex_t* reg, int cache_id, std::size_t index, const Rule* r, bool is_end) -> Status {
      if (!reg) return Status::Ok;
      int start = ONIG_MISMATCH;
      OnigRegion* region = nullptr;
      if (search(reg, cache_id, index, s, len, pos, start, region) != Status::Ok) return Status::Error;
      if (start == ONIG_MISMATCH) return Status::Ok;
      if (best_start == ONIG_MISMATCH || start < best_start) {
        best_start = start;
        best_region = region;
        best_rule = r;
        best_is_end = is_end;
      }
      return Status::Ok;
    };
    auto consider_end = [&]() -> Status {
      if (rule.kind != Kind::BeginEnd) return Status::Ok;
      if (top.dynamic_end) return consider(top.dynamic_end->reg, -1, cands.size(), nullptr, true);
      const Pattern* p = rule.end;
      return consider(p->get(first_line_, allow_g), p->cacheable(allow_g) ? p->id : -1, cands.size(), nullptr, true);
    };

    if (!rule.apply_end_last && consider_end() != Status::Ok) return Status::Error;
    for (std::size_t i = 0; i < cands.size() && best_start != pos; ++i) {
      const Pattern* p = cands[i]->match;
      if (!p) continue;
      if (consider(p->get(first_line_, allow_g), p->cacheable(allow_g) ? p->id : -1, i, cands[i], false) !=
          Status::Ok)
        return Status::Error;
    }
    if (rule.apply_end_last && best_start != pos && consider_end() != Status::Ok) return Status::Error;

    if (best_start == ONIG_MISMATCH) break;

    m.rule = best_rule;
    copy_region(best_region, m);
    int mend = m.end[0];
    bool advanced = mend > pos;
    emit_.produce(m.beg[0], top.content_color);

    if (best_is_end) {
      Frame popped = std::move(stack.back());
      if (handle_captures(s, len, rule.end_captures, m, popped.name_color, depth) != Status::Ok) return Status::Error;
      emit_.produce(mend, popped.name_color);
      if (stack.size() > 1) {
        stack.pop_back();
      }
      anchor = popped.saved_anchor;
      if (!advanced && popped.enter_pos == pos) {
        // Pushed and popped without moving: keep the frame and give up on
        // the rest of the line rather than loop.
        if (stack.back().rule != popped.rule) stack.push_back(std::move(popped));
        break;
      }
      pos = mend;
      continue;
    }

    const Rule& hit = *best_rule;
    theme::Rgb name = hit.name_color.value_or(top.content_color);
    if (hit.kind == Kind::Match) {
      if (handle_captures(s, len, hit.captures, m, name, depth) != Status::Ok) return Status::Error;
      emit_.produce(mend, name);
      if (!advanced) {
        if (stack.size() > 1) stack.pop_back();
        break;
      }
      pos = mend;
      continue;
    }

    // begin/end or begin/while: push a frame.
    Frame f;
    f.rule = &hit;
    f.name_color = name;
    f.content_color = hit.content_color.value_or(name);
    f.saved_anchor = anchor;
    f.enter_pos = pos;
    f.dynamic_end = resolve_end(hit, s, m);
    if (handle_captures(s, len, hit.captures, m, name, depth) != Status::Ok) return Status::Error;
    emit_.produce(mend, name);
    bool same_again = !advanced && top.rule == &hit && top.enter_pos == pos;
    stack.push_back(std::move(f));
    anchor = mend;
    if (same_again) {
      stack.pop_back();
      break;
    }
    pos = mend;
    if (!advanced && pos >= len) break;
  }
  emit_.produce(static_cast<std::size_t>(len), stack.back().content_color);
  return Status::Ok;
}

std::mutex g_registry_mutex;

std::map<std::string, std::unique_ptr<Grammar>, std::less<>>& registry() {
  static auto* r = new std::map<std::string, std::unique_ptr<Grammar>, std::less<>>();
  return *r;
}

}  // namespace

const Grammar* load_grammar(std::string_view name) {
  // Without the regular-expression engine no grammar can match anything.
  if (onig() == nullptr) return nullptr;
  std::lock_guard lock(g_registry_mutex);
  auto& reg = registry();
  if (auto it = reg.find(name); it != reg.end()) return it->second.get();
  std::unique_ptr<Grammar> g;
  if (auto text = grammars::grammar_json(name)) {
    auto doc = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
    if (!doc.is_discarded()) {
      g = std::make_unique<Grammar>();
      g->name = std::string(name);
      Loader loader(*g);
      if (!loader.load(doc)) g.reset();
    }
  }
  const Grammar* out = g.get();
  reg.emplace(std::string(name), std::move(g));
  return out;
}

LineTokenizer::LineTokenizer(const Grammar& grammar) : grammar_(grammar), scratch_(std::make_unique<Scratch>()) {
  Frame root;
  root.rule = grammar.top;
  root.name_color = grammar.root_color.value_or(theme::default_foreground());
  root.content_color = root.name_color;
  stack_.push_back(std::move(root));
}

LineTokenizer::~LineTokenizer() = default;

bool LineTokenizer::tokenize_line(std::string_view line, std::vector<Region>& regions) {
  regions.clear();
  std::size_t visible = line.size();
  if (visible > 0 && line[visible - 1] == '\n') --visible;
  // Grammars are written for lines that end with a line feed.
  buffer_.assign(line.substr(0, visible));
  buffer_ += '\n';
  const auto* s = reinterpret_cast<const unsigned char*>(buffer_.data());
  int len = static_cast<int>(buffer_.size());

  std::vector<Frame> saved = stack_;
  for (Frame& f : stack_) {
    f.enter_pos = -1;
    f.saved_anchor = -1;
  }
  ++scratch_->generation;
  Emitter emit{regions, visible};
  Scanner scanner(grammar_, emit, first_line_, *scratch_);
  int pos = 0;
  int anchor = -1;
  Status st = scanner.check_while(s, len, pos, stack_, anchor);
  if (stack_.empty()) {
    // The root never ends; a while condition cannot pop it.
    stack_.push_back(saved.front());
  }
  if (st == Status::Ok) st = scanner.run(s, len, pos, stack_, anchor, 0);
  first_line_ = false;
  if (st != Status::Ok) {
    stack_ = std::move(saved);
    regions.clear();
    return false;
  }
  return true;
}

}  // namespace velq::render::textmate
