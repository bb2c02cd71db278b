#include "cli/acp/vlm_describe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/acp/acp_images.h"

namespace velq::vlm_describe {
namespace {

TEST(VlmError, DisplayTextsAndTheBodyCut) {
  auto api = [](std::string body) { return VlmError{VlmError::Kind::ApiStatus, {}, 403, std::move(body)}.display(); };
  EXPECT_EQ(api(std::string(500, 'a')), "vlm api 403: " + std::string(200, 'a') + "…(truncated)");
  EXPECT_EQ(api(std::string(200, 'b')), "vlm api 403: " + std::string(200, 'b'));
  // A three-byte character across byte 200 is left out whole.
  std::string across = std::string(199, 'c') + "错" + "tail";
  EXPECT_EQ(api(across), "vlm api 403: " + std::string(199, 'c') + "…(truncated)");
  EXPECT_EQ((VlmError{VlmError::Kind::Client, "no tls", 0, {}}.display()), "vlm client error: no tls");
  EXPECT_EQ((VlmError{VlmError::Kind::Network, "refused", 0, {}}.display()), "vlm network error: refused");
  EXPECT_EQ((VlmError{VlmError::Kind::NoDescription, {}, 0, {}}.display()), "vlm api returned no description");
}

TEST(VlmRequest, UrlTrimmingAndBodyBytes) {
  EXPECT_EQ(chat_completions_url("https://p.example/v1///"), "https://p.example/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("https://p.example/v1"), "https://p.example/v1/chat/completions");
  EXPECT_EQ(request_body("gemini-2.5-flash", "QUJD", "image/png"),
            R"({"max_tokens":256,"messages":[{"content":[{"text":"Describe this image concisely in 1-3 sentences. )"
            R"(Focus on: any visible text, key UI elements or objects, and anything the user is likely asking about.",)"
            R"("type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user"}],)"
            R"("model":"gemini-2.5-flash","temperature":0.2})");
  const std::string key = cache_key("m", "QUJD");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(key, cache_key("m2", "QUJD"));
  EXPECT_NE(key, cache_key("m", "QUJE"));
}

TEST(VlmCache, EvictsTheLeastRecentlyUsedAndAHitRefreshes) {
  VlmDescriptionCache cache(3);
  cache.put("a", "A");
  cache.put("b", "B");
  cache.put("c", "C");
  EXPECT_EQ(cache.get("a"), "A");  // a is now the newest
  cache.put("d", "D");             // evicts b
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.get("c"), "C");
  cache.put("a", "A2");            // a replaced and refreshed
  cache.put("e", "E");             // evicts d
  EXPECT_EQ(cache.get("d"), std::nullopt);
  EXPECT_EQ(cache.get("a"), "A2");
  EXPECT_EQ(cache.size(), 3u);
}

TEST(AcpImages, PlaceholdersAndTheThreadName) {
  EXPECT_EQ(acp::vlm_thread_name(1), "vlm-describe-1");
  EXPECT_EQ(acp::vlm_thread_name(12), "vlm-describe-12");
  EXPECT_EQ(acp::vlm_thread_name(123), "vlm-describe-12");
  EXPECT_EQ(acp::no_proxy_placeholder(2),
            "[Image #2 could not be sent (tolvane not configured) — please configure proxy.tolvane or use a "
            "vision-capable model.]");
  EXPECT_EQ(acp::describe_failed_placeholder(1, "vlm api returned no description"),
            "[Image #1 could not be described automatically (vlm api returned no description) — please retype your "
            "question with the image's key contents in text.]");
  EXPECT_EQ(acp::unreadable_image_placeholder(3, "bad"),
            "[Image #3 could not be read (bad) — please retype your question with the image's key contents in text.]");

  // Without credentials nothing is sent; an unknown media type is refused
  // before any road.
  auto none = acp::image_block_for({"QUJD", "image/png"}, 0, false, std::nullopt);
  EXPECT_EQ(none, runtime::session::ContentBlock::text(acp::no_proxy_placeholder(1)));
  auto bmp = acp::image_block_for({"QUJD", "image/bmp"}, 1, true, std::nullopt);
  EXPECT_EQ(bmp, runtime::session::ContentBlock::text(
                     acp::unreadable_image_placeholder(2, "unsupported media type image/bmp")));
  auto junk = acp::image_block_for({"!!not base64!!", "image/png"}, 0, true, std::nullopt);
  const auto* text = std::get_if<runtime::session::TextBlock>(&junk);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text.starts_with("[Image #1 could not be read (")) << text->text;
}

}  // namespace
}  // namespace velq::vlm_describe
