// The threads that run sub-agent jobs apart from the turn that started
// them, owned by the process: at most 32 at once; more jobs wait their turn
// (their manifests already say "running"); a thread idle for a while ends.
//
// At a normal exit the process stops every job it still holds (their abort
// signals fire, so each records "stopped") and waits a bounded time for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "support/abort_signal.h"

namespace tools {

class AgentJobPool {
 public:
  static constexpr std::size_t kMaxThreads = 32;

  // The process's pool. Never destroyed: a job still running when the
  // process exits never finds its pool gone.
  static AgentJobPool& global();

  explicit AgentJobPool(std::size_t max_threads = kMaxThreads,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  AgentJobPool(const AgentJobPool&) = delete;
  AgentJobPool& operator=(const AgentJobPool&) = delete;
  // Waits for the threads; only for pools that are not the global one.
  ~AgentJobPool();

  // Runs `work` on a pool thread, now or once one is free. `abort` is the
  // job's signal, fired by stop_all. `work` must not throw. `counted_done`,
  // when given, runs after the job no longer counts in active_jobs(): one
  // who waits for the job through it then never sees it still counted.
  void submit(support::AbortSignal abort, std::function<void()> work, std::function<void()> counted_done = {});

  // Fires the signal of every job queued or running (and of every job
  // submitted afterwards), then waits until none is left or `grace` passed.
  // True when none is left.
  bool stop_all(std::chrono::milliseconds grace);

  // Jobs queued or running.
  std::size_t active_jobs() const;
  // Threads alive, busy or idle.
  std::size_t thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// AgentJobPool::global().stop_all(grace), for the end of the process.
bool stop_agent_jobs(std::chrono::milliseconds grace);

}  // namespace tools
