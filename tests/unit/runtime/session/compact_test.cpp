/*
 * Checks how a long conversation is shortened: old messages are replaced by one system message
 * holding a summary, and the latest ones are kept. The tests cover the token estimate and the
 * decision to compact, then the local summary, then the one requested from a model through a
 * callback. Small helpers build messages and sessions, so the expected counts can be worked out by
 * hand. The second namespace tests the compression that fits a summary into limits on characters,
 * lines and line width.
 */
#include "runtime/session/compact.h"

#include <gtest/gtest.h>

#include "runtime/session/summary_compression.h"
#include "support/text.h"

namespace runtime::compact {
namespace {

using session::ContentBlock;
using session::ImageBlock;
using session::MessageRole;
using session::ThinkingBlock;
using session::ToolResultBlock;
using session::ToolUseBlock;

ConversationMessage message(MessageRole role, std::vector<ContentBlock> blocks) {
  ConversationMessage m;
  m.role = role;
  m.blocks = std::move(blocks);
  return m;
}
ConversationMessage user(std::string text) { return message(MessageRole::User, {ContentBlock::text(std::move(text))}); }
ConversationMessage assistant(std::string text) {
  return message(MessageRole::Assistant, {ContentBlock::text(std::move(text))});
}
// The id is derived from the name, so tool_use("bash") and tool_result("bash") form a matching
// pair. The compaction boundary must not separate such a pair.
ConversationMessage tool_use(std::string name) {
  return message(MessageRole::Assistant, {ToolUseBlock{"id-" + name, name, "{}", std::nullopt}});
}
ConversationMessage tool_result(std::string name) {
  return message(MessageRole::Tool, {ToolResultBlock{"id-" + name, name, "ok", false}});
}
Session session_of(std::vector<ConversationMessage> messages) {
  Session s = Session::create();
  s.messages = std::move(messages);
  return s;
}

TEST(TokenEstimate, BlockTable) {
  struct Case {
    ContentBlock block;
    std::size_t tokens;
  };
  // Text costs its length / 4 + 1, so "abc" gives 1 and "abcd" gives 2. Images have their own
  // scale, as the text rule would charge 375001 for the larger one. A thinking signature adds a
  // token even when it is empty. For the tool use, "bash" and its input have 11 characters, and 11
  // / 4 + 1 = 3; counting the id as well would give 6.
  const std::vector<Case> cases = {
      {ContentBlock::text(""), 1},
      {ContentBlock::text("abc"), 1},
      {ContentBlock::text("abcd"), 2},
      {ImageBlock{std::string(49999, 'a'), "image/png"}, 85},
      {ImageBlock{std::string(1500000, 'a'), "image/png"}, 1500},
      {ThinkingBlock{"abcd", std::nullopt}, 1},
      {ThinkingBlock{"abcd", std::string()}, 2},
      {ToolUseBlock{"ignored-id", "bash", "{\"a\":1}", std::nullopt}, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_message_tokens(message(MessageRole::User, {c.block})), c.tokens) << c.block.type();
  }
}

TEST(ShouldCompact, CountsAndThreshold) {
  std::vector<ConversationMessage> four = {user("a"), assistant("b"), user("c"), assistant("d")};
  // The first option is how many recent messages to keep, the second a token threshold. Four
  // messages are not more than the four to keep. A fifth tips the count, but its total of about 5
  // tokens stays far below 1000000, so both conditions must hold.
  EXPECT_FALSE(should_compact(session_of(four), {4, 0}));
  four.push_back(user("e"));
  EXPECT_TRUE(should_compact(session_of(four), {4, 0}));
  EXPECT_FALSE(should_compact(session_of(four), {4, 1000000}));
}

TEST(LocalCompaction, SummaryAndKeptMessages) {
  Session s = session_of({user("hi"), tool_use("read_file"), tool_result("read_file"), tool_use("bash"),
                          tool_result("bash"), user("next"), assistant("done"), user("last")});
  // Eight messages with three kept leave five to remove. The compacted session then holds four:
  // the continuation message and the three kept ones. Index 5 is a user message, so the boundary
  // needs no shift.
  CompactionResult result = compact_session_sync(s, {3, 0});
  EXPECT_EQ(result.removed_message_count, 5u);
  ASSERT_EQ(result.compacted_session.messages.size(), 4u);
  EXPECT_EQ(result.compacted_session.messages[1], user("next"));
  // Each tool is named once, although both its use and its result mention it, and the names are
  // sorted: bash comes first even though read_file ran earlier.
  EXPECT_EQ(result.summary,
            "<summary>\nConversation summary:\n- Scope: 5 earlier messages compacted (user=1, assistant=2, "
            "tool=2).\n- Tools mentioned: bash, read_file.\n</summary>");
  EXPECT_EQ(result.formatted_summary,
            "Summary:\nConversation summary:\n- Scope: 5 earlier messages compacted (user=1, assistant=2, "
            "tool=2).\n- Tools mentioned: bash, read_file.");
  const auto& continuation = result.compacted_session.messages.front();
  EXPECT_EQ(continuation.role, MessageRole::System);
  // Extraction must undo the wrapping exactly, without the preamble or the closing note and
  // instruction, because a later compaction builds on this text.
  EXPECT_EQ(extract_existing_compacted_summary(continuation), result.formatted_summary);
  ASSERT_TRUE(result.compacted_session.compaction.has_value());
  EXPECT_EQ(result.compacted_session.compaction->count, 1u);
  EXPECT_EQ(s.messages.size(), 8u) << "the given session is never changed";

  std::string text = std::get<session::TextBlock>(continuation.blocks.front()).text;
  // rfind with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(text.rfind(kContinuationPreamble, 0), 0u);
  std::string tail = "\n\n" + std::string(kRecentMessagesNote) + "\n" + std::string(kContinueInstruction);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(LocalCompaction, BoundaryNeverSplitsToolUseFromResult) {
  Session s = session_of({user("a"), tool_use("grep"), tool_result("grep"), user("b"), assistant("c")});
  // Keeping three of five would start the kept part at index 2, the tool result. The boundary
  // moves back to index 1 so that the result keeps its tool use; one message is removed instead of
  // two, and four are kept.
  CompactionResult result = compact_session_sync(s, {3, 0});
  EXPECT_EQ(result.removed_message_count, 1u);
  EXPECT_EQ(result.compacted_session.messages[1], tool_use("grep"));
  EXPECT_EQ(result.summary.find("Tools mentioned"), std::string::npos);
  EXPECT_NE(result.summary.find("- Scope: 1 earlier messages compacted (user=1, assistant=0, tool=0)."),
            std::string::npos);
}

TEST(LocalCompaction, SecondCompactionMergesEarlierHighlights) {
  Session s = session_of({user("a"), tool_use("bash"), tool_result("bash"), user("b"), assistant("c"),
                          user("d"), assistant("e")});
  // Seven messages with four kept: "a" and the bash pair are summarised. The result has five
  // messages, the continuation among them.
  CompactionResult first = compact_session_sync(s, {4, 0});
  Session next = first.compacted_session;
  for (const char* t : {"f", "g"}) next.messages.push_back(user(t));
  // The two new messages bring the session to seven again. The cut falls after the continuation,
  // "b" and "c", but the continuation is not counted as removed, hence 2. Its summary goes into
  // the "Previously compacted" part, so the bash mention survives.
  CompactionResult second = compact_session_sync(next, {4, 0});
  EXPECT_EQ(second.compacted_session.compaction->count, 2u);
  EXPECT_NE(second.summary.find("- Previously compacted context:\n  - Scope: 3 earlier messages"), std::string::npos)
      << second.summary;
  EXPECT_NE(second.summary.find("  - Tools mentioned: bash."), std::string::npos);
  EXPECT_NE(second.summary.find("- Newly compacted context:\n  - Scope: 2 earlier messages"), std::string::npos);
  EXPECT_EQ(second.removed_message_count, 2u);
}

TEST(FormatSummary, Cases) {
  // The analysis part is dropped and the summary tags become a "Summary:" line. Runs of blank
  // lines shrink to one, and an analysis tag that is not closed leaves the text as it is.
  EXPECT_EQ(format_compact_summary("<analysis>think</analysis>\n\n<summary>\n  word  \n</summary>"),
            "Summary:\nword");
  EXPECT_EQ(format_compact_summary("  a\n\n\n\nb\n  "), "a\n\nb");
  EXPECT_EQ(format_compact_summary("<analysis>kept"), "<analysis>kept");
}

TEST(ExistingSummary, OnlySystemMessagesWithThePreamble) {
  std::string text = std::string(kContinuationPreamble) + "Summary:\nx";
  // The same text in a user message must not count, or a user who pastes a summary would have it
  // taken for an earlier compaction.
  EXPECT_FALSE(extract_existing_compacted_summary(message(MessageRole::User, {ContentBlock::text(text)})));
  EXPECT_FALSE(extract_existing_compacted_summary(message(MessageRole::System, {ContentBlock::text("other")})));
  // The blank first block is passed over; the preamble is looked for in the text that follows.
  EXPECT_EQ(extract_existing_compacted_summary(
                message(MessageRole::System, {ContentBlock::text("  "), ContentBlock::text(text)})),
            std::optional<std::string>("Summary:\nx"));
}

TEST(UsageTotal, SaturatesAndDropsPartialCost) {
  // Sets the currency flag only together with a cost, so a message without a cost has neither.
  auto with_usage = [](std::uint32_t input, std::optional<std::uint64_t> cost) {
    ConversationMessage m = assistant("x");
    session::MessageUsage u;
    u.input_tokens = input;
    u.cost_units = cost;
    u.cost_currency = cost.has_value();
    m.usage = u;
    return m;
  };
  // The inputs add up to 5000000000, above the 32-bit maximum of 4294967295. The total must stop
  // at that maximum; wrapping round would give 705032704.
  auto total = aggregate_compaction_usage(std::nullopt, {with_usage(4000000000u, 5), with_usage(1000000000u, 7)});
  ASSERT_TRUE(total);
  EXPECT_EQ(total->input_tokens, 4294967295u);
  EXPECT_EQ(total->cost_units, std::optional<std::uint64_t>(12));
  // One message without a cost removes the cost of the total, since reporting 5 would pass off a
  // part as the whole.
  auto partial = aggregate_compaction_usage(std::nullopt, {with_usage(1, 5), with_usage(1, std::nullopt)});
  EXPECT_FALSE(partial->cost_units.has_value());
  EXPECT_FALSE(partial->cost_currency);
  EXPECT_FALSE(aggregate_compaction_usage(std::nullopt, {user("no usage")}).has_value());
}

TEST(ModelCompaction, RequestShapeAndFailure) {
  // With four messages kept, the first three are summarised: text with an image, a message with
  // only thinking, and a tool result.
  Session s = session_of({message(MessageRole::User, {ContentBlock::text("look"), ImageBlock{"AAAA", "image/png"}}),
                          message(MessageRole::Assistant, {ThinkingBlock{"hmm", std::nullopt}}), tool_result("bash"),
                          user("k1"), assistant("k2"), user("k3"), assistant("k4")});
  // Holds a copy of the request, as the callback's reference need not outlive the call. Each later
  // successful send overwrites it.
  CompactionRequest seen;
  SendCompaction send = [&](const CompactionRequest& request) -> std::expected<std::string, std::string> {
    seen = request;
    return std::string("<analysis>x</analysis><summary>model summary</summary>");
  };
  // The model's output limit of 64000 is capped at 20000 for the request, while the 8192 used
  // further down is below the cap and passes unchanged.
  auto result = compact_session(s, send, {4, 0}, std::string("focus on tests"), "claude-opus-4-6", 64000);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(seen.max_output_tokens, 20000u);
  EXPECT_EQ(seen.system, kCompactionSystemPrompt);
  // The thinking-only message leaves nothing to send, so two of the three old messages remain,
  // plus the instruction.
  ASSERT_EQ(seen.messages.size(), 3u);  // user with placeholder, tool result as user, the instruction
  EXPECT_EQ(std::get<session::TextBlock>(seen.messages[0].blocks[1]).text, "[image: image/png]");
  EXPECT_EQ(seen.messages[1].role, MessageRole::User);
  const std::string& prompt = std::get<session::TextBlock>(seen.messages[2].blocks[0]).text;
  EXPECT_NE(prompt.find("\n\nAdditional Instructions:\nfocus on tests\n\nREMINDER:"), std::string::npos);
  EXPECT_EQ(result->formatted_summary, "Summary:\nmodel summary");
  EXPECT_EQ(result->removed_message_count, 3u);

  // Instructions made only of blanks count as none, so no empty heading reaches the prompt.
  EXPECT_EQ(build_compaction_prompt(std::string("   ")).find("Additional Instructions"), std::string::npos);
  ASSERT_TRUE(compact_session(s, send, {4, 0}, std::nullopt, "m", 8192).has_value());
  EXPECT_EQ(seen.max_output_tokens, 8192u);

  SendCompaction failing = [](const CompactionRequest&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("compaction not supported by this API client"));
  };
  auto failed = compact_session(s, failing, {4, 0}, std::nullopt, "m", 8192);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CompactionError::Kind::ClientFailed);
  EXPECT_EQ(failed.error().message, "compaction not supported by this API client");
  // A single message is fewer than the four to keep. This has its own error kind, so callers can
  // tell it from a failed client.
  EXPECT_EQ(compact_session(session_of({user("a")}), send, {4, 0}, std::nullopt, "m", 1).error().kind,
            CompactionError::Kind::NothingToCompact);
}

}  // namespace
}  // namespace runtime::compact

namespace runtime::summary_compression {
namespace {

// resize() pads or cuts every line to exactly `width` characters. The width must leave room for
// the prefix and the number, or lines would become equal and be removed as duplicates.
std::string lines_of(std::size_t count, std::size_t width, const std::string& prefix) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = prefix + std::to_string(i);
    line.resize(width, 'x');
    out += line + "\n";
  }
  return out;
}

TEST(SummaryCompression, BudgetCases) {
  // The default options keep 24 lines. All 24 places go to content here, so the six lost lines
  // show up in the count but not as a notice in the text.
  auto thirty = compress_summary(lines_of(30, 20, "- item "), {});
  EXPECT_EQ(thirty.compressed_lines, 24u);
  EXPECT_EQ(thirty.omitted_lines, 6u);
  EXPECT_EQ(thirty.summary.find("omitted"), std::string::npos);

  std::string ten = lines_of(10, 20, "- item ");
  ten.pop_back();
  auto all = compress_summary(ten, {});
  EXPECT_EQ(all.omitted_lines, 0u);
  EXPECT_FALSE(all.truncated);

  // Runs of spaces are collapsed and letter case is ignored when comparing, and the first spelling
  // is the one kept.
  auto dup = compress_summary("Hello   World\nhello world", {});
  EXPECT_EQ(dup.removed_duplicate_lines, 1u);
  EXPECT_EQ(dup.summary, "Hello World");

  // Two blank lines reduced to nothing count as truncated, whereas an empty input has lost nothing
  // and does not.
  auto blank = compress_summary("  \n \n", {});
  EXPECT_EQ(blank.summary, "");
  EXPECT_EQ(blank.input_lines, 2u);
  EXPECT_TRUE(blank.truncated);
  auto empty = compress_summary("", {});
  EXPECT_EQ(empty.input_chars + empty.input_lines + empty.omitted_lines, 0u);
  EXPECT_FALSE(empty.truncated);

  // A line width of 0 means no limit per line, so only the total of 1200 characters applies. The
  // one long line is shortened, not left out, hence no omitted lines.
  auto huge = compress_summary(std::string(5000, 'a'), {1200, 24, 0});
  EXPECT_EQ(support::text::char_count(huge.summary), 1200u);
  EXPECT_EQ(huge.omitted_lines, 0u);
}

TEST(SummaryCompression, HeadingsWinAndNoticeFits) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "- " + std::string(100, 'b') + std::to_string(i) + "\n";
  // Comes last on purpose. Each line above has at least 103 characters, so two of them fit into
  // 300 and a third does not. Taking lines in order would not reach this one; it must be chosen
  // ahead of plain items, with room left for the notice.
  text += "- Pending work:\n";
  auto result = compress_summary(text, {300, 24, 160});
  EXPECT_NE(result.summary.find("- Pending work:"), std::string::npos);
  EXPECT_NE(result.summary.find("additional line(s) omitted."), std::string::npos) << result.summary;
}

TEST(TruncateLine, Limits) {
  EXPECT_EQ(truncate_line("abc", 3), "abc");
  // Zero turns the limit off. For other limits the ellipsis counts as one character, so a limit of
  // 2 leaves one letter and a limit of 1 leaves only the ellipsis.
  EXPECT_EQ(truncate_line("abc", 0), "abc");
  EXPECT_EQ(truncate_line("abc", 2), "a…");
  EXPECT_EQ(truncate_line("abc", 1), "…");
}

}  // namespace
}  // namespace runtime::summary_compression
