// The per-session prompt cache of the Anthropic provider.
//
// It keeps, per conversation session, one private directory of small JSON
// files: a short-lived completion cache (whole responses keyed by the
// SHA-256 of the request), the fingerprint of the last request recorded, and
// running counters. It answers identical non-streaming requests for a short
// time and explains falls in the provider's cache-read tokens (cache breaks).
//
// The cache lives under <CLAUDE_CONFIG_HOME>/cache/prompt-cache, else under
// <HOME>/.claude/cache/prompt-cache. An unset, empty or relative value is
// skipped; with neither usable the cache keeps its state in memory only and
// writes nothing (never the working directory, never a shared temporary
// directory). The same holds for an empty session id. Directories are made
// 0700 and files 0600; files are replaced atomically (a private temporary
// sibling renamed over the target) and never written or read through a
// symbolic link. No file failure is reported: a missing, unreadable or
// rejected file counts as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/types.h"
#include "support/crypto.h"

namespace support::time {
class Clock;
}
namespace json {
template <class R>
class Table;
}  // namespace json

namespace api::prompt_cache {

inline constexpr std::uint32_t kFingerprintVersion = 1;
inline constexpr std::string_view kSourceApiResponse = "api-response";
inline constexpr std::string_view kSourceCompletionCache = "completion-cache";

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(std::string_view bytes);

// The directory segment of a session id: ASCII letters and digits kept,
// every other character (a whole UTF-8 sequence counts as one) becomes "-";
// longer than 80 bytes, it is cut and ends in "-" and the FNV-1a of the id.
std::string sanitize_path_segment(std::string_view session_id);

struct PromptCachePaths {
  std::string root;
  std::string session_dir;
  std::string completion_dir;
  std::string session_state_path;
  std::string stats_path;

  // Reads CLAUDE_CONFIG_HOME and HOME. None when no usable root exists or
  // the session id is empty (the cache then stays in memory).
  static std::optional<PromptCachePaths> for_session(std::string_view session_id);
  static std::optional<PromptCachePaths> for_session_with(std::string_view session_id,
                                                          const std::optional<std::string>& claude_config_home,
                                                          const std::optional<std::string>& home);
  bool operator==(const PromptCachePaths&) const = default;
};

struct PromptCacheStats {
  std::uint64_t tracked_requests = 0;
  std::uint64_t completion_cache_hits = 0;
  std::uint64_t completion_cache_misses = 0;
  std::uint64_t completion_cache_writes = 0;
  std::uint64_t expected_invalidations = 0;
  std::uint64_t unexpected_cache_breaks = 0;
  std::uint64_t total_cache_creation_input_tokens = 0;
  std::uint64_t total_cache_read_input_tokens = 0;
  std::optional<std::uint32_t> last_cache_creation_input_tokens;
  std::optional<std::uint32_t> last_cache_read_input_tokens;
  std::optional<std::string> last_request_hash;
  std::optional<std::string> last_completion_cache_key;
  std::optional<std::string> last_break_reason;
  std::optional<std::string> last_cache_source;
  static const json::Table<PromptCacheStats>& json_table();
  bool operator==(const PromptCacheStats&) const = default;
};

// What the cache keeps of one request: its completion key (request_hash_hex)
// and the hashes of its fingerprint. Made once per request, from one
// serialisation, and then used for the lookup and the record alike.
//
// The key is the SHA-256 of the request's compact text with the tool list's
// text replaced by that text's own SHA-256, so that a long tool list, made
// once for its tool set (types::ToolListText), is not hashed again for each
// request. A text that starts with an earlier body's leading bytes goes on
// from the state a digest of that body left (types::DigestState): a later
// turn hashes only what it added.
struct RequestDigest {
  std::string request_hash;
  std::uint64_t model_hash = 0;
  std::uint64_t system_hash = 0;
  std::uint64_t tools_hash = 0;
  std::uint64_t messages_hash = 0;

  static RequestDigest of(const types::RequestJsonText& text);
  static RequestDigest of(const types::MessageRequest& request);
  bool operator==(const RequestDigest&) const = default;
};

// The SHA-256 and FNV-1a of a tool list's text, for its ToolListText.
types::ToolListText digest_tool_list_text(std::string text);

// The fingerprint of one request.
struct TrackedPromptState {
  std::uint64_t observed_at_unix_secs = 0;
  std::uint32_t fingerprint_version = kFingerprintVersion;
  std::uint64_t model_hash = 0;
  std::uint64_t system_hash = 0;
  std::uint64_t tools_hash = 0;
  std::uint64_t messages_hash = 0;
  std::uint32_t cache_read_input_tokens = 0;

  static TrackedPromptState from_usage(const types::MessageRequest& request, std::uint32_t cache_read_input_tokens,
                                       const support::time::Clock& clock);
  static TrackedPromptState from_usage(const RequestDigest& digest, std::uint32_t cache_read_input_tokens,
                                       const support::time::Clock& clock);
  static const json::Table<TrackedPromptState>& json_table();
  bool operator==(const TrackedPromptState&) const = default;
};

struct CompletionCacheEntry {
  std::uint64_t cached_at_unix_secs = 0;
  std::uint32_t fingerprint_version = kFingerprintVersion;
  types::MessageResponse response;
  static const json::Table<CompletionCacheEntry>& json_table();
  bool operator==(const CompletionCacheEntry&) const = default;
};

// Pretty JSON (two-space indentation, every key in field order, absent
// optionals as null, no final newline), and the strict readers: unknown keys
// skipped, a repeated or missing required key or a value out of range
// rejects the file, an array in field order is accepted too.
std::string to_pretty_json(const PromptCacheStats& stats);
std::string to_pretty_json(const TrackedPromptState& state);
std::string to_pretty_json(const CompletionCacheEntry& entry);
std::expected<PromptCacheStats, std::string> read_stats(std::string_view text);
std::expected<TrackedPromptState, std::string> read_tracked_state(std::string_view text);
std::expected<CompletionCacheEntry, std::string> read_completion_entry(std::string_view text);

// "v1-" and the SHA-256 (64 lowercase hex digits) of the request's compact
// JSON form, so two different requests never share a completion entry.
std::string request_hash_hex(const types::MessageRequest& request);

void apply_usage_to_stats(PromptCacheStats& stats, std::uint32_t cache_creation_input_tokens,
                          std::uint32_t cache_read_input_tokens, std::string_view request_hash,
                          std::string_view source);

struct PromptCacheConfig {
  std::string session_id;
  std::chrono::seconds completion_ttl{30};
  std::chrono::seconds prompt_ttl{300};
  std::uint32_t cache_break_min_drop = 2000;
};

struct PromptCacheBreakEvent {
  std::string reason;
  std::uint32_t previous_cache_read_input_tokens = 0;
  std::uint32_t current_cache_read_input_tokens = 0;
  std::uint32_t token_drop = 0;
  bool unexpected = false;
  bool operator==(const PromptCacheBreakEvent&) const = default;
};

struct PromptCacheRecord {
  std::optional<PromptCacheBreakEvent> cache_break;
  PromptCacheStats stats;
  bool operator==(const PromptCacheRecord&) const = default;
};

// A shared handle: copies share one mutex-guarded state. Thread-safe.
class PromptCache {
 public:
  // Loads the session's stats and tracked state; writes nothing.
  static PromptCache with_config(PromptCacheConfig config);
  // The same with explicit paths (none: memory only) and clock.
  static PromptCache with_config_with(PromptCacheConfig config, std::optional<PromptCachePaths> paths,
                                      std::shared_ptr<const support::time::Clock> clock);

  // A stored response younger than the completion lifetime, else none.
  std::optional<types::MessageResponse> lookup_completion(const types::MessageRequest& request) const;
  PromptCacheRecord record_response(const types::MessageRequest& request,
                                    const types::MessageResponse& response) const;
  // Records one request's usage; with a response also stores it.
  PromptCacheRecord record_usage_internal(const types::MessageRequest& request,
                                          std::uint32_t cache_creation_input_tokens,
                                          std::uint32_t cache_read_input_tokens,
                                          const types::MessageResponse* response) const;
  // The same three for a request already digested (RequestDigest::of).
  std::optional<types::MessageResponse> lookup_completion(const RequestDigest& digest) const;
  PromptCacheRecord record_response(const RequestDigest& digest, const types::MessageResponse& response) const;
  PromptCacheRecord record_usage_internal(const RequestDigest& digest, std::uint32_t cache_creation_input_tokens,
                                          std::uint32_t cache_read_input_tokens,
                                          const types::MessageResponse* response) const;

  PromptCacheStats stats() const;
  std::optional<TrackedPromptState> tracked_state() const;
  const std::optional<PromptCachePaths>& paths() const;
  // The stats and fingerprint files are written on a background thread
  // (the last handle to go writes what is pending); this waits until every
  // state recorded so far is on disk. Completion entries are written at once.
  void flush() const;

  struct Inner;

 private:
  explicit PromptCache(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace api::prompt_cache

namespace api::types {

// The state a request digest had reached after a body's first `offset`
// bytes: their SHA-256 so far, and the FNV-1a of those from the start of the
// messages' value on (`offset` lies inside that value).
struct DigestState {
  std::size_t offset = 0;
  support::crypto::Sha256 sha;
  std::uint64_t messages_fnv = 0;
};

// Where a digest leaves the state it reached at a body's digest_keep_at.
struct DigestCell {
  std::mutex mutex;
  std::shared_ptr<const DigestState> state;

  void put(std::shared_ptr<const DigestState> s) {
    std::lock_guard lock(mutex);
    state = std::move(s);
  }
  std::shared_ptr<const DigestState> get() {
    std::lock_guard lock(mutex);
    return state;
  }
};

}  // namespace api::types
