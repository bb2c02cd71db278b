// A pool of parked threads for short-lived background jobs (an HTTP
// transfer, a log record written beside a request), so that such a job does
// not pay for creating a thread, warming a fresh malloc arena and tearing the
// thread down again.
//
// A job never waits for another: it goes to an idle thread when there is
// one, otherwise a new thread starts for it. A thread whose job has ended
// parks for the next one, up to `max_idle` parked threads; beyond that it
// ends. Jobs may block for minutes (an HTTP body), which is why there is no
// queue.
//
// Every job is joined through its Handle before its owner lets go of what
// the job uses, exactly as with a std::thread of its own. The pool's
// destructor wakes and joins the parked threads; a job still running then
// (at process exit, for the shared pool) is its caller's fault, as a
// std::thread still running would be. Such a thread keeps what it needs of
// the pool alive and ends once its job does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace support {

class WorkerPool {
  struct Job;
  struct State;

 public:
  // Waits for one job. Move-only; the destructor joins (see join()).
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&&) noexcept = default;
    // Joins the job this handle held first.
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Joins; an exception the job threw is dropped here.
    ~Handle();

    // True until join(); false for a default-constructed or moved-from handle.
    bool joinable() const { return job_ != nullptr; }
    // Waits until the job has returned and its closure is destroyed, then
    // rethrows what the job threw, if anything. The handle is then empty.
    void join();

   private:
    friend class WorkerPool;
    explicit Handle(std::shared_ptr<Job> job) : job_(std::move(job)) {}
    std::shared_ptr<Job> job_;
  };

  explicit WorkerPool(std::size_t max_idle = 8);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // The process-wide pool.
  static WorkerPool& shared();

  // Starts `job` now, on a parked thread or a new one. When no thread can be
  // started (std::system_error), runs it on the calling thread before
  // returning. Safe from any thread.
  Handle run(std::function<void()> job);

  // Threads parked right now.
  std::size_t idle_count() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace support
