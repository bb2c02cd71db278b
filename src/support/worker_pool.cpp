#include "support/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/thread_name.h"

namespace support {

struct WorkerPool::Job {
  explicit Job(std::function<void()> f) : fn(std::move(f)) {}

  // Runs the closure and destroys it, so that what it captured is gone by
  // the time its owner hears the job has ended.
  void run_closure() noexcept {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    fn = nullptr;
  }

  void finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  std::function<void()> fn;
  std::exception_ptr error;  // written before `done`, read after it
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Shared by the pool and each of its threads, so that a thread whose job
// outlives the pool still has a mutex to lock on its way out.
struct WorkerPool::State {
  struct Worker {
    std::thread thread;
    std::shared_ptr<Job> next;  // handed over under `mu`
    std::condition_variable wake;
  };

  explicit State(std::size_t max_idle) : max_idle(max_idle) {}

  // A thread's life: its first job, then whatever a parked wait hands it.
  static void work(std::shared_ptr<State> state, Worker* self, std::shared_ptr<Job> job);

  const std::size_t max_idle;
  mutable std::mutex mu;
  bool stopping = false;
  std::vector<std::unique_ptr<Worker>> workers;  // every thread not yet joined or detached
  std::vector<Worker*> idle;                     // parked; the most recently parked last
};

void WorkerPool::State::work(std::shared_ptr<State> state, Worker* self, std::shared_ptr<Job> job) {
  name_this_thread("bg-worker");
  while (true) {
    job->run_closure();
    std::unique_lock lock(state->mu);
    // Parks before reporting the job done, so that a job started right after
    // join() finds this thread idle instead of starting another.
    if (state->stopping || state->idle.size() >= state->max_idle) {
      // Ends here; nobody will join it.
      auto it = std::find_if(state->workers.begin(), state->workers.end(),
                             [&](const std::unique_ptr<Worker>& w) { return w.get() == self; });
      (*it)->thread.detach();
      state->workers.erase(it);
      lock.unlock();
      job->finish();
      return;
    }
    state->idle.push_back(self);
    job->finish();
    job.reset();
    self->wake.wait(lock, [&] { return self->next != nullptr || state->stopping; });
    // Stopping without a job: the pool has taken this thread off `idle` and
    // joins it.
    if (self->next == nullptr) return;
    job = std::move(self->next);
  }
}

WorkerPool::WorkerPool(std::size_t max_idle) : state_(std::make_shared<State>(max_idle)) {}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<State::Worker>> parked;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (State::Worker* w : state_->idle) {
      auto it = std::find_if(state_->workers.begin(), state_->workers.end(),
                             [&](const std::unique_ptr<State::Worker>& p) { return p.get() == w; });
      parked.push_back(std::move(*it));
      state_->workers.erase(it);
      w->wake.notify_one();
    }
    state_->idle.clear();
  }
  for (auto& w : parked) w->thread.join();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool;
  return pool;
}

WorkerPool::Handle WorkerPool::run(std::function<void()> fn) {
  auto job = std::make_shared<Job>(std::move(fn));
  {
    std::lock_guard lock(state_->mu);
    if (!state_->idle.empty()) {
      State::Worker* w = state_->idle.back();
      state_->idle.pop_back();
      w->next = job;
      w->wake.notify_one();
      return Handle(job);
    }
    // Reserved first: a thread that started must end up in `workers`.
    state_->workers.reserve(state_->workers.size() + 1);
    auto w = std::make_unique<State::Worker>();
    try {
      w->thread = std::thread(&State::work, state_, w.get(), job);
      state_->workers.push_back(std::move(w));
      return Handle(job);
    } catch (const std::system_error&) {
      // No thread to be had: the job runs here, below, outside the lock.
    }
  }
  job->run_closure();
  job->finish();
  return Handle(job);
}

std::size_t WorkerPool::idle_count() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

WorkerPool::Handle& WorkerPool::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (job_) job_->wait();
    job_ = std::move(other.job_);
  }
  return *this;
}

WorkerPool::Handle::~Handle() {
  if (job_) job_->wait();
}

void WorkerPool::Handle::join() {
  if (!job_) return;
  job_->wait();
  std::shared_ptr<Job> job = std::move(job_);
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace support
