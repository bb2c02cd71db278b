/*
 * Checks the table of model limits: lookup with defaults, parsing of model lists, merging, cache
 * files and discovery ids. Most tests pass a table to the "_in" functions, or a MemoryFsBackend
 * and ManualClock to the "_with" functions, so neither disk nor real time matters. Data runs from
 * an API response through parse_api_response and merge_entries into a table that is rendered to
 * the cache and parsed back. The last test uses functions that share one process-wide table, where
 * the first installation wins.
 */
#include "runtime/config/model_capabilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/session/fs_backend.h"
#include "support/time.h"

namespace runtime::model_capabilities {
namespace {

using runtime::fs_backend::MemoryFsBackend;
using support::time::ManualClock;

// A fixed present, in seconds since the epoch, so that timestamps written by the code can be
// compared exactly.
constexpr std::int64_t kNow = 1'800'000'000;

// Seconds may be negative, which the staleness test uses to place the clock before the epoch.
std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point{} + std::chrono::seconds(seconds);
}

const std::string kCache = "/cfg/cache/model-capabilities.json";

TEST(Capabilities, BuiltinTableHasThirtyModelsAndTheDefault) {
  const ModelCapabilitiesFile& table = builtin_table();
  EXPECT_EQ(table.updated_at, 0u);
  // The empty trailing fields are optional values left unset: the default entry states limits but
  // says nothing about vision or images.
  EXPECT_EQ(table.default_entry, (ModelCapability{200000, 64000, {}, {}, {}}));
  EXPECT_EQ(table.models.size(), 30u);
  EXPECT_EQ(table.models.begin()->first, "Kimi-K2.6");  // upper case sorts first
  EXPECT_EQ(table.models.at("gpt-4.1").context_window, 1047576u);
  EXPECT_EQ(cache_path("/cfg").string(), kCache);
}

// Only the text after the last slash is compared, so "a/b/gpt-5.4" finds "gpt-5.4". A trailing
// slash leaves an empty segment, which matches no entry.
TEST(Capabilities, LookupMatchesTheLastSegmentIgnoringCase) {
  struct Case {
    std::string_view model;
    // Unset means that no entry is found; the other two columns then hold the default limits,
    // 200000 and 64000.
    std::optional<std::uint64_t> context_window;
    std::uint64_t window_or_default;
    std::uint64_t output_or_default;
  };
  const Case cases[] = {
      {"claude-opus-4-6", 200000, 200000, 32000},
      {"anthropic/claude-opus-4-6", 200000, 200000, 32000},
      {"CLAUDE-OPUS-4-6", 200000, 200000, 32000},
      {"a/b/gpt-5.4", 1000000, 1000000, 128000},
      {"kimi-k2.6", 256000, 256000, 16384},
      {"claude-opus-4-6-preview", std::nullopt, 200000, 64000},  // no prefix matching
      {"claude-opus-4-6/", std::nullopt, 200000, 64000},
      {"", std::nullopt, 200000, 64000},
  };
  const ModelCapabilitiesFile& table = builtin_table();
  for (const Case& c : cases) {
    auto found = lookup_in(table, c.model);
    EXPECT_EQ(found ? std::optional(found->context_window) : std::nullopt, c.context_window)
        << c.model;
    EXPECT_EQ(context_window_or_default_in(table, c.model), c.window_or_default) << c.model;
    EXPECT_EQ(max_output_tokens_or_default_in(table, c.model), c.output_or_default) << c.model;
  }
}

// Only an explicit false turns vision off; an unknown model counts as capable. The last check also
// shows that this query uses the same segment and case rules as the other lookups.
TEST(Capabilities, VisionIsAssumedUnlessAnEntrySaysNo) {
  ModelCapabilitiesFile table = builtin_table();
  table.models["blind"] = ModelCapability{1, 1, false, {}, {}};
  table.models["seeing"] = ModelCapability{1, 1, true, {}, {}};
  EXPECT_TRUE(vision_capable_in(table, "unknown-model"));
  EXPECT_TRUE(vision_capable_in(table, "gpt-5.4"));
  EXPECT_TRUE(vision_capable_in(table, "seeing"));
  EXPECT_FALSE(vision_capable_in(table, "x/BLIND"));
}

// Seven items go in and four come out: those with a numeric id, no id, or no object at all are
// dropped. A bad field in an otherwise usable item only leaves that field unset.
TEST(Capabilities, ModelListEntriesAreReadAtFullWidth) {
  auto response = nlohmann::json::parse(R"({"data": [
    {"id": "big", "context_window": 5000000000, "max_output_tokens": 4294967296,
     "image_max_bytes": 20971520, "image_max_dimension": 8000, "vision_supported": false},
    {"id": "alt", "context_length": 128000, "max_tokens": 8192},
    {"id": "first-key-wrong", "context_window": "1", "context_length": 5, "max_tokens": 1},
    {"id": "negative", "context_window": -1, "max_output_tokens": 1.5, "vision_supported": "yes"},
    {"id": 7, "context_window": 1, "max_output_tokens": 1},
    "not an object",
    {"context_window": 1}
  ]})");
  std::vector<ApiModelEntry> entries = parse_api_response(response);
  ASSERT_EQ(entries.size(), 4u);
  // Both limits exceed 32 bits, so a narrower type anywhere on the way would truncate them.
  EXPECT_EQ(entries[0], (ApiModelEntry{"big", 5000000000u, 4294967296u, 20971520u, 8000u, false}));
  EXPECT_EQ(entries[1], (ApiModelEntry{"alt", 128000u, 8192u, {}, {}, {}}));
  // The alternative key is used only when the first one is missing.
  EXPECT_EQ(entries[2], (ApiModelEntry{"first-key-wrong", {}, 1u, {}, {}, {}}));
  // A negative number, a fraction and a string in place of a boolean are each treated as absent.
  EXPECT_EQ(entries[3], (ApiModelEntry{"negative", {}, {}, {}, {}, {}}));

  // A response of the wrong shape yields an empty list and not an exception.
  EXPECT_TRUE(parse_api_response(nlohmann::json::parse(R"({"data": {}})")).empty());
  EXPECT_TRUE(parse_api_response(nlohmann::json::parse(R"([1])")).empty());
}

// An entry needs both limits to be merged, so "only-window" is skipped and the returned count is 2
// out of 3.
TEST(Capabilities, MergeReplacesEntriesThatDifferOnlyInCase) {
  ModelCapabilitiesFile table = builtin_table();
  std::size_t merged = merge_entries(
      table, {ApiModelEntry{"kimi-k2.6", 262144, 32768, {}, {}, {}},
              ApiModelEntry{"only-window", 1, {}, {}, {}, {}},
              ApiModelEntry{"huge", 5000000000u, 100, {}, {}, {}}});
  EXPECT_EQ(merged, 2u);
  // The old spelling has to be removed as well. If both keys stayed, a lookup for "Kimi-K2.6"
  // would match it exactly and return the outdated 256000 instead of 262144.
  EXPECT_FALSE(table.models.contains("Kimi-K2.6"));
  EXPECT_FALSE(table.models.contains("only-window"));
  // The fresh limits are what every spelling of the name finds.
  EXPECT_EQ(context_window_or_default_in(table, "Kimi-K2.6"), 262144u);
  EXPECT_EQ(max_output_tokens_or_default_in(table, "KIMI-K2.6"), 32768u);
  EXPECT_EQ(context_window_or_default_in(table, "huge"), 5000000000u);

  // A cache written before this rule may hold both spellings: the exact one wins.
  ModelCapabilitiesFile old = builtin_table();
  old.models["kimi-k2.6"] = ModelCapability{1, 2, {}, {}, {}};
  EXPECT_EQ(context_window_or_default_in(old, "kimi-k2.6"), 1u);
  EXPECT_EQ(context_window_or_default_in(old, "Kimi-K2.6"), 256000u);
}

TEST(Capabilities, MergeAndWriteStampsAndPersistsTheTable) {
  MemoryFsBackend fs;
  ManualClock clock(at(kNow));
  // No cache exists yet, so the merge starts from the 30 built-in models and writes 31.
  auto count = merge_and_write_with("/cfg", fs,
                                    {ApiModelEntry{"new-model", 5000000000u, 7, {}, {}, true}},
                                    clock);
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 1u);
  auto written = read_file(fs, kCache);
  ASSERT_TRUE(written.has_value());
  // The stamp comes from the injected clock, not from the built-in table, whose updated_at is 0.
  EXPECT_EQ(written->updated_at, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(written->models.size(), 31u);
  EXPECT_EQ(written->models.at("new-model"), (ModelCapability{5000000000u, 7, true, {}, {}}));

  // A second merge starts from the cache, not the built-in table.
  clock.advance(std::chrono::seconds(10));
  // An empty entry list still rewrites the file with a new time, so a refresh that finds nothing
  // new also makes the cache fresh.
  ASSERT_TRUE(merge_and_write_with("/cfg", fs, {}, clock));
  auto again = read_file(fs, kCache);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->models.contains("new-model"));
  EXPECT_EQ(again->updated_at, static_cast<std::uint64_t>(kNow + 10));
}

// Fails at directory creation and inherits the rest, so the write path can be broken without
// touching a real disk.
class NoDirectories : public MemoryFsBackend {
 public:
  runtime::fs_backend::FsResult<void> create_dir_all(const std::string&) const override {
    return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
  }
};

// The backend's error code must reach the caller unchanged, not be swallowed or replaced by a
// generic one.
TEST(Capabilities, MergeReportsTheWriteError) {
  NoDirectories fs;
  ManualClock clock(at(kNow));
  auto count = merge_and_write_with("/cfg", fs, {}, clock);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error(), std::make_error_code(std::errc::read_only_file_system));
}

// The limit is 86400 seconds and is inclusive: a cache of exactly that age is fresh, and one
// second more makes it stale.
TEST(Capabilities, StalenessFollowsUpdatedAt) {
  struct Case {
    std::optional<std::int64_t> updated_at;  // nothing: no cache file
    std::int64_t now;
    bool stale;
  };
  const Case cases[] = {
      {std::nullopt, kNow, true},
      {kNow - 86400, kNow, false},
      {kNow - 86401, kNow, true},
      {kNow + 1000, kNow, false},  // a time in the future counts as now
      {0, kNow, true},             // the built-in table written on first use
      {0, -5, false},              // a clock before the epoch counts as fresh
  };
  for (const Case& c : cases) {
    MemoryFsBackend fs;
    // With no time given nothing is written, and the missing file itself must count as stale.
    if (c.updated_at) {
      ModelCapabilitiesFile file = builtin_table();
      file.updated_at = static_cast<std::uint64_t>(*c.updated_at);
      ASSERT_TRUE(write_file(fs, kCache, file));
    }
    ManualClock clock(at(c.now));
    EXPECT_EQ(is_stale_with("/cfg", fs, clock), c.stale)
        << c.updated_at.value_or(-1) << " at " << c.now;
  }
}

// A single defect rejects the whole text; there is no partial table. Repeated keys are refused at
// the top level and inside a model entry, where many JSON parsers would silently keep one of the
// two.
TEST(Capabilities, CacheTextMustHoldAValidTable) {
  const std::string_view invalid[] = {
      R"([])",
      R"({"updated_at": 0, "default": {"context_window": 1, "max_output_tokens": 1}})",
      R"({"updated_at": 0, "default": {"context_window": 1}, "models": {}})",
      R"({"updated_at": -1, "default": {"context_window": 1, "max_output_tokens": 1}, "models": {}})",
      R"({"updated_at": 0, "default": {"context_window": 1, "max_output_tokens": 1}, "models": [],)"
      R"( "x": 1})",
      R"({"updated_at": 0, "default": {"context_window": 1, "max_output_tokens": 1},)"
      R"( "models": {"a": 5}})",
      R"({"updated_at": 0, "updated_at": 1, "default": {"context_window": 1, "max_output_tokens": 1},)"
      R"( "models": {}})",
      R"({"updated_at": 0, "default": {"context_window": 1, "max_output_tokens": 1},)"
      R"( "models": {"a": {"context_window": 1, "context_window": 2, "max_output_tokens": 1}}})",
      R"({"updated_at": 0, "default": {"context_window": 1, "max_output_tokens": 1},)"
      R"( "models": {"a": {"context_window": 1, "max_output_tokens": 1, "vision_supported": 1}}})",
  };
  for (std::string_view text : invalid) {
    EXPECT_EQ(parse_capabilities_json(text), std::nullopt) << text;
  }
  // Unknown keys are allowed at the top level and inside an entry, so added fields alone do not
  // invalidate a cache.
  auto extra = parse_capabilities_json(
      R"({"note": 1, "updated_at": 9, "default": {"context_window": 1, "max_output_tokens": 2,)"
      R"( "x": 0}, "models": {"A": {"context_window": 3, "max_output_tokens": 4}}})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->updated_at, 9u);
  EXPECT_EQ(extra->models.at("A").max_output_tokens, 4u);
}

// Unset optional fields are left out instead of being written as null, and the text ends without a
// newline.
TEST(Capabilities, RendersPrettyInFieldOrder) {
  ModelCapabilitiesFile file;
  file.updated_at = 5;
  file.default_entry = {1, 2, {}, {}, {}};
  file.models["b"] = {3, 4, false, 5, {}};
  // Inserted second but printed first, because the models are ordered by key and upper case sorts
  // before lower case.
  file.models["A"] = {6, 7, {}, {}, 8};
  EXPECT_EQ(render_capabilities_json(file),
            "{\n"
            "  \"updated_at\": 5,\n"
            "  \"default\": {\n"
            "    \"context_window\": 1,\n"
            "    \"max_output_tokens\": 2\n"
            "  },\n"
            "  \"models\": {\n"
            "    \"A\": {\n"
            "      \"context_window\": 6,\n"
            "      \"max_output_tokens\": 7,\n"
            "      \"image_max_dimension\": 8\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"context_window\": 3,\n"
            "      \"max_output_tokens\": 4,\n"
            "      \"vision_supported\": false,\n"
            "      \"image_max_bytes\": 5\n"
            "    }\n"
            "  }\n"
            "}");
  // Parsing the rendered text must give back an equal table, which includes unset fields staying
  // unset.
  EXPECT_EQ(parse_capabilities_json(render_capabilities_json(file)), file);
}

// Discovered ids keep their order and spelling, and table ids that match them without regard to
// case are left out. "GROK-3" thus replaces "grok-3", and the total stays at 30.
TEST(Capabilities, DiscoveredIdsComeFirstThenTheRestOfTheTable) {
  std::vector<std::string> ids = merge_discovery_ids_in(builtin_table(), {"gpt-5.4", "GROK-3"});
  ASSERT_EQ(ids.size(), 30u);
  EXPECT_EQ(ids[0], "gpt-5.4");
  EXPECT_EQ(ids[1], "GROK-3");
  EXPECT_EQ(ids[2], "Kimi-K2.6");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "grok-3"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "gpt-5.4"), 1);
  EXPECT_TRUE(std::is_sorted(ids.begin() + 2, ids.end()));
}

// The only test that touches the process-wide table.
TEST(Capabilities, FirstInstalledTableStaysAndLoadRepairsTheCache) {
  // A query before any load installs the built-in table.
  EXPECT_EQ(context_window_or_default("gpt-4.1"), 1047576u);

  MemoryFsBackend fs;
  ASSERT_TRUE(fs.create_dir_all("/cfg/cache"));
  // This text lacks "models" and so is not a valid table, which is what makes load rewrite the
  // file.
  ASSERT_TRUE(fs.write(kCache, R"({"updated_at": 1, "default": {"context_window": 1, "max_output_tokens": 1}})"));
  load("/cfg", fs);
  // The invalid cache was replaced by the built-in table...
  EXPECT_EQ(read_file(fs, kCache), builtin_table());

  // ...and a valid cache loaded later in the process changes nothing.
  ModelCapabilitiesFile custom = builtin_table();
  // A limit of 1 would be unmistakable in the query below if the second load replaced the
  // installed table.
  custom.models["gpt-4.1"].context_window = 1;
  ASSERT_TRUE(write_file(fs, kCache, custom));
  load("/cfg", fs);
  EXPECT_EQ(context_window_or_default("gpt-4.1"), 1047576u);
  EXPECT_EQ(all_model_ids().size(), 30u);
  EXPECT_TRUE(vision_capable("gpt-4.1"));
  EXPECT_EQ(lookup("nothing"), std::nullopt);
  EXPECT_EQ(max_output_tokens_or_default("nothing"), 64000u);
  // "x" is not in the table, so it is added in front of the 30 known ids.
  EXPECT_EQ(merge_discovery_ids({"x"}).size(), 31u);
}

}  // namespace
}  // namespace runtime::model_capabilities
