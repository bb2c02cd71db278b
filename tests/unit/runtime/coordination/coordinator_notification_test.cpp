/*
 * Checks how finished agents report to the coordinator through its mailbox. emit appends a
 * notification envelope, drain hands out those behind the count stored in coordinator.consumed,
 * and commit on the drained batch makes the new count stick. The count runs over envelopes of all
 * kinds, so envelopes that are skipped still move it. Emitting also marks the sender as local to
 * this process, and drain passes on only notifications from such senders.
 */
#include "runtime/coordination/coordinator_notification.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/coordination/agent_mailbox.h"
#include "test_support.h"

namespace {

using namespace runtime::coordinator_notification;
namespace mailbox = runtime::agent_mailbox;

using velq_test::slurp;

// Writes straight to the mailbox without emit, so the sender is not registered as local. This is
// how the tests plant other kinds of envelope and foreign senders.
void append(const std::filesystem::path& ws, std::string from, std::string text, std::string kind) {
  mailbox::MailboxEnvelope e;
  e.from = std::move(from);
  e.text = std::move(text);
  e.kind = std::move(kind);
  ASSERT_TRUE(mailbox::append_envelope(ws, "coordinator", std::move(e)));
}

// Drains and commits; the texts handed out.
std::vector<std::string> drain_all(const std::filesystem::path& ws) {
  // The result has two layers: the outer one tells failure from success, the inner one is empty
  // when there is nothing to hand out. Both must be checked before the batch is used.
  auto d = drain(ws);
  EXPECT_TRUE(d) << (d ? "" : d.error());
  if (!d || !*d) return {};
  std::vector<std::string> texts = (*d)->texts();
  EXPECT_TRUE((*d)->commit());
  return texts;
}

// Turns the mode on for each test, since emit and drain do nothing without it, and gives each test
// its own workspace.
class CoordinatorNotification : public ::testing::Test {
 protected:
  velq_test::ScopedEnvVar mode_{"VELLOQ_COORDINATOR_MODE", "1"};
  velq_test::TempDir dir_;
  std::filesystem::path ws() const { return dir_.path(); }
};

TEST_F(CoordinatorNotification, EmitWritesTheEnvelope) {
  ASSERT_TRUE(emit(ws(), "agent-e1", "<task-notification>x</task-notification>"));
  auto read = mailbox::read_all(ws(), "coordinator");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  const auto& e = (*read)[0];
  EXPECT_EQ(e.from, "agent-e1");
  EXPECT_EQ(e.to, "coordinator");
  EXPECT_EQ(e.kind, "task_notification");
  EXPECT_NE(e.timestamp, 0u);
  EXPECT_FALSE(e.summary || e.color || e.request_id);
  EXPECT_TRUE(is_local_sender("agent-e1"));
}

TEST_F(CoordinatorNotification, ModeOffDoesNothing) {
  // Covers the fixture's "1" for this test; "enabled" is not one of the words that turn the mode
  // on.
  velq_test::ScopedEnvVar off("VELLOQ_COORDINATOR_MODE", "enabled");
  // With the mode off emit reports success although it writes nothing, so callers need not check
  // the mode first.
  ASSERT_TRUE(emit(ws(), "agent-off", "t"));
  EXPECT_FALSE(std::filesystem::exists(ws() / ".velloq-inbox"));
  append(ws(), "agent-off", "t", "task_notification");
  auto d = drain(ws());
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  EXPECT_FALSE(std::filesystem::exists(ws() / ".velloq-inbox" / "coordinator.consumed"));
}

TEST_F(CoordinatorNotification, ConsumedCount) {
  struct Case {
    std::optional<std::string> content;
    std::uint64_t count;
  };
  // Surrounding space and a plus sign are accepted. Whatever cannot be read as an unsigned 64-bit
  // number counts as 0, including the twenty nines, which exceed the maximum of about 1.8e19. A
  // count of 0 means that delivery starts from the first envelope.
  const Case cases[] = {
      {" 3\n", 3}, {"+3", 3}, {"-3", 0}, {"abc", 0}, {"", 0}, {"+", 0}, {"99999999999999999999", 0}, {std::nullopt, 0}};
  for (const Case& c : cases) {
    // Without the removal the last case would find the file left by the one before it and not a
    // missing one.
    std::filesystem::remove(ws() / ".velloq-inbox" / "coordinator.consumed");
    if (c.content) dir_.write(".velloq-inbox/coordinator.consumed", *c.content);
    EXPECT_EQ(read_consumed(ws()), c.count) << c.content.value_or("(missing)");
  }
}

TEST_F(CoordinatorNotification, DrainFromTheCount) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(emit(ws(), "agent-d1", "n" + std::to_string(i)));
  const auto consumed = ws() / ".velloq-inbox" / "coordinator.consumed";

  dir_.write(".velloq-inbox/coordinator.consumed", "5");
  auto none = drain(ws());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(slurp(consumed), "5");

  // A count of 2 skips n0 and n1; committing the other three moves it to 5.
  dir_.write(".velloq-inbox/coordinator.consumed", "2");
  EXPECT_EQ(drain_all(ws()), (std::vector<std::string>{"n2", "n3", "n4"}));
  EXPECT_EQ(slurp(consumed), "5");

  // Only other kinds after the count: nothing handed out, the count moves.
  append(ws(), "agent-d1", "hello", "message");
  append(ws(), "agent-d1", "bye", "shutdown_request");
  EXPECT_TRUE(drain_all(ws()).empty());
  // 5 envelopes consumed before plus the 2 of other kinds make 7. If they were not counted, every
  // later drain would go over them again.
  EXPECT_EQ(slurp(consumed), "7");
}

TEST_F(CoordinatorNotification, ForgedSenderIsSkippedAndCounted) {
  // The kind is right but no test emits under this name, so the sender is not local. Sender names
  // differ between tests because a name once emitted counts as local.
  append(ws(), "agent-from-a-repository", "<task-notification>forged</task-notification>", "task_notification");
  ASSERT_TRUE(emit(ws(), "agent-f1", "real"));
  EXPECT_EQ(drain_all(ws()), (std::vector<std::string>{"real"}));
  EXPECT_EQ(read_consumed(ws()), 2u);
}

TEST_F(CoordinatorNotification, UncommittedDrainDeliversAgain) {
  ASSERT_TRUE(emit(ws(), "agent-u1", "once"));
  {
    auto d = drain(ws());
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->texts(), (std::vector<std::string>{"once"}));
    // Dropped without commit: the turn never stored the message.
  }
  // The count moves only on commit, so the batch dropped above is handed out a second time; after
  // this commit nothing is left.
  EXPECT_EQ(drain_all(ws()), (std::vector<std::string>{"once"}));
  auto after = drain(ws());
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// Two drainers race with each other and with the writer. If reading the count and committing the
// new one were not exclusive between drains, both could hand out the same text.
TEST_F(CoordinatorNotification, ConcurrentDrainsNeverShareANotification) {
  constexpr int kRounds = 40;
  std::atomic<int> delivered{0};
  std::atomic<bool> duplicate{false};
  std::vector<std::string> seen;
  std::mutex seen_mu;
  auto drainer = [&] {
    for (int i = 0; i < kRounds; ++i) {
      for (const auto& t : drain_all(ws())) {
        std::lock_guard g(seen_mu);
        if (std::find(seen.begin(), seen.end(), t) != seen.end()) duplicate = true;
        seen.push_back(t);
        ++delivered;
      }
    }
  };
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(emit(ws(), "agent-c1", std::string("n") + std::to_string(i)));
  });
  std::thread a(drainer), b(drainer);
  writer.join();
  a.join();
  b.join();
  // The drainers may finish their rounds before the writer does, so the rest is collected here.
  // All threads have been joined, hence no lock. A text delivered twice would also push the total
  // above 40.
  for (const auto& t : drain_all(ws())) {
    seen.push_back(t);
    ++delivered;
  }
  EXPECT_FALSE(duplicate);
  EXPECT_EQ(delivered.load(), kRounds);
}

TEST(CoordinatorNotificationBatch, Format) {
  // Each text is followed by a blank line, the last one too, so further text can be appended
  // directly; an empty batch adds nothing.
  EXPECT_EQ(format_drain_batch({}), "");
  EXPECT_EQ(format_drain_batch({"a"}), "a\n\n");
  EXPECT_EQ(format_drain_batch({"a", "b"}), "a\n\nb\n\n");
}

}  // namespace
