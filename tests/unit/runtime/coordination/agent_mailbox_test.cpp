/*
 * Checks a mailbox that keeps one JSON object per line in .velloq-inbox/<recipient>.jsonl below a
 * workspace directory. Envelopes go in through append_envelope and come back through read_all,
 * which share only the file, while list_recipients works from the file names. Several tests write
 * the file by hand, so that the reader and the next append meet bytes that a normal append would
 * not leave behind. Every test has its own temporary directory and shares no state with the
 * others.
 */
#include "runtime/coordination/agent_mailbox.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace runtime::agent_mailbox;

using velq_test::slurp;

// Leaves to, timestamp and the optional fields unset, so that a test can see what append_envelope
// fills in by itself.
MailboxEnvelope message(std::string from, std::string text) {
  MailboxEnvelope e;
  e.from = std::move(from);
  e.text = std::move(text);
  e.kind = "message";
  return e;
}

TEST(AgentMailbox, AppendCreatesPrivateFilesAndFillsDefaults) {
  velq_test::TempDir dir;
  auto path = append_envelope(dir.path(), "a1", message("team-lead", "hi \"there\" é"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir.path() / ".velloq-inbox" / "a1.jsonl");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / ".velloq-inbox").c_str(), &st), 0);
  // The mask keeps only the permission bits, as st_mode also holds the file type. Directory and
  // file must be open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  MailboxEnvelope stamped = message("x", "t");
  // A timestamp and a recipient that are already set must survive the append: "someone" stays in
  // the line although the file belongs to a1.
  stamped.timestamp = 42;
  stamped.to = "someone";
  stamped.summary = "s";
  stamped.request_id = "r1";
  ASSERT_TRUE(append_envelope(dir.path(), "a1", stamped));

  const std::string text = slurp(*path);
  const auto lf = text.find('\n');
  // The first line carries the current time, which no literal can match, so it is compared by its
  // start and its end around the timestamp. The second has a fixed timestamp and is compared
  // whole.
  const std::string first = text.substr(0, lf);
  // Key order, no optional keys, "to" from the recipient, timestamp now.
  EXPECT_TRUE(first.starts_with(R"({"from":"team-lead","to":"a1","text":"hi \"there\" é","timestamp":)")) << first;
  EXPECT_TRUE(first.ends_with(R"(,"kind":"message"})")) << first;
  EXPECT_EQ(text.substr(lf + 1),
            R"({"from":"x","to":"someone","text":"t","summary":"s","timestamp":42,"kind":"message","request_id":"r1"})"
            "\n");

  auto read = read_all(dir.path(), "a1");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_NE((*read)[0].timestamp, 0u);
  // Whole-envelope equality shows that a full set of fields survives writing and reading
  // unchanged.
  EXPECT_EQ((*read)[1], stamped);
}

// A bad line costs only itself: reading goes on behind it and the call still succeeds. Of the
// twelve lines three come back, namely the one ending in a carriage return, the one with padding
// and an unknown key, and the one whose summary is null.
TEST(AgentMailbox, ReadSkipsInvalidLines) {
  velq_test::TempDir dir;
  const std::string ok1 = R"({"from":"a","to":"b","text":"one","timestamp":1,"kind":"message"})";
  const std::string ok2 = R"({"from":"a","to":"b","text":"two","timestamp":2,"kind":"message","extra":true})";
  const std::string lines[] = {
      ok1 + "\r",
      "",
      "   ",
      "not json",
      R"({"from":"a","to":"b","text":"x","kind":"message"})",                     // no timestamp
      R"({"from":"a","to":"b","text":"x","timestamp":1})",                        // no kind
      R"({"from":"a","to":"b","text":"x","timestamp":-1,"kind":"m"})",            // negative
      R"({"from":"a","to":"b","text":"x","timestamp":"1","kind":"m"})",           // string
      R"({"from":"a","from":"c","to":"b","text":"x","timestamp":1,"kind":"m"})",  // duplicate key
      R"({"from":"a","to":"b","text":"x","timestamp":1,"kind":"m"} trailing)",    // trailing text
      "  " + ok2 + "  ",
      R"({"from":"a","to":"b","text":"three","summary":null,"timestamp":3,"kind":"message"})",
  };
  std::string file;
  for (const auto& l : lines) file += l + "\n";
  dir.write(".velloq-inbox/w.jsonl", file);
  auto read = read_all(dir.path(), "w");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].text, "one");
  EXPECT_EQ((*read)[1].text, "two");
  EXPECT_EQ((*read)[2].text, "three");
  // A null optional field reads the same as a missing one.
  EXPECT_FALSE((*read)[2].summary);
}

// The file ends in the middle of an envelope without a newline, as after an interrupted write. The
// append must start on a fresh line; joined to the torn text, "after" would become part of an
// invalid line and be lost with it.
TEST(AgentMailbox, TornLastLineNeverSwallowsTheNextAppend) {
  velq_test::TempDir dir;
  dir.write(".velloq-inbox/w.jsonl",
            std::string(R"({"from":"a","to":"w","text":"whole","timestamp":1,"kind":"message"})") + "\n" +
                R"({"from":"a","to":"w","text":"cut o)");
  ASSERT_TRUE(append_envelope(dir.path(), "w", message("b", "after")));
  auto read = read_all(dir.path(), "w");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].text, "whole");
  EXPECT_EQ((*read)[1].text, "after");
}

// The recipient becomes a file name, so separators, dots, spaces, non-ASCII letters and the empty
// name are refused for both writing and reading. Letters, digits, "-" and "_" pass, as in
// agent-1_A.
TEST(AgentMailbox, RecipientsAreFileSafeStems) {
  velq_test::TempDir dir;
  for (const char* bad : {"../x", "", "a/b", "a.b", "co ord", "é"}) {
    auto appended = append_envelope(dir.path(), bad, message("a", "t"));
    ASSERT_FALSE(appended) << bad;
    EXPECT_EQ(appended.error(), std::string("invalid mailbox recipient: ") + bad);
    EXPECT_FALSE(read_all(dir.path(), bad));
  }
  // This is where "../x" would have landed, one level above the inbox directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.jsonl"));
  EXPECT_TRUE(append_envelope(dir.path(), "agent-1_A", message("a", "t")));
}

TEST(AgentMailbox, ListRecipients) {
  velq_test::TempDir dir;
  auto none = list_recipients(dir.path());
  // An inbox directory that does not exist yet counts as empty and not as an error, for listing
  // and for reading alike.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(read_all(dir.path(), "nobody")->empty());
  for (const char* name : {"w2.jsonl", "coordinator.jsonl", "a1.jsonl", "a.b.jsonl", "coordinator.consumed",
                           "coordinator.lock", ".jsonl", "x.JSONL"})
    dir.write(std::string(".velloq-inbox/") + name, "");
  auto names = list_recipients(dir.path());
  ASSERT_TRUE(names);
  // Names come back sorted, with "a.b" before "a1" because "." sorts below "1". The suffix match
  // is case-sensitive, and a bare ".jsonl" has no stem to list. Listing accepts "a.b" although
  // append_envelope refuses it as a recipient.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.b", "a1", "coordinator", "w2"}));
}

}  // namespace
