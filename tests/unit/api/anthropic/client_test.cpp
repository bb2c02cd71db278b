/*
 * Checks how credentials and settings become a provider, without sending a request. The factory
 * tests fill in a resolved provider, pass it to make_provider and use client_of to reach the
 * Anthropic client behind the result, or to see that there is none. Other tests cover the reading
 * of a token from an auth file and the choice of OAuth mode from the environment. The latter
 * change process-wide variables and a .env file, so their fixture clears that state before the
 * test and restores it afterwards.
 */
#include "api/provider.h"
#include "api/providers/anthropic.h"
#include "api/providers/registry.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/start_directory.h"

#include "../../test_support/temp_dir.h"
#include "support/time.h"

namespace {

namespace fs = std::filesystem;
using api::provider::make_provider;
using api::provider::ProviderOptions;
using api::providers::ApiFormat;
using api::providers::AuthMode;
using api::providers::Credential;
using api::providers::ProviderKind;
using api::providers::ResolvedProvider;
using api::providers::anthropic::AuthSource;
using api::providers::anthropic::client_of;
using api::providers::anthropic::read_anthropic_auth_file;
using velq_test::TempDir;

// Gives a complete Anthropic configuration with the credential left to the caller. Tests for other
// formats start from it and overwrite the format and kind.
ResolvedProvider anthropic_with(Credential credential, std::string base_url = "http://127.0.0.1:9") {
  ResolvedProvider r;
  r.credential = std::move(credential);
  r.base_url = std::move(base_url);
  r.model = "claude-sonnet-4-6";
  r.api_format = ApiFormat::AnthropicMessages;
  r.provider_kind = ProviderKind::Anthropic;
  return r;
}

// The file may hold a JSON object or a bare token. accessToken decides whenever it is present:
// with the number 5 there the file is refused, although token holds a usable string. A bare token
// loses its line end, but text of several words is refused.
TEST(AnthropicAuthFile, TokenShapes) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;  // none: refused
  } cases[] = {
      {"accessToken wins", R"({"accessToken": "a-tok", "token": "b-tok"})", "a-tok"},
      {"token", R"({"token": "b-tok"})", "b-tok"},
      {"non-string accessToken decides alone", R"({"accessToken": 5, "token": "b-tok"})", std::nullopt},
      {"bare token with newline", "bare-token\n", "bare-token"},
      {"empty file", "", std::nullopt},
      {"object without a token", R"({"other": "x"})", std::nullopt},
      {"several words are not a token", "not a token\nat all\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_anthropic_auth_file(dir.write("auth.json", c.text));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name << ": " << (got ? *got : got.error().message());
    // A refused file must say that it holds no usable token, which sets it apart from the missing
    // file below, whose error names the path and the system's reason.
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr("holds no usable token")) << c.name;
    }
  }
  auto missing = read_anthropic_auth_file(dir.str("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "provider configuration error: failed to read auth file " + dir.str() +
                                           "/missing.json: No such file or directory");
}

TEST(ProviderFactory, BuildsTheAnthropicClient) {
  TempDir dir;
  struct Case {
    const char* name;
    Credential credential;
    // The mode is passed separately from the credential. Only the subscription mode is expected to
    // switch the client to OAuth, as the last check of the loop shows.
    std::optional<AuthMode> mode;
    std::optional<AuthSource> want_auth;  // none: construction fails
    std::string want_error = {};
  } cases[] = {
      {"api key", Credential{Credential::ApiKey{"key"}}, AuthMode::ApiKey, AuthSource{AuthSource::ApiKeyHeader{"key"}}},
      {"token", Credential{Credential::Token{"tok"}}, AuthMode::Subscription,
       AuthSource{AuthSource::BearerHeader{"tok"}}},
      {"auth file", Credential{Credential::AuthFile{dir.write("a.json", R"({"accessToken":"from-file"})")}},
       AuthMode::Subscription, AuthSource{AuthSource::BearerHeader{"from-file"}}},
      {"none", Credential{Credential::None{}}, std::nullopt, std::nullopt,
       "provider configuration error: no credential available for Anthropic provider"},
      {"line break in a key", Credential{Credential::ApiKey{"key\r\nx-injected: 1"}}, AuthMode::ApiKey, std::nullopt,
       "provider configuration error: the Anthropic API key contains a line break or NUL; refusing to send it"},
  };
  for (const auto& c : cases) {
    auto provider = make_provider(anthropic_with(c.credential), ProviderOptions{c.mode, {}, {}});
    // Stops the test on a mismatch, so that the code below can rely on want_auth holding a value
    // whenever a provider was built.
    ASSERT_EQ(provider.has_value(), c.want_auth.has_value()) << c.name;
    if (!provider) {
      EXPECT_EQ(provider.error().message(), c.want_error) << c.name;
      continue;
    }
    // The pointer refers to the client inside the provider, so it is used only while provider is
    // alive in this pass of the loop.
    const auto* client = client_of(**provider);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->auth(), *c.want_auth) << c.name;
    // Its body writer converts a request's history as it writes it.
    EXPECT_TRUE((*provider)->takes_history_source()) << c.name;
    // The configured base URL is used in OAuth (subscription) mode as well.
    EXPECT_EQ(client->base_url(), "http://127.0.0.1:9") << c.name;
    EXPECT_EQ(client->oauth_mode(), c.mode == AuthMode::Subscription) << c.name;
  }
}

// The format and the kind are set independently: Codex appears with both OpenAI formats, and the
// Responses format with both Codex and OpenAi. For each pair client_of must give null, not a
// client of the wrong type.
TEST(ProviderFactory, OtherFormatsGetTheirOwnProviders) {
  struct Case {
    ApiFormat format;
    ProviderKind kind;
  } cases[] = {
      {ApiFormat::OpenAiResponses, ProviderKind::Codex},
      {ApiFormat::OpenAiCompletions, ProviderKind::Codex},
      {ApiFormat::OpenAiResponses, ProviderKind::OpenAi},
      {ApiFormat::Gemini, ProviderKind::Gemini},
  };
  for (const auto& c : cases) {
    auto r = anthropic_with(Credential{Credential::Token{"t"}});
    r.api_format = c.format;
    r.provider_kind = c.kind;
    auto provider = make_provider(r, {});
    ASSERT_TRUE(provider) << provider.error().message();
    EXPECT_EQ(api::providers::anthropic::client_of(**provider), nullptr);
  }
}

// A record stored through the client must come out through the provider, which shows that both
// reach the same slot. The slot starts empty, and taking the record empties it again.
TEST(ProviderFactory, PromptCacheAndLastRecord) {
  auto clock = std::make_shared<support::time::ManualClock>();
  auto cache = api::prompt_cache::PromptCache::with_config_with({}, std::nullopt, clock);
  auto provider =
      make_provider(anthropic_with(Credential{Credential::ApiKey{"k"}}), ProviderOptions{AuthMode::ApiKey, cache, {}});
  ASSERT_TRUE(provider);
  auto& equipped = **provider;
  ASSERT_TRUE(client_of(equipped)->prompt_cache());
  EXPECT_FALSE(equipped.take_last_prompt_cache_record());
  client_of(equipped)->store_last_prompt_cache_record(api::prompt_cache::PromptCacheRecord{});
  EXPECT_TRUE(equipped.take_last_prompt_cache_record());
  EXPECT_FALSE(equipped.take_last_prompt_cache_record());
}

// The .env read is the start directory's, a folder of this test run's own
// (test_main.cpp); the test removes what it wrote there.
class OAuthEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) {
      // getenv points into the environment, so the value is copied into a string before the
      // variable is unset. A variable that is set but empty is saved as well.
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    fs::remove(support::start_directory() / ".env");
    // All names are cleared before the saved ones are put back, because a variable the test set
    // but which was unset at the start has no entry in saved_.
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }
  // Both SetUp and TearDown walk this list, so a variable that a test here changes has to be named
  // in it to be restored.
  static constexpr const char* kNames[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The steps build on each other. The OAuth token selects OAuth mode only while neither an API key
// nor an auth token is found, so setting ANTHROPIC_AUTH_TOKEN turns the answer back to false.
TEST_F(OAuthEnvironment, OnlyAnOAuthTokenSelectsOAuthMode) {
  using api::providers::anthropic::is_claude_code_oauth_token;
  EXPECT_FALSE(is_claude_code_oauth_token());
  ::setenv("CLAUDE_CODE_OAUTH_TOKEN", "anything", 1);
  EXPECT_TRUE(is_claude_code_oauth_token());
  ::setenv("ANTHROPIC_API_KEY", "", 1);  // empty counts as unset
  EXPECT_TRUE(is_claude_code_oauth_token());
  ::setenv("ANTHROPIC_AUTH_TOKEN", "t", 1);
  EXPECT_FALSE(is_claude_code_oauth_token());
  ::unsetenv("ANTHROPIC_AUTH_TOKEN");
  // An empty .env entry is still a value (in the directory the entry point
  // names for .env files).
  api::providers::set_dotenv_directory(support::start_directory());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the check reads it. ANTHROPIC_API_KEY is still set but empty in the environment, which counts
  // as unset, so the lookup goes on to this entry.
  std::ofstream(support::start_directory() / ".env") << "# comment\nexport ANTHROPIC_API_KEY=\n";
  EXPECT_FALSE(is_claude_code_oauth_token());
}

}  // namespace
