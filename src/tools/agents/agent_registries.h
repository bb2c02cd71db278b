// Two process-wide registries by agent id: completion (who is still
// running, and the manifest of who has finished, for the Agent tool's
// foreground wait and TaskOutput) and abort (each running job's signal, so
// SendMessage can stop it).
//
// Order for one job: the Agent tool registers the id in both before the
// job's thread starts; the thread records the terminal state, then calls
// notify_agent_completion, then unregister_agent_abort_signal. Every
// operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/abort_signal.h"
#include "tools/agents/agent_store.h"

namespace tools {

class AgentCompletionRegistry {
 public:
  // Completed entries beyond this many (the newest kept) are dropped: a
  // wait for a dropped id reads the store, which holds the same manifest.
  static constexpr std::size_t kKeptCompleted = 256;

  // The process's registry, created on first use.
  static AgentCompletionRegistry& global();

  // A pending entry, replacing any earlier one for the id.
  void register_agent(std::string_view agent_id);
  // Marks the manifest's agent completed (only when it has an entry) and
  // wakes every waiter.
  void complete(AgentOutput manifest);
  // A never-registered (or dropped) id: the store's (of `workspace`)
  // finished manifest or its error, at once. Otherwise the manifest once completed, or "timed out
  // waiting for agent {id} after {whole seconds}s", or, once `abort` (may be
  // null) has fired, "stopped waiting for agent {id}". The wait sleeps until
  // a completion or the abort wakes it: no polling.
  std::expected<AgentOutput, std::string> await_agent(const std::filesystem::path& workspace, std::string_view agent_id,
                                                      std::chrono::nanoseconds timeout,
                                                      const support::AbortSignal* abort = nullptr);

  // The agent runs on after its call was answered (run in the background,
  // or backgrounded after the foreground wait): its end is told to the end
  // listener when it happens and kept for the next turn's notification.
  // False when it has ended already (the call's answer then said so).
  bool mark_background(std::string_view agent_id);
  // The front end that shows a background agent's end as it happens (the
  // REPL); empty: none. Called on the agent's thread, without the lock.
  using EndListener = std::function<void(const AgentOutput& manifest)>;
  void set_end_listener(EndListener listener);
  // The background ends not yet taken, oldest first, and forgets them.
  std::vector<AgentOutput> take_background_ends();

 private:
  struct Entry {
    std::optional<AgentOutput> manifest;  // none while pending
    std::uint64_t completed_seq = 0;
    bool background = false;
  };
  // At most this many background ends wait for a turn that takes them.
  static constexpr std::size_t kKeptBackgroundEnds = 64;
  void drop_oldest_completed();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry, std::less<>> entries_;
  // Completions in order, (id, seq); an element whose seq no longer
  // matches its entry is stale and skipped.
  std::deque<std::pair<std::string, std::uint64_t>> completion_order_;
  std::size_t completed_count_ = 0;
  std::uint64_t next_seq_ = 0;
  std::deque<AgentOutput> background_ends_;
  EndListener end_listener_;
};

// Reads the manifest file `manifest` names (the latest state on disk);
// when it cannot be read, a copy of `manifest` with status "failed" and
// completedAt now. Then completes it in the global registry. The file is
// read before the registry's lock is taken.
void notify_agent_completion(const AgentOutput& manifest);

// The abort registry: one signal per running agent; a second registration
// replaces the first.
void register_agent_abort_signal(std::string_view agent_id, support::AbortSignal signal);
void unregister_agent_abort_signal(std::string_view agent_id);
// Fires the agent's signal; false when no signal is registered for it. The
// entry stays until the job's thread unregisters it.
bool abort_registered_agent(std::string_view agent_id);
// Whether a job of this process still runs under that id.
bool has_registered_agent(std::string_view agent_id);

}  // namespace tools
