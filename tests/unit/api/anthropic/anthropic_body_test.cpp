#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/providers/anthropic.h"
#include "support/build_info.h"

namespace {

using namespace api::providers::anthropic;
using api::types::CacheHints;
using api::types::InputMessage;
using api::types::MessageRequest;
using nlohmann::json;

MessageRequest base_request() {
  MessageRequest r;
  r.model = "claude-sonnet-4-5";
  r.max_tokens = 100;
  r.messages.push_back(InputMessage::user_text("hi"));
  return r;
}

json body_of(const MessageRequest& r, bool oauth = false) {
  auto body = AnthropicClient::from_auth(AuthSource{}, oauth).build_body(r);
  EXPECT_TRUE(body) << body.error().message();
  return body ? *body : json();
}

const json kGlobal = {{"type", "ephemeral"}, {"scope", "global"}};
const json kPlain = {{"type", "ephemeral"}};
const json kIdentity = {{"type", "text"}, {"text", std::string(kIdentityText)}};

TEST(AnthropicBody, StripsAndRenamesUnsupportedFields) {
  struct Case {
    const char* name;
    json in;
    json want;
  } cases[] = {
      {"stop with one element",
       {{"stop", {"END"}}, {"betas", {"x"}}},
       {{"stop_sequences", {"END"}}}},
      {"empty stop", {{"stop", json::array()}, {"stop_sequences", {"old"}}}, {{"stop_sequences", {"old"}}}},
      {"string stop dropped", {{"stop", "END"}}, json::object()},
      {"penalties removed, others kept",
       {{"frequency_penalty", 0.5}, {"presence_penalty", 0.1}, {"temperature", 0.2}, {"top_p", 0.9},
        {"tool_choice", {{"type", "auto"}}}, {"reasoning_effort", "high"}},
       {{"temperature", 0.2}, {"top_p", 0.9}, {"tool_choice", {{"type", "auto"}}}, {"reasoning_effort", "high"}}},
      {"thought signatures in every message, thinking signature kept",
       {{"messages",
         {{{"role", "assistant"},
           {"content",
            {{{"type", "tool_use"}, {"id", "t1"}, {"thought_signature", "s"}},
             {{"type", "thinking"}, {"signature", "keep"}}}}},
          {{"role", "user"}, {"content", "text"}},
          {{"role", "assistant"}, {"content", {{{"type", "tool_use"}, {"thought_signature", "s2"}}}}}}}},
       {{"messages",
         {{{"role", "assistant"},
           {"content", {{{"type", "tool_use"}, {"id", "t1"}}, {{"type", "thinking"}, {"signature", "keep"}}}}},
          {{"role", "user"}, {"content", "text"}},
          {{"role", "assistant"}, {"content", {{{"type", "tool_use"}}}}}}}}},
  };
  for (auto& c : cases) {
    json body = c.in;
    strip_unsupported_beta_body_fields(body);
    EXPECT_EQ(body, c.want) << c.name << ": " << body.dump();
  }
  json not_object = json::array({1});
  strip_unsupported_beta_body_fields(not_object);
  EXPECT_EQ(not_object, json::array({1}));
}

TEST(AnthropicBody, CacheHintsBecomeMarkers) {
  struct Case {
    const char* name;
    std::optional<CacheHints> hints;
    std::optional<std::string> system;
    json want_system;  // null: "system" absent
    bool want_last_marker = false;
  } cases[] = {
      {"no hints", std::nullopt, "plain", "plain"},
      {"empty hints keep the rendered system", CacheHints{"", std::nullopt, false}, "plain", "plain"},
      {"dynamic only", CacheHints{std::nullopt, "dyn", false}, "plain",
       json::array({{{"type", "text"}, {"text", "dyn"}, {"cache_control", kPlain}}})},
      {"both texts and the last message",
       CacheHints{"static", "dyn", true},
       std::nullopt,
       json::array({{{"type", "text"}, {"text", "static"}, {"cache_control", kGlobal}},
                    {{"type", "text"}, {"text", "dyn"}, {"cache_control", kPlain}}}),
       true},
  };
  for (auto& c : cases) {
    MessageRequest r = base_request();
    r.messages.push_back(InputMessage::user_text("second"));
    r.system = c.system;
    r.cache_hints = c.hints;
    json body = body_of(r);
    if (c.want_system.is_null()) {
      EXPECT_FALSE(body.contains("system")) << c.name;
    } else {
      EXPECT_EQ(body["system"], c.want_system) << c.name;
    }
    EXPECT_EQ(body["messages"][1]["content"][0].contains("cache_control"), c.want_last_marker) << c.name;
    EXPECT_FALSE(body["messages"][0]["content"][0].contains("cache_control")) << c.name;
    EXPECT_FALSE(body.contains("cache_hints")) << c.name;
  }

  // The last message's content must be a non-empty array ending in an object.
  MessageRequest r = base_request();
  r.cache_hints = CacheHints{std::nullopt, std::nullopt, true};
  json body = {{"messages", {{{"role", "user"}, {"content", "a string"}}}}};
  apply_cache_hints(body, r);
  EXPECT_EQ(body, (json{{"messages", {{{"role", "user"}, {"content", "a string"}}}}}));
  body = {{"messages", {{{"role", "user"}, {"content", {{{"type", "text"}}, "not an object"}}}}}};
  const json before = body;
  apply_cache_hints(body, r);
  EXPECT_EQ(body, before);
}

TEST(AnthropicBody, OAuthIdentityBlock) {
  struct Case {
    const char* name;
    json system;  // "absent" when the string "<absent>"
    json want;
  } cases[] = {
      {"absent", "<absent>", json::array({kIdentity})},
      {"empty string", "", json::array({kIdentity})},
      {"string", "be kind", json::array({kIdentity, {{"type", "text"}, {"text", "be kind"}}})},
      {"array", json::array({{{"type", "text"}, {"text", "s"}}}),
       json::array({kIdentity, {{"type", "text"}, {"text", "s"}}})},
      {"null stays", nullptr, nullptr},
  };
  for (auto& c : cases) {
    json body = json::object();
    if (c.system != "<absent>") body["system"] = c.system;
    prepend_oauth_system_prefix(body, true);
    EXPECT_EQ(body["system"], c.want) << c.name;
    json untouched = json::object();
    prepend_oauth_system_prefix(untouched, false);
    EXPECT_EQ(untouched, json::object());
  }

  // Hints run first: identity, static, dynamic.
  MessageRequest r = base_request();
  r.cache_hints = CacheHints{"static", "dyn", false};
  json body = body_of(r, /*oauth=*/true);
  ASSERT_EQ(body["system"].size(), 3u);
  EXPECT_EQ(body["system"][0], kIdentity);
  EXPECT_EQ(body["system"][1]["cache_control"], kGlobal);
  EXPECT_EQ(body["system"][2]["cache_control"], kPlain);
  // The betas travel as headers only; OAuth adds its beta there.
  EXPECT_FALSE(body.contains("betas"));
}

TEST(AnthropicHeaders, OrderAndValues) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string betas = "claude-code-20250219,prompt-caching-scope-2026-01-05";
  struct Case {
    const char* name;
    AuthSource auth;
    bool oauth;
    Pairs want;
  } cases[] = {
      {"no auth", AuthSource{}, false,
       {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"},
        {"user-agent", std::string("claude-code/") + support::build_info::kVersion}, {"anthropic-beta", betas}}},
      {"both headers, OAuth", AuthSource{AuthSource::BothHeaders{"key", "tok"}}, true,
       {{"content-type", "application/json"}, {"x-api-key", "key"}, {"authorization", "Bearer tok"},
        {"anthropic-version", "2023-06-01"}, {"user-agent", std::string("claude-code/") + support::build_info::kVersion},
        {"anthropic-beta", betas + ",oauth-2025-04-20"}}},
  };
  for (auto& c : cases) {
    auto client = AnthropicClient::from_auth(c.auth, c.oauth);
    EXPECT_EQ(request_headers(client.auth(), client.request_profile()), c.want) << c.name;
    EXPECT_EQ(client.oauth_mode(), c.oauth);
  }
  // Subscription mode is OAuth whatever the environment says; the others never.
  EXPECT_TRUE(AnthropicClient::from_auth_with_mode(AuthSource{}, api::providers::AuthMode::Subscription).oauth_mode());
  EXPECT_FALSE(AnthropicClient::from_auth_with_mode(AuthSource{}, api::providers::AuthMode::ApiKey).oauth_mode());
  EXPECT_FALSE(AnthropicClient::from_auth_with_mode(AuthSource{}, api::providers::AuthMode::Proxy).oauth_mode());
}

TEST(AnthropicHeaders, CredentialsWithLineBreaksAreRefused) {
  const AuthSource bad[] = {AuthSource{AuthSource::ApiKeyHeader{"key\r\nX-Evil: 1"}},
                            AuthSource{AuthSource::BearerHeader{"tok\n"}},
                            AuthSource{AuthSource::BothHeaders{"fine", std::string("a\0b", 3)}}};
  for (const auto& a : bad) {
    auto r = validate_credentials(a);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("line break"), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(validate_credentials(AuthSource{AuthSource::BothHeaders{"key", "tok"}}));
}

TEST(AnthropicErrors, BearerKeyHint) {
  auto api401 = [](std::optional<std::string> message, std::uint16_t status = 401) {
    api::error::Api a;
    a.status = status;
    a.message = std::move(message);
    a.body = "b";
    return api::error::ApiError(a);
  };
  const std::string hint =
      "sk-ant-* keys go in ANTHROPIC_API_KEY (x-api-key header), not PROXY_AUTH_TOKEN (Bearer header). Move your key "
      "to ANTHROPIC_API_KEY.";
  const AuthSource key_as_bearer{AuthSource::BearerHeader{"sk-ant-api03-xyz"}};
  struct Case {
    const char* name;
    api::error::ApiError error;
    AuthSource auth;
    std::optional<std::string> want_message;
  } cases[] = {
      {"no message", api401(std::nullopt), key_as_bearer, "hint: " + hint},
      {"with message", api401("invalid x-api-key"), key_as_bearer, "invalid x-api-key \u2014 hint: " + hint},
      {"both headers", api401("m"), AuthSource{AuthSource::BothHeaders{"k", "sk-ant-x"}}, "m"},
      {"other token", api401("m"), AuthSource{AuthSource::BearerHeader{"oauth-token"}}, "m"},
      {"403", api401("m", 403), key_as_bearer, "m"},
  };
  for (auto& c : cases) {
    auto out = enrich_bearer_auth_error(c.error, c.auth);
    const auto* a = out.get_if<api::error::Api>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->message, c.want_message) << c.name;
    EXPECT_EQ(a->body, "b");
  }
}

}  // namespace
