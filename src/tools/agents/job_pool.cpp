/*
 * Runs agent jobs on detached threads that start on demand and end after an idle timeout. submit
 * queues a job, and a worker takes it from the front, runs it unlocked and then lowers the count
 * that stop_all waits on. The pool and every worker share one State, whose changing fields are
 * guarded by its mutex. stop_all aborts jobs and waits a limited time; the destructor aborts
 * nothing and waits until the last thread has ended.
 */
#include "tools/agents/job_pool.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "support/thread_name.h"

namespace tools {

struct AgentJobPool::State {
  struct Job {
    support::AbortSignal abort;
    std::function<void()> work;
    std::function<void()> counted_done;
  };

  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  mutable std::mutex mu;
  std::condition_variable work_cv;  // a job was queued, or the pool closes
  std::condition_variable done_cv;  // a job ended, or a thread did
  std::deque<Job> queue;
  // A list, because each worker keeps an iterator to its entry while unlocked, and other workers'
  // inserts and erases must not invalidate it.
  std::list<support::AbortSignal> running;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t active = 0;  // queued and running
  bool stopping = false;   // stop_all was called: every job is aborted
  bool closing = false;    // the pool's owner is gone: idle threads end

  // Holds its own reference to the state, so the mutex outlives the pool object until this thread
  // has released it.
  static void worker(std::shared_ptr<State> self) {
    support::name_this_thread("agent-job");
    std::unique_lock lock(self->mu);
    while (true) {
      // The queue is looked at before closing, so a closing pool still runs what is queued.
      while (self->queue.empty()) {
        if (self->closing) {
          --self->threads;
          self->done_cv.notify_all();
          return;
        }
        ++self->idle;
        const bool woken = self->work_cv.wait_for(lock, self->idle_timeout,
                                                  [&] { return !self->queue.empty() || self->closing; });
        --self->idle;
        if (!woken) {
          --self->threads;
          self->done_cv.notify_all();
          return;
        }
      }
      Job job = std::move(self->queue.front());
      self->queue.pop_front();
      // Done under the same lock as the pop, so stop_all finds the signal either in the queue or
      // here.
      auto it = self->running.insert(self->running.end(), job.abort);
      lock.unlock();
      // The work must not throw: an exception leaving a thread's function ends the process.
      job.work();
      auto counted_done = std::move(job.counted_done);
      job = Job{};  // the job's state goes before the pool counts it done
      lock.lock();
      self->running.erase(it);
      --self->active;
      self->done_cv.notify_all();
      // Called unlocked, so it may use the pool itself. The job is no longer active but the thread
      // still counts, so the destructor waits for this call and stop_all does not.
      if (counted_done) {
        lock.unlock();
        counted_done();
        counted_done = nullptr;
        lock.lock();
      }
    }
  }
};

AgentJobPool& AgentJobPool::global() {
  // Never deleted, so detached workers can go on using it while the process exits.
  static AgentJobPool* pool = new AgentJobPool();
  return *pool;
}

AgentJobPool::AgentJobPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  // With a limit of 0 no thread would ever start and jobs would stay queued.
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

AgentJobPool::~AgentJobPool() {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->work_cv.notify_all();
  state_->done_cv.wait(lock, [&] { return state_->threads == 0; });
}

void AgentJobPool::submit(support::AbortSignal abort, std::function<void()> work, std::function<void()> counted_done) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) abort.abort();
  state_->queue.push_back(State::Job{std::move(abort), std::move(work), std::move(counted_done)});
  ++state_->active;
  // A notified worker counts as idle until it has the lock again. With one idle thread and one job
  // it has yet to take, this job makes the queue 2, and 1 >= 2 fails, so another thread is
  // started.
  if (state_->idle >= state_->queue.size()) {
    state_->work_cv.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // waits for a thread to come free
  try {
    std::thread(State::worker, state_).detach();
    // The new worker blocks on the mutex held here, so the count rises before that worker can
    // lower it.
    ++state_->threads;
  } catch (const std::system_error&) {
    if (state_->threads > 0) return;
    // No thread at all can be had: the job runs here rather than never.
    State::Job job = std::move(state_->queue.back());
    // The lock has been held since the push, so the last entry is still this job.
    state_->queue.pop_back();
    lock.unlock();
    job.work();
    auto counted_done = std::move(job.counted_done);
    job = State::Job{};
    lock.lock();
    --state_->active;
    state_->done_cv.notify_all();
    lock.unlock();
    if (counted_done) counted_done();
  }
}

bool AgentJobPool::stop_all(std::chrono::milliseconds grace) {
  // Taken before locking, so time spent waiting for the mutex counts towards the grace.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  // Queued jobs are not removed: they still run, with their signal raised, and count as active
  // until they end.
  for (auto& job : state_->queue) job.abort.abort();
  for (auto& abort : state_->running) abort.abort();
  return state_->done_cv.wait_until(lock, deadline, [&] { return state_->active == 0; });
}

std::size_t AgentJobPool::active_jobs() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

std::size_t AgentJobPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

bool stop_agent_jobs(std::chrono::milliseconds grace) { return AgentJobPool::global().stop_all(grace); }

}  // namespace tools
