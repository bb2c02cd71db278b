/*
 * Checks how the text of a velloq.json turns into a VelloqConfig, and which ConfigError comes back
 * when it can't. Parser cases pass JSON straight in with a short label, which then starts the
 * error message. Loader cases go through an in-memory file backend, where the file's path takes
 * the place of that label. The sections differ in strictness: wrong types under auth_modes and
 * models mostly fail the parse, while web_search falls back to defaults. The last case parses the
 * sample file in the source tree, so that test needs the checkout at run time.
 */
#include "runtime/config/velloq_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/config/config.h"
#include "runtime/config/settings_file.h"
#include "runtime/session/fs_backend.h"
#include "velq_source_dir.h"

namespace runtime::config {
namespace {

TEST(VelloqJson, BadContentFailsWithTheFirstMessageInReadingOrder) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // After the label comes the dotted path of the object at fault. A bad field is named in the text
  // instead, so a numeric baseUrl reports the path L.auth_modes.api-key.p and then "field
  // baseUrl". Syntax errors carry line and column: "nope" fails at 1:2 because the n already
  // commits the parser to null and the o is the first mismatch. In the last case b is reported
  // although z comes first in the text, so keys are visited in sorted order.
  const Case cases[] = {
      {"nope", "L:1:2: invalid literal: expected null"},
      {"x", "L:1:1: unexpected character: x"},
      {"[]", "L: expected JSON object at top level"},
      {R"({"auth_modes":[]})", "L.auth_modes: expected JSON object"},
      {R"({"auth_modes":{"api-key":1}})", "L.auth_modes.api-key: expected JSON object"},
      {R"({"auth_modes":{"api-key":{"p":1}}})", "L.auth_modes.api-key.p: expected JSON object"},
      {R"({"auth_modes":{"api-key":{"p":{}}}})", "L.auth_modes.api-key.p: missing string field baseUrl"},
      {R"({"auth_modes":{"api-key":{"p":{"baseUrl":5}}}})", "L.auth_modes.api-key.p: field baseUrl must be a string"},
      {R"({"auth_modes":{"api-key":{"p":{"baseUrl":"u","apiKey":5}}}})",
       "L.auth_modes.api-key.p: field apiKey must be a string"},
      {R"({"auth_modes":{"proxy":{"p":{"baseUrl":"u","authFile":[]}}}})",
       "L.auth_modes.proxy.p: field authFile must be a string"},
      {R"({"models":1})", "L.models: expected JSON object"},
      {R"({"models":{"m":"x"}})", "L.models.m: expected JSON object"},
      {R"({"models":{"m":{"name":1}}})", "L.models.m: field name must be a string"},
      {R"({"models":{"m":{"input":["text",1]}}})", "L.models.m: field input must contain only strings"},
      {R"({"models":{"m":{"input":"text"}}})", "L.models.m: field input must be an array"},
      {R"({"models":{"m":{"alias":false}}})", "L.models.m: field alias must be a string"},
      {R"({"models":{"m":{"providers":[]}}})", "L.models.m.providers: expected JSON object"},
      {R"({"models":{"m":{"providers":{"proxy":1}}}})", "L.models.m.providers.proxy: expected JSON object"},
      {R"({"models":{"m":{"providers":{"proxy":{"provider":"p"}}}}})",
       "L.models.m.providers.proxy: missing string field model"},
      {R"({"models":{"m":{"providers":{"proxy":{"provider":"p","model":"x","api":1}}}}})",
       "L.models.m.providers.proxy: field api must be a string"},
      // auth_modes is read before models; within a map the first key wins.
      {R"({"models":{"a":1},"auth_modes":{"z":1,"b":1}})", "L.auth_modes.b: expected JSON object"},
  };
  for (const Case& c : cases) {
    auto result = parse_velloq_json_str_with_label(c.text, "L");
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().display(), c.message) << c.text;
    // Well-formed JSON of the wrong shape gets the same kind as a syntax error.
    EXPECT_EQ(result.error().kind, ConfigError::Kind::Parse);
  }
}

TEST(VelloqJson, ReadsProvidersModelsAndWebSearch) {
  auto config = parse_velloq_json_str_with_label(R"({
    "auth_modes": {
      "subscription": {"anthropic": {"baseUrl": "https://a", "token": "", "tokenEnv": "T",
                                     "authFile": "~/f"}},
      "api-key": {"openai": {"baseUrl": "", "apiKey": "", "apiKeyEnv": "K", "token": 5},
                  "other": {"baseUrl": "https://o", "token": "tok"}}
    },
    "models": {
      "Opus": {"input": ["text", "image"],
               "providers": {"subscription": {"provider": "anthropic", "model": "claude-opus-4-6",
                                              "api": "anthropic-messages"}}},
      "GPT": {"name": "GPT display", "alias": "gpt-5.4"},
      "gpt": {"name": "lower"}
    },
    "web_search": {"provider": "", "apiUrl": "https://search", "apiKey": ""},
    "ignored": true
  })", "L");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  const auto& anthropic = config->providers_by_mode.at("subscription").at("anthropic");
  // The empty token in the JSON reads as no token at all, while tokenEnv and authFile come through
  // as written; the "~" is not expanded here.
  EXPECT_EQ(anthropic, (ProviderConnectionConfig{"https://a", std::nullopt, std::nullopt,
                                                 std::nullopt, "T", "~/f"}));
  const auto& openai = config->providers_by_mode.at("api-key").at("openai");
  // Unlike token, an empty apiKey is kept as an empty string. The empty baseUrl next to it also
  // passes, since that field must be present but may be blank.
  EXPECT_EQ(openai.api_key, "");
  // A token of the wrong type (5) is dropped without an error, whereas a numeric apiKey fails the
  // parse.
  EXPECT_EQ(openai.token, std::nullopt);
  EXPECT_EQ(config->providers_by_mode.at("api-key").at("other").token, "tok");

  // Keys are stored lower-cased; "gpt" sorts after "GPT" and replaces it.
  ASSERT_EQ(config->models.size(), 2u);
  const ModelConfigEntry& opus = config->models.at("opus");
  // With neither name nor alias given, both fall back to the key in its original case, although
  // the map key is lower-cased.
  EXPECT_EQ(opus.name, "Opus");
  EXPECT_EQ(opus.alias, "Opus");
  EXPECT_EQ(opus.input, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(opus.providers.at("subscription"),
            (ModelProviderMapping{"anthropic", "claude-opus-4-6", "anthropic-messages"}));
  // Replacement is whole, not a merge: the "GPT" entry's alias gpt-5.4 is gone along with its
  // display name.
  EXPECT_EQ(config->models.at("gpt"), (ModelConfigEntry{"gpt", "lower", {}, {}}));

  // An empty provider counts as unset and gives the default, but an empty apiKey two lines down is
  // kept.
  EXPECT_EQ(config->web_search.provider, "tavily");
  EXPECT_EQ(config->web_search.api_url, "https://search");
  EXPECT_EQ(config->web_search.api_key, "");
}

TEST(VelloqJson, EmptyObjectAndOddWebSearchGiveDefaults) {
  auto empty = parse_velloq_json_str_with_label("{}", "L");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, VelloqConfig());
  // The comparison with VelloqConfig() would also hold if both sides were blank, so the default
  // values are checked on their own. Only the two ends of the URL are pinned here.
  EXPECT_EQ(empty->web_search.provider, "tavily");
  EXPECT_TRUE(empty->web_search.api_url.starts_with("https://"));
  EXPECT_TRUE(empty->web_search.api_url.ends_with("/search/tavily/search"));

  auto odd = parse_velloq_json_str_with_label(R"({"web_search":"x"})", "L");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->web_search, WebSearchConfig::default_config());

  // Fallback works field by field: the numeric provider and the empty apiUrl take defaults, while
  // the good apiKey beside them survives.
  auto typed = parse_velloq_json_str_with_label(
      R"({"web_search":{"provider":7,"apiUrl":"","apiKey":"k"}})", "L");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->web_search.provider, "tavily");
  EXPECT_EQ(typed->web_search.api_url, std::string(kDefaultWebSearchApiUrl));
  EXPECT_EQ(typed->web_search.api_key, "k");
}

// Both read calls fail, so the result doesn't depend on which one the loader uses. Writes and
// directory creation are inherited, which lets a test store a file that exists but can't be read.
class FailingReads : public runtime::fs_backend::MemoryFsBackend {
 public:
  runtime::fs_backend::FsResult<std::string> read_to_string(const std::string&) const override {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  runtime::fs_backend::FsResult<std::string> read_prefix(const std::string&, std::size_t) const override {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
};

TEST(VelloqJson, LoaderReportsMissingAndUnreadableFiles) {
  runtime::fs_backend::MemoryFsBackend fs;
  ConfigLoader loader("/w", "/cfg");
  auto missing = loader.load_velloq_config_with(fs);
  ASSERT_FALSE(missing.has_value());
  // A file that isn't there is reported as Parse, not Io; the read failure at the end of this test
  // gives Io.
  EXPECT_EQ(missing.error().kind, ConfigError::Kind::Parse);
  // The sample by its path in this checkout, so the command works anywhere.
  EXPECT_EQ(missing.error().display(),
            "missing velloq.json: expected at /cfg/velloq.json\n"
            "Create this file to configure models and providers.\n\n"
            "To get started, copy the sample config:\n"
            "  mkdir -p /cfg && cp " VELQ_SOURCE_DIR "/src/runtime/config/velloq.sample.json /cfg/velloq.json");

  ASSERT_TRUE(fs.create_dir_all("/cfg"));
  ASSERT_TRUE(fs.write("/cfg/velloq.json", R"({"models":{"m":{"input":1}}})"));
  auto bad = loader.load_velloq_config_with(fs);
  ASSERT_FALSE(bad.has_value());
  // The full path serves as the label, so the JSON path follows directly after the ".json" of the
  // file name.
  EXPECT_EQ(bad.error().display(), "/cfg/velloq.json.models.m: field input must be an array");

  ASSERT_TRUE(fs.write("/cfg/velloq.json", R"({"models":{"m":{}}})"));
  // The same loader sees the rewritten file, so a failed load leaves nothing behind that affects
  // the next one.
  auto good = loader.load_velloq_config_with(fs);
  ASSERT_TRUE(good.has_value()) << good.error().display();
  EXPECT_EQ(good->models.at("m").name, "m");

  // The file is written first so that the error can't be mistaken for the missing-file case. The
  // backend's own error code has to reach the caller.
  FailingReads failing;
  ASSERT_TRUE(failing.create_dir_all("/cfg"));
  ASSERT_TRUE(failing.write("/cfg/velloq.json", "{}"));
  auto unreadable = loader.load_velloq_config_with(failing);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(unreadable.error().code, std::make_error_code(std::errc::permission_denied));
}

TEST(VelloqJson, ShippedSampleIsAValidFile) {
  auto text = read_text_file(std::filesystem::path(VELQ_SOURCE_DIR) /
                             "src/runtime/config/velloq.sample.json");
  // The result has two layers, and the left-hand check keeps the inner one from being touched when
  // the outer holds no value.
  ASSERT_TRUE(text.has_value() && text->has_value());
  auto config = parse_velloq_json_str_with_label(**text, "velloq.sample.json");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  // An empty object parses too, so success alone wouldn't show that the sample has any models or
  // providers to copy.
  EXPECT_FALSE(config->models.empty());
  EXPECT_FALSE(config->providers_by_mode.empty());
}

}  // namespace
}  // namespace runtime::config
