/*
 * Checks that MCP records read from JSON give exactly the expected record or the exact error text.
 * The tables go through run_cases, which feeds a row to the text, bytes and value readers; a
 * second expectation in a row applies to the parsed value alone. Small builders fill in the absent
 * members to keep rows short. Columns in the errors count characters of that row's input, so
 * changing an input means counting again. The tests near the end call the prompt content and list
 * readers directly.
 */
#include "read_support.h"

namespace {

using namespace mcp_test;
namespace mm = runtime::mcp_server_manager;

// Shared by the rows that add a position and by the value reader, which has none to report.
const char* kUntaggedContent = "data did not match any variant of untagged enum McpPromptContent";

// All three members are required, but capabilities may be any JSON value, so null counts as
// present. The record may also be written as an array with its members in order, and then none may
// be left out.
TEST(McpInitializeResultRead, Cases) {
  using R = mm::McpInitializeResult;
  // A missing field is reported at the closing brace of the object that lacks it. Without
  // capabilities that is the outer brace at column 63, the end of the input; without version it is
  // the inner brace at column 66, one before the end. A wrong scalar is reported at its last
  // character, as with null at column 58.
  const std::vector<Case<R>> cases = {
      {"extra key ignored",
       R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"},"instructions":"hi"})",
       ok(R{"2025-03-26", J(R"({"tools":{}})"), {"s", "1"}})},
      {"capabilities null is a value", R"({"protocolVersion":"v","capabilities":null,"serverInfo":{"name":"s","version":"1"}})",
       ok(R{"v", nullptr, {"s", "1"}})},
      {"capabilities missing", R"({"protocolVersion":"v","serverInfo":{"name":"s","version":"1"}})",
       fail("missing field `capabilities` at line 1 column 63")},
      {"server info without version", R"({"protocolVersion":"v","capabilities":{},"serverInfo":{"name":"s"}})",
       fail("missing field `version` at line 1 column 66")},
      {"server info null", R"({"protocolVersion":"v","capabilities":{},"serverInfo":null})",
       fail("invalid type: null, expected struct McpInitializeServerInfo at line 1 column 58")},
      {"array form", R"(["v",{},{"name":"s","version":"1"}])", ok(R{"v", J("{}"), {"s", "1"}})},
      {"array form short", R"(["v",{}])",
       fail("invalid length 2, expected struct McpInitializeResult with 3 elements at line 1 column 8")},
      {"server info array form short", R"(["v",{},["s"]])",
       fail("invalid length 1, expected struct McpInitializeServerInfo with 2 elements at line 1 column 13")},
  };
  run_cases(cases);
}

// A tool with only a name; its four optional members are absent.
mm::McpTool tool(std::string name) { return mm::McpTool{std::move(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt}; }

// Only the name is required. A null optional member reads the same as one left out, unknown keys
// are ignored, and the schema, annotations and _meta are kept as raw JSON whatever their kind.
TEST(McpToolRead, Cases) {
  using T = mm::McpTool;
  // In the row with two bad members the text reader stops at the 7 in column 9. The parsed value
  // offers description before name, so there the 5 is what fails. The array form needs all five
  // places, with null for what is absent.
  const std::vector<Case<T>> cases = {
      {"name only", R"({"name":"x"})", ok(tool("x"))},
      {"nulls are absent", R"({"name":"x","description":null,"inputSchema":null})", ok(tool("x"))},
      {"unknown keys skipped", R"({"name":"x","title":"T","outputSchema":{"type":"object"}})", ok(tool("x"))},
      {"all members", R"({"name":"x","description":"d","inputSchema":{"type":"object"},"annotations":[1],"_meta":"m"})",
       ok(T{"x", "d", J(R"({"type":"object"})"), J("[1]"), J(R"("m")")})},
      {"keys are case-sensitive", R"({"Name":"x"})", fail("missing field `name` at line 1 column 12")},
      // Text reads in written order, a value in byte order of the keys.
      {"first failing member", R"({"name":7,"description":5})",
       fail("invalid type: integer `7`, expected a string at line 1 column 9"),
       fail("invalid type: integer `5`, expected a string")},
      {"array form", R"(["x",null,null,null,null])", ok(tool("x"))},
      {"array form short", R"(["x"])", fail("invalid length 1, expected struct McpTool with 5 elements at line 1 column 5")},
  };
  run_cases(cases);
}

// The page is read as a whole: one bad tool fails it, and the good tools before it are not
// returned. The tool list itself must be present and must be an array, while the cursor may be
// missing or null.
TEST(McpListToolsResultRead, Cases) {
  using R = mm::McpListToolsResult;
  // A repeated key is refused as soon as its second name has been read: the column 41 is the
  // closing quote of the second "nextCursor", before its value is looked at. The parsed value has
  // only the later entry left, so it reads as "b".
  const std::vector<Case<R>> cases = {
      {"empty list", R"({"tools":[]})", ok(R{{}, std::nullopt})},
      {"cursor null", R"({"tools":[],"nextCursor":null})", ok(R{{}, std::nullopt})},
      {"two tools and a cursor", R"({"tools":[{"name":"a"},{"name":"b"}],"nextCursor":"c2"})",
       ok(R{{tool("a"), tool("b")}, "c2"})},
      {"tools missing", R"({"nextCursor":"c"})", fail("missing field `tools` at line 1 column 18")},
      {"tools null", R"({"tools":null})", fail("invalid type: null, expected a sequence at line 1 column 13")},
      {"an element of the wrong kind fails the page", R"({"tools":[{"name":"a"},5]})",
       fail("invalid type: integer `5`, expected struct McpTool at line 1 column 24")},
      {"a tool without a name fails the page", R"({"tools":[{"description":"d"}]})",
       fail("missing field `name` at line 1 column 29")},
      {"cursor twice", R"({"tools":[],"nextCursor":"a","nextCursor":"b"})",
       fail("duplicate field `nextCursor` at line 1 column 41"), ok(R{{}, "b"})},
  };
  run_cases(cases);
}

// Arguments are passed on without a check of their kind, so [1] is kept as it is. Null arguments
// count as absent, which differs from an empty object.
TEST(McpToolCallParamsRead, Cases) {
  using P = mm::McpToolCallParams;
  const std::vector<Case<P>> cases = {
      {"name and arguments", R"({"name":"read_file","arguments":{"path":"a"}})", ok(P{"read_file", J(R"({"path":"a"})"), std::nullopt})},
      {"arguments null", R"({"name":"x","arguments":null})", ok(P{"x", std::nullopt, std::nullopt})},
      {"arguments not an object are kept", R"({"name":"x","arguments":[1],"_meta":{"k":1}})",
       ok(P{"x", J("[1]"), J(R"({"k":1})")})},
      {"no name", R"({"arguments":{}})", fail("missing field `name` at line 1 column 16")},
      {"array form short", R"(["x",{}])",
       fail("invalid length 2, expected struct McpToolCallParams with 3 elements at line 1 column 8")},
  };
  run_cases(cases);
}

// The type has a field of its own, and the remaining members live in a map keyed by name. The text
// is therefore stored under "text" and not in a dedicated field.
mm::McpToolCallContent text_item(std::string text) {
  return mm::McpToolCallContent{"text", {{"text", nlohmann::json(std::move(text))}}};
}

// Members other than type are carried through untouched, including null ones such as x, so item
// kinds unknown to the reader lose nothing.
TEST(McpToolCallContentRead, Cases) {
  using C = mm::McpToolCallContent;
  // Unlike the other records this one has no array form. The refusal comes before the opening
  // bracket is consumed, hence column 0. Repeating type is an error in text, because it is a
  // declared field, whereas a repeated pass-through member simply takes the later value.
  const std::vector<Case<C>> cases = {
      {"text item", R"({"type":"text","text":"hi"})", ok(text_item("hi"))},
      {"other members pass through", R"({"mimeType":"image/png","type":"image","data":"QQ==","x":null})",
       ok(C{"image", {{"data", "QQ=="}, {"mimeType", "image/png"}, {"x", nullptr}}})},
      {"type missing", R"({"text":"hi"})", fail("missing field `type` at line 1 column 13")},
      {"type null", R"({"type":null})", fail("invalid type: null, expected a string at line 1 column 12")},
      {"an array is no item", R"(["text","hi"])",
       fail("invalid type: sequence, expected struct McpToolCallContent at line 1 column 0")},
      {"type twice", R"({"type":"text","type":"image"})", fail("duplicate field `type` at line 1 column 21"),
       ok(C{"image", {}})},
      {"another member twice keeps the later", R"({"type":"text","text":"a","text":"b"})", ok(text_item("b"))},
  };
  run_cases(cases);
}

// An empty object is a valid result with no content. Leaving content out is allowed but writing
// null is not, while a null isError does count as absent.
TEST(McpToolCallResultRead, Cases) {
  using R = mm::McpToolCallResult;
  // The length in the short-array errors is not the number of elements given: both [] and [[]]
  // must say 3, and only the column tells them apart. Four elements are needed for success, and
  // null serves for the last three.
  const std::vector<Case<R>> cases = {
      {"empty object", R"({})", ok(R{})},
      {"full", R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"a":1},"isError":true,"_meta":{}})",
       ok(R{{text_item("x")}, J(R"({"a":1})"), true, J("{}")})},
      {"content null", R"({"content":null})", fail("invalid type: null, expected a sequence at line 1 column 15")},
      {"isError a string", R"({"isError":"yes"})",
       fail("invalid type: string \"yes\", expected a boolean at line 1 column 16")},
      {"isError null", R"({"isError":null})", ok(R{})},
      {"an item that fails fails the result", R"({"content":[{"type":"text","text":"x"},{"text":"y"}]})",
       fail("missing field `type` at line 1 column 51")},
      {"array form: empty", R"([])",
       fail("invalid length 3, expected struct McpToolCallResult with 4 elements at line 1 column 2")},
      {"array form: content only", R"([[]])",
       fail("invalid length 3, expected struct McpToolCallResult with 4 elements at line 1 column 4")},
      {"array form: four elements", R"([[],null,null,null])", ok(R{})},
  };
  run_cases(cases);
}

// A resource with only its uri; the five optional members are absent.
mm::McpResource resource(std::string uri) {
  return mm::McpResource{std::move(uri), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

TEST(McpResourceRecordsRead, Cases) {
  // An empty annotations object is kept as {}, so it stays distinct from null, which reads as
  // absent. In the array form the order is that of the record's fields, with mimeType fourth and
  // annotations fifth.
  const std::vector<Case<mm::McpResource>> resources = {
      {"uri only", R"({"uri":"file:///a"})", ok(resource("file:///a"))},
      {"uri missing", R"({"name":"a"})", fail("missing field `uri` at line 1 column 12")},
      {"nulls are absent", R"({"uri":"u","name":null,"annotations":null,"_meta":null})", ok(resource("u"))},
      {"empty annotations survive", R"({"uri":"u","annotations":{},"mimeType":"text/plain"})",
       ok(mm::McpResource{"u", std::nullopt, std::nullopt, "text/plain", J("{}"), std::nullopt})},
      {"name a number", R"({"uri":"u","name":3})", fail("invalid type: integer `3`, expected a string at line 1 column 19")},
      {"array form", R"(["u",null,null,null,null,null])", ok(resource("u"))},
      {"array form short", R"(["u"])",
       fail("invalid length 1, expected struct McpResource with 6 elements at line 1 column 5")},
  };
  run_cases(resources);

  using L = mm::McpListResourcesResult;
  // The second resource is an empty object ending at column 28, so that is where the missing uri
  // is reported. The good resource before it does not rescue the page.
  const std::vector<Case<L>> lists = {
      {"empty page", R"({"resources":[],"nextCursor":null})", ok(L{{}, std::nullopt})},
      {"resources missing", R"({})", fail("missing field `resources` at line 1 column 2")},
      {"resources null", R"({"resources":null})", fail("invalid type: null, expected a sequence at line 1 column 17")},
      {"a bad resource fails the page", R"({"resources":[{"uri":"a"},{}]})",
       fail("missing field `uri` at line 1 column 28")},
  };
  run_cases(lists);

  using C = mm::McpResourceContents;
  using RR = mm::McpReadResourceResult;
  // Text and blob do not exclude each other: an item may have both or neither, and the reader
  // leaves the choice to its caller. Only the uri is required.
  const std::vector<Case<RR>> reads = {
      {"text and blob both kept", R"({"contents":[{"uri":"u","text":"t","blob":"YQ=="}]})",
       ok(RR{{C{"u", std::nullopt, "t", "YQ==", std::nullopt}}})},
      {"neither", R"({"contents":[{"uri":"u"}]})", ok(RR{{C{"u", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}})},
      {"contents null", R"({"contents":null})", fail("invalid type: null, expected a sequence at line 1 column 16")},
      {"empty array", R"([])",
       fail("invalid length 0, expected struct McpReadResourceResult with 1 element at line 1 column 2")},
      {"a bad item after a good one", R"({"contents":[{"uri":"u"},{"uri":1}]})",
       fail("invalid type: integer `1`, expected a string at line 1 column 33")},
      {"contents item array form short", R"({"contents":[["u"]]})",
       fail("invalid length 1, expected struct McpResourceContents with 5 elements at line 1 column 18")},
  };
  run_cases(reads);
}

// Wraps either content form; the text or resource passed in converts to McpPromptContent.
mm::McpPromptMessage message(std::string role, mm::McpPromptContent content) {
  return mm::McpPromptMessage{std::move(role), std::move(content)};
}

TEST(McpPromptRecordsRead, Cases) {
  using P = mm::McpPrompt;
  using A = mm::McpPromptArgument;
  // Missing or null arguments give no list, while [] gives a list that is present and empty, and
  // the two must not compare equal. An object in place of the list is reported before its opening
  // brace is consumed, so column 24 is the colon in front of it.
  const std::vector<Case<P>> prompts = {
      {"name only", R"({"name":"p","title":"T","_meta":{}})", ok(P{"p", std::nullopt, std::nullopt})},
      {"arguments null", R"({"name":"p","arguments":null})", ok(P{"p", std::nullopt, std::nullopt})},
      {"arguments empty", R"({"name":"p","arguments":[]})", ok(P{"p", std::nullopt, std::vector<A>{}})},
      {"arguments an object", R"({"name":"p","arguments":{}})",
       fail("invalid type: map, expected a sequence at line 1 column 24")},
      {"argument required null", R"({"name":"p","arguments":[{"name":"a","required":null,"description":"d"}]})",
       ok(P{"p", std::nullopt, std::vector<A>{A{"a", "d", std::nullopt}}})},
      {"argument required a string", R"({"name":"p","arguments":[{"name":"a","required":"true"}]})",
       fail("invalid type: string \"true\", expected a boolean at line 1 column 54")},
      {"array form needs all three", R"(["p",null])",
       fail("invalid length 2, expected struct McpPrompt with 3 elements at line 1 column 10")},
      {"argument array form short", R"({"name":"p","arguments":[["a",null]]})",
       fail("invalid length 2, expected struct McpPromptArgument with 3 elements at line 1 column 35")},
  };
  run_cases(prompts);

  using L = mm::McpListPromptsResult;
  const std::vector<Case<L>> lists = {
      {"empty page", R"({"prompts":[]})", ok(L{{}, std::nullopt})},
      {"cursor null", R"({"prompts":[],"nextCursor":null})", ok(L{{}, std::nullopt})},
      {"prompts missing", R"({"nextCursor":"c"})", fail("missing field `prompts` at line 1 column 18")},
      {"prompts null", R"({"prompts":null})", fail("invalid type: null, expected a sequence at line 1 column 15")},
  };
  run_cases(lists);

  using G = mm::McpGetPromptResult;
  // The description may be missing but messages may not. Column 99 is the closing brace of the
  // second message, which has no content; the complete first message is discarded with it.
  const std::vector<Case<G>> gets = {
      {"no description", R"({"messages":[]})", ok(G{std::nullopt, {}})},
      {"messages missing", R"({"description":"d"})", fail("missing field `messages` at line 1 column 19")},
      {"one bad message fails all",
       R"({"description":"d","messages":[{"role":"user","content":{"type":"text","text":"a"}},{"role":"user"}]})",
       fail("missing field `content` at line 1 column 99")},
  };
  run_cases(gets);
}

// Content has two forms, tried in order. The text form needs a string type and a string text;
// failing that, the resource form needs a string type and a resource of any kind, even null. The
// type's value has no say in the choice, so "image" with a text still reads as text.
TEST(McpPromptMessageRead, ContentForms) {
  using M = mm::McpPromptMessage;
  // When neither form fits, the position is the closing brace of the whole message and not the
  // spot inside content. The column therefore equals the length of the input: 30 for a null
  // content, for example.
  auto untagged = [](std::size_t column) { return fail(std::string(kUntaggedContent) + " at line 1 column " + std::to_string(column)); };
  // The repeated text rows show the fallback at work. In text input the second "text" spoils the
  // text form, so the resource 0 is taken if there is one and the read fails if there is none. The
  // parsed value holds just "b" and matches the text form in both rows.
  const std::vector<Case<M>> cases = {
      {"text form", R"({"role":"user","content":{"type":"text","text":"hello"}})",
       ok(message("user", mm::McpPromptText{"text", "hello"}))},
      {"type does not choose the form", R"({"role":"assistant","content":{"type":"image","text":"x"}})",
       ok(message("assistant", mm::McpPromptText{"image", "x"}))},
      {"resource form", R"({"role":"user","content":{"type":"resource","resource":{"uri":"u"}}})",
       ok(message("user", mm::McpPromptResource{"resource", J(R"({"uri":"u"})")}))},
      {"resource null", R"({"role":"user","content":{"type":"resource","resource":null}})",
       ok(message("user", mm::McpPromptResource{"resource", nullptr}))},
      {"text and resource: text wins", R"({"role":"user","content":{"type":"t","text":"a","resource":1}})",
       ok(message("user", mm::McpPromptText{"t", "a"}))},
      {"text a number falls to resource", R"({"role":"user","content":{"type":"t","text":5,"resource":{}}})",
       ok(message("user", mm::McpPromptResource{"t", J("{}")}))},
      {"text a number without resource", R"({"role":"user","content":{"type":"t","text":5}})", untagged(47)},
      {"image content", R"({"role":"user","content":{"type":"image","data":"QQ==","mimeType":"image/png"}})",
       untagged(79)},
      {"an array", R"({"role":"user","content":["text","hello"]})", untagged(42)},
      {"null", R"({"role":"user","content":null})", untagged(30)},
      {"a string", R"({"role":"user","content":"hi"})", untagged(30)},
      {"type only", R"({"role":"user","content":{"type":"text"}})", untagged(41)},
      {"type a number", R"({"role":"user","content":{"type":1,"text":"a","resource":{}}})", untagged(61)},
      // A parsed value keeps only the last "text"; text input sees both.
      {"text twice", R"({"role":"user","content":{"type":"t","text":"a","text":"b"}})", untagged(60),
       ok(message("user", mm::McpPromptText{"t", "b"}))},
      {"text twice with a resource", R"({"role":"user","content":{"type":"t","text":"a","text":"b","resource":0}})",
       ok(message("user", mm::McpPromptResource{"t", 0})), ok(message("user", mm::McpPromptText{"t", "b"}))},
      {"syntax error inside content", R"({"role":"user","content":{"type":"t",}})",
       fail("trailing comma at line 1 column 38")},
      {"neither role nor content", R"({})", fail("missing field `role` at line 1 column 2")},
      {"no content", R"({"role":"user"})", fail("missing field `content` at line 1 column 15")},
  };
  // run_cases asserts that its input parses as JSON, so the row with the syntax error would fail
  // there. It is left out of the loop and its input is read as text below.
  for (const auto& c : cases) {
    if (c.name == "syntax error inside content") continue;  // not a value
    run_cases(std::vector<Case<M>>{c});
  }
  auto syntax = mm::read_text<M>(R"({"role":"user","content":{"type":"t",}})");
  ASSERT_FALSE(syntax.has_value());
  // Broken JSON keeps its own message and is not turned into the "did not match" error. Column 38
  // is the brace right after the comma, before the message has ended.
  EXPECT_EQ(syntax.error(), "trailing comma at line 1 column 38");
}

// Content can also be read on its own, outside a message, with the same two forms.
TEST(McpPromptContentRead, OwnReaders) {
  auto text = mm::read_prompt_content_text(R"({"type":"text","text":"a"})");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, mm::McpPromptContent(mm::McpPromptText{"text", "a"}));
  auto value = mm::read_prompt_content_value(J(R"({"type":"r","resource":[1]})"));
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value, mm::McpPromptContent(mm::McpPromptResource{"r", J("[1]")}));
  auto none = mm::read_prompt_content_value(J("null"));
  ASSERT_FALSE(none.has_value());
  // Null fits neither form, and a parsed value has no position, so the bare text is expected.
  EXPECT_EQ(none.error(), kUntaggedContent);
}

// These readers take a top-level array of records without a page object around it. As with a page,
// the first bad element fails the whole list.
TEST(McpRecordLists, ReadElementByElement) {
  auto tools = mm::read_list_text<mm::McpTool>(R"([{"name":"a"},{"name":"b"}])");
  ASSERT_TRUE(tools.has_value()) << tools.error();
  EXPECT_EQ(tools->size(), 2u);
  auto bad = mm::read_list_value<mm::McpPromptArgument>(J(R"([{"name":"a"},{}])"));
  ASSERT_FALSE(bad.has_value());
  // The error names the missing field but not the index of the element that lacks it.
  EXPECT_EQ(bad.error(), "missing field `name`");
  // The braces are an empty span of zero bytes here, not the JSON text {} or [].
  auto empty = mm::read_list_bytes<mm::McpResource>({});
  ASSERT_FALSE(empty.has_value());  // no JSON at all
}

// Lists read from a value reserve their room up front, bounded by the
// record's cap; a small list gets exactly its own size.
TEST(McpRecordLists, ValueListsReserveTheirCount) {
  // Three tools make the reservation visible: growing one element at a time in libstdc++ takes the
  // capacity through 1, 2 and 4, so it would end at 4 instead of 3.
  nlohmann::json page = J(R"({"tools":[{"name":"a"},{"name":"b"},{"name":"c"}]})");
  auto result = mm::read_value<mm::McpListToolsResult>(page);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->tools.capacity(), 3u);
}

}  // namespace
