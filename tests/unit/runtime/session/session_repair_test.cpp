// Tool uses left without a result (a process killed mid-turn) are answered
// with the interrupt text, so the history a provider sees is well paired.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runtime/session/session.h"
#include "test_util.h"

namespace runtime::session {
namespace {

using session_test::read_file;
using session_test::TempDir;

// Builds one assistant turn: a text block first, then one tool use for each id in the order given,
// so a test can check the order of the added results. All the tool uses share one name and input,
// which leaves the id as the only thing that tells them apart.
ConversationMessage assistant_using(std::vector<std::string> ids) {
  ConversationMessage m;
  m.role = MessageRole::Assistant;
  m.blocks.push_back(ContentBlock::text("working"));
  for (auto& id : ids) m.blocks.push_back(ToolUseBlock{id, "bash", R"({"command":"ls"})", std::nullopt});
  return m;
}

ConversationMessage result_for(const std::string& id) { return ConversationMessage::tool_result(id, "bash", "ok", false); }

// The message a repair is expected to add. Its last argument is true where result_for passes
// false, so the two differ in more than their text.
ConversationMessage interrupted(const std::string& id) {
  return ConversationMessage::tool_result(id, "bash", kInterruptedToolOutput, true);
}

// The table takes the expected count from the two sizes and compares the lists from their starts
// over the length of `before`, so `after` must never be the shorter one.
struct RepairCase {
  const char* name;
  std::vector<ConversationMessage> before;
  std::vector<ConversationMessage> after;
};

TEST(RepairUnmatchedToolUses, Table) {
  const auto user = ConversationMessage::user_text("go on");
  // With a tool use at the end, 3 messages become 4, the first 3 are unchanged and one result is
  // counted. In the case before later messages, 5 become 6 and the lists first differ at index 2,
  // where the added result pushes the user message back.
  const std::vector<RepairCase> cases = {
      {"paired history is left alone",
       {user, assistant_using({"a"}), result_for("a")},
       {user, assistant_using({"a"}), result_for("a")}},
      {"a tool use at the end",
       {user, assistant_using({"a", "b"}), result_for("a")},
       {user, assistant_using({"a", "b"}), result_for("a"), interrupted("b")}},
      {"a tool use before later messages is answered right after its results",
       {user, assistant_using({"a"}), user, assistant_using({"b"}), result_for("b")},
       {user, assistant_using({"a"}), interrupted("a"), user, assistant_using({"b"}), result_for("b")}},
      {"a result after a later message does not pair",
       {assistant_using({"a"}), user, result_for("a")},
       {assistant_using({"a"}), interrupted("a"), user, result_for("a")}},
      {"two turns, both unanswered",
       {assistant_using({"a"}), user, assistant_using({"b", "c"})},
       {assistant_using({"a"}), interrupted("a"), user, assistant_using({"b", "c"}), interrupted("b"),
        interrupted("c")}},
  };
  for (const auto& c : cases) {
    Session s = Session::create();
    // The list is assigned directly and the stamp is read only afterwards, so any change of
    // generation seen below comes from the repair alone.
    s.messages = c.before;
    const std::uint64_t generation = s.messages_stamp().generation;
    auto added = repair_unmatched_tool_uses(s);
    ASSERT_TRUE(added) << c.name;
    EXPECT_EQ(*added, c.after.size() - c.before.size()) << c.name;
    EXPECT_EQ(s.messages, c.after) << c.name;
    // Results only appended leave the list's generation; one inserted
    // before later messages changes it, keeping the messages before it.
    const bool appended_only = std::equal(c.before.begin(), c.before.end(), c.after.begin());
    // Checked in both directions: an append that changed the generation fails, and so does an
    // insertion that left it as it was.
    EXPECT_EQ(s.messages_stamp().generation == generation, appended_only) << c.name;
    // Counts the leading messages the repair left in place. In the last case the lists differ at
    // index 1, so the stamp must keep 1 message of the old generation but not 2. With appends
    // only, the count is the whole old list.
    const std::size_t unchanged = static_cast<std::size_t>(
        std::mismatch(c.before.begin(), c.before.end(), c.after.begin()).first - c.before.begin());
    EXPECT_TRUE(s.messages_stamp().keeps(generation, unchanged)) << c.name;
    if (!appended_only) {
      EXPECT_FALSE(s.messages_stamp().keeps(generation, unchanged + 1)) << c.name;
    }
    // A second pass finds nothing left to answer.
    EXPECT_EQ(repair_unmatched_tool_uses(s).value_or(99), 0u) << c.name;
  }
}

// A repair remembers how far it found the list well paired; the next one
// reads only what was appended since, unless the list changed otherwise.
struct LaterRepairCase {
  const char* name;
  // Runs between two repairs of the same session. An ASSERT that fails in here leaves only this
  // function, so the checks after the call still run.
  std::function<void(Session&)> change;
  std::vector<ConversationMessage> after;
};

TEST(RepairUnmatchedToolUses, LaterRepairReadsWhatChangedSinceTheLast) {
  const auto user = ConversationMessage::user_text("go on");
  const auto other = ConversationMessage::user_text("something else");
  // The tool uses sit at indexes 1 and 4, their results at 2 and 5. Cutting to 5 messages
  // therefore drops just the result of "b", and cutting to 2 leaves "a" as the last message.
  const std::vector<ConversationMessage> paired = {user, assistant_using({"a"}), result_for("a"),
                                                   user, assistant_using({"b"}), result_for("b")};
  // Builds the expected list for the cases that only append: the six checked messages, then the
  // tail.
  auto with = [&](std::vector<ConversationMessage> tail) {
    std::vector<ConversationMessage> out = paired;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const std::vector<LaterRepairCase> cases = {
      {"a tool use appended after the checked messages",
       [&](Session& s) {
         ASSERT_TRUE(s.push_user_text("go on"));
         ASSERT_TRUE(s.push_message(assistant_using({"c"})));
       },
       with({user, assistant_using({"c"}), interrupted("c")})},
      {"an appended tool use with its result",
       [&](Session& s) {
         ASSERT_TRUE(s.push_message(assistant_using({"c"})));
         ASSERT_TRUE(s.push_message(result_for("c")));
       },
       with({assistant_using({"c"}), result_for("c")})},
      {"a cut into the checked messages",
       [&](Session& s) { s.truncate_messages(5); },
       {user, assistant_using({"a"}), result_for("a"), user, assistant_using({"b"}), interrupted("b")}},
      {"a cut, then appends",
       [&](Session& s) {
         // After the cut, "a" is at the end, but the push puts a user message behind it. The
         // result must then be inserted at index 2, not appended.
         s.truncate_messages(2);
         ASSERT_TRUE(s.push_user_text("go on"));
       },
       {user, assistant_using({"a"}), interrupted("a"), user}},
      {"an edit noted as a change",
       [&](Session& s) {
         // This overwrites the result of "a". The note below is what makes the repair look there
         // again: the same edit without it, further down, is expected to stay unanswered.
         s.messages[2] = other;
         s.note_messages_changed();
       },
       {user, assistant_using({"a"}), interrupted("a"), other, user, assistant_using({"b"}), result_for("b")}},
      {"a compaction's list",
       [&](Session& s) {
         // The new list is shorter than what was already checked. If the old mark carried over,
         // "a" would be taken as paired and stay unanswered.
         s = s.with_messages_copy({assistant_using({"a"}), user});
       },
       {assistant_using({"a"}), interrupted("a"), user}},
      {"a list replaced whole",
       [&](Session& s) {
         s = std::move(s).with_messages({user, assistant_using({"a"}), other});
       },
       {user, assistant_using({"a"}), interrupted("a"), other}},
      {"another session adopted",
       [&](Session& s) {
         Session adopted = s;  // a copy is a list of its own
         // Nothing notes this edit, yet an answer to "a" is expected: what was checked in `s` does
         // not count for the copy.
         adopted.messages[2] = other;
         s = std::move(adopted);
       },
       {user, assistant_using({"a"}), interrupted("a"), other, user, assistant_using({"b"}), result_for("b")}},
      // Only to show that the checked messages are not read again: an edit
      // must be noted, or a request writer would not see it either.
      {"an edit not noted",
       [&](Session& s) { s.messages[2] = other; },
       {user, assistant_using({"a"}), other, user, assistant_using({"b"}), result_for("b")}},
      // A cut (a turn taken back) rereads from the last tool use it left,
      // not from the start.
      {"an edit not noted, then a cut",
       [&](Session& s) {
         // Both pairs are now broken, but only "b" is answered: the reread begins at its tool use,
         // index 4, and does not get back to index 1.
         s.messages[2] = other;
         s.truncate_messages(5);
       },
       {user, assistant_using({"a"}), other, user, assistant_using({"b"}), interrupted("b")}},
      {"a cut between a tool use and its results, then appends",
       [&](Session& s) {
         // The cut leaves "b" open and the push closes it again, so nothing may be added. The open
         // "a" stays unnoticed, which shows where the reread began.
         s.messages[2] = other;
         s.truncate_messages(5);
         ASSERT_TRUE(s.push_message(result_for("b")));
       },
       {user, assistant_using({"a"}), other, user, assistant_using({"b"}), result_for("b")}},
  };
  for (const auto& c : cases) {
    Session s = Session::create();
    for (const auto& m : paired) ASSERT_TRUE(s.push_message(m)) << c.name;
    // This first repair sets the mark the cases depend on. Without it, the edits that nobody noted
    // would be found by a full read.
    ASSERT_EQ(repair_unmatched_tool_uses(s).value_or(99), 0u) << c.name;
    c.change(s);
    // Taken after the change, which may itself grow or shrink the list, so the difference below
    // counts only what the repair added.
    const std::size_t before = s.messages.size();
    auto added = repair_unmatched_tool_uses(s);
    ASSERT_TRUE(added) << c.name;
    EXPECT_EQ(s.messages, c.after) << c.name;
    EXPECT_EQ(*added, c.after.size() - before) << c.name;
  }
}

TEST(RepairUnmatchedToolUses, ResultAtTheEndIsAppendedToTheFile) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  Session s = Session::create().with_persistence_path(path);
  ASSERT_TRUE(s.push_user_text("go"));
  ASSERT_TRUE(s.push_message(assistant_using({"a"})));
  // Each push has already reached the file, so this holds the complete text before the repair.
  const std::string before = read_file(path);

  auto loaded = Session::load_from_path(path);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(repair_unmatched_tool_uses(*loaded).value_or(0), 1u);
  const std::string after = read_file(path);
  // The lines already there stay as they are; one line is added.
  EXPECT_TRUE(after.starts_with(before));
  // Looks only at the text behind the old content; one newline there means one new record.
  EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(), '\n'), 1);
  auto reread = Session::load_from_path(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->messages.back(), interrupted("a"));
}

// The missing result belongs between two records that are already on disk. An append cannot put it
// there, so the reread list has to match the one in memory, with the result at index 1.
TEST(RepairUnmatchedToolUses, ResultInTheMiddleRewritesTheFile) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  Session s = Session::create().with_persistence_path(path);
  ASSERT_TRUE(s.push_message(assistant_using({"a"})));
  ASSERT_TRUE(s.push_user_text("next"));
  ASSERT_EQ(repair_unmatched_tool_uses(s).value_or(0), 1u);
  auto reread = Session::load_from_path(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->messages, s.messages);
  EXPECT_EQ(reread->messages[1], interrupted("a"));
}

}  // namespace
}  // namespace runtime::session
