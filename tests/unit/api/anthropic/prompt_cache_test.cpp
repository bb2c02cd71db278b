/*
 * Drives the prompt cache from outside: it derives directories, round-trips the stored JSON forms,
 * compares hashes, then records requests and looks completions up again. A request becomes a hash
 * naming its completion entry and a coarser fingerprint kept as the session's tracked state, and
 * each new recording is compared with that state to find a break. Tests that touch the disk share
 * a pattern: a temporary directory, a clock moved by hand, and one or more handles opened on the
 * same paths. Statistics and tracked state reach the disk late, so a test flushes or drops the
 * last handle before it reads those files.
 */
#include "api/prompt_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../test_support/temp_dir.h"
#include "api/providers/registry.h"
#include "support/time.h"

namespace {

namespace fs = std::filesystem;
using namespace api::prompt_cache;
using api::types::InputMessage;
using api::types::MessageRequest;
using api::types::MessageResponse;
using api::types::ToolDefinition;
using velq_test::TempDir;

std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces existing content, because opening an ofstream truncates. It doesn't create parent
// directories, so tests call create_directories first.
void write_file(const std::string& p, std::string_view text) {
  std::ofstream out(p);
  out << text;
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The struct starts
// zeroed: a path that doesn't exist yields 0, which matches none of the expected modes.
unsigned mode_of(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Two calls with the same text build equal requests with the same hash. Tests rely on this when
// they record one request() and look up another.
MessageRequest request(std::string text = "hello") {
  MessageRequest r;
  r.model = "claude-sonnet-4-5";
  r.max_tokens = 1024;
  r.messages.push_back(InputMessage::user_text(text));
  return r;
}

// The two cache token counts are the varying part; lookups add them to the running totals, so
// tests pick distinct values to tell the counters apart.
MessageResponse response(std::uint32_t creation, std::uint32_t read) {
  MessageResponse r;
  r.id = "msg_1";
  r.type = "message";
  r.role = "assistant";
  r.model = "claude-sonnet-4-5";
  r.content.push_back({api::types::OutputContentBlock::Text{"hi"}});
  r.stop_reason = "end_turn";
  r.usage.input_tokens = 5;
  r.usage.output_tokens = 7;
  r.usage.cache_creation_input_tokens = creation;
  r.usage.cache_read_input_tokens = read;
  return r;
}

// The value reappears as the literal 1'700'000'000 in expectations and in a hand-made entry, so
// changing it here means changing those too.
constexpr auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// The order of members matters: paths is initialised from dir and must come after it. The clock is
// shared with every cache opened here, so advancing f.clock also moves time for handles that are
// already open.
struct Fixture {
  TempDir dir;
  std::shared_ptr<support::time::ManualClock> clock = std::make_shared<support::time::ManualClock>(kStart);
  // The temporary directory plays the config home, so no home directory is needed. The optional is
  // dereferenced unchecked, which relies on that path being absolute and the session id not being
  // empty.
  PromptCachePaths paths = *PromptCachePaths::for_session_with("session-1", dir.str(), std::nullopt);

  // The config is a by-value copy, so a caller's object keeps its own session id. The id set here
  // has to match the one paths was built from.
  PromptCache open(PromptCacheConfig config = {}) const {
    config.session_id = "session-1";
    return PromptCache::with_config_with(config, paths, clock);
  }
};

// ---- paths -------------------------------------------------------------------------

TEST(PromptCachePaths, SanitizesSessionIds) {
  // Eighty characters is the longest id that passes through unshortened; one more switches to the
  // hashed form below.
  const std::string eighty(80, 'a');
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"abc_DEF.1", "abc-DEF-1"},
      {"\xc3\xa9\xe2\x82\xac", "--"},  // two non-ASCII characters
      {"a/../b", "a----b"},
      {eighty, eighty},
      {"", ""},
  };
  // Characters are replaced one for one, not byte by byte: the five bytes of the non-ASCII case
  // are two characters and give two dashes. In "a/../b" both slashes and both dots turn into
  // dashes, so the id can't climb out of its parent directory.
  for (const auto& c : cases) EXPECT_EQ(sanitize_path_segment(c.id), c.want) << c.id;

  const std::string long_id = eighty + "b";
  const std::string seg = sanitize_path_segment(long_id);
  // The hash covers the original id, before any replacement. Its hex form has no leading zeros, so
  // the suffix length can vary and the kept prefix is computed from it: with 16 hex digits the
  // suffix takes 17 characters and 63 of the id remain.
  const std::string suffix = fmt::format("-{:x}", fnv1a64(long_id));
  EXPECT_EQ(seg.size(), 80u);
  EXPECT_EQ(seg, eighty.substr(0, 80 - suffix.size()) + suffix);

  // Long ids that differ only in characters mapped to "-" stay apart; short
  // ones share a directory.
  EXPECT_NE(sanitize_path_segment(eighty + "_x"), sanitize_path_segment(eighty + ".x"));
  EXPECT_EQ(sanitize_path_segment("a_b"), sanitize_path_segment("a.b"));
}

TEST(PromptCachePaths, ChoosesAnAbsoluteRootOrNone) {
  struct Case {
    std::string session;
    std::optional<std::string> config_home;
    std::optional<std::string> home;
    std::optional<std::string> want_session_dir;
  } cases[] = {
      {"s1", "/cfg", "/home/u", "/cfg/cache/prompt-cache/s1"},
      {"s1", "", "/home/u", "/home/u/.claude/cache/prompt-cache/s1"},
      {"s1", std::nullopt, "/home/u", "/home/u/.claude/cache/prompt-cache/s1"},
      {"s1", "relative", "", std::nullopt},
      {"s1", std::nullopt, std::nullopt, std::nullopt},  // no shared temporary directory
      {"", "/cfg", "/home/u", std::nullopt},               // never the cache root itself
  };
  // An absolute config home is used directly, while an empty or absent one falls back to .claude
  // under the home directory. A relative config home with an empty home gives no paths.
  for (const auto& c : cases) {
    auto p = PromptCachePaths::for_session_with(c.session, c.config_home, c.home);
    // Must be an ASSERT: past this point a present path implies a present expectation, so the
    // dereferences of want_session_dir below are valid.
    ASSERT_EQ(p.has_value(), c.want_session_dir.has_value()) << c.session << " " << c.config_home.value_or("-");
    if (!p) continue;
    EXPECT_EQ(p->session_dir, *c.want_session_dir);
    EXPECT_EQ(p->completion_dir, *c.want_session_dir + "/completions");
    EXPECT_EQ(p->stats_path, *c.want_session_dir + "/stats.json");
    EXPECT_EQ(p->session_state_path, *c.want_session_dir + "/session-state.json");
  }
}

// ---- file forms ------------------------------------------------------------------

TEST(PromptCacheFiles, StatsRoundTripWithNullsAndStrictReading) {
  PromptCacheStats stats;
  stats.tracked_requests = 3;
  stats.last_cache_source = "api-response";
  const std::string text = to_pretty_json(stats);
  EXPECT_TRUE(text.starts_with("{\n  \"tracked_requests\": 3,\n  \"completion_cache_hits\": 0,")) << text;
  // An unset optional is written as an explicit null and not left out, so the file shows the same
  // members whether or not a break has happened.
  EXPECT_NE(text.find("\"last_break_reason\": null"), std::string::npos);
  // The text ends at the closing brace, without a trailing newline.
  EXPECT_EQ(text.back(), '}');
  auto back = read_stats(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, stats);

  // Parsing and dumping with nlohmann::json sorts the members by name, so the next read also shows
  // that their order in the file doesn't matter. The unknown member is ignored.
  auto j = nlohmann::json::parse(text);
  j["extra"] = 1;
  EXPECT_TRUE(read_stats(j.dump()));
  // A required counter that is absent is an error naming the field, not a silent zero.
  j.erase("tracked_requests");
  auto missing = read_stats(j.dump());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `tracked_requests`"), std::string::npos);
  // A complete object followed by a second one is refused, so trailing text can't pass unnoticed.
  EXPECT_FALSE(read_stats(text + " {}"));
  EXPECT_FALSE(read_stats(R"({"tracked_requests": 1, "tracked_requests": 2})"));
  EXPECT_FALSE(read_stats(R"({"tracked_requests": -1})"));
}

TEST(PromptCacheFiles, TrackedStateKeepsFullWidthHashesAndDefaultsVersion) {
  TrackedPromptState s;
  s.observed_at_unix_secs = 12;
  // A double holds integers exactly only up to 2^53, and this value is also beyond the signed
  // 64-bit range. A reader going through either type would change the hash and report a false
  // prompt change.
  s.model_hash = 0xfedcba9876543210ULL;  // above 2^53
  s.messages_hash = UINT64_MAX;
  auto back = read_tracked_state(to_pretty_json(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  // State without a version member is read as version 1.
  auto noversion = read_tracked_state(
      R"({"observed_at_unix_secs":1,"model_hash":2,"system_hash":3,"tools_hash":4,"messages_hash":5,"cache_read_input_tokens":6})");
  ASSERT_TRUE(noversion) << noversion.error();
  EXPECT_EQ(noversion->fingerprint_version, 1u);
  // The array form assigns members by position: the second element is the fingerprint version and
  // the seventh the cache read count, hence 2 and 7 below.
  auto as_array = read_tracked_state("[1, 2, 3, 4, 5, 6, 7]");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(as_array->fingerprint_version, 2u);
  EXPECT_EQ(as_array->cache_read_input_tokens, 7u);
}

TEST(PromptCacheFiles, CompletionEntryRoundTripsTheResponse) {
  // The fields are the time of storing in Unix seconds, the fingerprint version and the response.
  // Creation and read counts differ, so swapping them would break the equality.
  CompletionCacheEntry e{42, 1, response(1, 2)};
  auto back = read_completion_entry(to_pretty_json(e));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
}

// ---- hashing ---------------------------------------------------------------------

TEST(PromptCacheHash, RequestHashCoversTheWholeRequestFingerprintItsParts) {
  const auto clock = support::time::ManualClock(kStart);
  MessageRequest a = request();
  MessageRequest b = a;
  // Temperature is part of the request hash but not of the fingerprint. Changing it therefore
  // selects another completion entry, while the tracked state stays equal and doesn't count as a
  // changed prompt.
  b.temperature = 0.5;
  const std::string ha = request_hash_hex(a);
  // Three characters for the "v1-" prefix, then 64 for the digest.
  EXPECT_EQ(ha.size(), 3u + 64u);
  EXPECT_TRUE(ha.starts_with("v1-"));
  EXPECT_EQ(ha, request_hash_hex(request()));
  EXPECT_NE(ha, request_hash_hex(b));
  EXPECT_EQ(TrackedPromptState::from_usage(a, 0, clock), TrackedPromptState::from_usage(b, 0, clock));

  const auto s = TrackedPromptState::from_usage(a, 9, clock);
  // The parts are hashed as JSON text: an absent system prompt or tool list hashes the word null,
  // and the model name is hashed with its quotation marks.
  EXPECT_EQ(s.system_hash, fnv1a64("null"));
  EXPECT_EQ(s.tools_hash, fnv1a64("null"));
  EXPECT_EQ(s.model_hash, fnv1a64("\"claude-sonnet-4-5\""));
  EXPECT_EQ(s.observed_at_unix_secs, 1'700'000'000u);
  // With no bytes to mix in, FNV-1a returns its 64-bit offset basis; the next line is the one-byte
  // case.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

// One field-order serialisation stands in for the separate ones: the whole
// text, the key and fingerprint made from it, and the token estimate's sizes
// (which the estimate measures on the sorted-key forms) must all agree.
TEST(PromptCacheHash, OneSerialisationGivesWhatTheSeparateOnesGive) {
  using api::types::InputContentBlock;
  using api::types::ToolChoice;
  const auto clock = support::time::ManualClock(kStart);
  // Gathers what is awkward to serialise: multi-byte text, quotes, a backslash, a control
  // character, a byte that isn't valid UTF-8, and a NaN, for which JSON has no number. Both paths
  // have to render each of these identically, or the cache key would depend on which one ran.
  auto full = [] {
    MessageRequest r = request("caf\xc3\xa9 \"quoted\" \\ \x01 and a bad byte \xff");
    r.system = std::string("system \xe2\x82\xac\n\ttext");
    // Keys out of byte order, so sorted and field-order forms differ.
    nlohmann::json schema = nlohmann::json::parse(R"({"type":"object","properties":{"z":{},"a":{"type":"string"}}})");
    r.tools = std::vector<ToolDefinition>{{"Read", "reads", schema}, {"Bash", std::nullopt, nlohmann::json::object()}};
    r.tool_choice = ToolChoice{ToolChoice::Tool{"Read"}};
    r.messages.push_back(
        {"assistant",
         {InputContentBlock{InputContentBlock::ToolUse{"tu_1", "Read", nlohmann::json{{"path", "x"}, {"b", 1}}, "sig"}}}});
    r.stream = true;
    r.temperature = std::numeric_limits<double>::quiet_NaN();
    r.stop = std::vector<std::string>{"END"};
    return r;
  };
  // Every block kind and every optional member, numbers of each JSON kind.
  auto every_kind = [] {
    using api::types::ToolResultContentBlock;
    MessageRequest r = request();
    InputContentBlock::Image image;
    image.source.type = "base64";
    image.source.media_type = "image/png";
    image.source.data = "iVBORw0=";
    // The numbers cover the separate kinds nlohmann::json stores: signed, unsigned (here the
    // largest 64-bit value) and floating point, with a fraction and a large exponent. Empty
    // containers sit inside another one.
    nlohmann::json result_value = nlohmann::json::parse(R"({"n":-3,"u":18446744073709551615,"f":0.1,"e":1e300,"l":[[],{}]})");
    InputContentBlock::ToolResult result{"tu_2",
                                         {ToolResultContentBlock{ToolResultContentBlock::Text{"out\n"}},
                                          ToolResultContentBlock{ToolResultContentBlock::Json{result_value}}},
                                         true};
    r.messages.push_back({"user", {InputContentBlock{image}, InputContentBlock{result}}});
    r.messages.push_back({"assistant",
                          {InputContentBlock{InputContentBlock::Thinking{"hmm", std::nullopt}},
                           InputContentBlock{InputContentBlock::Thinking{"more", "sig"}},
                           InputContentBlock{InputContentBlock::ToolUse{"tu_3", "Bash", nlohmann::json::object(), std::nullopt}}}});
    r.messages.push_back({"user", {}});
    // A list that is present but empty is a different input from an absent one, so both occur
    // among the cases; the empty stop list below serves the same purpose.
    r.tools = std::vector<ToolDefinition>{};
    r.tool_choice = ToolChoice{ToolChoice::Any{}};
    r.top_p = 0.25;
    r.frequency_penalty = -1.5;
    r.presence_penalty = std::numeric_limits<double>::infinity();
    r.stop = std::vector<std::string>{};
    r.reasoning_effort = "high";
    return r;
  };
  MessageRequest no_messages = request();
  no_messages.messages.clear();
  MessageRequest auto_choice = request();
  auto_choice.tool_choice = ToolChoice{ToolChoice::Auto{}};
  auto_choice.temperature = 1.0;
  const MessageRequest cases[] = {request(), full(), every_kind(), no_messages, auto_choice};
  for (const auto& r : cases) {
    const auto text = api::types::to_json_text_with_parts(r);
    EXPECT_EQ(text.text, api::types::to_json_text(r));
    const auto digest = RequestDigest::of(text);
    EXPECT_EQ(digest.request_hash, request_hash_hex(r));
    // The token count and clock are the same on both sides, so a mismatch here can come only from
    // the fingerprint hashes.
    EXPECT_EQ(TrackedPromptState::from_usage(digest, 7, clock), TrackedPromptState::from_usage(r, 7, clock));
    EXPECT_EQ(api::providers::estimate_input_tokens(text), api::providers::estimate_input_tokens(r));
  }
}

// ---- recording and breaks ----------------------------------------------------------

TEST(PromptCacheRecord, FirstRecordingHasNoBreakAndWritesPrivateFiles) {
  Fixture f;
  auto cache = f.open();
  // The numbers are cache creation tokens, then cache read tokens. The null response means there
  // is no completion to store. With no earlier state to compare against, even a large count can't
  // be a break.
  auto rec = cache.record_usage_internal(request(), 100, 10000, nullptr);
  EXPECT_FALSE(rec.cache_break);
  EXPECT_EQ(rec.stats.tracked_requests, 1u);
  EXPECT_EQ(rec.stats.completion_cache_writes, 0u);  // a stream stores no entry
  EXPECT_EQ(rec.stats.last_cache_source, "api-response");
  cache.flush();  // the state files are written in the background
  EXPECT_TRUE(fs::exists(f.paths.session_state_path));
  EXPECT_EQ(mode_of(f.paths.session_dir), 0700u);
  EXPECT_EQ(mode_of(f.paths.completion_dir), 0700u);
  EXPECT_EQ(mode_of(f.paths.stats_path), 0600u);
  EXPECT_EQ(mode_of(f.paths.session_state_path), 0600u);
  EXPECT_TRUE(fs::is_empty(f.paths.completion_dir));
  // No temporary siblings are left behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(f.paths.session_dir)) files += e.is_regular_file() ? 1 : 0;
  // The two are the statistics and the session state; the completions directory isn't a regular
  // file and isn't counted.
  EXPECT_EQ(files, 2);

  // A fresh handle continues from the files.
  auto again = f.open();
  EXPECT_EQ(again.stats(), rec.stats);
  EXPECT_TRUE(again.tracked_state());
}

TEST(PromptCacheRecord, BreakDetectionTable) {
  // One recording of a case. The flags say which part of the prompt differs from the plain
  // request; advance is applied only for the second step, just before it is recorded.
  struct Step {
    std::uint32_t read_tokens;
    std::chrono::seconds advance;
    bool change_model = false, change_system = false, change_tools = false, change_messages = false;
  };
  struct Case {
    const char* name;
    Step first, second;
    std::optional<std::string> reason;
    bool unexpected = false;
  } cases[] = {
      {"drop of exactly 2000, messages changed", {10000, {}}, {8000, {}, false, false, false, true},
       "message payload changed"},
      {"drop of 1999", {10000, {}}, {8001, {}, false, false, false, true}, std::nullopt},
      {"rise", {1000, {}}, {9000, {}, true, true, true, true}, std::nullopt},
      {"everything changed",
       {10000, {}},
       {5000, {}, true, true, true, true},
       "model changed, system prompt changed, tool definitions changed, message payload changed"},
      {"stable past ttl", {10000, {}}, {7000, std::chrono::seconds(301)}, "possible prompt cache TTL expiry after 301s"},
      {"stable within ttl",
       {10000, {}},
       {7000, std::chrono::seconds(300)},
       "cache read tokens dropped while prompt fingerprint remained stable",
       true},
  };
  // A break needs a drop of at least 2000 read tokens: 10000 to 8000 is one, 10000 to 8001 is not,
  // even with a changed message. Changed parts are named in a fixed order. With nothing changed,
  // the time decides: 301 seconds counts as expiry, while 300 is still within the lifetime and
  // makes the break unexpected.
  for (const auto& c : cases) {
    // A new fixture per case, so state left by one case can't serve as the previous recording of
    // the next.
    Fixture f;
    auto cache = f.open();
    auto make = [](const Step& s) {
      MessageRequest r = request(s.change_messages ? "changed" : "hello");
      if (s.change_model) r.model = "claude-opus-4-1";
      if (s.change_system) r.system = "be brief";
      if (s.change_tools) r.tools = std::vector<ToolDefinition>{{"read_file", std::nullopt, nlohmann::json::object()}};
      return r;
    };
    cache.record_usage_internal(make(c.first), 0, c.first.read_tokens, nullptr);
    f.clock->advance(c.second.advance);
    auto rec = cache.record_usage_internal(make(c.second), 0, c.second.read_tokens, nullptr);
    ASSERT_EQ(rec.cache_break.has_value(), c.reason.has_value()) << c.name;
    // Also protects the unsigned subtraction below: in the "rise" case 1000 - 9000 would wrap
    // around.
    if (!c.reason) continue;
    EXPECT_EQ(rec.cache_break->reason, *c.reason) << c.name;
    EXPECT_EQ(rec.cache_break->unexpected, c.unexpected) << c.name;
    EXPECT_EQ(rec.cache_break->previous_cache_read_input_tokens, c.first.read_tokens);
    EXPECT_EQ(rec.cache_break->token_drop, c.first.read_tokens - c.second.read_tokens);
    // A break raises one of the two counters and leaves the other alone, according to its
    // unexpected flag.
    EXPECT_EQ(rec.stats.unexpected_cache_breaks, c.unexpected ? 1u : 0u) << c.name;
    EXPECT_EQ(rec.stats.expected_invalidations, c.unexpected ? 0u : 1u) << c.name;
    EXPECT_EQ(rec.stats.last_break_reason, c.reason);
  }
}

TEST(PromptCacheRecord, StoredVersionChangeIsAnExpectedBreak) {
  Fixture f;
  TrackedPromptState old;
  old.fingerprint_version = 2;
  // Same count as the recording below, so no tokens are dropped and the version difference alone
  // has to produce the break.
  old.cache_read_input_tokens = 50;
  fs::create_directories(f.paths.session_dir);
  write_file(f.paths.session_state_path, to_pretty_json(old));
  auto rec = f.open().record_usage_internal(request(), 0, 50, nullptr);
  ASSERT_TRUE(rec.cache_break);
  EXPECT_EQ(rec.cache_break->reason, "fingerprint version changed (v2 -> v1)");
  EXPECT_FALSE(rec.cache_break->unexpected);
}

TEST(PromptCacheRecord, RejectedStatsStartFromZeroAndAreOverwritten) {
  Fixture f;
  fs::create_directories(f.paths.session_dir);
  // Valid JSON, but without the required tracked_requests. The whole file is rejected, so the 5
  // hits aren't carried over either.
  write_file(f.paths.stats_path, R"({"completion_cache_hits": 5})");
  auto cache = f.open();
  EXPECT_EQ(cache.stats(), PromptCacheStats{});
  cache.record_usage_internal(request(), 0, 0, nullptr);
  cache.flush();
  auto back = read_stats(read_file(f.paths.stats_path));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->tracked_requests, 1u);
  EXPECT_EQ(back->completion_cache_hits, 0u);
}

// Records made just before the process lets go of the cache are not lost to
// the background writer: the last handle to go writes the newest state.
TEST(PromptCacheRecord, LastHandleWritesThePendingState) {
  Fixture f;
  {
    // Both handles share one state and go away at the end of this block, without a flush. Reading
    // counts of 100 to 104 are recorded through the copy, so finding 5 requests and 104 in the
    // files shows that the newest state was written, not an earlier one.
    auto cache = f.open();
    auto copy = cache;
    for (int i = 0; i < 5; ++i) copy.record_usage_internal(request(), 0, 100u + i, nullptr);
  }
  auto stats = read_stats(read_file(f.paths.stats_path));
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->tracked_requests, 5u);
  auto state = read_tracked_state(read_file(f.paths.session_state_path));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->cache_read_input_tokens, 104u);
}

// ---- completion lookup -----------------------------------------------------------------

TEST(PromptCacheLookup, HitsWithinTheLifetimeAndDeletesStaleEntries) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool hit;
  } cases[] = {{"29 s", std::chrono::seconds(29), true},
               {"30 s", std::chrono::seconds(30), false},
               {"in the future", std::chrono::seconds(-100), true}};
  // An entry lives for less than 30 seconds: age 29 hits, age 30 misses. Moving the clock back
  // gives an age of -100, which counts as fresh, so a clock set backwards doesn't discard entries.
  for (const auto& c : cases) {
    Fixture f;
    auto cache = f.open();
    const auto req = request();
    const auto resp = response(30, 40);
    auto rec = cache.record_response(req, resp);
    EXPECT_EQ(rec.stats.completion_cache_writes, 1u);
    const std::string entry = f.paths.completion_dir + "/" + request_hash_hex(req) + ".json";
    // Checked without a flush: unlike the state files, the entry is on disk once record_response
    // returns.
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(mode_of(entry), 0600u);
    f.clock->advance(c.age);

    auto got = cache.lookup_completion(req);
    EXPECT_EQ(got.has_value(), c.hit) << c.name;
    // A stale entry is removed by the lookup that finds it, while a hit leaves the file in place.
    EXPECT_EQ(fs::exists(entry), c.hit) << c.name;
    const auto stats = cache.stats();
    EXPECT_EQ(stats.last_completion_cache_key, request_hash_hex(req));
    // A lookup doesn't add to the tracked requests; the 1 comes from record_response.
    EXPECT_EQ(stats.tracked_requests, 1u);
    if (c.hit) {
      EXPECT_EQ(*got, resp);
      EXPECT_EQ(stats.completion_cache_hits, 1u);
      EXPECT_EQ(stats.last_cache_source, "completion-cache");
      // The tokens are counted once when recorded and again on the hit: 30 + 30 = 60 created and
      // 40 + 40 = 80 read.
      EXPECT_EQ(stats.total_cache_creation_input_tokens, 60u);
      EXPECT_EQ(stats.total_cache_read_input_tokens, 80u);
    } else {
      EXPECT_EQ(stats.completion_cache_misses, 1u);
      // A miss leaves the source as the recording set it.
      EXPECT_EQ(stats.last_cache_source, "api-response");
    }
  }
}

TEST(PromptCacheLookup, EntryVersionsAndUnreadableEntries) {
  Fixture f;
  auto cache = f.open();
  const auto req = request();
  fs::create_directories(f.paths.completion_dir);
  const std::string entry = f.paths.completion_dir + "/" + request_hash_hex(req) + ".json";
  // Stamped with the fixture's start time, and the clock isn't moved here, so the entry's age is 0
  // and expiry plays no part in the results.
  auto body = nlohmann::json::parse(to_pretty_json(CompletionCacheEntry{1'700'000'000, 1, response(0, 0)}));

  // An entry without a version is taken as version 1 and still hits.
  body.erase("fingerprint_version");
  write_file(entry, body.dump());
  EXPECT_TRUE(cache.lookup_completion(req));

  // A different version is a miss and the file is deleted, as with a stale entry.
  body["fingerprint_version"] = 2;
  write_file(entry, body.dump());
  EXPECT_FALSE(cache.lookup_completion(req));
  EXPECT_FALSE(fs::exists(entry));

  // Text that can't be parsed is a miss too, but the file stays. Together with the version
  // mismatch that makes the 2 misses counted below.
  write_file(entry, "not json");
  EXPECT_FALSE(cache.lookup_completion(req));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(cache.stats().completion_cache_misses, 2u);
  EXPECT_EQ(cache.stats().completion_cache_hits, 1u);
}

// ---- safety of the files -----------------------------------------------------------------

TEST(PromptCacheSafety, NeverWritesThroughSymbolicLinks) {
  Fixture f;
  TempDir elsewhere;
  const std::string victim = elsewhere.str() + "/victim";
  write_file(victim, "keep");
  fs::create_directories(f.paths.session_dir);
  fs::create_symlink(victim, f.paths.stats_path);
  // The temporary handle is the last one and goes away at the end of this statement, so pending
  // state has been written before the checks. The link itself gives way, and its target keeps its
  // text.
  f.open().record_usage_internal(request(), 0, 0, nullptr);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(f.paths.stats_path));

  // A session directory that is a link is not used at all.
  Fixture g;
  // The parent has to exist before the link can be created in it.
  fs::create_directories(g.paths.root);
  fs::create_directory_symlink(elsewhere.path(), g.paths.session_dir);
  g.open().record_response(request(), response(0, 0));
  EXPECT_FALSE(fs::exists(elsewhere.str() + "/stats.json"));
  EXPECT_FALSE(fs::exists(elsewhere.str() + "/completions"));
}

TEST(PromptCacheSafety, UnwritableDirectoryStillCountsTheWrite) {
  Fixture f;
  fs::create_directories(f.paths.session_dir);
  // A regular file takes the directory's name, so no entry can be created under it. The write
  // counter still rises: it counts the recording, not a successful store.
  write_file(f.paths.completion_dir, "a file where the directory should be");
  auto rec = f.open().record_response(request(), response(0, 0));
  EXPECT_EQ(rec.stats.completion_cache_writes, 1u);
  EXPECT_EQ(rec.stats.tracked_requests, 1u);
}

TEST(PromptCacheSafety, MemoryOnlyCacheStillCounts) {
  auto clock = std::make_shared<support::time::ManualClock>(kStart);
  // Without paths the counters still work, but completions aren't held in memory: the lookup
  // misses even right after the same request was recorded.
  auto cache = PromptCache::with_config_with({}, std::nullopt, clock);
  cache.record_response(request(), response(0, 0));
  EXPECT_FALSE(cache.lookup_completion(request()));
  EXPECT_EQ(cache.stats().tracked_requests, 1u);
  EXPECT_EQ(cache.stats().completion_cache_misses, 1u);
}

}  // namespace
