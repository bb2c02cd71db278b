// McpServerManager's resource and prompt operations over scripted
// connections: paging, the one retry after a transport failure or a
// time-out, and which failures reset the server.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_connection.h"
#include "runtime/mcp/manager.h"

namespace {

using namespace mcp_test;
namespace cfg = runtime::config;
using E = mm::McpServerManagerError;
using K = mm::IoErrorKind;
using Fixture = ScriptedManager;

// The body of a resources/list reply. No cursor leaves nextCursor out, while an empty one is
// written as `"nextCursor":""`, a difference the paging depends on. The texts are pasted in
// unescaped, so they may hold no quotes or backslashes.
std::string resources_page(const std::vector<std::string>& uris, std::optional<std::string> cursor = std::nullopt) {
  std::string body = R"("result":{"resources":[)";
  for (std::size_t i = 0; i < uris.size(); ++i) body += std::string(i ? "," : "") + R"({"uri":")" + uris[i] + "\"}";
  body += "]";
  if (cursor) body += R"(,"nextCursor":")" + *cursor + "\"";
  return body + "}";
}

std::vector<std::string> uris_of(const mm::McpListResourcesResult& result) {
  std::vector<std::string> out;
  for (const auto& r : result.resources) out.push_back(r.uri);
  return out;
}

// Only an absent nextCursor ends the paging: the second page brings no resources and an empty
// cursor, and a third request still follows.
TEST(McpListing, PagesAreFollowedAndJoinedInOrder) {
  Fixture f;
  f.script.push("resources/list", Step::reply(resources_page({"a://1", "a://2"}, "c1")));
  f.script.push("resources/list", Step::reply(resources_page({}, "")));  // empty page, empty cursor: go on
  f.script.push("resources/list", Step::reply(resources_page({"a://3"})));
  auto listed = f.manager->list_resources("x");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(uris_of(*listed), (std::vector<std::string>{"a://1", "a://2", "a://3"}));
  // The joined result has no cursor left to follow, whatever the pages before the last one
  // carried.
  EXPECT_FALSE(listed->next_cursor);
  auto pages = f.sent("resources/list");
  ASSERT_EQ(pages.size(), 3u);
  // The first request leaves the cursor member out; the third sends the empty one back as it came.
  EXPECT_EQ(pages[0].params, "{}");
  EXPECT_EQ(pages[1].params, R"({"cursor":"c1"})");
  EXPECT_EQ(pages[2].params, R"({"cursor":""})");
  // Each page is a request with an id of its own, taken from the manager's single counter.
  EXPECT_EQ(pages[1].id, pages[0].id + 1);
  EXPECT_EQ(pages[2].id, pages[1].id + 1);
}

// Time-outs and transport failures reset the server and are retried once. An unreadable or
// incomplete reply resets it without a retry, and a JSON-RPC error does neither, because the
// server is evidently still talking.
TEST(McpListing, FailuresRetriesAndResets) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string message;  // empty: succeeds
    // Counts resources/list requests only; the handshakes after a reset are left out.
    std::size_t requests;
    // One for each reset, since the fixture is still alive when this is compared.
    int shutdowns;
    std::vector<std::string> uris;
  };
  const std::vector<Case> cases = {
      {"error beside a result: no reset, no retry",
       {Step::reply(R"("error":{"code":-32601,"message":"nope"},"result":{"resources":[]})")},
       "MCP server `x` returned JSON-RPC error for resources/list: nope (-32601)",
       1,
       0,
       {}},
      {"neither result nor error: one reset, no retry",
       {Step::reply("")},
       "MCP server `x` returned invalid response for resources/list: missing result payload",
       1,
       1,
       {}},
      {"unreadable reply: one reset, no retry",
       {Step::fail(K::InvalidData, "bad json")},
       "MCP server `x` returned invalid response for resources/list: bad json",
       1,
       1,
       {}},
      {"time-out on the second page: start over from the first",
       {Step::reply(resources_page({"a://1"}, "c")), Step::hang(), Step::reply(resources_page({"a://9"}))},
       "",
       3,
       1,
       {"a://9"}},
      {"time-outs in both attempts",
       {Step::hang(), Step::hang()},
       "MCP server `x` timed out after 40 ms while handling resources/list",
       2,
       2,
       {}},
      {"transport failure, then a good listing",
       {Step::fail(K::BrokenPipe, "Broken pipe"), Step::reply(resources_page({"a://1"}))},
       "",
       2,
       1,
       {"a://1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so the counters begin at zero and no step is left over.
    Fixture f;
    for (const Step& s : c.steps) f.script.push("resources/list", s);
    auto listed = f.manager->list_resources("x");
    if (c.message.empty()) {
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_EQ(uris_of(*listed), c.uris);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message(), c.message);
    }
    EXPECT_EQ(f.sent("resources/list").size(), c.requests);
    EXPECT_EQ(f.script.shutdowns, c.shutdowns);
    if (c.requests > 1 && c.message.empty()) {
      // The retry begins with no cursor.
      EXPECT_EQ(f.sent("resources/list").back().params, "{}");
    }
  }
}

// Both refusals come before a connection is opened, so no connect is counted and the next request
// id is still 1.
TEST(McpListing, UnknownAndRefusedServersAreNotReset) {
  Fixture f;
  auto unknown = f.manager->list_prompts("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown MCP server `nope`");
  ASSERT_TRUE(f.manager->disable_server("x"));
  auto refused = f.manager->list_prompts("x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<E::PermanentlyFailed>());
  EXPECT_EQ(f.script.connections, 0);
  EXPECT_EQ(f.manager->next_request_id(), 1u);
}

// The second page is asked for with the cursor of the first, as for resources. A prompt may come
// with or without arguments.
TEST(McpListing, PromptsAreListedTheSameWay) {
  Fixture f;
  f.script.push("prompts/list", Step::reply(R"("result":{"prompts":[{"name":"p1"}],"nextCursor":"n"})"));
  f.script.push("prompts/list", Step::reply(R"("result":{"prompts":[{"name":"p2","arguments":[]}]})"));
  auto listed = f.manager->list_prompts("x");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->prompts.size(), 2u);
  EXPECT_EQ(listed->prompts[0].name, "p1");
  EXPECT_EQ(listed->prompts[1].name, "p2");
  EXPECT_EQ(f.sent("prompts/list")[1].params, R"({"cursor":"n"})");
}

// Single requests follow the same retry rule as listings: the broken pipe costs one attempt, and
// the second sends the same params on a new connection.
TEST(McpFetch, ReadAndGetSendTheirParamsAndRetryOnce) {
  Fixture f;
  f.script.push("resources/read", Step::fail(K::BrokenPipe, "Broken pipe"));
  f.script.push("resources/read", Step::reply(R"("result":{"contents":[{"uri":"a://1","text":"hi"}]})"));
  auto read = f.manager->read_resource("x", "a://1");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->contents.size(), 1u);
  EXPECT_EQ(read->contents[0].text, "hi");
  auto reads = f.sent("resources/read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].params, R"({"uri":"a://1"})");
  EXPECT_EQ(f.script.connections, 2);  // the retry starts the server afresh

  f.script.push("prompts/get", Step::reply(R"("result":{"messages":[{"role":"user","content":{"type":"text","text":"t"}}]})"));
  // nlohmann::json keeps object keys sorted by default, so `b` given first is written after `a`.
  auto prompt = f.manager->get_prompt("x", "p", nlohmann::json{{"b", 1}, {"a", "z"}});
  ASSERT_TRUE(prompt) << prompt.error().message();
  EXPECT_FALSE(prompt->description);
  EXPECT_EQ(prompt->messages.size(), 1u);
  EXPECT_EQ(f.sent("prompts/get")[0].params, R"({"name":"p","arguments":{"a":"z","b":1}})");

  f.script.push("prompts/get", Step::reply(R"("error":{"code":-32602,"message":"bad args"})"));
  // No arguments means the member is left out, not sent as null. The JSON-RPC error is final, so
  // one queued reply is enough.
  auto refused = f.manager->get_prompt("x", "p", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "MCP server `x` returned JSON-RPC error for prompts/get: bad args (-32602)");
  EXPECT_EQ(f.sent("prompts/get")[1].params, R"({"name":"p"})");
}

// The second time-out resets the server as well, though no attempt follows it, so the next use
// starts on a new connection.
TEST(McpFetch, TimeOutsInBothAttemptsResetTwice) {
  Fixture f;
  f.script.push("prompts/get", Step::hang());
  f.script.push("prompts/get", Step::hang());
  const int before = f.script.shutdowns;
  auto got = f.manager->get_prompt("x", "p", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "MCP server `x` timed out after 40 ms while handling prompts/get");
  EXPECT_EQ(f.script.shutdowns - before, 2);
  EXPECT_EQ(f.sent("prompts/get").size(), 2u);
}

}  // namespace
