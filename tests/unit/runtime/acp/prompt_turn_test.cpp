// The prompt turn's pieces: content, usage metadata, the user texts, the
// observer's updates, the permission and question records, and the
// forwarding loop over a real line connection with a scripted delegate.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipe_connection.h"
#include "runtime/acp/prompt_turn.h"
#include "runtime/acp/sdk_server.h"

namespace acp_test {
namespace {

namespace acp = runtime::acp_sdk_server;
using json = nlohmann::json;
using acp::AcpError;
using runtime::permissions::PermissionPromptDecision;

// nlohmann turns a braced list of pairs that each start with a string into an object, so this
// helper and the next one build a content block without parsing any JSON text.
json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
json image_block(std::string data, std::string mime) {
  return {{"type", "image"}, {"data", std::move(data)}, {"mimeType", std::move(mime)}};
}

TEST(PromptContent, TextsAreTrimmedAndJoinedImagesKeepTheirOrder) {
  // The third text is blank once trimmed and must add no empty line, so the three texts give
  // "one\ntwo" and not "one\n\ntwo". Images sit between the texts to show that the two kinds are
  // gathered apart, each in block order.
  auto content = acp::extract_content_from_blocks(
      json::array({text_block("  one \n"), image_block("iVBORw0", ""), text_block(" \t "), text_block("two"),
                   image_block("/9j/4AAQ", ""), image_block("R0lGODlh", ""), image_block("UklGRiQ", ""),
                   image_block("abc", ""), image_block("iVBORw0", "image/x-mine")}));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->text, "one\ntwo");
  std::vector<std::string> mimes;
  for (const auto& image : content->images) mimes.push_back(image.mime_type);
  // An image sent with an empty type gets one from the first characters of its data: "iVBORw0"
  // gives image/png, "/9j/" image/jpeg, "R0lGOD" image/gif and "UklGR" image/webp. Data that fits
  // none of them, such as "abc", falls back to image/png. A type that was sent wins over the data,
  // so the last image keeps image/x-mine although it starts like a PNG.
  EXPECT_EQ(mimes, (std::vector<std::string>{"image/png", "image/jpeg", "image/gif", "image/webp", "image/png",
                                             "image/x-mine"}));
  EXPECT_EQ(content->images[0].data, "iVBORw0");

  // One image is enough for a prompt; the text then stays an empty string and is no reason to
  // refuse it.
  auto images_only = acp::extract_content_from_blocks(json::array({image_block("iVBORw0", "image/png")}));
  ASSERT_TRUE(images_only.has_value());
  EXPECT_EQ(images_only->text, "");
  EXPECT_EQ(images_only->images.size(), 1u);

  const AcpError empty =
      AcpError::invalid_params("prompt must include at least one non-empty text or image content block");
  // A prompt can be empty in two ways: it has no blocks, or its blocks trim to nothing. Both must
  // give the same error, compared as a whole value and not just by its text.
  for (const json& blocks : {json::array(), json::array({text_block("  "), text_block("")})}) {
    auto refused = acp::extract_content_from_blocks(blocks);
    ASSERT_FALSE(refused.has_value()) << blocks.dump();
    EXPECT_EQ(refused.error(), empty);
  }
}

// Every block the model cannot take as it is still reaches it as a line.
TEST(PromptContent, ResourcesAndAudioBecomeTextInBlockOrder) {
  struct Case {
    json block;
    std::string text;
  };
  // The rows differ by what is absent. An empty name is replaced by the URI, and a link without a
  // mimeType loses the bracketed part, while a blob without one is called "binary". The byte count
  // is the decoded size of the base64 text: 8 characters with two "=" give 6 - 2 = 4 bytes, and
  // with one "=" they give 6 - 1 = 5.
  const std::vector<Case> cases = {
      {{{"type", "resource_link"}, {"uri", "file:///w/a.md"}, {"name", "a.md"}, {"mimeType", "text/markdown"}},
       "[Resource link: a.md <file:///w/a.md> (text/markdown)]"},
      {{{"type", "resource_link"}, {"uri", "https://x.test/y"}, {"name", ""}}, "[Resource link: https://x.test/y <https://x.test/y>]"},
      {{{"type", "resource"}, {"resource", {{"uri", "file:///w/b.txt"}, {"text", "line 1\nline 2"}}}},
       "[Resource: file:///w/b.txt]\nline 1\nline 2"},
      {{{"type", "resource"}, {"resource", {{"uri", "file:///w/c.png"}, {"mimeType", "image/png"}, {"blob", "AAECAw=="}}}},
       "[Resource file:///w/c.png (image/png, 4 bytes): binary content velq cannot read, left out]"},
      {{{"type", "resource"}, {"resource", {{"uri", "file:///w/d"}, {"blob", "AAECAwQ="}}}},
       "[Resource file:///w/d (binary, 5 bytes): binary content velq cannot read, left out]"},
      {{{"type", "resource"}}, "[Embedded resource without content: left out]"},
      {{{"type", "audio"}, {"data", "x"}, {"mimeType", "audio/wav"}}, "[Audio (audio/wav): velq cannot use audio, left out]"},
  };
  for (const Case& c : cases) {
    // Each block is sent alone, so this also shows that a replacement line counts as prompt text:
    // a prompt of nothing but audio is accepted and not refused as empty.
    auto content = acp::extract_content_from_blocks(json::array({c.block}));
    ASSERT_TRUE(content.has_value()) << c.block.dump();
    EXPECT_EQ(content->text, c.text) << c.block.dump();
  }
  // Between texts, in the order of the blocks.
  auto mixed = acp::extract_content_from_blocks(
      json::array({text_block("see"), cases[0].block, text_block("and"), cases[2].block}));
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->text, "see\n" + cases[0].text + "\nand\n" + cases[2].text);
}

// The exact strings can be compared because nlohmann::json keeps object keys sorted by default, so
// the order in which the code sets the members doesn't show in dump().
TEST(PromptUsageMeta, ExactBytesForTheOptionalMembers) {
  // With nothing set, the two token members are still written, as null, while the cost and
  // cumulative members are left out. A client can therefore count on the first two keys being
  // there.
  acp::PromptUsage bare;
  EXPECT_EQ(acp::velloq_meta_from_prompt_usage(bare).dump(),
            R"({"contextWindowTokens":null,"estimatedSessionTokens":null})");

  acp::PromptUsage full;
  full.context_window_tokens = 200000;
  full.estimated_session_tokens = 1234;
  full.cost_units = 7;
  full.cost_in_points = true;
  // The positions are input, output, total, cached read and cached write, as the expected text
  // shows. The total of 45 matches no sum of the other numbers (10 + 20 + 5 is 35), so it must be
  // passed on and not computed. The unset cached write count is written as null.
  full.cumulative = acp::CumulativeUsage{10, 20, 45, 5, std::nullopt};
  EXPECT_EQ(acp::velloq_meta_from_prompt_usage(full).dump(),
            R"({"contextWindowTokens":200000,"costCurrency":"vask_point","costUnits":7,)"
            R"("cumulativeUsage":{"cachedReadTokens":5,"cachedWriteTokens":null,"inputTokens":10,)"
            R"("outputTokens":20,"totalTokens":45},"estimatedSessionTokens":1234})");

  // The currency and the units are independent: the flag alone writes costCurrency and adds no
  // costUnits.
  acp::PromptUsage currency_only;
  currency_only.cost_in_points = true;
  EXPECT_EQ(acp::velloq_meta_from_prompt_usage(currency_only).dump(),
            R"({"contextWindowTokens":null,"costCurrency":"vask_point","estimatedSessionTokens":null})");

  acp::PromptUsage cost_only;
  // Zero is a cost that was set, so it has to appear as 0. A truth test on the number instead of
  // on its presence would drop the member.
  cost_only.cost_units = 0;
  EXPECT_EQ(acp::velloq_meta_from_prompt_usage(cost_only).dump(),
            R"({"contextWindowTokens":null,"costUnits":0,"estimatedSessionTokens":null})");

  // The counts of the turn go to the top-level "usage" and stay out of _meta, whose two members
  // remain null here. No cached write count appears in "usage", unlike in cumulativeUsage above,
  // where it is null.
  acp::PromptUsage turn;
  turn.input_tokens = 3;
  turn.output_tokens = 4;
  turn.total_tokens = 9;
  turn.cached_read_tokens = 2;
  EXPECT_EQ(acp::prompt_response(acp::PromptOutcome{acp::StopReason::EndTurn, turn}).dump(),
            R"({"_meta":{"velloq":{"contextWindowTokens":null,"estimatedSessionTokens":null}},"stopReason":"end_turn",)"
            R"("usage":{"cachedReadTokens":2,"inputTokens":3,"outputTokens":4,"totalTokens":9}})");
  // Without usage the response has neither "usage" nor "_meta", just the stop reason.
  EXPECT_EQ(acp::prompt_response(acp::PromptOutcome{acp::StopReason::Cancelled, std::nullopt}).dump(),
            R"({"stopReason":"cancelled"})");
}

TEST(UserFriendlyMessage, RulesInOrderAndTheGenericCut) {
  auto friendly = [](std::string text) { return AcpError::internal(std::move(text)).user_friendly_message(); };
  // The fixed texts are fetched through one plain trigger each and not copied here. The table
  // below thus checks which rule wins and survives a change of wording.
  const std::string too_large = friendly("context_window_blocked");
  const std::string auth = friendly("authentication failed");
  const std::string timeout = friendly("timed out");
  const std::string rate = friendly("HTTP 429");
  const std::string network = friendly("network down");
  const std::string permission = friendly("Permission denied");
  // Six different fixed texts, in English like every other text velq writes.
  const std::set<std::string> fixed = {too_large, auth, timeout, rate, network, permission};
  // A set drops duplicates, so a size of six proves that no two rules share a text.
  EXPECT_EQ(fixed.size(), 6u);
  for (const std::string& text : fixed) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass the comparison; the
    // cast makes it count as non-ASCII.
    EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << text;
  }
  EXPECT_TRUE(too_large.starts_with("[context_window_exceeded][single_request_too_large] ")) << too_large;

  struct Case {
    std::string message;
    std::string expected;
  };
  // A message that already carries the marker comes back unchanged, even though it also holds the
  // words of the timeout and authentication rules.
  const std::string marked = "[context_window_exceeded][x] timeout authentication";
  // Most rows hold the words of two or more rules, and the earlier rule must win: context window,
  // authentication, timeout, rate limit, network, permission. "Connection refused: permission"
  // therefore gives the network text. Matching ignores case, as "OAUTH" and "RateLimit" show.
  // Messages that fit no rule are quoted in the generic text.
  const std::vector<Case> cases = {
      {marked, marked},
      {"Context window blocked by a 429 timeout", too_large},
      {"OAUTH refused after a timeout", auth},
      {"connection reset, request timed out", timeout},
      {"RateLimit reached on the network", rate},
      {"Connection refused: permission", network},
      {"no permission to write", permission},
      {"boom", "An error occurred: boom\n\nTry a simpler input, or try again later."},
      {"unknown sessionId: nope",
       "An error occurred: unknown sessionId: nope\n\nTry a simpler input, or try again later."},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly(c.message), c.expected) << c.message;

  const std::string exactly_200(200, 'x');
  EXPECT_EQ(friendly(exactly_200),
            "An error occurred: " + exactly_200 + "\n\nTry a simpler input, or try again later.");
  // One byte past the limit changes the result a lot: 200 are quoted in full, but 201 are cut to
  // the first 100, not to 200.
  const std::string over(201, 'y');
  EXPECT_EQ(friendly(over),
            "An error occurred: " + std::string(100, 'y') + "\n\nTry a simpler input, or try again later.");
  // 219 bytes; the 100th character is a three-byte one and is kept whole.
  std::string mixed(99, 'a');
  // The limit and the cut use different units. This text has 99 + 40 = 139 characters, below 200,
  // but 99 + 120 = 219 bytes, so it is cut. The cut then counts characters: 99 letters and one
  // three-byte character, 102 bytes in all.
  for (int i = 0; i < 40; ++i) mixed += "错";
  EXPECT_EQ(friendly(mixed),
            "An error occurred: " + std::string(99, 'a') + "错" + "\n\nTry a simpler input, or try again later.");
}

// The notifications an observer queued, in order.
std::vector<json> drain(acp::TurnChannels& channels) {
  // The observer's side writes the same state, so the mutex is held for the whole read and the
  // clear at the end. No message can be added between the two and lost.
  std::lock_guard lock(channels.mutex);
  std::vector<json> out;
  const std::string& queued = channels.state.notifications;
  EXPECT_TRUE(queued.empty() || queued.back() == '\n') << "every message ends its line";
  // Each round takes one line and moves past its newline. For "A\nB\n" the starts are 0 and 2, and
  // the next start, 4, equals the size and ends the loop.
  for (std::size_t start = 0; start < queued.size();) {
    std::size_t end = queued.find('\n', start);
    // An unfinished last line is read up to the end of the text. Keeping npos would make end + 1
    // wrap to 0 and start the loop over without end.
    if (end == std::string::npos) end = queued.size();
    const std::string message = queued.substr(start, end - start);
    start = end + 1;
    json parsed = json::parse(message);
    EXPECT_EQ(parsed["method"], "session/update");
    // Parsing and writing again must give the same bytes, which pins the key order, the spacing
    // and the escapes of the queued text.
    EXPECT_EQ(parsed.dump(), message) << "written as the JSON value writes itself";
    out.push_back(parsed["params"]);
  }
  // Clearing makes a later call return just the messages queued after this one.
  channels.state.notifications.clear();
  return out;
}

TEST(SdkSessionObserver, EachCallbackIsOneUpdateWithDecodedToolText) {
  auto channels = std::make_shared<acp::TurnChannels>();
  {
    // The observer lives in its own block so that it is destroyed before the checks; the last
    // expectation depends on its destructor having run.
    acp::SdkSessionObserver observer("s1", channels);
    observer.on_thinking_delta("hmm");
    observer.on_text_delta("");
    // A quote, a line break, a non-ASCII letter and a control character in one text. The line
    // break matters most: messages are split at "\n", so an unescaped one would tear this message
    // in two.
    observer.on_text_delta("q\"\n\u00e9\x01");
    observer.on_tool_use("tu1", "bash", R"({"command":"ls"})");
    // This input is not JSON at all, and the call must still be announced, just without rawInput.
    observer.on_tool_use("tu2", "bash", "ls -la");
    // The output parses as a JSON array but is not an object, so it has to arrive as text with its
    // outer spaces kept.
    observer.on_tool_result("tu1", "bash", " [1, 2] ", false);
    observer.on_tool_result("tu2", "bash", "42", true);
    // No on_tool_use announced tu3, and the output is empty; the result still makes an update of
    // its own.
    observer.on_tool_result("tu3", "bash", "", false);
  }
  auto updates = drain(*channels);
  // Eight callbacks give eight updates; the empty text delta and the empty tool output are not
  // skipped.
  ASSERT_EQ(updates.size(), 8u);
  EXPECT_EQ(updates[2]["update"]["content"]["text"], "q\"\n\u00e9\x01");
  // The special text is checked already and is taken out, so later updates move down by one: 2 and
  // 3 are the tool calls, 4 to 6 the results of tu1, tu2 and tu3.
  updates.erase(updates.begin() + 2);
  for (const auto& u : updates) EXPECT_EQ(u["sessionId"], "s1");
  EXPECT_EQ(updates[0]["update"].dump(),
            R"({"content":{"text":"hmm","type":"text"},"sessionUpdate":"agent_thought_chunk"})");
  EXPECT_EQ(updates[1]["update"].dump(),
            R"({"content":{"text":"","type":"text"},"sessionUpdate":"agent_message_chunk"})");
  EXPECT_EQ(updates[2]["update"].dump(),
            R"({"rawInput":{"command":"ls"},"sessionUpdate":"tool_call","status":"in_progress","title":"bash",)"
            R"("toolCallId":"tu1"})");
  // Only objects are raw input and output (older clients' schemas take
  // nothing else); other output is the call's text content.
  EXPECT_FALSE(updates[3]["update"].contains("rawInput"));
  EXPECT_EQ(updates[4]["update"].dump(),
            R"({"content":[{"content":{"text":" [1, 2] ","type":"text"},"type":"content"}],)"
            R"("sessionUpdate":"tool_call_update","status":"completed","toolCallId":"tu1"})");
  // The last argument of on_tool_result picks the status: true gives "failed" here, false gave
  // "completed" above.
  EXPECT_EQ(updates[5]["update"]["status"], "failed");
  EXPECT_FALSE(updates[5]["update"].contains("rawOutput"));
  EXPECT_EQ(updates[5]["update"]["content"][0]["content"]["text"], "42");
  EXPECT_EQ(updates[6]["update"]["content"][0]["content"]["text"], "");
  // drain locks this same mutex and has released it by now; holding it across that call would
  // block the test.
  std::lock_guard lock(channels->mutex);
  EXPECT_TRUE(channels->state.notifications_closed) << "the observer's end closes its channel";
}

// The permission request of a call names that call: the oldest open call
// of the tool asking, as the engine runs calls in order.
TEST(SdkSessionObserver, OpenCallsNameThePermissionRequest) {
  auto channels = std::make_shared<acp::TurnChannels>();
  acp::SdkSessionObserver observer("s1", channels);
  // With no open call of the tool the answer is an empty string, not an error.
  EXPECT_EQ(channels->open_call_id("bash"), "");
  observer.on_tool_use("tu1", "bash", "{}");
  observer.on_tool_use("tu2", "read_file", "{}");
  observer.on_tool_use("tu3", "bash", "{}");
  EXPECT_EQ(channels->open_call_id("bash"), "tu1");
  EXPECT_EQ(channels->open_call_id("read_file"), "tu2");
  // A result closes its own call by id, so the next oldest bash call, tu3, takes over. The
  // read_file call opened in between is passed over because its tool differs.
  observer.on_tool_result("tu1", "bash", "", false);
  EXPECT_EQ(channels->open_call_id("bash"), "tu3");
  // A failed result closes the call just as a successful one does.
  observer.on_tool_result("tu3", "bash", "", true);
  EXPECT_EQ(channels->open_call_id("bash"), "");
  EXPECT_EQ(channels->open_call_id("read_file"), "tu2");
}

TEST(PermissionRecords, RequestIdsAndTheAnswerMapping) {
  // regex_match must cover the whole string, so this fixes the length as well: the prefix and
  // exactly 32 lowercase hex digits.
  const std::regex id_form("perm-[0-9a-f]{32}");
  const std::string a = acp::agent_call_id("perm-");
  const std::string b = acp::agent_call_id("perm-");
  EXPECT_TRUE(std::regex_match(a, id_form)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(acp::agent_call_id("ask-"), std::regex("ask-[0-9a-f]{32}")));

  runtime::permissions::PermissionRequest request;
  request.tool_name = "write_file";
  // The input is a string holding JSON. In the request it must appear as an object under rawInput
  // and not as a quoted string, while the tool name becomes the title.
  request.input = R"({"path":"a.txt"})";
  EXPECT_EQ(acp::build_acp_permission_request("s1", request, "perm-1").dump(),
            R"({"options":[{"kind":"allow_once","name":"Allow Once","optionId":"allow_once"},)"
            R"({"kind":"allow_always","name":"Allow Always","optionId":"allow_always"},)"
            R"({"kind":"reject_once","name":"Reject Once","optionId":"reject_once"},)"
            R"({"kind":"reject_always","name":"Reject Always","optionId":"reject_always"}],"sessionId":"s1",)"
            R"("toolCall":{"rawInput":{"path":"a.txt"},"status":"in_progress","title":"write_file",)"
            R"("toolCallId":"perm-1"}})");

  struct Case {
    json result;
    std::optional<PermissionPromptDecision> expected;  // none: the read fails
  };
  auto selected = [](std::string id) { return json{{"outcome", {{"outcome", "selected"}, {"optionId", id}}}}; };
  // Two option ids allow, and the match is exact: "allowed" and "Allow_once" are denials that
  // quote the id. A cancelled prompt is a denial too, and the extra _meta is ignored. The last
  // four rows lack an outcome, lack an optionId, have an outcome that is no object, or name an
  // unknown outcome; these fail while being read and never reach the mapping.
  const std::vector<Case> cases = {
      {selected("allow_once"), PermissionPromptDecision::allow()},
      {selected("allow_always"), PermissionPromptDecision::allow()},
      {selected("allowed"), PermissionPromptDecision::deny("user selected: allowed")},
      {selected("Allow_once"), PermissionPromptDecision::deny("user selected: Allow_once")},
      {selected("reject_once"), PermissionPromptDecision::deny("user selected: reject_once")},
      {selected(""), PermissionPromptDecision::deny("user selected: ")},
      {{{"outcome", {{"outcome", "cancelled"}}}, {"_meta", {{"x", 1}}}},
       PermissionPromptDecision::deny("user cancelled permission prompt")},
      {json::object(), std::nullopt},
      {{{"outcome", {{"outcome", "selected"}}}}, std::nullopt},
      {{{"outcome", "selected"}}, std::nullopt},
      {{{"outcome", {{"outcome", "maybe"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = acp::read_permission_outcome(c.result);
    // This has to stop the test on a mismatch, because the lines below dereference both optionals.
    // Rows that expect a failed read end at the continue.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.result.dump();
    if (!read) continue;
    auto decision = acp::map_permission_response(*read);
    EXPECT_EQ(decision.allowed, c.expected->allowed) << c.result.dump();
    EXPECT_EQ(decision.reason, c.expected->reason) << c.result.dump();
  }
}

TEST(QuestionRecords, PayloadBytesAndReplyErrors) {
  runtime::permissions::QuestionPromptRequest request;
  runtime::permissions::QuestionField pick;
  pick.id = "q1";
  pick.prompt = "Which?";
  pick.kind = runtime::permissions::QuestionKind::MultiSelect;
  pick.required = true;
  // The first option has every member and the second has no description, so that the payload shows
  // how each is written.
  pick.options = {{"A", "a", "first", true}, {"B", "b", std::nullopt, false}};
  runtime::permissions::QuestionField free;
  free.id = "q2";
  free.prompt = "Why?";
  free.kind = runtime::permissions::QuestionKind::Text;
  free.allow_custom_input = true;
  request.fields = {pick, free};
  // Absent values are written in two ways. Title, description and customInputHint appear as null,
  // but an option without a description has no such key. A text question still carries an empty
  // options array.
  EXPECT_EQ(acp::build_ask_user_question_payload("s1", "ask-1", request).dump(),
            R"({"description":null,"questions":[{"allowCustomInput":false,"customInputHint":null,"id":"q1",)"
            R"("kind":"multi_select","options":[{"description":"first","label":"A","recommended":true,"value":"a"},)"
            R"({"label":"B","recommended":false,"value":"b"}],"prompt":"Which?","required":true},)"
            R"({"allowCustomInput":true,"customInputHint":null,"id":"q2","kind":"text","options":[],"prompt":"Why?",)"
            R"("required":false}],"sessionId":"s1","title":null,"toolCallId":"ask-1"})");
  request.title = "T";
  // The request holds copies of the two fields, so the change has to go through request.fields;
  // changing the local variable would have no effect on the payload.
  request.fields[1].custom_input_hint = "say";
  auto titled = acp::build_ask_user_question_payload("s1", "ask-1", request);
  EXPECT_EQ(titled["title"], "T");
  EXPECT_EQ(titled["questions"][1]["customInputHint"], "say");

  // Three answers with q1 twice: they stay separate and in order, which is how a multi-select
  // question gets several values. A null label reads as none, a missing label is accepted, and the
  // unknown member "extra" is ignored.
  auto answers = acp::read_ask_user_question_reply(
      json::parse(R"({"answers":[{"id":"q1","value":"a","label":"A"},{"id":"q2","value":"x","label":null},)"
                  R"({"id":"q1","value":"b"}],"extra":1})"));
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), 3u);
  EXPECT_EQ((*answers)[0].label, "A");
  EXPECT_EQ((*answers)[1].label, std::nullopt);
  EXPECT_EQ((*answers)[2].value, "b");
  // An empty list is a valid reply with no answers, unlike a reply that lacks "answers".
  EXPECT_TRUE(acp::read_ask_user_question_reply(json::parse(R"({"answers":[]})"))->empty());

  struct Case {
    const char* reply;
    const char* error;
  };
  // The texts are compared exactly, so they name the place of the fault. An array reply is matched
  // by position: the 1 in [1] stands where the answers belong, hence "expected a sequence". A
  // string reply fails as the whole payload, and the 7 as a single answer.
  const std::vector<Case> errors = {
      {R"({"answers":[{"id":"q1"}]})", "deserialize: missing field `value`"},
      {R"({})", "deserialize: missing field `answers`"},
      {R"([1])", "deserialize: invalid type: integer `1`, expected a sequence"},
      {R"("no")", "deserialize: invalid type: string \"no\", expected struct AcpAskUserQuestionResponsePayload"},
      {R"({"answers":[7]})", "deserialize: invalid type: integer `7`, expected struct AcpAskUserQuestionAnswerPayload"},
  };
  for (const auto& c : errors) {
    auto read = acp::read_ask_user_question_reply(json::parse(c.reply));
    ASSERT_FALSE(read.has_value()) << c.reply;
    EXPECT_EQ(read.error(), c.error) << c.reply;
  }
}

// A delegate whose turn is a script over the observer and the bridges.
class TurnDelegate final : public acp::SdkAcpDelegate {
 public:
  using Turn = std::function<std::expected<acp::PromptOutcome, AcpError>(
      runtime::conversation::RuntimeObserver&, runtime::permissions::PermissionPrompter&,
      runtime::permissions::QuestionPrompter*)>;
  // `keep_questions` false: the question bridge is let go at once, its
  // channel closed before the turn runs.
  explicit TurnDelegate(Turn turn, bool keep_questions = true)
      : turn_(std::move(turn)), keep_questions_(keep_questions) {}

  // The folder and the servers are ignored; each session is "s1", the one id that the checks below
  // accept.
  std::expected<acp::OpenedSession, AcpError> new_session(std::filesystem::path, acp::ScopedMcpServers) override {
    return acp::OpenedSession{"s1", "/w", signal_};
  }
  // The turns in these tests come in through run_prompt_with_prompter. A prompt that took this
  // path instead would show up as an "unused" error.
  std::expected<acp::PromptOutcome, AcpError> run_prompt(const std::string&, std::string,
                                                         runtime::conversation::RuntimeObserver&,
                                                         std::optional<std::string>) override {
    return std::unexpected(AcpError::internal("unused"));
  }
  std::expected<acp::PromptOutcome, AcpError> run_prompt_with_prompter(const std::string& id, std::string,
                                                                       runtime::conversation::RuntimeObserver& observer,
                                                                       runtime::permissions::PermissionPrompter& prompter,
                                                                       std::optional<std::string>) override {
    // The id is checked before the script runs, so a prompt for an unknown session never enters
    // the test's turn. The script gets a plain pointer that the delegate still owns; it is null
    // when the bridge was not kept.
    if (id != "s1") return std::unexpected(AcpError::invalid_params("unknown sessionId: " + id));
    return turn_(observer, prompter, questions_.get());
  }
  std::expected<void, AcpError> set_question_prompter(
      const std::string& id, std::unique_ptr<runtime::permissions::QuestionPrompter> prompter) override {
    if (id != "s1") return std::unexpected(AcpError::invalid_params("unknown sessionId: " + id));
    // When the bridge is not kept, it stays in the parameter and is destroyed with it, which
    // closes the question channel before a turn begins.
    if (keep_questions_) questions_ = std::move(prompter);
    return {};
  }
  std::expected<void, AcpError> handle_slash_command(const std::string&, std::string_view prompt,
                                                     runtime::conversation::RuntimeObserver& observer) override {
    // Echoing the prompt lets a test see that the slash path was taken, and in what form the text
    // arrived.
    observer.on_text_delta("slash " + std::string(prompt));
    return {};
  }
  std::vector<acp::SessionListing> list_sessions() override { return {}; }
  bool close_session(const std::string&) override { return true; }
  std::expected<std::string, AcpError> set_model(const std::string&, const std::string&) override { return ""; }
  std::pair<std::string, std::vector<std::string>> get_model_info() override { return {}; }
  std::expected<void, AcpError> set_permission_mode(const std::string&, acp::PermissionMode) override { return {}; }
  std::expected<void, AcpError> push_images(const std::string&, const std::vector<acp::PromptImage>&) override {
    return {};
  }
  std::expected<acp::OpenedSession, AcpError> load_session(const std::string&, std::filesystem::path,
                                                           acp::ScopedMcpServers) override {
    return std::unexpected(AcpError::internal("unused"));
  }

 private:
  Turn turn_;
  bool keep_questions_ = true;
  support::AbortSignal signal_;
  std::unique_ptr<runtime::permissions::QuestionPrompter> questions_;
};

// The member order matters. The pipe's thread starts in its constructor and reaches the registry
// through this, so the registry must be built first. Members are destroyed in reverse, so the pipe
// joins its thread while the registry still exists.
struct TurnServer {
  acp::AbortRegistry registry = acp::new_abort_registry();
  PipeConnection pipe;
  explicit TurnServer(TurnDelegate::Turn turn, bool keep_questions = true)
      : pipe([this, turn = std::move(turn), keep_questions](ac::Connection& c) {
          acp::register_acp_handlers(c, acp::SdkAcpConfig{"0.1.18"},
                                     acp::SharedDelegate(std::make_unique<TurnDelegate>(turn, keep_questions)),
                                     registry);
        }) {
    // The session is opened here and its reply read, so the next line a test reads belongs to its
    // own prompt. Id 0 is used up, and the tests number their prompts from 1.
    pipe.send_json({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "session/new"}, {"params", {{"cwd", "/w"}, {"mcpServers", json::array()}}}});
    EXPECT_EQ(pipe.read_json()["result"]["sessionId"], "s1");
  }
  // This sends and does not wait. A turn may stop to ask the client something, so the test has to
  // read and answer the lines itself.
  void prompt(int id, std::string session = "s1", json blocks = json::array({text_block("go")})) {
    pipe.send_json({{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "session/prompt"},
                    {"params", {{"sessionId", session}, {"prompt", blocks}}}});
  }
};

// Takes a whole message, not the params that drain returns, and fits updates whose content is a
// single text block. A tool_call has no such content and needs its own check.
std::string text_of(const json& update) { return update["params"]["update"]["content"]["text"]; }

TEST(PromptTurn, UpdatesQueuedBeforeAPermissionRequestGoOutFirst) {
  TurnServer server([](runtime::conversation::RuntimeObserver& observer,
                       runtime::permissions::PermissionPrompter& prompter, runtime::permissions::QuestionPrompter*) {
    observer.on_text_delta("a");
    observer.on_text_delta("b");
    observer.on_tool_use("t1", "write_file", "{}");
    runtime::permissions::PermissionRequest request;
    request.tool_name = "write_file";
    request.input = "{}";
    // The script blocks here until the client answers, so the two texts and the tool call queued
    // before it must already have been written when the request is read.
    auto decision = prompter.decide(request);
    observer.on_text_delta(decision.allowed ? "allowed" : decision.reason);
    auto second = prompter.decide(request);
    observer.on_text_delta(second.allowed ? "allowed again" : second.reason);
    acp::PromptUsage usage;
    usage.input_tokens = 1;
    usage.total_tokens = 1;
    return std::expected<acp::PromptOutcome, AcpError>(acp::PromptOutcome{acp::StopReason::EndTurn, usage});
  });
  server.prompt(1);
  EXPECT_EQ(text_of(server.pipe.read_json()), "a");
  EXPECT_EQ(text_of(server.pipe.read_json()), "b");
  EXPECT_EQ(server.pipe.read_json()["params"]["update"]["sessionUpdate"], "tool_call");
  json ask = server.pipe.read_json();
  ASSERT_EQ(ask["method"], "session/request_permission");
  EXPECT_EQ(ask["params"]["toolCall"]["title"], "write_file");
  // The answer has to repeat the id of the request to reach the waiting decide(). "allow_always"
  // is what lets the second decide() return without asking.
  server.pipe.send_json({{"jsonrpc", "2.0"},
                         {"id", ask["id"]},
                         {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "allow_always"}}}}}});
  EXPECT_EQ(text_of(server.pipe.read_json()), "allowed");
  // Remembered for the session: no second request.
  EXPECT_EQ(text_of(server.pipe.read_json()), "allowed again");
  // The response comes after the last update, so a client that sees it has the whole turn. Its
  // _meta holds one key, as no cost or session data sits beside it.
  json answer = server.pipe.read_json();
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["stopReason"], "end_turn");
  EXPECT_EQ(answer["result"]["_meta"].size(), 1u);
}

// A closed question channel ends only its own branch: the updates go out
// while the body still runs, and a permission request still reaches the
// client instead of being refused.
TEST(PromptTurn, ALetGoQuestionBridgeStopsNeitherUpdatesNorPermissions) {
  std::promise<void> seen;
  // The script is stored in a std::function, which needs a copyable callable. A plain std::future
  // can only be moved, so the shared form is captured.
  auto seen_future = seen.get_future().share();
  TurnServer server(
      [seen_future](runtime::conversation::RuntimeObserver& observer,
                    runtime::permissions::PermissionPrompter& prompter, runtime::permissions::QuestionPrompter*) {
        observer.on_text_delta("early");
        // The body goes on only once the client has read the update.
        const bool arrived = seen_future.wait_for(5s) == std::future_status::ready;
        // The wait has a limit, so a held-back update makes the test fail with a readable text
        // instead of hanging.
        observer.on_text_delta(arrived ? "read while running" : "held back");
        auto decision = prompter.decide({"bash", "ls", {}, {}, std::nullopt});
        observer.on_text_delta(decision.allowed ? "allowed" : decision.reason);
        return std::expected<acp::PromptOutcome, AcpError>(acp::PromptOutcome{});
      },
      /*keep_questions=*/false);
  server.prompt(1);
  EXPECT_EQ(text_of(server.pipe.read_json()), "early");
  // Set only after "early" was read. The script is blocked until then, which proves that the
  // update left while the turn was still running.
  seen.set_value();
  EXPECT_EQ(text_of(server.pipe.read_json()), "read while running");
  json ask = server.pipe.read_json();
  ASSERT_EQ(ask["method"], "session/request_permission");
  server.pipe.send_json({{"jsonrpc", "2.0"},
                         {"id", ask["id"]},
                         {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}}}});
  EXPECT_EQ(text_of(server.pipe.read_json()), "allowed");
  // A default outcome means end_turn without usage, so the result has no other member.
  EXPECT_EQ(server.pipe.read_json()["result"], json({{"stopReason", "end_turn"}}));
}

TEST(PromptTurn, CancelEndsAPendingPermissionWaitAndTheLateAnswerIsDropped) {
  TurnServer server([](runtime::conversation::RuntimeObserver& observer,
                       runtime::permissions::PermissionPrompter& prompter, runtime::permissions::QuestionPrompter*) {
    auto decision = prompter.decide({"bash", "ls", {}, {}, std::nullopt});
    observer.on_text_delta(decision.reason);
    return std::expected<acp::PromptOutcome, AcpError>(acp::PromptOutcome{acp::StopReason::Cancelled, std::nullopt});
  });
  server.prompt(1);
  json ask = server.pipe.read_json();
  ASSERT_EQ(ask["method"], "session/request_permission");
  // A notification has no id and gets no reply, so the next line read is already the update from
  // the script.
  server.pipe.send_json({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "s1"}}}});
  // The cancel makes decide() return a denial; the script then goes on normally, and the update it
  // queues still goes out ahead of the response.
  EXPECT_EQ(text_of(server.pipe.read_json()),
            "tool 'bash' denied by user approval prompt (user cancelled permission prompt)");
  EXPECT_EQ(server.pipe.read_json()["result"], json({{"stopReason", "cancelled"}}));
  // The request was settled by the cancel, so nobody waits for this id any more. The late
  // "allow_once" must cause neither an update nor an error line.
  server.pipe.send_json({{"jsonrpc", "2.0"},
                         {"id", ask["id"]},
                         {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}}}});
  EXPECT_TRUE(server.pipe.silent_for(200ms));
}

TEST(PromptTurn, QuestionsGoToTheClientAndFailuresReachTheTool) {
  TurnServer server([](runtime::conversation::RuntimeObserver& observer, runtime::permissions::PermissionPrompter&,
                       runtime::permissions::QuestionPrompter* questions) {
    runtime::permissions::QuestionPromptRequest request;
    request.fields.push_back({"q1", "Which?", {}, std::nullopt, true, false, runtime::permissions::QuestionKind::Text});
    // The same question is asked twice, so that one turn sees both an answer and a failure. The
    // failure comes back as a value and doesn't end the turn.
    for (int i = 0; i < 2; ++i) {
      auto answered = questions->ask(request);
      observer.on_text_delta(answered ? "answer " + answered->at(0).value : "error " + answered.error());
    }
    return std::expected<acp::PromptOutcome, AcpError>(acp::PromptOutcome{});
  });
  server.prompt(1);
  json first = server.pipe.read_json();
  ASSERT_EQ(first["method"], "_velq/ask_user_question");
  EXPECT_TRUE(std::regex_match(first["params"]["toolCallId"].get<std::string>(), std::regex("ask-[0-9a-f]{32}")));
  // The extra pair of braces around the answer makes a list of one object; without it, "answers"
  // would be an object and the reply would not be read.
  server.pipe.send_json({{"jsonrpc", "2.0"}, {"id", first["id"]}, {"result", {{"answers", {{{"id", "q1"}, {"value", "x"}}}}}}});
  EXPECT_EQ(text_of(server.pipe.read_json()), "answer x");
  json second = server.pipe.read_json();
  // A client without the question method has no one to ask.
  server.pipe.send_json({{"jsonrpc", "2.0"}, {"id", second["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  EXPECT_EQ(text_of(server.pipe.read_json()), "error no one is available to answer: Which?");
  EXPECT_EQ(server.pipe.read_json()["result"], json({{"stopReason", "end_turn"}}));
}

TEST(PromptTurn, FailuresSendTheUserTextThenTheError) {
  TurnServer server([](runtime::conversation::RuntimeObserver&, runtime::permissions::PermissionPrompter&,
                       runtime::permissions::QuestionPrompter*) -> std::expected<acp::PromptOutcome, AcpError> {
    // The exception must not escape into the connection. The client gets "blocking task failed"
    // and not the exception's own "boom".
    throw std::runtime_error("boom");
  });
  // A session the agent does not know gets no update, only the error.
  server.prompt(1, "nope");
  EXPECT_EQ(server.pipe.read_json()["error"],
            json({{"code", -32602}, {"message", "Invalid params"}, {"data", "unknown sessionId: nope"}}));

  server.prompt(2);
  // No rule of the user texts fits this message, so it is quoted in the generic one. The error
  // that follows carries the bare text in its data.
  EXPECT_EQ(text_of(server.pipe.read_json()),
            "An error occurred: blocking task failed\n\nTry a simpler input, or try again later.");
  EXPECT_EQ(server.pipe.read_json()["error"]["data"], "blocking task failed");

  // The lock was released on unwinding: the slash command path still runs.
  server.prompt(3, "s1", json::array({text_block("  /status now")}));
  // The script would throw, so this echo proves that the turn was not run. The two leading spaces
  // are gone, which means the command is recognised and passed on after trimming.
  EXPECT_EQ(text_of(server.pipe.read_json()), "slash /status now");
  EXPECT_EQ(server.pipe.read_json()["result"], json({{"stopReason", "end_turn"}}));

  // An image alone is a prompt: it reaches the turn (which throws here).
  server.prompt(4, "s1", json::array({image_block("iVBOR", "")}));
  // This line is the update with the user text, as for prompt 2; it is read to get to the error
  // behind it.
  server.pipe.read_json();
  EXPECT_EQ(server.pipe.read_json()["error"]["data"], "blocking task failed");
  // A blank prompt is refused before any turn starts, so the error is the first line and no update
  // comes before it.
  server.prompt(5, "s1", json::array({text_block(" ")}));
  EXPECT_EQ(server.pipe.read_json()["error"]["data"],
            "prompt must include at least one non-empty text or image content block");
}

}  // namespace
}  // namespace acp_test
