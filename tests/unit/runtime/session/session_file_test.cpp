// The JSONL session file: snapshots, appended records, loading both forms,
// rotation and its cleanup, and what a failed or interrupted write leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "runtime/session/session.h"
#include "test_util.h"

namespace runtime::session {
namespace {

using session_test::read_file;
using session_test::TempDir;
using session_test::write_file;

// Counts line feeds, so a last line without one is left out. The test of the killed writer relies
// on that to ignore a torn end.
std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Gives the record types in file order, with "<bad>" for a line that does not parse. A line that
// does parse must be an object with a string type, as both lookups are dereferenced directly.
std::vector<std::string> record_types(const std::string& text) {
  std::vector<std::string> types;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    // Without a further line feed nl is npos, and the huge count makes substr run to the end of
    // the text; pos then moves to the end and the loop stops.
    auto v = JsonValue::parse(text.substr(pos, nl - pos));
    types.push_back(v ? *v->get("type")->as_string() : "<bad>");
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return types;
}

// One message of every block type, with Unicode, control characters and
// tool output that is not valid UTF-8.
std::vector<ConversationMessage> every_block_type() {
  std::vector<ConversationMessage> out;
  out.push_back(ConversationMessage::user_text("r\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\ttab\r\n"));
  ConversationMessage image;
  image.role = MessageRole::User;
  image.blocks = {ImageBlock{"iVBORw0KGgoAAAANSUhEUg==", "image/png"}, TextBlock{"what is this?"}};
  out.push_back(image);
  ConversationMessage assistant;
  assistant.role = MessageRole::Assistant;
  // The second thinking block and the second tool use leave their last field unset, so both the
  // present and the absent form have to survive a round trip.
  assistant.blocks = {ThinkingBlock{"let me think \xE2\x80\xA6", "sig=="}, ThinkingBlock{"bare", std::nullopt},
                      TextBlock{"running it"}, ToolUseBlock{"tu_1", "bash", "{\"command\":\"printf '\\\\xff'\"}", "ts"},
                      ToolUseBlock{"tu_2", "read_file", "{\"path\":\"/tmp/\xC3\xA9\"}", std::nullopt}};
  assistant.usage = MessageUsage{100, 20, 5, 7, 42, true};
  assistant.model = "claude-sonnet";
  out.push_back(assistant);
  // Tests compare loaded messages with these, and JSON text cannot carry the bytes FF FE. The two
  // can be equal only if the output is already valid UTF-8 by the time it sits in the message.
  out.push_back(ConversationMessage::tool_result("tu_1", "bash", "binary \xFF\xFE output \xC3\x28 \x1b[31mred\x1b[0m \xC2\x85", true));
  out.push_back(ConversationMessage::tool_result("tu_2", "read_file", "", false));
  // A message without any block must survive as well.
  ConversationMessage system;
  system.role = MessageRole::System;
  out.push_back(system);
  return out;
}

TEST(SessionFileTest, FirstPushWritesSnapshotThenPushesAppendOneLine) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  Session s = Session::create().with_persistence_path(path);
  // The file does not exist yet, so a message line alone would lack its meta record. The first
  // push therefore writes the whole session.
  ASSERT_TRUE(s.push_user_text("one"));
  EXPECT_EQ(record_types(read_file(path)), (std::vector<std::string>{"session_meta", "message"}));
  ASSERT_TRUE(s.push_user_text("two"));
  ASSERT_TRUE(s.push_prompt_entry("two"));
  const std::string text = read_file(path);
  // A snapshot puts prompts before messages, so a prompt after two messages shows that the line
  // was appended and the file not rewritten.
  EXPECT_EQ(record_types(text), (std::vector<std::string>{"session_meta", "message", "message", "prompt_history"}));
  EXPECT_EQ(text.back(), '\n');
}

TEST(SessionFileTest, SnapshotOrderAndForm) {
  Session s = Session::create();
  // The members are filled directly and not by pushes, so the order of the records comes from the
  // renderer alone: meta, compaction, prompts, messages.
  s.messages = {ConversationMessage::user_text("a"), ConversationMessage::user_text("b"),
                ConversationMessage::user_text("c")};
  s.prompt_history = {{1, "p1"}, {2, "p2"}};
  s.record_compaction_with_usage("sum", 3, std::nullopt);
  s.workspace_root = "/w";
  s.model = "m";
  s.fork_origin = SessionFork{"parent", "br"};
  auto text = s.render_jsonl_snapshot();
  ASSERT_TRUE(text);
  EXPECT_EQ(record_types(*text), (std::vector<std::string>{"session_meta", "compaction", "prompt_history",
                                                           "prompt_history", "message", "message", "message"}));
  // One meta record, one compaction, two prompts and three messages make seven, and the last one
  // ends in a line feed too.
  EXPECT_EQ(count_lines(*text), 7u);
  const std::string meta = text->substr(0, text->find('\n'));
  // The line is compared as a whole, which also fixes the sorted order of the keys, in the nested
  // fork object as well.
  EXPECT_EQ(meta, "{\"created_at_ms\":" + std::to_string(s.created_at_ms) +
                      ",\"fork\":{\"branch_name\":\"br\",\"parent_session_id\":\"parent\"},\"model\":\"m\","
                      "\"session_id\":\"" + s.session_id + "\",\"type\":\"session_meta\",\"updated_at_ms\":" +
                      std::to_string(s.updated_at_ms) + ",\"version\":1,\"workspace_root\":\"/w\"}");
}

// Round trip through every path a record takes to disk: a snapshot save,
// appended pushes, a rotation, and loading back.
TEST(SessionFileTest, EveryBlockTypeSurvivesWriteAppendRotateAndLoad) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  Session s = Session::create().with_persistence_path(path);
  s.workspace_root = dir.path();
  s.model = "claude-opus";
  const auto messages = every_block_type();
  ASSERT_TRUE(s.push_message(messages[0]));  // snapshot onto a missing file
  for (std::size_t i = 1; i < messages.size(); ++i) ASSERT_TRUE(s.push_message(messages[i]));  // appends
  ASSERT_TRUE(s.push_prompt_entry("\xE2\x9C\x93 prompt"));
  s.record_compaction_with_usage("summary \xF0\x9F\x93\x9D", 2, MessageUsage{1, 2, 3, 4, std::nullopt, true});

  auto appended = Session::load_from_path(path);
  ASSERT_TRUE(appended) << appended.error().to_string();
  // Messages and prompts are compared here because those are what the pushes wrote. The session as
  // a whole is compared after the full save.
  EXPECT_EQ(appended->messages, s.messages);
  EXPECT_EQ(appended->prompt_history, s.prompt_history);

  // Grow past the rotation size, then save: the old file is rotated aside.
  const std::string big(300 * 1024, 'x');
  // With 307,200 bytes of output the file passes the rotation limit of 262,144. The push still
  // appends to it; the save that follows does the rotating.
  ASSERT_TRUE(s.push_message(ConversationMessage::tool_result("tu_3", "bash", big, false)));
  ASSERT_TRUE(s.save_to_path(path));
  std::vector<std::string> rotations;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != "s.jsonl") rotations.push_back(e.path().filename().string());
  }
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_TRUE(rotations[0].starts_with("s.rot-") && rotations[0].ends_with(".jsonl")) << rotations[0];

  auto loaded = Session::load_from_path(path);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, s);
  ASSERT_TRUE(loaded->persistence);
  EXPECT_EQ(loaded->persistence->path, path);

  // The rotated file still holds the earlier state.
  auto rotated = Session::load_from_path(dir / rotations[0]);
  ASSERT_TRUE(rotated) << rotated.error().to_string();
  // The big message was appended before the save, so the file moved aside holds as many messages
  // as memory does.
  EXPECT_EQ(rotated->messages.size(), s.messages.size());
}

TEST(SessionFileTest, CrlfAndBlankLinesReadTheSameAndLinesAreCounted) {
  Session s = Session::create();
  s.messages = every_block_type();
  std::string text = *s.render_jsonl_snapshot();
  std::string crlf;
  for (char c : text) {
    // Each line feed turns into a CRLF, an empty CRLF line and a line of blanks, so the reader
    // must drop the carriage return and pass over lines of white space.
    if (c == '\n') crlf += "\r\n\r\n  \t\n";
    else crlf += c;
  }
  auto back = Session::from_jsonl(crlf);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);

  const std::string meta = text.substr(0, text.find('\n'));
  auto bad = Session::from_jsonl(meta + "\r\n\r\n   \r\n{\"type\":\"nope\"}\r\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "unsupported JSONL record type at line 4: nope");
}

struct JsonlErrorCase {
  // Becomes part of a test name, where gtest takes only letters, digits and underscores and needs
  // each name to be unique.
  const char* name;
  std::string text;
  std::string error;
};

class JsonlErrorTest : public ::testing::TestWithParam<JsonlErrorCase> {};

TEST_P(JsonlErrorTest, FailsWithFixedText) {
  auto s = Session::from_jsonl(GetParam().text);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SessionError::Kind::Format);
  EXPECT_EQ(s.error().to_string(), GetParam().error);
}

// A complete meta record with its line feed. It is a macro so that it joins the string literals
// beside it at compile time, which a variable could not do.
#define META "{\"type\":\"session_meta\",\"version\":1,\"session_id\":\"s\",\"created_at_ms\":1,\"updated_at_ms\":2}\n"

// The meta cases add one field at a time, which fixes the order in which missing ones are
// reported: version, then session_id, then created_at_ms. The compaction cases do the same for
// count, removed_message_count and summary. A record of the wrong shape is reported with its line,
// a fault in one of its fields without it.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonlErrorTest,
    ::testing::Values(
        JsonlErrorCase{"Array", "[1,2]\n", "JSONL record at line 1 must be an object"},
        JsonlErrorCase{"UnknownType", "{\"type\":\"foo\"}\n", "unsupported JSONL record type at line 1: foo"},
        JsonlErrorCase{"NoType", "{\"x\":1}\n", "JSONL record at line 1 missing type"},
        JsonlErrorCase{"NoMessage", "{\"type\":\"message\"}\n", "JSONL record at line 1 missing message"},
        JsonlErrorCase{"NotJson", "{\"type\":\n", "invalid JSONL record at line 1: unexpected end of input"},
        // Unterminated, but with no complete record before it: corrupt, not torn.
        JsonlErrorCase{"NotJsonUnterminated", "{\"type\":", "invalid JSONL record at line 1: unexpected end of input"},
        JsonlErrorCase{"NotJsonMidFile", META "xnonsense\n" META, "invalid JSONL record at line 2: unexpected character: x"},
        JsonlErrorCase{"ModelRole", "{\"type\":\"message\",\"message\":{\"role\":\"model\",\"blocks\":[]}}\n",
                       "unsupported message role: model"},
        JsonlErrorCase{"MetaNoVersion", "{\"type\":\"session_meta\"}\n", "missing version"},
        JsonlErrorCase{"MetaVersionRange", "{\"type\":\"session_meta\",\"version\":-1}\n", "version out of range"},
        JsonlErrorCase{"MetaNoId", "{\"type\":\"session_meta\",\"version\":1}\n", "missing session_id"},
        JsonlErrorCase{"MetaNoTimes", "{\"type\":\"session_meta\",\"version\":1,\"session_id\":\"s\"}\n",
                       "missing created_at_ms"},
        JsonlErrorCase{"MetaBadFork",
                       "{\"type\":\"session_meta\",\"version\":1,\"session_id\":\"s\",\"created_at_ms\":1,"
                       "\"updated_at_ms\":1,\"fork\":{}}\n",
                       "missing parent_session_id"},
        JsonlErrorCase{"CompactionNoCount", "{\"type\":\"compaction\"}\n", "missing count"},
        JsonlErrorCase{"CompactionNegative", "{\"type\":\"compaction\",\"count\":1,\"removed_message_count\":-2}\n",
                       "removed_message_count out of range"},
        JsonlErrorCase{"CompactionNoSummary", "{\"type\":\"compaction\",\"count\":1,\"removed_message_count\":2}\n",
                       "missing summary"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionFileTest, LaterRecordsReplaceEarlierOnesAndBadPromptsAreSkipped) {
  const std::string text =
      "{\"type\":\"session_meta\",\"version\":1,\"session_id\":\"first\",\"created_at_ms\":1,\"updated_at_ms\":2,"
      "\"model\":\"m\",\"workspace_root\":\"/a\"}\n"
      "{\"type\":\"compaction\",\"count\":1,\"removed_message_count\":2,\"summary\":\"old\"}\n"
      "{\"type\":\"prompt_history\",\"timestamp_ms\":-1,\"text\":\"neg\"}\n"
      "{\"type\":\"prompt_history\",\"timestamp_ms\":5}\n"
      "{\"type\":\"prompt_history\",\"timestamp_ms\":6,\"text\":\"kept\"}\n"
      "{\"type\":\"compaction\",\"count\":2,\"removed_message_count\":3,\"summary\":\"new\"}\n"
      "{\"type\":\"session_meta\",\"version\":7,\"session_id\":\"second\",\"created_at_ms\":3,\"updated_at_ms\":4}\n";
  auto s = Session::from_jsonl(text);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->session_id, "second");
  EXPECT_EQ(s->version, 7u);
  EXPECT_EQ(s->created_at_ms, 3u);
  EXPECT_EQ(s->updated_at_ms, 4u);
  // The second meta record names neither a model nor a workspace root. Both are gone, so a later
  // record replaces the earlier one as a whole and is not merged into it.
  EXPECT_FALSE(s->model);
  EXPECT_FALSE(s->workspace_root);
  ASSERT_TRUE(s->compaction);
  EXPECT_EQ(s->compaction->summary, "new");
  // One prompt has a negative time and another has no text. Both are passed over without an error,
  // although a negative count in a compaction record fails the load.
  EXPECT_EQ(s->prompt_history, (std::vector<SessionPromptEntry>{{6, "kept"}}));
  // Text alone has no file behind it, so the session gets no path to write to; load_from_path is
  // what sets one.
  EXPECT_FALSE(s->persistence);
}

TEST(SessionFileTest, EmptyFileLoadsFreshAndTakesASnapshotOnFirstPush) {
  TempDir dir;
  const std::string path = dir / "empty.jsonl";
  write_file(path, "");
  auto s = Session::load_from_path(path);
  // An empty file is not an error: it gives a new session with a generated id and version 1.
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->version, 1u);
  EXPECT_TRUE(s->session_id.starts_with("session-"));
  EXPECT_TRUE(s->messages.empty());
  // The file exists but has no meta record, so its existence must not be taken as leave to append.
  // The first push has to write the full snapshot.
  ASSERT_TRUE(s->push_user_text("hi"));
  EXPECT_EQ(record_types(read_file(path)), (std::vector<std::string>{"session_meta", "message"}));
}

TEST(SessionFileTest, SingleObjectFormIsReadAndRewrittenAsJsonlBeforeAppending) {
  TempDir dir;
  const std::string path = dir / "legacy.json";
  write_file(path,
             "{\n  \"version\": 1,\n  \"session_id\": \"legacy-1\",\n  \"created_at_ms\": 10,\n"
             "  \"messages\": [{\"role\":\"user\",\"blocks\":[{\"type\":\"text\",\"text\":\"old\"}]}],\n"
             "  \"prompt_history\": [{\"timestamp_ms\":1,\"text\":\"p\"}, {\"text\":\"no time\"}],\n"
             "  \"compaction\": {\"count\":1,\"removed_message_count\":4,\"summary\":\"s\"}\n}\n");
  auto s = Session::load_from_path(path);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->session_id, "legacy-1");
  EXPECT_EQ(s->created_at_ms, 10u);
  EXPECT_EQ(s->updated_at_ms, 10u);  // defaults to the creation time
  EXPECT_EQ(s->messages.size(), 1u);
  // The entry without a timestamp is dropped and the load goes on, just as with bad prompt records
  // in the JSON-lines form.
  EXPECT_EQ(s->prompt_history.size(), 1u);
  ASSERT_TRUE(s->compaction);

  // Appending a line to the single object would make it unreadable: the
  // first push rewrites the file as JSON lines instead.
  ASSERT_TRUE(s->push_user_text("new"));
  EXPECT_EQ(record_types(read_file(path)).front(), "session_meta");
  // This push goes to the rewritten file. Loading it back must give the old message and both new
  // ones, three in all.
  ASSERT_TRUE(s->push_user_text("newer"));
  auto again = Session::load_from_path(path);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->messages, s->messages);
  EXPECT_EQ(again->messages.size(), 3u);
}

TEST(SessionFileTest, FormDetection) {
  // A missing session_id is filled with a generated one, while a missing version is an error, as
  // the cases further down show.
  auto fresh = Session::from_json(*JsonValue::parse("{\"messages\":[],\"version\":1}"));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->session_id.starts_with("session-"));

  TempDir dir;
  // One session_meta line alone is the JSON-lines form.
  write_file(dir / "meta.jsonl", "{\"type\":\"session_meta\",\"version\":1,\"session_id\":\"only\",\"created_at_ms\":1,"
                                 "\"updated_at_ms\":1}\n");
  // This text is also one complete JSON object, so being a single object cannot be enough to
  // choose the single-object reader.
  auto meta_only = Session::load_from_path(dir / "meta.jsonl");
  ASSERT_TRUE(meta_only) << meta_only.error().to_string();
  EXPECT_EQ(meta_only->session_id, "only");

  // Errors of the single-object reader are its own.
  struct Case {
    std::string json;
    std::string error;
  };
  // A value of the wrong type is reported as missing, as with an object for messages or a string
  // for a time. A number of the right type that does not fit is reported as out of range.
  for (const Case& c : {Case{"{\"messages\":[]}", "missing version"}, Case{"{\"version\":1,\"messages\":{}}", "missing messages"},
                        Case{"{\"version\":1,\"messages\":[],\"created_at_ms\":-1}", "created_at_ms out of range"},
                        Case{"{\"version\":1,\"messages\":[],\"updated_at_ms\":\"x\"}", "missing updated_at_ms"}}) {
    write_file(dir / "bad.json", c.json);
    auto s = Session::load_from_path(dir / "bad.json");
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().to_string(), c.error);
  }
}

TEST(SessionFileTest, LoadFailuresAreIoErrors) {
  TempDir dir;
  auto missing = Session::load_from_path(dir / "missing.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SessionError::Kind::Io);
  // Bytes that are not UTF-8 count as a failure to read the file and give Io, whereas readable
  // text with broken JSON gives Format.
  write_file(dir / "binary.jsonl", "{\"type\":\"session_meta\xFF\"}\n");
  auto binary = Session::load_from_path(dir / "binary.jsonl");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind, SessionError::Kind::Io);
}

TEST(SessionFileTest, RotationStartsAtExactly256KiB) {
  // The limit is 256 * 1024 = 262,144 bytes. One byte less is replaced in place, and exactly the
  // limit rotates.
  for (std::size_t size : {std::size_t{262143}, std::size_t{262144}}) {
    TempDir dir;
    const std::string path = dir / "abc.jsonl";
    // The content is no session at all: the save goes by the size of the old file and does not
    // parse it, and the rotated copy keeps the bytes as they were.
    write_file(path, std::string(size, 'x'));
    Session s = Session::create();
    ASSERT_TRUE(s.save_to_path(path));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    if (size < kRotateAfterBytes) {
      EXPECT_EQ(names, std::vector<std::string>{"abc.jsonl"});
    } else {
      ASSERT_EQ(names.size(), 2u);
      // A directory iterator has no fixed order, so the rotated file may come first or second.
      const std::string rotated = names[0] == "abc.jsonl" ? names[1] : names[0];
      EXPECT_TRUE(rotated.starts_with("abc.rot-") && rotated.ends_with(".jsonl")) << rotated;
      EXPECT_EQ(read_file(dir / rotated), std::string(size, 'x'));
    }
    EXPECT_TRUE(Session::load_from_path(path));
  }
}

TEST(SessionFileTest, CleanupKeepsTheThreeNewestRotations) {
  // The memory backend lets the test set modification times itself, where files written in quick
  // succession on a disk could end up with the same one.
  auto fs = std::make_shared<fs_backend::MemoryFsBackend>();
  ASSERT_TRUE(fs->create_dir_all("/d"));
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  // Written newest first, so listing order and age order differ.
  const std::vector<std::string> rotations = {"s.rot-5.jsonl", "s.rot-4.JSONL", "s.rot-3.jsonl", "s.rot-2.jsonl",
                                              "s.rot-1.jsonl"};
  for (std::size_t i = 0; i < rotations.size(); ++i) {
    ASSERT_TRUE(fs->write("/d/" + rotations[i], "x"));
    // Each file is one minute older than the one before, so s.rot-5 is the newest and s.rot-1 the
    // oldest by four minutes.
    fs->set_modified("/d/" + rotations[i], t0 - std::chrono::minutes(i));
  }
  // Neither this name nor the next is a rotation of s.jsonl: one has another extension, the other
  // belongs to another stem. They must stay and must not use up one of the three places.
  ASSERT_TRUE(fs->write("/d/s.rot-0.json", "not a rotation"));
  ASSERT_TRUE(fs->write("/d/other.rot-0.jsonl", "another session's"));
  ASSERT_TRUE(cleanup_rotated_logs_with(*fs, "/d/s.jsonl"));
  for (std::string name : {"s.rot-5.jsonl", "s.rot-4.JSONL", "s.rot-3.jsonl", "s.rot-0.json",
                                  "other.rot-0.jsonl"}) {
    EXPECT_TRUE(fs->exists("/d/" + name)) << name;
  }
  // This also shows that the upper-case extension counts. If s.rot-4.JSONL were passed over, the
  // newest three would be 5, 3 and 2, and this file would still exist.
  EXPECT_FALSE(fs->exists("/d/s.rot-2.jsonl"));
  EXPECT_FALSE(fs->exists("/d/s.rot-1.jsonl"));
}

TEST(SessionFileTest, UnrepresentableValuesFailTheSaveAndTouchNothing) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  write_file(path, "before\n");
  Session s = Session::create();
  // This is 2 to the power of 63, one more than the largest signed 64-bit number, so no JSON
  // number here can hold it.
  s.created_at_ms = std::uint64_t{1} << 63;
  auto r = s.save_to_path(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "created_at_ms out of range for JSON number");
  // The snapshot has to be rendered in full before the file is touched; otherwise the refusal
  // would come after the old content was lost.
  EXPECT_EQ(read_file(path), "before\n");

  Session c = Session::create();
  c.record_compaction_with_usage("s", UINT64_MAX, std::nullopt);
  EXPECT_EQ(c.render_jsonl_snapshot().error().to_string(), "removed_message_count out of range for JSON number");

  Session w = Session::create();
  w.workspace_root = std::filesystem::path("/tmp/bad\xFF");
  // The message shows the bad byte as U+FFFD, so the error text itself is valid UTF-8 and can be
  // printed.
  EXPECT_EQ(w.render_jsonl_snapshot().error().to_string(), "workspace_root is not valid UTF-8: /tmp/bad\xEF\xBF\xBD");
}

TEST(SessionFileTest, HugePromptTimestampIsClampedToTheJsonRange) {
  // A session's own times fail the save when they are too large, but a prompt's time is cut to the
  // largest signed value. The extra parentheses keep the macro from splitting its argument at the
  // comma inside the braces.
  EXPECT_EQ((SessionPromptEntry{UINT64_MAX, "t"}.to_jsonl_record().render()),
            "{\"text\":\"t\",\"timestamp_ms\":9223372036854775807,\"type\":\"prompt_history\"}");
}

TEST(SessionFileTest, ClonesShareTheFileAndBackend) {
  auto fs = std::make_shared<fs_backend::MemoryFsBackend>();
  Session s = Session::create().with_persistence_path_with("/s.jsonl", fs);
  ASSERT_TRUE(s.push_user_text("one"));
  // The copy takes along the path and the shared pointer to the backend, so its push lands in the
  // same in-memory file as the original's.
  Session clone = s;
  EXPECT_EQ(clone.persistence->fs, s.persistence->fs);
  ASSERT_TRUE(clone.push_user_text("two"));
  auto on_disk = Session::from_jsonl(*fs->read("/s.jsonl"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->messages.size(), 2u);
}

// A backend whose appends fail after writing half of the bytes, as a full
// disk would.
class TornAppendBackend : public fs_backend::MemoryFsBackend {
 public:
  // Flipped between pushes, so one session meets working appends, a torn one and working ones
  // again. Atomic writes are not overridden, so a snapshot can still be written while appends
  // fail.
  mutable bool fail_appends = false;
  fs_backend::FsResult<void> append(const std::string& path, std::string_view bytes) const override {
    if (!fail_appends) return MemoryFsBackend::append(path, bytes);
    (void)MemoryFsBackend::append(path, bytes.substr(0, bytes.size() / 2));
    // Half of the bytes are down by now, so a caller may not take the error to mean that the file
    // is unchanged.
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
};

TEST(SessionFileTest, FailedPushLeavesMemoryAndFileInAgreement) {
  auto fs = std::make_shared<TornAppendBackend>();
  Session s = Session::create().with_persistence_path_with("/s.jsonl", fs);
  // This push writes the snapshot and the next one appends, so the session is already in its
  // appending state when the failure comes.
  ASSERT_TRUE(s.push_user_text("kept"));
  ASSERT_TRUE(s.push_user_text("kept too"));
  fs->fail_appends = true;
  auto r = s.push_user_text("lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SessionError::Kind::Io);
  // The failure names the file it could not write.
  EXPECT_EQ(r.error().to_string(), "/s.jsonl: " + std::make_error_code(std::errc::no_space_on_device).message());
  // The refused message is taken out of memory again, which keeps the session equal to the
  // complete records in the file.
  EXPECT_EQ(s.messages.size(), 2u);

  // The half-written line is not left to corrupt the file: the next push
  // writes a clean snapshot of what memory holds.
  fs->fail_appends = false;
  ASSERT_TRUE(s.push_user_text("after"));
  // One more record after the snapshot has to be readable too, which it would not be if it were
  // joined to a torn line.
  ASSERT_TRUE(s.push_prompt_entry("typed"));
  auto on_disk = Session::from_jsonl(*fs->read("/s.jsonl"));
  ASSERT_TRUE(on_disk) << on_disk.error().to_string();
  EXPECT_EQ(on_disk->messages, s.messages);
  EXPECT_EQ(on_disk->prompt_history, s.prompt_history);
}

class FailingWriteBackend : public fs_backend::MemoryFsBackend {
 public:
  // Only the atomic write fails. The plain write is inherited and works, so a test can put an old
  // file in place first.
  fs_backend::FsResult<void> write_atomic(const std::string&, std::string_view) const override {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
};

TEST(SessionFileTest, FailedFirstWriteLeavesNoFileAndNamesThePath) {
  auto fs = std::make_shared<FailingWriteBackend>();
  Session s = Session::create().with_persistence_path_with("/s.jsonl", fs);
  auto r = s.push_user_text("lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "/s.jsonl: " + std::make_error_code(std::errc::no_space_on_device).message());
  // The whole root is listed instead of checking the one path, so a leftover under any other name
  // would show up as well.
  EXPECT_TRUE(fs->readdir("/")->empty());
}

TEST(SessionFileTest, FailedSaveOfALargeFileKeepsTheOldFile) {
  auto fs = std::make_shared<FailingWriteBackend>();
  // Ten bytes over the limit, so a save that went through would rotate this file.
  const std::string old(kRotateAfterBytes + 10, 'o');
  ASSERT_TRUE(fs->write("/s.jsonl", old));
  Session s = Session::create().with_persistence_path_with("/s.jsonl", fs);
  // The new content cannot be written, so the old bytes must still stand under their own name and
  // no rotated copy may remain.
  ASSERT_FALSE(s.save_to_path("/s.jsonl"));
  EXPECT_EQ(*fs->read("/s.jsonl"), old);
  auto entries = fs->readdir("/");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // nothing rotated
}

TEST(SessionFileTest, PushOntoAFailingSnapshotIsTakenBackButPromptsStay) {
  auto fs = std::make_shared<FailingWriteBackend>();
  Session s = Session::create().with_persistence_path_with("/s.jsonl", fs);
  const std::uint64_t generation = s.messages_stamp().generation;
  auto r = s.push_user_text("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(s.messages.empty());
  // Taken back: the next message pushed sits where this one was.
  EXPECT_NE(s.messages_stamp().generation, generation);
  EXPECT_TRUE(s.messages_stamp().keeps(generation, 0));
  // A prompt entry stays in memory although its write fails.
  EXPECT_FALSE(s.push_prompt_entry("typed"));
  EXPECT_EQ(s.prompt_history.size(), 1u);
}

TEST(SessionFileTest, TornLastLineLosesOnlyThatRecord) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  Session s = Session::create().with_persistence_path(path);
  ASSERT_TRUE(s.push_user_text("one"));
  ASSERT_TRUE(s.push_user_text("two"));
  const std::string full = read_file(path);
  std::string line = message_record(ConversationMessage::user_text("three")).render();
  // What is left of the record has no line feed, the mark of an append cut short. The load
  // forgives this after a complete record; alone in a file it is an error, as the
  // NotJsonUnterminated case shows.
  write_file(path, full + line.substr(0, line.size() / 2));

  auto loaded = Session::load_from_path(path);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->messages, s.messages);
  // The loader says what it left out, so a resume can tell the user.
  EXPECT_EQ(loaded->dropped_torn_line_bytes, std::optional<std::size_t>(line.size() / 2));
  // The next push must not glue its line onto the torn one.
  ASSERT_TRUE(loaded->push_user_text("four"));
  ASSERT_TRUE(loaded->push_user_text("five"));
  auto again = Session::load_from_path(path);
  ASSERT_TRUE(again) << again.error().to_string();
  // These are "one", "two", "four" and "five"; the torn "three" is the sole loss.
  EXPECT_EQ(again->messages.size(), 4u);
  EXPECT_EQ(read_file(path).back(), '\n');
  // The pushes after the load left no torn bytes behind, so this second load has nothing to drop.
  EXPECT_FALSE(again->dropped_torn_line_bytes.has_value());
}

TEST(SessionFileTest, TornLastLineCutInsideACharacterIsDroppedToo) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  Session s = Session::create().with_persistence_path(path);
  ASSERT_TRUE(s.push_user_text("one"));
  const std::string line = message_record(ConversationMessage::user_text("\xE2\x82\xAC euro")).render();
  // The sign is E2 82 AC, and keeping two bytes from the E2 on leaves E2 82. The end is then
  // broken as UTF-8 and as JSON, and must be dropped as torn before the check that turns bad bytes
  // into an Io error.
  const std::string torn = line.substr(0, line.find("\xE2") + 2);  // ends inside the euro sign
  write_file(path, read_file(path) + torn);
  auto loaded = Session::load_from_path(path);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->messages, s.messages);
  EXPECT_EQ(loaded->dropped_torn_line_bytes, std::optional<std::size_t>(torn.size()));
}

// A file's text and what loading it gives.
struct LoadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: loads (or, with kind Io, any text)
  SessionError::Kind kind = SessionError::Kind::Format;
};

// Loads the case's text from a file in `dir`: the session when the case
// loads, else none once the failure is checked.
std::optional<Session> load_case(const TempDir& dir, const LoadCase& c) {
  // The cases share one file name, so each call replaces the text of the one before.
  write_file(dir / "f.jsonl", c.text);
  auto s = Session::load_from_path(dir / "f.jsonl");
  if (c.error.empty() && c.kind == SessionError::Kind::Format) {
    EXPECT_TRUE(s) << c.name << ": " << s.error().to_string();
    return s ? std::optional<Session>(std::move(*s)) : std::nullopt;
  }
  EXPECT_FALSE(s) << c.name;
  // A load that wrongly succeeded has no error to look at, so the checks below must be skipped.
  if (s) return std::nullopt;
  EXPECT_EQ(s.error().kind, c.kind) << c.name;
  if (!c.error.empty()) {
    EXPECT_EQ(s.error().to_string(), c.error) << c.name;
  }
  return std::nullopt;
}

TEST(SessionFileTest, StreamedLoadAgreesWithTheWholeTextRule) {
  TempDir dir;
  const std::string meta =
      "{\"type\":\"session_meta\",\"version\":1,\"session_id\":\"s\",\"created_at_ms\":1,\"updated_at_ms\":2}";
  const LoadCase cases[] = {
      {"blank lines count", "\n \n" + meta + "\n{\"type\":\"nope\"}\n", "unsupported JSONL record type at line 4: nope"},
      {"one-line single object", "{\"messages\":[],\"version\":3}\n\n  \n", ""},
      {"single object then more", "{\"messages\":[],\"version\":3}\n" + meta + "\n", "JSONL record at line 1 missing type"},
      {"two values on one line", meta + " " + meta + "\n", "invalid JSONL record at line 1: unexpected trailing content"},
      {"broken UTF-8 outranks an earlier error", meta + "\n[1]\n\"\xFF\"\n", "", SessionError::Kind::Io},
      {"broken UTF-8 in a middle line", meta + "\n\"\xFF\"\n" + meta + "\n", "", SessionError::Kind::Io},
  };
  for (const LoadCase& c : cases) load_case(dir, c);
  write_file(dir / "f.jsonl", "{\"messages\":[],\"version\":3}\n");
  // A new session has version 1, so a 3 shows that the object was really read.
  EXPECT_EQ(Session::load_from_path(dir / "f.jsonl")->version, 3u);
}

// A file of several megabytes is parsed in runs of lines side by side and
// applied in order; it loads as the same text read line by line does, and
// a fault deep in it (an error line, broken UTF-8 after it, a torn end) is
// met as it is in a small file.
TEST(SessionFileTest, ALongFileLoadsAsItsLinesReadInTurnDo) {
  TempDir dir;
  Session s = Session::create();
  std::string text = *s.render_jsonl_snapshot();
  std::size_t lines = count_lines(text);
  const std::string unit = "ctest \"session\" \xE2\x9C\x93 \\ done\t\x1b[0m\n";
  // Runs until the text reaches 3 MiB. Apart from round 20 with its 1,200 KiB, the sizes step
  // through 17 values from 200 to 48,200 bytes, so line ends fall at uneven places.
  for (int i = 0; text.size() < (3u << 20); ++i) {
    std::string output;
    // Now and then one line longer than a run.
    const std::size_t size = i == 20 ? (1200u << 10) : 200 + static_cast<std::size_t>(i % 17) * 3000;
    while (output.size() < size) output += unit;
    text += message_record(ConversationMessage::tool_result("toolu_" + std::to_string(i), "bash", output, false)).render();
    text += i % 5 == 0 ? "\r\n  \n" : "\n";
    // In each fifth round the record ends in CRLF and a blank line follows. That is two lines, and
    // both must be counted for the numbers in the error messages below to be right.
    lines += i % 5 == 0 ? 2 : 1;
  }
  write_file(dir / "f.jsonl", text);
  auto loaded = Session::load_from_path(dir / "f.jsonl");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto expected = Session::from_jsonl(text);
  ASSERT_TRUE(expected) << expected.error().to_string();
  EXPECT_EQ(*loaded, *expected);
  EXPECT_GT(loaded->messages.size(), 20u);
  EXPECT_FALSE(loaded->dropped_torn_line_bytes.has_value());

  const std::string last = message_record(ConversationMessage::user_text("the end \xE2\x82\xAC")).render();
  const LoadCase cases[] = {
      {"an error line near the end", text + "{\"type\":\"nope\"}\n" + last + "\n",
       fmt::format("unsupported JSONL record type at line {}: nope", lines + 1)},
      {"a broken line near the end", text + "{\"type\":\n" + last + "\n",
       fmt::format("invalid JSONL record at line {}: unexpected end of input", lines + 1)},
      {"broken UTF-8 far after an error", "[1]\n" + text + "\"\xFF\"\n", "", SessionError::Kind::Io},
      {"a torn end", text + last.substr(0, last.size() - 3), ""},
  };
  for (const LoadCase& c : cases) {
    // The torn case is the only one that loads and gets here; load_case has already checked the
    // errors of the others.
    if (auto got = load_case(dir, c)) {
      EXPECT_EQ(got->messages.size(), loaded->messages.size()) << c.name;
      // The record was cut three bytes short, so everything that remains of it is reported as
      // dropped.
      EXPECT_EQ(got->dropped_torn_line_bytes, std::optional<std::size_t>(last.size() - 3)) << c.name;
    }
  }
}

// A writer killed with SIGKILL at an arbitrary point of its appends leaves a
// file that loads every complete message it wrote.
TEST(SessionFileTest, KilledWriterLeavesALoadableFile) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  const std::string padding(256 * 1024, 'p');  // big lines, so the kill can land inside a write
  for (int round = 0; round < 3; ++round) {
    // Without this the wait for the file size would be met by the file of the round before, and
    // the child could be killed before it had written anything.
    std::filesystem::remove(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Session s = Session::create().with_persistence_path(path);
      for (int i = 0;; ++i) {
        // The child leaves through _exit so that it does not run the exit handlers or flush the
        // buffered test output it inherited. It gets here only when a push fails, and the parent
        // then sees a normal exit and not a signal.
        if (!s.push_message(ConversationMessage::tool_result(std::to_string(i), "bash", padding, false))) _exit(2);
      }
    }
    // Wait until a few records are down, then kill it mid-stream. Each line is a
    // little longer than the padding, so five paddings hold four whole lines.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The order of the two tests matters: file_size throws for a missing file, so existence is
    // checked first. The loop waits for 1,310,720 bytes and gives up after the deadline.
    while (std::chrono::steady_clock::now() < deadline &&
           (!std::filesystem::exists(path) || std::filesystem::file_size(path) < 5 * padding.size())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Waits 0, 3 and 6 milliseconds in the three rounds, so the kill falls at different points of
    // the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    const std::string text = read_file(path);
    const std::size_t complete_lines = count_lines(text);
    auto loaded = Session::load_from_path(path);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // Every complete line but the session_meta one is a message, in order.
    ASSERT_EQ(loaded->messages.size(), complete_lines - 1);
    ASSERT_GE(loaded->messages.size(), 4u);
    for (std::size_t i = 0; i < loaded->messages.size(); ++i) {
      const auto& block = std::get<ToolResultBlock>(loaded->messages[i].blocks.at(0));
      // The ids are the writer's loop counter, so a match with the index shows that no message was
      // lost, repeated or moved.
      ASSERT_EQ(block.tool_use_id, std::to_string(i));
      ASSERT_EQ(block.output, padding);
    }
  }
}

// What a listing reads of a file agrees with the load on every file that
// loads, and fails as the load fails while the fault lies before the first
// message: the files of velq's own writing and the forms it reads.
TEST(SessionSummaryTest, AgreesWithTheLoad) {
  TempDir dir;
  Session s = Session::create();
  s.workspace_root = "/home/dev/project";
  s.fork_origin = SessionFork{"session-parent", "topic"};
  s.messages = every_block_type();
  s.prompt_history = {{5, "first"}, {6, "second \xE2\x82\xAC"}};
  s.record_compaction_with_usage("<summary>earlier</summary>", 3, MessageUsage{1, 2, 3, 4, std::nullopt, false});
  const std::string snapshot = *s.render_jsonl_snapshot();
  // Stands for a snapshot with three more prompts and messages pushed after it, so the two kinds
  // of line alternate at the end.
  std::string appended = snapshot;
  for (int i = 0; i < 3; ++i) {
    appended += SessionPromptEntry{7u + i, "prompt " + std::to_string(i)}.to_jsonl_record().render() + "\n";
    appended += message_record(ConversationMessage::user_text("more " + std::to_string(i))).render() + "\n";
  }
  std::string crlf;
  for (char c : appended) c == '\n' ? crlf += "\r\n" : crlf += c;
  const std::string meta = snapshot.substr(0, snapshot.find('\n') + 1);
  const std::string message = message_record(ConversationMessage::user_text("hi")).render() + "\n";
  const std::string prompt = SessionPromptEntry{9, "typed"}.to_jsonl_record().render() + "\n";
  // Written by hand: members in another order, spaces between them.
  const std::string by_hand = R"({"type":"message","message":{"role":"user","blocks":[]}})" "\n"
                              R"( { "message" : {"role":"user","blocks":[]} , "type" : "message" } )" "\n";
  // Carries another id and time. Placed before the first message it must replace the first meta
  // record in the summary, as it does in the load.
  const std::string other_meta =
      R"({"type":"session_meta","version":1,"session_id":"renamed","created_at_ms":1,"updated_at_ms":99})" "\n";

  struct Case {
    const char* name;
    std::string text;
    bool has_meta = true;  // without one, each load makes up an id and times
  };
  // The table does not say what a case gives. The full load decides that, and the summary has to
  // match its answer, whether a value or an error.
  const Case cases[] = {
      {"a snapshot", snapshot},
      {"appended prompts and messages", appended},
      {"CRLF line ends", crlf},
      {"blank lines before and between", "\n  \n" + meta + "\n" + prompt + " \n" + message + "\n" + message},
      {"a torn last line", appended + message.substr(0, message.size() / 2)},
      {"a last line without its line feed", meta + message + message.substr(0, message.size() - 1)},
      {"messages written by hand", meta + prompt + by_hand + message + by_hand},
      {"a later meta record before the first message", meta + prompt + other_meta + message},
      {"prompts and no message", meta + prompt + prompt},
      {"the meta record alone", meta},
      {"the meta record without its line feed", meta.substr(0, meta.size() - 1)},
      {"an empty file", "", false},
      {"no meta record", message + message, false},
      {"the single-object form",
       R"({"version":1,"session_id":"old","updated_at_ms":4,"messages":[{"role":"user","blocks":[]}]})"},
      {"the single-object form over lines", "{\"version\":1,\n\"created_at_ms\":3,\n\"messages\":[]}\n", false},
      // Both fail: the faults lie before the first message.
      {"a meta record without its version", R"({"type":"session_meta","session_id":"s"})" "\n" + message},
      {"a broken line before the first message", meta + "{\"type\":\n" + message},
      {"an unknown record before the first message", meta + "{\"type\":\"nope\"}\n" + message},
      {"broken UTF-8 before the first message", meta + "\"\xFF\"\n" + message},
      {"a directory", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::path path = dir / "f.jsonl";
    // Works on a file, on a directory and on nothing at all, so the path can change its kind from
    // case to case.
    std::filesystem::remove_all(path);
    if (std::string_view(c.name) == "a directory") {
      std::filesystem::create_directory(path);
    } else {
      write_file(path, c.text);
    }
    auto loaded = Session::load_from_path(path);
    auto all = read_session_summary(path, MessageTally::All);
    auto one = read_session_summary(path, MessageTally::AtLeastOne);
    if (!loaded) {
      ASSERT_FALSE(all) << c.name;
      ASSERT_FALSE(one) << c.name;
      // The error itself is compared and not just the fact of failing, so both readers must judge
      // the fault alike.
      EXPECT_EQ(all.error(), loaded.error()) << c.name;
      EXPECT_EQ(one.error(), loaded.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(all) << c.name << ": " << all.error().to_string();
    ASSERT_TRUE(one) << c.name << ": " << one.error().to_string();
    EXPECT_EQ(all->message_count, loaded->messages.size()) << c.name;
    // This tally stops at one, so 1 stands for one or more messages and 0 for none.
    EXPECT_EQ(one->message_count, std::min<std::size_t>(loaded->messages.size(), 1)) << c.name;
    if (!c.has_meta) continue;
    for (const SessionFileSummary* got : {&*all, &*one}) {
      EXPECT_EQ(got->session_id, loaded->session_id) << c.name;
      EXPECT_EQ(got->updated_at_ms, loaded->updated_at_ms) << c.name;
      EXPECT_EQ(got->fork_origin, loaded->fork_origin) << c.name;
      EXPECT_EQ(got->workspace_root, loaded->workspace_root) << c.name;
    }
  }
}

// A message or prompt line as velq writes it is told apart by its frame,
// never loaded: a message line counts whatever it holds, and nothing after
// the first message fails the read (the load of the session is what meets
// those faults).
TEST(SessionSummaryTest, WrittenLinesAreToldApartNotLoaded) {
  TempDir dir;
  Session s = Session::create();
  s.messages = {ConversationMessage::user_text("whole")};
  std::string text = *s.render_jsonl_snapshot();
  // Placed right behind the meta record, thus before the first message. It has the outer form of a
  // written prompt line but its middle is not JSON, so the summary passes over it while the load
  // fails.
  text.insert(text.find('\n') + 1, R"({"text":not a prompt,"type":"prompt_history"})" "\n");
  // The first of these lines breaks off before the closing part that marks a message, so it is not
  // counted. The two after it begin and end like written messages and count, although one is not
  // JSON and the other has an unknown role.
  text += R"({"message":{"role":"user","blocks":[{"type":"text","text":)" "\n"  // torn mid-file
          R"({"message":not json at all,"type":"message"})" "\n"
          R"({"message":{"role":"nobody","blocks":7},"type":"message"})" "\n"
          "{\"type\":\"nope\"}\n"
          "\"\xFF\"\n" +
          SessionPromptEntry{1, "typed"}.to_jsonl_record().render() + "\n" +
          R"({"message":{"role":"user","blocks":[]},"type":"message"})" "\n";
  const std::string path = dir / "f.jsonl";
  write_file(path, text);
  ASSERT_FALSE(Session::load_from_path(path));
  auto all = read_session_summary(path, MessageTally::All);
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->session_id, s.session_id);
  // The four are "whole", the line that is not JSON, the one with the role "nobody" and the last
  // line. The torn line, the unknown record, the bad byte and the prompt add nothing.
  EXPECT_EQ(all->message_count, 4u);
  // The first message settles this tally, so the three further ones do not change it.
  EXPECT_EQ(read_session_summary(path, MessageTally::AtLeastOne)->message_count, 1u);
}

}  // namespace
}  // namespace runtime::session
