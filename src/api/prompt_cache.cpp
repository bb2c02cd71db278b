/*
 * Keeps usage counters, the fingerprint of the last prompt and finished responses for one session,
 * in memory and in private files when a base directory is known. A request is first reduced to a
 * RequestDigest: its key names the completion file, and its four member hashes are compared with
 * those of the previous request to explain a fall in cache-read tokens. Lookups and records change
 * the shared Inner under one mutex, then hand its state as text to StateWriter, which replaces the
 * two small files on its own thread. Completion files are written directly by the recording call.
 * A caller that needs the small files on disk calls flush.
 */
#include "api/prompt_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/object_builder.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "support/atomic_file.h"
#include "support/crypto.h"
#include "support/thread_name.h"
#include "support/time.h"

namespace api::prompt_cache {

using types::MessageRequest;
using types::MessageResponse;

namespace {

// The standard 64-bit FNV-1a constants. Hashes made with them are saved in session-state.json and
// compared after a restart, so a change here would make saved prompts look different from
// identical new ones.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// The longest directory name made from a session id, in bytes, with the hash suffix included.
constexpr std::size_t kMaxSegment = 80;

// A clock set before 1970 gives 0; casting its negative seconds directly would wrap to a huge time
// and spoil the age calculations.
std::uint64_t now_unix_secs(const support::time::Clock& clock) {
  const std::int64_t s = support::time::unix_seconds_with(clock);
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// ---- private files ---------------------------------------------------------

// The directory exists (made 0700 when missing), is a real directory and
// not a link, belongs to us and is closed to others.
bool ensure_private_dir(const std::string& path) {
  struct stat st{};
  // lstat looks at the link itself, so a symbolic link fails the S_ISDIR test below even when it
  // points to a directory.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    // EEXIST means another process made the entry since the first lstat. The second lstat then
    // reads what is really there, so the checks below cover that entry too.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(path.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // 077 selects the group and other bits: mode 0755 leaves 055 and is tightened to 0700, while
  // 0700 leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// Creates every missing parent of `path` (0700), then `path` itself.
bool ensure_dir_chain(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos < path.size()) {
    // Searching from pos + 1 steps over the slash just handled. For "/home/u/.claude" this yields
    // "/home" and "/home/u"; the last component has no slash after it, so the loop stops there and
    // ensure_private_dir makes it.
    std::size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) break;
    partial = path.substr(0, next);
    if (!partial.empty() && partial != "/") {
      struct stat st{};
      // stat follows links, so a parent reached through a linked home directory is accepted, and
      // parents that exist keep their owner and mode. The stricter checks apply from the cache
      // root down.
      if (::stat(partial.c_str(), &st) != 0) {
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
      }
    }
    pos = next;
  }
  return true;
}

bool ensure_cache_dirs(const PromptCachePaths& p) {
  if (!ensure_dir_chain(p.root)) return false;
  // Parents come before children because ensure_private_dir makes a single level, and the first
  // failure stops the chain.
  return ensure_private_dir(p.root) && ensure_private_dir(p.session_dir) && ensure_private_dir(p.completion_dir);
}

// Replaces the file with a private one (0600) through a temporary sibling,
// so readers see the old text or the new. Not synced: the cache is only a
// cache, and it is written on every turn.
bool write_private_file(const std::string& path, std::string_view bytes) {
  support::AtomicWriteOptions options;
  options.mode = 0600;
  options.sync = false;
  return support::write_file_atomically(path, bytes, options).has_value();
}

// The whole file, or none when it is missing, a link or not a regular file.
std::optional<std::string> read_private_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last component is a link, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  // The check is made on the open descriptor, not on the path, so the file examined is the one
  // that is read even if the path is replaced in between.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before it delivered data; the same read is tried again.
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        // The result is set at end of file and nowhere else, so a read error halfway gives none
        // instead of a cut text. An empty file gives an empty string, not none.
        out = std::move(data);
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// ---- record tables -------------------------------------------------------------

}  // namespace

const json::Table<PromptCacheStats>& PromptCacheStats::json_table() {
  using StatsRecord = PromptCacheStats;
  {
    // Built once, on the first call, and shared from then on. The member names are the file
    // format: they must stay equal to those written by to_pretty_json, or saved counters are not
    // found again.
    static const json::Table<StatsRecord> table{
        "PromptCacheStats",
        json::field("tracked_requests", &StatsRecord::tracked_requests, json::u64),
        json::field("completion_cache_hits", &StatsRecord::completion_cache_hits, json::u64),
        json::field("completion_cache_misses", &StatsRecord::completion_cache_misses, json::u64),
        json::field("completion_cache_writes", &StatsRecord::completion_cache_writes, json::u64),
        json::field("expected_invalidations", &StatsRecord::expected_invalidations, json::u64),
        json::field("unexpected_cache_breaks", &StatsRecord::unexpected_cache_breaks, json::u64),
        json::field("total_cache_creation_input_tokens", &StatsRecord::total_cache_creation_input_tokens,
                    json::u64),
        json::field("total_cache_read_input_tokens", &StatsRecord::total_cache_read_input_tokens, json::u64),
        json::field("last_cache_creation_input_tokens", &StatsRecord::last_cache_creation_input_tokens,
                    json::u32),
        json::field("last_cache_read_input_tokens", &StatsRecord::last_cache_read_input_tokens, json::u32),
        json::field("last_request_hash", &StatsRecord::last_request_hash, json::text),
        json::field("last_completion_cache_key", &StatsRecord::last_completion_cache_key, json::text),
        json::field("last_break_reason", &StatsRecord::last_break_reason, json::text),
        json::field("last_cache_source", &StatsRecord::last_cache_source, json::text)};
    return table;
  }
}

const json::Table<TrackedPromptState>& TrackedPromptState::json_table() {
  using StateRecord = TrackedPromptState;
  {
    // The default for fingerprint_version makes a state saved without that member count as the
    // current version, so it is compared by its hashes instead of being reported as a version
    // change.
    static const json::Table<StateRecord> table{
        "TrackedPromptState",
        json::field("observed_at_unix_secs", &StateRecord::observed_at_unix_secs, json::u64),
        json::field("fingerprint_version", &StateRecord::fingerprint_version, json::u32)
            .defaulted(kFingerprintVersion),
        json::field("model_hash", &StateRecord::model_hash, json::u64),
        json::field("system_hash", &StateRecord::system_hash, json::u64),
        json::field("tools_hash", &StateRecord::tools_hash, json::u64),
        json::field("messages_hash", &StateRecord::messages_hash, json::u64),
        json::field("cache_read_input_tokens", &StateRecord::cache_read_input_tokens, json::u32)};
    return table;
  }
}

const json::Table<CompletionCacheEntry>& CompletionCacheEntry::json_table() {
  using EntryRecord = CompletionCacheEntry;
  {
    // The same default applies here: an entry without a version is judged by its age alone.
    static const json::Table<EntryRecord> table{
        "CompletionCacheEntry",
        json::field("cached_at_unix_secs", &EntryRecord::cached_at_unix_secs, json::u64),
        json::field("fingerprint_version", &EntryRecord::fingerprint_version, json::u32)
            .defaulted(kFingerprintVersion),
        json::field("response", &EntryRecord::response, json::record<MessageResponse>)};
    return table;
  }
}

namespace {

// The quoted and escaped form, which is how a string stands inside the request's JSON text;
// hashing the bare string would not agree with RequestDigest.
std::string json_string(std::string_view text) { return json::dump(nlohmann::json(std::string(text))); }

// Joins the items' compact texts with bare commas, giving "[a,b]" for two and "[]" for none. A
// space added here would change the hashes, which must match those taken from the compact request
// text.
std::string render_array_of(const auto& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += types::to_json_text(item);
  }
  out += ']';
  return out;
}

}  // namespace

// ---- hashing and paths -----------------------------------------------------------

std::uint64_t fnv1a64(std::string_view bytes) {
  // FNV-1a mixes in the byte before multiplying, and the product wraps modulo 2^64 by design. The
  // loop reads unsigned bytes, since a negative char would be sign-extended and flip the upper
  // bits. Empty input returns the offset itself.
  std::uint64_t h = kFnvOffset;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// Turns a session id into one directory name: ASCII letters and digits stay, and any other
// character becomes a single "-", so "a/b.é" gives "a-b--". With no slash or dot left, an id such
// as ".." cannot lead out of the cache root.
std::string sanitize_path_segment(std::string_view session_id) {
  std::string mapped;
  mapped.reserve(session_id.size());
  for (std::size_t i = 0; i < session_id.size();) {
    const auto c = static_cast<unsigned char>(session_id[i]);
    std::size_t len = 1;
    // The lead byte of a UTF-8 sequence tells its length, so that a character of several bytes
    // yields one dash and not one per byte.
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    // A truncated or stray continuation byte counts as one character.
    for (std::size_t k = 1; k < len; ++k) {
      // Shortens the sequence at the first byte that does not continue it. For E2 82 followed by
      // "a", the length drops from 3 to 2, and the "a" is then handled on its own and kept. The
      // bounds test comes first, so nothing is read past the end.
      if (i + k >= session_id.size() || (static_cast<unsigned char>(session_id[i + k]) & 0xC0) != 0x80) {
        len = k;
        break;
      }
    }
    const bool keep = len == 1 && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    mapped += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  if (mapped.size() <= kMaxSegment) return mapped;
  // The hash is taken over the original id, so long ids that share their beginning still get
  // different names. The suffix has at most 17 characters, a dash and 16 hex digits; then 63
  // mapped characters remain and the total is exactly 80.
  const std::string suffix = fmt::format("-{:x}", fnv1a64(session_id));
  return mapped.substr(0, kMaxSegment - suffix.size()) + suffix;
}

std::optional<PromptCachePaths> PromptCachePaths::for_session_with(std::string_view session_id,
                                                                   const std::optional<std::string>& claude_config_home,
                                                                   const std::optional<std::string>& home) {
  // Only an absolute base: an empty or relative one would put the cache in
  // whatever directory the process happens to run in.
  auto usable = [](const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; };
  std::string root;
  // The configured directory wins over the home directory. With home "/home/u" and session "s1",
  // the session directory is "/home/u/.claude/cache/prompt-cache/s1". With neither usable there
  // are no paths and the cache stays in memory.
  if (usable(claude_config_home)) {
    root = *claude_config_home + "/cache/prompt-cache";
  } else if (usable(home)) {
    root = *home + "/.claude/cache/prompt-cache";
  } else {
    return std::nullopt;
  }
  const std::string segment = sanitize_path_segment(session_id);
  // An empty id would make the session directory the root itself, followed by a slash, and mix
  // this session's files with the other sessions' directories.
  if (segment.empty()) return std::nullopt;
  PromptCachePaths p;
  p.root = root;
  p.session_dir = root + "/" + segment;
  p.completion_dir = p.session_dir + "/completions";
  p.session_state_path = p.session_dir + "/session-state.json";
  p.stats_path = p.session_dir + "/stats.json";
  return p;
}

std::optional<PromptCachePaths> PromptCachePaths::for_session(std::string_view session_id) {
  // Tells an unset variable from one set to empty; for_session_with refuses both. The value is
  // copied because the pointer from getenv may not outlast a later change of the environment.
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  return for_session_with(session_id, env("CLAUDE_CONFIG_HOME"), env("HOME"));
}

std::string request_hash_hex(const MessageRequest& request) { return RequestDigest::of(request).request_hash; }

namespace {

// Continues a hash from an earlier result: hashing "ab" and then "c" from that value equals
// hashing "abc". This lets the messages be hashed in pieces and resumed from a saved state.
std::uint64_t fnv1a64_from(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// Views the 32 raw bytes without copying them, so the digest must outlive the view. A temporary
// passed in lasts until the end of the full expression, which is enough for a direct sha.update.
std::string_view raw(const std::array<std::uint8_t, 32>& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

types::ToolListText digest_tool_list_text(std::string text) {
  types::ToolListText out;
  // Both hashes are taken before the text is moved out below; afterwards `text` no longer holds
  // it. RequestDigest::of uses them in place of hashing the same tool list for each request.
  out.sha256 = support::crypto::sha256(text);
  out.fnv1a64 = fnv1a64(text);
  out.text = std::move(text);
  return out;
}

// The members' texts inside the request's compact text are the texts the
// fingerprint hashes: the model and system as JSON strings, tools and
// messages as arrays of their compact forms; an absent member is "null".
RequestDigest RequestDigest::of(const types::RequestJsonText& text) {
  // The key covers the text before the tools, then the 32-byte SHA-256 of the tools, then the text
  // after them; without tools it covers the whole text. The messages' FNV hash is gathered in the
  // same pass.
  const std::string_view all = text.text;
  const std::size_t messages_begin = text.messages.offset;
  const std::size_t messages_end = messages_begin + text.messages.size;
  // The key's text stops at the tools, which it takes by their digest.
  const std::size_t first_end = text.tools ? text.tools->offset : all.size();

  support::crypto::Sha256 sha;
  std::uint64_t messages_fnv = kFnvOffset;
  std::size_t at = 0;
  // Resumes from hashes saved for an earlier request whose text begins the same way, so the shared
  // part is not read again. The saved offset must lie inside the messages and not beyond the
  // tools; otherwise hashing starts from byte 0.
  if (const auto& from = text.digest_from;
      from && from->offset > messages_begin && from->offset <= messages_end && from->offset <= first_end) {
    sha = from->sha;
    messages_fnv = from->messages_fnv;
    at = from->offset;
  }
  // Takes the text from `at` up to `to` into the key, and the part that overlaps the messages into
  // messages_fnv. With `at` 40, `to` 100 and messages at 60 to 90, the key gets bytes 40 to 100
  // and the FNV hash gets 60 to 90. A target already passed changes nothing.
  auto feed = [&](std::size_t to) {
    if (to <= at) return;
    sha.update(all.substr(at, to - at));
    const std::size_t lo = std::max(at, messages_begin);
    const std::size_t hi = std::min(to, messages_end);
    if (lo < hi) messages_fnv = fnv1a64_from(messages_fnv, all.substr(lo, hi - lo));
    at = to;
  };
  // Saves the running hashes at the requested offset, for a later request to resume from. An
  // offset before `at` is skipped because a running hash cannot go back.
  if (text.digest_keep && text.digest_keep_at > messages_begin && text.digest_keep_at <= messages_end &&
      text.digest_keep_at >= at) {
    feed(text.digest_keep_at);
    auto state = std::make_shared<types::DigestState>();
    state->offset = at;
    // Copies the unfinished hash; the original goes on to the end of the text and is finished
    // there.
    state->sha = sha;
    state->messages_fnv = messages_fnv;
    text.digest_keep->put(std::move(state));
  }
  feed(first_end);

  RequestDigest d;
  if (text.tools) {
    // Ready hashes of the tool text are used when present, else the same two values are computed
    // here. Both ways must feed identical bytes, or one request would get two different keys.
    if (text.tools_text) {
      sha.update(raw(text.tools_text->sha256));
      d.tools_hash = text.tools_text->fnv1a64;
    } else {
      const std::string_view tools = text.part(*text.tools);
      sha.update(raw(support::crypto::sha256(tools)));
      d.tools_hash = fnv1a64(tools);
    }
    // Steps over the tools' own text, which the key already holds as a digest: tools at offset 900
    // with size 300 set `at` to 1200. The last feed then takes just what follows.
    at = text.tools->offset + text.tools->size;
  } else {
    d.tools_hash = fnv1a64("null");
  }
  feed(all.size());
  const auto key = sha.digest();
  // The prefix and 64 hex digits contain no slash, so the key serves unchanged as the name of the
  // completion file.
  d.request_hash = "v1-" + support::crypto::to_hex(raw(key));
  d.model_hash = fnv1a64(text.part(text.model));
  // An absent system prompt hashes as the text "null", the same as in from_usage, so both routes
  // to a tracked state agree.
  d.system_hash = fnv1a64(text.system ? text.part(*text.system) : std::string_view("null"));
  d.messages_hash = messages_fnv;
  return d;
}

RequestDigest RequestDigest::of(const MessageRequest& request) { return of(types::to_json_text_with_parts(request)); }

TrackedPromptState TrackedPromptState::from_usage(const MessageRequest& request, std::uint32_t cache_read_input_tokens,
                                                  const support::time::Clock& clock) {
  // Renders the members one by one instead of using a digest. The rendered texts must equal the
  // members' texts inside the compact request, or states made by the two overloads would show
  // changes that did not happen.
  TrackedPromptState s;
  s.observed_at_unix_secs = now_unix_secs(clock);
  s.fingerprint_version = kFingerprintVersion;
  s.model_hash = fnv1a64(json_string(request.model));
  s.system_hash = fnv1a64(request.system ? json_string(*request.system) : std::string("null"));
  s.tools_hash = fnv1a64(request.tools ? render_array_of(*request.tools) : std::string("null"));
  s.messages_hash = fnv1a64(render_array_of(request.messages));
  s.cache_read_input_tokens = cache_read_input_tokens;
  return s;
}

TrackedPromptState TrackedPromptState::from_usage(const RequestDigest& digest, std::uint32_t cache_read_input_tokens,
                                                  const support::time::Clock& clock) {
  // Copies the hashes already in the digest, so nothing is rendered or hashed again.
  TrackedPromptState s;
  s.observed_at_unix_secs = now_unix_secs(clock);
  s.fingerprint_version = kFingerprintVersion;
  s.model_hash = digest.model_hash;
  s.system_hash = digest.system_hash;
  s.tools_hash = digest.tools_hash;
  s.messages_hash = digest.messages_hash;
  s.cache_read_input_tokens = cache_read_input_tokens;
  return s;
}

void apply_usage_to_stats(PromptCacheStats& stats, std::uint32_t cache_creation_input_tokens,
                          std::uint32_t cache_read_input_tokens, std::string_view request_hash,
                          std::string_view source) {
  // The totals grow while the last_ fields are overwritten. tracked_requests is left to the
  // caller, because completion cache hits also pass through here and are not counted in it.
  stats.total_cache_creation_input_tokens += cache_creation_input_tokens;
  stats.total_cache_read_input_tokens += cache_read_input_tokens;
  stats.last_cache_creation_input_tokens = cache_creation_input_tokens;
  stats.last_cache_read_input_tokens = cache_read_input_tokens;
  stats.last_request_hash = std::string(request_hash);
  stats.last_cache_source = std::string(source);
}

// ---- file forms ------------------------------------------------------------------

std::string to_pretty_json(const PromptCacheStats& s) {
  // Absent optional fields are written as null, so the file has the same members in the same order
  // whatever has happened so far.
  nlohmann::ordered_json v = json::object()
                                 .add("tracked_requests", s.tracked_requests)
                                 .add("completion_cache_hits", s.completion_cache_hits)
                                 .add("completion_cache_misses", s.completion_cache_misses)
                                 .add("completion_cache_writes", s.completion_cache_writes)
                                 .add("expected_invalidations", s.expected_invalidations)
                                 .add("unexpected_cache_breaks", s.unexpected_cache_breaks)
                                 .add("total_cache_creation_input_tokens", s.total_cache_creation_input_tokens)
                                 .add("total_cache_read_input_tokens", s.total_cache_read_input_tokens)
                                 .add_or_null("last_cache_creation_input_tokens", s.last_cache_creation_input_tokens)
                                 .add_or_null("last_cache_read_input_tokens", s.last_cache_read_input_tokens)
                                 .add_or_null("last_request_hash", s.last_request_hash)
                                 .add_or_null("last_completion_cache_key", s.last_completion_cache_key)
                                 .add_or_null("last_break_reason", s.last_break_reason)
                                 .add_or_null("last_cache_source", s.last_cache_source)
                                 .take();
  return json::dump(v, json::Layout::pretty);
}

std::string to_pretty_json(const TrackedPromptState& s) {
  nlohmann::ordered_json v = json::object()
                                 .add("observed_at_unix_secs", s.observed_at_unix_secs)
                                 .add("fingerprint_version", s.fingerprint_version)
                                 .add("model_hash", s.model_hash)
                                 .add("system_hash", s.system_hash)
                                 .add("tools_hash", s.tools_hash)
                                 .add("messages_hash", s.messages_hash)
                                 .add("cache_read_input_tokens", s.cache_read_input_tokens)
                                 .take();
  return json::dump(v, json::Layout::pretty);
}

std::string to_pretty_json(const CompletionCacheEntry& e) {
  // The response keeps the member order of its own writer.
  auto response = json::parse_ordered(types::to_pretty_json(e.response));
  // If the response text cannot be parsed back, the entry holds null in its place.
  nlohmann::ordered_json v = json::object()
                                 .add("cached_at_unix_secs", e.cached_at_unix_secs)
                                 .add("fingerprint_version", e.fingerprint_version)
                                 .add("response", response ? std::move(*response) : nlohmann::ordered_json())
                                 .take();
  return json::dump(v, json::Layout::pretty);
}

// The readers return bad text as an error string. The callers here drop that string:
// with_config_with keeps its default values, and lookup_completion counts a miss.
std::expected<PromptCacheStats, std::string> read_stats(std::string_view text) {
  return json::from_text<PromptCacheStats>(text);
}

std::expected<TrackedPromptState, std::string> read_tracked_state(std::string_view text) {
  return json::from_text<TrackedPromptState>(text);
}

std::expected<CompletionCacheEntry, std::string> read_completion_entry(std::string_view text) {
  return json::from_text<CompletionCacheEntry>(text);
}

// ---- the cache -----------------------------------------------------------------------

// The stats and fingerprint files are written on a thread of the cache's
// own: a rename over an existing file can make the file system start
// writing back, and the turn that recorded the usage should not wait for
// that before its answer is shown. Only the newest snapshot matters, so a
// snapshot handed over while another waits replaces it.
class StateWriter {
 public:
  // No thread is started yet; the first submit does that, so a cache that is not used costs none.
  explicit StateWriter(PromptCachePaths paths) : paths_(std::move(paths)) {}
  // The thread works through `this`, so the object must neither be copied nor moved.
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Writes whatever is pending, then ends the thread.
  ~StateWriter() {
    {
      // The flag is set under the mutex so that the thread cannot miss it between testing its
      // condition and going to sleep.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void submit(std::string stats_text, std::optional<std::string> state_text) {
    {
      std::lock_guard lock(mu_);
      // Assigning replaces a snapshot still waiting. Nothing is lost by that, since each one holds
      // the full state and not a change to it.
      pending_ = Snapshot{std::move(stats_text), std::move(state_text)};
      if (!thread_.joinable() && !inline_) {
        try {
          // The new thread first waits for mu_, which is held here, so it sees the pending
          // snapshot once this block ends.
          thread_ = std::thread([this] {
            support::name_this_thread("prompt-cache");
            run();
          });
        } catch (const std::system_error&) {
          // This stays set: later calls write directly and do not try to start a thread again.
          inline_ = true;  // no thread to be had: write on the caller's
        }
      }
      if (!inline_) {
        cv_.notify_all();
        return;
      }
    }
    // Reached in inline mode alone, and after the lock is released, because write_pending takes
    // the same non-recursive mutex itself.
    write_pending();
  }

  // Returns once every snapshot submitted so far is written (or failed).
  void flush() {
    std::unique_lock lock(mu_);
    // The thread empties pending_ before it starts writing, so testing that alone could return in
    // the middle of a write; busy_ covers the rest.
    idle_cv_.wait(lock, [&] { return !pending_ && !busy_; });
  }

 private:
  struct Snapshot {
    std::string stats_text;
    // None when no prompt has been tracked; the state file on disk is then left as it is.
    std::optional<std::string> state_text;
  };

  // Runs without mu_, which it does not need because paths_ is const. Failures are dropped: the
  // state is still in memory, and the next snapshot tries the directories and files again.
  void write(const Snapshot& s) const {
    if (!ensure_cache_dirs(paths_)) return;
    write_private_file(paths_.stats_path, s.stats_text);
    if (s.state_text) write_private_file(paths_.session_state_path, *s.state_text);
  }

  // Caller-thread writing, when no thread could be started.
  void write_pending() {
    std::unique_lock lock(mu_);
    // The mutex is released during the write, so another caller may leave a newer snapshot
    // meanwhile; the loop picks that up before returning.
    while (pending_) {
      Snapshot s = std::move(*pending_);
      pending_.reset();
      lock.unlock();
      write(s);
      lock.lock();
    }
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_ || stopping_; });
      // Waking with nothing pending means the writer is stopping. A pending snapshot is written
      // first even when stopping_ is set, which is what lets the destructor lose nothing.
      if (!pending_) break;
      Snapshot s = std::move(*pending_);
      pending_.reset();
      // Set under the same lock that emptied pending_, so flush cannot find both clear before the
      // write has begun.
      busy_ = true;
      lock.unlock();
      write(s);
      lock.lock();
      busy_ = false;
      // With another snapshot already waiting the writer is not idle, so waking flush would be
      // pointless.
      if (!pending_) idle_cv_.notify_all();
    }
    idle_cv_.notify_all();
  }

  const PromptCachePaths paths_;
  // Guards pending_, busy_, stopping_ and inline_, and the starting of thread_. It is not held
  // during file writes, so submit does not wait for the disk while the thread is writing.
  std::mutex mu_;
  // Wakes the thread for a snapshot or for stopping; idle_cv_ wakes the callers of flush.
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::optional<Snapshot> pending_;
  bool busy_ = false;
  bool stopping_ = false;
  bool inline_ = false;
  std::thread thread_;
};

// The state behind a PromptCache. `mu` guards stats and tracked_state; the other members are set
// in with_config_with before the cache is handed out, which is why paths() and flush() read them
// without locking.
struct PromptCache::Inner {
  mutable std::mutex mu;
  PromptCacheConfig config;
  std::optional<PromptCachePaths> paths;
  std::shared_ptr<const support::time::Clock> clock;
  PromptCacheStats stats;
  std::optional<TrackedPromptState> tracked_state;
  // Made with the paths; none when the cache stays in memory.
  std::unique_ptr<StateWriter> writer;

  // Requires `paths` to be set.
  std::string entry_path(const std::string& hash) const { return paths->completion_dir + "/" + hash + ".json"; }

  // Called with `mu` held: the texts are of this moment's state.
  void persist_state() const {
    if (!writer) return;
    // Rendering and submitting under `mu` keeps snapshots in the order of the changes; otherwise
    // an older one could replace a newer one. The writer's thread does not take `mu`, so holding
    // it here cannot deadlock.
    writer->submit(to_pretty_json(stats),
                   tracked_state ? std::optional(to_pretty_json(*tracked_state)) : std::nullopt);
  }
};

PromptCache PromptCache::with_config_with(PromptCacheConfig config, std::optional<PromptCachePaths> paths,
                                          std::shared_ptr<const support::time::Clock> clock) {
  auto inner = std::make_shared<Inner>();
  inner->config = std::move(config);
  inner->paths = std::move(paths);
  inner->clock = std::move(clock);
  // Earlier counters and the last fingerprint are read back, so a fall in cache reads can be
  // noticed across a restart. A missing or unreadable file leaves the defaults, and without paths
  // there is neither reading nor writing.
  if (inner->paths) {
    inner->writer = std::make_unique<StateWriter>(*inner->paths);
    if (auto text = read_private_file(inner->paths->stats_path)) {
      if (auto s = read_stats(*text)) inner->stats = std::move(*s);
    }
    if (auto text = read_private_file(inner->paths->session_state_path)) {
      if (auto s = read_tracked_state(*text)) inner->tracked_state = std::move(*s);
    }
  }
  return PromptCache(std::move(inner));
}

PromptCache PromptCache::with_config(PromptCacheConfig config) {
  // The session id is read here, before `config` is moved from below.
  auto paths = PromptCachePaths::for_session(config.session_id);
  // The process clock lives for the whole program; share it without owning.
  std::shared_ptr<const support::time::Clock> clock(std::shared_ptr<void>(), &support::time::SystemClock::instance());
  return with_config_with(std::move(config), std::move(paths), std::move(clock));
}

std::optional<MessageResponse> PromptCache::lookup_completion(const MessageRequest& request) const {
  return lookup_completion(RequestDigest::of(request));
}

std::optional<MessageResponse> PromptCache::lookup_completion(const RequestDigest& digest) const {
  const std::string& hash = digest.request_hash;
  std::optional<PromptCachePaths> paths;
  std::uint64_t ttl = 0;
  {
    std::lock_guard lock(inner_->mu);
    // Copies what the file check needs and releases the lock, so reading and parsing the entry
    // does not hold up other users of the cache. The outcome is applied under a second lock.
    paths = inner_->paths;
    // A negative limit becomes 0 instead of wrapping to a huge one, and a limit of 0 makes every
    // entry stale.
    ttl = static_cast<std::uint64_t>(std::max<std::int64_t>(0, inner_->config.completion_ttl.count()));
  }

  // All but `hit` count as a miss. They differ in what happens to the file: a stale one is
  // deleted, while a rejected one, whose text does not read as an entry, stays until a new
  // response replaces it.
  enum class Outcome { missing, rejected, stale, hit };
  Outcome outcome = Outcome::missing;
  std::optional<CompletionCacheEntry> entry;
  if (paths) {
    if (auto text = read_private_file(paths->completion_dir + "/" + hash + ".json")) {
      if (auto e = read_completion_entry(*text)) {
        entry = std::move(*e);
        const std::uint64_t now = now_unix_secs(*inner_->clock);
        // An entry dated in the future, as after the clock was set back, has age 0; plain
        // subtraction would wrap. With a limit of 30 and an entry from second 1000, second 1029 is
        // a hit and 1030 is stale.
        const std::uint64_t age = now > entry->cached_at_unix_secs ? now - entry->cached_at_unix_secs : 0;
        outcome = (entry->fingerprint_version != kFingerprintVersion || age >= ttl) ? Outcome::stale : Outcome::hit;
      } else {
        outcome = Outcome::rejected;
      }
    }
  }

  std::lock_guard lock(inner_->mu);
  auto& stats = inner_->stats;
  std::optional<MessageResponse> result;
  if (outcome == Outcome::hit) {
    stats.completion_cache_hits += 1;
    const auto& usage = entry->response.usage;
    // A hit adds the stored response's token counts to the totals again; last_cache_source tells
    // that they came from the completion cache.
    apply_usage_to_stats(stats, usage.cache_creation_input_tokens, usage.cache_read_input_tokens, hash,
                         kSourceCompletionCache);
    inner_->tracked_state = TrackedPromptState::from_usage(digest, usage.cache_read_input_tokens, *inner_->clock);
    // Moved out last, because `usage` above refers into this response.
    result = std::move(entry->response);
  } else {
    stats.completion_cache_misses += 1;
    // `stale` is reached with paths set and nowhere else, as entry_path requires.
    if (outcome == Outcome::stale) ::unlink(inner_->entry_path(hash).c_str());
  }
  stats.last_completion_cache_key = hash;
  inner_->persist_state();
  return result;
}

PromptCacheRecord PromptCache::record_response(const MessageRequest& request, const MessageResponse& response) const {
  return record_response(RequestDigest::of(request), response);
}

PromptCacheRecord PromptCache::record_response(const RequestDigest& digest, const MessageResponse& response) const {
  // Passing the response is what makes the call store a completion entry; a null pointer records
  // the usage alone.
  return record_usage_internal(digest, response.usage.cache_creation_input_tokens,
                               response.usage.cache_read_input_tokens, &response);
}

PromptCacheRecord PromptCache::record_usage_internal(const MessageRequest& request,
                                                     std::uint32_t cache_creation_input_tokens,
                                                     std::uint32_t cache_read_input_tokens,
                                                     const MessageResponse* response) const {
  return record_usage_internal(RequestDigest::of(request), cache_creation_input_tokens, cache_read_input_tokens,
                               response);
}

PromptCacheRecord PromptCache::record_usage_internal(const RequestDigest& digest,
                                                     std::uint32_t cache_creation_input_tokens,
                                                     std::uint32_t cache_read_input_tokens,
                                                     const MessageResponse* response) const {
  const std::string& hash = digest.request_hash;
  // Held to the end, so comparing with the previous state, counting and replacing that state form
  // one step for other threads.
  std::lock_guard lock(inner_->mu);
  auto& in = *inner_;
  const TrackedPromptState cur = TrackedPromptState::from_usage(digest, cache_read_input_tokens, *in.clock);

  std::optional<PromptCacheBreakEvent> brk;
  if (in.tracked_state) {
    const TrackedPromptState& prev = *in.tracked_state;
    // A rise counts as 0 instead of wrapping: from 8000 to 1000 the drop is 7000, from 1000 to
    // 8000 it is 0.
    const std::uint32_t drop = prev.cache_read_input_tokens > cur.cache_read_input_tokens
                                   ? prev.cache_read_input_tokens - cur.cache_read_input_tokens
                                   : 0;
    auto make = [&](std::string reason, bool unexpected) {
      return PromptCacheBreakEvent{std::move(reason), prev.cache_read_input_tokens, cur.cache_read_input_tokens,
                                   drop, unexpected};
    };
    // Tested first and whatever the drop, because hashes made under different fingerprint versions
    // cannot be compared with each other.
    if (prev.fingerprint_version != cur.fingerprint_version) {
      brk = make(fmt::format("fingerprint version changed (v{} -> v{})", prev.fingerprint_version,
                             cur.fingerprint_version),
                 false);
    } else if (drop >= in.config.cache_break_min_drop) {
      // Several changes are listed together, as in "model changed, tool definitions changed". A
      // drop below the configured minimum does not get here and is no break.
      std::string reasons;
      auto add = [&](bool changed, std::string_view what) {
        if (!changed) return;
        if (!reasons.empty()) reasons += ", ";
        reasons += what;
      };
      add(prev.model_hash != cur.model_hash, "model changed");
      add(prev.system_hash != cur.system_hash, "system prompt changed");
      add(prev.tools_hash != cur.tools_hash, "tool definitions changed");
      // This hash covers the whole array, so a message added at the end also counts as a change.
      add(prev.messages_hash != cur.messages_hash, "message payload changed");
      const std::uint64_t elapsed =
          cur.observed_at_unix_secs > prev.observed_at_unix_secs ? cur.observed_at_unix_secs - prev.observed_at_unix_secs
                                                                 : 0;
      const auto prompt_ttl = static_cast<std::uint64_t>(std::max<std::int64_t>(0, in.config.prompt_ttl.count()));
      // A changed prompt explains the drop best, then the time passed; what neither explains is
      // unexpected. The time limit itself still counts as alive: with a limit of 300 seconds, 300
      // is unexpected and 301 is a possible expiry.
      if (!reasons.empty()) {
        brk = make(std::move(reasons), false);
      } else if (elapsed > prompt_ttl) {
        brk = make(fmt::format("possible prompt cache TTL expiry after {}s", elapsed), false);
      } else {
        brk = make("cache read tokens dropped while prompt fingerprint remained stable", true);
      }
    }
  }

  in.stats.tracked_requests += 1;
  apply_usage_to_stats(in.stats, cache_creation_input_tokens, cache_read_input_tokens, hash, kSourceApiResponse);
  if (brk) {
    if (brk->unexpected) {
      in.stats.unexpected_cache_breaks += 1;
    } else {
      in.stats.expected_invalidations += 1;
    }
    // Without a break the earlier reason stays, so this field tells the latest break and not the
    // state of the latest request.
    in.stats.last_break_reason = brk->reason;
  }
  // Replaced after the comparison, since `prev` refers to this very object. Each request becomes
  // the base for the next one, with or without a break.
  in.tracked_state = cur;

  if (response != nullptr) {
    // Written on the calling thread and not through the writer, so a lookup that follows this call
    // finds the entry without a flush.
    if (in.paths && ensure_cache_dirs(*in.paths)) {
      const CompletionCacheEntry entry{now_unix_secs(*in.clock), kFingerprintVersion, *response};
      write_private_file(in.entry_path(hash), to_pretty_json(entry));
    }
    // Counted as an attempt, whether or not the file could be written.
    in.stats.completion_cache_writes += 1;
  }
  // Comes after the last counter change, so the snapshot and the returned copy of the stats agree.
  in.persist_state();
  return PromptCacheRecord{std::move(brk), in.stats};
}

PromptCacheStats PromptCache::stats() const {
  std::lock_guard lock(inner_->mu);
  return inner_->stats;
}

std::optional<TrackedPromptState> PromptCache::tracked_state() const {
  std::lock_guard lock(inner_->mu);
  return inner_->tracked_state;
}

// Returns a reference into the shared state, so the result must not be used after the cache is
// gone.
const std::optional<PromptCachePaths>& PromptCache::paths() const { return inner_->paths; }

void PromptCache::flush() const {
  // Without a writer the cache lives in memory and there is nothing to wait for.
  if (inner_->writer) inner_->writer->flush();
}

}  // namespace api::prompt_cache
