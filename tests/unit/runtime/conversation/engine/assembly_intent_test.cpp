// Folding a response into a message, hook feedback, usage sums, the
// requested-file intent and the turn file tracker.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fakes.h"
#include "runtime/conversation/message_assembly.h"
#include "runtime/conversation/requested_file_intent.h"
#include "runtime/conversation/tool_call.h"
#include "runtime/conversation/turn_file_tracker.h"

namespace engine_test {
namespace {

using runtime::file_intent::detect_file_intent;
using runtime::file_intent::FileIntent;
using runtime::file_intent::UserRequestIntent;
using runtime::session::ThinkingBlock;

AssistantEvent text(std::string t) { return ev::TextDelta{std::move(t)}; }
AssistantEvent thinking(std::string t, std::optional<std::string> sig) { return ev::Thinking{std::move(t), std::move(sig)}; }
AssistantEvent stop() { return ev::MessageStop{}; }

// Neighbouring deltas of one type join into one block, and a block of another type ends the run.
// Usage, prompt cache, model name and stop events don't end it, so "c" and "after stop" become one
// text block even with five such events between them.
TEST(BuildAssistantMessage, FoldsEventsInOrder) {
  MessageUsage first, second;
  // Different counts tell replacing from adding: the expected usage is the second one (2), not a
  // sum of 3.
  first.input_tokens = 1;
  second.input_tokens = 2;
  auto built = build_assistant_message({ev::ModelName{"m1"}, text("a"), thinking("t1", "s1"), thinking("t2", "s2"),
                                        text("b"), ev::ToolUse{"id", "bash", "{}", "ts"}, text("c"), ev::Usage{first},
                                        ev::Usage{second}, ev::PromptCache{PromptCacheEvent{true, "drop", 5, 1, 4}},
                                        ev::ModelName{"m2"}, stop(), text("after stop")});
  ASSERT_TRUE(built) << built.error().message;
  const auto& blocks = built->message.blocks;
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(std::get<TextBlock>(blocks[0]).text, "a");
  // Texts are joined, but the first signature stays: s2 does not replace s1.
  EXPECT_EQ(std::get<ThinkingBlock>(blocks[1]), (ThinkingBlock{"t1t2", "s1"}));
  EXPECT_EQ(std::get<TextBlock>(blocks[2]).text, "b");
  EXPECT_EQ(std::get<ToolUseBlock>(blocks[3]), (ToolUseBlock{"id", "bash", "{}", "ts"}));
  EXPECT_EQ(std::get<TextBlock>(blocks[4]).text, "cafter stop");
  EXPECT_EQ(built->message.role, MessageRole::Assistant);
  // The model name is returned beside the message, not inside it, and the later name m2 wins over
  // m1.
  EXPECT_FALSE(built->message.model);
  EXPECT_EQ(built->usage, second);
  EXPECT_EQ(built->message.usage, second);
  EXPECT_EQ(built->model_name, "m2");
  ASSERT_EQ(built->prompt_cache_events.size(), 1u);
  EXPECT_EQ(built->prompt_cache_events[0].token_drop, 4u);
}

// Together with the s1 and s2 case above, this fixes the rule that the first signature present is
// the one kept, even when it arrives after the first delta.
TEST(BuildAssistantMessage, ThinkingWithoutSignatureTakesTheLaterOne) {
  auto built = build_assistant_message({thinking("a", std::nullopt), thinking("b", "s"), stop()});
  ASSERT_TRUE(built);
  ASSERT_EQ(built->message.blocks.size(), 1u);
  EXPECT_EQ(std::get<ThinkingBlock>(built->message.blocks[0]), (ThinkingBlock{"ab", "s"}));
}

TEST(BuildAssistantMessage, UnusableStreams) {
  // The stop check comes before the content check, so an empty stream reports the missing stop.
  // Text without a stop fails as well. With a stop, usage alone or deltas that are all empty
  // strings count as no content.
  const std::vector<std::pair<std::vector<AssistantEvent>, std::string_view>> cases = {
      {{}, kNoStopError},
      {{text("text"), text(" more")}, kNoStopError},
      {{ev::Usage{}, stop()}, kNoContentError},
      {{text(""), text(""), stop()}, kNoContentError},
  };
  for (const auto& [events, error] : cases) {
    auto built = build_assistant_message(events);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, error);
  }
}

TEST(MessageHelpers, GenerationToolsAreMatchedExactly) {
  auto uses = [](std::string name) {
    ConversationMessage m;
    m.blocks.push_back(ToolUseBlock{"i", std::move(name), "{}", std::nullopt});
    return m;
  };
  for (const char* name : {"bash", "REPL", "edit_file", "write_file", "PowerShell", "NotebookEdit"})
    EXPECT_TRUE(message_has_generation_tool_use(uses(name))) << name;
  // A different case or an extra letter is enough to miss the match.
  for (const char* name : {"Bash", "write_files", "read_file"})
    EXPECT_FALSE(message_has_generation_tool_use(uses(name))) << name;
  EXPECT_FALSE(has_pending_tool_uses(ConversationMessage{}));
  // Any tool use makes a message pending, including read_file, which is not a generation tool.
  EXPECT_TRUE(has_pending_tool_uses(uses("read_file")));
}

TEST(MessageHelpers, MergeHookFeedback) {
  // Without hook messages the output comes back untouched, spaces included, and the error flag has
  // no effect.
  EXPECT_EQ(merge_hook_feedback({}, "  out  ", true), "  out  ");
  EXPECT_EQ(merge_hook_feedback({"one", "two"}, "out", false), "out\n\nHook feedback:\none\ntwo");
  // Output that is only whitespace is dropped together with the blank line that would follow it,
  // and the flag changes the heading.
  EXPECT_EQ(merge_hook_feedback({"one"}, " \n ", true), "Hook feedback (error):\none");
  runtime::hooks::HookRunResult result;
  EXPECT_EQ(format_hook_message(result, "fallback"), "fallback");
  result.messages = {"a", "b"};
  EXPECT_EQ(format_hook_message(result, "fallback"), "a\nb");
}

TEST(MessageHelpers, UsageSumsSaturateAndKeepCostOnlyWhenAllArePriced) {
  auto with_usage = [](std::uint32_t input, std::optional<std::uint64_t> cost, bool currency) {
    ConversationMessage m;
    MessageUsage u;
    u.input_tokens = input;
    u.cost_units = cost;
    u.cost_currency = currency;
    m.usage = u;
    return m;
  };
  // 4000000000 + 4000000000 is past the 32-bit limit and is clamped to 4294967295; wrapping would
  // have given 3705032704. The last message has no usage and is skipped, so it doesn't void the
  // cost of 5 + 7 = 12.
  auto sum = sum_assistant_message_usage({with_usage(4000000000u, 5, true), with_usage(4000000000u, 7, true),
                                          ConversationMessage{}});
  EXPECT_EQ(sum.input_tokens, 4294967295u);
  EXPECT_EQ(sum.cost_units, 12u);
  EXPECT_TRUE(sum.cost_currency);

  // The middle message has cost units but no currency flag, so it counts as unpriced and the total
  // is dropped. The priced message after it must not start a new sum.
  sum = sum_assistant_message_usage({with_usage(1, 5, true), with_usage(1, 5, false), with_usage(1, 5, true)});
  EXPECT_FALSE(sum.cost_units);
  EXPECT_FALSE(sum.cost_currency);
  EXPECT_EQ(sum_assistant_message_usage({}), MessageUsage{});
}

// ---- requested-file intent ----

TEST(RequestedFileIntent, Analyze) {
  struct Case {
    std::string request;
    std::set<std::string> files;
    std::set<std::string> kinds;
    std::set<std::string> extensions;
  };
  // Names are stored in lower case, and a name is found even when it directly follows Chinese
  // text. The three sets are not parallel: notes.txt adds a file but no ".txt" extension, and
  // src/main.rs adds only the kind "rust". A phrase such as "slide deck" yields an extension
  // without any file name.
  const std::vector<Case> cases = {
      {"Please create Report.md and add notes.txt", {"report.md", "notes.txt"}, {}, {".md"}},
      {"帮我生成summary.pdf", {"summary.pdf"}, {}, {".pdf"}},
      {"create src/main.rs", {}, {"rust"}, {}},
      {"build me a slide deck", {}, {}, {".pptx"}},
      {"hello", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto intent = UserRequestIntent::analyze(c.request);
    EXPECT_EQ(intent.requested_files, c.files);
    EXPECT_EQ(intent.requested_script_kinds, c.kinds);
    EXPECT_EQ(intent.requested_extensions, c.extensions);
  }
}

TEST(RequestedFileIntent, RequestedPaths) {
  const auto rust = UserRequestIntent::analyze("create src/main.rs");
  // A script kind matches by extension, so any .rs path will do, not just the main.rs that was
  // asked for.
  EXPECT_TRUE(rust.is_requested_file("lib/other.rs"));
  const auto script = UserRequestIntent::analyze("write a script");
  EXPECT_TRUE(script.is_requested_file("run.sh"));
  EXPECT_TRUE(script.is_requested_file("tool.py"));
  EXPECT_FALSE(script.is_requested_file("notes.txt"));
  const auto report = UserRequestIntent::analyze("create report.md");
  // The directory and the letter case are ignored when names are compared.
  EXPECT_TRUE(report.is_requested_file("out/REPORT.md"));
  // Deliverable paths also match on a requested extension, so other.md passes although only
  // report.md was named.
  EXPECT_TRUE(report.is_requested_deliverable_path("other.md"));
  EXPECT_FALSE(report.is_requested_deliverable_path("other.txt"));
  EXPECT_FALSE(report.is_requested_deliverable_path("dir/.."));
}

TEST(RequestedFileIntent, DetectFileIntent) {
  struct Case {
    const char* path;
    const char* content;
    FileIntent expected;
  };
  const std::string eleventh = std::string(10, '\n') + "# @final";
  // A marker in the content beats the file name, in both directions. In "<!-->" the opening and
  // closing signs overlap, and the search must get past that line to the marker on the next. With
  // no marker, words in the name decide regardless of case, and a plain name such as report.md
  // counts as a deliverable.
  const std::vector<Case> cases = {
      {"final_report.md", "# @draft\n", FileIntent::Draft},
      {"tmp_notes.md", "<!-- @final -->", FileIntent::Deliverable},
      {"tmp_notes.md", "<!-->\n// @final", FileIntent::Deliverable},
      {"tmp_notes.md", eleventh.c_str(), FileIntent::Draft},
      {"report_final.md", "", FileIntent::Deliverable},
      {"summary-v2_done.txt", "", FileIntent::Deliverable},
      {"notes_final", "", FileIntent::Deliverable},
      {"draft_plan.md", "", FileIntent::Draft},
      {"step3.md", "", FileIntent::Draft},
      {"phase-2_spec.md", "", FileIntent::Draft},
      {"plan_old.md", "", FileIntent::Draft},
      {"notes.bak", "", FileIntent::Draft},
      {"DRAFT-Plan.MD", "", FileIntent::Draft},
      {"report.md", "", FileIntent::Deliverable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(detect_file_intent(c.path, c.content, nullptr), c.expected);
  }
  const auto intent = UserRequestIntent::analyze("create draft_plan.md");
  // Naming the file in the request overrides its draft-like name; the same path without an intent
  // is a Draft in the table above.
  EXPECT_EQ(detect_file_intent("draft_plan.md", "", &intent), FileIntent::Deliverable);
}

TEST(RequestedFileIntent, ToolResultsNameTheDeliverable) {
  const auto intent = UserRequestIntent::analyze("create report.md");
  struct Case {
    const char* output;
    bool is_error;
    bool expected;
  };
  // Paths are taken from JSON output, also inside "result", but not from under "content" or from
  // plain text. Backslashes separate directories, so C:\work\report.md matches report.md. A
  // .drafts directory at any depth rules a path out, and so does an error result.
  const std::vector<Case> cases = {
      {R"({"filePath":"C:\\work\\report.md"})", false, true},
      {R"({"result":[{"path":"docs/report.md"}]})", false, true},
      {R"({"path":".drafts/report.md"})", false, false},
      {R"({"path":"work/.drafts/report.md"})", false, false},
      {R"({"content":{"path":"report.md"}})", false, false},
      {R"({"filePath":"report.md"})", true, false},
      {"wrote report.md", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(runtime::file_intent::tool_results_include_requested_deliverable(
                  {ConversationMessage::tool_result("t", "write_file", c.output, c.is_error)}, intent),
              c.expected);
  }
}

// ---- turn file tracker ----

TEST(TurnFileTracker, CleanupRemovesOnlyTheTurnsDrafts) {
  // The process id keeps test runs going on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("velq-tracker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"a.md", "b.md", "final.md"}) std::ofstream(dir / name) << "x";

  runtime::file_tracker::TurnFileTracker tracker(dir);
  EXPECT_TRUE(tracker.cleanup_turn_drafts("unknown").empty());
  tracker.record("turn-1", {dir / "a.md", "write_file", true});
  tracker.record("turn-1", {dir / "final.md", "write_file", false});
  tracker.record("turn-1", {dir / "b.md", "write_file", true});
  // This file was never created, yet cleanup still lists it below: a draft that is already gone
  // counts as removed.
  tracker.record("turn-1", {dir / "gone.md", "write_file", true});
  // The same path is a deliverable in turn-1 and a draft in turn-2. Cleaning turn-1 must go by its
  // own records and leave the file on disk.
  tracker.record("turn-2", {dir / "final.md", "write_file", true});

  const auto removed = tracker.cleanup_turn_drafts("turn-1");
  EXPECT_EQ(removed, (std::vector<std::filesystem::path>{dir / "a.md", dir / "b.md", dir / "gone.md"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.md"));
  EXPECT_TRUE(std::filesystem::exists(dir / "final.md"));
  // The first cleanup uses up the turn's drafts, so a repeat finds nothing, while the records of
  // turn-2 stay.
  EXPECT_TRUE(tracker.cleanup_turn_drafts("turn-1").empty());
  EXPECT_EQ(tracker.records().count("turn-2"), 1u);

  tracker.start_turn("x");
  tracker.start_turn("y");
  EXPECT_EQ(tracker.current_turn(), "y");
  tracker.end_turn();
  // After both ends no turn is current, and the value is empty rather than the last id.
  tracker.end_turn();
  EXPECT_FALSE(tracker.current_turn());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace engine_test
