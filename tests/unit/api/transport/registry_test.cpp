#include "api/providers/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include "support/start_directory.h"

namespace api::providers {
namespace {

namespace fs = std::filesystem;
using runtime::config::ModelConfigEntry;
using runtime::config::ModelProviderMapping;
using runtime::config::ProviderConnectionConfig;
using runtime::config::VelloqConfig;

CredentialSources sources_of(std::map<std::string, std::string> env, std::optional<std::string> oauth = {}) {
  CredentialSources s;
  s.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.oauth_access_token = [oauth] { return oauth; };
  return s;
}

ProviderConnectionConfig conn(std::string base) {
  ProviderConnectionConfig c;
  c.base_url = std::move(base);
  return c;
}

// Modes api-key/subscription for "sonnet"; subscription only for "opus";
// proxy providers "litellm" and "zeta".
VelloqConfig sample() {
  VelloqConfig c;
  auto key = conn("https://api.anthropic.com");
  key.api_key = "sk-ant-key";
  c.providers_by_mode["api-key"]["anthropic"] = key;
  auto sub = conn("https://sub.example");
  sub.token_env = "SUB_TOKEN";
  c.providers_by_mode["subscription"]["claude"] = sub;
  c.providers_by_mode["subscription"]["broken"] = conn("https://broken");
  c.providers_by_mode["proxy"]["zeta"] = conn("https://zeta.example");
  c.providers_by_mode["proxy"]["litellm"] = conn("https://litellm.example");
  c.providers_by_mode["proxy"]["claude"] = conn("https://proxy-claude.example");

  ModelConfigEntry sonnet;
  sonnet.providers["api-key"] = ModelProviderMapping{"anthropic", "claude-sonnet-4-6", std::nullopt};
  sonnet.providers["subscription"] = ModelProviderMapping{"claude", "claude-sonnet-4-6", std::nullopt};
  c.models["sonnet"] = sonnet;
  ModelConfigEntry opus;
  opus.providers["subscription"] = ModelProviderMapping{"claude", "Claude-Opus-4-7", std::nullopt};
  c.models["opus"] = opus;
  ModelConfigEntry caps;
  caps.providers["api-key"] = ModelProviderMapping{"anthropic", "m", "Anthropic-Messages"};
  c.models["caps"] = caps;
  ModelConfigEntry via_proxy;
  via_proxy.providers["proxy"] = ModelProviderMapping{"claude", "p-model", std::nullopt};
  c.models["via-proxy"] = via_proxy;
  ModelConfigEntry lost;
  lost.providers["subscription"] = ModelProviderMapping{"missing", "x", std::nullopt};
  c.models["lost"] = lost;
  ModelConfigEntry empty;
  empty.providers["other"] = ModelProviderMapping{"x", "y", std::nullopt};
  c.models["empty"] = empty;
  return c;
}

std::string outcome(const std::expected<ResolvedProvider, error::ApiError>& r) {
  if (!r) return r.error().message();
  std::string cred = std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Credential::ApiKey>) return "key:" + c.key;
        if constexpr (std::is_same_v<T, Credential::Token>) return "token:" + c.token;
        if constexpr (std::is_same_v<T, Credential::AuthFile>) return "file:" + c.path.string();
        return "none";
      },
      r->credential.value);
  return cred + " " + r->base_url + " " + r->model + " " + std::string(api_format_label(r->api_format)) + " " +
         std::string(provider_kind_label(r->provider_kind));
}

TEST(ResolveProvider, Cases) {
  const VelloqConfig config = sample();
  const std::string prefix = "provider configuration error: ";
  struct Case {
    const char* name;
    const char* model;
    std::optional<AuthMode> mode;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"no mode takes subscription first",
       "sonnet",
       std::nullopt,
       {{"SUB_TOKEN", "tok"}},
       "token:tok https://sub.example claude-sonnet-4-6 anthropic-messages anthropic"},
      {"a missing token does not fall back to api-key",
       "sonnet",
       std::nullopt,
       {},
       prefix + "no token available for subscription provider. Set token, tokenEnv, or authFile in velloq.json. "
                "(auth mode 'subscription', provider 'claude': no authFile is set; to use another mode the model "
                "maps, pass --auth subscription, proxy or api-key)"},
      {"api-key mode",
       " SONNET ",
       AuthMode::ApiKey,
       {},
       "key:sk-ant-key https://api.anthropic.com claude-sonnet-4-6 anthropic-messages anthropic"},
      {"unknown model passes through to the first proxy provider",
       " My-Model ",
       std::nullopt,
       {},
       "none https://proxy-claude.example  My-Model  openai-completions openai"},
      {"unknown model with subscription fails at once",
       "nope",
       AuthMode::Subscription,
       {},
       prefix + "model alias 'nope' not found in velloq.json and no proxy provider available for passthrough"},
      {"mode not mapped",
       "opus",
       AuthMode::ApiKey,
       {},
       prefix + "auth mode 'api-key' is not available for model 'opus'. Available: subscription"},
      {"proxy mode not mapped passes through",
       "opus",
       AuthMode::Proxy,
       {},
       "none https://proxy-claude.example opus openai-completions openai"},
      {"mapping model matched ignoring case",
       "claude-opus-4-7",
       std::nullopt,
       {{"SUB_TOKEN", "t"}},
       "token:t https://sub.example Claude-Opus-4-7 anthropic-messages anthropic"},
      {"api format compared exactly",
       "caps",
       std::nullopt,
       {},
       prefix + "unknown api format 'Anthropic-Messages' for provider 'anthropic' under mode 'api-key' (accepted: "
                "anthropic-messages, openai-completions, openai-responses; or leave \"api\" out)"},
      {"proxy mode comes before the provider name",
       "via-proxy",
       std::nullopt,
       {},
       "none https://proxy-claude.example p-model openai-completions openai"},
      {"provider missing under the mode",
       "lost",
       std::nullopt,
       {},
       prefix + "provider 'missing' not found under auth_modes.subscription in velloq.json"},
      {"no usable mapping",
       "empty",
       std::nullopt,
       {},
       prefix + "model 'empty' has no provider mappings in velloq.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(resolve_provider_from_config_with(c.model, c.mode, config, sources_of(c.env))), c.expected)
        << c.name;
  }
}

TEST(ResolveCredential, SourcesInOrder) {
  struct Case {
    const char* name;
    const char* mode;
    const char* provider;
    ProviderConnectionConfig conn;
    std::map<std::string, std::string> env;
    std::optional<std::string> oauth;
    std::string expected;  // "key:..", "token:..", "file:..", "none" or an error message
  };
  auto with = [](auto field, std::string v) {
    ProviderConnectionConfig c = conn("https://x");
    c.*field = std::move(v);
    return c;
  };
  using P = ProviderConnectionConfig;
  const std::string no_key =
      "provider configuration error: no API key available for provider under auth mode 'api-key'. Set apiKey or "
      "apiKeyEnv in velloq.json, or set the appropriate env var. (provider 'openai': set K (its apiKeyEnv))";
  // The fixed sentence, then the mode, the provider, what was looked for and --auth.
  auto no_token = [](std::string provider, std::string looked_for) {
    return "provider configuration error: no token available for subscription provider. Set token, tokenEnv, or "
           "authFile in velloq.json. (auth mode 'subscription', provider '" +
           provider + "': " + looked_for + "; to use another mode the model maps, pass --auth subscription, proxy "
           "or api-key)";
  };
  const fs::path home = fs::temp_directory_path() / ("velq-reg-" + std::to_string(::getpid()));
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "auth.json") << "{}";
  const Case cases[] = {
      {"api key env set but empty", "api-key", "openai", with(&P::api_key_env, "K"), {{"K", ""}}, {}, no_key},
      {"proxy without key", "proxy", "openai", with(&P::api_key_env, "K"), {{"K", ""}}, {}, "none"},
      {"proxy token from its tokenEnv", "proxy", "tolvane", with(&P::token_env, "T"), {{"T", "tok"}}, {}, "key:tok"},
      {"api key env value untrimmed", "api-key", "openai", with(&P::api_key_env, "K"), {{"K", " v "}}, {}, "key: v "},
      {"placeholder token ignored",
       "subscription",
       "openai",
       with(&P::token, "<paste>"),
       {},
       {},
       no_token("openai", "no authFile is set")},
      {"blank oauth variable ignored",
       "subscription",
       "claude",
       with(&P::token, "tok"),
       {{"CLAUDE_CODE_OAUTH_TOKEN", "  "}},
       {},
       "token:tok"},
      {"oauth variable first for claude",
       "subscription",
       "claude",
       with(&P::token, "tok"),
       {{"CLAUDE_CODE_OAUTH_TOKEN", "env-tok"}},
       {},
       "token:env-tok"},
      {"stored login for anthropic", "subscription", "anthropic", conn("https://x"), {}, "stored", "token:stored"},
      {"stored login not for others",
       "subscription",
       "openai",
       conn("https://x"),
       {},
       "stored",
       no_token("openai", "no authFile is set")},
      {"auth file under home",
       "subscription",
       "codex",
       with(&P::auth_file, "~/.config/auth.json"),
       {{"HOME", home.string()}},
       {},
       "file:" + (home / ".config" / "auth.json").string()},
      {"missing auth file",
       "subscription",
       "codex",
       with(&P::auth_file, "~/.config/none.json"),
       {{"HOME", home.string()}},
       {},
       no_token("codex", "authFile " + (home / ".config" / "none.json").string() + " does not exist")},
  };
  for (const Case& c : cases) {
    auto r = resolve_credential_with(c.mode, c.provider, c.conn, sources_of(c.env, c.oauth));
    std::string got;
    if (!r) {
      got = r.error().message();
    } else if (auto* k = std::get_if<Credential::ApiKey>(&r->value)) {
      got = "key:" + k->key;
    } else if (auto* t = std::get_if<Credential::Token>(&r->value)) {
      got = "token:" + t->token;
    } else if (auto* f = std::get_if<Credential::AuthFile>(&r->value)) {
      got = "file:" + f->path.string();
    } else {
      got = "none";
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  fs::remove_all(home);
}

TEST(ModelRules, MaxTokensAndProviderKind) {
  EXPECT_EQ(max_tokens_for_model("my-opus-model"), 32000u);
  EXPECT_EQ(max_tokens_for_model("MY-OPUS-MODEL"), 64000u);  // case matters
  EXPECT_EQ(max_tokens_for_model("kimi-k2.5"), 16384u);      // the table's limit is lower
  EXPECT_EQ(model_token_limit("kimi-k2.5"), (TokenLimit{16384, 256000}));
  EXPECT_EQ(model_token_limit("unheard-of"), std::nullopt);

  const std::pair<const char*, ProviderKind> kinds[] = {
      {"xai/anything", ProviderKind::Xai},         {"openrouter/gpt-4o", ProviderKind::OpenAi},
      {"GEMINI-2.5-pro", ProviderKind::Gemini},    {"codex/x", ProviderKind::Codex},
      {"router/grok-3", ProviderKind::Xai},        {"o3-mini", ProviderKind::OpenAi},
      {"deepseek-chat", ProviderKind::OpenAi},     {"o", ProviderKind::Anthropic},
      {"claude-sonnet-4-6", ProviderKind::Anthropic},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(detect_provider_kind(name), kind) << name;
  EXPECT_TRUE(model_family_identity_for("gpt-5.4"));
  EXPECT_FALSE(model_family_identity_for("claude-opus-4-7"));
}

TEST(Preflight, EqualToTheWindowPassesOneMoreFails) {
  api::types::MessageRequest request;
  request.model = "grok-3";  // 131072-token window
  EXPECT_EQ(estimate_input_tokens(request), 7u);  // "[]" gives 1, three absent parts 2 each
  request.max_tokens = 131072 - 7;
  EXPECT_TRUE(preflight_message_request(request));
  request.max_tokens += 1;
  auto failed = preflight_message_request(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "context_window_blocked for grok-3: estimated input 7 + requested output 131066 = 131073 tokens exceeds "
            "the 131072-token context window; compact the session or reduce request size before retrying");
  request.model = "unheard-of";
  EXPECT_TRUE(preflight_message_request(request));
}

TEST(Dotenv, ParsingRules) {
  auto entries = parse_dotenv(
      "# comment\r\n"
      "export  KEY = \"quoted value\" \r\n"
      "EMPTY=''\n"
      "no equals\n"
      " = nameless\n"
      "RAW=a#b 'c'\n"
      "DUP=1\n"
      "DUP=2\n"
      "ONE=\"\n");
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"KEY", "quoted value"}, {"EMPTY", ""}, {"RAW", "a#b 'c'"}, {"DUP", "2"}, {"ONE", "\""}}));
}

// The test run's start directory is a folder of its own (test_main.cpp).
TEST(Dotenv, ReadsTheDirectoryTheEntryPointNamed) {
  const fs::path file = support::start_directory() / ".env";
  std::ofstream(file) << "A=1\nB=\n";
  EXPECT_EQ(dotenv_value_allow_empty("A"), std::nullopt);  // no directory named yet
  set_dotenv_directory(support::start_directory());
  EXPECT_EQ(dotenv_value("A"), "1");
  EXPECT_EQ(dotenv_value("B"), std::nullopt);  // empty counts as missing
  EXPECT_EQ(dotenv_value_allow_empty("B"), "");
  EXPECT_EQ(dotenv_value("C"), std::nullopt);
  fs::remove(file);
}

}  // namespace
}  // namespace api::providers
