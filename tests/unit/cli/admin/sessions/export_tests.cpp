/*
 * Checks how a session is turned into a transcript or a prompt history, and how the export command
 * delivers it. Most tests call the pure functions: two renderers that share one sample session,
 * the helpers that shorten text, the choice of a file name and the parsing of a history count. The
 * fixture at the end saves the same sample in a session store inside a temporary start directory.
 * It then runs the export by reference, either to a stream or to a file, and compares the outcome
 * with the renderer's own result.
 */
#include "cli/admin/export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/admin/managed_sessions.h"
#include "../../../test_support/start_workspace.h"

namespace velq::cli::export_ {
namespace {

namespace fs = std::filesystem;
using runtime::session::ContentBlock;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;
using runtime::session::Session;

ConversationMessage message(MessageRole role, std::vector<ContentBlock> blocks) {
  ConversationMessage m;
  m.role = role;
  m.blocks = std::move(blocks);
  return m;
}

// Holds one of each block kind along with the awkward forms: trailing spaces, a blank text, JSON
// with loose spacing, a result of several lines and an empty result. Both transcript tests and the
// export fixture depend on its exact content.
Session sample_session() {
  Session s;
  s.session_id = "sess-1";
  s.workspace_root = fs::path("/work/app");
  s.messages.push_back(message(MessageRole::User, {ContentBlock::text("Fix the bug  \n"), ContentBlock::text("   ")}));
  auto assistant = message(MessageRole::Assistant,
                           {runtime::session::ThinkingBlock{"hmm", std::nullopt},
                            runtime::session::ToolUseBlock{"toolu_0123456789abcdefghij", "read_file",
                                                           R"({ "path": "a.txt",  "limit": 3 })", std::nullopt}});
  // The first four values are input, output, cache creation and cache read tokens, the order in
  // which the usage line prints them.
  assistant.usage = runtime::session::MessageUsage{10, 20, 3, 4, std::nullopt, false};
  s.messages.push_back(assistant);
  s.messages.push_back(message(MessageRole::Tool, {runtime::session::ToolResultBlock{"toolu_0123456789abcdefghij",
                                                                                     "read_file", "line one\n  line two",
                                                                                     true}}));
  // The id `id-12chars!!` is exactly 12 characters long, the longest that is shown without being
  // cut.
  s.messages.push_back(message(MessageRole::Assistant, {runtime::session::ImageBlock{"AAAA", "image/png"},
                                                        runtime::session::ToolResultBlock{"id-12chars!!", "bash", "",
                                                                                          false}}));
  return s;
}

// The Markdown form is meant for reading, so it shortens. Text is trimmed and a blank block
// disappears, thinking is left out, and ids longer than 12 characters are cut. Tool input is
// printed as compact JSON with sorted keys, results are joined into one line, and an empty result
// has no quote line.
TEST(MarkdownTranscript, RendersHeaderBlocksAndUsage) {
  auto s = sample_session();
  // A fork without a branch name is shown as `(unnamed)`.
  s.fork_origin = runtime::session::SessionFork{"parent-1", std::nullopt};
  // The first number is how many compactions took place, the second how many messages the last one
  // removed.
  s.compaction = runtime::session::SessionCompaction{2, 7, "sum", std::nullopt};
  EXPECT_EQ(render_markdown_transcript(s, "/s/sess-1.jsonl"),
            "# Conversation Export\n\n"
            "- **Session**: `sess-1`\n"
            "- **File**: `/s/sess-1.jsonl`\n"
            "- **Messages**: 4\n"
            "- **Workspace**: `/work/app`\n"
            "- **Forked from**: `parent-1` (branch `(unnamed)`)\n"
            "- **Compactions**: 2 (last removed 7 messages)\n"
            "\n---\n\n"
            "## 1. User\n\nFix the bug\n\n"
            "## 2. Assistant\n\n"
            "**Tool call** `read_file` _(id `toolu_012345…`)_\n"
            "> {\"limit\":3,\"path\":\"a.txt\"}\n\n"
            "_tokens: in=10 out=20 cache_create=3 cache_read=4_\n\n"
            "## 3. Tool\n\n"
            "**Tool result** `read_file` _(id `toolu_012345…`, error)_\n"
            "> line one line two\n\n"
            "## 4. Assistant\n\n"
            "_[image: image/png]_\n\n"
            "**Tool result** `bash` _(id `id-12chars!!`, ok)_\n");
}

// Optional header lines vanish when the session lacks the facts, and the output stops right after
// the separator with a single newline.
TEST(MarkdownTranscript, EmptySessionEndsAfterSeparator) {
  Session s;
  s.session_id = "e";
  EXPECT_EQ(render_markdown_transcript(s, "/f"),
            "# Conversation Export\n\n- **Session**: `e`\n- **File**: `/f`\n- **Messages**: 0\n\n---\n");
}

// In contrast to the Markdown form, text keeps its spaces, ids are complete and tool input appears
// as recorded. The empty result still leaves a space after the closing bracket.
TEST(PlainTranscript, WritesEveryBlockButThinking) {
  EXPECT_EQ(render_export_text(sample_session()),
            "# Conversation Export\n\n"
            "## 1. user\nFix the bug  \n\n   \n\n"
            "## 2. assistant\n[tool_use id=toolu_0123456789abcdefghij name=read_file] "
            "{ \"path\": \"a.txt\",  \"limit\": 3 }\n\n"
            "## 3. tool\n[tool_result id=toolu_0123456789abcdefghij name=read_file error=true] line one\n"
            "  line two\n\n"
            "## 4. assistant\n[image: image/png]\n[tool_result id=id-12chars!! name=bash error=false] \n");
}

TEST(ToolSummaries, ShortIdsAndPayloadCuts) {
  EXPECT_EQ(short_tool_id("abcdefghijkl"), "abcdefghijkl");
  EXPECT_EQ(short_tool_id("abcdefghijklmnopqrstuv"), "abcdefghijkl…");
  EXPECT_EQ(short_tool_id("ééééééééééééé"), "éééééééééééé…");  // counted in characters
  EXPECT_EQ(summarize_tool_payload_for_markdown(""), "");
  EXPECT_EQ(summarize_tool_payload_for_markdown(" \n\t "), "");
  // Any run of whitespace becomes one space, including line breaks and the non-breaking space.
  EXPECT_EQ(summarize_tool_payload_for_markdown("a\n\n b\u00a0c"), "a b c");
  auto long_text = std::string(300, 'x');
  // The limit is 280 characters without the ellipsis, so a cut text is 281 long and one of exactly
  // 280 stays whole.
  EXPECT_EQ(summarize_tool_payload_for_markdown(long_text), std::string(280, 'x') + "…");
  EXPECT_EQ(summarize_tool_payload_for_markdown(std::string(280, 'y')), std::string(280, 'y'));
}

TEST(TruncateForPrompt, TrimsOrCuts) {
  // Text that fits is trimmed on both sides.
  EXPECT_EQ(truncate_for_prompt("  hello  ", 20), "hello");
  // A cut counts from the untrimmed start: the two leading spaces use up part of the 8 and are
  // kept.
  EXPECT_EQ(truncate_for_prompt("  abc def ghi", 8), "  abc de\n…[truncated]");
  // The first 7 characters are `abcd` and three spaces. Spaces at the cut are removed before the
  // mark is added.
  EXPECT_EQ(truncate_for_prompt("abcd   efgh", 7), "abcd\n…[truncated]");
}

// The prompt follows an assistant text and a user message holding only an image. Both must be
// passed over when a file name is derived.
Session with_first_prompt(std::string text) {
  Session s;
  s.messages.push_back(message(MessageRole::Assistant, {ContentBlock::text("not me")}));
  s.messages.push_back(message(MessageRole::User, {runtime::session::ImageBlock{"A", "image/png"}}));
  s.messages.push_back(message(MessageRole::User, {ContentBlock::text(std::move(text))}));
  return s;
}

TEST(ExportPath, DerivesNamesAndAddsTxt) {
  const fs::path cwd = "/w";
  // Names use at most eight words from the first line, in lower case. Other characters act as
  // separators and a run of them gives one hyphen, so `Grüße` becomes `gr-e`. A prompt with no
  // usable characters falls back to `conversation`.
  struct Case {
    std::string prompt;
    const char* file;
  } cases[] = {{"Fix the README typo, please!", "fix-the-readme-typo-please.txt"},
               {"one two three four five six seven eight nine ten", "one-two-three-four-five-six-seven-eight.txt"},
               {"?!... ---", "conversation.txt"},
               {"", "conversation.txt"},
               {"Grüße aus Köln\nsecond line", "gr-e-aus-k-ln.txt"}};
  for (const auto& c : cases)
    EXPECT_EQ(resolve_export_path_in(cwd, std::nullopt, with_first_prompt(c.prompt)), cwd / c.file) << c.prompt;
  EXPECT_EQ(resolve_export_path_in(cwd, std::nullopt, Session{}), cwd / "conversation.txt");
  // `.txt` is added only to a name without an extension; `notes.md` and `OUT.TXT` stay as they
  // are.
  EXPECT_EQ(resolve_export_path_in(cwd, std::string("notes"), Session{}), cwd / "notes.txt");
  EXPECT_EQ(resolve_export_path_in(cwd, std::string("notes.md"), Session{}), cwd / "notes.md");
  EXPECT_EQ(resolve_export_path_in(cwd, std::string("OUT.TXT"), Session{}), cwd / "OUT.TXT");
  // An absolute path ignores the working directory.
  EXPECT_EQ(resolve_export_path_in(cwd, std::string("/tmp/x.txt"), Session{}), fs::path("/tmp/x.txt"));
}

TEST(HistoryCount, ParsesPositiveIntegers) {
  // No argument means the default of 20, whereas an empty string is an invalid count.
  EXPECT_EQ(parse_history_count(std::nullopt), 20u);
  EXPECT_EQ(parse_history_count("+5"), 5u);
  EXPECT_EQ(parse_history_count("007"), 7u);
  // Zero parses as a number but has its own message, different from the one for malformed text.
  for (const char* zero : {"0", "+0"})
    EXPECT_EQ(parse_history_count(zero).error(), "history: count must be greater than 0.") << zero;
  // Spaces are not trimmed, only one plus sign is accepted, and a number too large for the type is
  // reported like any other invalid text.
  for (const char* bad : {"-3", " 5", "abc", "", "+", "++5", "5 ", "99999999999999999999999"})
    EXPECT_EQ(parse_history_count(bad).error(),
              std::string("history: invalid count '") + bad + "'. Expected a positive integer.")
        << bad;
}

TEST(HistoryReport, ShowsTheLastEntriesNumberedInTheWholeList) {
  EXPECT_EQ(render_prompt_history_report({}, 20), "Prompt history\n  Result           no prompts recorded yet");
  std::vector<PromptHistoryEntry> entries;
  // Entry i is stamped i seconds after the epoch, so the expected times can be read off the
  // numbers.
  for (int i = 1; i <= 25; ++i)
    entries.push_back({static_cast<std::uint64_t>(i) * 1000, std::string("p") + std::to_string(i)});
  // 25 entries with a limit of 20 skip the first five. Numbering starts at 6 because entries keep
  // their position in the whole list.
  auto report = render_prompt_history_report(entries, 20);
  EXPECT_TRUE(report.starts_with("Prompt history\n  Total            25\n  Showing          20 most recent\n"
                                 "  Reverse search   Ctrl-R in the REPL\n\n"
                                 "    6. [1970-01-01T00:00:06.000Z] p6\n"))
      << report;
  EXPECT_TRUE(report.ends_with("   25. [1970-01-01T00:00:25.000Z] p25")) << report;
  // A limit above the total shows the real number of entries, not the limit.
  EXPECT_NE(render_prompt_history_report(entries, 50).find("Showing          25 most recent"), std::string::npos);

  auto one = [](std::string text) { return render_prompt_history_report({{0, std::move(text)}}, 1); };
  // 81 characters are cut to 77 plus three dots, which makes 80 again; a prompt of exactly 80 is
  // not touched.
  EXPECT_TRUE(one(std::string(81, 'a')).ends_with("    1. [1970-01-01T00:00:00.000Z] " + std::string(77, 'a') + "..."));
  EXPECT_TRUE(one(std::string(80, 'b')).ends_with("] " + std::string(80, 'b')));
  // Only the first line of a prompt is shown, trimmed.
  EXPECT_TRUE(one("  first  \nsecond").ends_with("] first"));
  EXPECT_TRUE(one("").ends_with("00.000Z] "));
}

TEST(HistoryReport, TimestampsAreUtcCalendarTimes) {
  EXPECT_EQ(format_history_timestamp(0), "1970-01-01T00:00:00.000Z");
  // The year 2000 is divisible by 400 and so has a 29 February, which simpler century rules get
  // wrong. The last three digits are the milliseconds.
  EXPECT_EQ(format_history_timestamp(951782400123), "2000-02-29T00:00:00.123Z");
  EXPECT_EQ(format_history_timestamp(1781435696789), "2026-06-14T11:14:56.789Z");
}

// A session without recorded prompts is read from its messages: the first text of each user
// message, even an empty one, all stamped with the session's update time.
TEST(PromptHistory, FallsBackToUserTextStampedWithUpdateTime) {
  Session s;
  s.updated_at_ms = 42;
  s.messages.push_back(message(MessageRole::User, {ContentBlock::text("first"), ContentBlock::text("ignored")}));
  s.messages.push_back(message(MessageRole::Assistant, {ContentBlock::text("answer")}));
  s.messages.push_back(message(MessageRole::User, {ContentBlock::text("")}));
  EXPECT_EQ(collect_session_prompt_history(s),
            (std::vector<PromptHistoryEntry>{{42, "first"}, {42, ""}}));
  // A single recorded prompt is enough for the messages to be ignored completely.
  s.prompt_history.push_back({7, "typed"});
  EXPECT_EQ(collect_session_prompt_history(s), (std::vector<PromptHistoryEntry>{{7, "typed"}}));
}

// `velq export` against a real store in the start directory.
class RunExportTest : public ::testing::Test {
 protected:
  // Stores the sample under the id `sess-1`. A failed ASSERT here keeps the test body from
  // running, so the tests can rely on `path_` being a saved session.
  void SetUp() override {
    root_ = work_.path();
    session_ = sample_session();
    session_.workspace_root = root_;
    auto handle = session::create_managed_session_handle("sess-1");
    ASSERT_TRUE(handle);
    path_ = handle->path;
    ASSERT_TRUE(session_.save_to_path(path_));
  }
  std::string run(std::string_view reference, std::optional<fs::path> output, bool json) {
    std::FILE* out = std::tmpfile();
    auto r = run_export_with(reference, output, json, out);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // C streams need a repositioning between writing and reading, and the text starts at the
    // beginning.
    std::rewind(out);
    std::string text;
    // `c` has to be an int: as a char, a byte of the UTF-8 output could be mistaken for EOF.
    for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(out);
    return text;
  }
  // The start directory: the command line's sessions are its store's.
  velq_test::StartWorkspace work_;
  fs::path root_, path_;
  Session session_;
};

TEST_F(RunExportTest, PrintsMarkdownOrJson) {
  auto markdown = render_markdown_transcript(session_, path_);
  // `latest` finds the only stored session. Printed Markdown ends in a newline, added only when
  // the transcript lacks one.
  EXPECT_EQ(run("latest", std::nullopt, false), markdown.ends_with('\n') ? markdown : markdown + "\n");
  auto json = nlohmann::json::parse(run("sess-1", std::nullopt, true));
  // The JSON carries the transcript exactly as rendered, without an added newline.
  EXPECT_EQ(json, (nlohmann::json{{"file", path_.string()},
                                  {"kind", "export"},
                                  {"markdown", markdown},
                                  {"messages", 4},
                                  {"session_id", "sess-1"}}));
}

TEST_F(RunExportTest, WritesFileAndReports) {
  auto target = root_ / "out.md";
  // With a target file the transcript goes there, and the stream gets only the short report.
  EXPECT_EQ(run("latest", target, false),
            "Export\n  Result           wrote markdown transcript\n  File             " + target.string() +
                "\n  Session          sess-1\n  Messages         4\n");
  std::ifstream in(target);
  std::stringstream buf;
  buf << in.rdbuf();
  EXPECT_EQ(buf.str(), render_markdown_transcript(session_, path_));
  // The second run writes to the file that the first one left and still succeeds. Its JSON has the
  // report under `message`.
  auto json = nlohmann::json::parse(run("latest", target, true));
  EXPECT_EQ(json["kind"], "export");
  EXPECT_EQ(json["file"], target.string());
  EXPECT_EQ(json["messages"], 4);
  EXPECT_TRUE(json["message"].get<std::string>().starts_with("Export\n"));
}

// Both failures share one stream, so its final position shows that neither printed anything.
TEST_F(RunExportTest, ErrorsPrintNothing) {
  std::FILE* out = std::tmpfile();
  auto missing = run_export_with("nope", std::nullopt, false, out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("session not found: nope"));
  // The parent directory does not exist and is not created; the system's own error text reaches
  // the caller.
  auto unwritable = run_export_with("latest", root_ / "no-dir" / "x.md", false, out);
  ASSERT_FALSE(unwritable);
  EXPECT_NE(unwritable.error().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(out);
}

}  // namespace
}  // namespace velq::cli::export_
