/*
 * Covers how a caller waits for an agent's result and how a running agent is told to stop.
 * Registering an id makes it pending until a manifest is completed for it; an id without an entry
 * is answered from the manifest files in the store. Aborts go through a second table, from agent
 * id to signal. The notify and abort tests work on state shared by the whole process, so their
 * agent ids must not be reused by other tests in this binary.
 */
#include "tools/agents/agent_registries.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../test_support/temp_dir.h"
#include "../test_env.h"
#include "manifest_fixture.h"

namespace {

using namespace tools;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// manifest builds a value in memory, while written also puts it on disk; tests use the difference
// to tell which source answered. dir must stay declared before store, whose initializer reads it.
struct Store {
  velq_test::TempDir dir;
  tools::testing::ScopedEnv env{"VELLOQ_AGENT_STORE", std::nullopt};
  fs::path store = dir.path() / ".velloq-agents";
  Store() { fs::create_directories(store); }

  AgentOutput manifest(const std::string& id, const std::string& status) const {
    return velq_test::sample_manifest(store, id, status, "done");
  }
  AgentOutput written(const std::string& id, const std::string& status) const {
    AgentOutput m = manifest(id, status);
    EXPECT_TRUE(write_agent_manifest(m).has_value());
    return m;
  }
};

TEST(AgentCompletionRegistry, WaitsAndAnswers) {
  Store s;
  AgentCompletionRegistry r;

  // Never registered: the store at once, finished or not found.
  const AgentOutput stored = s.written("agent-7", "completed");
  EXPECT_EQ(r.await_agent(s.dir.path(), "agent-7", 0s).value(), stored);
  EXPECT_TRUE(r.await_agent(s.dir.path(), "agent-404", 10s).error().starts_with("agent agent-404 not found"));

  r.register_agent("agent-1");
  EXPECT_EQ(r.await_agent(s.dir.path(), "agent-1", 0s).error(), "timed out waiting for agent agent-1 after 0s");
  // The message counts whole seconds, rounded down: 1500 ms reads as 1s.
  EXPECT_EQ(r.await_agent(s.dir.path(), "agent-1", 1500ms).error(), "timed out waiting for agent agent-1 after 1s");

  // Two waiters, one notification.
  const AgentOutput done = s.manifest("agent-1", "completed");
  std::vector<std::expected<AgentOutput, std::string>> got(2);
  std::vector<std::thread> waiters;
  // The vector has its final size before the threads start, so the references stay valid, and as
  // each thread writes a slot of its own no lock is needed.
  for (auto& slot : got) waiters.emplace_back([&] { slot = r.await_agent(s.dir.path(), "agent-1", 30s); });
  // Gives both threads time to be waiting. One that starts late still passes, because the
  // completion is kept and answers it at once.
  std::this_thread::sleep_for(50ms);
  r.complete(done);
  for (auto& t : waiters) t.join();
  for (const auto& g : got) EXPECT_EQ(g.value(), done);
  // Completed earlier: at once.
  EXPECT_EQ(r.await_agent(s.dir.path(), "agent-1", 0s).value(), done);

  // A new registration is pending again; a completion for an id without an
  // entry inserts nothing.
  r.register_agent("agent-1");
  EXPECT_FALSE(r.await_agent(s.dir.path(), "agent-1", 0s).has_value());
  r.complete(s.manifest("agent-9", "completed"));
  EXPECT_TRUE(r.await_agent(s.dir.path(), "agent-9", 0s).error().starts_with("agent agent-9 not found"));
}

// A wait sleeps until something wakes it: the turn's abort (before or during
// the wait) or the completion; a completion seen first wins over an abort.
// A wait nobody woke would run into its 60 s and answer "timed out".
TEST(AgentCompletionRegistry, AnAbortOrACompletionEndsAWait) {
  Store s;
  AgentCompletionRegistry r;
  int n = 0;
  struct Case {
    const char* label;
    bool abort_first, complete_first, abort_later, complete_later;
    bool completed;
  };
  for (const Case& c : std::vector<Case>{{"abort while waiting", false, false, true, false, false},
                                         {"aborted before the call", true, false, false, false, false},
                                         {"completion while waiting", false, false, false, true, true},
                                         {"completed, then aborted", true, true, false, false, true}}) {
    SCOPED_TRACE(c.label);
    // The four cases share one registry, so a fresh id keeps an earlier case's completion from
    // answering this one.
    const std::string id = "agent-wake-" + std::to_string(++n);
    r.register_agent(id);
    const AgentOutput done = s.manifest(id, "completed");
    support::AbortSignal abort;
    if (c.complete_first) r.complete(done);
    if (c.abort_first) abort.abort();
    // The thread holds a copy of the signal; aborting the copy must wake the wait that was given
    // the original.
    std::thread waker([&, abort]() mutable {
      std::this_thread::sleep_for(50ms);
      if (c.abort_later) abort.abort();
      if (c.complete_later) r.complete(done);
    });
    auto got = r.await_agent(s.dir.path(), id, 60s, &abort);
    waker.join();
    if (c.completed) {
      EXPECT_EQ(got.value(), done);
    } else {
      EXPECT_EQ(got.error(), "stopped waiting for agent " + id);
    }
  }
}

TEST(AgentCompletionRegistry, OldCompletionsFallBackToTheStore) {
  Store s;
  AgentCompletionRegistry r;
  // Two more than the registry keeps: once they have all completed, agent-0 has been dropped, and
  // agent-2 is the oldest that must still be there.
  const std::size_t n = AgentCompletionRegistry::kKeptCompleted + 2;
  for (std::size_t i = 0; i < n; ++i) r.register_agent("agent-" + std::to_string(i));
  // agent-0's manifest in the registry differs from the store's, so the
  // answer shows where it came from.
  const AgentOutput on_disk = s.written("agent-0", "completed");
  AgentOutput in_memory = on_disk;
  in_memory.result = "kept in memory";
  r.complete(in_memory);
  EXPECT_EQ(r.await_agent(s.dir.path(), "agent-0", 0s).value(), in_memory);
  for (std::size_t i = 1; i < n; ++i) r.complete(s.manifest("agent-" + std::to_string(i), "completed"));
  EXPECT_EQ(r.await_agent(s.dir.path(), "agent-0", 0s).value(), on_disk);
  // agent-2 was not written to disk, so a value here can come from memory alone.
  EXPECT_EQ(r.await_agent(s.dir.path(), "agent-2", 0s).value().result, std::nullopt);
  EXPECT_EQ(r.await_agent(s.dir.path(), std::string("agent-") + std::to_string(n - 1), 0s).value().agent_id,
            "agent-" + std::to_string(n - 1));
}

TEST(NotifyAgentCompletion, ReadsTheManifestFileOrRecordsAFailure) {
  Store s;
  // notify_agent_completion takes no registry and reports to the global one, so the test has to
  // wait on that.
  auto& r = AgentCompletionRegistry::global();

  AgentOutput running = s.written("agent-notify-ok", "running");
  r.register_agent(running.agent_id);
  AgentOutput finished = running;
  finished.status = "completed";
  finished.result = "all done";
  ASSERT_TRUE(write_agent_manifest(finished).has_value());
  notify_agent_completion(running);  // the caller's copy is stale; the file wins
  EXPECT_EQ(r.await_agent(s.dir.path(), running.agent_id, 0s).value(), finished);

  // The copy in memory says completed, but its file does not parse. The waiter must still get an
  // answer, so a failed manifest with a completion time is recorded instead of leaving the entry
  // pending.
  AgentOutput broken = s.manifest("agent-notify-bad", "completed");
  s.dir.write(".velloq-agents/agent-notify-bad.json", "{not json");
  r.register_agent(broken.agent_id);
  notify_agent_completion(broken);
  auto got = r.await_agent(s.dir.path(), broken.agent_id, 0s).value();
  EXPECT_EQ(got.status, "failed");
  ASSERT_TRUE(got.completed_at.has_value());
  EXPECT_FALSE(got.completed_at->empty());
}

TEST(AgentAbortRegistry, RegisterAbortUnregister) {
  EXPECT_FALSE(abort_registered_agent("agent-abort-unknown"));
  support::AbortSignal first, second;
  register_agent_abort_signal("agent-abort-1", first);
  // A second registration under one id replaces the first, so the abort below reaches second and
  // leaves first alone.
  register_agent_abort_signal("agent-abort-1", second);
  EXPECT_TRUE(abort_registered_agent("agent-abort-1"));
  EXPECT_FALSE(first.is_aborted());
  EXPECT_TRUE(second.is_aborted());
  // Aborting leaves the entry; the job's end removes it.
  EXPECT_TRUE(abort_registered_agent("agent-abort-1"));
  unregister_agent_abort_signal("agent-abort-1");
  EXPECT_FALSE(abort_registered_agent("agent-abort-1"));
}

}  // namespace
