/*
 * Checks that the beta names a profile holds reach the HTTP headers and the JSON body as one list
 * in one order. with_beta grows the list, header_pairs joins it with commas, and render_json_body
 * stores it as an array. Whole values are compared, so a change of order fails too.
 */
#include "telemetry/request_profile.h"
#include "support/build_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace telemetry {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(AnthropicRequestProfile, DefaultHeaders) {
  EXPECT_EQ(AnthropicRequestProfile().header_pairs(),
            (Pairs{{"anthropic-version", "2023-06-01"},
                   {"user-agent", std::string("claude-code/") + support::build_info::kVersion},
                   {"anthropic-beta", "claude-code-20250219,prompt-caching-scope-2026-01-05"}}));
}

TEST(AnthropicRequestProfile, WithBetaAddsOnlyNewNames) {
  struct Case {
    const char* beta;
    std::size_t count;
  };
  // Names are compared exactly, case included: "claude-code-20250219" is already a default and
  // leaves 2, while "Claude-Code-20250219" counts as new and makes 3.
  const Case cases[] = {{"claude-code-20250219", 2}, {"oauth-2025-04-20", 3}, {"Claude-Code-20250219", 3}};
  for (const Case& c : cases) {
    auto p = AnthropicRequestProfile().with_beta(c.beta);
    EXPECT_EQ(p.betas().size(), c.count) << c.beta;
    EXPECT_EQ(p.betas().back(), c.count == 3 ? std::string(c.beta) : "prompt-caching-scope-2026-01-05");
  }
}

TEST(AnthropicRequestProfile, BodyCarriesTheSameBetasAsTheHeader) {
  auto p = AnthropicRequestProfile(ClientIdentity{"velq", "9.9"}).with_beta("x-beta");
  // The input brings a betas key of its own, which must be replaced, not merged.
  auto body = p.render_json_body(nlohmann::json{{"model", "m"}, {"betas", {"stale"}}});
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["betas"], (nlohmann::json{"claude-code-20250219", "prompt-caching-scope-2026-01-05", "x-beta"}));
  EXPECT_EQ((*body)["model"], "m");
  EXPECT_EQ(p.header_pairs()[1].second, "velq/9.9");
  EXPECT_EQ(p.header_pairs()[2].second, "claude-code-20250219,prompt-caching-scope-2026-01-05,x-beta");

  auto not_object = p.render_json_body(nlohmann::json::array());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "request body must serialize to a JSON object");
}

}  // namespace
}  // namespace telemetry
